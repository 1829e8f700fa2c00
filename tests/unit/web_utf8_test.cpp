// Lossy UTF-8 decoding: one U+FFFD for each maximal subpart of an ill-formed sequence.
#include "web/utf8.h"

#include <gtest/gtest.h>

namespace brisvane::web {
namespace {

TEST(WebUtf8, EachMaximalSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {R, R},
      {"\xE0\x80\x80", R + R + R},            // overlong: E0 cannot take 80
      {"\xC0\xAF", R + R},                    // overlong lead
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF5\x80", R + R},                    // a lead that starts nothing
      {"\xE2\x82", R},                        // truncated at the end
      {"\xF0\x9F\x98" "A", R + "A"},          // truncated before a character
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"\xC3\x28", R + "("},
      {"\x80\xBF", R + R},                    // lone continuation bytes
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + R},
      {"a\xFFz", "a" + R + "z"},
      {"\xE4\xB8\xAD\xE4\xB8", "\xE4\xB8\xAD" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace brisvane::web
