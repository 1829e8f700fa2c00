#include "logs/rolling_file_sink.h"

#include "logs/logs.h"

#include <spdlog/fmt/fmt.h>
#include <spdlog/pattern_formatter.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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


std::size_t write_counted(int fd, const char* data, std::size_t n, int& error) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

bool write_all(int fd, const char* data, std::size_t n) noexcept {
  int error = 0;
  return write_counted(fd, data, n, error) == n;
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
  if (const int error = try_open())
    throw std::runtime_error("cannot open " + current_path().string() + ": " + std::strerror(error));
}

int RollingFileSink::try_open() {
  auto path = current_path();
  // Children of the service (adb, scripts) get no copy: a rolled file must not stay open in them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_.store(fd, std::memory_order_relaxed);
  return 0;
}

int RollingFileSink::reopen_if_closed() {
  // A roll that failed to reopen: try again, losing only the records in between.
  return fd_.load(std::memory_order_relaxed) >= 0 ? 0 : try_open();
}

int RollingFileSink::miss(std::size_t records, int error) {
  const bool first = missed_ == 0;
  missed_ += records;
  return first ? error : 0;
}

int RollingFileSink::write_records(std::string_view data, std::size_t from, std::span<const std::uint32_t> ends,
                                   std::size_t first, std::size_t last) {
  const int fd = fd_.load(std::memory_order_relaxed);
  const std::size_t records = last + 1 - first;
  int error = 0;
  if (missed_ > 0) {
    // The file may take lines again: first the one about what it missed, on a line of its own.
    spdlog::memory_buf_t line;
    if (mid_line_) line.push_back('\n');
    const std::string text = fmt::format("日志文件漏写了 {} 条记录", missed_);
    formatter_->format(spdlog::details::log_msg("", spdlog::level::warn, text), line);
    const std::size_t w = write_counted(fd, line.data(), line.size(), error);
    size_ += w;
    if (w < line.size()) {
      mid_line_ = mid_line_ || w > 0;
      missed_ += records;
      return 0;
    }
    missed_ = 0;
    mid_line_ = false;
  }
  const std::size_t n = ends[last] - from;
  const std::size_t w = write_counted(fd, data.data() + from, n, error);
  size_ += w;  // what the file took, never what it was handed
  if (w == n) {
    mid_line_ = false;
    return 0;
  }
  const auto span_end = ends.begin() + static_cast<std::ptrdiff_t>(last + 1);
  const auto whole_end = std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(first), span_end, from + w);
  const std::size_t whole = static_cast<std::size_t>(whole_end - (ends.begin() + static_cast<std::ptrdiff_t>(first)));
  if (w > 0) mid_line_ = whole == 0 || ends[first + whole - 1] != from + w;
  return miss(records - whole, error);
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (const int error = reopen_if_closed()) {
    miss(1, error);
    return;
  }
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const std::uint32_t end = static_cast<std::uint32_t>(buf.size());
  write_records(std::string_view(buf.data(), buf.size()), 0, std::span(&end, 1), 0, 0);
  if (size_ > max_size_) roll();
}

int RollingFileSink::append(std::string_view data, const std::vector<std::uint32_t>& ends, BatchHandoff* handoff) {
  std::lock_guard lock(mutex_);
  auto begin = [&] { return !handoff || handoff->begin(); };
  auto end = [&](std::size_t done) {
    if (handoff) handoff->end({true, done});
  };
  int failure = 0;
  auto note = [&](int error) {
    if (!failure) failure = error;
  };
  std::size_t from = 0;        // first byte not yet written
  std::size_t first = 0;       // its record
  std::uint64_t size = size_;  // the file's size once the records from `first` on are in it
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t end_at = ends[i];
    const std::size_t prev = i ? ends[i - 1] : 0;
    if (fd_.load(std::memory_order_relaxed) < 0) {
      if (!begin()) return failure;
      const int error = reopen_if_closed();
      if (error) note(miss(1, error));
      from = error ? end_at : prev;
      first = error ? i + 1 : i;
      size = size_;
      end(from);
      if (error) continue;
    }
    size += end_at - prev;
    if (size <= max_size_ && i + 1 < ends.size()) continue;
    if (!begin()) return failure;
    note(write_records(data, from, ends, first, i));
    if (size_ > max_size_) roll();
    from = end_at;
    first = i + 1;
    size = size_;
    end(from);
  }
  return failure;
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
  try_open();  // no file: the next record tries again
}

}  // namespace brisvane::logs
