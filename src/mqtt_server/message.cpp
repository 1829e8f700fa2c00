#include "mqtt_server/message.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace brisvane::mqtt_server {
namespace {

using nlohmann::json;

struct ReadError {
  std::string text;
  std::size_t pos;  // bytes consumed when the fault was seen
};

// A strict JSON reader over bytes that keeps the place of each fault (line, column).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::string error_text(const ReadError& e) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < e.pos && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return e.text + " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

  MqttMessage message() {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    MqttMessage msg;
    char c = in_[pos_];
    if (c == '{') {
      read_object_form(msg);
    } else if (c == '[') {
      read_array_form(msg);
    } else {
      json v = value(1);
      throw ReadError{"invalid type: " + describe(v) + ", expected struct MqttMessage", pos_};
    }
    skip_ws();
    if (!at_end()) {
      ++pos_;
      fail_here("trailing characters");
    }
    return msg;
  }

 private:
  [[noreturn]] void fail_here(std::string text) { throw ReadError{std::move(text), pos_}; }
  [[noreturn]] void fail_at_next(std::string text) {
    if (!at_end()) ++pos_;
    throw ReadError{std::move(text), pos_};
  }

  bool at_end() const { return pos_ >= in_.size(); }

  void skip_ws() {
    while (!at_end()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static std::string describe(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
      case json::value_t::number_float: return "floating point `" + v.dump() + "`";
      case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
      case json::value_t::array: return "sequence";
      case json::value_t::object: return "map";
      default: return "value";
    }
  }

  static void set_cmd(MqttMessage& msg, json v, std::size_t pos) {
    if (!v.is_string()) throw ReadError{"invalid type: " + describe(v) + ", expected a string", pos};
    msg.cmd = v.get<std::string>();
  }
  static void set_extra(MqttMessage& msg, json v, std::size_t pos) {
    if (!v.is_object()) throw ReadError{"invalid type: " + describe(v) + ", expected a map", pos};
    for (auto& [k, val] : v.items()) msg.extra.emplace(k, std::move(val));
  }
  static std::optional<json> optional_value(json v) {
    if (v.is_null()) return std::nullopt;
    return v;
  }

  void read_object_form(MqttMessage& msg) {
    ++pos_;  // '{'
    bool have_cmd = false, have_extra = false, have_data = false, have_cookie = false;
    skip_ws();
    if (!at_end() && in_[pos_] == '}') {
      ++pos_;
      throw ReadError{"missing field `cmd`", pos_};
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (in_[pos_] != '"') fail_at_next("key must be a string");
      std::string key = string_token();
      auto duplicate = [&](bool& seen) {
        if (seen) throw ReadError{"duplicate field `" + key + "`", pos_};
        seen = true;
      };
      bool known = true;
      if (key == "cmd") duplicate(have_cmd);
      else if (key == "extra") duplicate(have_extra);
      else if (key == "data") duplicate(have_data);
      else if (key == "cookie") duplicate(have_cookie);
      else known = false;
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (in_[pos_] != ':') fail_at_next("expected `:`");
      ++pos_;
      json v = value(2);
      if (known) {
        if (key == "cmd") set_cmd(msg, std::move(v), pos_);
        else if (key == "extra") set_extra(msg, std::move(v), pos_);
        else if (key == "data") msg.data = optional_value(std::move(v));
        else msg.cookie = optional_value(std::move(v));
      }
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      char c = in_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && in_[pos_] == '}') fail_at_next("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      fail_at_next("expected `,` or `}`");
    }
    if (!have_cmd) throw ReadError{"missing field `cmd`", pos_};
    if (!have_extra) throw ReadError{"missing field `extra`", pos_};
  }

  void read_array_form(MqttMessage& msg) {
    ++pos_;  // '['
    std::size_t count = 0;
    skip_ws();
    if (!at_end() && in_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        json v = value(2);
        switch (count) {
          case 0: set_cmd(msg, std::move(v), pos_); break;
          case 1: set_extra(msg, std::move(v), pos_); break;
          case 2: msg.data = optional_value(std::move(v)); break;
          case 3: msg.cookie = optional_value(std::move(v)); break;
          default: break;
        }
        ++count;
        skip_ws();
        if (at_end()) fail_here("EOF while parsing a list");
        char c = in_[pos_];
        if (c == ',') {
          ++pos_;
          skip_ws();
          if (!at_end() && in_[pos_] == ']') fail_at_next("trailing comma");
          continue;
        }
        if (c == ']') {
          ++pos_;
          break;
        }
        fail_at_next("expected `,` or `]`");
      }
    }
    if (count != 4) {
      throw ReadError{"invalid length " + std::to_string(count) + ", expected struct MqttMessage with 4 elements", pos_};
    }
  }

