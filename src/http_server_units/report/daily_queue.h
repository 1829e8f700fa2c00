// The writes of one daily row (table, device, script) that wait for the device's turn are ordered by
// the arrival of their statistics (a number the session takes when it reads the frame), not by the
// moment they reach the row. A row's figures are replaced, not added to, so one write of the newest
// figures stands for every older write waiting: each of them is answered stored once a COMMIT of its
// figures or newer ones has succeeded, and a statistic older than figures already committed is
// replaced without a write. A write the server refuses fails alone and its figures are never sent
// again; any other failure of a write fails it and every older write it stood for. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brisvane::http_server_units::report {

struct DailyRow;

// The next arrival number of the process: later statistics have larger numbers.
std::uint64_t take_arrival();

class DailyQueue {
 public:
  enum class State { waiting, stored, failed };

  struct Write {
    Write(std::uint64_t a, std::shared_ptr<const DailyRow> r) : arrival(a), row(std::move(r)) {}
    const std::uint64_t arrival;
    const std::shared_ptr<const DailyRow> row;  // the figures

   private:
    friend class DailyQueue;
    // Under the queue's lock.
    State state_ = State::waiting;
    std::string failure_;
    bool acquire_failed_ = false;
  };

  struct Outcome {
    State state = State::waiting;
    std::string failure;  // when failed
    bool acquire_failed = false;  // it failed for want of a connection
  };

  // A row whose writes have all ended keeps the arrival of its last committed figures for `keep` (rows
  // are looked over at most every minute).
  explicit DailyQueue(std::chrono::steady_clock::duration keep = std::chrono::hours(24)) : keep_(keep) {}

  // Enters a write of the row `key`; null when figures that arrived later were committed already
  // (it is replaced, and stored as far as its caller is concerned).
  std::shared_ptr<Write> join(const std::string& key, std::uint64_t arrival, std::shared_ptr<const DailyRow> row);
  // Whether figures of the row were committed within the time kept.
  bool has_committed(const std::string& key) const;
  // At the turn of `mine`: the write to make, the newest waiting write of the row; null once `mine` is
  // decided.
  std::shared_ptr<const Write> next(const std::string& key, const Write& mine);
  // The figures of `written` were committed: it and every waiting write that arrived before it are stored.
  void committed(const std::string& key, const Write& written);
  // The server refused the figures of `written`: it alone fails, with `failure`.
  void refused(const std::string& key, const Write& written, std::string failure);
  // `written` failed otherwise: it and every waiting write that arrived before it fail with `failure`.
  void failed(const std::string& key, const Write& written, std::string failure, bool acquire_failed);
  Outcome outcome(const Write& w) const;
  // A write that ends before it is decided (its store was destroyed) leaves the row.
  void leave(const std::string& key, const Write& w);
  // Rows known (writes waiting, or figures committed within the time kept).
  std::size_t rows_known() const;

 private:
  struct Row {
    std::multimap<std::uint64_t, std::shared_ptr<Write>> waiting;  // by arrival
    std::uint64_t committed = 0;  // the arrival of the newest figures committed
    std::chrono::steady_clock::time_point committed_at{};
  };
  // Ends `w` (waiting in `row`) in `state`; under the lock.
  static void decide(Row& row, const Write& w, State state, const std::string& failure, bool acquire_failed);
  // Every waiting write of `row` that arrived up to `arrival` ends in `state`; under the lock.
  static void decide_up_to(Row& row, std::uint64_t arrival, State state, const std::string& failure,
                           bool acquire_failed);
  // Forgets `key` once it has nothing to remember; under the lock.
  void forget_if_idle(const std::string& key);
  void prune_locked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Row> rows_;
  std::chrono::steady_clock::time_point pruned_at_{};
};

}  // namespace brisvane::http_server_units::report
