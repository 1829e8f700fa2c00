#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "pub_func/pub_func.h"
#include "pub_func/ws_records.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"

namespace brisvane::pub_func {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

// A session that records what it accepts, or refuses everything.
class FakeSession : public websocket_server::WsSessionHandle {
 public:
  explicit FakeSession(bool accepts) : accepts_(accepts) {}
  std::optional<std::string> try_send(std::string text) override {
    if (!accepts_) return std::string("queue full");
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    return std::nullopt;
  }
  std::string debug() const override { return "FakeSession"; }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool accepts_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class PubFuncStopNotice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new test::TestDatabase(test::TestDatabase::Schema::Create);
    broken_ = new test::TestDatabase(test::TestDatabase::Schema::Empty);  // no users table
    db_->exec("INSERT INTO users (userNo, userName, password, token) VALUES ('DEV1', 'd1', 'x', '" +
              token_digest("token-one") + "')");
    db_->exec("INSERT INTO users (userNo, userName, password, token) VALUES ('DEV2', 'd2', 'x', NULL)");
    db_->exec("INSERT INTO users (userNo, userName, password, token) VALUES ('DEV3', 'd3', 'x', '" +
              token_digest("token-three") + "')");
  }
  static void TearDownTestSuite() {
    delete db_;
    delete broken_;
  }

  bool inform(const std::string& device, std::uint32_t pid, const test::TestDatabase& db) {
    return test::run_coro(inform_device_shutdown(device, pid, db.pool(), sessions_));
  }

  static test::TestDatabase* db_;
  static test::TestDatabase* broken_;
  websocket_server::WsSessionRegistry sessions_;
  test::LogCapture logs_;
};

test::TestDatabase* PubFuncStopNotice::db_ = nullptr;
test::TestDatabase* PubFuncStopNotice::broken_ = nullptr;

TEST_F(PubFuncStopNotice, ReachesTheSessionOfTheDeviceAccount) {
  auto one = std::make_shared<FakeSession>(true);
  auto other = std::make_shared<FakeSession>(true);
  sessions_.insert(token_digest("token-one"), one);
  sessions_.insert(token_digest("someone-else"), other);

  EXPECT_TRUE(inform("DEV1", 4242, *db_));
  ASSERT_EQ(one->sent().size(), 1u);
  EXPECT_TRUE(other->sent().empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      one->sent()[0], m,
      std::regex(R"(\{"type":"action","action":"stop","action_type":0,"delaySeconds":0,"serial":"SERIAL_[0-9]+_[0-9]+","extendData":"4242"\})")))
      << one->sent()[0];
  EXPECT_TRUE(logs_.has(spdlog::level::info, "正在向设备DEV1发送停止命令"));
  EXPECT_FALSE(logs_.contains("没有找到对应的WebSocket客户端可以转发当前记录！"));
  // Tokens appear only masked.
  EXPECT_FALSE(logs_.contains(token_digest("token-one")));
}

TEST_F(PubFuncStopNotice, NoticesInOneSecondCarryDistinctSerials) {
  auto one = std::make_shared<FakeSession>(true);
  sessions_.insert(token_digest("token-one"), one);
  EXPECT_TRUE(inform("DEV1", 1, *db_));
  EXPECT_TRUE(inform("DEV1", 2, *db_));
  ASSERT_EQ(one->sent().size(), 2u);
  auto serial = [](const std::string& text) { return nlohmann::json::parse(text)["serial"].get<std::string>(); };
  EXPECT_NE(serial(one->sent()[0]), serial(one->sent()[1]));
}

TEST_F(PubFuncStopNotice, FailsWithoutAReachableSession) {
  sessions_.insert(token_digest("someone-else"), std::make_shared<FakeSession>(true));
  const char* devices[] = {"DEV3", "DEV2", "NO-SUCH-DEVICE"};  // no session / NULL token / no account
  for (const char* device : devices) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(inform(device, 7, *db_));
  }
  EXPECT_TRUE(logs_.has(debug, "用户" + logs::mask(token_digest("token-three")) + "没有存活的的WebSocket连接可用于转发"));
  EXPECT_TRUE(logs_.has(warn, "没有找到对应的WebSocket客户端可以转发当前记录！"));
}

