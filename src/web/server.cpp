#include "web/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <list>
#include <optional>

#include <sched.h>
#include <unistd.h>

namespace brisvane::web {

namespace {

using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

unsigned cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

struct ConnEntry {
  beast::tcp_stream* stream;
  bool idle;
};

std::string_view reason_text(Status s) {
  switch (s) {
    case Status::bad_request: return "Bad Request";
    case Status::request_timeout: return "Request Timeout";
    case Status::payload_too_large: return "Payload Too Large";
    case Status::request_header_fields_too_large: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

}  // namespace

struct Server::Worker {
  std::shared_ptr<const App> app;
  net::thread_pool* files = nullptr;  // the server's file reads
  std::list<ConnEntry*> conns;  // touched only on this worker's thread
  bool draining = false;        // idem
  net::io_context ctx{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
};

namespace {

net::awaitable<void> write_error(beast::tcp_stream& stream, Status status, unsigned version) {
  http::response<http::string_body> res{status, version == 10 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(reason_text(status));
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
  (void)ec;
  (void)n;
}

// The status for a client fault while reading a head or body; nullopt: the peer went away.
std::optional<Status> client_fault(const boost::system::error_code& ec, bool got_bytes) {
  if (ec == beast::error::timeout) return got_bytes ? std::optional<Status>(Status::request_timeout) : std::nullopt;
  if (ec == http::error::header_limit) return Status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return Status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted || ec == net::error::broken_pipe ||
      ec == net::error::bad_descriptor)
    return std::nullopt;
  return Status::bad_request;
}

bool expects_continue(const http::request_parser<http::empty_body>& p) {
  auto it = p.get().find(http::field::expect);
  if (it == p.get().end()) return false;
  return to_lower(std::string_view(it->value().data(), it->value().size())) == "100-continue";
}

// The connection's current time limit, on one timer per connection. When the limit passes, the
// pending operation is cancelled (the socket stays open, so the connection can still answer 408).
// Moving the limit later does not touch the timer: it fires at the old time, sees the later limit and
// waits again. So a request on a kept-alive connection costs no timer calls.
class ConnDeadline {
 public:
  explicit ConnDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;
  ~ConnDeadline() { stop(); }

  void set(std::chrono::milliseconds limit) { state_->set(Clock::now() + limit); }
  void clear() { state_->deadline = Clock::time_point::max(); }
  // True when the limit passed and the pending operation was cancelled for it.
  bool fired() const { return state_->fired; }
  // No more cancellations (the socket is about to move or close).
  void stop() { state_->stop(); }

 private:
  using Clock = net::steady_timer::clock_type;
  struct State : std::enable_shared_from_this<State> {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    net::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed_at = Clock::time_point::max();  // expiry of the pending wait; max: none
    bool fired = false;

    void set(Clock::time_point at) {
      deadline = at;
      fired = false;
      if (socket && at < armed_at) arm(at);
    }
    void arm(Clock::time_point at) {
      armed_at = at;
      timer.expires_at(at);  // a pending wait ends with operation_aborted
      timer.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
        if (ec || !self->socket || self->armed_at != at) return;
        self->armed_at = Clock::time_point::max();
        if (self->deadline == Clock::time_point::max()) return;
        if (Clock::now() < self->deadline) {
          self->arm(self->deadline);
          return;
        }
        self->fired = true;
        boost::system::error_code ignored;
        self->socket->cancel(ignored);
      });
    }
    void stop() {
      socket = nullptr;
      deadline = Clock::time_point::max();
      timer.cancel();
    }
  };
  std::shared_ptr<State> state_;
};

// One pread on `pool`; completes on the awaiting coroutine's executor with the byte count (0 at the
// end of the file). A slow disk holds a pool thread, never the worker.
template <class Token>
auto async_pread(net::thread_pool& pool, int fd, char* data, std::size_t size, std::uint64_t offset, Token&& token) {
  return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&pool, fd, data, size, offset](auto handler) {
        auto work = net::make_work_guard(handler);
        net::post(pool, [handler = std::move(handler), work = std::move(work), fd, data, size, offset]() mutable {
          ssize_t n = 0;
          do {
            n = ::pread(fd, data, size, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          boost::system::error_code ec;
          if (n < 0) ec.assign(errno, boost::system::system_category());
          std::size_t got = n < 0 ? 0 : static_cast<std::size_t>(n);
          auto ex = work.get_executor();
          work.reset();
          net::post(ex, [handler = std::move(handler), ec, got]() mutable { std::move(handler)(ec, got); });
        });
      },
      token);
}

constexpr std::size_t FILE_CHUNK = 64 * 1024;

// Writes the file's range after its head in chunks of FILE_CHUNK; each write may take `timeout`. A
// file that ends early is an error: the head promised the length, so the connection has to close.
net::awaitable<boost::system::error_code> write_file_body(beast::tcp_stream& stream, net::thread_pool& files,
                                                          const FileBody& file, ConnDeadline& deadline,
                                                          std::chrono::milliseconds timeout) {
  auto buf = std::make_unique<char[]>(FILE_CHUNK);
  std::uint64_t done = 0;
  while (done < file.length()) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK, file.length() - done));
    auto [re, got] = co_await async_pread(files, file.fd(), buf.get(), want, file.offset() + done, tuple_awaitable);
    if (re) co_return re;
    if (got == 0) co_return net::error::eof;
    deadline.set(timeout);
    auto [we, wn] = co_await net::async_write(stream, net::buffer(buf.get(), got), tuple_awaitable);
    (void)wn;
    if (we) co_return we;
    done += got;
  }
  co_return boost::system::error_code{};
}

