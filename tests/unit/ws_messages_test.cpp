// The /talk message readers, reply and content texts, debug forms, token masking, command blocks and
// the statistic day, as pure functions.
#include "websocket_server/ws_intake.h"
#include "websocket_server/ws_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expected texts may end in "@END": the position just past the (one-line) text.
std::string expand(std::string expected, const std::string& text) {
  auto at = expected.find("@END");
  if (at != std::string::npos) expected.replace(at, 4, " at line 1 column " + std::to_string(text.size()));
  return expected;
}

TEST(WsMessages, EnvelopeAndRecordReadErrors) {
  const std::string kinds = "one of `authorize`, `report`, `action`, `statistic`, `request`";
  struct Case {
    std::string text;
    std::string error;  // empty: reads; a trailing '*' compares the prefix only
  };
  const Case cases[] = {
      {R"({"type":"Report","deviceId":"d"})", "unknown variant `Report`, expected " + kinds + "@END"},
      {R"({"type":"ping"})", "unknown variant `ping`, expected " + kinds + "@END"},
      {R"({"deviceId":"d"})", "missing field `type`@END"},
      {R"({"type":"action","action":"a","type":"action","serial":"s","ret":0})", "duplicate field `type`@END"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier@END"},
      {"5", "invalid type: integer `5`, expected internally tagged enum WsClientMessage@END"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum WsClientMessage@END"},
      {"hello", "invalid JSON syntax at line 1 column *"},
      {R"({"type":"report")", "EOF while parsing a value at line 1 column *"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column *"},
      {"{\n\"type\":1}", "invalid type: integer `1`, expected variant identifier at line 2 column 9"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"stop"})", "missing field `content`"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"stop","content":null})", ""},
      {R"({"type":"report","deviceId":"d","serial":"s","serial":"t","reportType":"stop","content":1})",
       "duplicate field `serial`"},
      {R"({"type":"report","deviceId":7,"serial":"s","reportType":"stop","content":1})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"action","action":"stop","serial":"s","ret":70000})", "invalid value: integer `70000`, expected i16"},
      {R"({"type":"action","action":"stop","serial":"s","ret":"0"})", "invalid type: string \"0\", expected i16"},
      {R"({"type":"action","action":"stop","serial":"s","ret":1.0})", "invalid type: floating point `1.0`, expected i16"},
      {R"({"type":"action","action":"stop","serial":"s","ret":-1,"version":3})", ""},
      {R"({"type":"statistic","deviceId":"d","serial":"s","statisticType":"income"})", ""},
      {R"({"type":"authorize","accountNo":"a","userToken":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"authorize","accountNo":"a"})", "missing field `userToken`"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"pause"}})",
       "unknown variant `pause`, expected `stop_schedule` or `Undefined`"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"stop_schedule","stop_until":"x","always_disable":true}})",
       "missing field `comment`"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"stop_schedule","stop_until":"x","always_disable":"yes","comment":""}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"stop_schedule","stop_until":"x","stop_until":"y","always_disable":true,"comment":""}})",
       "duplicate field `stop_until`"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"Undefined","x":1}})", ""},
      {R"({"type":"request","deviceId":"d","serial":"s","content":7})",
       "invalid type: integer `7`, expected internally tagged enum WsEnumRequestContent"},
      {R"(["authorize","acc","tok",null])", ""},
      {R"(["report","d"])", "invalid length 1, expected struct WSClientReport with 7 elements"},
      {R"(["request","d",null,null,"s",null,["stop_schedule","2030-01-01 00:00:00",false,"c"]])", ""},
      {"[]", "invalid length 0, expected internally tagged enum WsClientMessage@END"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x","content":)" + nested(127) + "}", ""},
  };
  for (const auto& c : cases) {
    auto read = read_ws_client_message(c.text);
    std::string expected = expand(c.error, c.text);
    if (expected.empty()) {
      EXPECT_TRUE(read.message.has_value()) << c.text << " -> " << read.error;
    } else if (expected.back() == '*') {
      EXPECT_EQ(read.error.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << c.text << " -> " << read.error;
    } else {
      EXPECT_EQ(read.error, expected) << c.text;
    }
  }
}

