// Device schedule storage against a real database: replace, merge, duplicate checks, reads,
// deletes, refused overlong lists and concurrent saves of one device.
#include "http_server_units/device/device_handlers.h"
#include "server_core/device_schedules.h"
#include "support/db_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace bh = brisvane::http_server;
namespace bt = brisvane::test;
using nlohmann::json;

namespace {

class SchedulesStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new bt::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { db_->exec("DELETE FROM phone_info"); }

  json save(const std::string& dev, std::optional<std::string> sid, const std::string& props) {
    return bt::run_coro(bh::save_device_schedules_core(db_->pool(), dev, std::move(sid), json::parse(props)));
  }
  json get(std::optional<std::string> dev, std::optional<std::string> sid = std::nullopt) {
    return bt::run_coro(bh::get_device_schedules_core(db_->pool(), std::move(dev), std::move(sid)));
  }
  json del(const std::string& dev, std::optional<std::string> sid) {
    return bt::run_coro(bh::delete_device_schedules_core(db_->pool(), dev, std::move(sid)));
  }
  std::vector<std::string> row(const std::string& dev) {
    auto rows = db_->query_strings("SELECT deviceSn, IFNULL(deviceName,'NULL'), IFNULL(props,'NULL') FROM phone_info "
                                   "WHERE deviceId = '" + dev + "'");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }
  static bt::TestDatabase* db_;
};
bt::TestDatabase* SchedulesStorage::db_ = nullptr;

const std::optional<std::string> NONE;

}  // namespace

TEST_F(SchedulesStorage, SaveTable) {
  struct Step {
    const char* name;
    std::optional<std::string> sid;
    const char* props;
    const char* msg;  // expected reply msg
    int ret;
    const char* stored;  // expected props after the step (nullptr: not checked)
  };
  const Step steps[] = {
      {"invalid kind", NONE, "5", "无效的JSON格式", -1, nullptr},
      {"empty list creates the row", NONE, "[]", "设备属性保存成功", 0, "[]"},
      {"same list again", NONE, "[]", "设备属性未发生变化，无需更新", 0, "[]"},
      {"replace", NONE, R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"09:00"}])",
       "设备属性保存成功", 0, R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"09:00"}])"},
      {"merge replaces b in place", std::string("b"), R"({"start_time":"10:00"})", "设备属性保存成功", 0,
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"10:00"}])"},
      {"same merge again", std::string("b"), R"({"start_time":"10:00"})", "设备属性未发生变化，无需更新", 0, nullptr},
      {"duplicate start", std::string("c"), R"({"start_time":"08:00"})", "存在重复的开始时间", -1,
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"10:00"}])"},
      {"duplicate end", NONE, R"([{"end_time":"1"},{"end_time":"1"}])", "存在重复的结束时间", -1, nullptr},
      {"duplicate id", NONE, R"({"schedule_id":"a"})", "存在重复的任务ID", -1, nullptr},
      {"non-object element", NONE, R"([1])", "数组中包含非对象元素", -1, nullptr},
      {"planned blocks may share times", std::string("c"), R"({"start_time":"08:00","max_occupied":"1h"})",
       "设备属性保存成功", 0,
       R"([{"schedule_id":"a","start_time":"08:00"},{"schedule_id":"b","start_time":"10:00"},{"max_occupied":"1h","schedule_id":"c","start_time":"08:00"}])"},
  };
  for (const auto& s : steps) {
    auto reply = save("D1", s.sid, s.props);
    EXPECT_EQ(reply, (json{{"msg", s.msg}, {"ret", s.ret}})) << s.name;
    if (s.stored) {
      EXPECT_EQ(row("D1").at(2), s.stored) << s.name;
    }
  }
  EXPECT_EQ(row("D1").at(0), "D1");
  EXPECT_TRUE(row("nobody").empty()) << "a refused first save creates no row";
}

TEST_F(SchedulesStorage, IdsAreGivenAndTheReadRoundTrips) {
  ASSERT_EQ(save("D2", NONE, R"([{"start_time":"08:00"},{"start_time":"09:00"}])")["ret"], 0);
  auto read = get(std::string("D2"));
  ASSERT_EQ(read["count"], 1);
  auto props = read["devices"][0]["props"];
  ASSERT_EQ(props.size(), 2u);
  for (const auto& b : props) EXPECT_EQ(b["schedule_id"].get<std::string>().size(), 32u);
  EXPECT_NE(props[0]["schedule_id"], props[1]["schedule_id"]);
  EXPECT_EQ(save("D2", NONE, props.dump())["msg"], "设备属性未发生变化，无需更新");
  EXPECT_EQ(save("D2", NONE, R"([{"start_time":"08:00"},{"start_time":"09:00"}])")["msg"], "设备属性保存成功")
      << "blocks without ids get new ones, so the text differs";
}

