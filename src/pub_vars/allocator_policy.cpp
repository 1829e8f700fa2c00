#include "pub_vars/allocator_policy.h"

#include <string_view>

namespace brisvane::pub_vars {

bool has_operator_malloc_settings(const char* const* env) {
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry(*env);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (name == "GLIBC_TUNABLES" && value.find("glibc.malloc.") != std::string_view::npos) return true;
    // glibc reads MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_, MALLOC_MMAP_MAX_,
    // MALLOC_ARENA_MAX and their kin; any variable of that family is the operator's choice.
    if (name.starts_with("MALLOC_")) return true;
  }
  return false;
}

}  // namespace brisvane::pub_vars