// Byte for byte what a client is told about a frame that does not read (or, after "= ", the debug
// form of what it read): JSON syntax at its position, nesting, number range, invalid UTF-8, a
// byte-order mark, NUL bytes, duplicate keys, wrong types, missing fields, unknown variants.
TEST(WsMessages, FrameReplyTexts) {
  struct Case {
    std::string text;
    std::string reply;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r", "EOF while parsing a value at line 2 column 2"},
      {"hello", "invalid JSON syntax at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "EOF while parsing a value at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {R"({"type")", "EOF while parsing a value at line 1 column 7"},
      {R"({"type" 1})", "invalid JSON syntax at line 1 column 9"},
      {R"({"type" 12})", "invalid JSON syntax at line 1 column 10"},
      {"{\n  \"type\" 12}", "invalid JSON syntax at line 2 column 11"},
      {R"({"type":"ping",})", "EOF while parsing a value at line 1 column 16"},
      {R"({x})", "invalid JSON syntax at line 1 column 2"},
      {R"({"type":})", "EOF while parsing a value at line 1 column 9"},
      {R"([1 23])", "invalid JSON syntax at line 1 column 5"},
      {R"([1 2)", "EOF while parsing a value at line 1 column 4"},
      {R"([1,])", "EOF while parsing a value at line 1 column 4"},
      {R"([,1])", "invalid JSON syntax at line 1 column 2"},
      {R"([01])", "invalid JSON syntax at line 1 column 3"},
      {"012", "trailing characters at line 1 column 3"},
      {"-01", "trailing characters at line 1 column 3"},
      {R"({"a":01})", "invalid JSON syntax at line 1 column 7"},
      {"{} 12", "trailing characters at line 1 column 5"},
      {"{}}", "trailing characters at line 1 column 3"},
      {R"({} "ab)", "trailing characters at line 1 column 6"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"ping"} "x")", "trailing characters at line 1 column 19"},
      {"1e400", "EOF while parsing a value at line 1 column 5"},
      {"[1e400]", "invalid JSON syntax at line 1 column 6"},
      {R"({"type":"action","action":"a","serial":"s","ret":1e400})",
       "invalid JSON syntax at line 1 column 54"},
      {R"({"type":"action","action":"a","serial":"s","ret":123456789012345678901234567890})",
       "invalid type: floating point `1.2345678901234568e+29`, expected i16"},
      {R"({"type":"action","action":"a","serial":"s","ret":-0})",
       "= Action(WSActionResponse { action: \"a\", serial: \"s\", ret: 0, extend_data: None })"},
      {R"({"type":"action","action":"a","serial":"s","ret":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i16"},
      {R"({"type":"action","action":"a","serial":"s","ret":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i16"},
      {R"({"type":"action","action":"a","serial":"s","ret":1E2})",
       "invalid type: floating point `100.0`, expected i16"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "EOF while parsing a value at line 1 column 4"},
      {"[1.x]", "invalid JSON syntax at line 1 column 4"},
      {"[1e+x]", "invalid JSON syntax at line 1 column 5"},
      {"[1e", "EOF while parsing a value at line 1 column 3"},
      {std::string("{\0}", 3), "EOF while parsing a value at line 1 column 2"},
      {"\"a\x01" "b\"", "invalid JSON syntax at line 1 column 3"},
      {R"(["\q"])", "invalid JSON syntax at line 1 column 4"},
      {R"(["\u12x4"])", "invalid JSON syntax at line 1 column 7"},
      {R"(["\uDC00"])", "invalid JSON syntax at line 1 column 8"},
      {R"(["\uD800x"])", "invalid JSON syntax at line 1 column 9"},
      {R"(["\uD800\x"])", "invalid JSON syntax at line 1 column 10"},
      {R"(["\uD800\u0041"])", "invalid JSON syntax at line 1 column 14"},
      {R"(["\uD800\uZ041"])", "invalid JSON syntax at line 1 column 11"},
      {R"(["\uD800)", "EOF while parsing a value at line 1 column 8"},
      {R"(["\uD800\)", "EOF while parsing a value at line 1 column 9"},
      {R"(["\u00)", "EOF while parsing a value at line 1 column 6"},
      {R"(["\)", "EOF while parsing a value at line 1 column 3"},
      {R"(["abc)", "EOF while parsing a value at line 1 column 5"},
      {"{\"type\":\"\xFF\"}", "invalid JSON syntax at line 1 column 10"},
      {"{\"type\":\"\xE2\x82\"}", "invalid JSON syntax at line 1 column 12"},
      {"{\"type\":\"\xE0\x80\x80\"}", "invalid JSON syntax at line 1 column 11"},
      {"{\"type\":\"\xED\xA0\x80\"}", "invalid JSON syntax at line 1 column 11"},
      {"{\"type\":\"\xC0\xAF\"}", "invalid JSON syntax at line 1 column 10"},
      {"{\"type\":\"\xF0\x9F\x98" "A\"}", "invalid JSON syntax at line 1 column 13"},
      {"[\"\xFF\x01\"]", "invalid JSON syntax at line 1 column 3"},
      {"[\"ab\xFF\\n\"]", "invalid JSON syntax at line 1 column 5"},
      {"[\"ok\\n\xE2\x82\\t\"]", "invalid JSON syntax at line 1 column 9"},
      {"[\"\xE2\x82", "EOF while parsing a value at line 1 column 4"},
      {"[\"\xFF" "abc", "invalid JSON syntax at line 1 column 3"},
      {"{\"type\xFF\":1}", "invalid JSON syntax at line 1 column 7"},
      {"\xFF", "EOF while parsing a value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"type\":\"ping\"}",
       "unknown variant `ping`, expected one of `authorize`, `report`, `action`, `statistic`, `request` "
       "at line 1 column 18"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB", "EOF while parsing a value at line 1 column 2"},
      {"\xEF\xBBx", "EOF while parsing a value at line 1 column 3"},
      {"\xEF", "EOF while parsing a value at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "invalid JSON syntax at line 1 column 2"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "invalid JSON syntax at line 1 column 4"},
      {"\xEF\xBB\xBF{\"type\":}", "EOF while parsing a value at line 1 column 12"},
      {"\xEF\xBB\xBF{\n\"type\":1}",
       "invalid type: integer `1`, expected variant identifier at line 2 column 9"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
      {std::string(128, '['), "EOF while parsing a value at line 1 column 128"},
      {"[\"[[[[\"," + std::string(128, '[') , "recursion limit exceeded at line 1 column 136"},
      {"{\"a\":" + std::string(128, '{') + "}", "invalid JSON syntax at line 1 column 7"},
      {"[\"unexpected end of input\x01\"]", "EOF while parsing a value at line 1 column 26"},
      {"[\"expected end of input\x01\"]", "trailing characters at line 1 column 24"},
      {"{} \"expected end of input\x01\"", "trailing characters at line 1 column 26"},
      {"{} \"unexpected end of input\x01\"", "EOF while parsing a value at line 1 column 28"},
      {"{\"unexpected end of input\" 1}", "invalid JSON syntax at line 1 column 28"},
      {"[\"a\tb\"]", "invalid JSON syntax at line 1 column 4"},
      {R"({"type":"action","action":"a","serial":"s","ret":0,"type":"action"})",
       "duplicate field `type` at line 1 column 67"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"stop_schedule","stop_until":"x","always_disable":true,"comment":"","comment":""}})",
       "duplicate field `comment`"},
      {R"(["request","d",null,null,"s",null,{"requestType":"stop_schedule","stop_until":"x","stop_until":"y","always_disable":true,"comment":""}])",
       "duplicate field `stop_until`"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x","content":{"a":1,"a":2}})",
       "= Report(WSClientReport { client_id: \"d\", token: None, script_name: None, serial: \"s\", style"
       "_name: \"x\", desc: None, content: {\"a\":2} })"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x","content":{"a":{"b":1,"b":2}},"content":{"a":1,"a":2}})",
       "duplicate field `content`"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x","content":{"a":{"b":1,"b":2}}})",
       "= Report(WSClientReport { client_id: \"d\", token: None, script_name: None, serial: \"s\", style"
       "_name: \"x\", desc: None, content: {\"a\":{\"b\":2}} })"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x","content":{"b":[1,-2,3.5,"\u00e9\ud83d\ude00\u0000",null,true,{}],"a":1e2,"c":-0.0}})",
       "= Report(WSClientReport { client_id: \"d\", token: None, script_name: None, serial: \"s\", style"
       "_name: \"x\", desc: None, content: {\"a\":100.0,\"b\":[1,-2,3.5,\"\xC3\xA9\xF0\x9F\x98\x80\\u000"
       "0\",null,true,{}],\"c\":-0.0} })"},
      {R"({"type":"statistic","deviceId":"d","serial":"s","statisticType":"cash","content":{"time":"t"},"desc":"\"q\"\\"})",
       "= Statistic(WSClientStatistics { device_id: \"d\", user_token: None, script_name: None, serial: "
       "\"s\", statistic_type: \"cash\", description: Some(\"\\\"q\\\"\\\\\"), content: Some({\"time\":"
       "\"t\"}) })"},
      {R"({"type":"action","action":"stop","serial":"s"})", "missing field `ret`"},
      {R"({"type":"action","action":"stop","serial":"s","ret":true})",
       "invalid type: boolean `true`, expected i16"},
      {R"({"type":"action","action":"stop","serial":"s","ret":-32769})",
       "invalid value: integer `-32769`, expected i16"},
      {R"({"type":"action","action":["x"],"serial":"s","ret":1})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"action","action":{},"serial":"s","ret":1})", "invalid type: map, expected a string"},
      {R"({"type":"action","action":null,"serial":"s","ret":1})", "invalid type: null, expected a string"},
      {R"({"type":"action","action":1.25e-3,"serial":"s","ret":1})",
       "invalid type: floating point `0.00125`, expected a string"},
      {R"({"type":"action","action":"a\u0001\n","serial":"s","ret":1,"msg":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `authorize`, `report`, `action`, `statistic`, `request` "
       "at line 1 column 15"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 13"},
      {R"(["nope"])",
       "unknown variant `nope`, expected one of `authorize`, `report`, `action`, `statistic`, `request` "
       "at line 1 column 8"},
      {R"(["action","a","s",1,null,"extra"])", "invalid length 5, expected fewer elements in array"},
      {R"(["authorize","a","t",null])",
       "= Authorize(WSAuthorizeRequest { account_no: \"a\", user_token: \"t\xE2\x80\xA6\", type: None })"},
      {R"({"type":"request","deviceId":"d","serial":"s","content":{"requestType":"Undefined","b":[1],"a":{"y":1,"x":2}}})",
       "= Request(WSClientRequest { device_id: \"d\", user_token: None, script_name: None, serial: \"s\""
       ", description: None, content: Undefined({\"a\":{\"x\":2,\"y\":1},\"b\":[1]}) })"},
      {"  {\"type\":\"ping\"}  \n ",
       "unknown variant `ping`, expected one of `authorize`, `report`, `action`, `statistic`, `request` "
       "at line 1 column 17"},
      {"\n\n{\"type\":\"ping\"}",
       "unknown variant `ping`, expected one of `authorize`, `report`, `action`, `statistic`, `request` "
       "at line 3 column 15"},
  };
  for (const auto& c : cases) {
    auto read = read_ws_client_message(c.text);
    EXPECT_EQ(read.message ? "= " + debug_form(*read.message) : read.error, c.reply) << c.text;
  }
  // The logged form of a frame that reads is the value as read.
  std::string text = "\xEF\xBB\xBF" R"( {"type":"x","v":[-0,1E2,18446744073709551615,"\u00e9"],"v":{"a":1}} )";
  auto parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.parsed);
  EXPECT_EQ(masked_frame_text(text, &*parsed.parsed), R"({"type":"x","v":{"a":1}})");
  text = R"([-0,1E2,18446744073709551615,"\u00e9",1e-400])";
  parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.parsed);
  EXPECT_EQ(masked_frame_text(text, &*parsed.parsed), "[0,100.0,18446744073709551615,\"\xC3\xA9\",0.0]");
}

