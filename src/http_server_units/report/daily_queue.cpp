#include "http_server_units/report/daily_queue.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace brisvane::http_server_units::report {

namespace {

// Rows without waiting writes are looked over for expiry at most this often.
constexpr std::chrono::seconds PRUNE_EVERY{60};

}  // namespace

std::uint64_t take_arrival() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<DailyQueue::Write> DailyQueue::join(const std::string& key, std::uint64_t arrival,
                                                    std::shared_ptr<const DailyRow> row) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (now - pruned_at_ >= std::min<std::chrono::steady_clock::duration>(keep_, PRUNE_EVERY)) prune_locked(now);
  Row& r = rows_[key];
  if (r.committed != 0 && arrival <= r.committed) return nullptr;
  auto w = std::make_shared<Write>(arrival, std::move(row));
  r.waiting.emplace(arrival, w);
  return w;
}

bool DailyQueue::has_committed(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = rows_.find(key);
  return it != rows_.end() && it->second.committed != 0;
}

std::shared_ptr<const DailyQueue::Write> DailyQueue::next(const std::string& key, const Write& mine) {
  std::lock_guard lock(mutex_);
  if (mine.state_ != State::waiting) return nullptr;
  const Row& r = rows_.at(key);
  return std::prev(r.waiting.end())->second;
}

void DailyQueue::committed(const std::string& key, const Write& written) {
  std::lock_guard lock(mutex_);
  Row& r = rows_.at(key);
  if (written.arrival >= r.committed) {
    r.committed = written.arrival;
    r.committed_at = std::chrono::steady_clock::now();
  }
  decide_up_to(r, written.arrival, State::stored, {}, false);
}

void DailyQueue::refused(const std::string& key, const Write& written, std::string failure) {
  std::lock_guard lock(mutex_);
  decide(rows_.at(key), written, State::failed, failure, false);
  forget_if_idle(key);
}

void DailyQueue::failed(const std::string& key, const Write& written, std::string failure, bool acquire_failed) {
  std::lock_guard lock(mutex_);
  decide_up_to(rows_.at(key), written.arrival, State::failed, failure, acquire_failed);
  forget_if_idle(key);
}

DailyQueue::Outcome DailyQueue::outcome(const Write& w) const {
  std::lock_guard lock(mutex_);
  return {w.state_, w.failure_, w.acquire_failed_};
}

void DailyQueue::leave(const std::string& key, const Write& w) {
  std::lock_guard lock(mutex_);
  if (w.state_ != State::waiting) return;
  auto it = rows_.find(key);
  if (it == rows_.end()) return;
  decide(it->second, w, State::failed, "left", false);
  forget_if_idle(key);
}

std::size_t DailyQueue::rows_known() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

void DailyQueue::decide(Row& row, const Write& w, State state, const std::string& failure, bool acquire_failed) {
  auto [first, last] = row.waiting.equal_range(w.arrival);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() != &w) continue;
    it->second->state_ = state;
    it->second->failure_ = failure;
    it->second->acquire_failed_ = acquire_failed;
    row.waiting.erase(it);
    return;
  }
}

void DailyQueue::decide_up_to(Row& row, std::uint64_t arrival, State state, const std::string& failure,
                              bool acquire_failed) {
  auto end = row.waiting.upper_bound(arrival);
  for (auto it = row.waiting.begin(); it != end; ++it) {
    it->second->state_ = state;
    it->second->failure_ = failure;
    it->second->acquire_failed_ = acquire_failed;
  }
  row.waiting.erase(row.waiting.begin(), end);
}

void DailyQueue::forget_if_idle(const std::string& key) {
  auto it = rows_.find(key);
  if (it != rows_.end() && it->second.waiting.empty() && it->second.committed == 0) rows_.erase(it);
}

void DailyQueue::prune_locked(std::chrono::steady_clock::time_point now) {
  pruned_at_ = now;
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Row& r = it->second;
    if (r.waiting.empty() && now - r.committed_at >= keep_) {
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brisvane::http_server_units::report
