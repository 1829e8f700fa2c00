// Reads a zip archive's central directory, so tests can check entry names, flags and methods as
// written (the general-purpose flags are not visible through an archive reader).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::test::zipr {

struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t dos_time = 0;  // time and date words
};

inline std::uint32_t get(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// nullopt when the archive has no readable end record or central directory.
inline std::optional<std::vector<CentralEntry>> central_directory(const std::string& zip) {
  if (zip.size() < 22) return std::nullopt;
  auto eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > zip.size()) return std::nullopt;
  std::size_t count = get(zip, eocd + 10, 2);
  std::size_t at = get(zip, eocd + 16, 4);
  std::vector<CentralEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return std::nullopt;
    CentralEntry e;
    e.flags = static_cast<std::uint16_t>(get(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(get(zip, at + 10, 2));
    e.dos_time = get(zip, at + 12, 4);
    std::size_t n = get(zip, at + 28, 2), x = get(zip, at + 30, 2), c = get(zip, at + 32, 2);
    if (at + 46 + n > zip.size()) return std::nullopt;
    e.name = zip.substr(at + 46, n);
    out.push_back(e);
    at += 46 + n + x + c;
  }
  return out;
}

}  // namespace brisvane::test::zipr
