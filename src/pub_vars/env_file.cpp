#include "pub_vars/env_file.h"

#include "pub_vars/ini_reader.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace brisvane::pub_vars {

namespace {

constexpr std::string_view BLANKS = " \t\r";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(BLANKS) - b + 1);
}

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::optional<std::string> parse_value(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    if (v.size() < 2 || v.back() != '\'') return std::nullopt;
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return std::nullopt;
    std::string out;
    std::string_view in = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\' || i + 1 == in.size()) {
        if (in[i] == '"') return std::nullopt;
        out += in[i];
        continue;
      }
      char e = in[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': case '\\': case '$': out += e; break;
        default: out += '\\'; out += e;
      }
    }
    return out;
  }
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

EnvFileResult load_env_file(const std::string& path) {
  EnvFileResult r;
  std::ifstream f(path, std::ios::binary);
  if (!f) return r;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return r;
  r.found = true;
  std::string text = s.str();
  if (text.size() > 1024 * 1024) {
    r.warnings.push_back(path + ": file larger than 1 MiB, not loaded");
    return r;
  }
  std::string_view all(text);
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
  std::size_t pos = 0, line_no = 0;
  while (pos < all.size()) {
    ++line_no;
    auto nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = trim(all.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    auto skip = [&](const char* why) { r.warnings.push_back(path + " line " + std::to_string(line_no) + ": " + why); };
    if (!is_valid_utf8(line)) {
      skip("not valid UTF-8, skipped");
      continue;
    }
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      skip("missing '=', skipped");
      continue;
    }
    std::string key(trim(line.substr(0, eq)));
    if (!valid_key(key)) {
      skip("bad variable name, skipped");
      continue;
    }
    auto value = parse_value(line.substr(eq + 1));
    if (!value || value->find('\0') != std::string::npos) {
      skip("bad quoting, skipped");
      continue;
    }
    if (std::getenv(key.c_str())) continue;  // a variable that is set always wins
    if (::setenv(key.c_str(), value->c_str(), 0) == 0) ++r.applied;
  }
  return r;
}

}  // namespace brisvane::pub_vars
