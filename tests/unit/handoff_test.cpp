// FifoHandoff: at most `limit` holders of a key, the waiters served in arrival order whatever
// executor they wait on, and a waiter that is destroyed while it waits passes its turn on.
#include "pub_vars/handoff.h"
#include "support/wait_until.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisvane {
namespace {

// An io_context run by a thread of its own until destroyed.
struct Worker {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Worker() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// The permits granted so far, by waiter, in the order they were granted.
struct Grants {
  std::mutex mutex;
  std::vector<int> order;
  std::map<int, FifoHandoff::Permit> held;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return order.size();
  }
  void give_back(int waiter) {
    FifoHandoff::Permit permit;
    {
      std::lock_guard lock(mutex);
      permit = std::move(held.at(waiter));
      held.erase(waiter);
    }
  }
};

net::awaitable<void> wait_turn(FifoHandoff& handoff, int waiter, Grants& grants) {
  FifoHandoff::Permit permit = co_await handoff.acquire("k");
  std::lock_guard lock(grants.mutex);
  grants.order.push_back(waiter);
  grants.held.emplace(waiter, std::move(permit));
}

FifoHandoff::Permit take_now(FifoHandoff& handoff) {
  net::io_context io;
  std::optional<FifoHandoff::Permit> permit;
  net::co_spawn(io, handoff.acquire("k"), [&](std::exception_ptr, FifoHandoff::Permit p) { permit = std::move(p); });
  io.run();
  return std::move(*permit);
}

TEST(FifoHandoff, ServesWaitersOfTwoExecutorsInArrivalOrderWithinTheLimit) {
  FifoHandoff handoff(2);
  Grants grants;
  std::vector<FifoHandoff::Permit> first;
  first.push_back(take_now(handoff));
  first.push_back(take_now(handoff));
  EXPECT_EQ(handoff.held("k"), 2u);
  EXPECT_EQ(handoff.held("other"), 0u);

  Worker a, b;
  constexpr int WAITERS = 6;
  for (int i = 0; i < WAITERS; ++i) {
    net::co_spawn(i % 2 ? b.io : a.io, wait_turn(handoff, i, grants), net::detached);
    ASSERT_TRUE(test::wait_until([&] { return handoff.waiting("k") == static_cast<std::size_t>(i + 1); }));
  }
  // Each right given back goes to the oldest waiter, and never more than two are held. They are given
  // back one at a time: two waiters granted at once resume on their two threads in either order.
  for (std::size_t k = 0; k < first.size(); ++k) {
    first[k] = FifoHandoff::Permit();
    ASSERT_TRUE(test::wait_until([&] { return grants.size() == k + 1; }));
  }
  for (int next = 0; next + 2 < WAITERS; ++next) {
    EXPECT_EQ(handoff.held("k"), 2u);
    grants.give_back(next);
    ASSERT_TRUE(test::wait_until([&] { return grants.size() == static_cast<std::size_t>(next + 3); }));
  }
  std::lock_guard lock(grants.mutex);
  EXPECT_EQ(grants.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(handoff.waiting("k"), 0u);
}

TEST(FifoHandoff, AWaiterDestroyedWhileWaitingGivesItsTurnOn) {
  struct Case {
    const char* name;
    bool granted_before;  // its turn came before its context was gone, but it never resumed
  };
  for (const Case c : {Case{"waiting", false}, Case{"granted, not resumed", true}}) {
    SCOPED_TRACE(c.name);
    FifoHandoff handoff(1);
    Grants grants;
    auto holder = std::make_optional(take_now(handoff));
    auto lost = std::make_unique<net::io_context>();
    net::co_spawn(*lost, wait_turn(handoff, 0, grants), net::detached);
    (void)lost->poll();
    ASSERT_EQ(handoff.waiting("k"), 1u);
    Worker next;
    net::co_spawn(next.io, wait_turn(handoff, 1, grants), net::detached);
    ASSERT_TRUE(test::wait_until([&] { return handoff.waiting("k") == 2u; }));

    if (c.granted_before) holder.reset();
    lost->stop();
    lost.reset();
    if (!c.granted_before) {
      EXPECT_EQ(handoff.waiting("k"), 1u);
      holder.reset();
    }
    ASSERT_TRUE(test::wait_until([&] { return grants.size() == 1; }));
    std::lock_guard lock(grants.mutex);
    EXPECT_EQ(grants.order, std::vector<int>{1});
    EXPECT_EQ(handoff.held("k"), 1u);
    EXPECT_EQ(handoff.waiting("k"), 0u);
  }
}

}  // namespace
}  // namespace brisvane
