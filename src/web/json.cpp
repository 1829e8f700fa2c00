#include "web/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "web/utf8.h"

namespace brisvane::web {

namespace {

struct Failure {
  std::string message;
  std::size_t consumed;
  std::size_t token_at;  // where the offending token starts
  JsonError::Kind kind = JsonError::Kind::Syntax;
};

using Kind = JsonError::Kind;

struct TokenStop {
  std::size_t stop;
  bool malformed;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

TokenStop scan_word(std::string_view s, std::size_t p, std::string_view word) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (p + k >= s.size()) return {s.size() + 1, true};
    if (s[p + k] != word[k]) return {p + k + 1, true};
  }
  return {p + word.size(), false};
}

TokenStop scan_number_token(std::string_view s, std::size_t p) {
  const TokenStop ran_out{s.size() + 1, true};
  std::size_t k = p;
  if (s[k] == '-') ++k;
  if (k >= s.size()) return ran_out;
  if (s[k] == '0') {
    ++k;
  } else if (s[k] >= '1' && s[k] <= '9') {
    while (k < s.size() && is_digit(s[k])) ++k;
  } else {
    return {k + 1, true};
  }
  if (k < s.size() && s[k] == '.') {
    if (++k >= s.size()) return ran_out;
    if (!is_digit(s[k])) return {k + 1, true};
    while (k < s.size() && is_digit(s[k])) ++k;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k >= s.size()) return ran_out;
    if (!is_digit(s[k])) return {k + 1, true};
    while (k < s.size() && is_digit(s[k])) ++k;
  }
  return {k, false};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TokenStop scan_string_token(std::string_view s, std::size_t q) {
  const TokenStop ran_out{s.size() + 1, true};
  std::size_t k = q + 1;
  // Four hex digits at k; on success k is past them.
  auto hex4 = [&](std::uint32_t& cp) -> std::optional<TokenStop> {
    cp = 0;
    for (int n = 0; n < 4; ++n, ++k) {
      if (k >= s.size()) return ran_out;
      int h = hex_digit(s[k]);
      if (h < 0) return TokenStop{k + 1, true};
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return std::nullopt;
  };
  while (true) {
    if (k >= s.size()) return ran_out;
    auto c = static_cast<unsigned char>(s[k]);
    if (c == '"') return {k + 1, false};
    if (c < 0x20) return {k + 1, true};
    if (c >= 0x80) {
      Utf8Step step = utf8_step(s.substr(k));
      if (!step.valid) {
        // The byte that cannot continue the sequence (the lead itself when it can start none).
        std::size_t bad = (c >= 0xc2 && c <= 0xf4) ? k + step.length : k;
        return bad >= s.size() ? ran_out : TokenStop{bad + 1, true};
      }
      k += step.length;
      continue;
    }
    if (c != '\\') {
      ++k;
      continue;
    }
    if (++k >= s.size()) return ran_out;
    char e = s[k++];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return {k, true};
      continue;
    }
    std::uint32_t cp = 0;
    if (auto bad = hex4(cp)) return *bad;
    if (cp >= 0xdc00 && cp <= 0xdfff) return {k, true};
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (k >= s.size()) return ran_out;
      if (s[k++] != '\\') return {k, true};
      if (k >= s.size()) return ran_out;
      if (s[k++] != 'u') return {k, true};
      if (auto bad = hex4(cp)) return *bad;
      if (cp < 0xdc00 || cp > 0xdfff) return {k, true};
    }
  }
}

