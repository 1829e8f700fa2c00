#include "mysql_process/keyed_reads.h"

#include "pub_vars/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brisvane::db {

namespace {

// What a waiting read is resumed with: its rows, or leave to send a statement of its own.
struct Outcome {
  bool lead = false;
  std::vector<Row> rows;
};

// A suspended read. complete() resumes it on its own executor.
struct Waiting {
  virtual ~Waiting() = default;
  virtual void complete(std::exception_ptr error, Outcome outcome) = 0;
};

template <class Handler>
struct WaitingWith final : Waiting {
  explicit WaitingWith(Handler h) : handler(std::move(h)) {}
  void complete(std::exception_ptr error, Outcome outcome) override {
    auto ex = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    net::post(ex, [h = std::move(handler), error, outcome = std::move(outcome)]() mutable {
      std::move(h)(error, std::move(outcome));
    });
  }
  Handler handler;
};

struct Entry {
  std::string key;
  std::unique_ptr<Waiting> waiting;
};

// Reads are grouped by pool and by the execution context of their callers: a statement then
// resumes callers of its own thread, without waking others.
using QueueId = std::pair<const PoolImpl*, const net::execution_context*>;

// The reads of one pool and context. Invariant: entries wait only while `running`
// is at max_in_flight.
struct Queue {
  std::deque<Entry> entries;
  unsigned running = 0;
};

}  // namespace

struct KeyedReader::State {
  KeyedReadQuery query;
  std::string single_sql;
  std::vector<std::string> batch_sql;  // [k]: 2^k keys (k >= 1)
  std::atomic<std::uint64_t> statements{0};
  std::mutex mutex;
  std::map<QueueId, Queue> queues;
};

namespace {

using State = KeyedReader::State;

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Under the lock: one statement count of the group ends. The group's record goes once no
// statement runs, and the reads still waiting then are handed back (none in the normal course).
std::deque<Entry> end_locked(State& state, std::map<QueueId, Queue>::iterator it) {
  std::deque<Entry> stranded;
  Queue& q = it->second;
  if (q.running > 0) --q.running;
  if (q.running > 0) return stranded;
  stranded.swap(q.entries);
  state.queues.erase(it);
  return stranded;
}

// A statement count ends on a way out other than take_or_end (its coroutine was destroyed with
// its executor). Reads left waiting are answered with an error rather than left suspended.
void end_one(State& state, QueueId id) {
  std::deque<Entry> stranded;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.queues.find(id);
    if (it == state.queues.end()) return;
    stranded = end_locked(state, it);
  }
  for (auto& entry : stranded) {
    entry.waiting->complete(
        std::make_exception_ptr(DbError(DbErrorKind::Io, 0, "the statement that was to read this key was abandoned")),
        Outcome{});
  }
}

// The next reads to send, up to max_batch of them; when none wait, ends the caller's statement
// count in the same step (an empty result), so that no read can queue behind a count that ends.
std::vector<Entry> take_or_end(State& state, QueueId id) {
  std::vector<Entry> batch;
  std::lock_guard lock(state.mutex);
  auto it = state.queues.find(id);
  if (it == state.queues.end()) return batch;
  Queue& q = it->second;
  if (q.entries.empty()) {
    end_locked(state, it);  // nothing waits: nothing handed back
    return batch;
  }
  const std::size_t n = std::min(q.entries.size(), state.query.max_batch);
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(q.entries.front()));
    q.entries.pop_front();
  }
  return batch;
}

// Ends the reader's statement count on every way out of a coroutine that holds one.
class Running {
 public:
  Running(std::shared_ptr<State> state, QueueId id) : state_(std::move(state)), id_(id) {}
  Running(Running&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (state_) end_one(*state_, id_);
  }
  // The count has ended elsewhere (take_or_end).
  void release() { state_.reset(); }

 private:
  std::shared_ptr<State> state_;
  QueueId id_;
};

Row without_first_cell(const Row& row) {
  std::vector<std::optional<std::string>> cells;
  cells.reserve(row.size() > 0 ? row.size() - 1 : 0);
  for (std::size_t i = 1; i < row.size(); ++i) cells.push_back(row.raw(i));
  return Row(std::move(cells));
}

// (Not an initializer list inside a coroutine: GCC 12 cannot place its array in the frame.)
Params one_key(const std::string& key) {
  Params params;
  params.emplace_back(key);
  return params;
}

// The distinct keys of `batch` into `keys`; returns each read's index there.
std::vector<std::size_t> distinct_keys(const std::vector<Entry>& batch, std::vector<std::string>& keys) {
  std::vector<std::size_t> key_of(batch.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto [it, fresh] = seen.emplace(batch[i].key, keys.size());
    if (fresh) keys.push_back(batch[i].key);
    key_of[i] = it->second;
  }
  return key_of;
}

