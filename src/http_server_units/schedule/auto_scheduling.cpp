#include "http_server_units/schedule/auto_scheduling.h"

#include "logs/logs.h"
#include "server_core/device_schedules.h"
#include "task_scheduler/durations.h"
#include "task_scheduler/task_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace brisvane::http_server_units::schedule {

using nlohmann::json;

namespace {

constexpr std::int64_t DAY_MINUTES = 24 * 60;

std::optional<std::int64_t> read_i32_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string hhmm(std::int64_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

json failure_value(int ret, std::string msg) {
  json j = json::object();
  j["data"] = nullptr;
  j["msg"] = std::move(msg);
  j["ret"] = ret;
  return j;
}

std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::int32_t> parse_duration_minutes(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.back() == 'h') {
    auto n = read_i32_text(text.substr(0, text.size() - 1));
    if (!n) return std::nullopt;
    std::int64_t m = *n * 60;
    m = std::clamp<std::int64_t>(m, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(m);
  }
  if (text.back() == 'm') text.remove_suffix(1);
  auto n = read_i32_text(text);
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

std::string loader_duration_form(const std::string& max_occupied) {
  auto planned = parse_duration_minutes(max_occupied);
  auto loaded = task_scheduler::stored_duration_minutes(max_occupied);
  if (!planned) return max_occupied;
  if (loaded && std::int64_t{*loaded} == *planned) return max_occupied;
  return std::to_string(*planned) + "m";
}

std::vector<Slot> generate_slots(int start, int end, std::int32_t slot_minutes, std::int32_t interval_minutes,
                                 std::int32_t lo, std::int32_t hi, std::mt19937_64& rng) {
  std::vector<Slot> slots;
  const bool spread = !(lo == 0 && hi == 0);
  std::uniform_int_distribution<std::int64_t> change(std::min(lo, hi), std::max(lo, hi));
  const std::int64_t gap = std::max<std::int32_t>(interval_minutes, 0);
  std::int64_t cur = start;
  while (cur < end) {
    std::int64_t len = slot_minutes;
    if (spread) len = std::max<std::int64_t>(len + change(rng), 1);
    if (cur + len >= DAY_MINUTES) break;
    const std::int64_t slot_end = std::min<std::int64_t>(cur + len, end);
    slots.push_back(Slot{static_cast<int>(cur), static_cast<int>(slot_end)});
    const std::int64_t next = slot_end + gap;
    if (next >= DAY_MINUTES) break;
    cur = next;
  }
  return slots;
}

std::optional<std::string> validate_auto_request(const TaskSchedulerAutoSchedulingRequest& r) {
  if (r.device_ids.empty() || r.jobs.empty()) return "deviceIds 或 jobs 不能为空";
  auto start = task_scheduler::parse_time_of_day(r.start_time);
  if (!start) return "startTime 格式必须为 HH:MM";
  auto end = task_scheduler::parse_time_of_day(r.end_time);
  if (!end) return "endTime 格式必须为 HH:MM";
  if (*end <= *start) return "endTime 必须大于 startTime";
  if (r.slot_minutes <= 0) return "slotMinutes 必须为正整数";
  for (const auto& job : r.jobs) {
    auto minutes = parse_duration_minutes(job.max_occupied);
    if (!minutes) return "maxOccupied 格式无效，脚本 " + job.script_name + " 的 maxOccupied=" + job.max_occupied;
    if (*minutes <= r.slot_minutes)
      return "maxOccupied 必须大于 slotMinutes，脚本 " + job.script_name + " 的 maxOccupied=" + job.max_occupied +
             " 无效";
  }
  return std::nullopt;
}

const json& AutoPlan::list_of(const std::string& device_id) const {
  static const json EMPTY = json::array();
  for (const auto& [id, list] : lists)
    if (id == device_id) return list;
  return EMPTY;
}

AutoPlan plan_auto_scheduling(const TaskSchedulerAutoSchedulingRequest& r, const std::function<std::uint64_t()>& seed) {
  const int start = *task_scheduler::parse_time_of_day(r.start_time);
  const int end = *task_scheduler::parse_time_of_day(r.end_time);
  const std::int32_t lo = r.slot_random ? r.slot_random->first : -5;
  const std::int32_t hi = r.slot_random ? r.slot_random->second : 5;

  // Scripts in the order of their first job; the stored limit text comes from the first job, the
  // budget from the last.
  std::vector<std::string> scripts;
  std::map<std::string, std::string> limit_text;
  std::map<std::string, std::int64_t> budget;
  for (const auto& job : r.jobs) {
    if (!limit_text.contains(job.script_name)) {
      scripts.push_back(job.script_name);
      limit_text[job.script_name] = loader_duration_form(job.max_occupied);
    }
    budget[job.script_name] = *parse_duration_minutes(job.max_occupied);
  }

  struct DeviceState {
    std::vector<Slot> slots;
    std::map<std::string, std::int64_t> remaining;
    std::map<std::string, std::int64_t> given;
  };
  std::vector<std::pair<std::string, DeviceState>> devices;
  auto state_of = [&](const std::string& id) -> DeviceState* {
    for (auto& [k, s] : devices)
      if (k == id) return &s;
    return nullptr;
  };
  for (const auto& id : r.device_ids) {
    if (state_of(id)) continue;
    std::mt19937_64 rng(seed());
    DeviceState s;
    s.slots = generate_slots(start, end, r.slot_minutes, r.interval_minutes, lo, hi, rng);
    s.remaining = budget;
    for (const auto& name : scripts) s.given[name] = 0;
    devices.emplace_back(id, std::move(s));
  }

  AutoPlan plan;
  for (const auto& [id, s] : devices) plan.lists.emplace_back(id, json::array());
  std::mt19937_64 choose(seed());
  for (const auto& id : r.device_ids) {
    DeviceState& s = *state_of(id);
    json& list = plan.lists[static_cast<std::size_t>(
                                std::find_if(plan.lists.begin(), plan.lists.end(),
                                             [&](const auto& e) { return e.first == id; }) -
                                plan.lists.begin())]
                     .second;
    for (const Slot& slot : s.slots) {
      const std::int64_t m = slot.end - slot.start;
      if (m <= 0) continue;
      std::vector<const std::string*> candidates;
      for (const auto& name : scripts)
        if (s.remaining[name] > 0) candidates.push_back(&name);
      if (candidates.empty()) continue;
      std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
      const std::string& name = *candidates[pick(choose)];
      const std::int64_t g = std::min(m, s.remaining[name]);
      s.given[name] += g;
      s.remaining[name] -= g;
      json block = json::object();
      block["enabled"] = true;
      block["start_time"] = hhmm(slot.start);
      block["end_time"] = hhmm(slot.start + g);
      block["script_name"] = name;
      block["max_occupied"] = limit_text[name];
      block["expect_occupied"] = task_scheduler::duration_text(s.given[name]);
      list.push_back(std::move(block));
      plan.any_block = true;
    }
  }
  return plan;
}

std::size_t stored_length_with_ids(const json& list) {
  json with_ids = list;
  for (auto& block : with_ids)
    if (block.is_object() && !block.contains("schedule_id")) block["schedule_id"] = std::string(32, '0');
  return utf8_chars(http_server::schedules::stored_form(with_ids));
}

net::awaitable<http_server::CoreReply> task_scheduler_auto_scheduling_core(DbPool pool,
                                                                           TaskSchedulerAutoSchedulingRequest request) {
  using http_server::CoreReply;
  if (auto refusal = validate_auto_request(request)) co_return CoreReply::failure(failure_value(-1, *refusal));

  std::optional<std::random_device> entropy;
  try {
    entropy.emplace();
  } catch (const std::exception&) {
    entropy.reset();
  }
  if (!entropy) co_return CoreReply::failure(failure_value(-1, "无法获取随机数种子"));
  auto seed = [&]() -> std::uint64_t { return (std::uint64_t{(*entropy)()} << 32) | (*entropy)(); };
  AutoPlan plan = plan_auto_scheduling(request, seed);

  if (!plan.any_block) {
    json j = json::object();
    j["count"] = 0;
    j["devices"] = json::array();
    j["msg"] = "未生成任何时间分片，未做变更";
    j["ret"] = 0;
    co_return CoreReply::success(std::move(j));
  }
  // Refuse before anything is saved: a list longer than the column would be cut or rejected.
  for (const auto& [id, list] : plan.lists) {
    const std::size_t length = stored_length_with_ids(list);
    if (length > PROPS_MAX_CHARS)
      co_return CoreReply::failure(failure_value(
          -1, fmt::format("设备 {} 生成的计划过长（{} 个字符），超出设备计划存储上限 {} 个字符，请减少分片或任务", id,
                          length, PROPS_MAX_CHARS)));
  }

  auto log = logs::get("brisvane::http_server_units::schedule");
  for (const auto& id : request.device_ids) {
    const json& list = plan.list_of(id);
    if (log->should_log(spdlog::level::debug))
      log->debug("设备 {} 新计划(覆盖保存): {}", logs::esc(id), list.dump(2, ' ', false, json::error_handler_t::replace));
    json saved = co_await http_server::save_device_schedules_core(pool, id, std::nullopt, list);
    const bool ok = saved.is_object() && saved.contains("ret") && saved["ret"].is_number_integer() &&
                    saved["ret"].get<std::int64_t>() == 0;
    if (!ok) {
      int ret = saved.is_object() && saved.contains("ret") && saved["ret"].is_number_integer()
                    ? saved["ret"].get<int>()
                    : -1;
      std::string msg = saved.is_object() && saved.contains("msg") && saved["msg"].is_string()
                            ? saved["msg"].get<std::string>()
                            : "保存失败";
      co_return CoreReply::failure(failure_value(ret, std::move(msg)));
    }
  }

  json devices = json::array();
  for (const auto& id : request.device_ids) {
    json read = co_await http_server::get_device_schedules_core(pool, id, std::nullopt);
    const bool ok = read.is_object() && read.contains("ret") && read["ret"].is_number_integer() &&
                    read["ret"].get<std::int64_t>() == 0 && read.contains("devices") && read["devices"].is_array();
    if (!ok) continue;
    for (auto& entry : read["devices"]) devices.push_back(entry);
  }
  json j = json::object();
  j["count"] = devices.size();
  j["devices"] = std::move(devices);
  j["msg"] = "自动调度已生成并保存";
  j["ret"] = 0;
  co_return CoreReply::success(std::move(j));
}

}  // namespace brisvane::http_server_units::schedule
