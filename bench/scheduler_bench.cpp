// Scheduling loops at scale: 2,000 devices with 10 blocks each, loops with a short interval.
// The loops are the real `schedule_loop` with the real registry behind the run-state question and
// the per-pass accounting; only the test start/stop is a stand-in (it registers / removes the
// device's run in the registry, as a real start/stop leaves it). Reports, per configuration:
//   cpu_us_per_pass  process CPU time (user + system) over the measured window / passes in it
//   passes_per_s     loop passes completed per second of wall time
//   rss_mb           resident set size at the end of the window
#include "logs/log_writer.h"
#include "logs/logs.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

using namespace brisvane;
using namespace brisvane::task_scheduler;

namespace {

constexpr int DEVICES = 2000;
constexpr int BLOCKS = 10;

class BenchBackend : public LoopBackend {
 public:
  BenchBackend(task_manager::SharedTaskManager tasks, std::chrono::milliseconds interval)
      : tasks_(tasks), real_(make_task_manager_backend(tasks)), interval_(interval) {
    // The loops see a day that starts at 10:00 local time, so the share of devices inside a window
    // does not depend on when the benchmark runs. Runs are registered and accounted on the real clock.
    const auto real = std::chrono::system_clock::now();
    const LocalDateTime local = to_local(real);
    shift_ = std::chrono::seconds((10 * 60 - (local.hour * 60 + local.minute)) * 60 - local.second);
  }

  net::awaitable<void> start_test(std::string device_id, std::string script_name, std::string schedule_id,
                                  StartGate) override {
    starts.fetch_add(1, std::memory_order_relaxed);
    const auto now = to_local(std::chrono::system_clock::now());
    std::shared_lock lock(tasks_->rw_lock);
    tasks_->add_device_task(device_id, script_name, std::nullopt, schedule_id, format_local_datetime(now),
                            format_local_datetime(now));
    co_return;
  }
  net::awaitable<void> stop_test(std::string device_id) override {
    stops.fetch_add(1, std::memory_order_relaxed);
    std::shared_lock lock(tasks_->rw_lock);
    tasks_->remove_device_task(device_id, std::nullopt);
    co_return;
  }
  RunState run_state(const std::string& device_id) override { return real_->run_state(device_id); }
  void account_pass(const std::string& device_id) override {
    real_->account_pass(device_id);
    passes.fetch_add(1, std::memory_order_relaxed);
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now() + shift_; }
  std::chrono::milliseconds draw_interval() override { return interval_; }
  std::chrono::milliseconds restart_pause() override { return std::chrono::milliseconds(0); }

  std::atomic<std::uint64_t> passes{0}, starts{0}, stops{0};