  json value(int depth) {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    char c = in_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return json(string_token());
      case 't': literal("true"); return json(true);
      case 'f': literal("false"); return json(false);
      case 'n': literal("null"); return json(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail_at_next("expected value");
    }
  }

  void enter(int depth) {
    if (depth > MQTT_MESSAGE_MAX_DEPTH) fail_at_next("recursion limit exceeded");
  }

  json object(int depth) {
    enter(depth);
    ++pos_;
    json out = json::object();
    skip_ws();
    if (!at_end() && in_[pos_] == '}') {
      ++pos_;
      return out;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (in_[pos_] != '"') fail_at_next("key must be a string");
      std::string key = string_token();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (in_[pos_] != ':') fail_at_next("expected `:`");
      ++pos_;
      out[key] = value(depth + 1);  // a repeated key inside a value keeps its last value
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      char c = in_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && in_[pos_] == '}') fail_at_next("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        return out;
      }
      fail_at_next("expected `,` or `}`");
    }
  }

  json array(int depth) {
    enter(depth);
    ++pos_;
    json out = json::array();
    skip_ws();
    if (!at_end() && in_[pos_] == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      out.push_back(value(depth + 1));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      char c = in_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && in_[pos_] == ']') fail_at_next("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        return out;
      }
      fail_at_next("expected `,` or `]`");
    }
  }

  void literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (in_[pos_] != expected) fail_at_next("expected ident");
      ++pos_;
    }
  }

  json number() {
    std::size_t start = pos_;
    bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return !at_end() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (!digit()) {
      if (at_end()) fail_here("EOF while parsing a value");
      fail_at_next("invalid number");
    }
    if (in_[pos_] == '0') {
      ++pos_;
      if (digit()) fail_at_next("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && in_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) {
        if (at_end()) fail_here("EOF while parsing a value");
        fail_at_next("invalid number");
      }
      while (digit()) ++pos_;
    }
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) {
        if (at_end()) fail_here("EOF while parsing a value");
        fail_at_next("invalid number");
      }
      while (digit()) ++pos_;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || !std::isfinite(d)) throw ReadError{"number out of range", pos_};
    return json(d);
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = in_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else fail_at_next("invalid escape");
      ++pos_;
      v = v * 16 + d;
    }
    return v;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(in_[pos_ + i]); };
    unsigned char c = b(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0 || pos_ + len > in_.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
      if ((b(i) & 0xC0) != 0x80) return 0;
    return len;
  }

  std::string string_token() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) fail_here("EOF while parsing a string");
        char e = in_[pos_];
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
            ++pos_;
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) throw ReadError{"lone leading surrogate in hex escape", pos_};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
                throw ReadError{"unexpected end of hex escape", pos_};
              }
              pos_ += 2;
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) throw ReadError{"lone leading surrogate in hex escape", pos_};
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            continue;  // pos_ already past the escape
          }
          default: fail_at_next("invalid escape");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      std::size_t len = utf8_length();
      if (len == 0) fail_at_next("invalid unicode code point");
      out.append(in_.substr(pos_, len));
      pos_ += len;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::variant<MqttMessage, std::string> parse_mqtt_message(std::string_view payload) {
  Reader reader(payload);
  try {
    return reader.message();
  } catch (const ReadError& e) {
    return reader.error_text(e);
  }
}

std::string MqttResponse::to_json() const {
  auto dump = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string out = "{\"ret\":" + std::to_string(ret) + ",\"msg\":" + dump(nlohmann::json(msg)) + ",\"data\":";
  out += data ? dump(*data) : std::string("null");
  if (cookie) out += ",\"cookie\":" + dump(*cookie);
  out += '}';
  return out;
}

MqttResponse reply_to(const MqttMessage& request, std::int32_t ret, std::string msg, std::optional<nlohmann::json> data) {
  return MqttResponse{ret, std::move(msg), std::move(data), request.cookie};
}

}  // namespace brisvane::mqtt_server
