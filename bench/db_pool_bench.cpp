// DbPool throughput against plain Connector/C on the same server, in the same run.
#include "mysql_process/db.h"
#include "mysql_process/mysql_process.h"
#include "pub_vars/runtime.h"

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace brisvane;

constexpr int STATEMENTS_PER_ITERATION = 4000;
constexpr int ROWS = 1000;

SRunParam settings() {
  SRunParam p;
  const char* host = std::getenv("BRISVANE_TEST_MYSQL_HOST");
  const char* user = std::getenv("BRISVANE_TEST_MYSQL_USER");
  if (host == nullptr || user == nullptr) {
    throw std::runtime_error("set BRISVANE_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD");
  }
  p.mysql_host = host;
  p.mysql_user = user;
  const char* pw = std::getenv("BRISVANE_TEST_MYSQL_PASSWORD");
  p.mysql_password = pw != nullptr ? pw : "";
  const char* port = std::getenv("BRISVANE_TEST_MYSQL_PORT");
  p.mysql_port = port != nullptr ? std::atoi(port) : 3306;
  p.mysql_db = "brisvane_bench_" + std::to_string(::getpid());
  return p;
}

template <class T>
T run(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> value;
  std::exception_ptr error;
  net::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T v) {
    error = ep;
    if (!ep) value.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

MYSQL* connect_plain(const SRunParam& p, bool with_db) {
  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, p.mysql_host.c_str(), p.mysql_user.c_str(), p.mysql_password.c_str(),
                          with_db ? p.mysql_db.c_str() : nullptr, static_cast<unsigned>(p.mysql_port), nullptr, 0)) {
    throw std::runtime_error(std::string("connect: ") + mysql_error(m));
  }
  return m;
}

void plain_exec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
}

struct Setup {
  SRunParam params = settings();
  db::DbPool pool;
  Setup() {
    MYSQL* m = connect_plain(params, false);
    plain_exec(m, "CREATE DATABASE `" + params.mysql_db + "`");
    mysql_close(m);
    m = connect_plain(params, true);
    plain_exec(m, "CREATE TABLE items (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL, "
                  "value DOUBLE NOT NULL)");
    std::string insert = "INSERT INTO items (name, value) VALUES ";
    for (int i = 0; i < ROWS; ++i) insert += (i ? ",('row" : "('row") + std::to_string(i) + "', " + std::to_string(i) + ".5)";
    plain_exec(m, insert);
    mysql_close(m);
    net::io_context io;
    auto options = mysql_process::database_pool_options(params);
    // The service's pool has 10 connections; BENCH_DB_CONNECTIONS shows how far a figure is bound by them.
    if (const char* n = std::getenv("BENCH_DB_CONNECTIONS")) options.max_connections = static_cast<unsigned>(std::atoi(n));
    pool = run(io, db::DbPool::open(options));
  }
  ~Setup() {
    pool = db::DbPool();
    MYSQL* m = connect_plain(params, false);
    plain_exec(m, "DROP DATABASE `" + params.mysql_db + "`");
    mysql_close(m);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

enum class Kind { Select, Insert };

net::awaitable<void> pool_worker(db::DbPool pool, Kind kind, int count, unsigned seed) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < count; ++i) {
    if (kind == Kind::Select) {
      db::Params params{std::int64_t{1 + static_cast<std::int64_t>(rng() % ROWS)}};
      auto r = co_await pool.query("SELECT id, name, value FROM items WHERE id = ?", std::move(params));
      benchmark::DoNotOptimize(r);
    } else {
      db::Params params{std::string("bench"), 1.25};
      auto n = co_await pool.execute("INSERT INTO items (name, value) VALUES (?, ?)", std::move(params));
      benchmark::DoNotOptimize(n);
    }
  }
}

// The service runs its coroutines on single-threaded io_contexts, one per CPU (the HTTP workers).
// The callers are spread over as many io_contexts in the same way, each run by a thread of its own
// (fewer when there are fewer callers than CPUs).
struct PoolCallers {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  int callers;
  explicit PoolCallers(int n) : callers(n) {
    int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < std::min(callers, cpus); ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  }
  // STATEMENTS_PER_ITERATION statements (rounded down to a multiple of the callers); returns how many.
  int run(const db::DbPool& pool, Kind kind) {
    for (int c = 0; c < callers; ++c) {
      auto& io = *contexts[static_cast<std::size_t>(c) % contexts.size()];
      spawn(io.get_executor(), "bench", pool_worker(pool, kind, STATEMENTS_PER_ITERATION / callers, c + 1));
    }
    std::vector<std::thread> threads;
    for (auto& io : contexts) {
      threads.emplace_back([&io] {
        io->restart();
        io->run();
      });
    }
    for (auto& t : threads) t.join();
    return STATEMENTS_PER_ITERATION / callers * callers;
  }
};

void BM_pool(benchmark::State& state, Kind kind) {
  auto& s = setup();
  PoolCallers callers(static_cast<int>(state.range(0)));
  std::int64_t done = 0;
  for (auto _ : state) done += callers.run(s.pool, kind);
  state.SetItemsProcessed(done);
}

