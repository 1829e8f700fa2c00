// ServiceProcess: runs the real brisvane binary for an integration test in a fresh working
// directory, captures what it prints, and stops only the process it started.
//
//   brisvane::test::ServiceOptions o;
//   o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db.name());
//   o.env["VORN_ENV"] = "dev";
//   o.fake_bin_first = true;                 // tests/fixtures/bin (fake adb) ahead of PATH
//   brisvane::test::ServiceProcess svc(o);   // starts at once
//   ASSERT_TRUE(svc.wait_for_log("数据库连接成功。"));
//   ASSERT_TRUE(svc.wait_for_port(port));
//   svc.stop(SIGINT);
//   EXPECT_EQ(svc.wait_exit(), 0);
//
// Output goes to files (no pipes, so a chatty service never blocks). When the current test has
// failed, the destructor prints stdout, stderr and logs/run.log (their tails) to stderr, kills
// the process (SIGKILL to its pid, then to its own process group) and removes the directories.
#pragma once

#include "support/files.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::test {

struct ServiceOptions {
  // Written as <work_dir>/config.ini; nullopt: no config.ini at all.
  std::optional<std::string> config_ini = std::string();
  // Further files to create, path relative to the working directory (e.g. ".env", "scripts/a.air").
  std::map<std::string, std::string> files;
  // Files to create in the scratch directory (see scratch_dir()), e.g. "adb/devices.txt"; a name
  // ending in "/" creates an empty directory ("tmp/").
  std::map<std::string, std::string> scratch_files;
  // Arguments after the program path.
  std::vector<std::string> args;
  // Environment changes on top of this test process's environment: a value sets the variable,
  // nullopt removes it. BRISVANE_ENCRYPTION_KEY, BRISVANE_INSTALL_FILE and VORN_ENV are removed
  // unless set here.
  std::map<std::string, std::optional<std::string>> env;
  // In args and env values, "@SCRATCH@" and "@WORK@" are replaced by the scratch and working
  // directories (e.g. env["FAKE_ADB_DIR"] = "@SCRATCH@/adb", env["TMPDIR"] = "@SCRATCH@/tmp").
  // Put tests/fixtures/bin first on PATH (fake adb, fake runner).
  bool fake_bin_first = false;
  // The program to run (default: the build's brisvane).
  std::string binary = BRISVANE_BINARY;
};

class ServiceProcess {
 public:
  // Creates the working directory, writes the files and starts the program. Throws
  // std::runtime_error when the program cannot be started.
  explicit ServiceProcess(ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The process's working directory (removed by the destructor).
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // A scratch directory beside the working directory, also removed by the destructor
  // (use it for sockets, TMPDIR, fake adb state, ...).
  const std::filesystem::path& scratch_dir() const { return scratch_dir_; }

  // What the process has written so far.
  std::string out() const;
  std::string err() const;
  std::string run_log() const;  // <work_dir>/logs/run.log, empty when missing

  // Waits until `text` appears in run.log or on stdout. Returns early (with the last check) when
  // the process has exited.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(15));
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(15));
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(15));
  // Waits until 127.0.0.1:port accepts a TCP connection.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(15));

  bool is_running();
  // Sends `sig` to the started process only.
  void stop(int sig);
  // Waits for the exit: the exit code, 128 + signal number when killed by a signal, nullopt when
  // still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void reap(bool block);

  std::filesystem::path root_;
  std::filesystem::path work_dir_;
  std::filesystem::path scratch_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_tcp_port();

// A [mysql] section for config.ini from the BRISVANE_TEST_MYSQL_* variables, naming database `db`.
// Throws std::runtime_error with a clear message when the variables are not set.
std::string test_mysql_section(const std::string& db);

}  // namespace brisvane::test
