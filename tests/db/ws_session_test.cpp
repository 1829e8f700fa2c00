// /talk sessions served in-process against the real database: the sessions waiting for the
// process-wide share are served oldest first, as far as its room goes; and the stop waits while the
// answered stores make progress, then names each one it leaves. The stop ends the intake for the
// rest of the process, so its test comes last.
#include "pub_vars/runtime.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "support/ws_client.h"
#include "task_scheduler/task_scheduler.h"
#include "websocket_server/ws_intake.h"
#include "websocket_server/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Kind = test::WsClient::Message::Kind;

// Sessions on 127.0.0.1 as the service runs them, on one worker thread of their own, writing
// without authorisation.
class SessionServer {
 public:
  explicit SessionServer(db::DbPool pool)
      : pool_(std::move(pool)),
        tm_(task_manager::MyTaskManager::create(std::make_shared<task_scheduler::TaskScheduler>())),
        acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    spawn(io_.get_executor(), "test_accept", accept_loop());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SessionServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      spawn(io_.get_executor(), "test_session", serve(std::move(socket), pool_, tm_));
    }
  }
  static net::awaitable<void> serve(net::ip::tcp::socket socket, db::DbPool pool, task_manager::SharedTaskManager tm) {
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> head;
    auto [ec, n] = co_await http::async_read(stream, buffer, head, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    auto session = std::make_shared<ActorAttendanceSession>(
        std::move(stream), peer.address().to_string() + ":" + std::to_string(peer.port()), pool, tm, false);
    co_await session->run(std::move(head));
  }

  db::DbPool pool_;
  task_manager::SharedTaskManager tm_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A connection of the test's own holding `LOCK TABLES <table> WRITE` until unlock().
class TableLock {
 public:
  TableLock(const db::DbPool& pool, const std::string& table) : lease_(test::run_coro(io_, pool.acquire())) {
    (void)test::run_coro(io_, lease_.execute("LOCK TABLES " + table + " WRITE"));
  }
  ~TableLock() { unlock(); }
  void unlock() {
    if (!locked_) return;
    locked_ = false;
    (void)test::run_coro(io_, lease_.execute("UNLOCK TABLES"));
    lease_ = db::Lease();
  }

 private:
  net::io_context io_;
  db::Lease lease_;
  bool locked_ = true;
};

db::DbPool lock_pool(const test::TestDatabase& db) {
  auto options = db.pool_options();
  options.min_connections = 1;
  return db.open_pool(options);
}

TaskTicket held_bytes(std::size_t bytes) {
  return answered_work_ticket({AnsweredWork::Kind::statistic, "FILLER", std::nullopt, "filler"}, bytes, {});
}

std::string one(const test::TestDatabase& db, const std::string& sql) { return db.query_strings(sql).at(0).at(0); }

TEST(WsShare, WaitingSessionsAreServedOldestFirstAsFarAsTheRoomGoes) {
  test::TestDatabase db;
  SessionServer server(db.pool());
  ASSERT_EQ(answered_bytes_held(), 0u);
  auto locks = lock_pool(db);
  // The stores of the statistics wait, holding their frames' bytes.
  TableLock table(locks, "report_cash_history");

  // A frame that is answered and leaves nothing to store; every session's last one, so each expects
  // as much of its next frame.
  const std::string unreadable = json{{"type", "pause"}, {"pad", std::string(35, 'p')}}.dump();
  const std::size_t expected = unreadable.size();
  constexpr int SESSIONS = 5;
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (int i = 0; i < SESSIONS; ++i) {
    clients.push_back(std::make_unique<test::WsClient>(server.port()));
    clients.back()->send_text(unreadable);
    ASSERT_NE(clients.back()->read_text().find("不支持的消息类型"), std::string::npos);
  }

  // With the share full, each session reads one more frame and then waits, in this order.
  std::size_t filler_bytes = ANSWERED_BYTES_LIMIT + 1;
  TaskTicket filler = held_bytes(filler_bytes);
  for (int i = 0; i < SESSIONS; ++i) {
    clients[i]->send_text(unreadable);
    ASSERT_TRUE(test::wait_until([&] { return share_queue_length() == static_cast<std::size_t>(i + 1); })) << i;
    (void)clients[i]->read_text();
  }
  // The statistics come newest session first: the order of the waits is what counts. Each one is
  // larger than the room of any step below, so a step serves only those its room was meant for.
  const std::size_t largest_room = 2 * expected + expected / 2;
  for (int i = SESSIONS - 1; i >= 0; --i) {
    const std::string frame =
        json{{"type", "statistic"}, {"deviceId", "SHARE-" + std::to_string(i)}, {"scriptName", "s.air"},
             {"serial", "share-" + std::to_string(i)}, {"statisticType", "cash"},
             {"content", {{"time", "t"}, {"change", 1}, {"balance", nullptr}, {"origin", "o"}}}}
            .dump();
    ASSERT_GT(frame.size(), largest_room);
    clients[i]->send_text(frame);
  }

  struct Step {
    std::optional<std::size_t> room;  // none: the share is free again
    std::vector<int> served;
    std::size_t waiting;  // after them (a served session waits again at the back)
  };
  const Step steps[] = {
      {1, {0}, SESSIONS},                // any room serves the oldest
      {largest_room, {1, 2}, SESSIONS},  // as many as the room covers
      {std::nullopt, {3, 4}, 0},
  };
  std::size_t stored = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.served.front());
    const std::size_t others = answered_bytes_held() - filler_bytes;
    if (step.room) {
      filler_bytes = ANSWERED_BYTES_LIMIT - *step.room - others;
      TaskTicket next = held_bytes(filler_bytes);
      filler = std::move(next);
    } else {
      filler_bytes = 0;
      filler.reset();
    }
    for (int i : step.served) {
      EXPECT_EQ(clients[i]->read_text(),
                R"({"msg":"统计信息已接收并处理","ret":0,"serial":"share-)" + std::to_string(i) + "\"}");
    }
    stored += step.served.size();
    const std::size_t fillers = filler ? 1 : 0;
    EXPECT_TRUE(test::wait_until(
        [&] { return share_queue_length() == step.waiting && answered_tasks_in_flight() == stored + fillers; }))
        << "waiting " << share_queue_length() << ", stores " << answered_tasks_in_flight() - fillers;
  }

  table.unlock();
  EXPECT_TRUE(test::wait_until([] { return answered_tasks_in_flight() == 0; }));
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM report_cash_history WHERE device_id LIKE 'SHARE-%'"),
            std::to_string(SESSIONS));
}