TEST_F(SchedulesStorage, SaveKeepsOtherColumns) {
  db_->exec("INSERT INTO phone_info (deviceId, deviceSn, deviceName, displayCaption, tags) "
            "VALUES ('D3', 'SN3', 'Pixel', 'cap', '[\"t\"]')");
  ASSERT_EQ(save("D3", NONE, "[]")["ret"], 0);
  EXPECT_EQ(db_->query_strings("SELECT deviceSn, deviceName, displayCaption, tags, props FROM phone_info "
                               "WHERE deviceId='D3'"),
            (std::vector<std::vector<std::string>>{{"SN3", "Pixel", "cap", "[\"t\"]", "[]"}}));
}

TEST_F(SchedulesStorage, ReadsAndDeletes) {
  db_->exec("INSERT INTO phone_info (deviceId, deviceSn, props) VALUES "
            "('A', 'A', '[{\"schedule_id\":\"x\"},{\"schedule_id\":\"y\"},{\"schedule_id\":\"x\",\"n\":2}]'), "
            "('B', 'B', NULL), ('C', 'C', 'not json'), ('E', 'E', '{\"a\":1}')");
  auto all = get(NONE);
  EXPECT_EQ(all["count"], 2) << all.dump();
  auto only_x = get(NONE, std::string("x"));
  std::map<std::string, json> by_dev;
  for (const auto& d : only_x["devices"]) by_dev[d["deviceId"]] = d["props"];
  EXPECT_EQ(by_dev["A"], json::parse(R"([{"schedule_id":"x"},{"n":2,"schedule_id":"x"}])"));
  EXPECT_EQ(by_dev["B"], json::array());
  EXPECT_EQ(get(std::string("C")), json::parse(R"({"count":0,"devices":[],"msg":"查询成功","ret":0})"));

  EXPECT_EQ(del("A", std::string("x")), json::parse(R"({"msg":"设备属性删除成功","ret":0})"));
  EXPECT_EQ(row("A").at(2), R"([{"schedule_id":"y"}])") << "every block with the id goes";
  EXPECT_EQ(del("C", NONE)["ret"], 0);
  EXPECT_EQ(row("C").at(2), "[]");
  EXPECT_EQ(del("ghost", std::string("x"))["ret"], 0);
  EXPECT_TRUE(row("ghost").empty()) << "a delete creates no row";

  EXPECT_EQ(save("C", NONE, R"({"k":1})")["ret"], 0);
  EXPECT_EQ(save("E", NONE, R"({"k":1})")["ret"], 0);
  EXPECT_EQ(json::parse(row("E").at(2)).size(), 1u) << "an object over a non-array text starts a new list";
}

TEST_F(SchedulesStorage, OverlongListIsRefusedAndTheStoredTextStays) {
  ASSERT_EQ(save("L", NONE, R"([{"schedule_id":"keep"}])")["ret"], 0);
  json big = json::array({json{{"schedule_id", "big"}, {"pad", std::string(9000, 'x')}}});
  auto reply = bt::run_coro(bh::save_device_schedules_core(db_->pool(), "L", NONE, big));
  EXPECT_EQ(reply["ret"], -1);
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("保存设备属性失败: ", 0), 0u) << reply.dump();
  EXPECT_EQ(row("L").at(2), R"([{"schedule_id":"keep"}])");
}

TEST_F(SchedulesStorage, ConcurrentObjectSavesKeepEveryBlock) {
  constexpr int N = 20;
  std::vector<std::thread> threads;
  std::vector<std::future<json>> replies;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (int i = 0; i < N; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>());
    json block{{"schedule_id", "s" + std::to_string(i)}, {"start_time", std::to_string(i)}};
    replies.push_back(boost::asio::co_spawn(*contexts.back(),
                                            bh::save_device_schedules_core(db_->pool(), "CC", NONE, block),
                                            boost::asio::use_future));
  }
  for (auto& ctx : contexts) threads.emplace_back([c = ctx.get()] { c->run(); });
  for (auto& t : threads) t.join();
  for (auto& r : replies) EXPECT_EQ(r.get()["ret"], 0);
  auto stored = json::parse(row("CC").at(2));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(N)) << stored.dump();
}

