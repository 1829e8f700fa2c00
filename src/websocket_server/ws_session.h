// The /talk endpoint: the upgrade handler and the session actor that lives on the accepting HTTP
// worker, with one reader loop, one writer loop draining a bounded outbox, and a mailbox for texts
// that other parts of the service deliver to the client; and the stop of all sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mysql_process/db.h"
#include "server_core/app_state.h"
#include "task_manager/task_manager.h"
#include "web/http.h"
#include "websocket_server/ws_intake.h"

namespace brisvane::websocket_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

class ActorAttendanceSession final : public AuthorisingSession,
                                     public ShareReader,
                                     public std::enable_shared_from_this<ActorAttendanceSession> {
 public:
  // Largest message (also reassembled from fragments); beyond it the session ends.
  static constexpr std::size_t MESSAGE_LIMIT = 65536;
  // Frames queued for the client beyond which a delivery is refused.
  static constexpr std::size_t DELIVERY_LIMIT = 64;
  // Frames, or bytes of them, queued beyond which the client counts as not reading: the session ends.
  static constexpr std::size_t OUTBOX_LIMIT = 256;
  static constexpr std::size_t OUTBOX_BYTES_LIMIT = std::size_t{1} << 20;
  // Answered tasks of this session in flight (stores waiting for their turn or running), or the
  // frame bytes they hold, beyond which no further frame is read; and the bytes held by the tasks of
  // all sessions together (ANSWERED_BYTES_LIMIT) beyond which no session reads (the sessions waiting
  // for them take their turns oldest first). Reading waits; nothing is refused.
  static constexpr std::size_t TASK_LIMIT = 256;
  static constexpr std::size_t HELD_BYTES_LIMIT = std::size_t{4} << 20;

  ActorAttendanceSession(beast::tcp_stream stream, std::string id, db::DbPool pool,
                         task_manager::SharedTaskManager tm, bool require_auth);
  ~ActorAttendanceSession() override;

  // The handshake on `head`, then the session until its end.
  net::awaitable<void> run(http::request<http::string_body> head);

  // Thread-safe: queues one text frame; the refusal when the session has ended or its queue is full.
  std::optional<std::string> try_deliver(std::string text);
  std::optional<std::string> try_send(std::string text) override { return try_deliver(std::move(text)); }
  std::string debug() const override;
  void note_registered(const std::string& key) override;
  void on_share_turn() override { wake_reader(); }

  // On the session's executor, for the stop: wake a reader that waits for room (it then handles no
  // further frame); send close 1001 once the answers already queued are written; end at once.
  void wake_reader();
  void go_away();
  void stop();

 private:
  struct Frame {
    bool binary = false;
    std::string data;
  };

  net::awaitable<void> read_loop();
  net::awaitable<void> write_loop();
  // Returns once the next frame may be read: this session's bounds and the process-wide share have
  // room for it, or the stop began, or the session ended.
  net::awaitable<void> wait_for_room();
  bool is_reading_stopped() const;
  // This session's own bounds are reached (its stores wake it when they end).
  bool is_full() const;
  void on_text(std::string text);
  void reply(std::optional<std::string> serial, std::int16_t ret, std::string msg);
  void queue_frame(bool binary, std::string data);
  void end_session(bool by_protocol_error);
  void on_close_frame();
  TaskTicket ticket(AnsweredWork what, std::size_t bytes);

  net::any_io_executor ex_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  std::string id_;
  std::string user_token_;
  db::DbPool pool_;
  task_manager::SharedTaskManager tm_;
  bool require_auth_;
  bool authorised_ = false;
  std::vector<std::string> registered_keys_;
  std::shared_ptr<ReportWriter> reports_;
  std::shared_ptr<StoreSlots> stores_ = std::make_shared<StoreSlots>();

  std::deque<Frame> outbox_;
  std::atomic<std::size_t> queued_{0};  // frames in the outbox, being written or posted to it
  std::size_t queued_bytes_ = 0;        // of the frames in the outbox or being written
  bool close_started_ = false;          // a close frame was sent or is being sent
  bool going_away_ = false;
  std::atomic<bool> ended_{false};
  bool writing_ = false;
  net::steady_timer writer_wake_;
  net::steady_timer reader_wake_;
  std::size_t tasks_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t last_frame_bytes_ = 0;  // what the share expects of the next frame
};

// GET /talk: the WebSocket upgrade, or 500 with an empty body when the request is none.
net::awaitable<web::Response> socket_handler(web::Request& req, const http_server::AppState& app);

// The copy of a frame's JSON value to the cloud, {"cmd":"passthrough","data":value} with the user
// token masked, through the MQTT link's publish context (a Warn when there is none).
void copy_frame_to_cloud(const nlohmann::json& value);

// The end-of-session hook (also called by the logout); it has nothing to do and answers true.
bool close_session(const db::DbPool& pool, const std::string& user_token, const task_manager::SharedTaskManager& tm);

struct SessionStopBounds {
  // The stop gives up on the answered stores once none of them has finished for this long: as long
  // as one store may take once it has its turn (its retries, after a lost connection the wait for the
  // server to end the lost try, and the try in flight at its bound).
  std::chrono::milliseconds stall;
  // And it never waits for them longer than this in all: the stores running when it began, and those
  // that waited for them.
  std::chrono::milliseconds hard;
  // For the clients to answer the close frame before their connections are cut.
  std::chrono::milliseconds close{1'000};

  // The bounds for the stores of a pool opened with `options`.
  static SessionStopBounds for_pool(const db::PoolOptions& options);
  // Everything the stop may take.
  std::chrono::milliseconds longest() const { return hard + close; }
};

// The stop of every /talk session, on a thread that is no HTTP worker (the workers must still run):
// no session handles a further frame (frames still arriving are dropped unanswered, no upgrade is
// taken), the work answered so far is finished while it makes progress (when the stop gives up, one
// Warn line names the stores left), then every session sends close 1001 after the answers already
// queued, and the connections still open after their bound are cut. Blocks until done.
void stop_sessions_blocking(SessionStopBounds bounds);

}  // namespace brisvane::websocket_server
