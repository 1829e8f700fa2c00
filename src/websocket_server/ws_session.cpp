#include "websocket_server/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "logs/logs.h"
#include "mqtt_server/passthrough.h"
#include "pub_vars/mqtt_publish.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"

namespace brisvane::websocket_server {

namespace {

namespace websocket = beast::websocket;
using nlohmann::json;

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Looked up once: the lookup takes the registry's lock, which every worker would share per line.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
}

std::string close_reason_debug(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "None";
  std::string description = cr.reason.empty() ? "None" : "Some(" + json(std::string(cr.reason.data(), cr.reason.size())).dump() + ")";
  return fmt::format("Some(CloseReason {{ code: {}, description: {} }})", static_cast<unsigned>(cr.code), description);
}

// A valid upgrade: GET over HTTP/1.1 with Connection: upgrade, Upgrade: websocket, a key and version 13.
std::optional<std::string> upgrade_fault(const web::Request& req) {
  if (!websocket::is_upgrade(req.raw_head)) return "not a WebSocket upgrade request";
  auto key = req.header("Sec-WebSocket-Key");
  if (!key || key->empty() || key->size() > 24) return "missing or invalid Sec-WebSocket-Key";
  auto version = req.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return "unsupported Sec-WebSocket-Version";
  return std::nullopt;
}

// Set once the stop began: no session handles a further frame (and none starts: see live()).
std::atomic<bool> INTAKE_STOPPED{false};

struct LiveSession {
  net::any_io_executor ex;
  std::weak_ptr<ActorAttendanceSession> session;
};

// Sessions by address, each with the executor it runs on. Only weak references: a session is
// destroyed on its own worker, never by a thread that goes through the set. Thread-safe.
class SessionSet {
 public:
  // Lists `s` (anew when it is listed already); false once the set is closed.
  bool add(const std::shared_ptr<ActorAttendanceSession>& s, net::any_io_executor ex) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    sessions_.insert_or_assign(s.get(), LiveSession{std::move(ex), s});
    count_.store(sessions_.size());
    return true;
  }
  void remove(const ActorAttendanceSession* s) {
    std::lock_guard lock(mutex_);
    sessions_.erase(s);
    count_.store(sessions_.size());
  }
  // From now on nothing is added.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<LiveSession> list() const {
    std::lock_guard lock(mutex_);
    return entries();
  }
  std::size_t size() const { return count_.load(); }

 private:
  std::vector<LiveSession> entries() const {  // under the lock
    std::vector<LiveSession> out;
    out.reserve(sessions_.size());
    for (const auto& [key, entry] : sessions_) out.push_back(entry);
    return out;
  }

  mutable std::mutex mutex_;
  std::unordered_map<const ActorAttendanceSession*, LiveSession> sessions_;
  std::atomic<std::size_t> count_{0};
  bool closed_ = false;
};

// Every session from its start to its end, for the stop (closed when the stop begins).
SessionSet& live() {
  static auto* set = new SessionSet;  // outlives every session, whatever the order of static destruction
  return *set;
}

// Runs `f` on each session's own executor.
template <class F>
void post_to_each(const std::vector<LiveSession>& sessions, F f) {
  for (const auto& entry : sessions) {
    net::post(entry.ex, [weak = entry.session, f] {
      if (auto s = weak.lock()) f(*s);
    });
  }
}