// A frame read into its value directly gives what the document reader gives: the same value (its
// number kinds included), the same duplicate keys in the same order, the same end; and a text the
// direct read does not take exactly (faults, out-of-range numbers, nesting at the limit, a second
// byte-order mark) gets the document reader's answer.
TEST(WsMessages, DirectReadAgreesWithTheDocumentReader) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":-2,"c":-0,"d":0,"e":1.5,"f":-0.0,"g":1E2,"h":18446744073709551615,"i":18446744073709551616})",
      R"({"j":-9223372036854775808,"k":-9223372036854775809,"l":1e-400,"m":4.9e-324,"n":true,"o":false,"p":null})",
      R"({"s":"\u00e9\ud83d\ude00\n\u0000\"","t":"é😀","":""})",
      R"({"a":1,"a":{"x":1,"x":2},"b":[{"y":1,"y":2}],"a":{"z":[{"w":1,"w":2}],"z":3}})",
      R"([{"k":1,"k":2},[{"k":3,"k":4}],{"m":{"n":1,"n":2}}])",
      R"(  [1, [2, [3, [4]]], {"q": [ ]}, { }]  )" "\n\r\t",
      "\xEF\xBB\xBF{\"bom\":1}",
      std::string("{\"cut\":1}\0{garbage", 18),
      R"("just a string")", "42", "-0", "[]",
      // Not taken directly; the document reader answers.
      R"({"big":1e400})", R"([-1e999])", "\xEF\xBB\xBF\xEF\xBB\xBF{}", R"({"a":1,})", R"([1,2)", "{\"a\":\"\xC0\x80\"}",
      R"({"a":"\ud800"})", "{} x", "", "   ", nested(126), nested(127), nested(128), nested(129),
      "[" + nested(126) + "]", "{\"a\":" + nested(127) + "}",
  };
  for (const auto& text : texts) {
    JsonRead direct = parse_json_text(text);
    JsonRead document = parse_json_text_by_document(text);
    ASSERT_EQ(direct.parsed.has_value(), document.parsed.has_value()) << text.substr(0, 80);
    if (!document.parsed) {
      EXPECT_EQ(direct.error, document.error) << text.substr(0, 80);
      continue;
    }
    const ParsedJson& a = *direct.parsed;
    const ParsedJson& b = *document.parsed;
    EXPECT_EQ(a.value, b.value) << text.substr(0, 80);
    EXPECT_EQ(a.value.dump(), b.value.dump()) << text.substr(0, 80);  // unsigned, signed and float kept apart
    ASSERT_EQ(a.duplicates.size(), b.duplicates.size()) << text.substr(0, 80);
    for (std::size_t i = 0; i < a.duplicates.size(); ++i) {
      EXPECT_EQ(a.duplicates[i].parent, b.duplicates[i].parent) << text.substr(0, 80);
      EXPECT_EQ(a.duplicates[i].key, b.duplicates[i].key) << text.substr(0, 80);
    }
    EXPECT_EQ(a.end, b.end) << text.substr(0, 80);
  }
  // Kinds the dump does not tell apart.
  JsonRead read = parse_json_text(R"([0,-0,1,-1,1.0])");
  ASSERT_TRUE(read.parsed);
  const json& v = read.parsed->value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_integer() && !v[3].is_number_unsigned());
  EXPECT_TRUE(v[4].is_number_float());
}

