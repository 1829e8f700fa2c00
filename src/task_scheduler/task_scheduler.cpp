#include "task_scheduler/task_scheduler.h"

#include "logs/logs.h"
#include "pub_vars/runtime.h"
#include "task_scheduler/durations.h"
#include "task_scheduler/schedule_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <limits>
#include <set>

namespace brisvane::task_scheduler {

namespace {

std::shared_ptr<spdlog::logger> sched_log() {
  static auto log = logs::get("brisvane::task_scheduler");
  return log;
}

}  // namespace

// --- loop control ------------------------------------------------------------------------

LoopStopSignal::LoopStopSignal(net::any_io_executor executor)
    : strand_(net::make_strand(std::move(executor))), timer_(strand_) {}

void LoopStopSignal::signal() {
  signalled_.store(true);
  net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

net::awaitable<bool> LoopStopSignal::wait_for(std::chrono::milliseconds d) {
  // Runs on strand_: a signal() posted after the flag check cancels the timer below.
  if (signalled_.load()) co_return true;
  timer_.expires_after(d);
  boost::system::error_code ec;
  co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  co_return signalled_.load();
}

void DeviceScheduleControl::notify() {
  std::lock_guard lock(mutex_);
  if (current_) current_->signal();
}

bool DeviceScheduleControl::stop_loop() {
  std::lock_guard lock(mutex_);
  const bool was = running.exchange(false);
  if (was && current_) current_->signal();
  return was;
}

bool DeviceScheduleControl::run_if_current(const std::shared_ptr<LoopStopSignal>& loop,
                                           const std::function<void()>& act) {
  std::lock_guard lock(mutex_);
  if (loop != current_ || loop->is_signalled() || !running.load()) return false;
  act();
  return true;
}

std::shared_ptr<LoopStopSignal> DeviceScheduleControl::begin_loop(net::any_io_executor executor) {
  auto sig = std::make_shared<LoopStopSignal>(std::move(executor));
  std::lock_guard lock(mutex_);
  current_ = sig;
  return sig;
}

std::shared_ptr<LoopStopSignal> DeviceScheduleControl::current_loop() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// --- pure helpers ------------------------------------------------------------------------

std::optional<int> parse_time_of_day(std::string_view text) {
  auto read_field = [&](std::size_t& i, int& out) {
    std::size_t start = i;
    out = 0;
    while (i < text.size() && i - start < 2 && text[i] >= '0' && text[i] <= '9') out = out * 10 + (text[i++] - '0');
    return i > start;
  };
  std::size_t i = 0;
  int h = 0, m = 0;
  if (!read_field(i, h)) return std::nullopt;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  if (!read_field(i, m)) return std::nullopt;
  if (i != text.size() || h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

void sort_schedule_blocks(std::vector<ScheduleConfig>& blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const ScheduleConfig& a, const ScheduleConfig& b) {
    return parse_time_of_day(a.start_time).value_or(INT_MAX) < parse_time_of_day(b.start_time).value_or(INT_MAX);
  });
}

std::int32_t TaskScheduler::count_changed_schedules(const std::vector<ScheduleConfig>& old_blocks,
                                                    const std::vector<ScheduleConfig>& new_blocks) {
  std::map<std::string_view, const ScheduleConfig*> old_index, new_index;
  for (const auto& b : old_blocks) old_index[b.schedule_id] = &b;
  for (const auto& b : new_blocks) new_index[b.schedule_id] = &b;
  std::int64_t changed = 0;
  if (new_index.empty()) {
    changed = static_cast<std::int64_t>(old_index.size());
  } else if (old_index.empty()) {
    changed = static_cast<std::int64_t>(new_index.size());
  } else {
    for (const auto& [id, block] : new_index) {
      auto it = old_index.find(id);
      if (it == old_index.end() || !(*it->second == *block)) ++changed;
    }
    for (const auto& [id, block] : old_index)
      if (!new_index.contains(id)) ++changed;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(changed, std::numeric_limits<std::int32_t>::max()));
}

std::map<std::string, std::shared_ptr<DeviceSchedule>> TaskScheduler::filter_target_devices(
    const ScheduleMap& schedules, const std::optional<std::string>& device_id) {
  std::map<std::string, std::shared_ptr<DeviceSchedule>> out;
  if (device_id) {
    if (auto s = schedules.get(*device_id)) out.emplace(*device_id, *s);
    return out;
  }
  schedules.for_each([&](const std::string& k, const std::shared_ptr<DeviceSchedule>& v) { out.emplace(k, v); });
  return out;
}

std::pair<bool, std::optional<DeviceCommandBlock>> TaskScheduler::check_schedule_skip_by_command(
    const std::vector<DeviceCommandBlock>& commands, const std::string& script_name) {
  for (const auto& c : commands)
    if (c.status == CommandStatus::Running && c.script_name && *c.script_name == script_name) return {true, c};
  return {false, std::nullopt};
}

void TaskScheduler::append_device_command(std::string device_id, DeviceCommandBlock command) {
  commands->with_entry(device_id,
                       [&](std::vector<DeviceCommandBlock>* list) -> std::optional<std::vector<DeviceCommandBlock>> {
                         if (list) {
                           list->push_back(std::move(command));
                           return std::nullopt;
                         }
                         return std::vector<DeviceCommandBlock>{std::move(command)};
                       });
}

std::optional<bool> TaskScheduler::loop_running(const std::string& device_id) const {
  auto c = controls->get(device_id);
  if (!c) return std::nullopt;
  return (*c)->running.load();
}

// --- load --------------------------------------------------------------------------------

net::awaitable<Outcome<std::int32_t>> TaskScheduler::load_schedules(DbPool pool, std::optional<std::string> device_id) {
  auto today = format_local_date(to_local(std::chrono::system_clock::now()));
  co_return co_await load_schedules(std::move(pool), std::move(device_id), std::move(today));
}

net::awaitable<Outcome<std::int32_t>> TaskScheduler::load_schedules(DbPool pool, std::optional<std::string> device_id,
                                                                    std::string today) {
  db::QueryResult result;
  std::optional<std::string> error;
  db::Params params;
  std::string sql = "SELECT deviceId, props FROM phone_info";
  if (device_id) {
    sql += " WHERE deviceId = ?";
    params.emplace_back(*device_id);
  }
  try {
    result = co_await pool.query(std::move(sql), std::move(params));
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (error) co_return Outcome<std::int32_t>::failure(*error);

  co_return Outcome<std::int32_t>::success(apply_loaded_rows(result, device_id, today));
}

std::int32_t TaskScheduler::apply_loaded_rows(const db::QueryResult& result,
                                              const std::optional<std::string>& device_id, const std::string& today) {
  auto log = sched_log();
  std::vector<std::pair<std::string, std::vector<ScheduleConfig>>> loaded;
  for (const auto& row : result.rows) {
    if (row.size() < 2 || row.is_null(0)) {
      log->error("Skipped a phone_info row without deviceId");
      continue;
    }
    const std::string id = *row.raw(0);
    const auto& props = row.raw(1);
    if (!props) {
      log->info("No schedule config found for device {}", logs::esc(id));
      continue;
    }
    auto blocks = read_schedule_configs(*props);
    if (!blocks) {
      log->error("Failed to parse schedule config for device {}: {}", logs::esc(id), logs::esc(*props));
      continue;
    }
    if (blocks->empty()) {
      log->error("Empty schedule config for device {}", logs::esc(id));
      continue;
    }
    std::vector<ScheduleConfig> kept;
    for (auto& b : *blocks) {
      b.dynamic_data = Dynamic_Schedule_Data{today, 0, std::nullopt, 0, 0};
      b.max_occupied_minutes = b.max_occupied ? stored_duration_minutes(*b.max_occupied) : std::nullopt;
      if (b.enabled) kept.push_back(std::move(b));
    }
    if (kept.empty()) {
      log->error("Schedule config for device {} is disabled", logs::esc(id));
      continue;
    }
    sort_schedule_blocks(kept);
    if (log->should_log(spdlog::level::debug))
      log->debug("Loaded and sorted schedule config for device {}: {}", logs::esc(id), debug_form(kept));
    loaded.emplace_back(id, std::move(kept));
  }

  auto copy_blocks = [](const std::shared_ptr<DeviceSchedule>& s, std::vector<ScheduleConfig>& out) {
    std::shared_lock lock(s->mutex);
    out.insert(out.end(), s->configs.begin(), s->configs.end());
  };

  std::int32_t changed = 0;
  if (!device_id) {
    std::vector<ScheduleConfig> old_blocks, new_blocks;
    std::vector<std::pair<std::string, std::shared_ptr<DeviceSchedule>>> old_entries = schedules->snapshot();
    for (const auto& [k, s] : old_entries) copy_blocks(s, old_blocks);
    std::set<std::string> new_ids;
    for (const auto& [k, blocks] : loaded) {
      new_blocks.insert(new_blocks.end(), blocks.begin(), blocks.end());
      new_ids.insert(k);
    }
    changed = count_changed_schedules(old_blocks, new_blocks);
    // Insert first, then drop the devices that have no usable row any more, so a loop never
    // finds its device missing in between.
    for (auto& [k, blocks] : loaded) schedules->insert_or_assign(k, std::make_shared<DeviceSchedule>(std::move(blocks)));
    for (const auto& [k, s] : old_entries)
      if (!new_ids.contains(k)) schedules->erase(k);
  } else {
    std::vector<ScheduleConfig> old_blocks, new_blocks;
    if (auto s = schedules->get(*device_id)) copy_blocks(*s, old_blocks);
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& e) { return e.first == *device_id; });
    if (it != loaded.end()) new_blocks = it->second;
    changed = count_changed_schedules(old_blocks, new_blocks);
    if (it != loaded.end())
      schedules->insert_or_assign(*device_id, std::make_shared<DeviceSchedule>(std::move(it->second)));
    else
      schedules->erase(*device_id);  // stored blocks gone, disabled or unreadable: disabling takes effect
  }
  log->info("Loaded {} device schedules, {} schedule blocks changed", schedules->size(), changed);
  return changed;
}

// --- start -------------------------------------------------------------------------------

net::awaitable<Outcome<std::string>> TaskScheduler::start(task_manager::SharedTaskManager tasks,
                                                          std::optional<std::string> device_id) {
  co_return co_await start_with(make_task_manager_backend(std::move(tasks)), std::move(device_id), false);
}

net::awaitable<Outcome<std::string>> TaskScheduler::start_with(std::shared_ptr<LoopBackend> backend,
                                                               std::optional<std::string> device_id, bool only_idle) {
  auto log = sched_log();
  auto targets = filter_target_devices(*schedules, device_id);
  if (targets.empty()) co_return Outcome<std::string>::failure("没有找到需要启动的设备");
  auto ex = co_await net::this_coro::executor;
  for (const auto& [id, schedule] : targets) {
    auto control = controls->get_or_insert(id, [] { return std::make_shared<DeviceScheduleControl>(); });
    if (control->running.load()) {
      if (only_idle) continue;
      log->info("设备 {} 的调度器正在运行，准备重启", logs::esc(id));
      control->running.store(false);
      control->notify();
      net::steady_timer pause(ex);
      pause.expires_after(backend->restart_pause());
      boost::system::error_code ec;
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      co_await backend->stop_test(id);
    }
    // A loop whose flag was cleared without a signal may still be waiting: it must not go on
    // beside the new one once the flag is set again.
    control->notify();
    auto stop = control->begin_loop(ex);
    control->running.store(true);
    auto interval = backend->draw_interval();
    brisvane::spawn(stop->strand(), "schedule_loop",
                    schedule_loop(id, backend, schedules, commands, control, stop, interval));
  }
  co_return Outcome<std::string>::success("调度器启动成功");
}

// --- stop --------------------------------------------------------------------------------

net::awaitable<Outcome<std::vector<std::string>>> TaskScheduler::stop(std::optional<std::string> device_id,
                                                                      std::optional<std::string> schedule_id,
                                                                      task_manager::SharedTaskManager tasks) {
  co_return co_await stop_with(make_task_manager_backend(std::move(tasks)), std::move(device_id),
                               std::move(schedule_id));
}

net::awaitable<Outcome<std::vector<std::string>>> TaskScheduler::stop_with(std::shared_ptr<LoopBackend> backend,
                                                                           std::optional<std::string> device_id,
                                                                           std::optional<std::string> schedule_id) {
  using R = Outcome<std::vector<std::string>>;
  auto log = sched_log();
  auto targets = filter_target_devices(*schedules, device_id);
  if (targets.empty()) co_return R::failure("没有找到需要停止的设备计划");
  std::vector<std::string> disabled;
  for (const auto& [id, unused] : targets) {
    if (auto control = controls->get(id)) {
      if (!(*control)->stop_loop()) {
        log->info("设备 {} 的调度器未在运行", logs::esc(id));
        continue;
      }
    }
    schedules->read_entry(id, [&](const std::shared_ptr<DeviceSchedule>& s) {
      std::unique_lock lock(s->mutex);
      for (auto& block : s->configs) {
        log->debug("Assign {} stopping sign to schedule {}", logs::esc(id), logs::esc(block.schedule_id));
        if (!schedule_id || *schedule_id == block.schedule_id) {
          block.enabled = false;
          disabled.push_back(block.schedule_id);
        }
        if (log->should_log(spdlog::level::debug))
          log->debug("Updated device {}'s schedule: {}", logs::esc(id), debug_form(block));
      }
    });
    co_await backend->stop_test(id);
  }
  for (const auto& [id, s] : schedules->snapshot()) {
    bool any_enabled = false;
    {
      std::shared_lock lock(s->mutex);
      any_enabled = std::any_of(s->configs.begin(), s->configs.end(), [](const auto& b) { return b.enabled; });
    }
    if (any_enabled) continue;
    // Only the entry that was inspected: a load may have replaced it meanwhile.
    if (schedules->erase_if(id, [&](const std::shared_ptr<DeviceSchedule>& cur) { return cur == s; }))
      log->info("Removed disabled device schedule: {}", logs::esc(id));
  }
  if (disabled.empty()) {
    if (schedule_id) co_return R::failure("未找到调度计划: " + *schedule_id);
    co_return R::failure("未找到任何调度计划");
  }
  co_return R::success(std::move(disabled));
}

// --- status ------------------------------------------------------------------------------

std::vector<nlohmann::json> TaskScheduler::schedule_status_with(LoopBackend& backend,
                                                                std::optional<std::string> device_id,
                                                                std::optional<std::string> schedule_id,
                                                                bool all) const {
  std::vector<nlohmann::json> out;
  auto targets = filter_target_devices(*schedules, all ? std::nullopt : device_id);
  if (all) schedule_id.reset();
  for (const auto& [id, s] : targets) {
    auto cmds = commands->get(id).value_or(std::vector<DeviceCommandBlock>{});
    RunState run = backend.run_state(id);
    nlohmann::json blocks = nlohmann::json::array();
    {
      std::shared_lock lock(s->mutex);
      for (const auto& block : s->configs) {
        if (schedule_id && *schedule_id != block.schedule_id) continue;
        auto [skip, cmd] = check_schedule_skip_by_command(cmds, block.script_name);
        nlohmann::json entry = nlohmann::json::object();
        entry["is_running"] = run.running && run.schedule_id && *run.schedule_id == block.schedule_id;
        entry["schedule"] = to_json_value(block);
        entry["skip_this_schedule"] = skip;
        entry["trigger_cmd"] = cmd ? to_json_value(*cmd) : nlohmann::json(nullptr);
        blocks.push_back(std::move(entry));
      }
    }
    nlohmann::json device = nlohmann::json::object();
    device["current_schedule_id"] = run.schedule_id ? nlohmann::json(*run.schedule_id) : nlohmann::json(nullptr);
    device["device_id"] = id;
    device["is_running"] = run.running;
    device["schedules"] = std::move(blocks);
    out.push_back(std::move(device));
  }
  return out;
}

net::awaitable<Outcome<std::vector<nlohmann::json>>> TaskScheduler::get_schedule_status(
    std::optional<std::string> device_id, std::optional<std::string> schedule_id,
    task_manager::SharedTaskManager tasks) {
  auto backend = make_task_manager_backend(std::move(tasks));
  co_return Outcome<std::vector<nlohmann::json>>::success(
      schedule_status_with(*backend, std::move(device_id), std::move(schedule_id), false));
}

net::awaitable<Outcome<std::vector<nlohmann::json>>> TaskScheduler::get_all_schedules_status(
    task_manager::SharedTaskManager tasks) {
  auto backend = make_task_manager_backend(std::move(tasks));
  co_return Outcome<std::vector<nlohmann::json>>::success(
      schedule_status_with(*backend, std::nullopt, std::nullopt, true));
}

}  // namespace brisvane::task_scheduler
