// Scheduling loops at scale: 2,000 devices with 10 blocks each, loops with a short interval and a
// stand-in for the test start/stop. Reports CPU time per loop pass, passes per second and RSS.
#include "logs/logs.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

using namespace brisvane;
using namespace brisvane::task_scheduler;

namespace {

constexpr int DEVICES = 2000;
constexpr int BLOCKS = 10;

class StandInBackend : public LoopBackend {
 public:
  explicit StandInBackend(std::chrono::milliseconds interval) : interval_(interval) {}
  net::awaitable<void> start_test(std::string, std::string, std::string) override {
    starts.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  net::awaitable<void> stop_test(std::string) override {
    stops.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  RunState run_state(const std::string&) override { return {}; }
  void account_pass(const std::string&) override { passes.fetch_add(1, std::memory_order_relaxed); }
  std::chrono::milliseconds draw_interval() override { return interval_; }
  std::chrono::milliseconds restart_pause() override { return std::chrono::milliseconds(0); }

  std::atomic<std::uint64_t> passes{0}, starts{0}, stops{0};

 private:
  std::chrono::milliseconds interval_;
};

std::vector<ScheduleConfig> device_blocks(int device) {
  std::vector<ScheduleConfig> blocks;
  for (int i = 0; i < BLOCKS; ++i) {
    ScheduleConfig b;
    b.schedule_id = "dev" + std::to_string(device) + "-block" + std::to_string(i);
    b.script_name = "script_" + std::to_string(i) + ".air";
    // Windows spread over the day, none covering the whole day, so most blocks are idle checks.
    int start = (i * 144 + device % 60) % 1380;
    b.start_time = fmt::format("{:02}:{:02}", start / 60, start % 60);
    b.end_time = fmt::format("{:02}:{:02}", (start + 50) / 60, (start + 50) % 60);
    b.max_occupied = "2h";
    b.max_occupied_minutes = 120;
    b.dynamic_data = Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 0, 0};
    b.enabled = true;
    blocks.push_back(std::move(b));
  }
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

// arg 0: interval in ms; arg 1: 1 = the scheduler's logger at debug (the service default), 0 = info.
void BM_SchedulerLoops(benchmark::State& state) {
  auto log = logs::get("brisvane::task_scheduler");
  log->set_level(state.range(1) ? spdlog::level::debug : spdlog::level::info);
  for (auto _ : state) {
    net::io_context io(1);
    auto scheduler = TaskScheduler::create();
    for (int d = 0; d < DEVICES; ++d)
      scheduler->schedules->insert_or_assign("SER" + std::to_string(d),
                                             std::make_shared<DeviceSchedule>(device_blocks(d)));
    auto backend = std::make_shared<StandInBackend>(std::chrono::milliseconds(state.range(0)));
    auto started = net::co_spawn(io, scheduler->start_with(backend, std::nullopt), net::use_future);
    // Warm up, then measure a fixed window.
    io.run_for(std::chrono::milliseconds(500));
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
    state.counters["loops"] = DEVICES;
    auto stopped = net::co_spawn(io, scheduler->stop_with(backend, std::nullopt, std::nullopt), net::use_future);
    io.run_for(std::chrono::seconds(2));
    (void)stopped.get();
  }
  log->set_level(spdlog::level::debug);
}
BENCHMARK(BM_SchedulerLoops)->Args({50, 0})->Args({50, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// One pass's decision over 10 blocks, without the event loop.
void BM_DecidePass(benchmark::State& state) {
  auto log = logs::get("brisvane::task_scheduler");
  log->set_level(state.range(0) ? spdlog::level::debug : spdlog::level::info);
  auto blocks = device_blocks(7);
  LocalDateTime now;
  now.hour = 12;
  now.minute = 34;
  now.unix_secs = 1;
  for (auto _ : state) {
    auto copy = blocks;
    auto d = decide_pass("SER7", copy, {}, now, [] { return RunState{}; }, *log);
    benchmark::DoNotOptimize(d);
  }
  log->set_level(spdlog::level::debug);
}
BENCHMARK(BM_DecidePass)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
