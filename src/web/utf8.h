// UTF-8 sequences: the length of the one at hand, by the Unicode "maximal subpart" rule for the
// ill-formed ones.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisvane::web {

struct Utf8Step {
  std::size_t length = 0;  // a well-formed sequence's length, else its maximal subpart's (at least 1)
  bool valid = false;
};
// The sequence at the start of `bytes` (not empty).
Utf8Step utf8_step(std::string_view bytes);

}  // namespace brisvane::web
