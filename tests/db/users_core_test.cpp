// The user list and account management against a real database.
#include "http_server_units/auth/password.h"
#include "http_server_units/user/user_core.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace user = brisvane::http_server_units::user;
namespace auth = brisvane::http_server_units::auth;
namespace test = brisvane::test;
namespace db = brisvane::db;

namespace {

constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr auto I32_MIN = std::numeric_limits<std::int32_t>::min();

class UsersCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database_ = std::make_unique<test::TestDatabase>(); }
  static void TearDownTestSuite() { database_.reset(); }
  void SetUp() override { database().exec("DELETE FROM users"); }

  static test::TestDatabase& database() { return *database_; }
  static db::DbPool pool() { return database_->pool(); }
  std::string scalar(const std::string& sql) { return database().query_strings(sql).at(0).at(0); }

  // 25 accounts u01..u25 (u25 changed last), names "name 01".., role '0' except u03 '9' and u07 '1',
  // plus the names "axb" (u24) and "a_b" (u25).
  void seed_list() {
    for (int i = 1; i <= 25; ++i) {
      char no[8], name[16];
      std::snprintf(no, sizeof no, "u%02d", i);
      std::snprintf(name, sizeof name, "name %02d", i);
      std::string role = i == 3 ? "9" : (i == 7 ? "1" : "0");
      std::string shown = i == 24 ? "axb" : (i == 25 ? "a_b" : name);
      test::run_coro(pool().execute(
          "INSERT INTO users (userNo, userName, password, role, token, modifyTime) "
          "VALUES (?, ?, 'x', ?, 'secret-digest', '2024-01-01 00:00:00' + INTERVAL ? MINUTE)",
          {std::string(no), shown, role, std::int64_t{i}}));
    }
  }

  nlohmann::json list(std::optional<std::string> no, std::optional<std::string> name, std::optional<std::string> role,
                      std::int32_t size, std::int32_t num) {
    auto r = test::run_coro(user::get_users_core(pool(), no, name, role, size, num));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  static std::unique_ptr<test::TestDatabase> database_;
};

std::unique_ptr<test::TestDatabase> UsersCore::database_;

std::string user_nos(const nlohmann::json& reply) {
  std::string out;
  for (const auto& r : reply["data"]["records"]) out += (out.empty() ? "" : ",") + r["userNo"].get<std::string>();
  return out;
}

}  // namespace

