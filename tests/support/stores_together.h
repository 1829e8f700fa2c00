// Stores that meet in one try of their daily row: started while the test holds its pool's only
// connection, so that every one of them waits, then let go together.
#pragma once

#include "support/db_fixture.h"
#include "support/wait_until.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::test {

// Starts `stores` on `io` while the only connection of `pool` is held, waits until one of them waits
// for it, runs `on_waiting`, lets the connection go and runs `io` until every store has ended. Their
// failures in the order given (null: stored; "exception" for one that threw).
inline std::vector<std::optional<std::string>> stores_together(
    net::io_context& io, const db::DbPool& pool, std::vector<net::awaitable<std::optional<std::string>>> stores,
    const std::function<void()>& on_waiting = {}) {
  auto held = run_coro(io, pool.acquire());
  std::vector<std::optional<std::string>> failures(stores.size(), "not ended");
  for (std::size_t i = 0; i < stores.size(); ++i) {
    net::co_spawn(io, std::move(stores[i]), [&failures, i](std::exception_ptr e, std::optional<std::string> f) {
      failures[i] = e ? std::optional<std::string>("exception") : f;
    });
  }
  EXPECT_TRUE(wait_until([&] {
    io.restart();
    io.poll();
    return pool.stats().waiting >= 1;
  })) << "no store came to wait for the connection";
  if (on_waiting) on_waiting();
  held = db::Lease();
  io.restart();
  io.run();
  return failures;
}

}  // namespace brisvane::test
