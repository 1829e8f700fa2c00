#include "pub_func/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <thread>

#include "logs/logs.h"
#include "pub_func/command.h"
#include "pub_func/pub_func.h"

namespace brisvane::pub_func {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto TERM_GRACE = 50ms;
constexpr auto TERM_POLL = 10ms;
constexpr auto ROOT_GRACE = 1s;
constexpr auto ROOT_POLL = 50ms;
constexpr auto PS_TIMEOUT = 10s;

std::optional<std::uint32_t> parse_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Signals go straight through kill(2): the same call the `kill` command makes, without a child
// process per probe, and it cannot fail to start.
class Killer {
 public:
  explicit Killer(std::uint32_t root) : root_(root), self_(::getpid()), own_group_(::getpgrp()) {
    // The root leads its group when it was started with a group of its own (as run tasks are).
    if (is_signallable(root)) {
      pid_t group = ::getpgid(static_cast<pid_t>(root));
      root_group_ = group == static_cast<pid_t>(root) && group != own_group_ && group > 1;
    }
  }

  bool is_signallable(std::uint32_t pid) const {
    return pid > 1 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
           static_cast<pid_t>(pid) != self_;
  }

  // Returns 0 or the errno of kill(2).
  int signal(std::uint32_t pid, int sig) const {
    if (!is_signallable(pid)) return ESRCH;
    int rc = ::kill(static_cast<pid_t>(pid), sig);
    int err = rc == 0 ? 0 : errno;
    if (pid == root_ && root_group_ && sig != 0) ::kill(-static_cast<pid_t>(pid), sig);
    return err;
  }

  bool is_alive(std::uint32_t pid) const {
    if (!is_signallable(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
  }

  bool group_has_members() const { return root_group_ && ::kill(-static_cast<pid_t>(root_), 0) == 0; }
  void kill_group() const {
    if (root_group_) ::kill(-static_cast<pid_t>(root_), SIGKILL);
  }

 private:
  std::uint32_t root_;
  pid_t self_;
  pid_t own_group_;
  bool root_group_ = false;
};

void kill_process_tree(std::uint32_t pid, const ChildrenTable& children, const Killer& killer,
                       spdlog::logger& log) {
  log.debug("正在处理进程 {}", pid);
  // This process (when the root is one of its ancestors) and what it started are left alone.
  if (!killer.is_signallable(pid)) return;
  if (auto it = children.find(pid); it != children.end()) {
    for (std::uint32_t child : it->second) kill_process_tree(child, children, killer, log);
  }
  log.debug("正在使用 SIGTERM 终止进程 {}", pid);
  killer.signal(pid, SIGTERM);
  auto start = Clock::now();
  while (Clock::now() - start < TERM_GRACE) {
    if (!killer.is_alive(pid)) return;
    std::this_thread::sleep_for(TERM_POLL);
  }
  log.debug("进程 {} 仍在运行，使用 SIGKILL 强制终止", pid);
  int err = killer.signal(pid, SIGKILL);
  log.info("已使用 SIGKILL 终止进程 {}， 结果 {}", pid, err == 0 ? std::string("ok") : std::string(std::strerror(err)));
}

}  // namespace

ChildrenTable parse_process_table(std::string_view ps_output) {
  ChildrenTable table;
  bool header = true;
  while (!ps_output.empty()) {
    auto nl = ps_output.find('\n');
    std::string_view line = ps_output.substr(0, nl);
    ps_output = nl == std::string_view::npos ? std::string_view{} : ps_output.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t b = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    if (fields.size() < 2) continue;
    auto pid = parse_id(fields[0]);
    auto ppid = parse_id(fields[1]);
    if (!pid || !ppid) continue;
    table[*ppid].push_back(*pid);
  }
  return table;
}

std::optional<std::string> stop_process_tree_blocking(std::uint32_t pid) {
  auto log = logs::get("brisvane::pub_func");
  auto ps = run_command_blocking({"ps", "-ax", "-o", "pid,ppid"}, PS_TIMEOUT);
  if (!ps.started) return ps.error;
  if (!is_valid_utf8(ps.out)) return std::nullopt;
  ChildrenTable children = parse_process_table(ps.out);

  Killer killer(pid);
  log->debug("开始终止进程树，根进程ID: {}", pid);
  kill_process_tree(pid, children, killer, *log);

  auto start = Clock::now();
  while (Clock::now() - start < ROOT_GRACE) {
    if (!killer.is_alive(pid)) {
      log->debug("进程树已完全终止");
      // Members of the root's group started after the snapshot (or ignoring SIGTERM) go too.
      if (killer.group_has_members()) killer.kill_group();
      return std::nullopt;
    }
    std::this_thread::sleep_for(ROOT_POLL);
  }
  if (!killer.is_alive(pid)) {
    if (killer.group_has_members()) killer.kill_group();
    return std::nullopt;
  }
  log->debug("进程树终止超时，强制终止主进程 {}", pid);
  killer.signal(pid, SIGKILL);
  return std::nullopt;
}

}  // namespace brisvane::pub_func
