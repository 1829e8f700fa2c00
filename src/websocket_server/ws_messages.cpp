#include "websocket_server/ws_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "logs/logs.h"
#include "web/json.h"

namespace brisvane::websocket_server {

namespace {

using nlohmann::json;

// --- parsing ---------------------------------------------------------------------------------------

using web::JsonError;
using web::JsonNode;

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// Where the text a failure quotes starts: the wording of a malformed token quotes everything read
// since the last string or number token began, at or before `at`.
std::size_t quoted_from(std::string_view text, std::size_t at) {
  std::size_t from = 0;
  for (std::size_t i = 0; i <= at && i < text.size();) {
    char c = text[i];
    if (c == '"') {
      from = i;
      if (i == at) break;
      ++i;
      while (i < at && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      from = i;
      while (i < at && std::string_view("0123456789.eE+-").find(text[i]) != std::string_view::npos) ++i;
      if (i == from) ++i;
    } else {
      ++i;
    }
  }
  return from;
}

// The text for a frame that is not JSON, from the failure in frame offsets (`input_end`: where the
// JSON text ends).
std::string syntax_error(std::string_view text, std::size_t input_end, const JsonError& e) {
  std::size_t pos = std::min(e.token_stop, text.size());
  if (e.kind == JsonError::Kind::TooDeep) return "recursion limit exceeded" + web::json_position(text, pos);
  bool eof = !e.malformed && e.token_begin >= input_end;
  bool trailing = e.kind == JsonError::Kind::Trailing;
  if (e.malformed) {
    // The class has always been read off the failure's wording, which quotes the malformed token
    // (with what was read since the last string or number began): quoted words can move it.
    std::size_t from = quoted_from(text, e.token_begin);
    std::string_view quoted = text.substr(from, std::min(pos, input_end) - from);
    eof = quoted.find("unexpected end of input") != std::string_view::npos;
    trailing = trailing || (!eof && quoted.find("expected end of input") != std::string_view::npos);
  }
  std::string what = eof ? "EOF while parsing a value"
                     : trailing ? "trailing characters"
                     : pos >= text.size() ? "EOF while parsing a value"
                                          : "invalid JSON syntax";
  return what + web::json_position(text, pos);
}

nlohmann::json to_json(const web::JsonDocument& doc, const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Bool: return node.boolean;
    case JsonNode::Kind::PosInt:
      if (node.pos_int == 0 && doc.raw(node).front() == '-') return std::int64_t{0};  // "-0" is signed
      return node.pos_int;
    case JsonNode::Kind::NegInt: return node.neg_int;
    case JsonNode::Kind::Float: return node.number;
    case JsonNode::Kind::String: return node.string;
    case JsonNode::Kind::Array: {
      json out = json::array();
      for (const auto& item : node.items) out.push_back(to_json(doc, item));
      return out;
    }
    case JsonNode::Kind::Object: {
      json out = json::object();
      for (const auto& [key, value] : node.members) out[key] = to_json(doc, value);  // the last one wins
      return out;
    }
  }
  return nullptr;
}

void note_duplicates(const JsonNode& node, const std::string& parent, ParsedJson& out) {
  if (node.kind != JsonNode::Kind::Object) return;
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, value] : node.members) {
    if (!seen.insert(key).second) out.duplicates.push_back({parent, key});
  }
}

