#include "logs/rolling_file_sink.h"

#include "logs/logs.h"

#include <spdlog/pattern_formatter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brisvane::logs {

namespace fs = std::filesystem;

namespace {

// %* : the level word in capitals, with WARN rather than WARNING.
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view w;
    switch (msg.level) {
      case spdlog::level::trace: w = "TRACE"; break;
      case spdlog::level::debug: w = "DEBUG"; break;
      case spdlog::level::info: w = "INFO"; break;
      case spdlog::level::warn: w = "WARN"; break;
      case spdlog::level::err: w = "ERROR"; break;
      case spdlog::level::critical: w = "ERROR"; break;
      default: w = "OFF"; break;
    }
    dest.append(w.data(), w.data() + w.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelWord>('*');
  f->set_pattern(pattern);
  return f;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_file_formatter() { return make_formatter("%Y-%m-%d %H:%M:%S.%e - %*: %v"); }


bool write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

RollingFileSink::RollingFileSink(fs::path dir, std::uint64_t max_size, int rolled_files)
    : dir_(std::move(dir)), max_size_(max_size), rolled_files_(rolled_files) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  set_formatter_(make_file_formatter());
  open();
}

RollingFileSink::~RollingFileSink() {
  if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
}

void RollingFileSink::open() {
  auto path = current_path();
  // Children of the service (adb, scripts) get no copy: a rolled file must not stay open in them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::error_code ec;
  auto sz = fs::file_size(path, ec);
  size_ = ec ? 0 : sz;
  fd_.store(fd, std::memory_order_relaxed);
}

bool RollingFileSink::reopen_if_closed() {
  if (fd_.load(std::memory_order_relaxed) >= 0) return true;
  // A roll that failed to reopen: try again, losing only the records in between.
  try {
    open();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!reopen_if_closed()) return;
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  write_all(fd_.load(std::memory_order_relaxed), buf.data(), buf.size());
  size_ += buf.size();
  if (size_ > max_size_) roll();
}

void RollingFileSink::append(std::string_view data, const std::vector<std::uint32_t>& ends, BatchHandoff* handoff) {
  std::lock_guard lock(mutex_);
  auto begin = [&] { return !handoff || handoff->begin(); };
  auto end = [&](std::size_t done) {
    if (handoff) handoff->end({true, done});
  };
  std::size_t from = 0;  // first byte not yet written
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t end_at = ends[i];
    const std::size_t prev = i ? ends[i - 1] : 0;
    if (fd_.load(std::memory_order_relaxed) < 0) {
      if (!begin()) return;
      const bool open = reopen_if_closed();
      from = open ? prev : end_at;
      end(from);
      if (!open) continue;
    }
    size_ += end_at - prev;
    const bool full = size_ > max_size_;
    if (!full && i + 1 < ends.size()) continue;
    if (!begin()) return;
    write_all(fd_.load(std::memory_order_relaxed), data.data() + from, end_at - from);
    if (full) roll();
    from = end_at;
    end(from);
  }
}

void RollingFileSink::flush_() {}  // nothing waits in the process: every write is a write(2)

void RollingFileSink::roll() {
  ::close(fd_.exchange(-1, std::memory_order_relaxed));
  std::error_code ec;
  fs::remove(rolled_path(rolled_files_ - 1), ec);
  for (int i = rolled_files_ - 2; i >= 0; --i) {
    if (fs::exists(rolled_path(i), ec)) fs::rename(rolled_path(i), rolled_path(i + 1), ec);
  }
  fs::rename(current_path(), rolled_path(0), ec);
  try {
    open();
  } catch (const std::exception&) {
    // No file: the next record tries again.
  }
}

}  // namespace brisvane::logs