TEST(WsMessages, RecordsKeepWhatTheyRead) {
  auto stat = read_ws_client_message(R"({"type":"statistic","deviceId":"d","serial":"s","statisticType":"cash","content":null,"userToken":"secret-token"})");
  ASSERT_TRUE(stat.message);
  const auto& s = std::get<WSClientStatistics>(*stat.message);
  EXPECT_FALSE(s.content.has_value());
  EXPECT_EQ(debug_form(*stat.message),
            "Statistic(WSClientStatistics { device_id: \"d\", user_token: Some(\"secr…\"), script_name: None, serial: "
            "\"s\", statistic_type: \"cash\", description: None, content: None })");

  auto req = read_ws_client_message(R"({"type":"request","deviceId":"d","serial":"s","content":{"comment":"c","always_disable":true,"stop_until":"u","requestType":"stop_schedule"}})");
  ASSERT_TRUE(req.message);
  const auto& r = std::get<WSClientRequest>(*req.message);
  EXPECT_EQ(request_content_text(r.content),
            R"({"requestType":"stop_schedule","stop_until":"u","always_disable":true,"comment":"c"})");
  EXPECT_EQ(debug_form(r.content), "Stop(WsRequestStop { stop_until: \"u\", always_disable: true, comment: \"c\" })");

  auto undefined = read_ws_client_message(R"({"type":"request","deviceId":"d","serial":"s","content":{"z":{"b":1,"a":2},"requestType":"Undefined","x":1}})");
  ASSERT_TRUE(undefined.message);
  EXPECT_EQ(request_content_text(std::get<WSClientRequest>(*undefined.message).content),
            R"({"requestType":"Undefined","x":1,"z":{"a":2,"b":1}})");

  auto auth = read_ws_client_message(R"({"type":"authorize","accountNo":"a","userToken":"tok"})");
  ASSERT_TRUE(auth.message);
  EXPECT_FALSE(std::get<pub_func::WSAuthorizeRequest>(*auth.message).type.has_value());
}

