// Small file and process helpers that tests share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace brisvane::test {

// Reads a whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes `text` to `path` (parent directories created, file replaced). Throws when it cannot.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// True once the process is gone or only a zombie waiting for a foreign parent.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A random ten-digit id, for names that must not meet those of other runs (client ids, temp paths).
inline std::string random_id() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(1000000000 + rng() % 8999999999ull);
}

}  // namespace brisvane::test