// The listing's text reply writes plain stored lists without a parse (members sorted); every other
// text goes through the parser. Either way the bytes are those of the parsed reply's dump.
TEST_F(SchedulesStorage, TextReplyMatchesTheParsedListing) {
  struct Case {
    const char* stored;  // nullptr: NULL
    bool written;        // written without the parser
  };
  const Case cases[] = {
      {R"([{"enabled":true,"end_time":"0:50","max_occupied_minutes":30,"schedule_id":"x"}])", true},
      {"[]", true},
      {nullptr, false},
      {R"([{"a":1,"b":[0,-2,{"c":null},[]],"d":false,"e":{}},"s",7])", true},
      {R"([{"a":"q\"\\\n\t\/"}])", false},
      {R"([{"a":"q\"\\\n\t"}])", true},
      {R"([ {"a":1}])", false},
      {R"([{"a":1} ])", false},
      {R"([{"b":1,"a":2}])", true},
      {R"([{"schedule_id":"s","enabled":true,"end_time":"0:50","start_time":"0:00","w":{"z":[],"y":{"b":0,"a":-1}}}])",
       true},
      {R"([{"a":1,"a":2}])", false},
      {R"([{"a":1.5},{"b":1e2}])", false},
      {R"([{"a":-0}])", false},
      {R"([{"a":01}])", false},
      {R"([{"a":12345678901234567890}])", false},
      {R"([{"a":"\u00e9\u0001"}])", false},
      {"[{\"a\":\"\xc3\xa9\"}]", false},
      {R"([{"a\"":1}])", false},
      {R"({"a":1})", false},
      {R"([1,2]x)", false},
      {R"([1,2)", false},
      {"not json", false},
  };
  std::string all_ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string dev = "T" + std::to_string(i);
    brisvane::db::Params params{dev, dev};
    params.push_back(c.stored ? brisvane::db::Param(std::string(c.stored)) : brisvane::db::Param(nullptr));
    bt::run_coro(db_->pool().execute("INSERT INTO phone_info (deviceId, deviceSn, props) VALUES (?, ?, ?)", params));
    if (c.stored) {
      auto written = bh::schedules::stored_form_text(c.stored);
      EXPECT_EQ(written.has_value(), c.written) << c.stored;
      if (written) {
        EXPECT_EQ(*written, json::parse(c.stored).dump());
      }
    }
    for (const auto& sid : {NONE, std::optional<std::string>("x")}) {
      auto text = bt::run_coro(bh::get_device_schedules_text(db_->pool(), dev, sid));
      EXPECT_TRUE(text.ok);
      EXPECT_EQ(text.text, bh::schedules::stored_form(get(dev, sid))) << (c.stored ? c.stored : "NULL");
    }
  }
  auto all = bt::run_coro(bh::get_device_schedules_text(db_->pool(), NONE, NONE));
  EXPECT_EQ(all.text, bh::schedules::stored_form(get(NONE)));
  EXPECT_EQ(get(NONE)["count"], 17) << "rows whose text is no JSON array are left out";
}

TEST_F(SchedulesStorage, HttpRepliesOfTheEndpoints) {
  namespace web = brisvane::web;
  bh::AppState app;
  app.db = db_->pool();
  struct Case {
    bh::UnitHandlerPtr handler;
    web::Verb verb;
    const char* target;
    const char* body;
    unsigned status;
    const char* reply;
  };
  const Case cases[] = {
      {bh::save_device_props, web::Verb::post, "/save_device_schedules", R"({"deviceId":"H","props":[]})", 200,
       R"({"ret":0,"msg":"设备属性保存成功"})"},
      {bh::save_device_props, web::Verb::post, "/save_device_schedules", R"(["H",null,[]])", 200,
       R"({"ret":0,"msg":"设备属性未发生变化，无需更新"})"},
      {bh::save_device_props, web::Verb::post, "/save_device_schedules", R"({"deviceId":"H","props":"x"})", 500,
       R"({"ret":-1,"msg":"无效的JSON格式"})"},
      {bh::save_device_props, web::Verb::post, "/save_device_schedules", R"({"deviceId":"H"})", 400,
       "Json deserialize error: missing field `props`"},
      {bh::delete_device_props, web::Verb::post, "/delete_device_schedules", R"({"deviceId":"H","scheduleId":null})",
       200, R"({"ret":0,"msg":"设备属性删除成功"})"},
      {bh::get_device_props, web::Verb::get, "/get_device_schedules?deviceId=H&scheduleId=none", "", 200,
       R"({"count":1,"devices":[{"deviceId":"H","props":[]}],"msg":"查询成功","ret":0})"},
  };
  for (const auto& c : cases) {
    web::Fields headers;
    if (*c.body) headers.set(web::http::field::content_type, "application/json");
    auto req = web::make_request(c.verb, c.target, headers, c.body);
    auto res = bt::run_coro(c.handler(req, app));
    EXPECT_EQ(static_cast<unsigned>(res.status), c.status) << c.body;
    EXPECT_EQ(res.body.rfind(c.reply, 0), 0u) << c.body << " -> " << res.body;
  }
}
