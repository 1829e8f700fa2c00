// UTF-8 text: the length of the sequence at hand, validation, and the lossy decoding that replaces
// each maximal subpart of an ill-formed sequence by U+FFFD (the Unicode and WHATWG rule).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvane::web {

struct Utf8Step {
  std::size_t length = 0;  // a well-formed sequence's length, else its maximal subpart's (at least 1)
  bool valid = false;
};
// The sequence at the start of `bytes` (not empty).
Utf8Step utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

// The bytes with each maximal subpart of an ill-formed sequence replaced by U+FFFD: "\xE0\x80\x80"
// gives three, a truncated "\xE2\x82" one, "\xF0\x9F\x98" "A" one and "A".
std::string utf8_lossy(std::string_view bytes);

}  // namespace brisvane::web
