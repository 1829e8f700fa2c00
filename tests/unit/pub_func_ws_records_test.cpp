#include "pub_func/ws_records.h"

#include <gtest/gtest.h>
#include <regex>

#include "pub_vars/run_params.h"

namespace brisvane::pub_func {
namespace {

TEST(PubFuncWsRecords, ActionRequestKeepsItsKeyOrderAndOmitsAbsentKeys) {
  WSActionRequest full{"action", "stop", 0, 5, "SERIAL_1_2", "4242"};
  EXPECT_EQ(full.to_text(),
            R"({"type":"action","action":"stop","action_type":0,"delaySeconds":5,"serial":"SERIAL_1_2","extendData":"4242"})");
  WSActionRequest bare{std::nullopt, "reboot", -3, 0, "S", std::nullopt};
  EXPECT_EQ(bare.to_text(), R"({"action":"reboot","action_type":-3,"delaySeconds":0,"serial":"S"})");
}

TEST(PubFuncWsRecords, ForwardTextOfEachKind) {
  WSActionRequest a{std::nullopt, "stop", 0, 0, "S", std::nullopt};
  EXPECT_EQ(forward_text(ForwardUserJsonData{a}), a.to_text());
  EXPECT_EQ(forward_text(ForwardUserJsonData{nlohmann::json{{"b", 1}, {"a", {1, 2}}}}), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(forward_text(ForwardUserJsonData{std::string("as is {")}), "as is {");
}

TEST(PubFuncWsRecords, AuthorizeRequestReader) {
  struct Case {
    std::string text;
    bool ok;
    std::string account, token;
    std::optional<std::string> type;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"accountNo":"D1","userToken":"tok","type":"authorize","x":1})", true, "D1", "tok", "authorize", ""},
      {R"({"accountNo":"D1","userToken":"tok"})", true, "D1", "tok", std::nullopt, ""},
      {R"({"accountNo":"D1","userToken":"tok","type":null})", true, "D1", "tok", std::nullopt, ""},
      {R"({"userToken":"tok"})", false, "", "", std::nullopt, "missing field `accountNo`"},
      {R"({"accountNo":"D1"})", false, "", "", std::nullopt, "missing field `userToken`"},
      {R"({"accountno":"D1","usertoken":"t"})", false, "", "", std::nullopt, "missing field `accountNo`"},
      {R"({"accountNo":5,"userToken":"t"})", false, "", "", std::nullopt, "`accountNo`"},
      {R"({"accountNo":"D","userToken":"t","type":3})", false, "", "", std::nullopt, "`type`"},
      {R"(["accountNo"])", false, "", "", std::nullopt, "expected struct WSAuthorizeRequest"},
      {R"({bad)", false, "", "", std::nullopt, "struct WSAuthorizeRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_ws_authorize_request(std::string_view(c.text));
    ASSERT_EQ(r.value.has_value(), c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(r.value->account_no, c.account);
      EXPECT_EQ(r.value->user_token, c.token);
      EXPECT_EQ(r.value->type, c.type);
    } else {
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("struct WSAuthorizeRequest"), std::string::npos) << r.error;
    }
  }
}

TEST(PubFuncWsRecords, AuthorizeDebugTextMasksTheToken) {
  WSAuthorizeRequest r{"D1", "secret-token-123", "authorize"};
  auto text = r.debug();
  EXPECT_EQ(text.rfind("WSAuthorizeRequest { account_no: \"D1\", user_token: ", 0), 0u) << text;
  EXPECT_NE(text.find("type: Some(\"authorize\")"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos) << text;
}

TEST(PubFuncWsRecords, Serials) {
  using namespace std::chrono;
  EXPECT_EQ(format_serial(system_clock::time_point(seconds(1700000000)) + milliseconds(999), 7), "SERIAL_1700000000_7");
  EXPECT_EQ(format_serial(system_clock::time_point(seconds(-5)), 0), "SERIAL_0_0");
  auto before = SERIAL_COUNTER.load();
  auto a = next_serial();
  auto b = next_serial();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, std::regex("SERIAL_[0-9]+_([0-9]+)")));
  EXPECT_EQ(m[1].str(), std::to_string(before));
  ASSERT_TRUE(std::regex_match(b, m, std::regex("SERIAL_[0-9]+_([0-9]+)")));
  EXPECT_EQ(m[1].str(), std::to_string(before + 1));
}

}  // namespace
}  // namespace brisvane::pub_func
