// Sets or removes environment variables for the lifetime of the guard, restoring them after.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace brisvane::test {

class EnvGuard {
 public:
  EnvGuard(std::map<std::string, std::optional<std::string>> changes) {
    for (const auto& [k, v] : changes) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brisvane::test