// Status line, the response's fields and its Set-Cookie lines.
template <class Body>
void fill_head(http::response<Body>& out, Response& res, bool keep) {
  static_cast<http::fields&>(out) = std::move(res.headers);
  for (const auto& c : res.cookies) out.insert(http::field::set_cookie, c.render());
  out.keep_alive(keep);
}

// The body of a streaming route, read on demand from the connection's buffer and socket. Each read
// may take the body time limit; the limit of the route is the parser's body limit.
class StreamBody final : public BodySource {
 public:
  StreamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
             ConnDeadline& deadline, std::chrono::milliseconds timeout, bool want_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), deadline_(deadline), timeout_(timeout),
        want_continue_(want_continue) {
    // Beast reads at most the buffer's free capacity (512 bytes at least): without room, a large
    // body would arrive in 512-byte reads.
    buffer_.reserve(256 * 1024);
  }

  net::awaitable<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (failure_) {
      ec = failure_;
      co_return 0;
    }
    if (parser_.is_done() || size == 0) co_return 0;
    if (want_continue_) {
      want_continue_ = false;
      http::response<http::empty_body> cont{Status::continue_, parser_.get().version()};
      deadline_.set(timeout_);
      auto [ce, cn] = co_await http::async_write(stream_, cont, tuple_awaitable);
      (void)cn;
      deadline_.clear();
      if (ce) {
        failure_ = ce;
        ec = ce;
        co_return 0;
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = data;
      body.size = size;
      deadline_.set(timeout_);
      auto [e, n] = co_await http::async_read_some(stream_, buffer_, parser_, tuple_awaitable);
      (void)n;
      bool timed_out = deadline_.fired();
      deadline_.clear();
      if (e == http::error::need_buffer) e = {};
      if (e) {
        failure_ = timed_out ? boost::system::error_code(beast::error::timeout) : e;
        ec = failure_;
        co_return 0;
      }
      std::size_t got = size - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  bool is_done() const override { return !failure_ && parser_.is_done(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  ConnDeadline& deadline_;
  std::chrono::milliseconds timeout_;
  bool want_continue_;
  boost::system::error_code failure_;
};

net::awaitable<void> run_connection(Server::Worker& w, const ServerOptions& opt, std::atomic<size_t>& count,
                                    const std::atomic<bool>& stopping, tcp::socket sock) {
  struct Counter {
    std::atomic<size_t>* c;
    ~Counter() {
      if (c) --*c;
    }
  } counter{&count};
  auto app = w.app;
  beast::tcp_stream stream(std::move(sock));
  ConnEntry entry{&stream, true};
  auto listed = w.conns.insert(w.conns.end(), &entry);
  struct Unlist {
    std::list<ConnEntry*>& l;
    std::list<ConnEntry*>::iterator it;
    bool active = true;
    void drop() {
      if (active) l.erase(it);
      active = false;
    }
    ~Unlist() { drop(); }
  } unlist{w.conns, listed};

  boost::system::error_code ec;
  tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  ConnDeadline deadline(stream.socket());
  beast::flat_buffer buffer;
  bool first = true;
  unsigned last_version = 11;

  for (;;) {
    entry.idle = true;
    if (w.draining) break;
    if (!first && buffer.size() == 0) {
      deadline.set(opt.keep_alive);
      auto [e, n] = co_await stream.async_read_some(buffer.prepare(8192), tuple_awaitable);
      if (e) break;
      buffer.commit(n);
      entry.idle = false;
    }
    first = false;

    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    // The head parser would refuse a declared length over its own default limit before the route's
    // limit is known; the route's limit is checked below.
    head.body_limit(boost::none);
    deadline.set(opt.head_timeout);
    auto [he, hn] = co_await http::async_read_header(stream, buffer, head, tuple_awaitable);
    (void)hn;
    bool head_timed_out = deadline.fired();
    deadline.clear();
    entry.idle = false;
    if (he) {
      auto status = head_timed_out ? std::optional<Status>(Status::request_timeout)
                                   : client_fault(he, head.got_some() || buffer.size() > 0);
      if (head_timed_out && !head.got_some() && buffer.size() == 0) status.reset();
      if (status) co_await write_error(stream, *status, last_version);
      break;
    }
    last_version = head.get().version();

    std::string_view target(head.get().target().data(), head.get().target().size());
    std::string_view path = target.substr(0, target.find('?'));
    auto route = app->route_options(head.get().method(), path.empty() ? std::string_view("/") : path);
    std::size_t limit = route.body_limit;
    auto declared = head.content_length();
    if (declared && *declared > limit) {
      co_await write_error(stream, Status::payload_too_large, last_version);
      break;
    }
    bool want_continue = !head.is_done() && expects_continue(head);
    http::request<http::string_body> msg;
    std::optional<http::request_parser<http::buffer_body>> streaming;
    std::optional<StreamBody> source;
    if (route.stream_body) {
      streaming.emplace(std::move(head));
      streaming->body_limit(limit);
      msg.base() = streaming->get().base();
      source.emplace(stream, buffer, *streaming, deadline, opt.body_timeout, want_continue);
    } else {
      if (want_continue) {
        http::response<http::empty_body> cont{Status::continue_, head.get().version()};
        deadline.set(opt.body_timeout);
        auto [ce, cn] = co_await http::async_write(stream, cont, tuple_awaitable);
        (void)cn;
        if (ce) break;
      }
      http::request_parser<http::string_body> parser(std::move(head));
      parser.body_limit(limit);
      if (!parser.is_done()) {
        deadline.set(opt.body_timeout);
        auto [be, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        (void)bn;
        bool body_timed_out = deadline.fired();
        if (be) {
          auto status = body_timed_out ? std::optional<Status>(Status::request_timeout) : client_fault(be, true);
          if (status) co_await write_error(stream, *status, last_version);
          break;
        }
      }
      deadline.clear();
      msg = parser.release();
    }

    Request req;
    req.method = msg.method();
    req.method_text = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.peer = peer;
    bool keep_alive = msg.keep_alive();
    bool is_upgrade = msg.find(http::field::upgrade) != msg.end();
    if (is_upgrade) {
      req.headers = msg.base();
      req.body = msg.body();
      req.raw_head = std::move(msg);
    } else {
      req.body = std::move(msg.body());
      req.headers = std::move(msg.base());
    }
    req.finish_parse();
    if (source) req.body_source = &*source;

    Response res;
    bool failed = false;
    std::string failure;
    try {
      res = co_await app->handle(req);
    } catch (const std::exception& ex) {
      failed = true;
      failure = ex.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (failed) {
      if (opt.on_error) opt.on_error(failure);
      res = Response::text(Status::internal_server_error, "Internal Server Error");
    }

    if (res.upgrade) {
      // An upgraded connection is the handler's from now on; a graceful stop does not wait for it.
      unlist.drop();
      --count;
      counter.c = nullptr;
      deadline.stop();
      co_await res.upgrade(std::move(stream), std::move(req.raw_head));
      co_return;
    }

    // A streamed body the handler did not read to its end leaves the connection unusable.
    bool keep = keep_alive && !w.draining && !stopping.load() && (!source || source->is_done());
    auto code = static_cast<unsigned>(res.status);
    bool has_body = !(code < 200 || code == 204 || code == 304);
    unsigned out_version = req.version == 10 ? 10u : 11u;
    boost::system::error_code we;
    if (res.file && has_body) {
      auto file = std::move(res.file);
      http::response<http::empty_body> out{res.status, out_version};
      fill_head(out, res, keep);
      out.content_length(file->length());
      deadline.set(opt.body_timeout);
      auto [he, hn] = co_await http::async_write(stream, out, tuple_awaitable);
      (void)hn;
      we = he;
      if (!we && req.method != Verb::head)
        we = co_await write_file_body(stream, *w.files, *file, deadline, opt.body_timeout);
    } else {
      http::response<http::string_body> out{res.status, out_version};
      fill_head(out, res, keep);
      if (has_body) out.body() = std::move(res.body);
      if (req.method == Verb::head) {
        auto n = out.body().size();
        out.body().clear();
        out.content_length(n);
      } else {
        out.prepare_payload();
      }
      deadline.set(opt.body_timeout);
      auto [oe, on] = co_await http::async_write(stream, out, tuple_awaitable);
      (void)on;
      we = oe;
    }
    if (!we && source && !source->is_done()) {
      // The client may still be sending the body the handler refused: read a bounded amount of it
      // after the reply, so closing does not reset the connection before the reply is read.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      deadline.set(std::chrono::milliseconds(1000));
      std::size_t drained = 0;
      while (drained < 16 * 1024 * 1024) {
        auto [de, dn] = co_await stream.async_read_some(buffer.prepare(64 * 1024), tuple_awaitable);
        if (de) break;
        drained += dn;
      }
      deadline.clear();
    }
    if (we || !keep) break;
  }
  deadline.stop();
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace

Server::Server(ServerOptions options, AppFactory factory)
    : options_(std::move(options)), factory_(std::move(factory)), file_pool_(std::max(1u, options_.file_threads)) {}

Server::~Server() {
  stop(false);
  if (stopper_.joinable()) stopper_.join();
  if (accept_thread_.joinable()) accept_thread_.join();
  // A file read still under way posts its completion to a worker's io_context: let it land first.
  file_pool_.join();
  // io_contexts go before the application instances (Worker member order).
  workers_.clear();
}

boost::system::error_code Server::bind(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(accept_ctx_);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return ec;
  boost::system::error_code last = net::error::address_in_use;
  bool any = false;
  for (const auto& entry : results) {
    auto acc = std::make_unique<tcp::acceptor>(accept_ctx_);
    boost::system::error_code e;
    acc->open(entry.endpoint().protocol(), e);
    if (!e) acc->set_option(tcp::acceptor::reuse_address(true), e);
    if (!e && entry.endpoint().address().is_v6()) acc->set_option(net::ip::v6_only(true), e);
    if (!e) acc->bind(entry.endpoint(), e);
    if (!e) acc->listen(options_.backlog, e);
    if (e) {
      last = e;
      continue;
    }
    any = true;
    acceptors_.push_back(std::move(acc));
  }
  return any ? boost::system::error_code{} : last;
}

std::vector<net::ip::tcp::endpoint> Server::local_endpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& a : acceptors_) {
    boost::system::error_code ec;
    auto ep = a->local_endpoint(ec);
    if (!ec) out.push_back(ep);
  }
  return out;
}

net::awaitable<void> Server::accept_loop(std::size_t index) {
  auto& acc = *acceptors_[index];
  while (!stopping_) {
    auto& w = *workers_[next_worker_++ % workers_.size()];
    auto [ec, sock] = co_await acc.async_accept(w.ctx, tuple_awaitable);
    if (ec) {
      if (ec == net::error::operation_aborted || stopping_ || !acc.is_open()) break;
      // Out of descriptors or a connection reset before accept: pause briefly, keep accepting.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(20));
      auto [pe] = co_await pause.async_wait(tuple_awaitable);
      (void)pe;
      continue;
    }
    boost::system::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);
    ++connections_;
    net::co_spawn(w.ctx, run_connection(w, options_, connections_, stopping_, tcp::socket(std::move(sock))),
                  [this](std::exception_ptr e) {
                    if (!e || !options_.on_error) return;
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      options_.on_error(ex.what());
                    } catch (...) {
                    }
                  });
  }
}

net::awaitable<void> Server::run() {
  if (started_) co_return;
  started_ = true;
  auto ex = co_await net::this_coro::executor;
  auto waiter = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // Tracked until the post has returned (the run may otherwise end and its context go away while
    // the stopping thread is still inside the post).
    wake_ = [waiter, ex] {
      net::post(net::prefer(ex, net::execution::outstanding_work.tracked), [waiter] { waiter->cancel(); });
    };
  }
  struct ClearWake {
    Server* s;
    ~ClearWake() {
      std::lock_guard lock(s->mutex_);
      s->wake_ = nullptr;
    }
  } clear{this};

  std::unique_lock start_lock(mutex_);
  if (!stopping_) {
    unsigned n = options_.workers ? options_.workers : cpu_count();
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      w->guard.emplace(net::make_work_guard(w->ctx));
      w->files = &file_pool_;
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw, &ready] {
        raw->app = factory_();
        ready.count_down();
        raw->ctx.run();
      });
    }
    ready.wait();
    for (std::size_t i = 0; i < acceptors_.size(); ++i)
      net::co_spawn(accept_ctx_, accept_loop(i), [](std::exception_ptr) {});
    accept_thread_ = std::thread([this] { accept_ctx_.run(); });
  }
  start_lock.unlock();
  while (!done_) {
    auto [ec] = co_await waiter->async_wait(tuple_awaitable);
    (void)ec;
  }
}

void Server::stop(bool graceful) {
  std::lock_guard lock(mutex_);
  if (!graceful) immediate_ = true;
  if (stopping_.exchange(true)) return;
  stopper_ = std::thread([this, graceful] { finish(graceful); });
}

void Server::finish(bool graceful) {
  net::post(accept_ctx_, [this] {
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->close(ec);
    }
  });
  if (accept_thread_.joinable()) accept_thread_.join();
  if (graceful) {
    for (auto& w : workers_) {
      Worker* raw = w.get();
      net::post(raw->ctx, [raw] {
        raw->draining = true;
        for (auto* c : raw->conns)
          if (c->idle) {
            boost::system::error_code ec;
            c->stream->socket().close(ec);
          }
      });
    }
    auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
    while (connections_.load() > 0 && !immediate_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  done_ = true;
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

}  // namespace brisvane::web
