#include "task_scheduler/accounting.h"

#include "logs/logs.h"

#include <chrono>
#include <limits>
#include <mutex>

namespace brisvane::task_scheduler {

namespace {

struct Civil {
  int year, month, day, hour, minute, second;
};

std::optional<Civil> parse_local_datetime(const std::string& s) {
  std::size_t i = 0;
  auto num = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
    std::size_t start = i;
    long v = 0;
    while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return false;
    out = static_cast<int>(v);
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  Civil c{};
  if (!(num(1, 6, c.year) && lit('-') && num(1, 2, c.month) && lit('-') && num(1, 2, c.day) && lit(' ') &&
        num(1, 2, c.hour) && lit(':') && num(1, 2, c.minute) && lit(':') && num(1, 2, c.second)))
    return std::nullopt;
  if (i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{c.year}, std::chrono::month{static_cast<unsigned>(c.month)},
                                  std::chrono::day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  return c;
}

std::int64_t civil_seconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  sys_days days{year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}};
  return std::int64_t{days.time_since_epoch().count()} * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + s;
}

std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(s);
}

}  // namespace

std::optional<std::int64_t> local_seconds_between(const std::string& start, const LocalDateTime& now) {
  auto c = parse_local_datetime(start);
  if (!c) return std::nullopt;
  // Both ends are bounded civil times, so the difference fits comfortably in 64 bits.
  return civil_seconds(now.year, now.month, now.day, now.hour, now.minute, now.second) -
         civil_seconds(c->year, c->month, c->day, c->hour, c->minute, c->second);
}

namespace {

// A text escaped for the log lines on first use; most calls write no line that needs it.
class LazyEsc {
 public:
  explicit LazyEsc(const std::string& raw) : raw_(raw) {}
  const std::string& get() {
    if (!made_) {
      text_ = logs::esc(raw_);
      made_ = true;
    }
    return text_;
  }

 private:
  const std::string& raw_;
  bool made_ = false;
  std::string text_;
};

}  // namespace

void accumulate_runtime(ScheduleMap& schedules, const std::string& device_id, const std::optional<AccountedRun>& run,
                        bool ended, const std::string& label, const std::string& reason, const LocalDateTime& now,
                        spdlog::logger& log) {
  using spdlog::level::info;
  using spdlog::level::warn;
  LazyEsc dev(device_id);
  LazyEsc tag(label);
  std::int64_t length = 0;
  if (run) {
    if (auto secs = local_seconds_between(run->start_time, now)) {
      length = *secs;
      if (log.should_log(info)) log.info("<{}>设备 {} 的任务实际运行时长: {} 秒", tag.get(), dev.get(), length);
    } else if (log.should_log(warn)) {
      log.warn("<{}>设备 {} 的任务启动时间格式解析失败: {}", tag.get(), dev.get(), logs::esc(run->start_time));
    }
  }
  const std::string today = format_local_date(now);

  auto schedule = schedules.get(device_id);  // the shard lock is released before the try-lock below
  if (!schedule) {
    if (log.should_log(warn)) log.warn("<{}>设备 {} 未找到调度配置，跳过本次统计", tag.get(), dev.get());
    return;
  }
  std::unique_lock lock((*schedule)->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (log.should_log(warn))
      log.warn("<{}>设备 {} 无法获取设备调度配置写锁，跳过本次统计: \"WouldBlock\"", tag.get(), dev.get());
    return;
  }
  const std::uint32_t secs =
      length <= 0 ? 0u
                  : static_cast<std::uint32_t>(std::min<std::int64_t>(length, std::numeric_limits<std::uint32_t>::max()));
  for (auto& block : (*schedule)->configs) {
    if (!block.dynamic_data) continue;
    auto& d = *block.dynamic_data;
    if (!d.current_date || *d.current_date != today) {
      if (!d.current_date)
        log.info("初始化计划日期{}，重置占用时间和任务执行次数", today);
      else if (log.should_log(info))
        log.info("设备 {} 的计划 {} 切换日期: {} -> {}，重置占用时间和任务执行次数", dev.get(),
                 logs::esc(block.schedule_id), logs::esc(*d.current_date), today);
      d = Dynamic_Schedule_Data{today, 0, std::nullopt, 0, 0};
    }
    if (!run || !run->schedule_id || *run->schedule_id != block.schedule_id) continue;
    if (!d.task_start_time) {
      d.task_start_time = format_local_datetime(now);
      d.schedule_task_execute_counter = sat_add(d.schedule_task_execute_counter, 1);
    }
    const std::uint32_t total = sat_add(d.schedule_occupied_secs, secs);
    if (ended) {
      d.schedule_occupied_secs = total;
      d.task_occupied_secs = 0;
      d.task_start_time.reset();
    } else {
      d.task_occupied_secs = secs;
    }
    if (log.should_log(info))
      log.info("<{}>设备 {} 计划块 {} 当前占用时间 {} 秒（{}分钟），累计 {} 秒（{}分钟）[{}]，计划块内容：\n\t{}",
               tag.get(), dev.get(), logs::esc(block.schedule_id), secs, secs / 60, total, total / 60, reason,
               debug_form(block));
  }
}

}  // namespace brisvane::task_scheduler
