#include "logs/log_writer.h"

#include <spdlog/details/os.h>
#include <spdlog/formatter.h>

#include <unistd.h>

#include <cerrno>

namespace brisvane::logs {

namespace {

constexpr std::string_view RESET = "\033[m";

// The console's colour of a level, as the usual ANSI console of the logging library.
std::string_view colour_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[37m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[1m\033[41m";
    default: return RESET;
  }
}

void write_all(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

LogWriter::LogWriter(std::shared_ptr<RollingFileSink> file, Options options)
    : file_(std::move(file)), options_(options) {
  console_fd_ = options_.console ? ::fileno(options_.console) : -1;
  pending_.reserve(64u << 10);
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    urgent_ = true;
    woken_ = false;
    wake_.notify_one();
  }
  thread_.join();
}

void LogWriter::wake_locked() {
  if (woken_ || state_ == State::Writing) return;  // a writing writer looks again before it waits
  woken_ = true;
  wake_.notify_one();
}

void LogWriter::write(const spdlog::details::log_msg& msg) {
  // The formatter keeps the last second's date text: one per thread.
  thread_local std::unique_ptr<spdlog::formatter> formatter = make_file_formatter();
  spdlog::memory_buf_t line;
  formatter->format(msg, line);

  std::unique_lock lock(mutex_);
  while (!pending_.empty() && pending_.size() + line.size() > options_.capacity) {
    urgent_ = true;
    wake_locked();
    ++waiting_for_room_;
    room_.wait(lock);
    --waiting_for_room_;
  }
  pending_.append(line.data(), line.size());
  pending_ends_.push_back(static_cast<std::uint32_t>(pending_.size()));
  pending_levels_.push_back(msg.level);
  ++handed_;
  if (msg.level >= spdlog::level::warn) {
    urgent_ = true;
    wake_locked();
  } else if (state_ == State::Idle) {
    wake_locked();
  }
}

void LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handed_;
  if (done_ >= target) return;
  urgent_ = true;
  wake_locked();
  ++waiting_for_flush_;
  written_.wait_for(lock, limit, [&] { return done_ >= target; });
  --waiting_for_flush_;
}

void LogWriter::write_pending_from_signal() noexcept {
  if (!mutex_.try_lock()) return;
  if (console_fd_ >= 0) write_all(console_fd_, pending_.data(), pending_.size());
  if (int fd = file_->fd(); fd >= 0) write_all(fd, pending_.data(), pending_.size());
  pending_.clear();
  pending_ends_.clear();
  pending_levels_.clear();
  mutex_.unlock();
}

void LogWriter::run() {
  std::string batch;
  std::vector<std::uint32_t> ends;
  std::vector<spdlog::level::level_enum> levels;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty()) {
      if (stop_) break;
      state_ = State::Idle;
      wake_.wait(lock, [&] { return !pending_.empty() || stop_; });
      woken_ = false;
      continue;
    }
    // A quiet spell ends with one record: wait a moment for the ones that follow it, so a busy
    // service writes few large batches. Warnings, a full buffer, a flush and the stop do not wait.
    if (!urgent_ && options_.gather.count() > 0) {
      state_ = State::Gathering;
      wake_.wait_for(lock, options_.gather, [&] { return urgent_; });
      woken_ = false;
    }
    state_ = State::Writing;
    urgent_ = false;
    batch.swap(pending_);
    ends.swap(pending_ends_);
    levels.swap(pending_levels_);
    const std::uint64_t upto = handed_;
    if (waiting_for_room_ > 0) room_.notify_all();
    lock.unlock();
    write_batch(batch, ends, levels);
    batch.clear();
    ends.clear();
    levels.clear();
    lock.lock();
    done_ = upto;
    if (waiting_for_flush_ > 0) written_.notify_all();
  }
  state_ = State::Writing;
}

void LogWriter::write_batch(const std::string& data, const std::vector<std::uint32_t>& ends,
                            const std::vector<spdlog::level::level_enum>& levels) {
  if (options_.console) {
    if (!options_.console_colours) {
      std::fwrite(data.data(), 1, data.size(), options_.console);
    } else {
      coloured_.clear();
      std::size_t from = 0;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        std::string_view line(data.data() + from, ends[i] - from);
        from = ends[i];
        const bool eol = !line.empty() && line.back() == '\n';
        if (eol) line.remove_suffix(1);
        coloured_ += colour_of(levels[i]);
        coloured_ += line;
        coloured_ += RESET;
        if (eol) coloured_ += '\n';
      }
      std::fwrite(coloured_.data(), 1, coloured_.size(), options_.console);
    }
    std::fflush(options_.console);
  }
  file_->append(data, ends);
  file_->flush();
}

bool log_init_in(const std::filesystem::path& dir, std::string& error, bool console) {
  std::shared_ptr<RollingFileSink> file;
  try {
    file = std::make_shared<RollingFileSink>(dir);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  LogWriter::Options options;
  options.console = console ? stdout : nullptr;
  options.console_colours =
      console && spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal();
  if (!install_writer(std::make_unique<LogWriter>(std::move(file), options))) {
    error = "logging is already set up";
    return false;
  }
  return true;
}

}  // namespace brisvane::logs
