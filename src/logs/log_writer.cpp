#include "logs/log_writer.h"

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/formatter.h>

#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <system_error>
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
// A console that refused more: looked at again after this, then twice as long each time it still
// refuses, up to RECHECK.
constexpr std::chrono::milliseconds CONSOLE_RETRY{2};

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
    : file_(std::move(file)),
      options_(options),
      console_(options_.console ? ::fileno(options_.console) : -1, options_.console_backlog),
      own_formatter_(make_file_formatter()) {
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

bool LogWriter::console_report_due() const {
  // One line for a stall: when the console has caught up, or before an exit (a flush) when it has
  // not; the stop drops the backlog first, and so comes here too.
  return console_.dropped() > 0 && (!console_.has_backlog() || waiting_for_flush_.load() > 0);
}

bool LogWriter::has_work() const { return any_waiting() || console_report_due(); }

void LogWriter::own_line(spdlog::level::level_enum level, std::string_view text, std::string& out) {
  spdlog::memory_buf_t line;
  own_formatter_->format(spdlog::details::log_msg("brisvane::logs", level, text), line);
  out.append(line.data(), line.size());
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
  // Before an exit the file names the records the console dropped.
  const std::uint64_t reports = console_reports_.load();
  const bool report = console_unreported_.load() > 0;
  bool all_done = !report;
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
    return !report || console_reports_.load() > reports;
  });
  waiting_for_flush_.fetch_sub(1);
}

void LogWriter::write_pending_from_signal() noexcept {
  // On the writer thread itself no step of it can end while the handler runs.
  const bool on_writer = writer_tid_.load() == ::gettid();
  const BatchHandoff::Taken taken = handoff_.take_over(on_writer ? 0 : HANDOFF_WAIT_MS);
  if (!taken.first) return;
  if (options_.on_signal_taken) options_.on_signal_taken();
  const int fd = file_->fd();
  // A step still running leaves the batch in a state not known: rather lost than written twice.
  const bool batch_left = taken.settled && taken.progress.batch_out;
  if (batch_left && fd >= 0) {
    const std::size_t done = std::min(taken.progress.file_bytes, merged_.size());
    write_all(fd, merged_.data() + done, merged_.size() - done);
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
      });
  // The console after the whole file, as far as it takes lines at once: a stalled console must not
  // keep the process from ending by its signal. Its backlog comes first, then the batch (it had
  // nothing of it yet), then the lanes.
  console_.write_from_signal(batch_left ? std::string_view(merged_).substr(0, console_bytes_) : std::string_view(),
                             taken.settled);
  std::fill(std::begin(next), std::end(next), 0);
  for_each_run(
      [&](std::size_t i) {
        return held[i] ? std::pair{std::string_view(lanes_[i].data), std::span<const Record>(lanes_[i].records)}
                       : std::pair{std::string_view(), std::span<const Record>()};
      },
      next, [&](std::string_view text, std::span<const Record>, std::size_t) { console_.write_from_signal(text, false); });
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
  std::chrono::milliseconds retry = CONSOLE_RETRY;
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      if (!has_work()) {
        if (stop_) {
          lock.unlock();
          // A last look at the console; what it still has not taken is dropped and named.
          if (!handoff_.begin()) return;
          if (!console_.drain()) console_.drop_backlog();
          handoff_.end({false, 0});
          if (console_report_due()) continue;
          break;
        }
        woken_.store(false);
        idle_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool backlog = console_.has_backlog();
        if (backlog) {
          if (!has_work()) wake_.wait_for(lock, retry);
        } else {
          while (!stop_ && !has_work()) {
            // Timed as well: a wake-up lost in some interleaving costs a moment, never a hang.
            wake_.wait_for(lock, RECHECK);
            // A late caller may wake the writer for a record it has written already: that wake-up
            // must not stand in for the next one.
            woken_.store(false);
          }
        }
        idle_.store(false);
        woken_.store(false);
        lock.unlock();
        if (backlog && !drain_console(retry)) return;
        continue;
      }
      // A quiet spell ends with one record: wait a moment for the ones that follow it, so a busy
      // service writes few large batches. Warnings, a full lane, a flush and the stop do not wait,
      // nor does the line about the console's dropped records alone.
      if (!urgent_.load() && !stop_ && any_waiting() && options_.gather.count() > 0) {
        woken_.store(false);
        wake_.wait_for(lock, options_.gather, [&] { return urgent_.load(); });
      }
      urgent_.store(false);
      woken_.store(false);
    }
    if (!take_batch() || !write_batch()) return;  // a signal handler writes from here on
    retry = CONSOLE_RETRY;
    for (std::size_t i = 0; i < lane_count_; ++i) {
      lanes_[i].done.store(lanes_[i].taken);
      lanes_[i].batch.clear();
      lanes_[i].batch_records.clear();
    }
    if (console_reported_) console_reports_.fetch_add(1);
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
  console_bytes_ = merged_.size();
  console_records_ = merged_ends_.size();
  console_reported_ = console_report_due();
  if (console_reported_) {
    own_line(spdlog::level::warn, fmt::format("控制台输出丢弃了 {} 行日志", console_.take_dropped()), merged_);
    merged_ends_.push_back(static_cast<std::uint32_t>(merged_.size()));
    merged_levels_.push_back(spdlog::level::warn);
    console_unreported_.store(0);
  }
  handoff_.end({!merged_ends_.empty(), 0});
  return true;
}

bool LogWriter::drain_console(std::chrono::milliseconds& retry) {
  if (!handoff_.begin()) return false;
  const bool caught_up = console_.drain();
  handoff_.end({false, 0});
  // Still refused: look less often, so a console that is never read costs next to nothing.
  retry = caught_up ? CONSOLE_RETRY : std::min(retry * 2, RECHECK);
  return true;
}

bool LogWriter::write_batch() {
  if (merged_ends_.empty()) return true;
  // The file first: it is what must survive, and a console that blocks (a full pipe) must not
  // hold the batch back from it.
  const int failure = file_->append(merged_, merged_ends_, &handoff_);
  if (!handoff_.begin()) return false;
  if (console_.enabled()) {
    const std::span<const std::uint32_t> ends(merged_ends_.data(), console_records_);
    if (failure) {
      // Once for a spell of failures: the file names what it missed when it takes lines again.
      own_line(spdlog::level::err, "日志文件写入失败: " + std::generic_category().message(failure), own_);
    }
    if (!options_.console_colours) {
      console_.put(std::string_view(merged_).substr(0, console_bytes_), ends);
      if (failure) {
        const auto end = static_cast<std::uint32_t>(own_.size());
        console_.put(own_, std::span(&end, 1));
      }
    } else {
      coloured_.clear();
      coloured_ends_.clear();
      std::size_t from = 0;
      auto colour = [&](std::string_view line, spdlog::level::level_enum level) {
        const bool eol = !line.empty() && line.back() == '\n';
        if (eol) line.remove_suffix(1);
        coloured_ += colour_of(level);
        coloured_ += line;
        coloured_ += RESET;
        if (eol) coloured_ += '\n';
        coloured_ends_.push_back(static_cast<std::uint32_t>(coloured_.size()));
      };
      for (std::size_t i = 0; i < console_records_; ++i) {
        colour(std::string_view(merged_.data() + from, merged_ends_[i] - from), merged_levels_[i]);
        from = merged_ends_[i];
      }
      if (failure) colour(own_, spdlog::level::err);
      console_.put(coloured_, coloured_ends_);
    }
    own_.clear();
    console_unreported_.store(console_.dropped());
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
