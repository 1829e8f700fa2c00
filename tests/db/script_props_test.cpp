// Script properties against a real database: first save and update of the given columns, settings
// forms, the positional and refused request forms, listing filters, deletes of one device or all,
// over-long values and concurrent first saves of one pair.
#include "http_server_units/script/script_props.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace bt = brisvane::test;
namespace script = brisvane::http_server_units::script;
using nlohmann::json;

namespace {

class ScriptProps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new bt::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { db_->exec("DELETE FROM scripts_props"); }

  // Reads the body as the endpoint does, then saves it.
  static json save(const std::string& body) {
    auto request = brisvane::web::read_json<script::ScriptPropsRequest>(body);
    EXPECT_TRUE(request) << body << ": " << request.error();
    if (!request) return nullptr;
    return bt::run_coro(script::save_script_props_core(db_->pool(), std::move(*request))).value;
  }
  static json list(std::optional<std::string> name = std::nullopt, std::optional<std::string> device = std::nullopt) {
    return bt::run_coro(script::get_script_props_core(db_->pool(), std::move(name), std::move(device))).value;
  }
  static json del(const std::string& name, std::optional<std::string> device) {
    return bt::run_coro(script::delete_script_props_core(db_->pool(), name, std::move(device))).value;
  }
  static std::vector<std::vector<std::string>> rows() {
    return db_->query_strings(
        "SELECT scriptId, scriptName, IFNULL(scriptIcon,'NULL'), scriptPath, IFNULL(scriptDesc,'NULL'), scriptType, "
        "settings, enabled, deviceId, isTemplate FROM scripts_props ORDER BY id");
  }
  static bt::TestDatabase* db_;
};
bt::TestDatabase* ScriptProps::db_ = nullptr;

const json SAVED = json::parse(R"({"msg":"脚本属性保存成功","ret":0})");
const json UPDATED = json::parse(R"({"msg":"脚本属性更新成功","ret":0})");

}  // namespace

TEST_F(ScriptProps, SaveInsertsThenUpdatesOnlyTheGivenColumns) {
  const std::string id = brisvane::pub_func::generate_script_id("demo.air");
  struct Step {
    const char* body;
    json reply;
    std::vector<std::string> row;  // the pair's stored row afterwards
  };
  const Step steps[] = {
      {R"({"scriptName":"demo.air","scriptPath":"/p1","settings":{ "b" : [ {"z":1, "a":2} ], "a" : null }})", SAVED,
       {id, "demo.air", "NULL", "/p1", "NULL", "0", R"({"a":null,"b":[{"a":2,"z":1}]})", "0", "", "0"}},
      {R"({"scriptName":"demo.air","scriptPath":"/p2","deviceId":"","settings":null,"scriptIcon":"i.png",)"
       R"("scriptDesc":"d","scriptType":1,"enabled":true,"isTemplate":true})",
       UPDATED, {id, "demo.air", "i.png", "/p2", "d", "1", "null", "1", "", "1"}},
      // Absent and null optional fields keep the stored values; false is stored as 0.
      {R"({"scriptName":"demo.air","scriptPath":"/p3","deviceId":null,"settings":"text","scriptIcon":null,)"
       R"("enabled":false})",
       UPDATED, {id, "demo.air", "i.png", "/p3", "d", "1", R"("text")", "0", "", "1"}},
      // The positional form: the nine values in field order.
      {R"(["demo.air","/p4",null,[1,{"y":0,"x":0}],null,null,null,null,false])", UPDATED,
       {id, "demo.air", "i.png", "/p4", "d", "1", R"([1,{"x":0,"y":0}])", "0", "", "0"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(save(s.body), s.reply) << s.body;
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u) << s.body;
    EXPECT_EQ(stored[0], s.row) << s.body;
  }
}

TEST_F(ScriptProps, ListingEntriesAndFilters) {
  ASSERT_EQ(save(R"({"scriptName":"a","scriptPath":"/a","deviceId":"D1","settings":{"k":[1,2]},"enabled":true})"),
            SAVED);
  ASSERT_EQ(save(R"({"scriptName":"a","scriptPath":"/a","deviceId":"D2","settings":null})"), SAVED);
  ASSERT_EQ(save(R"({"scriptName":"","scriptPath":"/e","settings":1})"), SAVED);
  // A row written by hand with settings that are not JSON and a flag other than 0 and 1.
  db_->exec("INSERT INTO scripts_props (scriptId, scriptName, scriptPath, settings, enabled, deviceId) "
            "VALUES ('x', 'b', '/b', '{broken', 7, 'D1')");

  auto all = list();
  ASSERT_EQ(all["ret"], 0) << all.dump();
  EXPECT_EQ(all["msg"], "查询成功");
  EXPECT_EQ(all["data"]["count"], 4);
  EXPECT_EQ(all["data"]["scripts"].size(), 4u);

  auto d1 = list("a", "D1");
  ASSERT_EQ(d1["data"]["count"], 1) << d1.dump();
  EXPECT_EQ(d1["data"]["scripts"][0],
            json::parse(R"({"deviceId":"D1","enabled":true,"isTemplate":false,"scriptDesc":null,"scriptIcon":null,)"
                        R"("scriptId":")" + brisvane::pub_func::generate_script_id("a") +
                        R"(","scriptName":"a","scriptPath":"/a","scriptType":0,"settings":{"k":[1,2]}})"));

  struct Filter {
    std::optional<std::string> name, device;
    std::size_t count;
  };
  const Filter filters[] = {
      {"a", std::nullopt, 2}, {std::nullopt, "D1", 2}, {"", std::nullopt, 1}, {"a", "D3", 0}, {"zz", std::nullopt, 0}};
  for (const auto& f : filters) {
    auto r = list(f.name, f.device);
    EXPECT_EQ(r["data"]["count"], f.count) << f.name.value_or("-") << "/" << f.device.value_or("-");
    EXPECT_EQ(r["data"]["scripts"].size(), f.count);
  }

  auto broken = list("b")["data"]["scripts"][0];
  EXPECT_TRUE(broken["settings"].is_null());
  EXPECT_EQ(broken["enabled"], true);
  EXPECT_TRUE(broken["isTemplate"].is_boolean());
  EXPECT_EQ(list("")["data"]["scripts"][0]["scriptId"], brisvane::pub_func::generate_script_id(""));
}