TEST_F(PubFuncStopNotice, WithoutAnySessionNoQueryIsMade) {
  // The broken database would log a query failure if it were asked.
  EXPECT_FALSE(inform("DEV1", 7, *broken_));
  EXPECT_TRUE(logs_.has(warn, "没有有效的用户ws会话，无法转发数据！"));
  EXPECT_TRUE(logs_.has(warn, "没有找到对应的WebSocket客户端可以转发当前记录！"));
  EXPECT_FALSE(logs_.contains("获取订阅列表失败"));
}

TEST_F(PubFuncStopNotice, DatabaseErrorIsLoggedAndFails) {
  sessions_.insert(token_digest("token-one"), std::make_shared<FakeSession>(true));
  EXPECT_FALSE(inform("DEV1", 7, *broken_));
  EXPECT_TRUE(logs_.contains("获取订阅列表失败，错误信息是："));
  EXPECT_TRUE(logs_.has(warn, "没有找到对应的WebSocket客户端可以转发当前记录！"));
}

TEST_F(PubFuncStopNotice, RefusingSessionLosesItsEntry) {
  auto token = token_digest("token-one");
  sessions_.insert(token, std::make_shared<FakeSession>(false));
  EXPECT_FALSE(inform("DEV1", 7, *db_));
  EXPECT_TRUE(logs_.has(err, "WebSocket客户端发送消息失败，错误信息是：queue full"));
  EXPECT_EQ(sessions_.find(token), nullptr);
  sessions_.insert(token_digest("someone-else"), std::make_shared<FakeSession>(true));
  EXPECT_FALSE(inform("DEV1", 7, *db_));
  EXPECT_TRUE(logs_.has(debug, "用户" + logs::mask(token) + "没有存活的的WebSocket连接可用于转发"));
}

TEST_F(PubFuncStopNotice, ForwardsJsonAndTextAsTheyAre) {
  auto one = std::make_shared<FakeSession>(true);
  sessions_.insert(token_digest("token-one"), one);
  EXPECT_TRUE(test::run_coro(
      forward_data_to_ws_client("DEV1", ForwardUserJsonData{nlohmann::json{{"k", "v"}}}, db_->pool(), sessions_)));
  EXPECT_TRUE(test::run_coro(
      forward_data_to_ws_client("DEV1", ForwardUserJsonData{std::string("plain")}, db_->pool(), sessions_)));
  EXPECT_EQ(one->sent(), (std::vector<std::string>{R"({"k":"v"})", "plain"}));
}

TEST_F(PubFuncStopNotice, TokensOfADevice) {
  auto tokens = test::run_coro(fetch_forward_device_tokens_by_id(db_->pool(), "DEV1"));
  EXPECT_EQ(tokens, (std::vector<std::string>{token_digest("token-one")}));
  EXPECT_TRUE(test::run_coro(fetch_forward_device_tokens_by_id(db_->pool(), "DEV2")).empty());
  EXPECT_TRUE(test::run_coro(fetch_forward_device_tokens_by_id(db::DbPool{}, "DEV1")).empty());
  // A device id is a bound value, never SQL.
  EXPECT_TRUE(test::run_coro(fetch_forward_device_tokens_by_id(db_->pool(), "x' OR '1'='1")).empty());
}

TEST_F(PubFuncStopNotice, ClearExpiredLoginSession) {
  db_->exec("DELETE FROM records");
  db_->exec("INSERT INTO records (userNo, loginTime) VALUES ('old', DATE_SUB(NOW(), INTERVAL 31 DAY))");
  db_->exec("INSERT INTO records (userNo, loginTime) VALUES ('recent', DATE_SUB(NOW(), INTERVAL 29 DAY))");
  EXPECT_EQ(test::run_coro(clear_expired_login_session(db_->pool())), 1u);
  auto rows = db_->query_strings("SELECT userNo FROM records");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "recent");
  EXPECT_THROW(test::run_coro(clear_expired_login_session(broken_->pool())), db::DbError);
}

}  // namespace
}  // namespace brisvane::pub_func
