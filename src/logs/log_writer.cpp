#include "logs/log_writer.h"

#include <spdlog/details/os.h>
#include <spdlog/formatter.h>

#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

namespace brisvane::logs {

namespace {

constexpr std::string_view RESET = "\033[m";
// Longest sleep of the writer and of a caller waiting for room without a look at the lanes.
constexpr std::chrono::milliseconds RECHECK{50};
// How long a fatal-signal handler waits for a write of the writer thread to end (a full disk can
// hold it for ever) and for a caller to leave its lane.
constexpr int HANDOFF_WAIT_MS = 500;
constexpr int LANE_LOCK_TRIES = 100;  // 100 µs apart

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

}  // namespace

LogWriter::LogWriter(std::shared_ptr<RollingFileSink> file, Options options)
    : file_(std::move(file)), options_(options) {
  console_fd_ = options_.console ? ::fileno(options_.console) : -1;
  lane_count_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, MAX_LANES);
  lane_capacity_ = std::max<std::size_t>(options_.capacity / lane_count_, 1);
  lanes_ = std::make_unique<Lane[]>(lane_count_);
  next_.resize(lane_count_);
  handoff_.after_step = std::move(options_.after_step);
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
    urgent_.store(true);
    wake_.notify_one();
  }
  thread_.join();
}

bool LogWriter::any_waiting() const {
  for (std::size_t i = 0; i < lane_count_; ++i)
    if (lanes_[i].waiting.load() > 0) return true;
  return false;
}

void LogWriter::wake(bool always) {
  if (woken_.exchange(true) && !always) return;
  std::lock_guard lock(wake_mutex_);
  wake_.notify_one();
}

template <class LaneOf, class Run>
void LogWriter::for_each_run(LaneOf lane, std::size_t* next, Run run) const {
  // The records of one request come close together, so the merge takes runs of a lane, not
  // single records.
  constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();
  auto head_time = [&](std::size_t i) {
    const auto records = lane(i).second;
    return next[i] < records.size() ? records[next[i]].time : NONE;
  };
  for (;;) {
    std::size_t pick = lane_count_;
    std::int64_t first = NONE, second = NONE;  // the earliest head time, and the earliest of the others
    for (std::size_t i = 0; i < lane_count_; ++i) {
      const std::int64_t t = head_time(i);
      if (t == NONE) continue;
      if (pick == lane_count_ || t < first) {
        second = first;
        first = t;
        pick = i;
      } else if (t < second) {
        second = t;
      }
    }
    if (pick == lane_count_) return;
    const auto [text, records] = lane(pick);
    const std::size_t k0 = next[pick];
    std::size_t k = k0 + 1;
    while (k < records.size() && records[k].time <= second) ++k;
    const std::size_t from = k0 ? records[k0 - 1].end : 0;
    run(text.substr(from, records[k - 1].end - from), records.subspan(k0, k - k0), from);
    next[pick] = k;
  }
}

void LogWriter::write(const spdlog::details::log_msg& msg) {
  // The formatter keeps the last second's date text: one per thread.
  thread_local std::unique_ptr<spdlog::formatter> formatter = make_file_formatter();
  static std::atomic<std::size_t> next_lane{0};
  thread_local const std::size_t lane_index = next_lane.fetch_add(1);
  spdlog::memory_buf_t line;
  formatter->format(msg, line);

  Lane& lane = lanes_[lane_index % lane_count_];
  {
    std::unique_lock lock(lane.mutex);
    while (!lane.data.empty() && lane.data.size() + line.size() > lane_capacity_) {
      urgent_.store(true);
      wake(true);
      ++lane.waiting_for_room;
      lane.room.wait_for(lock, RECHECK);
      --lane.waiting_for_room;
    }
    lane.data.append(line.data(), line.size());
    lane.records.push_back({static_cast<std::uint32_t>(lane.data.size()), msg.level,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count()});
    lane.waiting.store(lane.records.size());
    ++lane.handed;
  }
  // Pairs with the writer's fence between "idle" and its last look at the lanes.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (msg.level >= spdlog::level::warn) {
    urgent_.store(true);
    wake(true);
  } else if (idle_.load()) {
    wake();
  }
}

void LogWriter::flush(std::chrono::milliseconds limit) {
  std::vector<std::uint64_t> targets(lane_count_);
  bool all_done = true;
  for (std::size_t i = 0; i < lane_count_; ++i) {
    std::lock_guard lock(lanes_[i].mutex);
    targets[i] = lanes_[i].handed;
    all_done = all_done && lanes_[i].done.load() >= targets[i];
  }
  if (all_done) return;
  urgent_.store(true);
  waiting_for_flush_.fetch_add(1);
  wake(true);
  std::unique_lock lock(wake_mutex_);
  written_.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < lane_count_; ++i)
      if (lanes_[i].done.load() < targets[i]) return false;
    return true;
  });
  waiting_for_flush_.fetch_sub(1);
}

