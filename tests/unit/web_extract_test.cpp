#include "web/extract.h"

#include <gtest/gtest.h>

namespace brisvane::web {
namespace {

struct StartRequest {
  std::optional<std::string> device_id;
  std::optional<std::string> script_name;
  std::optional<std::string> schedule_id;
};
inline auto describe(RecordTag<StartRequest>) {
  return record<StartRequest>("StartTestRequest", field("deviceId", &StartRequest::device_id),
                              field("scriptName", &StartRequest::script_name),
                              field("scheduleId", &StartRequest::schedule_id));
}

struct StopRequest {
  std::string device_id;
};
inline auto describe(RecordTag<StopRequest>) {
  return record<StopRequest>("StopTestRequest", field("deviceId", &StopRequest::device_id));
}

struct Numbers {
  std::int32_t a = 0;
  std::optional<std::uint32_t> b;
  double c = 0;
  bool d = false;
};
inline auto describe(RecordTag<Numbers>) {
  return record<Numbers>("Numbers", field("a", &Numbers::a), field("b", &Numbers::b), field("c", &Numbers::c),
                         field("d", &Numbers::d));
}

struct PageQuery {
  std::optional<std::string> user_no;
  std::optional<std::int32_t> page_size;
  std::optional<std::int32_t> page_num;
};
inline auto describe(RecordTag<PageQuery>) {
  return record<PageQuery>("UserQueryRequest", field("userNo", &PageQuery::user_no),
                           field("pageSize", &PageQuery::page_size), field("pageNum", &PageQuery::page_num));
}

struct JsonCase {
  const char* body;
  const char* error;  // nullptr: reads
};

template <class T>
void check_json_cases(const std::vector<JsonCase>& cases) {
  for (const auto& c : cases) {
    auto read = read_json<T>(c.body);
    if (c.error) {
      EXPECT_FALSE(read.ok()) << c.body;
      if (!read.ok()) {
        EXPECT_EQ(read.error(), c.error) << c.body;
      }
    } else {
      EXPECT_TRUE(read.ok()) << c.body << ": " << read.error();
    }
  }
}

TEST(WebExtract, RecordErrorTexts) {
  check_json_cases<StopRequest>({
      {R"({"deviceId":"a"})", nullptr},
      {R"({"deviceId":"a","other":{"deviceId":1,"deviceId":2}})", nullptr},
      {R"(["a"])", nullptr},
      {"{}", "missing field `deviceId` at line 1 column 2"},
      {"{\n  \"x\": 1\n}", "missing field `deviceId` at line 3 column 1"},
      {R"({"deviceId":"a","deviceId":"b"})", "duplicate field `deviceId` at line 1 column 26"},
      {R"({"deviceId":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"deviceId":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"deviceId":[1]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"deviceId":"a\"b"})", nullptr},
      {"5", "invalid type: integer `5`, expected struct StopTestRequest at line 1 column 1"},
      {R"("abc")", "invalid type: string \"abc\", expected struct StopTestRequest at line 1 column 5"},
      {"[]", "invalid length 0, expected struct StopTestRequest with 1 element at line 1 column 2"},
      {R"(["x","y"])", "trailing characters at line 1 column 6"},
      {"abc", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"deviceId":"a"} x)", "trailing characters at line 1 column 18"},
      {R"({"deviceId":"a",})", "trailing comma at line 1 column 17"},
      {R"({"deviceId" "a"})", "expected `:` at line 1 column 13"},
      {R"({"deviceId":"a")", "EOF while parsing an object at line 1 column 15"},
      {std::string(200, '[').c_str(), "recursion limit exceeded at line 1 column 129"},
  });
  check_json_cases<StartRequest>({
      {"{}", nullptr},
      {R"(["a","b",null])", nullptr},
      {R"(["a"])", "invalid length 1, expected struct StartTestRequest with 3 elements at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct StartTestRequest at line 1 column 1"},
      {R"({"deviceId":true})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
  });
  check_json_cases<Numbers>({
      {R"({"a":-2147483648,"c":2,"d":false})", nullptr},
      {R"({"a":3000000000,"c":1,"d":true})", "invalid value: integer `3000000000`, expected i32 at line 1 column 15"},
      {R"({"a":1.5,"c":1,"d":true})", "invalid type: floating point `1.5`, expected i32 at line 1 column 8"},
      {R"({"a":1,"b":-1,"c":1,"d":true})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"a":1,"c":"x","d":true})", "invalid type: string \"x\", expected f64 at line 1 column 14"},
      {R"({"a":1,"c":1,"d":"x"})", "invalid type: string \"x\", expected a boolean at line 1 column 20"},
      {R"({"a":1e400,"c":1,"d":true})", "number out of range at line 1 column 10"},
  });
}

// Beside its own text, a failure names the token a one-token-at-a-time reader stops at: where it
// starts, how many bytes were read when it was judged, and whether the token itself is malformed.
TEST(WebExtract, ReadFailuresNameTheirToken) {
  using Kind = JsonError::Kind;
  struct Case {
    std::string text;
    std::string message;
    Kind kind;
    std::size_t begin, stop;
    bool malformed;
  };
  const Case cases[] = {
      {R"({"a" 12})", "expected `:` at line 1 column 6", Kind::Syntax, 5, 7, false},
      {"[1,]", "trailing comma at line 1 column 4", Kind::Syntax, 3, 4, false},
      {"012", "invalid number at line 1 column 2", Kind::Trailing, 1, 3, false},
      {"[012]", "invalid number at line 1 column 3", Kind::Syntax, 2, 4, false},
      {"[\"ab\xFF\"]", "invalid unicode code point at line 1 column 5", Kind::Syntax, 1, 5, true},
      {"[\"\xE2\x82\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5",
       Kind::Syntax, 1, 5, true},
      {R"(["ab)", "EOF while parsing a string at line 1 column 4", Kind::Syntax, 1, 5, true},
      {"{} tru", "trailing characters at line 1 column 4", Kind::Trailing, 3, 7, true},
      {"[nul]", "expected ident at line 1 column 5", Kind::Syntax, 1, 5, true},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129", Kind::TooDeep, 128, 129, false},
      {"[1e400]", "number out of range at line 1 column 6", Kind::Syntax, 1, 6, false},
      {R"(["\uD800x"])", "unexpected end of hex escape at line 1 column 8", Kind::Syntax, 1, 9, true},
      {"[1,", "EOF while parsing a value at line 1 column 3", Kind::Syntax, 3, 4, false},
  };
  for (const auto& c : cases) {
    auto read = read_json_document(c.text);
    ASSERT_TRUE(std::holds_alternative<JsonError>(read)) << c.text;
    const auto& e = std::get<JsonError>(read);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.token_begin, c.begin) << c.text;
    EXPECT_EQ(e.token_stop, c.stop) << c.text;
    EXPECT_EQ(e.malformed, c.malformed) << c.text;
  }
}