 private:
  task_manager::SharedTaskManager tasks_;
  std::shared_ptr<LoopBackend> real_;
  std::chrono::milliseconds interval_;
  std::chrono::seconds shift_{0};
};

std::vector<ScheduleConfig> device_blocks(int device, const std::string& today) {
  std::vector<ScheduleConfig> blocks;
  for (int i = 0; i < BLOCKS; ++i) {
    ScheduleConfig b;
    b.schedule_id = "dev" + std::to_string(device) + "-block" + std::to_string(i);
    b.script_name = "script_" + std::to_string(i) + ".air";
    // Windows of 50 minutes spread over the day: at the loops' 10:00, 25 of every 60 devices are
    // inside one (their run is registered and accounted each pass), the others only check blocks.
    int start = (i * 144 + device % 60) % 1380;
    b.start_time = fmt::format("{:02}:{:02}", start / 60, start % 60);
    b.end_time = fmt::format("{:02}:{:02}", (start + 50) / 60, (start + 50) % 60);
    b.max_occupied = "2h";
    b.max_occupied_minutes = 120;
    b.dynamic_data = Dynamic_Schedule_Data{today, 0, std::nullopt, 0, 0};
    b.enabled = true;
    blocks.push_back(std::move(b));
  }
  sort_schedule_blocks(blocks);
  return blocks;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The service's log writer (file only) behind the loggers, as an added sink: the bench sets it up
// and removes it again, which the service's own writer never is.
class WriterSink final : public spdlog::sinks::sink {
 public:
  explicit WriterSink(std::unique_ptr<logs::LogWriter> writer) : writer_(std::move(writer)) {}
  void log(const spdlog::details::log_msg& msg) override { writer_->write(msg); }
  void flush() override { writer_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::unique_ptr<logs::LogWriter> writer_;
};

void set_levels(spdlog::level::level_enum level) {
  logs::get("brisvane::task_scheduler")->set_level(level);
  logs::get("brisvane::task_manager")->set_level(level);
}

// arg 0: interval in ms; arg 1: 1 = loggers at debug (the service's level), 0 = info; arg 2: 1 =
// the records are also written by the service's log writer (into run.log of a scratch directory,
// rolled at its usual size; its thread's CPU time counts), 0 = none (the records are built as in
// the service, not written).
void BM_SchedulerLoops(benchmark::State& state) {
  set_levels(state.range(1) ? spdlog::level::debug : spdlog::level::info);
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::filesystem::path log_dir;
  if (state.range(2)) {
    char tmpl[] = "/tmp/scheduler_bench_logs.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      state.SkipWithError("no scratch directory");
      return;
    }
    log_dir = tmpl;
    auto file = std::make_shared<logs::RollingFileSink>(log_dir, logs::RollingFileSink::DEFAULT_MAX_SIZE, 1);
    logs::LogWriter::Options options;
    options.console = nullptr;
    file_sink = std::make_shared<WriterSink>(std::make_unique<logs::LogWriter>(std::move(file), options));
    logs::add_sink(file_sink);
  }
  for (auto _ : state) {
    net::io_context io(1);
    auto tasks = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
    auto scheduler = tasks->task_scheduler;
    const std::string today = format_local_date(to_local(std::chrono::system_clock::now()));
    for (int d = 0; d < DEVICES; ++d)
      scheduler->schedules->insert_or_assign("SER" + std::to_string(d),
                                             std::make_shared<DeviceSchedule>(device_blocks(d, today)));
    auto backend = std::make_shared<BenchBackend>(tasks, std::chrono::milliseconds(state.range(0)));
    auto started = net::co_spawn(io, scheduler->start_with(backend, std::nullopt), net::use_future);
    // Warm up (first passes start the runs of the devices inside a window), then measure.
    io.run_for(std::chrono::milliseconds(1000));
    if (!started.get().ok()) state.SkipWithError("start failed");
    const auto p0 = backend->passes.load();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    io.run_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    const auto passes = backend->passes.load() - p0;
    state.counters["cpu_us_per_pass"] = passes ? cpu * 1e6 / static_cast<double>(passes) : 0;
    state.counters["passes_per_s"] = static_cast<double>(passes) / wall;
    state.counters["rss_mb"] = rss_mb();
    state.counters["running_devices"] = static_cast<double>(tasks->running_task_count());
    auto stopped = net::co_spawn(io, scheduler->stop_with(backend, std::nullopt, std::nullopt), net::use_future);
    io.run_for(std::chrono::seconds(2));
    (void)stopped.get();
  }
  if (file_sink) {
    logs::remove_sink(file_sink);
    file_sink.reset();
    std::filesystem::remove_all(log_dir);
  }
  set_levels(spdlog::level::debug);
}
BENCHMARK(BM_SchedulerLoops)
    ->ArgNames({"interval_ms", "debug", "file_sink"})
    ->Args({50, 0, 0})
    ->Args({50, 1, 0})
    ->Args({50, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One pass's copy and decision over 10 idle blocks as the loop does them, without the event loop,
// the registry and the accounting; arg 1 = debug.
void BM_DecidePass(benchmark::State& state) {
  set_levels(state.range(0) ? spdlog::level::debug : spdlog::level::info);
  auto log = logs::get("brisvane::task_scheduler");
  const auto blocks = device_blocks(7, "2025-03-01");
  LocalDateTime now;
  now.hour = 23;
  now.minute = 59;
  now.unix_secs = 1;
  PassScratch scratch("SER7");
  const std::function<RunState()> idle = [] { return RunState{}; };
  for (auto _ : state) {
    scratch.blocks = blocks;
    auto d = decide_pass(scratch, now, idle, *log);
    benchmark::DoNotOptimize(d);
  }
  set_levels(spdlog::level::debug);
}
BENCHMARK(BM_DecidePass)->ArgName("debug")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