// One statement for the waiting reads of `batch`; every one of them is completed.
net::awaitable<void> read_batch(std::shared_ptr<State> state, DbPool pool, std::vector<Entry> batch) {
  std::vector<std::string> keys;
  std::vector<std::size_t> key_of = distinct_keys(batch, keys);
  std::vector<std::vector<Row>> found(keys.size());
  std::exception_ptr error;
  try {
    ++state->statements;
    if (keys.size() == 1) {
      auto result = co_await pool.query(state->single_sql, one_key(keys[0]));
      found[0] = std::move(result.rows);
    } else {
      std::size_t k = 1;
      while ((std::size_t{1} << k) < keys.size()) ++k;
      const std::size_t width = std::size_t{1} << k;
      // FIELD names the first key of the list that a row equals, under the column's own comparison;
      // the list is padded with its last key to one of a few statement shapes.
      Params params;
      params.reserve(2 * width);
      for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < width; ++i) params.emplace_back(keys[std::min(i, keys.size() - 1)]);
      auto result = co_await pool.query(state->batch_sql[k], std::move(params));
      bool any = !result.rows.empty();
      for (const auto& row : result.rows) {
        auto at = row.opt<std::int64_t>(0).value_or(0);
        if (at >= 1 && static_cast<std::size_t>(at) <= keys.size())
          found[static_cast<std::size_t>(at) - 1].push_back(without_first_cell(row));
      }
      // A key the server holds equal to an earlier one of the list (another case, trailing
      // spaces) got no rows of its own here: those keys are read alone.
      if (any) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (!found[i].empty()) continue;
          ++state->statements;
          auto alone = co_await pool.query(state->single_sql, one_key(keys[i]));
          found[i] = std::move(alone.rows);
        }
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::vector<std::size_t> uses(keys.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i) ++uses[key_of[i]];
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Outcome outcome;
    if (!error) {
      std::size_t at = key_of[i];
      if (--uses[at] == 0)
        outcome.rows = std::move(found[at]);
      else
        outcome.rows = found[at];
    }
    batch[i].waiting->complete(error, std::move(outcome));
  }
}

// Sends statements for the waiting reads of the pool, `batch` first, until none wait; holds one
// statement count.
net::awaitable<void> serve_waiting(std::shared_ptr<State> state, DbPool pool, QueueId id, Running running,
                                   std::vector<Entry> batch) {
  while (!batch.empty()) {
    co_await read_batch(state, pool, std::move(batch));
    batch = take_or_end(*state, id);
  }
  running.release();
}

}  // namespace

KeyedReader::KeyedReader(KeyedReadQuery query) : state_(std::make_shared<State>()) {
  state_->query = std::move(query);
  const auto& s = state_->query;
  if (s.max_in_flight == 0) state_->query.max_in_flight = 1;
  if (s.max_batch == 0) state_->query.max_batch = 1;
  state_->single_sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", s.columns, s.table, s.key_column);
  state_->batch_sql.emplace_back();
  for (std::size_t width = 2; width / 2 < s.max_batch; width *= 2) {
    state_->batch_sql.push_back(fmt::format("SELECT FIELD({}, {}), {} FROM {} WHERE {} IN ({})", s.key_column,
                                            placeholders(width), s.columns, s.table, s.key_column,
                                            placeholders(width)));
  }
}

KeyedReader::~KeyedReader() = default;

std::uint64_t KeyedReader::statements() const { return state_->statements.load(); }

net::awaitable<std::vector<Row>> KeyedReader::read(DbPool pool, std::string key) const {
  auto state = state_;
  auto ex = co_await net::this_coro::executor;
  QueueId id{pool.impl().get(), &net::query(ex, net::execution::context)};
  if (id.first == nullptr) {
    auto result = co_await pool.query(state->single_sql, one_key(key));
    co_return std::move(result.rows);
  }
  bool lead = false;
  {
    std::lock_guard lock(state->mutex);
    Queue& q = state->queues[id];
    if (q.running < state->query.max_in_flight) {
      ++q.running;
      lead = true;
    }
  }
  if (!lead) {
    auto wait = [&state, id, &key](auto handler) {
      std::unique_ptr<Waiting> waiting = std::make_unique<WaitingWith<decltype(handler)>>(std::move(handler));
      {
        std::lock_guard lock(state->mutex);
        Queue& q = state->queues[id];
        if (q.running >= state->query.max_in_flight) {
          q.entries.push_back(Entry{std::move(key), std::move(waiting)});
          return;
        }
        // Every statement ended in the meantime.
        ++q.running;
      }
      waiting->complete(nullptr, Outcome{true, {}});
    };
    Outcome outcome = co_await net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
        std::move(wait), net::use_awaitable);
    if (!outcome.lead) co_return std::move(outcome.rows);
  }
  Running running(state, id);
  std::vector<Row> rows;
  std::exception_ptr error;
  ++state->statements;
  try {
    auto result = co_await pool.query(state->single_sql, one_key(key));
    rows = std::move(result.rows);
  } catch (...) {
    error = std::current_exception();
  }
  auto waiting = take_or_end(*state, id);
  if (waiting.empty()) {
    running.release();
  } else {
    spawn(ex, "keyed reads", serve_waiting(state, pool, id, std::move(running), std::move(waiting)));
  }
  if (error) std::rethrow_exception(error);
  co_return rows;
}

}  // namespace brisvane::db
