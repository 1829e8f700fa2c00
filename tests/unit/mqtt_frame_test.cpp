// The MQTT command frame without a broker: reading command messages, writing replies, the unknown-command
// and unparsable-message replies, the parameter readers and the reply rules.
#include "mqtt_server/commands/commands.h"
#include "server_core/reply.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"

#include <gtest/gtest.h>

namespace bm = brisvane::mqtt_server;
namespace bt = brisvane::test;
using nlohmann::json;

namespace {

std::optional<std::string> dispatch(const std::string& payload, const brisvane::task_manager::SharedTaskManager& tasks,
                                    std::size_t max = SIZE_MAX) {
  bm::CommandContext ctx{brisvane::db::DbPool{}, tasks, nullptr};
  return bt::run_coro(bm::dispatch_payload(payload, ctx, max));
}

std::optional<std::string> dispatch(const std::string& payload, std::size_t max = SIZE_MAX) {
  return dispatch(payload, brisvane::task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>()), max);
}

bm::MqttMessage parsed(const std::string& payload) {
  auto r = bm::parse_mqtt_message(payload);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << payload << ": " << *e;
  return std::get<bm::MqttMessage>(r);
}

TEST(MqttFrame, ReadsBothFormsAndEchoesTheCookie) {
  struct Case {
    std::string payload, reply;
  };
  const std::string ok = R"({"ret":0,"msg":"打包脚本功能暂未实现","data":null)";
  const Case cases[] = {
      {R"({"cmd":"package_scripts","extra":{}})", ok + "}"},
      {R"({"extra":{"k":1},"junk":[1,{"x":2}],"cmd":"package_scripts","data":null,"cookie":null})", ok + "}"},
      {R"( ["package_scripts",{},null,null] )", ok + "}"},
      {R"(["package_scripts",{},{"a":1},{"b":2,"a":[1,"x"]}])", ok + R"(,"cookie":{"a":[1,"x"],"b":2}})"},
      {R"({"cmd":"package_scripts","extra":{},"cookie":42})", ok + R"(,"cookie":42})"},
      {R"({"cmd":"package_scripts","extra":{},"cookie":"c-1"})", ok + R"(,"cookie":"c-1"})"},
      {R"({"cmd":"package_scripts","extra":{},"cookie":[3,2,1]})", ok + R"(,"cookie":[3,2,1]})"},
      {"\t\r\n{\"cmd\":\"package_scripts\",\"extra\":{}}\n", ok + "}"},
      // Names match byte for byte: case and blanks matter.
      {R"({"cmd":"Package_scripts","extra":{},"cookie":7})",
       R"({"ret":-1,"msg":"未知命令: Package_scripts","data":null,"cookie":7})"},
      {R"({"cmd":"package_scripts ","extra":{}})", R"({"ret":-1,"msg":"未知命令: package_scripts ","data":null})"},
      {R"({"cmd":"","extra":{}})", R"({"ret":-1,"msg":"未知命令: ","data":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.payload), c.reply) << c.payload;
}

TEST(MqttFrame, UnparsableMessagesAnswerMinusTwoWithThePlaceOfTheFault) {
  const std::string deep_ok = R"({"cmd":"package_scripts","extra":{},"data":)" + std::string(127, '[') +
                              std::string(127, ']') + "}";
  ASSERT_EQ(dispatch(deep_ok), R"({"ret":0,"msg":"打包脚本功能暂未实现","data":null})");
  const std::string deep = R"({"cmd":"a","extra":{},"data":)" + std::string(200, '[') + std::string(200, ']') + "}";

  struct Case {
    std::string payload, error;
  };
  const Case cases[] = {
      {R"({"cmd":"scan_devices"})", "missing field `extra` at line 1 column 22"},
      {R"({"extra":{}})", "missing field `cmd` at line 1 column 12"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"a","cmd":"b","extra":{}})", "duplicate field `cmd` at line 1 column 16"},
      {R"({"cmd":"a","extra":{},"extra":{}})", "duplicate field `extra` at line 1 column 29"},
      {R"(["a",{},null])", "invalid length 3, expected struct MqttMessage with 4 elements at line 1 column 13"},
      {R"(["a",{},null,null,1])", "trailing characters at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected struct MqttMessage at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct MqttMessage at line 1 column 3"},
      {R"({"cmd":1,"extra":{}})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"cmd":"a","extra":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"cmd":"a","extra":null})", "invalid type: null, expected a map at line 1 column 23"},
      {R"({"cmd":"a","extra":{}} x)", "trailing characters at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"cmd\":", "EOF while parsing a value at line 2 column 6"},
      {"\xff\xfe", "expected value at line 1 column 1"},
      {"{\"cmd\":\"a\xff\",\"extra\":{}}", "invalid unicode code point at line 1 column 10"},
      {R"({"cmd":"a",})", "trailing comma at line 1 column 12"},
      {R"({"cmd":"a" "extra":{}})", "expected `,` or `}` at line 1 column 12"},
      {R"({"cmd":"\q","extra":{}})", "invalid escape at line 1 column 10"},
      {R"({"cmd":"a","extra":{"n":01}})", "invalid number at line 1 column 26"},
      {R"({"cmd":"a","extra":{"n":1e999}})", "number out of range at line 1 column 29"},
      {deep, "recursion limit exceeded at line 1 column 157"},
  };
  for (const auto& c : cases) {
    auto reply = dispatch(c.payload);
    ASSERT_TRUE(reply) << c.payload;
    EXPECT_EQ(*reply, nlohmann::ordered_json({{"ret", -2}, {"msg", "消息格式错误: " + c.error}, {"data", nullptr}}).dump())
        << c.payload;
  }
}

TEST(MqttFrame, LogsAnUnparsablePayloadAsItsLengthAndPrefixOnly) {
  bt::LogCapture logs;
  std::string payload = "{\"cmd\":\"login\",\"extra\":{}," + std::string(60, ' ') + "\"data\":{\"password\":\"hunter2\"}";
  ASSERT_TRUE(dispatch(payload));
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.text.rfind("MQTT消息解析失败 - 错误码: ", 0) != 0) continue;
    found = true;
    EXPECT_EQ(r.level, spdlog::level::err);
    EXPECT_EQ(r.logger, "brisvane::mqtt_server");
    EXPECT_NE(r.text.find("数据: [123, 34, 99, 109, 100"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("(共" + std::to_string(payload.size()) + "字节)"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("104, 117, 110, 116, 101, 114"), std::string::npos) << "password bytes logged";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "未知的MQTT命令: nope") == false);
  ASSERT_TRUE(dispatch(R"({"cmd":"nope","extra":{}})"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "处理MQTT命令: nope"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "未知的MQTT命令: nope"));
}

