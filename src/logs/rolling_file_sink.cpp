#include "logs/rolling_file_sink.h"

#include "logs/logs.h"

#include <spdlog/pattern_formatter.h>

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


RollingFileSink::RollingFileSink(fs::path dir, std::uint64_t max_size, int rolled_files)
    : dir_(std::move(dir)), max_size_(max_size), rolled_files_(rolled_files) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  set_formatter_(make_file_formatter());
  open();
}

RollingFileSink::~RollingFileSink() {
  if (file_) std::fclose(file_);
}

void RollingFileSink::open() {
  auto path = current_path();
  file_ = std::fopen(path.c_str(), "ab");
  if (!file_) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  // Batches of the log writer go out in few write(2) calls.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  fd_.store(::fileno(file_), std::memory_order_relaxed);
  std::error_code ec;
  auto sz = fs::file_size(path, ec);
  size_ = ec ? 0 : sz;
}

bool RollingFileSink::reopen_if_closed() {
  if (file_) return true;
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
  std::size_t n = std::fwrite(buf.data(), 1, buf.size(), file_);
  std::fflush(file_);
  size_ += n;
  if (size_ > max_size_) roll();
}

void RollingFileSink::append(std::string_view data, const std::vector<std::uint32_t>& ends) {
  std::lock_guard lock(mutex_);
  std::size_t from = 0;  // first byte not yet handed to the stream
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t end = ends[i];
    const std::size_t prev = i ? ends[i - 1] : 0;
    if (!file_) {
      from = prev;
      if (!reopen_if_closed()) {
        from = end;
        continue;
      }
    }
    size_ += end - prev;
    if (size_ > max_size_ || i + 1 == ends.size()) {
      std::fwrite(data.data() + from, 1, end - from, file_);
      from = end;
      if (size_ > max_size_) roll();
    }
  }
}

void RollingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void RollingFileSink::roll() {
  fd_.store(-1, std::memory_order_relaxed);
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  fs::remove(rolled_path(rolled_files_ - 1), ec);
  for (int i = rolled_files_ - 2; i >= 0; --i) {
    if (fs::exists(rolled_path(i), ec)) fs::rename(rolled_path(i), rolled_path(i + 1), ec);
  }
  fs::rename(current_path(), rolled_path(0), ec);
  try {
    open();
  } catch (const std::exception&) {
    file_ = nullptr;
  }
}

}  // namespace brisvane::logs
