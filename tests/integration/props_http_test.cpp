// Script properties, device tags and display captions through the real binary: routes behind the
// login, typed reply bodies byte for byte, statuses of every outcome and the reader's refusals.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/service_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brisvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "props-http-token";

class PropsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<TestDatabase>();
    db_->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('op', 'op', 'x', '" +
              pub_func::token_digest(kToken) + "', '0')");
    port_ = free_tcp_port();
    ServiceOptions o;
    o.config_ini = "[tcp]\nhostport=" + std::to_string(port_) + "\n" + test_mysql_section(db_->name()) + "\n";
    o.env["VORN_ENV"] = "dev";
    o.fake_bin_first = true;
    svc_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(svc_->wait_for_port(port_, 30s)) << svc_->err();
  }
  static void TearDownTestSuite() {
    svc_.reset();
    db_.reset();
  }
  void SetUp() override {
    db_->exec("DELETE FROM scripts_props");
    db_->exec("DELETE FROM phone_info");
    db_->exec("INSERT INTO phone_info (deviceId, deviceSn) VALUES ('D1', 'D1')");
  }

  static HttpReply get(const std::string& target) {
    return http_request("127.0.0.1", port_, "GET", target, {{"Authorization", kToken}});
  }
  static HttpReply post(const std::string& target, const std::string& body) {
    return http_request("127.0.0.1", port_, "POST", target,
                        {{"Authorization", kToken}, {"Content-Type", "application/json"}}, body);
  }

  static std::unique_ptr<TestDatabase> db_;
  static std::unique_ptr<ServiceProcess> svc_;
  static std::uint16_t port_;
};
std::unique_ptr<TestDatabase> PropsHttp::db_;
std::unique_ptr<ServiceProcess> PropsHttp::svc_;
std::uint16_t PropsHttp::port_ = 0;

}  // namespace

TEST_F(PropsHttp, RepliesAndStatuses) {
  const std::string id = pub_func::generate_script_id("a.air");
  struct Step {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;  // exact body
  };
  const Step steps[] = {
      {"POST", "/save_script_props", R"({"scriptName":"a.air","scriptPath":"/a","settings":{"b":1,"a":2}})", 200,
       R"({"ret":0,"msg":"脚本属性保存成功"})"},
      {"POST", "/save_script_props", R"({"scriptName":"a.air","scriptPath":"/b","settings":null})", 200,
       R"({"ret":0,"msg":"脚本属性更新成功"})"},
      {"GET", "/get_script_props?scriptName=a.air&deviceId=", "", 200,
       R"({"ret":0,"msg":"查询成功","data":{"count":1,"scripts":[{"deviceId":"","enabled":false,"isTemplate":false,)"
       R"("scriptDesc":null,"scriptIcon":null,"scriptId":")" + id +
           R"(","scriptName":"a.air","scriptPath":"/b","scriptType":0,"settings":null}]}})"},
      {"POST", "/delete_script_props", R"({"scriptName":"a.air","deviceId":"D9"})", 500,
       R"({"ret":-1,"msg":"未找到指定的脚本属性"})"},
      {"POST", "/delete_script_props", R"({"scriptName":"a.air"})", 200, R"({"ret":0,"msg":"脚本属性删除成功"})"},
      {"POST", "/save_device_tags", R"({"deviceId":"D1"})", 400, R"({"ret":-1,"msg":"缺少tags参数"})"},
      {"POST", "/save_device_tags", R"({"deviceId":"D1","tags":"{}"})", 500,
       R"({"ret":-1,"msg":"tags必须是JSON数组格式"})"},
      {"POST", "/save_device_tags", R"(["D1","[\"x\"]"])", 200, R"({"ret":0,"msg":"设备标签保存成功"})"},
      {"GET", "/get_device_tags?deviceId=D0&deviceId=D1", "", 200,
       R"({"ret":0,"msg":"查询成功","data":{"count":1,"devices":[{"deviceId":"D1","tags":["x"]}]}})"},
      {"POST", "/delete_device_tags", R"({"deviceId":"D1"})", 200, R"({"ret":0,"msg":"设备标签删除成功"})"},
      {"POST", "/save_device_display_caption", R"({"deviceId":"D1","displayCaption":"cap"})", 200,
       R"({"ret":0,"msg":"设备标题保存成功"})"},
      {"GET", "/get_device_display_caption?active=1d", "", 200,
       R"({"ret":0,"msg":"查询成功","data":{"count":1,"devices":[{"deviceId":"D1","displayCaption":"cap"}]}})"},
      {"GET", "/get_device_display_caption?active=24H", "", 400,
       R"({"ret":-1,"msg":"active参数格式错误，支持xxd或xxh格式"})"},
      {"GET", "/get_device_display_caption?deviceId=D1&active=", "", 400,
       R"({"ret":-1,"msg":"active参数格式错误，支持xxd或xxh格式"})"},
  };
  for (const auto& s : steps) {
    auto r = s.method == std::string("GET") ? get(s.target) : post(s.target, s.body);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body << ": " << r.body;
    EXPECT_EQ(r.body, s.reply) << s.method << " " << s.target << " " << s.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << s.target;
  }
}

TEST_F(PropsHttp, RefusedBodiesAndTheLogin) {
  struct Case {
    std::string target;
    std::string body;
    const char* contains;
  };
  const Case cases[] = {
      {"/save_device_tags", R"(["D1"])", "struct DeviceTagsRequest with 2 elements"},
      {"/save_device_tags", R"({"deviceId":"D1","tags":["a"]})", "Json deserialize error"},
      {"/save_device_display_caption", R"({"deviceId":"D1","displayCaption":null})", "Json deserialize error"},
      {"/save_device_display_caption", "5", "struct DeviceDisplayCaptionRequest"},
      {"/save_script_props", R"({"scriptName":"a","scriptPath":"/a"})", "missing field `settings`"},
      {"/delete_script_props", "[]", "struct DeleteScriptPropsRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.target << " " << c.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << " " << c.body << ": " << r.body;
  }
  auto anonymous = http_request("127.0.0.1", port_, "GET", "/get_device_tags");
  EXPECT_NE(anonymous.body.find("\"code\":401"), std::string::npos) << anonymous.body;
  EXPECT_EQ(post("/save_device_display_caption", R"({"deviceId":"D1","displayCaption":")" + std::string(40, 'c') +
                                                    "\"}")
                .status,
            500u);
  EXPECT_EQ(db_->query_strings("SELECT IFNULL(displayCaption,'NULL') FROM phone_info")[0][0], "NULL");
}

}  // namespace brisvane::test
