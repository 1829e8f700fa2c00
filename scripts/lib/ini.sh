# Reading brisvane's INI files (config.ini, var/install.ini) the way the service reads them. Sourced
# by run.sh and add_admin.sh:
#   ini_get SECTION KEY FILE [DEFAULT]
# prints the value of KEY in SECTION (the last occurrence; `=` or `:`; quotes removed; escapes \\ \"
# \' \; \# \= \: \a \b \t \r \n \xHHHH decoded), or DEFAULT when the file or the key is missing.
# Without DEFAULT a missing key prints nothing and returns 1. A value the service would refuse is
# reported on stderr and returns 2.
ini_get() {
  if [ ! -f "$3" ]; then
    [ $# -ge 4 ] || return 1
    printf '%s\n' "$4"
    return 0
  fi
  local value rc=0
  # Bytes, not characters: \xHHHH becomes its UTF-8 bytes whatever the locale.
  value=$(LC_ALL=C awk -v sec="$1" -v key="$2" '
    function trim(s) { sub(/^[ \t\r\f\v]+/, "", s); sub(/[ \t\r\f\v]+$/, "", s); return s }
    function hexval(c) { return index("0123456789abcdef", tolower(c)) - 1 }
    function utf8(cp) {
      if (cp < 128) return sprintf("%c", cp)
      if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
      return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    }
    function unescape(raw,   out, i, n, c, e, k, h, cp) {
      out = ""; n = length(raw)
      for (i = 1; i <= n; i++) {
        c = substr(raw, i, 1)
        if (c != "\\") { out = out c; continue }
        if (i == n) { err = "backslash at the end of the value"; return "" }
        e = substr(raw, ++i, 1)
        if (index("\\\"'\'';#=:", e)) out = out e
        else if (e == "a") out = out "\a"
        else if (e == "b") out = out "\b"
        else if (e == "t") out = out "\t"
        else if (e == "r") out = out "\r"
        else if (e == "n") out = out "\n"
        else if (e == "x") {
          cp = 0
          for (k = 0; k < 4; k++) {
            h = i < n ? hexval(substr(raw, i + 1, 1)) : -1
            if (h < 0) { err = "\\x must be followed by four hexadecimal digits"; return "" }
            cp = cp * 16 + h; i++
          }
          if (cp >= 55296 && cp <= 57343) { err = "\\x names a surrogate code point"; return "" }
          out = out utf8(cp)
        } else { err = "unknown escape sequence \\" e; return "" }
      }
      return out
    }
    function read_value(t,   q, i, n, c, end) {
      t = trim(t); q = substr(t, 1, 1); n = length(t)
      if (q != "\"" && q != "'\''") return unescape(t)
      end = 0
      for (i = 2; i <= n; i++) {
        c = substr(t, i, 1)
        if (c == "\\") { i++; continue }
        if (c == q) { end = i; break }
      }
      if (!end) { err = "unterminated quoted value"; return "" }
      if (end != n) { err = "text after the closing quote"; return "" }
      return unescape(substr(t, 2, end - 2))
    }
    NR == 1 && substr($0, 1, 3) == "\357\273\277" { $0 = substr($0, 4) }
    {
      t = trim($0); c = substr(t, 1, 1)
      if (t == "" || c == ";" || c == "#") next
      if (c == "[") { cur = trim(substr(t, 2, length(t) - 2)); next }
      if (cur != sec) next
      sep = match(t, /[=:]/)
      if (!sep || trim(substr(t, 1, sep - 1)) != key) next
      err = ""; v = read_value(substr(t, sep + 1))
      if (err != "") { bad = FILENAME ": line " NR ": " err " (key " key ")"; found = 0; next }
      bad = ""; found = 1; val = v
    }
    END {
      if (bad != "") { print bad > "/dev/stderr"; exit 2 }
      if (!found) exit 1
      printf "%s", val
    }' "$3") || rc=$?
  case $rc in
    0) printf '%s\n' "$value" ;;
    1) [ $# -ge 4 ] || return 1; printf '%s\n' "$4" ;;
    *) return 2 ;;
  esac
}
