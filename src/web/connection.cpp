#include "web/impl/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

#include <unistd.h>

namespace brisvane::web::impl {

namespace {

using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

std::string_view reason_text(Status s) {
  switch (s) {
    case Status::bad_request: return "Bad Request";
    case Status::request_timeout: return "Request Timeout";
    case Status::payload_too_large: return "Payload Too Large";
    case Status::request_header_fields_too_large: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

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

// The session of one accepted connection: reads a request head, its body (whole, or streamed to a
// streaming route), calls the application and writes its response, as long as the connection is
// kept alive. Lives on its worker's thread, in the frame of run_connection.
class Connection {
 public:
  Connection(Server::Worker& w, const ServerOptions& opt, std::atomic<std::size_t>& count,
             const std::atomic<bool>& stopping, tcp::socket sock)
      : w_(w), opt_(opt), stopping_(stopping), counter_{&count}, app_(w.app), stream_(std::move(sock)),
        entry_{&stream_, true}, unlist_{w.conns, w.conns.insert(w.conns.end(), &entry_)},
        peer_(remote_endpoint(stream_)), deadline_(stream_.socket()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  net::awaitable<void> run();

 private:
  enum class Next { keep_going, close, handed_over };
  using HeadParser = http::request_parser<http::empty_body>;
  using Message = http::request<http::string_body>;

  static tcp::endpoint remote_endpoint(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    return stream.socket().remote_endpoint(ec);
  }

  net::awaitable<bool> await_next_request();
  net::awaitable<Next> serve_request();
  net::awaitable<bool> read_head(HeadParser& head);
  net::awaitable<std::optional<Message>> read_whole_body(HeadParser& head, std::size_t limit, bool want_continue);
  Request make_request(Message msg) const;
  net::awaitable<Response> call_handler(Request& req);
  net::awaitable<void> hand_over(Response& res, Request& req);
  bool keeps_alive(bool requested, const StreamBody* source) const;
  net::awaitable<boost::system::error_code> write_response(Response& res, const Request& req, bool keep);
  net::awaitable<void> drain_refused_body();
  void close();

  struct Counter {
    std::atomic<std::size_t>* c;
    ~Counter() {
      if (c) --*c;
    }
  };
  struct Unlist {
    std::list<ConnEntry*>& l;
    std::list<ConnEntry*>::iterator it;
    bool active = true;
    void drop() {
      if (active) l.erase(it);
      active = false;
    }
    ~Unlist() { drop(); }
  };

  Server::Worker& w_;
  const ServerOptions& opt_;
  const std::atomic<bool>& stopping_;
  // Declared so that the count goes down last, once the socket is closed and unlisted.
  Counter counter_;
  std::shared_ptr<const App> app_;
  beast::tcp_stream stream_;
  ConnEntry entry_;
  Unlist unlist_;
  tcp::endpoint peer_;
  ConnDeadline deadline_;
  beast::flat_buffer buffer_;
  unsigned last_version_ = 11;
};

net::awaitable<void> Connection::run() {
  for (bool first = true;; first = false) {
    entry_.idle = true;
    if (w_.draining) break;
    if (!first && buffer_.size() == 0) {
      bool more = co_await await_next_request();
      if (!more) break;
    }
    Next next = co_await serve_request();
    if (next == Next::handed_over) co_return;
    if (next == Next::close) break;
  }
  close();
}

// The keep-alive wait: false when the connection ended (or stayed idle too long) before a byte came.
net::awaitable<bool> Connection::await_next_request() {
  deadline_.set(opt_.keep_alive);
  auto [e, n] = co_await stream_.async_read_some(buffer_.prepare(8192), tuple_awaitable);
  if (e) co_return false;
  buffer_.commit(n);
  entry_.idle = false;
  co_return true;
}

net::awaitable<Connection::Next> Connection::serve_request() {
  HeadParser head;
  bool has_head = co_await read_head(head);
  if (!has_head) co_return Next::close;
  last_version_ = head.get().version();

  std::string_view target(head.get().target().data(), head.get().target().size());
  std::string_view path = target.substr(0, target.find('?'));
  auto route = app_->route_options(head.get().method(), path.empty() ? std::string_view("/") : path);
  std::size_t limit = route.body_limit;
  auto declared = head.content_length();
  if (declared && *declared > limit) {
    co_await write_error(stream_, Status::payload_too_large, last_version_);
    co_return Next::close;
  }
  bool want_continue = !head.is_done() && expects_continue(head);
  Message msg;
  // A streaming route reads its body through `source` while the handler runs.
  std::optional<http::request_parser<http::buffer_body>> streaming;
  std::optional<StreamBody> source;
  if (route.stream_body) {
    streaming.emplace(std::move(head));
    streaming->body_limit(limit);
    msg.base() = streaming->get().base();
    source.emplace(stream_, buffer_, *streaming, deadline_, opt_.body_timeout, want_continue);
  } else {
    auto whole = co_await read_whole_body(head, limit, want_continue);
    if (!whole) co_return Next::close;
    msg = std::move(*whole);
  }

  bool keep_alive = msg.keep_alive();
  Request req = make_request(std::move(msg));
  if (source) req.body_source = &*source;
  Response res = co_await call_handler(req);
  if (res.upgrade) {
    co_await hand_over(res, req);
    co_return Next::handed_over;
  }

  bool keep = keeps_alive(keep_alive, source ? &*source : nullptr);
  auto we = co_await write_response(res, req, keep);
  if (!we && source && !source->is_done()) co_await drain_refused_body();
  co_return (we || !keep) ? Next::close : Next::keep_going;
}

// False when no request follows: the peer went away or a client fault was answered.
net::awaitable<bool> Connection::read_head(HeadParser& head) {
  head.header_limit(static_cast<std::uint32_t>(opt_.header_limit));
  // The head parser would refuse a declared length over its own default limit before the route's
  // limit is known; the route's limit is checked after the head.
  head.body_limit(boost::none);
  deadline_.set(opt_.head_timeout);
  auto [he, hn] = co_await http::async_read_header(stream_, buffer_, head, tuple_awaitable);
  (void)hn;
  bool head_timed_out = deadline_.fired();
  deadline_.clear();
  entry_.idle = false;
  if (!he) co_return true;
  auto status = head_timed_out ? std::optional<Status>(Status::request_timeout)
                               : client_fault(he, head.got_some() || buffer_.size() > 0);
  if (head_timed_out && !head.got_some() && buffer_.size() == 0) status.reset();
  if (status) co_await write_error(stream_, *status, last_version_);
  co_return false;
}

// The body of a non-streaming route, read whole (after the 100 Continue the client waits for);
// nullopt when the connection has to close.
net::awaitable<std::optional<Connection::Message>> Connection::read_whole_body(HeadParser& head, std::size_t limit,
                                                                               bool want_continue) {
  if (want_continue) {
    http::response<http::empty_body> cont{Status::continue_, head.get().version()};
    deadline_.set(opt_.body_timeout);
    auto [ce, cn] = co_await http::async_write(stream_, cont, tuple_awaitable);
    (void)cn;
    if (ce) co_return std::nullopt;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(limit);
  if (!parser.is_done()) {
    deadline_.set(opt_.body_timeout);
    auto [be, bn] = co_await http::async_read(stream_, buffer_, parser, tuple_awaitable);
    (void)bn;
    bool body_timed_out = deadline_.fired();
    if (be) {
      auto status = body_timed_out ? std::optional<Status>(Status::request_timeout) : client_fault(be, true);
      if (status) co_await write_error(stream_, *status, last_version_);
      co_return std::nullopt;
    }
  }
  deadline_.clear();
  co_return parser.release();
}

Request Connection::make_request(Message msg) const {
  Request req;
  req.method = msg.method();
  req.method_text = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.peer = peer_;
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
  return req;
}

// A handler's exception is reported through on_error and answered 500.
net::awaitable<Response> Connection::call_handler(Request& req) {
  Response res;
  bool failed = false;
  std::string failure;
  try {
    res = co_await app_->handle(req);
  } catch (const std::exception& ex) {
    failed = true;
    failure = ex.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  if (failed) {
    if (opt_.on_error) opt_.on_error(failure);
    res = Response::text(Status::internal_server_error, "Internal Server Error");
  }
  co_return res;
}

// An upgraded connection is the handler's from now on; a graceful stop does not wait for it.
net::awaitable<void> Connection::hand_over(Response& res, Request& req) {
  unlist_.drop();
  --*counter_.c;
  counter_.c = nullptr;
  deadline_.stop();
  co_await res.upgrade(std::move(stream_), std::move(req.raw_head));
}

// Whether the connection serves another request after this response; decided after the handler,
// since a stop may have begun while it ran.
bool Connection::keeps_alive(bool requested, const StreamBody* source) const {
  // A streamed body the handler did not read to its end leaves the connection unusable.
  return requested && !w_.draining && !stopping_.load() && (!source || source->is_done());
}

net::awaitable<boost::system::error_code> Connection::write_response(Response& res, const Request& req, bool keep) {
  auto code = static_cast<unsigned>(res.status);
  bool has_body = !(code < 200 || code == 204 || code == 304);
  unsigned out_version = req.version == 10 ? 10u : 11u;
  boost::system::error_code we;
  if (res.file && has_body) {
    auto file = std::move(res.file);
    http::response<http::empty_body> out{res.status, out_version};
    fill_head(out, res, keep);
    out.content_length(file->length());
    deadline_.set(opt_.body_timeout);
    auto [he, hn] = co_await http::async_write(stream_, out, tuple_awaitable);
    (void)hn;
    we = he;
    if (!we && req.method != Verb::head)
      we = co_await write_file_body(stream_, *w_.files, *file, deadline_, opt_.body_timeout);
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
    deadline_.set(opt_.body_timeout);
    auto [oe, on] = co_await http::async_write(stream_, out, tuple_awaitable);
    (void)on;
    we = oe;
  }
  co_return we;
}

// The client may still be sending the body the handler refused: read a bounded amount of it after
// the reply, so closing does not reset the connection before the reply is read.
net::awaitable<void> Connection::drain_refused_body() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  deadline_.set(std::chrono::milliseconds(1000));
  std::size_t drained = 0;
  while (drained < 16 * 1024 * 1024) {
    auto [de, dn] = co_await stream_.async_read_some(buffer_.prepare(64 * 1024), tuple_awaitable);
    if (de) break;
    drained += dn;
  }
  deadline_.clear();
}

void Connection::close() {
  boost::system::error_code ec;
  deadline_.stop();
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace

net::awaitable<void> run_connection(Server::Worker& w, const ServerOptions& opt, std::atomic<std::size_t>& count,
                                    const std::atomic<bool>& stopping, tcp::socket sock) {
  Connection conn(w, opt, count, stopping, std::move(sock));
  co_await conn.run();
}

}  // namespace brisvane::web::impl