// Polls `done` until it holds or `bound` has passed; the last answer.
template <class Pred>
bool wait_blocking(Pred done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits while answered tasks are left and one of them has finished within `stall`, for `hard` at
// most; how long it waited when it gave up.
std::optional<std::chrono::milliseconds> wait_for_answered_work_blocking(const SessionStopBounds& bounds) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto last_progress = start;
  std::size_t finished = answered_tasks_finished();
  while (answered_tasks_in_flight() != 0) {
    const auto now = clock::now();
    if (const std::size_t f = answered_tasks_finished(); f != finished) {
      finished = f;
      last_progress = now;
    }
    if (now - last_progress >= bounds.stall || now - start >= bounds.hard) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The line of a stop that gives up on answered tasks: how many, and each one's identity (the oldest
// ones, up to a cap).
std::string unfinished_work_line(std::chrono::milliseconds waited) {
  constexpr std::size_t NAMED = 20;
  const UnfinishedWork left = unfinished_answered_work(NAMED);
  std::string line = fmt::format("Stop: {} answered stores left unfinished after {} ms", left.count, waited.count());
  const char* sep = ": ";
  for (const auto& w : left.first) {
    line += fmt::format("{}{} device_id={} script_name={} serial={}", sep, kind_name(w.kind), logs::esc(w.device_id),
                        w.script_name ? logs::esc(*w.script_name) : std::string("-"), logs::esc(w.serial));
    sep = "; ";
  }
  if (left.count > left.first.size()) line += fmt::format("; and {} more", left.count - left.first.size());
  return line;
}

// The statistic of a frame that was read once already. A store waiting for its turn keeps the
// frame's text rather than the parsed content, which takes several times the text's size.
std::optional<WSClientStatistics> read_statistic_again(const std::string& text) {
  JsonRead json_read = parse_json_text(text);
  if (!json_read.parsed) return std::nullopt;
  MessageRead read = read_ws_client_message(*json_read.parsed, text);
  if (!read.message) return std::nullopt;
  auto* statistic = std::get_if<WSClientStatistics>(&*read.message);
  if (!statistic) return std::nullopt;
  return std::move(*statistic);
}

bool is_protocol_error(const boost::system::error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
         ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed;
}

net::awaitable<void> serve(beast::tcp_stream stream, http::request<http::string_body> head, std::string id,
                           db::DbPool pool, task_manager::SharedTaskManager tm, bool require_auth) {
  auto session =
      std::make_shared<ActorAttendanceSession>(std::move(stream), std::move(id), std::move(pool), std::move(tm), require_auth);
  co_await session->run(std::move(head));
}

}  // namespace

ActorAttendanceSession::ActorAttendanceSession(beast::tcp_stream stream, std::string id, db::DbPool pool,
                                               task_manager::SharedTaskManager tm, bool require_auth)
    : ex_(stream.get_executor()),
      ws_(std::move(stream)),
      id_(std::move(id)),
      pool_(std::move(pool)),
      tm_(std::move(tm)),
      require_auth_(require_auth),
      writer_wake_(ex_),
      reader_wake_(ex_) {}

ActorAttendanceSession::~ActorAttendanceSession() { live().remove(this); }

std::string ActorAttendanceSession::debug() const {
  return fmt::format("ActorAttendanceSession {{ id: {}, user_token: {} }}", json(id_).dump(),
                     json(logs::mask(user_token_)).dump());
}

net::awaitable<void> ActorAttendanceSession::run(http::request<http::string_body> head) {
  if (!live().add(shared_from_this(), ex_)) {
    stop();  // the service is stopping
    co_return;
  }
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws_.read_message_max(MESSAGE_LIMIT);
  ws_.auto_fragment(false);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) on_close_frame();
  });
  auto [ec] = co_await ws_.async_accept(head, tuple_awaitable);
  if (ec) {
    log()->debug("socket_handler resp is Err({})", logs::esc(ec.message()));
    log()->error("WebSocket连接建立失败，程序将退出！");
    co_return;
  }
  log()->debug("socket_handler resp is Ok(101 Switching Protocols)");
  spawn(ex_, "ws_session_writer", write_loop());
  co_await read_loop();
}

net::awaitable<void> ActorAttendanceSession::read_loop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    co_await wait_for_room();
    if (ended_) {
      end_session(false);
      co_return;
    }
    buffer.clear();
    if (buffer.capacity() > 16384) buffer.shrink_to_fit();
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    last_frame_bytes_ = n;
    if (ec) {
      // After a close frame of ours the read may end as aborted: the close handshake is over.
      if (ec == websocket::error::closed || close_started_) {
        end_session(false);
      } else if (!ended_ && is_protocol_error(ec)) {
        log()->info("WebSocket error: {}", logs::esc(ec.message()));
        end_session(true);
      } else {
        end_session(false);
      }
      co_return;
    }
    // Once the stop began, frames are dropped unanswered (the close handshake still needs the reads).
    if (INTAKE_STOPPED.load()) continue;
    if (ws_.got_text()) {
      on_text(beast::buffers_to_string(buffer.data()));
    } else {
      queue_frame(true, beast::buffers_to_string(buffer.data()));
    }
  }
}

net::awaitable<void> ActorAttendanceSession::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    while (outbox_.empty() && !ended_ && !going_away_) {
      writer_wake_.expires_at(net::steady_timer::time_point::max());
      auto [wec] = co_await writer_wake_.async_wait(tuple_awaitable);
      (void)wec;
    }
    if (ended_) break;
    if (outbox_.empty()) {
      // Going away, every answer queued before is written.
      if (!close_started_) {
        close_started_ = true;
        auto [cec] = co_await ws_.async_close(websocket::close_code::going_away, tuple_awaitable);
        if (cec) stop();
      }
      break;
    }
    Frame frame = std::move(outbox_.front());
    outbox_.pop_front();
    ws_.binary(frame.binary);
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(net::buffer(frame.data), tuple_awaitable);
    (void)n;
    writing_ = false;
    --queued_;
    queued_bytes_ -= frame.data.size();
    if (ec) {
      stop();
      break;
    }
  }
  queued_ -= outbox_.size();
  outbox_.clear();
  queued_bytes_ = 0;
}

