// GET /test_inform_shutdown: sends a device's sessions the stop notice for one process id by hand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server_core/app_state.h"
#include "web/http.h"

namespace brisvane::http_server_units::test {

namespace net = boost::asio;

net::awaitable<web::Response> test_inform_shutdown(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::test
