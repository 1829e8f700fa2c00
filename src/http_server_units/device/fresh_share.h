// Shares one reply among concurrent identical requests without ever answering from before a request
// arrived: a request joins the next production of its key, which starts only after the running one
// (if any) has ended, and every request that joined it gets a copy of its reply.
#pragma once

#include "web/http.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brisvane::http_server_units::device {

namespace net = boost::asio;

class FreshShare {
 public:
  using Produce = std::function<net::awaitable<web::Response>()>;

  // The reply of a production of `key` that starts after this call began (the caller's `produce`
  // or that of another caller of the same key, which must give the same reply). Productions run
  // as tasks of their own, so a caller that goes away leaves the others served.
  net::awaitable<web::Response> get(std::string key, Produce produce);

 private:
  struct Waiter;
  struct Flight;
  struct Slot {
    bool running = false;
    std::shared_ptr<Flight> next;  // the requests waiting for the production after the running one
  };

  net::awaitable<void> run(std::string key, std::shared_ptr<Flight> flight);

  std::mutex mutex_;
  std::map<std::string, Slot> slots_;  // only keys with a production running
};

}  // namespace brisvane::http_server_units::device