TEST(WsMessages, ReportContents) {
  struct Case {
    std::string content;
    std::string debug_or_error;
  };
  const Case cases[] = {
      {R"({"type":"task_200_ads","avgCoins":6,"coins":[5,7],"endTime":2,"startTime":1,"adCount":3,"totalCoins":12,"medianCoins":6})",
       "Task200AdsReport { type: None, start_time: 1, end_time: 2, ad_count: 3, coins: [5, 7], total_coins: 12, "
       "median_coins: 6, avg_coins: 6 }"},
      {R"({"type":"stop","startTime":1,"endTime":2,"reason":"x","extra":true})",
       "StopReport { type: None, start_time: 1, end_time: 2, reason: \"x\" }"},
      {R"(["level_switch",null,1,2,"up"])", "LevelSwitchReport { type: None, start_time: 1, end_time: 2, reason: \"up\" }"},
      {R"({"type":"level"})",
       "unknown variant `level`, expected one of `level_switch`, `task_200_ads`, `task_active`, `stop`, `Undefined`"},
      {R"({"type":"stop","startTime":1.5,"endTime":2,"reason":"x"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"stop","startTime":"1","endTime":2,"reason":"x"})", "invalid type: string \"1\", expected i64"},
      {R"({"type":"task_200_ads","avgCoins":6,"endTime":2,"startTime":1,"adCount":3,"totalCoins":12,"medianCoins":6})",
       "missing field `coins`"},
      {R"({"type":"task_active","reason":"r"})", "TaskActiveReport { type: None, reason: \"r\" }"},
      {R"("abc")", "invalid type: string \"abc\", expected internally tagged enum WsEnumReportContent"},
      {"null", "invalid type: null, expected internally tagged enum WsEnumReportContent"},
  };
  for (const auto& c : cases) {
    auto read = read_report_content(json::parse(c.content));
    EXPECT_EQ(read.content ? debug_form(*read.content) : read.error, c.debug_or_error) << c.content;
  }
}

