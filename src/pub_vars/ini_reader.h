// A small INI reader: sections (an empty section counts as present), trimmed names and values,
// quoted values and backslash escapes, UTF-8 only.
#pragma once

#include "pub_vars/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::pub_vars {

// Dialect: a UTF-8 byte-order mark at the start is skipped; lines end in LF or CRLF; a line whose
// first non-blank character is ';' or '#' is a comment (there are no inline comments, so a value
// may hold ';' and '#'); "[name]" opens a section; "key=value" or "key: value" (the first '=' or
// ':' separates) sets a key of the current section (keys before the first section belong to the
// section ""). A value wholly in double or single quotes loses them. In values, backslash escapes
// \\ \" \' \a \b \t \r \n \; \# \= \: and \xHHHH (a code point) are decoded; any other
// backslash sequence is an error. A section or key given twice: the last value wins.
class IniFile {
 public:
  using Section = std::map<std::string, std::string>;

  static constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;
  static constexpr std::size_t MAX_LINE_SIZE = 64 * 1024;

  // Errors name the line: "line 3: missing '=' in key line".
  static Result<IniFile> parse(std::string_view text);
  // Errors: the file cannot be opened or read, or parse() fails.
  static Result<IniFile> load(const std::string& path);

  bool has_section(const std::string& name) const { return sections_.count(name) != 0; }
  const Section* section(const std::string& name) const;
  std::optional<std::string> get(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, Section> sections_;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace brisvane::pub_vars
