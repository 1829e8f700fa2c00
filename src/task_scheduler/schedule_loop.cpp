#include "task_scheduler/schedule_loop.h"

#include "logs/logs.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <random>
#include <set>

namespace brisvane::task_scheduler {

std::chrono::milliseconds LoopBackend::draw_interval() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> secs(30, 35);
  return std::chrono::seconds(secs(rng));
}

LocalDateTime to_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalDateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.nanos = duration_cast<nanoseconds>(t - secs).count();
  out.unix_secs = secs.time_since_epoch().count();
  return out;
}

std::string format_local_date(const LocalDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string format_local_datetime(const LocalDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string format_time_of_day(const LocalDateTime& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", t.nanos / 1'000);
    else
      out += fmt::format(".{:09}", t.nanos);
  }
  return out;
}

std::uint32_t occupied_minutes(const ScheduleConfig& block) {
  if (!block.dynamic_data) return 0;
  std::uint64_t sum = std::uint64_t{block.dynamic_data->task_occupied_secs} + block.dynamic_data->schedule_occupied_secs;
  sum = std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(sum / 60);
}

void refresh_commands(const std::string& device_id, std::vector<DeviceCommandBlock>& commands, UtcTime now,
                      spdlog::logger& log) {
  std::set<std::string> seen;
  std::vector<DeviceCommandBlock> kept_reversed;
  kept_reversed.reserve(commands.size());
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    if (seen.contains(it->command)) {
      if (log.should_log(spdlog::level::debug))
        log.debug("移除设备 {} 的重复命令: {}", logs::esc(device_id), debug_form(*it));
      continue;
    }
    seen.insert(it->command);
    kept_reversed.push_back(std::move(*it));
    auto& c = kept_reversed.back();
    if (c.start_time)
      c.status = CommandStatus::Pending;
    else if (c.end_time && *c.end_time > now)
      c.status = CommandStatus::Running;
    else
      c.status = CommandStatus::Cancelled;
  }
  commands.assign(std::make_move_iterator(kept_reversed.rbegin()), std::make_move_iterator(kept_reversed.rend()));
}

namespace {

std::string tod_text(int minutes) { return fmt::format("{:02}:{:02}:00", minutes / 60, minutes % 60); }

}  // namespace

PassDecision decide_pass(const std::string& device_id, const std::vector<ScheduleConfig>& blocks,
                         const std::vector<DeviceCommandBlock>& commands, const LocalDateTime& now,
                         const std::function<RunState()>& run_state, spdlog::logger& log) {
  const std::string dev = logs::esc(device_id);
  const bool reverse = now.unix_secs % 2 == 0;
  if (reverse) log.info("使用反向顺序遍历设备 {} 计划块", dev);
  const std::int64_t now_ns =
      ((std::int64_t{now.hour} * 60 + now.minute) * 60 + now.second) * 1'000'000'000LL + now.nanos;
  const bool debug = log.should_log(spdlog::level::debug);

  const std::size_t n = blocks.size();
  for (std::size_t k = 0; k < n; ++k) {
    const ScheduleConfig& b = blocks[reverse ? n - 1 - k : k];
    if (!b.enabled) {
      log.info("计划块 {} 未使能，跳过", logs::esc(b.schedule_id));
      continue;
    }
    auto start = parse_time_of_day(b.start_time);
    auto end = parse_time_of_day(b.end_time);
    if (!start || !end) continue;
    const std::int64_t start_ns = std::int64_t{*start} * 60 * 1'000'000'000LL;
    const std::int64_t end_ns = std::int64_t{*end} * 60 * 1'000'000'000LL;
    bool should_start = start_ns <= now_ns && now_ns < end_ns;
    RunState run = run_state();

    if (run.running && run.schedule_id && *run.schedule_id != b.schedule_id) {
      log.info("跳过设备 {} 的调度计划 {} 关联脚本 {}: 当前时间={}, 开始={}, 结束={}, 应该启动={}, 是否运行=false, "
               "运行的计划ID={}",
               dev, logs::esc(b.schedule_id), logs::esc(b.script_name), format_time_of_day(now), tod_text(*start),
               tod_text(*end),
               should_start, debug_form(run.schedule_id));
      continue;
    }

    auto [skip, cmd] = TaskScheduler::check_schedule_skip_by_command(commands, b.script_name);
    if (should_start && skip) {
      log.info("设备 {} 的计划 {} 被命令 {} 请求停止执行，强制设置不运行！", dev, logs::esc(b.schedule_id),
               debug_form(cmd));
      should_start = false;
    }

    if (b.max_occupied_minutes) {
      const std::uint32_t occupied = occupied_minutes(b);
      if (*b.max_occupied_minutes <= occupied) {
        should_start = false;
        if (run.running)
          log.warn("设备 {} 的计划 {} 已超出最大执行时间（最大:{}分钟，已执行:{}分钟），运行态需要停止当前任务！", dev,
                   logs::esc(b.schedule_id), *b.max_occupied_minutes, occupied);
        else
          log.info("设备 {} 的计划 {} 已超出最大执行时间（最大:{}分钟，已执行:{}分钟），未运行态忽略执行安排！", dev,
                   logs::esc(b.schedule_id), *b.max_occupied_minutes, occupied);
      }
    }

    if (debug)
      log.debug("检查设备 {} 的调度计划 {} 关联脚本 {}: 当前时间={}, 开始={}, 结束={}, 应该启动={}, 是否运行={}, "
                "运行的计划ID={}",
                dev, logs::esc(b.schedule_id), logs::esc(b.script_name), format_time_of_day(now), tod_text(*start),
                tod_text(*end), should_start, run.running, debug_form(run.schedule_id));

    if (run.running && should_start) {
      if (debug) log.debug("设备 {} 的计划块 {} 应该启动且已经启动，继续后续计划块检查", dev, logs::esc(b.schedule_id));
      continue;
    }
    if (!run.running && !should_start) {
      if (debug) log.debug("设备 {} 的计划块 {} 不应该启动且未启动，继续后续计划块检查", dev, logs::esc(b.schedule_id));
      continue;
    }
    if (run.running) return PassDecision{PassAction::Stop, b.script_name, b.schedule_id};
    return PassDecision{PassAction::Start, b.script_name, b.schedule_id};
  }
  return {};
}