TEST(WsMessages, StatisticContents) {
  EXPECT_EQ(read_statistic_income(json::parse(R"({"coin":1.5,"cash":1})")).error,
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(read_statistic_income(json::parse(R"({"coin":2147483648,"cash":1})")).error,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_statistic_income(json::parse(R"(7)")).error, "invalid type: integer `7`, expected struct WsStatisticIncome");
  auto income = read_statistic_income(json::parse(R"({"coin":5,"cash":1,"x":0})"));
  ASSERT_TRUE(income.value);
  EXPECT_EQ(income.value->cash, 1.0);

  auto cash = read_statistic_cash(json::parse(R"({"time":"t","change":0.1,"balance":null,"origin":"o"})"));
  ASSERT_TRUE(cash.value);
  EXPECT_EQ(cash.value->change, 0.1f);
  EXPECT_NE(static_cast<double>(cash.value->change), 0.1);
  EXPECT_FALSE(cash.value->balance.has_value());
  EXPECT_EQ(read_statistic_cash(json::parse(R"({"time":"t","change":1})")).error, "missing field `origin`");
}

TEST(WsMessages, RepliesAndMasking) {
  EXPECT_EQ((WSDefaultResponse{std::string("S1"), 0, "客户端请求已记录"}.to_text()),
            R"({"msg":"客户端请求已记录","ret":0,"serial":"S1"})");
  EXPECT_EQ((WSDefaultResponse{std::nullopt, -1, "未查询到登录信息！"}.to_text()), R"({"msg":"未查询到登录信息！","ret":-1})");

  const std::string token = "Zq8secretTOKENvalue";
  // Not JSON: masked in place.
  std::string raw = R"({"type":"authorize", "userToken" : ")" + token + R"(", "accountNo":)";
  EXPECT_EQ(masked_frame_text(raw, nullptr).find(token), std::string::npos);
  EXPECT_NE(masked_frame_text(raw, nullptr).find("Zq8s…"), std::string::npos);
  for (std::string text : {R"({"type":"authorize","accountNo":"a","userToken":")" + token + "\"}",
                           R"(["authorize","a",")" + token + R"(",null])",
                           R"(["report","d",")" + token + R"(",null,"s","stop",null,{}])"}) {
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed.parsed) << text;
    EXPECT_EQ(masked_frame_text(text, &*parsed.parsed).find(token), std::string::npos) << text;
  }
}

