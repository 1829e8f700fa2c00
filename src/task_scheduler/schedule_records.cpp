#include "task_scheduler/schedule_records.h"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace brisvane::task_scheduler {

using nlohmann::json;

namespace {

std::optional<std::uint32_t> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// An optional value: null gives a present-but-empty result; a wrong type gives failure.
template <class T, class Read>
bool read_optional(const json& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto r = read(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

std::optional<std::string> read_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

enum DynField { D_CURRENT_DATE, D_TASK_OCC, D_TASK_START, D_SCHED_OCC, D_COUNTER, D_COUNT };

bool set_dyn_field(Dynamic_Schedule_Data& d, int field, const json& v) {
  switch (field) {
    case D_CURRENT_DATE: return read_optional(v, d.current_date, read_text);
    case D_TASK_START: return read_optional(v, d.task_start_time, read_text);
    case D_TASK_OCC:
    case D_SCHED_OCC:
    case D_COUNTER: {
      auto n = read_u32(v);
      if (!n) return false;
      (field == D_TASK_OCC ? d.task_occupied_secs
                           : field == D_SCHED_OCC ? d.schedule_occupied_secs : d.schedule_task_execute_counter) = *n;
      return true;
    }
    default: return false;
  }
}

int dyn_field_of(const std::string& key) {
  if (key == "current_date") return D_CURRENT_DATE;
  if (key == "task_occupied_secs") return D_TASK_OCC;
  if (key == "task_start_time") return D_TASK_START;
  if (key == "schedule_occupied_secs") return D_SCHED_OCC;
  if (key == "schedule_task_execute_counter") return D_COUNTER;
  return -1;
}

enum CfgField {
  C_SCHEDULE_ID, C_SCRIPT_NAME, C_START, C_END, C_DYNAMIC, C_MAX_OCC, C_MAX_OCC_MIN, C_EXPECT, C_ENABLED, C_COUNT
};

int cfg_field_of(const std::string& key) {
  static const char* const NAMES[C_COUNT] = {"schedule_id",  "script_name",          "start_time",
                                             "end_time",     "dynamic_data",         "max_occupied",
                                             "max_occupied_minutes", "expect_occupied", "enabled"};
  for (int i = 0; i < C_COUNT; ++i)
    if (key == NAMES[i]) return i;
  return -1;
}

bool set_cfg_field(ScheduleConfig& c, int field, const json& v) {
  auto text = [&](std::string& out) {
    auto t = read_text(v);
    if (!t) return false;
    out = std::move(*t);
    return true;
  };
  switch (field) {
    case C_SCHEDULE_ID: return text(c.schedule_id);
    case C_SCRIPT_NAME: return text(c.script_name);
    case C_START: return text(c.start_time);
    case C_END: return text(c.end_time);
    case C_DYNAMIC: return read_optional(v, c.dynamic_data, [](const json& x) { return read_dynamic_data(x); });
    case C_MAX_OCC: return read_optional(v, c.max_occupied, read_text);
    case C_MAX_OCC_MIN: return read_optional(v, c.max_occupied_minutes, read_u32);
    case C_EXPECT: return read_optional(v, c.expect_occupied, read_text);
    case C_ENABLED: {
      auto b = read_bool(v);
      if (!b) return false;
      c.enabled = *b;
      return true;
    }
    default: return false;
  }
}

template <class Rec, class FieldOf, class SetField>
std::optional<Rec> read_record(const json& element, int field_count, std::initializer_list<int> required,
                               FieldOf field_of, SetField set_field) {
  Rec rec{};
  if (element.is_array()) {
    if (element.size() != static_cast<std::size_t>(field_count)) return std::nullopt;
    for (int i = 0; i < field_count; ++i)
      if (!set_field(rec, i, element[static_cast<std::size_t>(i)])) return std::nullopt;
    return rec;
  }
  if (!element.is_object()) return std::nullopt;
  std::vector<bool> seen(static_cast<std::size_t>(field_count), false);
  for (const auto& [key, value] : element.items()) {
    int f = field_of(key);
    if (f < 0) continue;
    if (!set_field(rec, f, value)) return std::nullopt;
    seen[static_cast<std::size_t>(f)] = true;
  }
  for (int r : required)
    if (!seen[static_cast<std::size_t>(r)]) return std::nullopt;
  return rec;
}

void append_utf8_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A run of plain printable ASCII goes over as it is.
    std::size_t plain = i;
    while (plain < s.size()) {
      auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x7F || p == '\\' || p == '"') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    if (len == 3)
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (len == 4)
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    bool printable = !(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
                       (len == 1 && c >= 0x80));
    if (printable)
      out.append(s.substr(i, len));
    else
      out += fmt::format("\\u{{{:x}}}", cp);
    i += len;
  }
}

}  // namespace

