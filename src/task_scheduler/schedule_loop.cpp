#include "task_scheduler/schedule_loop.h"

#include "logs/logs.h"

#include <fmt/compile.h>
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

// Formats with a format string parsed at compile time and hands the finished text to the logger;
// nothing is formatted when the logger would drop the record.
template <class Format, class... Args>
void log_line(spdlog::logger& log, spdlog::level::level_enum level, const Format& format, const Args&... args) {
  if (!log.should_log(level)) return;
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf), format, args...);
  log.log(level, spdlog::string_view_t(buf.data(), buf.size()));
}

// The pass's "now" as written in the lines, made when the first line needs it.
class NowText {
 public:
  explicit NowText(const LocalDateTime& now) : now_(now) {}
  const std::string& get() {
    if (text_.empty()) text_ = format_time_of_day(now_);
    return text_;
  }

 private:
  const LocalDateTime& now_;
  std::string text_;
};

// The debug form of the running run's schedule id, redone only when the id differs from the last.
class RunIdText {
 public:
  const std::string& get(const std::optional<std::string>& id) {
    if (!made_ || id != id_) {
      id_ = id;
      text_ = debug_form(id);
      made_ = true;
    }
    return text_;
  }

 private:
  bool made_ = false;
  std::optional<std::string> id_;
  std::string text_;
};

PassDecision decide(const std::string& dev, const std::vector<ScheduleConfig>& blocks,
                    const std::vector<BlockTexts>& texts, const std::vector<DeviceCommandBlock>& commands,
                    const LocalDateTime& now, const std::function<RunState()>& run_state, spdlog::logger& log) {
  using spdlog::level::debug;
  using spdlog::level::info;
  using spdlog::level::warn;
  const bool reverse = now.unix_secs % 2 == 0;
  if (reverse) log_line(log, info, FMT_COMPILE("使用反向顺序遍历设备 {} 计划块"), dev);
  const std::int64_t now_ns =
      ((std::int64_t{now.hour} * 60 + now.minute) * 60 + now.second) * 1'000'000'000LL + now.nanos;
  NowText now_text(now);
  RunIdText run_id_text;

  const std::size_t n = blocks.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = reverse ? n - 1 - k : k;
    const ScheduleConfig& b = blocks[i];
    const BlockTexts& t = texts[i];
    if (!b.enabled) {
      log_line(log, info, FMT_COMPILE("计划块 {} 未使能，跳过"), t.id_text);
      continue;
    }
    if (!t.start || !t.end) continue;
    const std::int64_t start_ns = std::int64_t{*t.start} * 60 * 1'000'000'000LL;
    const std::int64_t end_ns = std::int64_t{*t.end} * 60 * 1'000'000'000LL;
    bool should_start = start_ns <= now_ns && now_ns < end_ns;
    RunState run = run_state();

    if (run.running && run.schedule_id && *run.schedule_id != b.schedule_id) {
      if (log.should_log(info))
        log_line(log, info,
                 FMT_COMPILE("跳过设备 {} 的调度计划 {} 关联脚本 {}: 当前时间={}, 开始={}, 结束={}, 应该启动={}, "
                             "是否运行=false, 运行的计划ID={}"),
                 dev, t.id_text, t.script_text, now_text.get(), t.start_text, t.end_text, should_start,
                 run_id_text.get(run.schedule_id));
      continue;
    }

    auto [skip, cmd] = TaskScheduler::check_schedule_skip_by_command(commands, b.script_name);
    if (should_start && skip) {
      if (log.should_log(info))
        log_line(log, info, FMT_COMPILE("设备 {} 的计划 {} 被命令 {} 请求停止执行，强制设置不运行！"), dev, t.id_text,
                 debug_form(cmd));
      should_start = false;
    }

    if (b.max_occupied_minutes) {
      const std::uint32_t occupied = occupied_minutes(b);
      if (*b.max_occupied_minutes <= occupied) {
        should_start = false;
        if (run.running)
          log_line(log, warn,
                   FMT_COMPILE("设备 {} 的计划 {} 已超出最大执行时间（最大:{}分钟，已执行:{}分钟），运行态需要停止当前任务！"),
                   dev, t.id_text, *b.max_occupied_minutes, occupied);
        else
          log_line(log, info,
                   FMT_COMPILE("设备 {} 的计划 {} 已超出最大执行时间（最大:{}分钟，已执行:{}分钟），未运行态忽略执行安排！"),
                   dev, t.id_text, *b.max_occupied_minutes, occupied);
      }
    }

    if (log.should_log(debug))
      log_line(log, debug,
               FMT_COMPILE("检查设备 {} 的调度计划 {} 关联脚本 {}: 当前时间={}, 开始={}, 结束={}, 应该启动={}, 是否运行={}, "
                           "运行的计划ID={}"),
               dev, t.id_text, t.script_text, now_text.get(), t.start_text, t.end_text, should_start, run.running,
               run_id_text.get(run.schedule_id));

    if (run.running && should_start) {
      log_line(log, debug, FMT_COMPILE("设备 {} 的计划块 {} 应该启动且已经启动，继续后续计划块检查"), dev, t.id_text);
      continue;
    }
    if (!run.running && !should_start) {
      log_line(log, debug, FMT_COMPILE("设备 {} 的计划块 {} 不应该启动且未启动，继续后续计划块检查"), dev, t.id_text);
      continue;
    }
    if (run.running) return PassDecision{PassAction::Stop, b.script_name, b.schedule_id};
    return PassDecision{PassAction::Start, b.script_name, b.schedule_id};
  }
  return {};
}

}  // namespace