TEST(MqttFrame, DeviceTaskListsOfBothNames) {
  auto tasks = brisvane::task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  const std::string empty = R"({"ret":0,"msg":"获取设备任务成功","data":{"count":0,"msg":"成功","ret":0,"tasks":[]}})";
  EXPECT_EQ(dispatch(R"({"cmd":"get_device_tasks","extra":{}})", tasks), empty);
  EXPECT_EQ(dispatch(R"(["list_devices_tasks",{},null,null])", tasks), empty);

  tasks->add_device_task("dev-a", "/s/a.air", 4321, std::string("sched-1"), "2026-01-01 08:00:00",
                         "2026-01-01 08:00:00");
  tasks->add_device_task("dev-b", "/s/b.air", std::nullopt, std::nullopt, "2026-01-01 09:00:00",
                         "2026-01-01 09:00:00");
  for (const char* name : {"get_device_tasks", "list_devices_tasks"}) {
    auto reply = dispatch(std::string(R"({"cmd":")") + name + R"(","extra":{},"cookie":{"z":1,"a":0}})", tasks);
    ASSERT_TRUE(reply);
    auto j = json::parse(*reply);
    EXPECT_EQ(j["cookie"], json({{"a", 0}, {"z", 1}}));
    EXPECT_EQ(j["data"]["count"], 2);
    std::map<std::string, json> by_device;
    for (const auto& t : j["data"]["tasks"]) by_device[t["device_id"]] = t;
    EXPECT_EQ(by_device["dev-a"], json({{"device_id", "dev-a"}, {"pid", 4321}, {"scheduled", true},
                                        {"script_name", "/s/a.air"}, {"start_time", "2026-01-01 08:00:00"}}));
    EXPECT_TRUE(by_device["dev-b"]["pid"].is_null());
    EXPECT_EQ(by_device["dev-b"]["scheduled"], false);
  }
}

TEST(MqttFrame, OversizeReplyIsReplacedKeepingTheCookie) {
  const std::string payload = R"({"cmd":"package_scripts","extra":{},"cookie":{"id":9}})";
  auto full = dispatch(payload);
  ASSERT_TRUE(full);
  EXPECT_EQ(dispatch(payload, full->size()), full);
  EXPECT_EQ(dispatch(payload, full->size() - 1), R"({"ret":-1,"msg":"响应数据过大","data":null,"cookie":{"id":9}})");
}

TEST(MqttParams, KindsSourcesAndTheLow32BitRule) {
  auto msg = parsed(R"({"cmd":"x","extra":{"s":"t","e":"","n":5,"b":true,"f":1.5,"big":4294967297,
      "neg":-1,"huge":9223372036854775808,"whole":2.0,"ns":"5"},"data":{"deviceId":"d1","pid":7}})");
  using bm::ParamSource;
  EXPECT_EQ(bm::text_param(msg, ParamSource::extra, "s"), "t");
  EXPECT_EQ(bm::text_param(msg, ParamSource::extra, "e"), "");
  EXPECT_EQ(bm::text_param(msg, ParamSource::extra, "n"), std::nullopt);
  EXPECT_EQ(bm::text_param(msg, ParamSource::extra, "missing"), std::nullopt);
  EXPECT_EQ(bm::text_param(msg, ParamSource::extra, "deviceId"), std::nullopt);
  EXPECT_EQ(bm::text_param(msg, ParamSource::data, "deviceId"), "d1");
  EXPECT_EQ(bm::flag_param(msg, ParamSource::extra, "b"), true);
  EXPECT_EQ(bm::flag_param(msg, ParamSource::extra, "n"), std::nullopt);

  struct IntCase {
    const char* key;
    std::optional<std::int32_t> want;
  };
  const IntCase ints[] = {{"n", 5},           {"big", 1},        {"neg", -1},          {"huge", std::nullopt},
                          {"f", std::nullopt}, {"whole", std::nullopt}, {"ns", std::nullopt}, {"b", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(bm::int_param(msg, ParamSource::extra, c.key), c.want) << c.key;
  EXPECT_EQ(bm::non_negative_int_param(msg, ParamSource::extra, "huge"), 9223372036854775808ull);
  EXPECT_EQ(bm::non_negative_int_param(msg, ParamSource::extra, "neg"), std::nullopt);
  EXPECT_EQ(bm::number_param(msg, ParamSource::extra, "f"), 1.5);
  EXPECT_EQ(bm::number_param(msg, ParamSource::extra, "n"), 5.0);
  EXPECT_EQ(bm::number_param(msg, ParamSource::extra, "s"), std::nullopt);

  EXPECT_FALSE(bm::require_data(msg));
  auto no_data = parsed(R"({"cmd":"x","extra":{},"data":null})");
  ASSERT_TRUE(bm::require_data(no_data));
  EXPECT_EQ(bm::require_data(no_data)->text, "缺少data数据");
  EXPECT_EQ(bm::missing_param("deviceId").text, "缺少deviceId参数");
  auto array_data = parsed(R"({"cmd":"x","extra":{},"data":["deviceId"]})");
  EXPECT_FALSE(bm::require_data(array_data));
  EXPECT_EQ(bm::text_param(array_data, ParamSource::data, "deviceId"), std::nullopt);
}

TEST(MqttReplyRules, SuccessAndFailureObjects) {
  auto msg = parsed(R"({"cmd":"start_test","extra":{},"cookie":"k"})");
  using brisvane::http_server::CoreReply;
  auto ok = bm::core_reply(msg, CoreReply::success({{"ret", 0}, {"msg", "x"}}), "测试启动", bm::FailureData::null);
  EXPECT_EQ(ok.to_json(), R"({"ret":0,"msg":"测试启动成功","data":{"msg":"x","ret":0},"cookie":"k"})");

  struct Case {
    json failure;
    std::int32_t ret;
    std::string msg;
  };
  const Case cases[] = {
      {{{"ret", -3}, {"msg", "脚本解压失败: x"}}, -3, "脚本解压失败: x"},
      {{{"ret", "-3"}, {"msg", 5}}, -1, "测试启动失败"},
      {{{"ret", -2.5}}, -1, "测试启动失败"},
      {{{"msg", "m"}}, -1, "m"},
      {{{"ret", 4294967294LL}, {"msg", "m"}}, -2, "m"},
      {json::array(), -1, "测试启动失败"},
  };
  for (const auto& c : cases) {
    auto with_object = bm::core_reply(msg, CoreReply::failure(c.failure), "测试启动", bm::FailureData::failure_object);
    EXPECT_EQ(with_object.ret, c.ret) << c.failure;
    EXPECT_EQ(with_object.msg, c.msg) << c.failure;
    EXPECT_EQ(with_object.data, c.failure);
    EXPECT_EQ(with_object.cookie, json("k"));
    auto with_null = bm::core_reply(msg, CoreReply::failure(c.failure), "测试启动", bm::FailureData::null);
    EXPECT_EQ(with_null.data, std::nullopt);
  }
}

}  // namespace
