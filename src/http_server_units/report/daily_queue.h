// The writes of one daily row (table, device, script, day) that wait for the device's turn, ordered by
// the arrival of their statistics (a number the session takes when it reads the frame), not by the
// moment they reach the row. A row's figures are replaced, not added to, so a write of newer figures
// stands for an older write waiting whose own figures could not have been refused where the newer
// ones are taken (a replaceable one); each is answered stored once a COMMIT of its figures or newer
// ones has succeeded, and a replaceable statistic older than figures already committed is replaced
// without a write. Every other one is written on its own. What the server refused fails alone; a row
// that cannot be written fails every write waiting; a COMMIT left open is settled by the next check
// of the row before anything older is written. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::http_server_units::report {

struct DailyRow;

// The daily row of a table (a fixed name), device, script and day ("YYYY-MM-DD").
struct RowKey {
  std::string_view table;
  std::string device_id;
  std::string script_name;
  std::string day;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  std::size_t operator()(const RowKey& k) const;
};

class DailyQueue {
 public:
  enum class State { waiting, stored, failed };

  struct Write {
    Write(std::uint64_t a, std::shared_ptr<const DailyRow> r, bool rep)
        : arrival(a), row(std::move(r)), replaceable(rep) {}
    const std::uint64_t arrival;
    const std::shared_ptr<const DailyRow> row;  // the figures
    // Its figures could not have been refused where newer ones of the row are taken.
    const bool replaceable;

   private:
    friend class DailyQueue;
    // Under the queue's lock.
    State state_ = State::waiting;
    std::string failure_;
    bool acquire_failed_ = false;
  };
  using WritePtr = std::shared_ptr<const Write>;

  // A write whose COMMIT got no answer: its figures may or may not be the row's.
  struct Open {
    std::uint64_t arrival = 0;
    std::shared_ptr<const DailyRow> row;
    std::string step;  // the failure text of the step whose COMMIT it was
  };

  // What one try of a row works on: its waiting writes, oldest first; the arrival of the newest
  // figures committed (0: none); a COMMIT to settle before anything is written.
  struct Round {
    std::vector<WritePtr> writes;
    std::uint64_t committed = 0;
    std::optional<Open> open;
  };

  struct Outcome {
    State state = State::waiting;
    std::string failure;  // when failed
    bool acquire_failed = false;  // it failed for want of a connection
  };

  // A row whose writes have all ended keeps the arrival of its last committed figures (and an open
  // COMMIT) for `keep` (rows are looked over at most every minute).
  explicit DailyQueue(std::chrono::steady_clock::duration keep = std::chrono::hours(24)) : keep_(keep) {}

  // Enters a write of the row `key`; null when it is replaceable and figures that arrived later were
  // committed already (it is replaced, and stored as far as its caller is concerned).
  std::shared_ptr<Write> join(const RowKey& key, std::uint64_t arrival, std::shared_ptr<const DailyRow> row,
                              bool replaceable);
  // At the turn of `mine`: the row's round; nothing once `mine` is decided.
  std::optional<Round> round(const RowKey& key, const Write& mine) const;

  // What the server decided in a try, final whatever the try's end:
  // the open COMMIT's figures are the row's (`in_row`: it took effect) or not;
  void settled(const RowKey& key, const Open& open, bool in_row);
  // `w`, older than the figures committed, is stored as replaced by them;
  void replaced(const RowKey& key, const Write& w);
  // `w` fails alone with `failure` (the server refused its figures, or they cannot be tried).
  void failed_alone(const RowKey& key, const Write& w, std::string failure);
  // A try committed the figures of `written` (null: none of its writes): every write of `tried` still
  // waiting that arrived up to it is stored.
  void committed(const RowKey& key, const Write* written, const std::vector<WritePtr>& tried);
  // A COMMIT of `open`'s figures got no answer: the next check of the row settles it.
  void opened(const RowKey& key, Open open);
  // The row cannot be written now: every waiting write fails, with `open_failure` those that arrived
  // up to the row's open COMMIT (if any) and with `failure` the others.
  void gave_up(const RowKey& key, const std::string& failure, bool acquire_failed, const std::string& open_failure);

  Outcome outcome(const Write& w) const;
  // The row's open COMMIT, if any.
  std::optional<Open> open_of(const RowKey& key) const;
  // A write that ends before it is decided (its store was destroyed) leaves the row.
  void leave(const RowKey& key, const Write& w);
  // Rows known (writes waiting, figures committed or a COMMIT open within the time kept).
  std::size_t rows_known() const;

 private:
  struct Row {
    std::multimap<std::uint64_t, std::shared_ptr<Write>> waiting;  // by arrival
    std::uint64_t committed = 0;  // the arrival of the newest figures committed
    std::optional<Open> open;
    std::chrono::steady_clock::time_point touched_at{};  // of the last commit or open COMMIT
  };
  // Ends `w` (waiting in `row`) in `state`; under the lock.
  static void decide(Row& row, const Write& w, State state, const std::string& failure, bool acquire_failed);
  Row* find_locked(const RowKey& key);
  // Forgets `key` once it has nothing to remember; under the lock.
  void forget_if_idle(const RowKey& key);
  void prune_locked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex mutex_;
  std::unordered_map<RowKey, Row, RowKeyHash> rows_;
  std::chrono::steady_clock::time_point pruned_at_{};
};

}  // namespace brisvane::http_server_units::report