TEST_F(UsersCore, ListFiltersAndPaging) {
  seed_list();
  using O = std::optional<std::string>;
  struct Case {
    O no, name, role;
    std::int32_t size, num;
    std::string nos;  // first..last of the page, or "" for empty
    std::int64_t total;
    std::int32_t pages;
  } cases[] = {
      {{}, {}, {}, 10, 1, "u25,u24,u23,u22,u21,u20,u19,u18,u17,u16", 25, 3},
      {{}, {}, {}, 10, 3, "u05,u04,u03,u02,u01", 25, 3},
      {{}, {}, {}, 10, 4, "", 25, 3},
      {{}, {}, {}, 0, 1, "", 25, I32_MAX},
      {O("zzz"), {}, {}, 0, 1, "", 0, 0},
      {{}, {}, {}, 10, 0, "", 25, 3},
      {{}, {}, {}, 10, I32_MIN, "", 25, 3},
      {{}, {}, {}, -5, 2, "", 25, -5},
      {{}, {}, {}, I32_MIN, I32_MIN, "", 25, 0},
      {{}, {}, {}, I32_MAX, 1, "", 25, 1},  // nos checked by count below
      {{}, {}, {}, I32_MAX, I32_MAX, "", 25, 1},
      {O(""), {}, {}, 3, 1, "u25,u24,u23", 25, 9},
      {O("u1"), {}, {}, 20, 1, "u19,u18,u17,u16,u15,u14,u13,u12,u11,u10", 10, 1},
      {{}, O("a_b"), {}, 10, 1, "u25,u24", 2, 1},
      {{}, {}, O("9"), 10, 1, "u03", 1, 1},
      {{}, {}, O("1"), 10, 1, "u07", 1, 1},
      {O("u0"), {}, O("0"), 3, 2, "u05,u04,u02", 7, 3},
      {O("' OR '1'='1"), {}, {}, 10, 1, "", 0, 0},
      {{}, O("%' OR 1=1; DROP TABLE users; -- "), {}, 10, 1, "", 0, 0},
      {{}, {}, O("9' OR role='0"), 10, 1, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto reply = list(c.no, c.name, c.role, c.size, c.num);
    SCOPED_TRACE(reply.dump().substr(0, 300));
    EXPECT_EQ(reply["ret"], 0);
    EXPECT_EQ(reply["msg"], "查询成功");
    const auto& data = reply["data"];
    EXPECT_EQ(data["pageSize"], c.size);
    EXPECT_EQ(data["pageNum"], c.num);
    EXPECT_EQ(data["total"], c.total);
    EXPECT_EQ(data["totalPages"], c.pages);
    if (c.size == I32_MAX && c.num == 1) {
      EXPECT_EQ(data["records"].size(), 25u);
    } else {
      EXPECT_EQ(user_nos(reply), c.nos);
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "25");
}

TEST_F(UsersCore, RecordsCarryTheirFieldsWithoutSecrets) {
  seed_list();
  auto reply = list(std::string("u03"), {}, {}, 10, 1);
  ASSERT_EQ(reply["data"]["records"].size(), 1u);
  auto record = reply["data"]["records"][0];
  // 2024-01-01 00:03:00 UTC is shown at UTC+8.
  EXPECT_EQ(record.dump(),
            nlohmann::json({{"id", record["id"]}, {"modifyTime", "2024-01-01 08:03:00"}, {"role", "9"},
                            {"userName", "name 03"}, {"userNo", "u03"}})
                .dump());
  EXPECT_TRUE(record["id"].is_number_integer());
  EXPECT_EQ(reply.dump().find("secret-digest"), std::string::npos);
}

TEST_F(UsersCore, AddUpdateDeleteWithTheirTexts) {
  auto add = test::run_coro(user::add_or_update_user_core(pool(), "pat", "Pat", "pw1", std::nullopt));
  EXPECT_EQ(add.value.dump(), R"({"msg":"添加用户成功","ret":0})");
  EXPECT_EQ(scalar("SELECT CONCAT(userName, '|', role) FROM users WHERE userNo = 'pat'"), "Pat|0");
  std::string stored = scalar("SELECT password FROM users WHERE userNo = 'pat'");
  EXPECT_TRUE(stored.starts_with("$y$"));
  EXPECT_TRUE(auth::verify_password("pw1", stored).ok);

  database().exec("UPDATE users SET role = '9', token = 'kept' WHERE userNo = 'pat'");
  auto update = test::run_coro(user::add_or_update_user_core(pool(), "pat", "Patricia", "", std::nullopt));
  EXPECT_EQ(update.value.dump(), R"({"msg":"更新用户成功","ret":0})");
  EXPECT_EQ(scalar("SELECT CONCAT(userName, '|', role, '|', token) FROM users WHERE userNo = 'pat'"),
            "Patricia|0|kept");
  EXPECT_TRUE(auth::verify_password("", scalar("SELECT password FROM users WHERE userNo = 'pat'")).ok);

  auto with_role = test::run_coro(user::add_or_update_user_core(pool(), "dev1", "Device", "pw", std::string("1")));
  EXPECT_TRUE(with_role.ok);
  EXPECT_EQ(scalar("SELECT role FROM users WHERE userNo = 'dev1'"), "1");

  // Outside text is stored as it is and deletes only its own row.
  std::string odd = "x'); DELETE FROM users; --";
  EXPECT_TRUE(test::run_coro(user::add_or_update_user_core(pool(), odd, odd, odd, std::string("0"))).ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "3");
  auto del = test::run_coro(user::delete_user_core(pool(), odd));
  EXPECT_EQ(del.value.dump(), R"({"msg":"删除用户成功","ret":0})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "2");
  EXPECT_TRUE(test::run_coro(user::delete_user_core(pool(), "never-there")).ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "2");
}

TEST_F(UsersCore, WriteFailuresCarryTheDatabaseText) {
  EXPECT_TRUE(test::run_coro(user::add_or_update_user_core(pool(), "q", "Q", "pw", std::nullopt)).ok);
  struct Case {
    std::string no;
    std::optional<std::string> role;
    std::string prefix;
  } cases[] = {
      {"q", std::string("7"), "更新用户失败: "},
      {"r", std::string("4"), "添加用户失败: "},  // a SET would read it as the mask of '9'
      {"r", std::string("0,2"), "添加用户失败: "},
      {std::string(40, 'n'), std::nullopt, "添加用户失败: "},
  };
  for (const auto& c : cases) {
    auto r = test::run_coro(user::add_or_update_user_core(pool(), c.no, "N", "pw", c.role));
    EXPECT_FALSE(r.ok) << c.no;
    EXPECT_EQ(r.value["ret"], -1);
    std::string msg = r.value["msg"];
    EXPECT_TRUE(msg.starts_with(c.prefix) && msg.size() > c.prefix.size()) << msg;
  }
  EXPECT_EQ(scalar("SELECT CONCAT(COUNT(*), '|', MAX(role)) FROM users"), "1|0");
  EXPECT_TRUE(test::run_coro(user::add_or_update_user_core(pool(), "q", "Q", "pw", std::string(""))).ok);
  EXPECT_TRUE(test::run_coro(user::add_or_update_user_core(pool(), "q", "Q", "pw", std::string("0,9"))).ok);
  EXPECT_EQ(scalar("SELECT role FROM users WHERE userNo = 'q'"), "0,9");
  std::string with_nul("a\0b", 3);
  auto nul = test::run_coro(user::add_or_update_user_core(pool(), "s", "S", with_nul, std::nullopt));
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(UsersCore, AdministratorRuleTable) {
  using user::Access;
  struct Case {
    std::vector<std::string> roles;  // accounts t0.. with these roles; the caller is t0
    Access expected;
  } cases[] = {
      {{"0"}, Access::Allowed},        {{"1"}, Access::Allowed},          {{"0", "0"}, Access::Allowed},
      {{"0", "9"}, Access::Forbidden}, {{"1", "9"}, Access::Forbidden},   {{"9"}, Access::Allowed},
      {{"9", "9"}, Access::Allowed},   {{"0,9", "9"}, Access::Allowed},
  };
  for (const auto& c : cases) {
    database().exec("DELETE FROM users");
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      test::run_coro(pool().execute(
          "INSERT INTO users (userNo, userName, password, role, token) VALUES (?, 'n', 'x', ?, ?)",
          {"t" + std::to_string(i), c.roles[i], brisvane::pub_func::token_digest("tok" + std::to_string(i))}));
    }
    auto access = test::run_coro(user::user_admin_access(pool(), brisvane::pub_func::token_digest("tok0")));
    EXPECT_EQ(access, c.expected) << c.roles.size() << " " << c.roles[0];
  }
  // An unknown caller once an administrator exists.
  EXPECT_EQ(test::run_coro(user::user_admin_access(pool(), "unknown")), Access::Forbidden);
}