std::optional<std::string> ActorAttendanceSession::try_deliver(std::string text) {
  if (ended_) return std::string("the WebSocket session has ended");
  if (queued_.fetch_add(1) >= DELIVERY_LIMIT) {
    --queued_;
    return fmt::format("the WebSocket session's queue is full ({} frames)", DELIVERY_LIMIT);
  }
  net::post(ex_, [self = shared_from_this(), text = std::move(text)]() mutable {
    log()->debug("Someone message will be delivered");
    if (self->ended_) {
      --self->queued_;
      return;
    }
    self->queued_bytes_ += text.size();
    self->outbox_.push_back({false, std::move(text)});
    self->writer_wake_.cancel();
  });
  return std::nullopt;
}

void ActorAttendanceSession::queue_frame(bool binary, std::string data) {
  if (ended_) return;
  const std::size_t frames = queued_.fetch_add(1);
  if (frames >= OUTBOX_LIMIT || queued_bytes_ + data.size() > OUTBOX_BYTES_LIMIT) {
    --queued_;
    log()->warn("WebSocket客户端未读取回复，发送队列已满（{}帧，{}字节），关闭会话: {}", frames, queued_bytes_,
                logs::esc(id_));
    stop();
    return;
  }
  queued_bytes_ += data.size();
  outbox_.push_back({binary, std::move(data)});
  writer_wake_.cancel();
}

// Called by the stream when a close frame arrives, before it would answer with the code alone: the
// request is logged now (the connection may stay open long after), the answer carries the client's
// code and reason, and the stream then finishes the close handshake.
void ActorAttendanceSession::on_close_frame() {
  log()->info("Received close request from client: {}", logs::esc(close_reason_debug(ws_.reason())));
  if (ended_ || close_started_) return;
  close_started_ = true;
  const websocket::close_reason reason = ws_.reason();
  ws_.async_close(reason, [self = shared_from_this()](boost::system::error_code) {});
}

// Back-pressure: a client that sends faster than its rows are stored waits for them. Its own stores
// wake it when they end. For the process-wide share it waits in the share's queue, oldest first: a
// release wakes the oldest ones as far as the room covers them, and a spurious wake keeps its place.
// It is queued before it looks again, so no release goes unseen; the timer is only a safety net.
net::awaitable<void> ActorAttendanceSession::wait_for_room() {
  auto self = shared_from_this();
  for (;;) {
    if (is_reading_stopped()) break;
    if (is_full()) {
      reader_wake_.expires_at(net::steady_timer::time_point::max());
    } else if (take_share_turn(self, ex_, last_frame_bytes_)) {
      co_return;
    } else {
      reader_wake_.expires_after(std::chrono::seconds(1));
    }
    auto [ec] = co_await reader_wake_.async_wait(tuple_awaitable);
    if (!ec) serve_share_queue();
  }
  leave_share_queue(*this);
}

bool ActorAttendanceSession::is_reading_stopped() const { return ended_ || INTAKE_STOPPED.load(); }

bool ActorAttendanceSession::is_full() const { return tasks_ >= TASK_LIMIT || held_bytes_ > HELD_BYTES_LIMIT; }

void ActorAttendanceSession::wake_reader() { reader_wake_.cancel(); }

void ActorAttendanceSession::go_away() {
  if (ended_) return;
  going_away_ = true;
  writer_wake_.cancel();
}

void ActorAttendanceSession::reply(std::optional<std::string> serial, std::int16_t ret, std::string msg) {
  WSDefaultResponse response{std::move(serial), ret, std::move(msg)};
  queue_frame(false, response.to_text());
}