// The token at `p` as a reader that lexes one token at a time reads it.
TokenStop scan_token(std::string_view s, std::size_t p) {
  if (p >= s.size()) return {s.size() + 1, false};
  switch (s[p]) {
    case '[': case ']': case '{': case '}': case ':': case ',': return {p + 1, false};
    case 't': return scan_word(s, p, "true");
    case 'f': return scan_word(s, p, "false");
    case 'n': return scan_word(s, p, "null");
    case '"': return scan_string_token(s, p);
    default:
      if (s[p] == '-' || is_digit(s[p])) return scan_number_token(s, p);
      return {p + 1, true};
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<Failure> parse_root(JsonNode& root) {
    if (auto f = parse_value(root, 0)) return f;
    skip_ws();
    if (i_ < s_.size()) return Failure{"trailing characters", i_ + 1, i_, Kind::Trailing};
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::optional<Failure> parse_ident(std::string_view word) {
    std::size_t start = i_;
    for (char c : word) {
      if (i_ >= s_.size()) return Failure{"EOF while parsing a value", i_, start};
      if (s_[i_] != c) return Failure{"expected ident", i_ + 1, start};
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<Failure> parse_value(JsonNode& node, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return Failure{"EOF while parsing a value", i_, i_};
    node.begin = i_;
    char c = s_[i_];
    std::optional<Failure> f;
    switch (c) {
      case 'n':
        node.kind = JsonNode::Kind::Null;
        f = parse_ident("null");
        break;
      case 't':
        node.kind = JsonNode::Kind::Bool;
        node.boolean = true;
        f = parse_ident("true");
        break;
      case 'f':
        node.kind = JsonNode::Kind::Bool;
        node.boolean = false;
        f = parse_ident("false");
        break;
      case '"':
        node.kind = JsonNode::Kind::String;
        f = parse_string(node.string);
        break;
      case '[':
        if (depth >= JSON_MAX_DEPTH) return Failure{"recursion limit exceeded", i_ + 1, i_, Kind::TooDeep};
        f = parse_array(node, depth + 1);
        break;
      case '{':
        if (depth >= JSON_MAX_DEPTH) return Failure{"recursion limit exceeded", i_ + 1, i_, Kind::TooDeep};
        f = parse_object(node, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) f = parse_number(node, depth);
        else return Failure{"expected value", i_ + 1, i_};
    }
    if (f) return f;
    node.end = i_;
    return std::nullopt;
  }

  std::optional<Failure> parse_number(JsonNode& node, int depth) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return Failure{"EOF while parsing a value", i_, start};
    if (s_[i_] == '0') {
      ++i_;
      // Token by token this is a complete zero followed by a second number.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        return Failure{"invalid number", i_ + 1, i_, depth == 0 ? Kind::Trailing : Kind::Syntax};
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return Failure{"invalid number", i_ + 1, start};
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return Failure{"EOF while parsing a value", i_, start};
      if (s_[i_] < '0' || s_[i_] > '9') return Failure{"invalid number", i_ + 1, start};
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Failure{"EOF while parsing a value", i_, start};
      if (s_[i_] < '0' || s_[i_] > '9') return Failure{"invalid number", i_ + 1, start};
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) {
          node.kind = JsonNode::Kind::NegInt;
          node.neg_int = v;
          if (v == 0) {  // "-0" reads as the unsigned zero
            node.kind = JsonNode::Kind::PosInt;
            node.pos_int = 0;
          }
          return std::nullopt;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) {
          node.kind = JsonNode::Kind::PosInt;
          node.pos_int = v;
          return std::nullopt;
        }
      }
    }
    std::string copy(text);
    char* endp = nullptr;
    double d = std::strtod(copy.c_str(), &endp);
    if (!std::isfinite(d)) return Failure{"number out of range", i_, start};
    node.kind = JsonNode::Kind::Float;
    node.number = d;
    return std::nullopt;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Failures inside a string name the string as their token.
  std::optional<Failure> parse_string(std::string& out) {
    std::size_t quote = i_;
    auto f = parse_string_body(out);
    if (f) f->token_at = quote;
    return f;
  }

  std::optional<Failure> parse_hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return Failure{"EOF while parsing a string", i_, i_};
      char c = s_[i_];
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return Failure{"invalid escape", i_ + 1, i_};
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<Failure> parse_string_body(std::string& out) {
    ++i_;  // opening quote
    std::size_t run_start = i_;
    while (true) {
      if (i_ >= s_.size()) return Failure{"EOF while parsing a string", i_, i_};
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::string_view run = s_.substr(run_start, i_ - run_start);
        if (!is_valid_utf8(run)) return Failure{"invalid unicode code point", i_, i_};
        out.append(run);
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return Failure{"control character (\\u0000-\\u001F) found while parsing a string", i_ + 1, i_};
      if (c != '\\') {
        ++i_;
        continue;
      }
      std::string_view run = s_.substr(run_start, i_ - run_start);
      if (!is_valid_utf8(run)) return Failure{"invalid unicode code point", i_, i_};
      out.append(run);
      ++i_;
      if (i_ >= s_.size()) return Failure{"EOF while parsing a string", i_, i_};
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto f = parse_hex4(cp)) return f;
          if (cp >= 0xdc00 && cp <= 0xdfff) return Failure{"lone leading surrogate in hex escape", i_, i_};
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return Failure{"unexpected end of hex escape", i_, i_};
            i_ += 2;
            std::uint32_t lo = 0;
            if (auto f = parse_hex4(lo)) return f;
            if (lo < 0xdc00 || lo > 0xdfff) return Failure{"lone leading surrogate in hex escape", i_, i_};
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return Failure{"invalid escape", i_, i_};
      }
      run_start = i_;
    }
  }

  std::optional<Failure> parse_array(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return Failure{"EOF while parsing a list", i_, i_};
    if (s_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    while (true) {
      node.items.emplace_back();
      if (auto f = parse_value(node.items.back(), depth)) return f;
      skip_ws();
      if (i_ >= s_.size()) return Failure{"EOF while parsing a list", i_, i_};
      if (s_[i_] == ']') {
        ++i_;
        return std::nullopt;
      }
      if (s_[i_] != ',') return Failure{"expected `,` or `]`", i_ + 1, i_};
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') return Failure{"trailing comma", i_ + 1, i_};
    }
  }

  std::optional<Failure> parse_object(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Object;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return Failure{"EOF while parsing an object", i_, i_};
    if (s_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return Failure{"EOF while parsing an object", i_, i_};
      if (s_[i_] != '"') return Failure{"key must be a string", i_ + 1, i_};
      std::string key;
      if (auto f = parse_string(key)) return f;
      node.key_ends.push_back(i_);
      skip_ws();
      if (i_ >= s_.size()) return Failure{"EOF while parsing an object", i_, i_};
      if (s_[i_] != ':') return Failure{"expected `:`", i_ + 1, i_};
      ++i_;
      node.members.emplace_back(std::move(key), JsonNode{});
      if (auto f = parse_value(node.members.back().second, depth)) return f;
      skip_ws();
      if (i_ >= s_.size()) return Failure{"EOF while parsing an object", i_, i_};
      if (s_[i_] == '}') {
        ++i_;
        return std::nullopt;
      }
      if (s_[i_] != ',') return Failure{"expected `,` or `}`", i_ + 1, i_};
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return Failure{"trailing comma", i_ + 1, i_};
    }
  }
};

std::string float_text(double d) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, p) : std::to_string(d);
  if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string JsonDocument::position(std::size_t consumed) const { return json_position(source_, consumed); }

std::string json_position(std::string_view source, std::size_t consumed) {
  if (consumed > source.size()) consumed = source.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < consumed; ++k) {
    if (source[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::variant<JsonDocument, JsonError> read_json_document(std::string source) {
  JsonDocument doc;
  doc.source_ = std::move(source);
  Parser parser(doc.source_);
  auto f = parser.parse_root(doc.root_);
  if (!f) return doc;
  TokenStop token = scan_token(doc.source_, f->token_at);
  return JsonError{f->message + doc.position(f->consumed), f->kind, f->token_at, token.stop, token.malformed};
}

std::variant<JsonDocument, std::string> parse_json(std::string source) {
  auto read = read_json_document(std::move(source));
  if (auto* error = std::get_if<JsonError>(&read)) return std::move(error->message);
  return std::get<JsonDocument>(std::move(read));
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_unexpected(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::PosInt: return "integer `" + std::to_string(node.pos_int) + "`";
    case JsonNode::Kind::NegInt: return "integer `" + std::to_string(node.neg_int) + "`";
    case JsonNode::Kind::Float: return "floating point `" + float_text(node.number) + "`";
    case JsonNode::Kind::String: return "string " + debug_quoted(node.string);
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace brisvane::web
