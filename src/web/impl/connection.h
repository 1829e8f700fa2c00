// What the server and its connections share: a worker's state and the connection session that
// serves the requests of one accepted socket on it.
#pragma once

#include "web/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <thread>

namespace brisvane::web {

namespace impl {

// A connection as its worker sees it; `idle`: between requests, so a graceful stop may close it.
struct ConnEntry {
  beast::tcp_stream* stream;
  bool idle;
};

}  // namespace impl

struct Server::Worker {
  std::shared_ptr<const App> app;
  net::thread_pool* files = nullptr;  // the server's file reads
  std::list<impl::ConnEntry*> conns;  // touched only on this worker's thread
  bool draining = false;              // idem
  net::io_context ctx{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
};

namespace impl {

// Serves the requests of `sock` on `w`'s thread until the connection closes or a handler takes it
// over; `count` is decremented when the connection is closed or handed over.
net::awaitable<void> run_connection(Server::Worker& w, const ServerOptions& opt, std::atomic<std::size_t>& count,
                                    const std::atomic<bool>& stopping, net::ip::tcp::socket sock);

}  // namespace impl

}  // namespace brisvane::web
