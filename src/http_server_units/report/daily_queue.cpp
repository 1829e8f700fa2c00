#include "http_server_units/report/daily_queue.h"

#include <algorithm>

namespace brisvane::http_server_units::report {

namespace {

// Rows without waiting writes are looked over for expiry at most this often.
constexpr std::chrono::seconds PRUNE_EVERY{60};

}  // namespace

std::size_t RowKeyHash::operator()(const RowKey& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.table);
  for (const std::string* part : {&k.device_id, &k.script_name, &k.day}) {
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::shared_ptr<DailyQueue::Write> DailyQueue::join(const RowKey& key, std::uint64_t arrival,
                                                    std::shared_ptr<const DailyRow> row, bool replaceable) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (now - pruned_at_ >= std::min<std::chrono::steady_clock::duration>(keep_, PRUNE_EVERY)) prune_locked(now);
  Row& r = rows_[key];
  const bool behind_open = r.open && arrival <= r.open->arrival;
  if (!behind_open && replaceable && r.committed != 0 && arrival <= r.committed) return nullptr;
  auto w = std::make_shared<Write>(arrival, std::move(row), replaceable);
  r.waiting.emplace(arrival, w);
  return w;
}

std::optional<DailyQueue::Round> DailyQueue::round(const RowKey& key, const Write& mine) const {
  std::lock_guard lock(mutex_);
  if (mine.state_ != State::waiting) return std::nullopt;
  const Row& r = rows_.at(key);
  Round round;
  round.writes.reserve(r.waiting.size());
  for (const auto& [arrival, w] : r.waiting) round.writes.push_back(w);
  round.committed = r.committed;
  round.open = r.open;
  return round;
}

void DailyQueue::settled(const RowKey& key, const Open& open, bool in_row) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr || !r->open || r->open->arrival != open.arrival) return;
  if (in_row && open.arrival > r->committed) {
    r->committed = open.arrival;
    r->touched_at = std::chrono::steady_clock::now();
  }
  r->open.reset();
}

void DailyQueue::replaced(const RowKey& key, const Write& w) {
  std::lock_guard lock(mutex_);
  if (Row* r = find_locked(key)) decide(*r, w, State::stored, {}, false);
}

void DailyQueue::failed_alone(const RowKey& key, const Write& w, std::string failure) {
  std::lock_guard lock(mutex_);
  if (Row* r = find_locked(key)) decide(*r, w, State::failed, failure, false);
  forget_if_idle(key);
}

void DailyQueue::committed(const RowKey& key, const Write* written, const std::vector<WritePtr>& tried) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return;
  if (written != nullptr && written->arrival > r->committed) {
    r->committed = written->arrival;
    r->touched_at = std::chrono::steady_clock::now();
  }
  const std::uint64_t up_to = written != nullptr ? written->arrival : 0;
  for (const auto& w : tried) {
    if (w->state_ == State::waiting && (w->arrival <= up_to || (w->replaceable && w->arrival <= r->committed))) {
      decide(*r, *w, State::stored, {}, false);
    }
  }
}

void DailyQueue::opened(const RowKey& key, Open open) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[key];
  if (open.arrival <= r.committed) return;  // older than figures known to be committed
  r.open = std::move(open);
  r.touched_at = std::chrono::steady_clock::now();
}

void DailyQueue::gave_up(const RowKey& key, const std::string& failure, bool acquire_failed,
                         const std::string& open_failure) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return;
  for (auto& [arrival, w] : r->waiting) {
    const bool behind_open = r->open && arrival <= r->open->arrival;
    w->state_ = State::failed;
    w->failure_ = behind_open ? open_failure : failure;
    w->acquire_failed_ = !behind_open && acquire_failed;
  }
  r->waiting.clear();
  forget_if_idle(key);
}

DailyQueue::Outcome DailyQueue::outcome(const Write& w) const {
  std::lock_guard lock(mutex_);
  return {w.state_, w.failure_, w.acquire_failed_};
}

std::optional<DailyQueue::Open> DailyQueue::open_of(const RowKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return it->second.open;
}

void DailyQueue::leave(const RowKey& key, const Write& w) {
  std::lock_guard lock(mutex_);
  if (w.state_ != State::waiting) return;
  Row* r = find_locked(key);
  if (r == nullptr) return;
  decide(*r, w, State::failed, "left", false);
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

DailyQueue::Row* DailyQueue::find_locked(const RowKey& key) {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

void DailyQueue::forget_if_idle(const RowKey& key) {
  auto it = rows_.find(key);
  if (it != rows_.end() && it->second.waiting.empty() && it->second.committed == 0 && !it->second.open) rows_.erase(it);
}

void DailyQueue::prune_locked(std::chrono::steady_clock::time_point now) {
  pruned_at_ = now;
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Row& r = it->second;
    if (r.waiting.empty() && now - r.touched_at >= keep_) {
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brisvane::http_server_units::report