void ActorAttendanceSession::stop() {
  if (ended_.exchange(true)) return;
  live().remove(this);
  writer_wake_.cancel();
  reader_wake_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void ActorAttendanceSession::end_session(bool by_protocol_error) {
  if (!by_protocol_error) log()->info("WebSocket connection finished");
  stop();
  (void)close_session(pool_, user_token_, tm_);
  if (tm_) {
    std::shared_lock lock(tm_->rw_lock);
    for (const auto& key : registered_keys_) tm_->ws_sessions.remove_if_same(key, this);
  }
  log()->info("WebSocket client closed, remove user_token: {}", logs::mask(user_token_));
}

void ActorAttendanceSession::note_registered(const std::string& key) {
  authorised_ = true;
  if (std::find(registered_keys_.begin(), registered_keys_.end(), key) == registered_keys_.end()) {
    registered_keys_.push_back(key);
  }
  // A registration that arrives after the end must not outlive the session.
  if (ended_ && tm_) {
    std::shared_lock lock(tm_->rw_lock);
    tm_->ws_sessions.remove_if_same(key, this);
  }
}

TaskTicket ActorAttendanceSession::ticket(AnsweredWork what, std::size_t bytes) {
  ++tasks_;
  held_bytes_ += bytes;
  auto self = shared_from_this();
  return answered_work_ticket(std::move(what), bytes, [self, bytes] {
    net::post(self->ex_, [self, bytes] {
      --self->tasks_;
      self->held_bytes_ -= bytes;
      self->reader_wake_.cancel();
    });
  });
}

void ActorAttendanceSession::on_text(std::string text) {
  const auto& lg = log();
  JsonRead json_read = parse_json_text(text);
  const ParsedJson* parsed = json_read.parsed ? &*json_read.parsed : nullptr;
  if (lg->should_log(spdlog::level::debug)) {
    lg->debug("收到WebSocket消息: {}", logs::esc(masked_frame_text(text, parsed)));
  }
  if (parsed && MQTT_CONNECTED.load()) copy_frame_to_cloud(parsed->value);

  MessageRead read = parsed ? read_ws_client_message(*parsed, text) : MessageRead{std::nullopt, json_read.error};
  if (!read.message) {
    lg->warn("解析WebSocket消息失败: {}, 原始消息: {}", logs::esc(read.error), logs::esc(masked_frame_text(text, parsed)));
    reply(std::nullopt, -1, "不支持的消息类型: " + read.error);
    return;
  }
  WsClientMessage& message = *read.message;
  if (lg->should_log(spdlog::level::debug)) lg->debug("成功解析WebSocket消息: {}", logs::esc(debug_form(message)));

  // Writes need an authorised session unless the setting opens them.
  const bool refused = require_auth_ && !authorised_;
  auto refuse = [&](const std::string& serial) { reply(serial, -1, "未授权的WebSocket会话"); };

  using Kind = AnsweredWork::Kind;
  if (auto* auth = std::get_if<pub_func::WSAuthorizeRequest>(&message)) {
    AnsweredWork what{Kind::authorisation, id_, std::nullopt, auth->account_no};
    id_ = auth->account_no;
    user_token_ = auth->user_token;
    // A check is a pool user like a store: it counts against the session's share and its tasks.
    auto task = [](std::string account_no, std::string token, db::DbPool pool, task_manager::SharedTaskManager tm,
                   std::shared_ptr<ActorAttendanceSession> self, TaskTicket) -> net::awaitable<void> {
      auto slot = co_await self->stores_->take();
      co_await handle_ws_auth(std::move(account_no), std::move(token), std::move(pool), std::move(tm), self);
    };
    TaskTicket held = ticket(std::move(what), text.size());
    spawn(ex_, "handle_ws_auth",
          task(auth->account_no, auth->user_token, pool_, tm_, shared_from_this(), std::move(held)));
  } else if (auto* report = std::get_if<WSClientReport>(&message)) {
    if (refused) return refuse(report->serial);
    lg->info("收到客户端上报信息: {}", logs::esc(debug_form(*report)));
    if (!reports_) reports_ = std::make_shared<ReportWriter>(pool_, ex_);
    TaskTicket held = ticket({Kind::report, report->client_id, report->script_name, report->serial}, text.size());
    if (auto failure = handle_report_content(*report, pool_, ex_, std::move(held), reports_.get())) {
      lg->error("处理报告内容失败: {}", logs::esc(*failure));
    }
    reply(report->serial, 0, "收到客户端上报信息: " + report->style_name);
  } else if (auto* action = std::get_if<WSActionResponse>(&message)) {
    lg->info("收到客户端动作请求: {}", logs::esc(debug_form(*action)));
  } else if (auto* statistic = std::get_if<WSClientStatistics>(&message)) {
    if (refused) return refuse(statistic->serial);
    std::string serial = statistic->serial;
    AnsweredWork what{Kind::statistic, statistic->device_id, statistic->script_name, serial};
    const Arrival arrival = take_arrival(pool_);
    auto task = [](db::DbPool pool, std::string frame, Arrival arrival, std::shared_ptr<StoreSlots> slots,
                   TaskTicket) -> net::awaitable<void> {
      auto slot = co_await slots->take();
      std::optional<WSClientStatistics> s = read_statistic_again(frame);
      frame = std::string();
      if (!s) {
        log()->error("处理统计信息失败: {}", "the statistic no longer reads");
        co_return;
      }
      auto failure = co_await handle_report_statistic(std::move(pool), std::move(*s), arrival);
      if (failure) log()->error("处理统计信息失败: {}", logs::esc(*failure));
    };
    const std::size_t bytes = text.size();
    spawn(ex_, "handle_report_statistic",
          task(pool_, std::move(text), arrival, stores_, ticket(std::move(what), bytes)));
    reply(std::move(serial), 0, "统计信息已接收并处理");
  } else if (auto* request = std::get_if<WSClientRequest>(&message)) {
    if (refused) return refuse(request->serial);
    AnsweredWork what{Kind::request, request->device_id, request->script_name, request->serial};
    handle_client_request(*request, pool_, tm_, ex_, ticket(std::move(what), text.size()), stores_);
    reply(request->serial, 0, "客户端请求已记录");
  }
}

net::awaitable<web::Response> socket_handler(web::Request& req, const http_server::AppState& app) {
  const std::string id = req.peer_address();
  log()->debug("请求{}:{}进来了，其唯一id是：{}\n", req.peer_ip(), req.peer.port(), id);
  if (auto fault = upgrade_fault(req)) {
    log()->debug("socket_handler resp is Err({})", *fault);
    log()->error("WebSocket连接建立失败，程序将退出！");
    co_return web::Response::raw(web::Status::internal_server_error, "");
  }
  const bool require_auth = RUN_PARAMS().read([](const SRunParam& p) { return p.ws_require_auth; });
  web::Response res(web::Status::switching_protocols);
  db::DbPool pool = app.db;
  task_manager::SharedTaskManager tm = app.tasks;
  res.upgrade = [id, pool, tm, require_auth](beast::tcp_stream stream, http::request<http::string_body> head) {
    return serve(std::move(stream), std::move(head), id, pool, tm, require_auth);
  };
  co_return res;
}

void copy_frame_to_cloud(const json& value) {
  json data = value;
  mask_message_token(data);
  json envelope = json::object();
  envelope["cmd"] = "passthrough";
  envelope["data"] = std::move(data);
  auto ctx = mqtt_publish_ctx();
  if (!ctx) {
    log()->warn("WebSocket透传到MQTT失败: MQTT未初始化");
    return;
  }
  std::string text;
  try {
    text = envelope.dump();
  } catch (const std::exception& e) {
    log()->warn("WebSocket透传到MQTT失败: {}", logs::esc(e.what()));
    return;
  }
  mqtt_server::publish_passthrough(*ctx, std::move(text));
  log()->debug("WebSocket消息已透传到MQTT");
}

bool close_session(const db::DbPool&, const std::string&, const task_manager::SharedTaskManager&) { return true; }

SessionStopBounds SessionStopBounds::for_pool(const db::PoolOptions& options) {
  const std::chrono::milliseconds one_store = http_server_units::report::store_worst_case(options);
  return SessionStopBounds{one_store, 2 * one_store};
}

void stop_sessions_blocking(SessionStopBounds bounds) {
  const auto& lg = log();
  // No session handles a further frame: each one answers on its own executor, so a frame it was
  // handling meanwhile has its tasks counted before the wait for them begins.
  INTAKE_STOPPED.store(true);
  live().close();  // a session that starts from now on is refused; every other one is in the list
  const std::vector<LiveSession> sessions = live().list();
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  for (const auto& entry : sessions) {
    net::post(entry.ex, [weak = entry.session, seen] {
      if (auto s = weak.lock()) s->wake_reader();
      ++*seen;
    });
  }
  (void)wait_blocking([&] { return seen->load() >= sessions.size(); }, std::chrono::milliseconds(1000));
  lg->info("Stopping WebSocket intake: {} sessions, {} answered stores to finish", sessions.size(),
           answered_tasks_in_flight());

  if (auto waited = wait_for_answered_work_blocking(bounds)) {
    lg->warn("{}", unfinished_work_line(*waited));
  }

  post_to_each(live().list(), [](ActorAttendanceSession& s) { s.go_away(); });
  if (!wait_blocking([] { return live().size() == 0; }, bounds.close)) {
    post_to_each(live().list(), [](ActorAttendanceSession& s) { s.stop(); });
  }
}

}  // namespace brisvane::websocket_server

