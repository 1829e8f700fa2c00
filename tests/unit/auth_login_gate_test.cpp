#include "http_server_units/auth/login_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace net = boost::asio;
using brisvane::http_server_units::auth::KeyedGate;

namespace {

struct Occupancy {
  std::mutex mutex;
  std::map<std::string, int> inside;
  int worst = 0;
  void enter(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex);
    for (const auto& k : keys) worst = std::max(worst, ++inside[k]);
  }
  void leave(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex);
    for (const auto& k : keys) --inside[k];
  }
};

net::awaitable<void> hold(KeyedGate& gate, std::vector<std::string> keys, Occupancy& occ, std::atomic<int>& done) {
  auto guard = co_await gate.lock(keys);
  occ.enter(keys);
  for (int i = 0; i < 3; ++i) co_await net::post(net::use_awaitable);  // let others run meanwhile
  occ.leave(keys);
  guard.release();
  ++done;
}

}  // namespace

TEST(AuthLoginGate, OverlappingKeySetsNeverRunTogetherAcrossThreads) {
  KeyedGate gate;
  Occupancy occ;
  std::atomic<int> done{0};
  net::thread_pool pool(4);
  const std::vector<std::vector<std::string>> sets{
      {"account:a", "ip:1"}, {"account:b", "ip:1"}, {"account:a", "ip:2"}, {"ip:2", "account:c"}};
  constexpr int N = 200;
  for (int i = 0; i < N; ++i) {
    net::co_spawn(pool, hold(gate, sets[i % sets.size()], occ, done), net::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), N);
  EXPECT_EQ(occ.worst, 1);
  EXPECT_EQ(gate.active_keys(), 0u);
}

TEST(AuthLoginGate, WaiterTornDownBeforeOrAfterGrantDoesNotLeakTheKey) {
  for (bool grant_first : {false, true}) {
    KeyedGate gate;
    net::io_context holder_ctx;
    auto waiter_ctx = std::make_unique<net::io_context>();
    std::promise<KeyedGate::Guard> held;
    net::co_spawn(
        holder_ctx,
        [&]() -> net::awaitable<void> {
          std::vector<std::string> keys{"k"};
          auto g = co_await gate.lock(std::move(keys));
          held.set_value(std::move(g));
        },
        net::detached);
    holder_ctx.run();
    auto guard = held.get_future().get();

    bool waiter_got_it = false;
    net::co_spawn(
        *waiter_ctx,
        [&]() -> net::awaitable<void> {
          std::vector<std::string> keys{"k"};
          auto g = co_await gate.lock(std::move(keys));
          waiter_got_it = true;
        },
        net::detached);
    waiter_ctx->poll();  // the waiter is now queued on "k"
    if (grant_first) guard.release();  // granted, but its context never resumes it
    waiter_ctx.reset();                // the waiting coroutine is destroyed
    guard.release();
    EXPECT_FALSE(waiter_got_it);

    bool third_got_it = false;
    holder_ctx.restart();
    net::co_spawn(
        holder_ctx,
        [&]() -> net::awaitable<void> {
          std::vector<std::string> keys{"k"};
          auto g = co_await gate.lock(std::move(keys));
          third_got_it = true;
        },
        net::detached);
    holder_ctx.run();
    EXPECT_TRUE(third_got_it) << "grant_first=" << grant_first;
    EXPECT_EQ(gate.active_keys(), 0u);
  }
}
