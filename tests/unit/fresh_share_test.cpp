// Shared listing replies: requests that arrive while a production runs are not answered with it but
// share the next one, so no reply predates its request.
#include "http_server_units/device/fresh_share.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace net = boost::asio;
namespace device = brisvane::http_server_units::device;
namespace web = brisvane::web;

TEST(FreshShare, ArrivalsDuringAProductionShareTheNextOne) {
  net::io_context io;
  net::experimental::channel<void(boost::system::error_code)> gate(io, 0);
  int productions = 0;
  device::FreshShare share;
  auto produce = [&]() -> net::awaitable<web::Response> {
    int n = ++productions;
    co_await gate.async_receive(net::use_awaitable);
    co_return web::Response::json(web::Status::ok, std::to_string(n));
  };
  std::optional<std::string> a, b, c, other;
  auto request = [&](std::string key, std::optional<std::string>& out) {
    net::co_spawn(io, share.get(std::move(key), produce), [&out](std::exception_ptr e, web::Response r) {
      out = e ? std::string("error") : r.body;
    });
    io.poll();
  };
  auto open_gate = [&] {
    ASSERT_TRUE(gate.try_send(boost::system::error_code{}));
    io.poll();
  };

  request("k", a);
  EXPECT_EQ(productions, 1);
  request("k", b);
  request("k", c);
  request("other", other);
  EXPECT_EQ(productions, 2) << "b and c wait for the next production of k; another key runs at once";

  open_gate();  // the first production of k
  EXPECT_EQ(a, "1");
  EXPECT_FALSE(b) << "b arrived after the production it would reuse had started";
  EXPECT_EQ(productions, 3);
  open_gate();  // the one of "other"
  open_gate();  // the second one of k, shared by b and c
  EXPECT_EQ(other, "2");
  EXPECT_EQ(b, "3");
  EXPECT_EQ(c, "3");
  EXPECT_EQ(productions, 3);
}