TEST(WsMessages, StopBlocksReadLocalTimeAndListsAreCapped) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC-8", 1);  // POSIX form: eight hours east of UTC
  tzset();
  using namespace std::chrono;
  task_scheduler::UtcTime now = sys_days{year{2026} / 1 / 1} + hours{0};
  auto running = stop_command_block({"2030-06-01 12:00:00", true, ""}, std::string("s.air"), now);
  ASSERT_TRUE(running.end_time);
  EXPECT_EQ(*running.end_time, task_scheduler::UtcTime(sys_days{year{2030} / 6 / 1} + hours{4}));
  EXPECT_EQ(running.status, task_scheduler::CommandStatus::Running);
  auto past = stop_command_block({"2020-06-01 12:00:00", false, ""}, std::nullopt, now);
  EXPECT_EQ(past.status, task_scheduler::CommandStatus::Cancelled);
  // An end date past the instants the block's clock can hold still lies in the future.
  for (const char* far : {"2999-01-01 00:00:00", "9999-12-31 23:59:59"}) {
    auto until_then = stop_command_block({far, false, ""}, std::nullopt, now);
    ASSERT_TRUE(until_then.end_time) << far;
    EXPECT_GT(*until_then.end_time, now) << far;
    EXPECT_EQ(until_then.status, task_scheduler::CommandStatus::Running) << far;
  }
  auto unreadable = stop_command_block({"tomorrow", false, ""}, std::nullopt, now);
  EXPECT_FALSE(unreadable.end_time);
  EXPECT_EQ(unreadable.status, task_scheduler::CommandStatus::Cancelled);

  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  std::vector<task_scheduler::DeviceCommandBlock> list(COMMAND_LIST_LIMIT, running);
  list[10] = past;
  list[10].command = "old-cancelled";
  append_capped(list, unreadable);
  EXPECT_EQ(list.size(), COMMAND_LIST_LIMIT);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& b) { return b.command == "old-cancelled"; }));
  list.assign(COMMAND_LIST_LIMIT, running);
  list[0].command = "oldest";
  append_capped(list, running);
  EXPECT_EQ(list.size(), COMMAND_LIST_LIMIT);
  EXPECT_NE(list[0].command, "oldest");
}

}  // namespace
}  // namespace brisvane::websocket_server