namespace {

std::string interval_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

net::awaitable<void> schedule_loop(std::string device_id, std::shared_ptr<LoopBackend> backend,
                                   std::shared_ptr<ScheduleMap> schedules, std::shared_ptr<CommandMap> commands,
                                   std::shared_ptr<DeviceScheduleControl> control,
                                   std::shared_ptr<LoopStopSignal> stop, std::chrono::milliseconds interval) {
  static auto log = logs::get("brisvane::task_scheduler");
  const std::string dev = logs::esc(device_id);
  // A signalled instance (restart or stop) must not act any more, even in a pass already under way.
  auto may_act = [&] { return !stop->is_signalled() && control->running.load(); };

  for (;;) {
    const auto now_sys = backend->now();
    const LocalDateTime now = to_local(now_sys);

    commands->with_entry(device_id,
                         [&](std::vector<DeviceCommandBlock>* list) -> std::optional<std::vector<DeviceCommandBlock>> {
                           if (!list) return std::nullopt;
                           const bool debug = log->should_log(spdlog::level::debug);
                           if (debug) log->debug("设备 {} 的命令序列是{}", dev, debug_form(*list));
                           refresh_commands(device_id, *list, UtcTime(now_sys.time_since_epoch()), *log);
                           if (debug) log->debug("设备 {} 的命令序列优化后是{}", dev, debug_form(*list));
                           return std::nullopt;
                         });

    std::vector<ScheduleConfig> blocks;
    const bool has_schedule = schedules->read_entry(device_id, [&](const std::shared_ptr<DeviceSchedule>& s) {
      std::shared_lock lock(s->mutex);
      blocks = s->configs;
    });
    if (has_schedule) {
      auto cmds = commands->get(device_id).value_or(std::vector<DeviceCommandBlock>{});
      PassDecision d = decide_pass(device_id, blocks, cmds, now, [&] { return backend->run_state(device_id); }, *log);
      if (d.action == PassAction::Start && may_act()) {
        log->info("启动设备 {} 的调度任务 {}", dev, logs::esc(d.script_name));
        co_await backend->start_test(device_id, d.script_name, d.schedule_id);
      } else if (d.action == PassAction::Stop && may_act()) {
        log->info("停止设备 {} 的调度任务", dev);
        co_await backend->stop_test(device_id);
      }
    }

    backend->account_pass(device_id);

    const bool notified = co_await stop->wait_for(interval);
    if (notified) {
      log->info("设备 {} 的调度器已停止", dev);
      break;
    }
    if (log->should_log(spdlog::level::debug))
      log->debug("设备 {} 的等待 {} 秒已到，继续循环", dev, interval_text(interval));
    if (!control->running.load()) break;
  }
  log->info("设备 {} 的调度循环已结束", dev);
}

}  // namespace brisvane::task_scheduler