TEST(WsStop, WaitsWhileAnsweredStoresProgressAndNamesThoseItLeaves) {
  test::TestDatabase db;
  db.exec("INSERT INTO users (userNo, userName, password, token) VALUES ('X-ACC', 'x', 'x', 'digest')");
  SessionServer server(db.pool());
  ASSERT_EQ(answered_tasks_in_flight(), 0u);
  auto locks = lock_pool(db);

  struct Store {
    const char* table;  // locked until the store may go on
    json frame;
    const char* stored;  // the row's count, for those that make progress
  };
  auto statistic = [](const char* device, std::optional<std::string> script, const char* serial, const char* type,
                      json content) {
    json f{{"type", "statistic"}, {"deviceId", device}, {"serial", serial}, {"statisticType", type},
           {"content", content}};
    if (script) f["scriptName"] = *script;
    return f;
  };
  // One table freed every STEP, the last one well after the stall window.
  const Store progressing[] = {
      {"report_records",
       {{"type", "report"}, {"deviceId", "P-REPORT"}, {"scriptName", "p.air"}, {"serial", "p-1"},
        {"reportType", "stop"}, {"content", json::object()}},
       "SELECT COUNT(*) FROM report_records WHERE device_id = 'P-REPORT'"},
      {"device_action_logs",
       {{"type", "request"}, {"deviceId", "P-REQUEST"}, {"scriptName", "p.air"}, {"serial", "p-2"},
        {"content", {{"requestType", "Undefined"}, {"x", 1}}}},
       "SELECT COUNT(*) FROM device_action_logs WHERE device_id = 'P-REQUEST'"},
      {"report_cash_history",
       statistic("P-CASH", "p.air", "p-3", "cash",
                 {{"time", "t"}, {"change", 1}, {"balance", nullptr}, {"origin", "o"}}),
       "SELECT COUNT(*) FROM report_cash_history WHERE device_id = 'P-CASH'"},
      {"report_income_history", statistic("P-INCOME", "p.air", "p-4", "income", {{"coin", 1}, {"cash", 1}}),
       "SELECT COUNT(*) FROM report_income_history WHERE device_id = 'P-INCOME'"},
  };
  // Never freed while the stop waits.
  const Store stuck[] = {
      {"report_statistics", statistic("X-STAT", "x.air", "x-1", "statistic", {{"a", 1}}), nullptr},
      {"report_statistics", statistic("X-BARE", std::nullopt, "x-2\tq", "statistic", {{"b", 2}}), nullptr},
      {"users", {{"type", "authorize"}, {"accountNo", "X-ACC"}, {"userToken", "t"}}, nullptr},
  };

  std::vector<std::unique_ptr<TableLock>> progress_locks;
  for (const auto& s : progressing) progress_locks.push_back(std::make_unique<TableLock>(locks, s.table));
  TableLock statistics_lock(locks, "report_statistics");
  TableLock users_lock(locks, "users");

  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (const auto& s : progressing) {
    clients.push_back(std::make_unique<test::WsClient>(server.port()));
    clients.back()->send_text(s.frame.dump());
    EXPECT_EQ(json::parse(clients.back()->read_text()).value("ret", -1), 0);
  }
  for (const auto& s : stuck) {
    clients.push_back(std::make_unique<test::WsClient>(server.port()));
    clients.back()->send_text(s.frame.dump());
  }
  const std::size_t answered = std::size(progressing) + std::size(stuck);
  ASSERT_TRUE(test::wait_until([&] { return answered_tasks_in_flight() == answered; }));

  // Wide enough that a store freed by a step finishes within the stall window on a machine whose
  // every core is busy (it has STALL - STEP for that).
  constexpr auto STEP = std::chrono::milliseconds(1000);
  constexpr auto STALL = std::chrono::milliseconds(5000);
  test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  std::thread freeing([&] {
    for (std::size_t i = 0; i < progress_locks.size(); ++i) {
      std::this_thread::sleep_until(start + STEP * (i + 1));
      progress_locks[i]->unlock();
    }
  });
  stop_sessions_blocking({STALL, std::chrono::seconds(30), std::chrono::milliseconds(200)});
  const auto waited = std::chrono::steady_clock::now() - start;
  // (a) It waited past the stall window while stores finished, and every one of them was stored
  // when it ended.
  for (const auto& s : progressing) EXPECT_EQ(one(db, s.stored), "1") << s.table;
  freeing.join();
  const auto last_progress = STEP * std::size(progressing);
  EXPECT_GE(waited, last_progress + STALL - std::chrono::milliseconds(100));
  // (b) Then nothing finished for the stall window: it gave up, long before its hard bound, and named
  // what it left.
  EXPECT_LT(waited, last_progress + STALL + std::chrono::milliseconds(1500));
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::warn && r.text.rfind("Stop: ", 0) == 0) lines.push_back(r.text);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("Stop: 3 answered stores left unfinished after ", 0), 0u) << line;
  for (const char* part : {"statistic device_id=X-STAT script_name=x.air serial=x-1",
                           "statistic device_id=X-BARE script_name=- serial=x-2\\tq",
                           "authorisation device_id=127.0.0.1:", "script_name=- serial=X-ACC"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_EQ(line.find("P-"), std::string::npos) << line;

  statistics_lock.unlock();
  users_lock.unlock();
  EXPECT_TRUE(test::wait_until([] { return answered_tasks_in_flight() == 0; }));
}

}  // namespace
}  // namespace brisvane::websocket_server
