#include "web/utf8.h"

namespace brisvane::web {

Utf8Step utf8_step(std::string_view bytes) {
  auto c = static_cast<unsigned char>(bytes[0]);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below
    if (c == 0xED) hi = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = 1;
  for (; j < len && j < bytes.size(); ++j) {
    auto cc = static_cast<unsigned char>(bytes[j]);
    if (j == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
  }
  return {j, j == len};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    Utf8Step step = utf8_step(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Step step = utf8_step(bytes);
    if (step.valid) out.append(bytes.substr(0, step.length));
    else out += "\xEF\xBF\xBD";
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace brisvane::web
