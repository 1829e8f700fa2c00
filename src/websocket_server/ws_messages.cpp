#include "websocket_server/ws_messages.h"

#include <fmt/format.h>

#include <array>
#include <limits>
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
      for (++i; i < at && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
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
    // Frames are told apart by the wording of the failure, which quotes the malformed token: quoted
    // words change the class, as clients have always seen it.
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

std::size_t end_of_value(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return end;
}

// --- typed reads -----------------------------------------------------------------------------------

struct ReadFail {
  std::string text;
};

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string json_quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + json_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw ReadFail{fmt::format("invalid type: {}, expected {}", found(v), expected)};
}

std::string as_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> as_opt_text(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return as_text(*v);
}

template <class I>
I as_int(const json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      throw ReadFail{fmt::format("invalid value: integer `{}`, expected {}", u, name)};
    }
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
      throw ReadFail{fmt::format("invalid value: integer `{}`, expected {}", s, name)};
    }
    return static_cast<I>(s);
  }
  invalid_type(v, name);
}

double as_f64(const json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

float as_f32(const json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

bool as_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::vector<std::int32_t> as_i32_list(const json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::int32_t> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(as_int<std::int32_t>(e, "i32"));
  return out;
}

// The fields of one record, read from an object by key or from an array by position.
class Fields {
 public:
  // `skip`: leading array elements that are not fields (the kind name); `skip_key`: the selecting key
  // of an object, which no record sees.
  Fields(const json& v, std::string_view record, std::size_t count, std::size_t skip, std::string_view skip_key,
         const ParsedJson* dups = nullptr, std::string_view parent = {})
      : v_(v), skip_key_(skip_key), dups_(dups), parent_(parent), index_(skip) {
    if (v.is_object()) return;
    if (!v.is_array()) invalid_type(v, record);
    positional_ = true;
    std::size_t n = v.size() - std::min(skip, v.size());
    if (n < count) throw ReadFail{fmt::format("invalid length {}, expected {} with {} elements", n, record, count)};
    if (n > count) throw ReadFail{fmt::format("invalid length {}, expected fewer elements in array", n)};
  }

  // The value under `key`; null when absent.
  const json* get(std::string_view key) {
    if (positional_) return &v_[index_++];
    if (key == skip_key_) return nullptr;
    if (dups_ && dups_->has_duplicate(parent_, key)) throw ReadFail{fmt::format("duplicate field `{}`", key)};
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const json& need(std::string_view key) {
    const json* p = get(key);
    if (!p) throw ReadFail{fmt::format("missing field `{}`", key)};
    return *p;
  }
  std::string text(std::string_view key) { return as_text(need(key)); }
  std::optional<std::string> opt_text(std::string_view key) { return as_opt_text(get(key)); }

 private:
  const json& v_;
  std::string_view skip_key_;
  const ParsedJson* dups_;
  std::string_view parent_;
  std::size_t index_;
  bool positional_ = false;
};

// The selecting name of an internally tagged value: `key` of an object or the first array element.
// Errors carry `at` (a position, or nothing for inner values).
std::string tag_of(const json& v, std::string_view key, std::string_view what, const std::string& at,
                   const ParsedJson* dups, std::string_view parent) {
  const json* tag = nullptr;
  if (v.is_object()) {
    if (dups && dups->has_duplicate(parent, key)) throw ReadFail{fmt::format("duplicate field `{}`{}", key, at)};
    auto it = v.find(key);
    if (it == v.end()) throw ReadFail{fmt::format("missing field `{}`{}", key, at)};
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) throw ReadFail{fmt::format("invalid length 0, expected {}{}", what, at)};
    tag = &v[0];
  } else {
    throw ReadFail{fmt::format("invalid type: {}, expected {}{}", found(v), what, at)};
  }
  if (!tag->is_string()) throw ReadFail{fmt::format("invalid type: {}, expected variant identifier{}", found(*tag), at)};
  return tag->get<std::string>();
}

template <std::size_t N>
std::size_t variant_index(const std::string& name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return N;
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  if (N == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < N; ++i) s += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return s;
}

constexpr std::array<std::string_view, 5> MESSAGE_KINDS = {"authorize", "report", "action", "statistic", "request"};
constexpr std::array<std::string_view, 2> REQUEST_KINDS = {"stop_schedule", "Undefined"};
constexpr std::array<std::string_view, 5> REPORT_KINDS = {"level_switch", "task_200_ads", "task_active", "stop",
                                                          "Undefined"};

WsEnumRequestContent read_request_content(const json& v, const ParsedJson* dups, std::string_view parent) {
  std::string kind = tag_of(v, "requestType", "internally tagged enum WsEnumRequestContent", "", dups, parent);
  std::size_t index = variant_index(kind, REQUEST_KINDS);
  if (index == REQUEST_KINDS.size()) {
    throw ReadFail{fmt::format("unknown variant `{}`, expected {}", kind, one_of(REQUEST_KINDS))};
  }
  if (index == 0) {
    Fields f(v, "struct WsRequestStop", 3, 1, "requestType", dups, parent);
    WsRequestStop stop;
    stop.stop_until = f.text("stop_until");
    stop.always_disable = as_bool(f.need("always_disable"));
    stop.comment = f.text("comment");
    return stop;
  }
  WsRequestUndefined undefined{json::object()};
  if (v.is_object()) {
    undefined.rest = v;
    undefined.rest.erase("requestType");
  }
  return undefined;
}

WsClientMessage read_record(std::size_t kind, const json& v, const ParsedJson* dups) {
  switch (kind) {
    case 0: {
      Fields f(v, "struct WSAuthorizeRequest", 3, 1, "type", dups, "");
      pub_func::WSAuthorizeRequest r;
      r.account_no = f.text("accountNo");
      r.user_token = f.text("userToken");
      r.type = f.opt_text("type");
      return r;
    }
    case 1: {
      Fields f(v, "struct WSClientReport", 7, 1, "type", dups, "");
      WSClientReport r;
      r.client_id = f.text("deviceId");
      r.token = f.opt_text("userToken");
      r.script_name = f.opt_text("scriptName");
      r.serial = f.text("serial");
      r.style_name = f.text("reportType");
      r.desc = f.opt_text("desc");
      r.content = f.need("content");
      return r;
    }
    case 2: {
      Fields f(v, "struct WSActionResponse", 4, 1, "type", dups, "");
      WSActionResponse r;
      r.action = f.text("action");
      r.serial = f.text("serial");
      r.ret = as_int<std::int16_t>(f.need("ret"), "i16");
      r.extend_data = f.opt_text("msg");
      return r;
    }
    case 3: {
      Fields f(v, "struct WSClientStatistics", 7, 1, "type", dups, "");
      WSClientStatistics r;
      r.device_id = f.text("deviceId");
      r.user_token = f.opt_text("userToken");
      r.script_name = f.opt_text("scriptName");
      r.serial = f.text("serial");
      r.statistic_type = f.text("statisticType");
      r.description = f.opt_text("desc");
      if (const json* c = f.get("content"); c && !c->is_null()) r.content = *c;
      return r;
    }
    default: {
      Fields f(v, "struct WSClientRequest", 6, 1, "type", dups, "");
      WSClientRequest r;
      r.device_id = f.text("deviceId");
      r.user_token = f.opt_text("userToken");
      r.script_name = f.opt_text("scriptName");
      r.serial = f.text("serial");
      r.description = f.opt_text("desc");
      const json& content = f.need("content");
      r.content = read_request_content(content, dups, v.is_object() ? "content" : "6");
      return r;
    }
  }
}

// --- debug forms -----------------------------------------------------------------------------------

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

JsonRead parse_json_text(std::string_view text) {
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

MessageRead read_ws_client_message(const ParsedJson& parsed, std::string_view text) {
  MessageRead out;
  try {
    const json& v = parsed.value;
    std::string at = web::json_position(text, parsed.end);
    std::string kind = tag_of(v, "type", "internally tagged enum WsClientMessage", at, &parsed, "");
    std::size_t index = variant_index(kind, MESSAGE_KINDS);
    if (index == MESSAGE_KINDS.size()) {
      throw ReadFail{fmt::format("unknown variant `{}`, expected {}{}", kind, one_of(MESSAGE_KINDS), at)};
    }
    out.message = read_record(index, v, &parsed);
  } catch (ReadFail& e) {
    out.error = std::move(e.text);
  }
  return out;
}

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

ReportContentRead read_report_content(const json& v) {
  ReportContentRead out;
  try {
    std::string kind = tag_of(v, "type", "internally tagged enum WsEnumReportContent", "", nullptr, "");
    std::size_t index = variant_index(kind, REPORT_KINDS);
    if (index == REPORT_KINDS.size()) {
      throw ReadFail{fmt::format("unknown variant `{}`, expected {}", kind, one_of(REPORT_KINDS))};
    }
    switch (index) {
      case 0: {
        Fields f(v, "struct LevelSwitchReport", 4, 1, "type");
        LevelSwitchReport r;
        r.type = f.opt_text("type");
        r.start_time = as_int<std::int64_t>(f.need("startTime"), "i64");
        r.end_time = as_int<std::int64_t>(f.need("endTime"), "i64");
        r.reason = f.text("reason");
        out.content = r;
        break;
      }
      case 1: {
        Fields f(v, "struct Task200AdsReport", 8, 1, "type");
        Task200AdsReport r;
        r.type = f.opt_text("type");
        r.start_time = as_int<std::int64_t>(f.need("startTime"), "i64");
        r.end_time = as_int<std::int64_t>(f.need("endTime"), "i64");
        r.ad_count = as_int<std::int32_t>(f.need("adCount"), "i32");
        r.coins = as_i32_list(f.need("coins"));
        r.total_coins = as_int<std::int32_t>(f.need("totalCoins"), "i32");
        r.median_coins = as_int<std::int32_t>(f.need("medianCoins"), "i32");
        r.avg_coins = as_int<std::int32_t>(f.need("avgCoins"), "i32");
        out.content = r;
        break;
      }
      case 2: {
        Fields f(v, "struct TaskActiveReport", 2, 1, "type");
        TaskActiveReport r;
        r.type = f.opt_text("type");
        r.reason = f.text("reason");
        out.content = r;
        break;
      }
      case 3: {
        Fields f(v, "struct StopReport", 4, 1, "type");
        StopReport r;
        r.type = f.opt_text("type");
        r.start_time = as_int<std::int64_t>(f.need("startTime"), "i64");
        r.end_time = as_int<std::int64_t>(f.need("endTime"), "i64");
        r.reason = f.text("reason");
        out.content = r;
        break;
      }
      default: {
        Fields f(v, "struct UndefinedReport", 0, 1, "type");
        out.content = UndefinedReport{};
        break;
      }
    }
  } catch (ReadFail& e) {
    out.error = std::move(e.text);
  }
  return out;
}

ContentRead<WsStatisticIncome> read_statistic_income(const json& v) {
  ContentRead<WsStatisticIncome> out;
  try {
    Fields f(v, "struct WsStatisticIncome", 2, 0, {});
    WsStatisticIncome r;
    r.coin = as_int<std::int32_t>(f.need("coin"), "i32");
    r.cash = as_f64(f.need("cash"));
    out.value = r;
  } catch (ReadFail& e) {
    out.error = std::move(e.text);
  }
  return out;
}

ContentRead<WsStatisticCash> read_statistic_cash(const json& v) {
  ContentRead<WsStatisticCash> out;
  try {
    Fields f(v, "struct WsStatisticCash", 5, 0, {});
    WsStatisticCash r;
    r.time = f.text("time");
    r.change = as_f32(f.need("change"));
    if (const json* b = f.get("balance"); b && !b->is_null()) r.balance = as_f32(*b);
    r.origin = f.text("origin");
    r.desc = f.opt_text("desc");
    out.value = r;
  } catch (ReadFail& e) {
    out.error = std::move(e.text);
  }
  return out;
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
