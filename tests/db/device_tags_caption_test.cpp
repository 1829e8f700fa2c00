// Device tags and display captions against a real database: the tag listing's filter on arrays of
// texts, the save's checks and stored text, clears, the caption listing's activity window (with
// modifyTime moved into the past by SQL) and its clamp, and over-long values left unstored.
#include "http_server_units/device/device_cores.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bt = brisvane::test;
namespace device = brisvane::http_server_units::device;
using nlohmann::json;

namespace {

class DeviceTagsCaption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new bt::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { db_->exec("DELETE FROM phone_info"); }

  static void add_device(const std::string& id, const std::string& tags_sql = "NULL") {
    db_->exec("INSERT INTO phone_info (deviceId, deviceSn, tags) VALUES ('" + id + "', '" + id + "', " + tags_sql + ")");
  }
  static json tags(std::optional<std::string> id = std::nullopt) {
    return bt::run_coro(device::get_device_tags_core(db_->pool(), std::move(id))).value;
  }
  static json save_tags(const std::string& id, const std::string& text) {
    return bt::run_coro(device::save_device_tags_core(db_->pool(), id, text)).value;
  }
  static json captions(std::optional<std::string> id, std::optional<std::string> active) {
    return bt::run_coro(device::get_device_display_caption_core(db_->pool(), std::move(id), std::move(active))).value;
  }
  static std::string stored(const std::string& column, const std::string& id) {
    return db_->query_strings("SELECT IFNULL(" + column + ", 'NULL') FROM phone_info WHERE deviceId = '" + id + "'")
        .at(0)
        .at(0);
  }
  // The listed device ids, sorted (the listing requests no order).
  static std::vector<std::string> ids(const json& listing) {
    std::vector<std::string> out;
    for (const auto& d : listing["devices"]) out.push_back(d["deviceId"]);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(listing["count"], out.size());
    return out;
  }
  static bt::TestDatabase* db_;
};
bt::TestDatabase* DeviceTagsCaption::db_ = nullptr;

const json TAGS_SAVED = json::parse(R"({"msg":"设备标签保存成功","ret":0})");

}  // namespace

TEST_F(DeviceTagsCaption, TagListingKeepsOnlyArraysOfTexts) {
  add_device("NULLTAGS");
  add_device("TEXTS", R"('["a", "b"]')");
  add_device("NUMBERS", "'[1,2]'");
  add_device("OBJECT", "'{}'");
  add_device("BROKEN", "'[\"a\"'");
  add_device("EMPTY", "''");
  db_->exec("INSERT INTO phone_info (deviceId, deviceSn, tags) VALUES (NULL, 'no-id', '[]')");

  auto all = tags();
  EXPECT_EQ(all["ret"], 0);
  EXPECT_EQ(all["msg"], "查询成功");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"NULLTAGS", "TEXTS"})) << all.dump();
  EXPECT_EQ(tags("TEXTS"), json::parse(R"({"count":1,"devices":[{"deviceId":"TEXTS","tags":["a","b"]}],)"
                                       R"("msg":"查询成功","ret":0})"));
  EXPECT_EQ(tags("NULLTAGS")["devices"][0]["tags"], json::array());
  EXPECT_EQ(tags("NUMBERS")["count"], 0);
  EXPECT_EQ(tags("")["count"], 0);
  EXPECT_EQ(tags("UNKNOWN")["devices"], json::array());
}

TEST_F(DeviceTagsCaption, SaveChecksTheTextAndStoresItAsReceived) {
  add_device("D1", R"('["keep"]')");
  struct Case {
    const char* text;
    const char* msg_prefix;  // nullptr: saved
    const char* listed;      // the listing's tags afterwards, nullptr: the device is not listed
  };
  const Case cases[] = {
      {"{}", "tags必须是JSON数组格式", R"(["keep"])"},
      {R"("a")", "tags必须是JSON数组格式", R"(["keep"])"},
      {"", "无效的JSON格式: ", R"(["keep"])"},
      {"[1", "无效的JSON格式: ", R"(["keep"])"},
      {"[] x", "无效的JSON格式: ", R"(["keep"])"},
      {R"( [ "x" , "y" ] )", nullptr, R"(["x","y"])"},
      {"[1,2]", nullptr, nullptr},
      {R"([null,{"a":1}])", nullptr, nullptr},
      {"[]", nullptr, "[]"},
  };
  std::string last_saved = R"(["keep"])";
  for (const auto& c : cases) {
    auto reply = save_tags("D1", c.text);
    if (c.msg_prefix) {
      EXPECT_EQ(reply["ret"], -1) << c.text;
      std::string msg = reply["msg"];
      EXPECT_EQ(msg.rfind(c.msg_prefix, 0), 0u) << c.text << ": " << msg;
      if (std::string_view(c.msg_prefix).ends_with(": ")) {
        EXPECT_GT(msg.size(), std::string(c.msg_prefix).size()) << c.text << ": the reader's description follows";
      }
    } else {
      EXPECT_EQ(reply, TAGS_SAVED) << c.text;
      last_saved = c.text;
    }
    EXPECT_EQ(stored("tags", "D1"), last_saved) << c.text;
    auto listed = tags("D1");
    if (c.listed) {
      EXPECT_EQ(listed["devices"][0]["tags"], json::parse(c.listed)) << c.text;
    } else {
      EXPECT_EQ(listed["count"], 0) << c.text;
    }
  }

  EXPECT_EQ(save_tags("NOROW", R"(["a"])"), TAGS_SAVED);
  EXPECT_EQ(bt::run_coro(device::delete_device_tags_core(db_->pool(), "NOROW")).value,
            json::parse(R"({"msg":"设备标签删除成功","ret":0})"));
  ASSERT_EQ(save_tags("D1", "[1,2]"), TAGS_SAVED);
  EXPECT_EQ(bt::run_coro(device::delete_device_tags_core(db_->pool(), "D1")).value["ret"], 0);
  EXPECT_EQ(stored("tags", "D1"), "[]");
  EXPECT_EQ(tags("D1")["devices"][0]["tags"], json::array());
}

