#include "http_server_units/report/daily_queue.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <utility>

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
                                                    std::shared_ptr<const DailyRow> row,
                                                    const StoreDeadline* deadline, const db::DbPool* pool,
                                                    bool& start_writer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (now - pruned_at_ >= std::min<std::chrono::steady_clock::duration>(keep_, PRUNE_EVERY)) prune_locked(now);
  auto w = std::make_shared<Write>(arrival, std::move(row), deadline, pool);
  Row& r = rows_[key];
  r.waiting.emplace(arrival, w);
  start_writer = !r.written;
  r.written = true;
  return w;
}

std::optional<DailyQueue::Holder> DailyQueue::next_holder(const RowKey& key) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return std::nullopt;
  if (r->waiting.empty()) {
    wake(take_locked(*r));
    r->written = false;
    forget_if_idle(key);
    return std::nullopt;
  }
  const auto& oldest = r->waiting.begin()->second;
  return Holder{oldest, oldest->deadline != nullptr ? *oldest->deadline : StoreDeadline(),
                oldest->pool != nullptr ? *oldest->pool : db::DbPool()};
}

void DailyQueue::await_decided(const RowKey& key, const Write& w, Waiter waiter,
                               const boost::asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  Write& mine = const_cast<Write&>(w);  // made by join, not const; the queue's own fields change
  mine.work_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
  mine.waiter_ = std::move(waiter);
  Row* r = find_locked(key);
  const bool pending = r != nullptr && std::any_of(r->to_wake.begin(), r->to_wake.end(),
                                                   [&](const std::shared_ptr<Write>& d) { return d.get() == &w; });
  if (w.state_ != State::waiting && !pending) wake({take_waiter(mine)});
}

std::vector<DailyQueue::Wake> DailyQueue::take_decided(const RowKey& key, const Write* except) {
  std::lock_guard lock(mutex_);
  std::vector<Wake> wakes;
  if (Row* r = find_locked(key)) wakes = take_locked(*r, except);
  forget_if_idle(key);
  return wakes;
}

void DailyQueue::wake(std::vector<Wake> wakes) {
  for (auto& w : wakes) {
    if (w.waiter) boost::asio::post(w.work, std::move(w.waiter));
  }
}

std::vector<DailyQueue::Wake> DailyQueue::take_locked(Row& row, const Write* except) {
  std::vector<Wake> wakes;
  std::erase_if(row.to_wake, [&](const std::shared_ptr<Write>& w) {
    if (w.get() == except) return false;
    wakes.push_back(take_waiter(*w));
    return true;
  });
  return wakes;
}

DailyQueue::Wake DailyQueue::take_waiter(Write& w) {
  return {std::exchange(w.work_, {}), std::exchange(w.waiter_, nullptr)};
}

std::optional<DailyQueue::Round> DailyQueue::round(const RowKey& key, const Write& mine) const {
  std::lock_guard lock(mutex_);
  if (mine.state_ != State::waiting) return std::nullopt;
  const Row& r = rows_.at(key);
  Round round;
  round.writes.reserve(r.waiting.size());
  for (const auto& [arrival, w] : r.waiting) {
    round.writes.push_back(w);
    if (w.get() == &mine || w->deadline == nullptr) continue;
    const auto at = w->deadline->give_up_at();
    round.others_give_up_at = round.others_give_up_at ? std::min(*round.others_give_up_at, at) : at;
  }
  round.committed = r.committed;
  round.open = r.open;
  return round;
}

void DailyQueue::settled(const RowKey& key, const Open& open, bool in_row) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr || !r->open || r->open->arrival() != open.arrival()) return;
  r->open.reset();
  if (!in_row) return;
  r->committed = std::max(r->committed, open.arrival());
  r->touched_at = std::chrono::steady_clock::now();
  for (const auto& w : open.writes) decide(*r, *w, State::stored, {}, false);
}

void DailyQueue::stored(const RowKey& key, const Write& w) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return;
  if (w.arrival > r->committed) {
    r->committed = w.arrival;
    r->touched_at = std::chrono::steady_clock::now();
  }
  decide(*r, w, State::stored, {}, false);
}

void DailyQueue::failed_alone(const RowKey& key, const Write& w, std::string failure) {
  std::lock_guard lock(mutex_);
  if (Row* r = find_locked(key)) decide(*r, w, State::failed, failure, false);
  forget_if_idle(key);
}

void DailyQueue::opened(const RowKey& key, Open open) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[key];
  r.open = std::move(open);
  r.touched_at = std::chrono::steady_clock::now();
}

void DailyQueue::gave_up(const RowKey& key, const Write& holder, GiveUp which, const std::string& failure,
                         bool acquire_failed, const std::string& open_failure) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return;
  fail_locked(*r, &holder, which, failure, acquire_failed, open_failure);
  forget_if_idle(key);
}

std::vector<DailyQueue::Wake> DailyQueue::writer_failed(const RowKey& key, const std::string& failure,
                                                        const std::string& open_failure) {
  std::lock_guard lock(mutex_);
  Row* r = find_locked(key);
  if (r == nullptr) return {};
  fail_locked(*r, nullptr, GiveUp::all, failure, false, open_failure);
  r->written = false;
  std::vector<Wake> wakes = take_locked(*r);
  forget_if_idle(key);
  return wakes;
}

void DailyQueue::fail_locked(Row& row, const Write* holder, GiveUp which, const std::string& failure,
                             bool acquire_failed, const std::string& open_failure) {
  const auto now = StoreDeadline::Clock::now();
  for (auto it = row.waiting.begin(); it != row.waiting.end();) {
    Write& w = *it->second;
    const bool expired = w.deadline == nullptr || now >= w.deadline->give_up_at();
    const bool is_holder = &w == holder;
    const bool fails = which == GiveUp::all ||
                       (which == GiveUp::expired ? is_holder || expired : !is_holder && expired);
    if (!fails) {
      ++it;
      continue;
    }
    const bool behind_open = row.open && w.arrival <= row.open->arrival();
    w.state_ = State::failed;
    w.failure_ = behind_open ? open_failure : failure;
    w.acquire_failed_ = !behind_open && acquire_failed;
    row.to_wake.push_back(it->second);
    it = row.waiting.erase(it);
  }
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
  Row* r = find_locked(key);
  if (r == nullptr) return;
  if (w.state_ == State::waiting) decide(*r, w, State::failed, "left", false);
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
    row.to_wake.push_back(it->second);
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
  if (it != rows_.end() && it->second.waiting.empty() && !it->second.written && it->second.to_wake.empty() &&
      it->second.committed == 0 && !it->second.open) {
    rows_.erase(it);
  }
}

void DailyQueue::prune_locked(std::chrono::steady_clock::time_point now) {
  pruned_at_ = now;
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Row& r = it->second;
    if (r.waiting.empty() && !r.written && r.to_wake.empty() && now - r.touched_at >= keep_) {
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brisvane::http_server_units::report