// The value of a text that reads without fault, built straight into its JSON value, with the
// duplicate keys of the top-level object and of the objects directly under the top-level value
// noted as note_duplicates notes them. It takes a fraction of the memory of the document tree (a
// statistic's content can hold tens of thousands of numbers). False on anything it does not read
// exactly as the document reader would (a fault, a number out of range, nesting near the limit):
// the caller then reads the text through the document, which also words the fault.
class DirectReader {
 public:
  explicit DirectReader(ParsedJson& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t, const json::string_t& text) {
    // The document reader's own conversion of the token.
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    return put(d);
  }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    Level& level = stack_.back();
    if (stack_.size() <= 2 && !level.keys.insert(k).second) {
      (stack_.size() == 1 ? out_.duplicates : nested_duplicates_).push_back({level.parent, k});
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // After a successful read: the duplicates in the document reader's order.
  void finish() {
    out_.duplicates.insert(out_.duplicates.end(), std::make_move_iterator(nested_duplicates_.begin()),
                           std::make_move_iterator(nested_duplicates_.end()));
  }

 private:
  struct Level {
    json* value;
    std::string parent;                    // what note_duplicates names the object by
    std::unordered_set<std::string> keys;  // only kept for the two levels whose duplicates count
  };

  // Places `v` where the next value goes and returns it there; a later duplicate key replaces the
  // earlier value, as the last one wins.
  json& place(json v) {
    if (stack_.empty()) return out_.value = std::move(v);
    json& parent = *stack_.back().value;
    if (!parent.is_array()) return parent[key_] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(json empty) {
    if (stack_.size() + 1 >= static_cast<std::size_t>(web::JSON_MAX_DEPTH)) return false;
    std::string name;  // that of an object directly under the top-level value: its key or index
    if (stack_.size() == 1) {
      const json& top = *stack_.back().value;
      name = top.is_array() ? std::to_string(top.size()) : key_;
    }
    json& where = place(std::move(empty));
    stack_.push_back(Level{&where, std::move(name), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ParsedJson& out_;
  std::vector<Level> stack_;
  std::string key_;
  std::vector<ParsedJson::Duplicate> nested_duplicates_;
};

std::optional<ParsedJson> read_directly(std::string_view input) {
  // A second byte-order mark is a fault to the document reader but skipped by this one.
  if (!input.empty() && byte_at(input, 0) == 0xEF) return std::nullopt;
  ParsedJson parsed;
  DirectReader reader(parsed);
  bool ok = false;
  try {
    ok = json::sax_parse(input.begin(), input.end(), &reader, json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  reader.finish();
  return parsed;
}

std::size_t end_of_value(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return end;
}

// --- debug forms -----------------------------------------------------------------------------------

std::string json_quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dbg(const std::string& s) { return json_quoted(s); }
std::string dbg(const std::optional<std::string>& s) { return s ? "Some(" + json_quoted(*s) + ")" : "None"; }
std::string dbg_token(const std::optional<std::string>& s) {
  return s ? "Some(" + json_quoted(logs::mask(*s)) + ")" : "None";
}
std::string dbg(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dbg(const std::optional<json>& v) { return v ? "Some(" + dbg(*v) + ")" : "None"; }
std::string dbg(const std::vector<std::int32_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

}  // namespace

bool ParsedJson::has_duplicate(std::string_view parent, std::string_view key) const {
  for (const auto& d : duplicates)
    if (d.parent == parent && d.key == key) return true;
  return false;
}

namespace {

JsonRead read_json_text(std::string_view text, bool direct) {
  JsonRead out;
  // A NUL byte ends the JSON text (one inside a string breaks it).
  std::string_view input = text.substr(0, text.find('\0'));
  // A leading byte-order mark is skipped; a broken one stops the read at its first wrong byte.
  std::size_t skip = 0;
  if (!input.empty() && byte_at(input, 0) == 0xEF) {
    std::size_t k = 1;
    while (k < 3 && k < input.size() && byte_at(input, k) == (k == 1 ? 0xBB : 0xBF)) ++k;
    if (k < 3) {
      out.error = syntax_error(text, input.size(), {{}, {}, 0, k < input.size() ? k + 1 : input.size() + 1, true});
      return out;
    }
    skip = 3;
  }
  if (auto parsed = direct ? read_directly(input.substr(skip)) : std::nullopt) {
    parsed->end = end_of_value(text);
    out.parsed = std::move(parsed);
    return out;
  }
  auto read = web::read_json_document(std::string(input.substr(skip)));
  if (auto* e = std::get_if<JsonError>(&read)) {
    e->token_begin += skip;
    e->token_stop += skip;
    out.error = syntax_error(text, input.size(), *e);
    return out;
  }
  const auto& doc = std::get<web::JsonDocument>(read);
  const JsonNode& root = doc.root();
  ParsedJson parsed;
  parsed.value = to_json(doc, root);
  note_duplicates(root, "", parsed);
  if (root.kind == JsonNode::Kind::Object) {
    for (const auto& [key, value] : root.members) note_duplicates(value, key, parsed);
  } else if (root.kind == JsonNode::Kind::Array) {
    for (std::size_t i = 0; i < root.items.size(); ++i) note_duplicates(root.items[i], std::to_string(i), parsed);
  }
  parsed.end = end_of_value(text);
  out.parsed = std::move(parsed);
  return out;
}

}  // namespace

JsonRead parse_json_text(std::string_view text) { return read_json_text(text, true); }

JsonRead parse_json_text_by_document(std::string_view text) { return read_json_text(text, false); }

MessageRead read_ws_client_message(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed.parsed) return {std::nullopt, std::move(parsed.error)};
  return read_ws_client_message(*parsed.parsed, text);
}

std::string request_content_text(const WsEnumRequestContent& content) {
  try {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (const auto* stop = std::get_if<WsRequestStop>(&content)) {
      o["requestType"] = "stop_schedule";
      o["stop_until"] = stop->stop_until;
      o["always_disable"] = stop->always_disable;
      o["comment"] = stop->comment;
    } else {
      const auto& rest = std::get<WsRequestUndefined>(content).rest;
      o["requestType"] = "Undefined";
      if (rest.is_object()) {
        for (const auto& [k, val] : rest.items()) o[k] = nlohmann::ordered_json::parse(val.dump());
      }
    }
    return o.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string WSDefaultResponse::to_text() const {
  json j = json::object();
  j["msg"] = msg;
  j["ret"] = ret;
  if (serial) j["serial"] = *serial;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string debug_form(const WSClientReport& r) {
  return fmt::format(
      "WSClientReport {{ client_id: {}, token: {}, script_name: {}, serial: {}, style_name: {}, desc: {}, "
      "content: {} }}",
      dbg(r.client_id), dbg_token(r.token), dbg(r.script_name), dbg(r.serial), dbg(r.style_name), dbg(r.desc),
      dbg(r.content));
}

std::string debug_form(const WSActionResponse& a) {
  return fmt::format("WSActionResponse {{ action: {}, serial: {}, ret: {}, extend_data: {} }}", dbg(a.action),
                     dbg(a.serial), a.ret, dbg(a.extend_data));
}

std::string debug_form(const WSClientStatistics& s) {
  return fmt::format(
      "WSClientStatistics {{ device_id: {}, user_token: {}, script_name: {}, serial: {}, statistic_type: {}, "
      "description: {}, content: {} }}",
      dbg(s.device_id), dbg_token(s.user_token), dbg(s.script_name), dbg(s.serial), dbg(s.statistic_type),
      dbg(s.description), dbg(s.content));
}

std::string debug_form(const WsEnumRequestContent& c) {
  if (const auto* stop = std::get_if<WsRequestStop>(&c)) {
    return fmt::format("Stop(WsRequestStop {{ stop_until: {}, always_disable: {}, comment: {} }})",
                       dbg(stop->stop_until), stop->always_disable, dbg(stop->comment));
  }
  return "Undefined(" + dbg(std::get<WsRequestUndefined>(c).rest) + ")";
}

std::string debug_form(const WSClientRequest& r) {
  return fmt::format(
      "WSClientRequest {{ device_id: {}, user_token: {}, script_name: {}, serial: {}, description: {}, content: {} }}",
      dbg(r.device_id), dbg_token(r.user_token), dbg(r.script_name), dbg(r.serial), dbg(r.description),
      debug_form(r.content));
}

std::string debug_form(const WsClientMessage& m) {
  struct Visitor {
    std::string operator()(const pub_func::WSAuthorizeRequest& a) const { return "Authorize(" + a.debug() + ")"; }
    std::string operator()(const WSClientReport& r) const { return "Report(" + debug_form(r) + ")"; }
    std::string operator()(const WSActionResponse& a) const { return "Action(" + debug_form(a) + ")"; }
    std::string operator()(const WSClientStatistics& s) const { return "Statistic(" + debug_form(s) + ")"; }
    std::string operator()(const WSClientRequest& r) const { return "Request(" + debug_form(r) + ")"; }
  };
  return std::visit(Visitor{}, m);
}

std::string debug_form(const WsEnumReportContent& c) {
  struct Visitor {
    std::string operator()(const LevelSwitchReport& r) const {
      return fmt::format("LevelSwitchReport {{ type: {}, start_time: {}, end_time: {}, reason: {} }}", dbg(r.type),
                         r.start_time, r.end_time, dbg(r.reason));
    }
    std::string operator()(const Task200AdsReport& r) const {
      return fmt::format(
          "Task200AdsReport {{ type: {}, start_time: {}, end_time: {}, ad_count: {}, coins: {}, total_coins: {}, "
          "median_coins: {}, avg_coins: {} }}",
          dbg(r.type), r.start_time, r.end_time, r.ad_count, dbg(r.coins), r.total_coins, r.median_coins, r.avg_coins);
    }
    std::string operator()(const TaskActiveReport& r) const {
      return fmt::format("TaskActiveReport {{ type: {}, reason: {} }}", dbg(r.type), dbg(r.reason));
    }
    std::string operator()(const StopReport& r) const {
      return fmt::format("StopReport {{ type: {}, start_time: {}, end_time: {}, reason: {} }}", dbg(r.type),
                         r.start_time, r.end_time, dbg(r.reason));
    }
    std::string operator()(const UndefinedReport&) const { return "UndefinedReport"; }
  };
  return std::visit(Visitor{}, c);
}

void mask_message_token(json& v) {
  if (v.is_object()) {
    auto it = v.find("userToken");
    if (it != v.end() && it->is_string()) *it = logs::mask(it->get_ref<const std::string&>());
    return;
  }
  if (v.is_array() && v.size() >= 3 && v[0].is_string() && v[2].is_string()) {
    const auto& kind = v[0].get_ref<const std::string&>();
    if (kind == "authorize" || kind == "report" || kind == "statistic" || kind == "request") {
      v[2] = logs::mask(v[2].get_ref<const std::string&>());
    }
  }
}

std::string masked_frame_text(std::string_view text, const ParsedJson* parsed) {
  if (parsed) {
    json copy = parsed->value;
    mask_message_token(copy);
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  static constexpr std::string_view KEY = "\"userToken\"";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t k = text.find(KEY, from);
    if (k == std::string_view::npos) break;
    std::size_t i = k + KEY.size();
    auto skip_ws = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    skip_ws();
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(from, i - from));
      from = i;
      continue;
    }
    ++i;
    skip_ws();
    if (i >= text.size() || text[i] != '"') {
      out.append(text.substr(from, i - from));
      from = i;
      continue;
    }
    ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
    i = std::min(i, text.size());
    out.append(text.substr(from, start - from));
    out += logs::mask(text.substr(start, i - start));
    from = i;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace brisvane::websocket_server