TEST_F(DeviceTagsCaption, OverlongValuesAreRefusedAndLeaveTheRowUnchanged) {
  add_device("D1", R"('["keep"]')");
  db_->exec("UPDATE phone_info SET displayCaption = 'cap' WHERE deviceId = 'D1'");
  bt::LogCapture logs;

  std::string long_tags = "[\"" + std::string(600, 't') + "\"]";
  auto reply = save_tags("D1", long_tags);
  EXPECT_EQ(reply["ret"], -1);
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("保存设备标签失败: ", 0), 0u) << reply.dump();
  EXPECT_TRUE(logs.contains("Failed to save device tags: "));
  EXPECT_EQ(stored("tags", "D1"), R"(["keep"])");

  auto caption = bt::run_coro(device::save_device_display_caption_core(db_->pool(), "D1", std::string(33, 'c'))).value;
  EXPECT_EQ(caption["ret"], -1);
  EXPECT_EQ(caption["msg"].get<std::string>().rfind("保存设备标题失败: ", 0), 0u) << caption.dump();
  EXPECT_TRUE(logs.contains("Failed to save device display caption: "));
  EXPECT_EQ(stored("displayCaption", "D1"), "cap");
}

TEST_F(DeviceTagsCaption, CaptionsAndTheActivityWindow) {
  for (auto id : {"NOW", "HOURS5", "DAYS2", "OLD"}) add_device(id);
  db_->exec("UPDATE phone_info SET modifyTime = NOW() - INTERVAL 5 HOUR WHERE deviceId = 'HOURS5'");
  db_->exec("UPDATE phone_info SET modifyTime = NOW() - INTERVAL 2 DAY WHERE deviceId = 'DAYS2'");
  db_->exec("UPDATE phone_info SET modifyTime = '1971-01-01 00:00:00' WHERE deviceId = 'OLD'");

  using V = std::vector<std::string>;
  const V recent{"HOURS5", "NOW"};
  const V all{"DAYS2", "HOURS5", "NOW", "OLD"};
  struct Case {
    std::optional<std::string> active;
    V listed;
  };
  const Case cases[] = {
      {std::nullopt, all},
      {"1d", recent},
      {"24h", recent},
      {"+24h", recent},
      {"3h", V{"NOW"}},
      {"3d", V{"DAYS2", "HOURS5", "NOW"}},
      // Wider than the server's DATE_SUB can take: clamped, so every row stays listed.
      {"4294967295h", all},
      {"178956970d", all},
  };
  for (const auto& c : cases) {
    auto r = captions(std::nullopt, c.active);
    ASSERT_EQ(r["ret"], 0) << c.active.value_or("-") << ": " << r.dump();
    EXPECT_EQ(ids(r), c.listed) << c.active.value_or("-");
  }

  EXPECT_EQ(ids(captions("HOURS5", "1d")), V{"HOURS5"});
  EXPECT_EQ(ids(captions("DAYS2", "1d")), V{});
  EXPECT_EQ(captions("HOURS5", std::nullopt)["devices"],
            json::parse(R"([{"deviceId":"HOURS5","displayCaption":null}])"));

  const char* refused[] = {"24H", "1.5h", "h", "", "1", "5m", "-1h", " 1h", "4294967296h", "178956971d", "1дd"};
  for (const char* active : refused)
    EXPECT_EQ(captions(std::nullopt, std::string(active)),
              json::parse(R"({"msg":"active参数格式错误，支持xxd或xxh格式","ret":-1})"))
        << active;
}

TEST_F(DeviceTagsCaption, CaptionSaveAndTheStatementText) {
  add_device("D1");
  db_->exec("UPDATE phone_info SET modifyTime = NOW() - INTERVAL 2 DAY WHERE deviceId = 'D1'");
  const json SAVED = json::parse(R"({"msg":"设备标题保存成功","ret":0})");
  auto save = [](const std::string& id, const std::string& caption) {
    return bt::run_coro(device::save_device_display_caption_core(db_->pool(), id, caption)).value;
  };
  EXPECT_EQ(save("D1", ""), SAVED);
  EXPECT_EQ(captions("D1", std::nullopt)["devices"][0]["displayCaption"], "");
  EXPECT_EQ(ids(captions("D1", "1h")), std::vector<std::string>{"D1"}) << "a changed caption moves modifyTime";

  db_->exec("UPDATE phone_info SET modifyTime = NOW() - INTERVAL 2 DAY WHERE deviceId = 'D1'");
  EXPECT_EQ(save("D1", ""), SAVED);
  EXPECT_EQ(ids(captions("D1", "1h")), std::vector<std::string>{}) << "the same caption leaves modifyTime";
  EXPECT_EQ(save("NOROW", "x"), SAVED);

  EXPECT_EQ(device::display_caption_sql(false, std::nullopt), "SELECT deviceId, displayCaption FROM phone_info");
  EXPECT_EQ(device::display_caption_sql(true, 24u),
            "SELECT deviceId, displayCaption FROM phone_info WHERE deviceId = ? AND modifyTime >= "
            "DATE_SUB(NOW(), INTERVAL 24 HOUR)");
  EXPECT_EQ(device::display_caption_sql(false, 4294967295u),
            "SELECT deviceId, displayCaption FROM phone_info WHERE modifyTime >= DATE_SUB(NOW(), INTERVAL 876000 HOUR)");
}