// One connection and one prepared statement per thread, results bound into fixed buffers; the
// connections are opened before the timing starts.
struct PlainWorker {
  MYSQL* m = nullptr;
  MYSQL_STMT* stmt = nullptr;
  Kind kind;
  long long id = 0;
  char name_in[6] = "bench";
  unsigned long name_in_len = 5;
  double value_in = 1.25;
  MYSQL_BIND params[2];
  long long out_id = 0;
  char out_name[64];
  unsigned long out_name_len = 0;
  double out_value = 0;
  MYSQL_BIND results[3];

  PlainWorker(const SRunParam& p, Kind k) : kind(k) {
    m = connect_plain(p, true);
    stmt = mysql_stmt_init(m);
    std::string sql = kind == Kind::Select ? "SELECT id, name, value FROM items WHERE id = ?"
                                           : "INSERT INTO items (name, value) VALUES (?, ?)";
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_stmt_error(stmt));
    std::memset(params, 0, sizeof params);
    if (kind == Kind::Select) {
      params[0].buffer_type = MYSQL_TYPE_LONGLONG;
      params[0].buffer = &id;
    } else {
      params[0].buffer_type = MYSQL_TYPE_STRING;
      params[0].buffer = name_in;
      params[0].buffer_length = name_in_len;
      params[0].length = &name_in_len;
      params[1].buffer_type = MYSQL_TYPE_DOUBLE;
      params[1].buffer = &value_in;
    }
    mysql_stmt_bind_param(stmt, params);
    std::memset(results, 0, sizeof results);
    results[0].buffer_type = MYSQL_TYPE_LONGLONG;
    results[0].buffer = &out_id;
    results[1].buffer_type = MYSQL_TYPE_STRING;
    results[1].buffer = out_name;
    results[1].buffer_length = sizeof out_name;
    results[1].length = &out_name_len;
    results[2].buffer_type = MYSQL_TYPE_DOUBLE;
    results[2].buffer = &out_value;
    if (kind == Kind::Select) mysql_stmt_bind_result(stmt, results);
  }
  ~PlainWorker() {
    mysql_stmt_close(stmt);
    mysql_close(m);
  }
  void run(int count, unsigned seed) {
    std::minstd_rand rng(seed);
    for (int i = 0; i < count; ++i) {
      id = 1 + static_cast<long long>(rng() % ROWS);
      if (mysql_stmt_execute(stmt) != 0) throw std::runtime_error(mysql_stmt_error(stmt));
      if (kind == Kind::Select) {
        mysql_stmt_store_result(stmt);
        while (mysql_stmt_fetch(stmt) == 0) benchmark::DoNotOptimize(out_id);
        mysql_stmt_free_result(stmt);
      }
    }
  }
};

struct PlainThreads {
  std::vector<std::unique_ptr<PlainWorker>> conns;
  PlainThreads(const SRunParam& params, Kind kind, int threads) {
    for (int t = 0; t < threads; ++t) conns.push_back(std::make_unique<PlainWorker>(params, kind));
  }
  int run() {
    int threads = static_cast<int>(conns.size());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] { conns[t]->run(STATEMENTS_PER_ITERATION / threads, t + 1); });
    }
    for (auto& w : workers) w.join();
    return STATEMENTS_PER_ITERATION / threads * threads;
  }
};

void BM_plain(benchmark::State& state, Kind kind) {
  auto& s = setup();
  PlainThreads plain(s.params, kind, static_cast<int>(state.range(0)));
  std::int64_t done = 0;
  for (auto _ : state) done += plain.run();
  state.SetItemsProcessed(done);
}

// Both in turns, one batch each per iteration, so that a busier spell of a shared host weighs on
// both alike: the rates of each and `pool_to_plain`, the pool's rate over plain's.
void BM_pool_vs_plain(benchmark::State& state, Kind kind) {
  auto& s = setup();
  int callers = static_cast<int>(state.range(0));
  PoolCallers pool(callers);
  PlainThreads plain(s.params, kind, callers);
  double pool_seconds = 0;
  double plain_seconds = 0;
  std::int64_t pool_done = 0;
  std::int64_t plain_done = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pool_done += pool.run(s.pool, kind);
    auto t1 = std::chrono::steady_clock::now();
    plain_done += plain.run();
    auto t2 = std::chrono::steady_clock::now();
    pool_seconds += std::chrono::duration<double>(t1 - t0).count();
    plain_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double pool_rate = pool_seconds > 0 ? pool_done / pool_seconds : 0;
  double plain_rate = plain_seconds > 0 ? plain_done / plain_seconds : 0;
  state.counters["pool_per_s"] = pool_rate;
  state.counters["plain_per_s"] = plain_rate;
  state.counters["pool_to_plain"] = plain_rate > 0 ? pool_rate / plain_rate : 0;
}

BENCHMARK_CAPTURE(BM_pool, select, Kind::Select)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_plain, select, Kind::Select)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_pool, insert, Kind::Insert)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_plain, insert, Kind::Insert)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_pool_vs_plain, select, Kind::Select)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_pool_vs_plain, insert, Kind::Insert)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