TEST(WebExtract, ValuesAreRead) {
  auto start = read_json<StartRequest>(R"(["dev\u00e9",null,"s1"])");
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->device_id, "dev\xc3\xa9");
  EXPECT_FALSE(start->script_name.has_value());
  EXPECT_EQ(start->schedule_id, "s1");
  auto numbers = read_json<Numbers>(R"({"a":-7,"b":4294967295,"c":3,"d":true,"a_":1})");
  ASSERT_TRUE(numbers.ok()) << numbers.error();
  EXPECT_EQ(numbers->a, -7);
  EXPECT_EQ(numbers->b, 4294967295u);
  EXPECT_EQ(numbers->c, 3.0);
}

TEST(WebExtract, QueryErrorTexts) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"", nullptr},
      {"pageSize=%2B5&pageNum=-5&x=1&x=2", nullptr},
      {"pageSize=abc", "invalid digit found in string"},
      {"pageSize=", "cannot parse integer from empty string"},
      {"pageSize=-", "invalid digit found in string"},
      {"pageSize=99999999999", "number too large to fit in target type"},
      {"pageSize=-2147483649", "number too small to fit in target type"},
      {"pageNum=1&pageNum=2", "duplicate field `pageNum`"},
  };
  for (const auto& c : cases) {
    auto read = read_query<PageQuery>(parse_query(c.query));
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.query;
      EXPECT_EQ(read.error(), c.error) << c.query;
    } else {
      EXPECT_TRUE(read.ok()) << c.query << ": " << read.error();
    }
  }
  auto read = read_query<PageQuery>(parse_query("userNo=a%20b+c%zz&pageSize=%2B5"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->user_no, "a b c%zz");
  EXPECT_EQ(read->page_size, 5);
  auto missing = read_query<StopRequest>(parse_query("x=1"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `deviceId`");
}

TEST(WebExtract, RequestBodyReplies) {
  struct Case {
    const char* content_type;
    std::string body;
    Status status;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"application/json", R"({"deviceId":"a"})", Status::ok, ""},
      {"Application/JSON; charset=utf-8", R"({"deviceId":"a"})", Status::ok, ""},
      {"application/problem+json", R"({"deviceId":"a"})", Status::ok, ""},
      {nullptr, R"({"deviceId":"a"})", Status::bad_request, "Content type error"},
      {"text/plain", R"({"deviceId":"a"})", Status::bad_request, "Content type error"},
      {"application/json", "{}", Status::bad_request, "Json deserialize error: missing field `deviceId` at line 1 column 2"},
      {"application/json", std::string(2 * 1024 * 1024 + 1, ' '), Status::payload_too_large, "JSON payload (2097153 bytes)"},
  };
  for (const auto& c : cases) {
    Fields headers;
    if (c.content_type) headers.set(http::field::content_type, c.content_type);
    auto req = make_request(Verb::post, "/stop_test", headers, c.body);
    auto body = json_body<StopRequest>(req);
    if (c.status == Status::ok) {
      ASSERT_TRUE(body) << body.error_text();
      EXPECT_EQ(body->device_id, "a");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error_status(), c.status);
      EXPECT_EQ(body.error_text().substr(0, c.text_prefix.size()), c.text_prefix);
      EXPECT_EQ(body.error_response().headers[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  auto req = make_request(Verb::get, "/user/get?pageSize=x");
  auto q = query<PageQuery>(req);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error_text(), "Query deserialize error: invalid digit found in string");
}

}  // namespace
}  // namespace brisvane::web