void LogWriter::write_pending_from_signal() noexcept {
  // On the writer thread itself no step of it can end while the handler runs.
  const bool on_writer = writer_tid_.load() == ::gettid();
  const BatchHandoff::Taken taken = handoff_.take_over(on_writer ? 0 : HANDOFF_WAIT_MS);
  if (!taken.first) return;
  const int fd = file_->fd();
  // A step still running leaves the batch in a state not known: rather lost than written twice.
  if (taken.settled && taken.progress.batch_out) {
    const std::size_t done = std::min(taken.progress.file_bytes, merged_.size());
    if (fd >= 0) write_all(fd, merged_.data() + done, merged_.size() - done);
    // The console comes after the file: it has nothing of the batch yet.
    if (console_fd_ >= 0) write_all(console_fd_, merged_.data(), merged_.size());
  }

  bool held[MAX_LANES] = {};
  for (std::size_t i = 0; i < lane_count_; ++i) {
    for (int tries = 0; !held[i] && tries < LANE_LOCK_TRIES; ++tries) {
      held[i] = lanes_[i].mutex.try_lock();
      if (!held[i]) {
        timespec pause{0, 100'000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  std::size_t next[MAX_LANES] = {};
  for_each_run(
      [&](std::size_t i) {
        return held[i] ? std::pair{std::string_view(lanes_[i].data), std::span<const Record>(lanes_[i].records)}
                       : std::pair{std::string_view(), std::span<const Record>()};
      },
      next, [&](std::string_view text, std::span<const Record>, std::size_t) {
        if (fd >= 0) write_all(fd, text.data(), text.size());
        if (console_fd_ >= 0) write_all(console_fd_, text.data(), text.size());
      });
  for (std::size_t i = 0; i < lane_count_; ++i) {
    if (!held[i]) continue;
    Lane& lane = lanes_[i];
    lane.data.clear();
    lane.records.clear();
    lane.waiting.store(0);
    lane.mutex.unlock();
  }
}

void LogWriter::run() {
  writer_tid_.store(::gettid());
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      if (!any_waiting()) {
        if (stop_) break;
        woken_.store(false);
        idle_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        while (!stop_ && !any_waiting()) {
          // Timed as well: a wake-up lost in some interleaving costs a moment, never a hang.
          wake_.wait_for(lock, RECHECK);
          // A late caller may wake the writer for a record it has written already: that wake-up
          // must not stand in for the next one.
          woken_.store(false);
        }
        idle_.store(false);
        woken_.store(false);
        continue;
      }
      // A quiet spell ends with one record: wait a moment for the ones that follow it, so a busy
      // service writes few large batches. Warnings, a full lane, a flush and the stop do not wait.
      if (!urgent_.load() && options_.gather.count() > 0) {
        woken_.store(false);
        wake_.wait_for(lock, options_.gather, [&] { return urgent_.load(); });
      }
      urgent_.store(false);
      woken_.store(false);
    }
    if (!take_batch() || !write_batch()) return;  // a signal handler writes from here on
    for (std::size_t i = 0; i < lane_count_; ++i) {
      lanes_[i].done.store(lanes_[i].taken);
      lanes_[i].batch.clear();
      lanes_[i].batch_records.clear();
    }
    if (waiting_for_flush_.load() > 0) {
      std::lock_guard lock(wake_mutex_);
      written_.notify_all();
    }
  }
}

bool LogWriter::take_batch() {
  // Between taking the lanes and the merged batch a signal handler would find the records in
  // neither: it waits for the step to end.
  if (!handoff_.begin()) return false;
  for (std::size_t i = 0; i < lane_count_; ++i) {
    Lane& lane = lanes_[i];
    std::lock_guard lock(lane.mutex);
    lane.batch.swap(lane.data);
    lane.batch_records.swap(lane.records);
    lane.waiting.store(0);
    lane.taken = lane.handed;
    if (lane.waiting_for_room > 0) lane.room.notify_all();
  }
  merged_.clear();
  merged_ends_.clear();
  merged_levels_.clear();
  std::fill(next_.begin(), next_.end(), 0);
  for_each_run(
      [&](std::size_t i) {
        return std::pair{std::string_view(lanes_[i].batch), std::span<const Record>(lanes_[i].batch_records)};
      },
      next_.data(), [&](std::string_view text, std::span<const Record> records, std::size_t from) {
        const std::size_t base = merged_.size();
        for (const Record& r : records) {
          merged_ends_.push_back(static_cast<std::uint32_t>(base + r.end - from));
          merged_levels_.push_back(r.level);
        }
        merged_.append(text);
      });
  handoff_.end({!merged_ends_.empty(), 0});
  return true;
}

bool LogWriter::write_batch() {
  if (merged_ends_.empty()) return true;
  // The file first: it is what must survive, and a console that blocks (a full pipe) must not
  // hold the batch back from it.
  file_->append(merged_, merged_ends_, &handoff_);
  if (!handoff_.begin()) return false;
  if (options_.console) {
    if (!options_.console_colours) {
      std::fwrite(merged_.data(), 1, merged_.size(), options_.console);
    } else {
      coloured_.clear();
      std::size_t from = 0;
      for (std::size_t i = 0; i < merged_ends_.size(); ++i) {
        std::string_view line(merged_.data() + from, merged_ends_[i] - from);
        from = merged_ends_[i];
        const bool eol = !line.empty() && line.back() == '\n';
        if (eol) line.remove_suffix(1);
        coloured_ += colour_of(merged_levels_[i]);
        coloured_ += line;
        coloured_ += RESET;
        if (eol) coloured_ += '\n';
      }
      std::fwrite(coloured_.data(), 1, coloured_.size(), options_.console);
    }
    std::fflush(options_.console);
  }
  handoff_.end({false, 0});
  return true;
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