bool BlockTexts::made_from(const ScheduleConfig& block) const {
  return schedule_id == block.schedule_id && script_name == block.script_name && start_time == block.start_time &&
         end_time == block.end_time;
}

void BlockTexts::make(const ScheduleConfig& block) {
  schedule_id = block.schedule_id;
  script_name = block.script_name;
  start_time = block.start_time;
  end_time = block.end_time;
  id_text = logs::esc(block.schedule_id);
  script_text = logs::esc(block.script_name);
  start = parse_time_of_day(block.start_time);
  end = parse_time_of_day(block.end_time);
  start_text = start ? tod_text(*start) : std::string();
  end_text = end ? tod_text(*end) : std::string();
}

PassScratch::PassScratch(const std::string& device_id) : dev(logs::esc(device_id)) {}

void PassScratch::refresh_texts() {
  texts.resize(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (!texts[i].made_from(blocks[i])) texts[i].make(blocks[i]);
}

PassDecision decide_pass(const std::string& device_id, const std::vector<ScheduleConfig>& blocks,
                         const std::vector<DeviceCommandBlock>& commands, const LocalDateTime& now,
                         const std::function<RunState()>& run_state, spdlog::logger& log) {
  std::vector<BlockTexts> texts(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) texts[i].make(blocks[i]);
  return decide(logs::esc(device_id), blocks, texts, commands, now, run_state, log);
}

PassDecision decide_pass(PassScratch& scratch, const LocalDateTime& now, const std::function<RunState()>& run_state,
                         spdlog::logger& log) {
  scratch.refresh_texts();
  return decide(scratch.dev, scratch.blocks, scratch.texts, scratch.commands, now, run_state, log);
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
  PassScratch scratch(device_id);
  const std::string& dev = scratch.dev;
  const std::string wait_text = interval_text(interval);
  // A signalled instance (restart or stop) must not act any more, even in a pass already under way.
  auto may_act = [&] { return !stop->is_signalled() && control->running.load(); };
  const std::function<RunState()> run_state = [&] { return backend->run_state(device_id); };

  for (;;) {
    const auto now_sys = backend->now();
    const LocalDateTime now = to_local(now_sys);

    // Commands: pruned and re-evaluated in place under the entry's write access, and copied for
    // this pass in the same step. Entries are never removed, so a device without one is told by a
    // read-locked look-up and its shard is not write-locked.
    scratch.commands.clear();
    if (commands->contains(device_id))
      commands->with_entry(
          device_id, [&](std::vector<DeviceCommandBlock>* list) -> std::optional<std::vector<DeviceCommandBlock>> {
            if (!list) return std::nullopt;
            const bool debug = log->should_log(spdlog::level::debug);
            if (debug) log->debug("设备 {} 的命令序列是{}", dev, debug_form(*list));
            refresh_commands(device_id, *list, UtcTime(now_sys.time_since_epoch()), *log);
            if (debug) log->debug("设备 {} 的命令序列优化后是{}", dev, debug_form(*list));
            scratch.commands = *list;
            return std::nullopt;
          });

    const bool has_schedule = schedules->read_entry(device_id, [&](const std::shared_ptr<DeviceSchedule>& s) {
      std::shared_lock lock(s->mutex);
      scratch.blocks = s->configs;  // copy-assigned: reuses the storage of the last pass's copy
    });
    if (has_schedule) {
      PassDecision d = decide_pass(scratch, now, run_state, *log);
      if (d.action == PassAction::Start && may_act()) {
        log->info("启动设备 {} 的调度任务 {}", dev, logs::esc(d.script_name));
        StartGate gate = [control, stop](const std::function<void()>& step) {
          return control->run_if_current(stop, step);
        };
        co_await backend->start_test(device_id, d.script_name, d.schedule_id, std::move(gate));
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
    if (log->should_log(spdlog::level::debug)) log->debug("设备 {} 的等待 {} 秒已到，继续循环", dev, wait_text);
    if (!control->running.load()) break;
  }
  log->info("设备 {} 的调度循环已结束", dev);
}

}  // namespace brisvane::task_scheduler