TEST_F(ScriptProps, DeleteOneDeviceOrAll) {
  for (auto dev : {"D1", "D2", ""})
    ASSERT_EQ(save(std::string(R"({"scriptName":"s","scriptPath":"/s","settings":{},"deviceId":")") + dev + "\"}"),
              SAVED);
  ASSERT_EQ(save(R"({"scriptName":"other","scriptPath":"/o","settings":{}})"), SAVED);

  bt::LogCapture logs;
  const json DELETED = json::parse(R"({"msg":"脚本属性删除成功","ret":0})");
  const json NOT_FOUND = json::parse(R"({"msg":"未找到指定的脚本属性","ret":-1})");
  EXPECT_EQ(del("s", "D1"), DELETED);
  EXPECT_EQ(del("s", "D1"), NOT_FOUND);
  EXPECT_EQ(list("s")["data"]["count"], 2);
  EXPECT_EQ(del("s", std::nullopt), DELETED);  // D2 and the record without a device
  EXPECT_EQ(list("s")["data"]["count"], 0);
  EXPECT_EQ(del("s", std::nullopt), NOT_FOUND);
  EXPECT_EQ(list()["data"]["count"], 1);
  EXPECT_EQ(logs.count("script props"), 0u) << "a delete that finds nothing is not logged";
}

TEST_F(ScriptProps, RefusedBodiesNameTheRecord) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"scriptName":"a","scriptPath":"/a"})", "missing field `settings`"},
      {R"({"scriptName":"a","scriptName":"b","scriptPath":"/a","settings":1})", "duplicate field `scriptName`"},
      {R"({"scriptName":"a","scriptPath":"/a","settings":1,"enabled":1})", "expected a boolean"},
      {R"({"scriptName":"a","scriptPath":"/a","settings":1,"scriptType":"1"})", "expected i32"},
      {R"(5)", "expected struct ScriptPropsRequest"},
      {R"(["a","/a",null])", "expected struct ScriptPropsRequest with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = brisvane::web::read_json<script::ScriptPropsRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body << ": " << r.error();
  }
  auto del_read = brisvane::web::read_json<script::DeleteScriptPropsRequest>(R"(["a"])");
  ASSERT_FALSE(del_read);
  EXPECT_NE(del_read.error().find("struct DeleteScriptPropsRequest with 2 elements"), std::string::npos);
}

TEST_F(ScriptProps, OverlongValuesAreRefusedAndLeaveTheRowUnchanged) {
  ASSERT_EQ(save(R"({"scriptName":"s","scriptPath":"/s","settings":{"v":1},"scriptIcon":"icon"})"), SAVED);
  auto before = rows();
  bt::LogCapture logs;

  const std::string long_name(65, 'n');
  auto inserted = save(R"({"scriptName":")" + long_name + R"(","scriptPath":"/s","settings":1})");
  EXPECT_EQ(inserted["ret"], -1);
  EXPECT_EQ(inserted["msg"].get<std::string>().rfind("保存脚本属性失败: ", 0), 0u) << inserted.dump();
  EXPECT_NE(inserted["msg"].get<std::string>().find("scriptName"), std::string::npos) << inserted.dump();
  EXPECT_TRUE(logs.contains("Failed to save script props: "));

  const std::string long_icon(65, 'i');
  auto updated = save(R"({"scriptName":"s","scriptPath":"/t","settings":{"v":2},"scriptIcon":")" + long_icon + "\"}");
  EXPECT_EQ(updated["ret"], -1);
  EXPECT_EQ(updated["msg"].get<std::string>().rfind("更新脚本属性失败: ", 0), 0u) << updated.dump();
  EXPECT_TRUE(logs.contains("Failed to update script props: "));
  EXPECT_EQ(rows(), before);
}

TEST_F(ScriptProps, ConcurrentFirstSavesOfOnePairLeaveOneRow) {
  constexpr int N = 10;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::future<brisvane::http_server::CoreReply>> replies;
  for (int i = 0; i < N; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>());
    script::ScriptPropsRequest r;
    r.script_name = "race.air";
    r.script_path = "/p" + std::to_string(i);
    r.device_id = "D1";
    r.settings = i;
    replies.push_back(boost::asio::co_spawn(*contexts.back(), script::save_script_props_core(db_->pool(), r),
                                            boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (auto& ctx : contexts) threads.emplace_back([c = ctx.get()] { c->run(); });
  for (auto& t : threads) t.join();
  int inserted = 0;
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    if (r.value == SAVED) ++inserted;
  }
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM scripts_props")[0][0], "1");
}
