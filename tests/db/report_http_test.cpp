// The report endpoints through the application stack (authentication, router, handlers, cores) on
// rows written by SQL with explicit UTC times; the sessions of the pool are UTC.
#include "http_server/app.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace test = brisvane::test;
namespace web = brisvane::web;
using nlohmann::json;

namespace {

constexpr const char* TOKEN = "report-test-token";

struct Reply {
  unsigned status;
  std::string body;
  json value() const { return json::parse(body); }
};

class ReportHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = std::make_unique<test::TestDatabase>();
    brisvane::http_server::AppInputs inputs;
    inputs.web_dir = ::testing::TempDir();
    inputs.sessions = std::make_shared<web::SessionCodec>(web::SessionKey::generate());
    inputs.state.db = database_->pool();
    app_ = brisvane::http_server::make_app(inputs);
    auto& db = *database_;
    db.exec("INSERT INTO users (userNo, userName, password, role, token) VALUES ('viewer', 'v', 'x', '0', '" +
            brisvane::pub_func::token_digest(TOKEN) + "')");
    db.exec("INSERT INTO phone_info (deviceId, deviceSn, deviceName, displayCaption, ipAddress) VALUES "
            "('dev1', 'sn1', 'Phone 1', 'Cap 1', '10.0.0.1:5555'), ('dev2', 'sn2', NULL, NULL, NULL)");
    // 'ghost' has no phone_info row.
    db.exec("INSERT INTO report_records (id, device_id, user_token, script_name, serial, report_type, description, "
            "content, createTime, modifyTime) VALUES "
            "(1, 'dev1', 'abcdefgh', 's1', 'ser1', 'info', NULL, '{\"k\":\"a_b\"}', '2024-04-30 16:30:00', "
            "'2024-04-30 17:00:00'),"
            "(2, 'dev1', NULL, NULL, 'ser2', 'error', 'boom', 'null', '2024-05-01 00:00:00', '2024-05-01 00:00:00'),"
            "(3, 'ghost', 'xy', 's2', 'ser3', 'info', NULL, '{\"k\":\"axb\"}', '2024-05-02 10:00:00', "
            "'2024-05-02 10:00:00'),"
            "(4, 'dev2', 'tok4tok4', 's1', 'ser4', 'info', NULL, '[1,2]', '2024-05-03 00:00:00', "
            "'2024-05-03 00:00:00')");
    db.exec("INSERT INTO report_statistics (id, device_id, user_token, script_name, serial, statistic_type, "
            "description, content, createTime, modifyTime) VALUES "
            "(1, 'dev1', NULL, 's1', 'a', 'performance', NULL, '{\"fps\":30}', '2024-05-01 00:00:00', "
            "'2024-05-01 01:00:00'),"
            "(2, 'dev2', 'tokentoken', 's1', 'b', 'other', 'd', '7', '2024-05-02 00:00:00', '2024-05-02 00:00:00'),"
            "(3, 'ghost', NULL, 's1', 'c', 'performance', NULL, '{}', '2024-05-03 00:00:00', "
            "'2024-05-03 00:00:00')");
    db.exec("INSERT INTO report_income (id, device_id, script_name, coin, cash, createTime, modifyTime) VALUES "
            "(1, 'dev1', 's1', 7, 2.5, '2024-05-01 00:00:00', '2024-05-01 12:00:00'),"
            "(2, 'dev1', 's2', 100, 100.0, '2024-05-02 00:00:00', '2024-05-02 12:00:00'),"
            "(3, 'dev2', 's1', -3, 0.1, '2024-05-03 00:00:00', '2024-05-03 12:00:00'),"
            "(4, 'ghost', 's1', 1, 1.0, '2024-05-04 00:00:00', '2024-05-04 12:00:00')");
    db.exec("INSERT INTO report_income_history (id, device_id, script_name, coin, cash, serial, description, "
            "createTime) VALUES (1, 'dev1', 's1', 5, 1.5, 'h1', NULL, '2024-05-01 03:00:00'),"
            "(2, 'ghost', 's1', 5, 1.5, 'h2', NULL, '2024-05-01 04:00:00')");
    db.exec("INSERT INTO report_cash_history (id, device_id, script_name, `time`, `change`, balance, origin, "
            "description, createTime) VALUES "
            "(1, 'dev1', 's1', '2024-05-01 10:00', 0.125, 10.0, 'task', 'x', '2024-05-01 02:00:00'),"
            "(2, 'dev1', 's1', '2024-05-01 10:00', 0.25, 10.25, 'sign', NULL, '2024-05-01 03:00:00'),"
            "(3, 'dev1', 's1', '2024-06-02 08:00', -0.125, NULL, 'task', NULL, '2024-05-02 02:00:00'),"
            "(4, 'dev2', 's2', '2024-05-03 09:00', 1.0, 5.5, 'task', NULL, '2024-05-03 02:00:00'),"
            "(5, 'ghost', 's1', '2024-05-01 10:00', 50.0, 1.0, 'task', NULL, '2024-05-01 05:00:00')");
  }
  static void TearDownTestSuite() {
    app_.reset();
    database_.reset();
  }

  static Reply get(const std::string& target) {
    web::Fields headers;
    headers.set("Authorization", TOKEN);
    auto req = web::make_request(web::Verb::get, target, headers, "");
    auto res = test::run_coro(app_->handle(req));
    return {static_cast<unsigned>(res.status), res.body};
  }

  static std::vector<std::int64_t> ids(const json& data) {
    std::vector<std::int64_t> out;
    for (const auto& r : data.at("records")) out.push_back(r.at("id").get<std::int64_t>());
    return out;
  }

  // Renames a table for the failure shapes and puts it back afterwards.
  struct TableGone {
    std::string table;
    explicit TableGone(std::string t) : table(std::move(t)) {
      database_->exec("RENAME TABLE " + table + " TO " + table + "_gone");
    }
    ~TableGone() { database_->exec("RENAME TABLE " + table + "_gone TO " + table); }
  };

  static std::unique_ptr<test::TestDatabase> database_;
  static std::shared_ptr<const web::App> app_;
};

