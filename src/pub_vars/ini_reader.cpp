#include "pub_vars/ini_reader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace brisvane::pub_vars {

namespace {

constexpr std::string_view BLANKS = " \t\r\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes of `raw`; nullopt with `error` set on a bad sequence.
std::optional<std::string> unescape(std::string_view raw, std::string& error) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= raw.size()) {
      error = "backslash at the end of the value";
      return std::nullopt;
    }
    char e = raw[++i];
    switch (e) {
      case '\\': case '"': case '\'': case ';': case '#': case '=': case ':': out += e; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x': {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
          int h = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
          if (h < 0) {
            error = "\\x must be followed by four hexadecimal digits";
            return std::nullopt;
          }
          cp = cp * 16 + static_cast<unsigned>(h);
          ++i;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          error = "\\x names a surrogate code point";
          return std::nullopt;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        error = std::string("unknown escape sequence \\") + e;
        return std::nullopt;
    }
  }
  return out;
}

// A value: trimmed, quotes removed, escapes decoded.
std::optional<std::string> read_value(std::string_view text, std::string& error) {
  std::string_view v = trim(text);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    // The closing quote is the last unescaped one; nothing may follow it.
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
        continue;
      }
      if (v[i] == q) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      error = "unterminated quoted value";
      return std::nullopt;
    }
    if (close + 1 != v.size()) {
      error = "text after the closing quote";
      return std::nullopt;
    }
    return unescape(v.substr(1, close - 1), error);
  }
  return unescape(v, error);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<IniFile> IniFile::parse(std::string_view text) {
  if (text.size() > MAX_FILE_SIZE)
    return Result<IniFile>::fail("file larger than " + std::to_string(MAX_FILE_SIZE) + " bytes");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  IniFile ini;
  std::string current;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto fail = [&](const std::string& why) {
      return Result<IniFile>::fail("line " + std::to_string(line_no) + ": " + why);
    };
    if (line.size() > MAX_LINE_SIZE) return fail("line longer than " + std::to_string(MAX_LINE_SIZE) + " bytes");
    if (!is_valid_utf8(line)) return fail("not valid UTF-8");
    std::string_view t = trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') return fail("section header without closing ']'");
      std::string_view name = trim(t.substr(1, t.size() - 2));
      if (name.find_first_of("[]") != std::string_view::npos) return fail("bad section name");
      current = std::string(name);
      ini.sections_[current];
    } else {
      auto sep = t.find_first_of("=:");
      if (sep == std::string_view::npos) return fail("missing '=' in key line");
      std::string_view key = trim(t.substr(0, sep));
      if (key.empty()) return fail("empty key name");
      std::string error;
      auto value = read_value(t.substr(sep + 1), error);
      if (!value) return fail(error + " (key '" + std::string(key) + "')");
      ini.sections_[current][std::string(key)] = std::move(*value);
    }
  }
  return Result<IniFile>::ok(std::move(ini));
}

Result<IniFile> IniFile::load(const std::string& path) {
  auto os_error = [](int e) {
    return Result<IniFile>::fail(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_FILE_SIZE) {
      ::close(fd);
      return Result<IniFile>::fail("file larger than " + std::to_string(MAX_FILE_SIZE) + " bytes");
    }
  }
  ::close(fd);
  return parse(text);
}

const IniFile::Section* IniFile::section(const std::string& name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

std::optional<std::string> IniFile::get(const std::string& section_name, const std::string& key) const {
  const Section* s = section(section_name);
  if (!s) return std::nullopt;
  auto it = s->find(key);
  if (it == s->end()) return std::nullopt;
  return it->second;
}

}  // namespace brisvane::pub_vars
