// Capture of a run's output into console.log against `cat` of the same stream into a file.
#include "task_scheduler/test_child.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace net = boost::asio;
namespace ts = brisvane::task_scheduler;

namespace {

constexpr long long PER_STREAM = 100LL * 1000 * 1000;  // 2 x 100 MB

// Short lines on stdout and stderr at the same time.
std::string generator() {
  const std::string n = std::to_string(PER_STREAM);
  return "(yes 'stderr: a short line of script output 0123456789' | head -c " + n +
         " >&2) & yes 'stdout: a short line of script output 0123456789' | head -c " + n + "; wait";
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string out_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string();
}

void BM_CaptureIntoConsoleLog(benchmark::State& state) {
  const std::string path = out_path("capture_console_");
  for (auto _ : state) {
    std::filesystem::remove(path);
    net::io_context io;  // one thread, as an io worker of the service
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto spawned = ts::spawn_script_child(generator());
    if (!spawned.child) {
      state.SkipWithError(spawned.error.c_str());
      return;
    }
    auto child = *spawned.child;
    auto live = std::make_shared<brisvane::task_manager::LiveRun>();
    live->pid = child.pid;
    live->exited = false;
    net::co_spawn(io,
                  ts::capture_output(net::posix::stream_descriptor(io, child.out_fd), ts::OutputStream::Stdout,
                                     ts::open_console_log(path), path, false, nullptr),
                  net::detached);
    net::co_spawn(io,
                  ts::capture_output(net::posix::stream_descriptor(io, child.err_fd), ts::OutputStream::Stderr,
                                     ts::open_console_log(path), path, false, std::make_shared<ts::StderrTail>()),
                  net::detached);
    net::co_spawn(io, ts::wait_child(live, child.pid), net::detached);
    io.run();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    state.SetIterationTime(wall);
    state.counters["service_cpu_cores"] = cpu / wall;
    state.counters["MB_per_s"] = double(2 * PER_STREAM) / 1e6 / wall;
    struct stat st {};
    ::stat(path.c_str(), &st);
    state.counters["file_MB"] = double(st.st_size) / 1e6;
  }
  std::filesystem::remove(path);
}

void BM_CatIntoFile(benchmark::State& state) {
  const std::string path = out_path("capture_cat_");
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "sh -c \"" + generator() + "\" 2>&1 | cat > " + path;
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cat pipeline failed");
      return;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["MB_per_s"] = double(2 * PER_STREAM) / 1e6 / wall;
  }
  std::filesystem::remove(path);
}

BENCHMARK(BM_CaptureIntoConsoleLog)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatIntoFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