std::unique_ptr<test::TestDatabase> ReportHttp::database_;
std::shared_ptr<const web::App> ReportHttp::app_;

struct PageCase {
  std::string query;
  std::vector<std::int64_t> ids;
  std::int64_t total;
  std::int32_t page_size = 10;
  std::int32_t page_num = 1;
  std::int32_t total_pages = -1;  // -1: ceil(total / page_size)
};

}  // namespace

TEST_F(ReportHttp, RecordsFiltersPagingAndTimes) {
  const PageCase cases[] = {
      {"", {4, 3, 2, 1}, 4},  // unknown devices are listed too
      {"deviceId=dev1", {2, 1}, 2},
      {"deviceId=", {}, 0},
      {"deviceId", {}, 0},  // a key without "=" has the empty text
      {"deviceId=dev2&deviceId=dev1", {2, 1}, 2},
      {"scriptName=s1", {4, 1}, 2},
      {"reportType=error", {2}, 1},
      {"startTime=2024-05-01+00:30:00", {4, 3, 2, 1}, 4},  // UTC+8: 2024-04-30 16:30:00, inclusive
      {"startTime=2024-05-01%2000:30:01", {4, 3, 2}, 3},
      {"endTime=2024-05-01+08:00:00", {2, 1}, 2},
      {"startTime=2024-05-01", {4, 3, 2}, 3},  // a date alone is bound as it is, without the shift
      {"contentKeyword=a_b", {3, 1}, 2},       // "_" matches any character
      {"contentKeyword=%22k%22", {3, 1}, 2},   // the key names of the JSON text match too
      {"pageSize=abc", {4, 3, 2, 1}, 4},
      {"pageSize=%205", {4, 3, 2, 1}, 4},
      {"pageSize=2147483648", {4, 3, 2, 1}, 4},
      {"pageSize=%2B2", {4, 3}, 4, 2},  // "+" alone would decode to a space
      {"pageSize=007", {4, 3, 2, 1}, 4, 7},
      {"pageSize=1&pageNum=2", {3}, 4, 1, 2},
      {"pageSize=0", {}, 4, 0, 1, 2147483647},
      {"pageSize=0&deviceId=none", {}, 0, 0, 1, 0},
      {"pageSize=5&pageSize=2&pageNum=2", {2, 1}, 4, 2, 2},
      {"pageNum=100000&pageSize=100000", {}, 4, 100000, 100000},
  };
  for (const auto& c : cases) {
    auto r = get("/get_report_records?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    auto data = r.value().at("data");
    EXPECT_EQ(ids(data), c.ids) << c.query;
    EXPECT_EQ(data.at("total"), c.total) << c.query;
    EXPECT_EQ(data.at("pageSize"), c.page_size) << c.query;
    EXPECT_EQ(data.at("pageNum"), c.page_num) << c.query;
    std::int64_t pages = c.total_pages >= 0 ? c.total_pages : (c.total + c.page_size - 1) / c.page_size;
    EXPECT_EQ(data.at("totalPages"), pages) << c.query;
  }

  // The whole reply: record order ret, msg, data; object keys in byte order; times in UTC+8; the
  // token masked.
  EXPECT_EQ(get("/get_report_records?deviceId=dev1").body,
            R"({"ret":0,"msg":"查询成功","data":{"pageNum":1,"pageSize":10,"records":[)"
            R"({"content":null,"createTime":"2024-05-01 08:00:00","description":"boom","deviceId":"dev1","id":2,)"
            R"("modifyTime":"2024-05-01 08:00:00","reportType":"error","scriptName":null,"serial":"ser2",)"
            R"("userToken":null},)"
            R"({"content":{"k":"a_b"},"createTime":"2024-05-01 00:30:00","description":null,"deviceId":"dev1",)"
            R"("id":1,"modifyTime":"2024-05-01 01:00:00","reportType":"info","scriptName":"s1","serial":"ser1",)"
            R"("userToken":"abcd…"}],"total":2,"totalPages":1}})");
  EXPECT_EQ(get("/get_report_records?deviceId=dev2").value()["data"]["records"][0]["content"], json::array({1, 2}));
}

TEST_F(ReportHttp, StatisticsListOnlyRecordedDevices) {
  const PageCase cases[] = {
      {"", {2, 1}, 2},
      {"statisticType=performance", {1}, 1},
      {"deviceId=ghost", {}, 0},
      {"startTime=2024-05-02+08:00:00", {2}, 1},
      {"endTime=2024-05-01+08:00:00&contentKeyword=fps", {1}, 1},
  };
  for (const auto& c : cases) {
    auto r = get("/get_report_statistics?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    EXPECT_EQ(ids(r.value().at("data")), c.ids) << c.query;
    EXPECT_EQ(r.value()["data"]["total"], c.total) << c.query;
  }
  auto rows = get("/get_report_statistics").value()["data"]["records"];
  EXPECT_EQ(rows[0].dump(),
            R"({"content":7,"createTime":"2024-05-02 08:00:00","description":"d","deviceId":"dev2","deviceName":null,)"
            R"("displayCaption":null,"id":2,"ipAddress":null,"modifyTime":"2024-05-02 08:00:00","scriptName":"s1",)"
            R"("serial":"b","statisticType":"other","userToken":"toke…"})");
  EXPECT_EQ(rows[1]["deviceName"], "Phone 1");
  EXPECT_EQ(rows[1]["ipAddress"], "10.0.0.1:5555");

  // Once the device is recorded, its statistics are listed and counted.
  database_->exec("INSERT INTO phone_info (deviceId, deviceSn) VALUES ('ghost', 'sn3')");
  auto after = get("/get_report_statistics").value()["data"];
  database_->exec("DELETE FROM phone_info WHERE deviceId = 'ghost'");
  EXPECT_EQ(ids(after), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST_F(ReportHttp, IncomeFiltersDailyAndHistory) {
  test::LogCapture log;
  const PageCase cases[] = {
      {"", {3, 2, 1}, 3},  // the daily table; ghost is neither listed nor counted
      {"coin=%2B007", {1}, 1},
      {"coin=abc", {3, 2, 1}, 3},
      {"coin=", {3, 2, 1}, 3},
      {"coin_ge=0&coin_le=99", {1}, 1},
      {"cash=2.5", {1}, 1},  // bound as 2.50
      {"cash_ge=1e2", {2}, 1},
      {"cash=0.1", {3}, 1},
      {"cash=1,5", {3, 2, 1}, 3},
      {"cash=inf", {3, 2, 1}, 3},  // not finite: no condition rather than a comparison with 0
      {"cash_le=NaN", {3, 2, 1}, 3},
      {"cash_ge=-Infinity&scriptName=s1", {3, 1}, 2},
      {"incomeType=gold", {3, 2, 1}, 3},
      {"withDetail=TRUE", {3, 2, 1}, 3},
      {"withDetail=1&startTime=2024-05-02+08:00:00", {3, 2}, 2},
      {"withDetail=true&scriptName=s1", {1}, 1},
      {"withDetail=true&deviceId=ghost", {}, 0},
  };
  for (const auto& c : cases) {
    auto r = get("/get_report_income?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    EXPECT_EQ(ids(r.value().at("data")), c.ids) << c.query;
    EXPECT_EQ(r.value()["data"]["total"], c.total) << c.query;
  }
  EXPECT_TRUE(log.has(spdlog::level::debug, "incomeType gold adds no condition"));

  EXPECT_EQ(get("/get_report_income?deviceId=dev2").value()["data"]["records"][0].dump(),
            R"({"cash":0.1,"coin":-3,"createTime":"2024-05-03 08:00:00","deviceId":"dev2","deviceName":null,)"
            R"("displayCaption":null,"id":3,"ipAddress":null,"modifyTime":"2024-05-03 20:00:00","scriptName":"s1"})");
  // The history table has no modifyTime: a history record repeats its createTime there.
  auto detail = get("/get_report_income?withDetail=true&scriptName=s1").value()["data"]["records"][0];
  EXPECT_EQ(detail["createTime"], "2024-05-01 11:00:00");
  EXPECT_EQ(detail["modifyTime"], "2024-05-01 11:00:00") << detail.dump();
  EXPECT_FALSE(detail.contains("serial"));
}

TEST_F(ReportHttp, CashGroupedAndDetailed) {
  auto grouped = get("/get_report_cash").value();
  EXPECT_EQ(grouped["ret"], 0);
  auto data = grouped["data"];
  EXPECT_EQ(data["total"], 4);         // matching rows, not groups
  EXPECT_EQ(data["summary"], 1.25);    // 0.125 + 0.25 - 0.125 + 1.0; the ghost row is not summed
  ASSERT_EQ(data["records"].size(), 3u);
  EXPECT_EQ(data["records"][0].dump(),
            R"({"balance":5.5,"change":1.0,"createTime":"2024-05-03 10:00:00","deviceId":"dev2","deviceName":null,)"
            R"("displayCaption":null,"id":4,"ipAddress":null,"origin":"-","reportTime":"2024-05-03 09:00",)"
            R"("scriptName":"s2"})");
  EXPECT_EQ(data["records"][1]["change"], -0.13);  // -0.125 rounded away from zero
  EXPECT_EQ(data["records"][1]["balance"], nullptr);
  const auto& group = data["records"][2];
  EXPECT_EQ(group["id"], 2);  // the largest id of the group
  EXPECT_EQ(group["change"], 0.38);
  EXPECT_EQ(group["balance"], 10.25);
  EXPECT_EQ(group["createTime"], "2024-05-01 11:00:00");
  EXPECT_EQ(group["deviceName"], "Phone 1");

  const PageCase cases[] = {
      {"withDetail=true", {4, 3, 2, 1}, 4},
      {"withDetail=TRUE", {4, 3, 2}, 4},  // grouped: ids are the groups' largest
      {"withDetail=true&origin=task", {4, 3, 1}, 3},
      {"origin=sign", {2}, 1},
      {"withDetail=true&time_like=2024-05", {4, 2, 1}, 3},
      {"withDetail=true&time_ge=2024-05-02&time_le=2024-06", {4}, 1},
      {"withDetail=true&time=2024-05-01+10:00", {2, 1}, 2},
      {"withDetail=true&change=0.125", {}, 0},  // bound with two decimals
      {"withDetail=true&change=0.25", {2}, 1},
      {"withDetail=true&change=abc", {4, 3, 2, 1}, 4},
      {"withDetail=true&change_le=0", {3}, 1},
      {"withDetail=true&balance_ge=0", {4, 2, 1}, 3},  // NULL balances never match
      {"withDetail=true&balance=nan", {4, 3, 2, 1}, 4},
      {"withDetail=true&startTime=2024-05-02+00:00:00&endTime=2024-05-02+10:00:00", {3}, 1},
      {"withDetail=true&deviceId=ghost", {}, 0},
  };
  for (const auto& c : cases) {
    auto r = get("/get_report_cash?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    EXPECT_EQ(ids(r.value().at("data")), c.ids) << c.query;
    EXPECT_EQ(r.value()["data"]["total"], c.total) << c.query;
  }
  auto detail = get("/get_report_cash?withDetail=true&origin=task").value()["data"];
  EXPECT_EQ(detail["summary"], 1.0);  // 0.125 - 0.125 + 1.0
  EXPECT_EQ(detail["records"][2]["change"], 0.13);
  EXPECT_EQ(detail["records"][2]["origin"], "task");
  auto none = get("/get_report_cash?deviceId=none").value()["data"];
  EXPECT_EQ(none.dump(), R"({"pageNum":1,"pageSize":10,"records":[],"summary":0.0,"total":0,"totalPages":0})");
}

TEST_F(ReportHttp, FailureShapes) {
  test::LogCapture log;
  {
    // The count succeeds, the page statement fails.
    database_->exec("ALTER TABLE report_records RENAME COLUMN modifyTime TO modifyTime_gone");
    auto r = get("/get_report_records");
    database_->exec("ALTER TABLE report_records RENAME COLUMN modifyTime_gone TO modifyTime");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body.rfind(R"({"ret":-1,"msg":"查询报告记录失败: )", 0), 0u) << r.body;
    EXPECT_FALSE(json::parse(r.body).contains("data")) << r.body;
    EXPECT_TRUE(log.contains("Failed to query report records: "));
  }
  {
    // A page number of 0 binds the offset -10; MariaDB reads it as a huge offset: an empty page.
    auto r = get("/get_report_records?pageNum=0");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.value()["data"].dump(), R"({"pageNum":0,"pageSize":10,"records":[],"total":4,"totalPages":1})");
  }
  struct Case {
    std::string table, target, body_prefix, log_prefix;
  } cases[] = {
      {"report_records", "/get_report_records", R"({"ret":-1,"msg":"统计报告记录失败: )",
       "Failed to count report records: "},
      {"report_statistics", "/get_report_statistics", R"({"ret":-1,"msg":"统计报告失败: )",
       "Failed to count report statistics: "},
      {"report_income", "/get_report_income", R"({"ret":-1,"msg":"统计报告收入失败: )",
       "Failed to count report income: "},
      {"report_cash_history", "/get_report_cash",
       R"({"ret":-1,"msg":"查询报告现金失败: {\"data\":null,\"msg\":\"统计报告现金失败: )",
       "Failed to count report cash: "},
      {"report_income_history", "/get_report_income_analysis?startTime=a&endTime=b",
       R"({"ret":-1,"msg":"获取设备脚本组合失败: )", "Failed to fetch distinct device-script pairs: "},
  };
  for (const auto& c : cases) {
    TableGone gone(c.table);
    log.clear();
    auto r = get(c.target);
    EXPECT_EQ(r.status, 500u) << c.target;
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    EXPECT_FALSE(json::parse(r.body).contains("data")) << r.body;
    EXPECT_TRUE(log.contains(c.log_prefix)) << c.target;
    if (c.table == "report_cash_history") {
      // The cash handler logs the whole failure value once more.
      EXPECT_TRUE(log.contains(R"(Failed to query report cash: {"data":null,"msg":"统计报告现金失败: )"));
    }
    for (const auto& rec : log.records()) {
      if (rec.text.starts_with(c.log_prefix)) {
        EXPECT_EQ(rec.level, spdlog::level::err);
        EXPECT_EQ(rec.logger, "brisvane::http_server_units::report");
      }
    }
  }
  // A request without a valid token never reaches the report handlers.
  auto req = web::make_request(web::Verb::get, "/get_report_records", {}, "");
  EXPECT_EQ(test::run_coro(app_->handle(req)).body, R"({"code":401,"message":"无效的用户token！","success":false})");
}

TEST_F(ReportHttp, IncomeAnalysisByPeriod) {
  database_->exec(
      "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, createTime) VALUES "
      "('dev1', 'an', 5, 0.5, 'b', '2024-02-28 12:00:00'),"
      "('dev1', 'an', 10, 1.0, 'r1', '2024-03-05 01:00:00'),"
      "('dev1', 'an', 30, 3.0, 'r2', '2024-03-05 02:00:00'),"
      "('dev1', 'an', 20, 2.0, 'r3', '2024-03-05 23:30:00'),"
      "('dev2', 'an', 1, 4.0, 'r4', '2024-04-02 00:00:00'),"
      "('ghost', 'an', 1, 9.0, 'r5', '2024-03-10 00:00:00')");
  test::LogCapture log;
  const std::string range = "/get_report_income_analysis?scriptName=an&startTime=2024-03-01+08:00:00"
                            "&endTime=2024-04-30+08:00:00";
  auto day = get(range + "&timeType=day");
  ASSERT_EQ(day.status, 200u) << day.body;
  EXPECT_EQ(day.body,
            R"({"ret":0,"msg":"分析成功","data":{"recordCount":2,"records":[)"
            R"({"balance":{"final":4.0,"increase":0.0,"initial":4.0,"period_decrease":0.0,"period_increase":4.0},)"
            R"("coin":{"final":1,"increase":0,"initial":1,"period_decrease":0,"period_increase":1},)"
            R"("deviceName":"","device_id":"dev2","displayCaption":"","period":"2024-04-02",)"
            R"("period_end":"2024-04-02 23:59:59","period_start":"2024-04-02 00:00:00","record_analyze":1,)"
            R"("script_name":"an"},)"
            R"({"balance":{"final":2.0,"increase":1.0,"initial":1.0,"period_decrease":1.0,"period_increase":2.5},)"
            R"("coin":{"final":20,"increase":10,"initial":10,"period_decrease":10,"period_increase":25},)"
            R"("deviceName":"Phone 1","device_id":"dev1","displayCaption":"Cap 1","period":"2024-03-05",)"
            R"("period_end":"2024-03-05 23:59:59","period_start":"2024-03-05 00:00:00","record_analyze":3,)"
            R"("script_name":"an"}],"timeType":"day"}})");
  EXPECT_TRUE(log.has(spdlog::level::info, "Found history data for device dev1: cash=0.5, coin=5")) << day.body;
  EXPECT_TRUE(log.has(spdlog::level::info, "No history data found for device dev2's script an: no row returned"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "Querying income data for device dev1"));

  struct Case {
    std::string query;
    std::vector<std::string> periods;
  } cases[] = {
      {"&timeType=month", {"2024-04", "2024-03"}},
      {"&timeType=week", {"2024-W14", "2024-W10"}},
      {"&timeType=year", {"2024", "2024"}},
      {"&timeType=day&deviceId=dev1", {"2024-03-05"}},
      {"&timeType=day&deviceId=ghost", {}},
  };
  for (const auto& c : cases) {
    auto r = get(range + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    std::vector<std::string> periods;
    auto value = r.value();
    for (const auto& item : value["data"]["records"]) periods.push_back(item["period"]);
    EXPECT_EQ(periods, c.periods) << c.query << " " << r.body;
  }

  // A pair whose rows lie before the range costs no statement and yields no item.
  log.clear();
  auto later = get("/get_report_income_analysis?scriptName=an&timeType=day&startTime=2024-03-06+08:00:00"
                   "&endTime=2024-04-30+08:00:00");
  EXPECT_EQ(later.value()["data"]["recordCount"], 1);
  EXPECT_TRUE(log.has(spdlog::level::info, R"(Found 1 distinct device-script pairs: [("dev2", "an")])"));
  EXPECT_FALSE(log.contains("device dev1"));

  struct Failure {
    std::string query;
    unsigned status;
    std::string body;
  } failures[] = {
      {"?endTime=2024-04-30+08:00:00", 500, R"({"ret":-1,"msg":"缺少开始时间参数"})"},
      {"", 500, R"({"ret":-1,"msg":"缺少开始时间参数"})"},
      {"?startTime=2024-03-01+08:00:00", 500, R"({"ret":-1,"msg":"缺少结束时间参数"})"},
      {"?scriptName=an&startTime=2024-03-01&endTime=2024-05-01&timeType=Week", 500,
       R"({"ret":-1,"msg":"无效的时间阶段类型参数"})"},
      {"?scriptName=an&startTime=2024-03-01&endTime=2024-05-01", 500, R"({"ret":-1,"msg":"无效的时间阶段类型参数"})"},
      {"?scriptName=an&startTime=2024-03-01&endTime=2024-05-01&timeType=", 500,
       R"({"ret":-1,"msg":"无效的时间阶段类型参数"})"},
      {"?scriptName=an&startTime=2023-01-01&endTime=2023-12-31&timeType=Week", 200,
       R"({"ret":0,"msg":"分析成功","data":{"recordCount":0,"records":[],"timeType":"Week"}})"},
      {"?scriptName=none&startTime=2024-03-01&endTime=2024-05-01", 200,
       R"({"ret":0,"msg":"分析成功","data":{"recordCount":0,"records":[],"timeType":null}})"},
  };
  for (const auto& f : failures) {
    auto r = get("/get_report_income_analysis" + f.query);
    EXPECT_EQ(r.status, f.status) << f.query;
    EXPECT_EQ(r.body, f.body) << f.query;
  }
  EXPECT_TRUE(log.has(spdlog::level::err, "Missing startTime parameter"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Missing endTime parameter"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Invalid timeType parameter"));
}

TEST_F(ReportHttp, IncomeAnalysisReadsLongHistoriesInPagesWithoutLosingTies) {
  // More rows than one page, all at the same time: every row counts once, in insertion order.
  constexpr int ROWS = 4500;
  std::string sql = "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, createTime) VALUES ";
  for (int i = 1; i <= ROWS; ++i) {
    sql += (i > 1 ? "," : "") + std::string("('dev1', 'many', ") + std::to_string(i) + ", " + std::to_string(i) +
           ", 's', '2024-03-20 00:00:00')";
  }
  database_->exec(sql);
  database_->exec("INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, createTime) "
                  "VALUES ('dev1', 'many', 1, 1.0, 's', '2024-03-21 00:00:00')");
  auto r = get("/get_report_income_analysis?scriptName=many&timeType=month&startTime=2024-03-01&endTime=2024-04-01");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto item = r.value()["data"]["records"].at(0);
  EXPECT_EQ(item["record_analyze"], ROWS + 1);
  EXPECT_EQ(item["balance"]["initial"], 1.0);
  EXPECT_EQ(item["balance"]["final"], 1.0);
  EXPECT_EQ(item["balance"]["period_increase"], static_cast<double>(ROWS));
  EXPECT_EQ(item["balance"]["period_decrease"], static_cast<double>(ROWS - 1));
  EXPECT_EQ(item["coin"]["period_increase"], ROWS);
}
