// Ending a process and all its descendants: SIGTERM depth first, SIGKILL for what outlives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::pub_func {

// Parent pid to its children, in the order `ps` listed them.
using ChildrenTable = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Reads the output of `ps -ax -o pid,ppid` (header line skipped, bad lines skipped).
ChildrenTable parse_process_table(std::string_view ps_output);

// Ends the tree under `pid` from one `ps` snapshot: each descendant before its parent gets SIGTERM,
// and SIGKILL when it still lives 50 ms later; the root gets one more SIGKILL when it still lives
// one second after that. When the root leads its own process group, the group is signalled too, so
// processes started after the snapshot end with it. Never signals pid 0, 1, this process or its
// group; a pid that does not exist is success. Returns the error text when `ps` could not be run.
// Blocks for up to about a second: call from the blocking pool.
std::optional<std::string> stop_process_tree_blocking(std::uint32_t pid);

inline std::optional<std::string> kill_process_tree_blocking(std::uint32_t pid) {
  return stop_process_tree_blocking(pid);
}

}  // namespace brisvane::pub_func