std::optional<json> parse_json_strict(std::string_view text) {
  bool duplicate = false;
  std::vector<std::set<std::string>> stack;
  std::vector<bool> is_object;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        stack.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && !stack.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

std::optional<Dynamic_Schedule_Data> read_dynamic_data(const json& element) {
  return read_record<Dynamic_Schedule_Data>(element, D_COUNT, {D_TASK_OCC, D_SCHED_OCC, D_COUNTER}, dyn_field_of,
                                            set_dyn_field);
}

std::optional<ScheduleConfig> read_schedule_config(const json& element) {
  return read_record<ScheduleConfig>(element, C_COUNT, {C_SCHEDULE_ID, C_SCRIPT_NAME, C_START, C_END, C_ENABLED},
                                     cfg_field_of, set_cfg_field);
}

std::optional<std::vector<ScheduleConfig>> read_schedule_configs(std::string_view json_text) {
  auto j = parse_json_strict(json_text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<ScheduleConfig> out;
  out.reserve(j->size());
  for (const auto& element : *j) {
    auto block = read_schedule_config(element);
    if (!block) return std::nullopt;
    out.push_back(std::move(*block));
  }
  return out;
}

namespace {
json opt_text(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }
}  // namespace

json to_json_value(const Dynamic_Schedule_Data& d) {
  json j = json::object();
  j["current_date"] = opt_text(d.current_date);
  j["schedule_occupied_secs"] = d.schedule_occupied_secs;
  j["schedule_task_execute_counter"] = d.schedule_task_execute_counter;
  j["task_occupied_secs"] = d.task_occupied_secs;
  j["task_start_time"] = opt_text(d.task_start_time);
  return j;
}

json to_json_value(const ScheduleConfig& c) {
  json j = json::object();
  j["dynamic_data"] = c.dynamic_data ? to_json_value(*c.dynamic_data) : json(nullptr);
  j["enabled"] = c.enabled;
  j["end_time"] = c.end_time;
  if (c.expect_occupied) j["expect_occupied"] = *c.expect_occupied;
  if (c.max_occupied) j["max_occupied"] = *c.max_occupied;
  if (c.max_occupied_minutes) j["max_occupied_minutes"] = *c.max_occupied_minutes;
  j["schedule_id"] = c.schedule_id;
  j["script_name"] = c.script_name;
  j["start_time"] = c.start_time;
  return j;
}

std::string_view command_status_text(CommandStatus s) {
  switch (s) {
    case CommandStatus::Pending: return "Pending";
    case CommandStatus::Running: return "Running";
    case CommandStatus::Finished: return "Finished";
    case CommandStatus::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

UtcTime to_utc_time(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  constexpr auto max_seconds = duration_cast<seconds>(UtcTime::duration::max());
  constexpr auto min_seconds = duration_cast<seconds>(UtcTime::duration::min());
  if (time.time_since_epoch() >= max_seconds) return UtcTime::max();
  if (time.time_since_epoch() <= min_seconds) return UtcTime::min();
  return UtcTime(time.time_since_epoch());
}

std::string format_utc_time(UtcTime t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;
  auto secs = floor<seconds>(in_day);
  auto ns = (in_day - secs).count();
  hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

json to_json_value(const DeviceCommandBlock& c) {
  json j = json::object();
  j["command"] = c.command;
  j["end_time"] = c.end_time ? json(format_utc_time(*c.end_time)) : json(nullptr);
  j["registered_time"] = format_utc_time(c.registered_time);
  j["script_name"] = opt_text(c.script_name);
  j["start_time"] = c.start_time ? json(format_utc_time(*c.start_time)) : json(nullptr);
  j["status"] = std::string(command_status_text(c.status));
  return j;
}

// The debug forms are written into one growing text each, without intermediate strings.
namespace {

void append_text(std::string& out, std::string_view text) {
  out += '"';
  append_utf8_escaped(out, text);
  out += '"';
}

void append_u32(std::string& out, std::uint32_t n) {
  char digits[10];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) out += digits[--len];
}

void append_time(std::string& out, const UtcTime& t) { out += format_utc_time(t); }

// "None", or "Some(" with the value written by `append` and ")".
template <class T, class Append>
void append_opt(std::string& out, const std::optional<T>& value, Append append) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *value);
  out += ')';
}

void append_debug(std::string& out, const Dynamic_Schedule_Data& d) {
  out += "Dynamic_Schedule_Data { current_date: ";
  append_opt(out, d.current_date, append_text);
  out += ", task_occupied_secs: ";
  append_u32(out, d.task_occupied_secs);
  out += ", task_start_time: ";
  append_opt(out, d.task_start_time, append_text);
  out += ", schedule_occupied_secs: ";
  append_u32(out, d.schedule_occupied_secs);
  out += ", schedule_task_execute_counter: ";
  append_u32(out, d.schedule_task_execute_counter);
  out += " }";
}

void append_debug(std::string& out, const ScheduleConfig& c) {
  out += "ScheduleConfig { schedule_id: ";
  append_text(out, c.schedule_id);
  out += ", script_name: ";
  append_text(out, c.script_name);
  out += ", start_time: ";
  append_text(out, c.start_time);
  out += ", end_time: ";
  append_text(out, c.end_time);
  out += ", dynamic_data: ";
  append_opt(out, c.dynamic_data, [](std::string& o, const Dynamic_Schedule_Data& d) { append_debug(o, d); });
  out += ", max_occupied: ";
  append_opt(out, c.max_occupied, append_text);
  out += ", max_occupied_minutes: ";
  append_opt(out, c.max_occupied_minutes, append_u32);
  out += ", expect_occupied: ";
  append_opt(out, c.expect_occupied, append_text);
  out += ", enabled: ";
  out += c.enabled ? "true" : "false";
  out += " }";
}

void append_debug(std::string& out, const DeviceCommandBlock& c) {
  out += "DeviceCommandBlock { command: ";
  append_text(out, c.command);
  out += ", script_name: ";
  append_opt(out, c.script_name, append_text);
  out += ", registered_time: ";
  out += format_utc_time(c.registered_time);
  out += ", start_time: ";
  append_opt(out, c.start_time, append_time);
  out += ", end_time: ";
  append_opt(out, c.end_time, append_time);
  out += ", status: ";
  out += command_status_text(c.status);
  out += " }";
}

template <class T>
std::string debug_list(const std::vector<T>& items, std::size_t item_size) {
  std::string out;
  out.reserve(2 + items.size() * item_size);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_debug(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_text(out, text);
  return out;
}

std::string debug_form(const std::optional<std::string>& t) {
  std::string out;
  append_opt(out, t, append_text);
  return out;
}

std::string debug_form(const Dynamic_Schedule_Data& d) {
  std::string out;
  out.reserve(192);
  append_debug(out, d);
  return out;
}

std::string debug_form(const ScheduleConfig& c) {
  std::string out;
  out.reserve(448);
  append_debug(out, c);
  return out;
}

std::string debug_form(const std::vector<ScheduleConfig>& blocks) { return debug_list(blocks, 448); }

std::string debug_form(const DeviceCommandBlock& c) {
  std::string out;
  out.reserve(224);
  append_debug(out, c);
  return out;
}

std::string debug_form(const std::optional<DeviceCommandBlock>& c) {
  std::string out;
  if (c) out.reserve(232);
  append_opt(out, c, [](std::string& o, const DeviceCommandBlock& b) { append_debug(o, b); });
  return out;
}

std::string debug_form(const std::vector<DeviceCommandBlock>& commands) { return debug_list(commands, 224); }

}  // namespace brisvane::task_scheduler
