#include "support/service_process.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brisvane::test {

namespace fs = std::filesystem;

namespace {

fs::path make_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisvane-svc.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return fs::path(buf.data());
}

std::string tail(const std::string& text, std::size_t max = 64 * 1024) {
  if (text.size() <= max) return text;
  return "[... " + std::to_string(text.size() - max) + " bytes cut ...]\n" + text.substr(text.size() - max);
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) {
  root_ = make_root();
  work_dir_ = root_ / "work";
  scratch_dir_ = root_ / "scratch";
  fs::create_directories(work_dir_);
  fs::create_directories(scratch_dir_);
  if (options.config_ini) write_file(work_dir_ / "config.ini", *options.config_ini);
  for (const auto& [rel, text] : options.files) write_file(work_dir_ / rel, text);
  for (const auto& [rel, text] : options.scratch_files) {
    if (!rel.empty() && rel.back() == '/') fs::create_directories(scratch_dir_ / rel);
    else write_file(scratch_dir_ / rel, text);
  }
  auto expand = [&](std::string s) {
    for (const auto& [mark, dir] : {std::pair<std::string, std::string>{"@SCRATCH@", scratch_dir_.string()},
                                    std::pair<std::string, std::string>{"@WORK@", work_dir_.string()}}) {
      for (auto pos = s.find(mark); pos != std::string::npos; pos = s.find(mark, pos + dir.size()))
        s.replace(pos, mark.size(), dir);
    }
    return s;
  };
  for (auto& a : options.args) a = expand(a);

  // Environment: ours, minus the variables that change the service's behaviour, plus the changes.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env.erase("BRISVANE_ENCRYPTION_KEY");
  env.erase("VORN_ENV");
  env.erase("BRISVANE_INSTALL_FILE");
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = expand(*v);
    else env.erase(k);
  }
  if (options.fake_bin_first) {
    std::string bin = std::string(BRISVANE_FIXTURES_DIR) + "/bin";
    auto it = env.find("PATH");
    env["PATH"] = it == env.end() || it->second.empty() ? bin + ":/usr/bin:/bin" : bin + ":" + it->second;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{options.binary};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string out_path = (root_ / "stdout.txt").string();
  std::string err_path = (root_ / "stderr.txt").string();
  std::string wd = work_dir_.string();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, wd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: a terminal's Ctrl-C does not reach it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  int rc = posix_spawn(&pid_, options.binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw std::runtime_error("cannot start " + options.binary + ": " + std::strerror(rc));
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    reap(false);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
    ::kill(-pid_, SIGKILL);  // leftovers of its own group only
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "----- service stdout (" << work_dir_.string() << ") -----\n"
              << tail(out()) << "\n----- service stderr -----\n"
              << tail(err()) << "\n----- logs/run.log -----\n"
              << tail(run_log()) << "\n----- end of service output -----\n";
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string ServiceProcess::out() const { return read_file(root_ / "stdout.txt"); }
std::string ServiceProcess::err() const { return read_file(root_ / "stderr.txt"); }
std::string ServiceProcess::run_log() const { return read_file(work_dir_ / "logs" / "run.log"); }

void ServiceProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) status_ = 128 + WTERMSIG(st);
    else status_ = -1;
  } else if (r < 0) {
    status_ = -1;
  }
}

bool ServiceProcess::is_running() {
  reap(false);
  return pid_ > 0 && !status_;
}

void ServiceProcess::stop(int sig) {
  if (is_running()) ::kill(pid_, sig);
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !is_running(); }, timeout, std::chrono::milliseconds(10));
  return status_;
}

namespace {
template <class Probe>
bool wait_probe(ServiceProcess& p, Probe probe, std::chrono::milliseconds deadline) {
  bool exited = false;
  bool found = wait_until(
      [&] {
        if (probe()) return true;
        exited = !p.is_running();
        return exited;
      },
      deadline);
  return found && (!exited || probe());
}
}  // namespace

bool ServiceProcess::wait_for_log(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_probe(
      *this, [&] { return run_log().find(text) != std::string::npos || out().find(text) != std::string::npos; },
      deadline);
}

bool ServiceProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_probe(*this, [&] { return out().find(text) != std::string::npos; }, deadline);
}

bool ServiceProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_probe(*this, [&] { return err().find(text) != std::string::npos; }, deadline);
}

bool ServiceProcess::wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline) {
  return wait_probe(*this, [&] { return port_accepts(port); }, deadline);
}

namespace {

// The first port the kernel hands out to outgoing connections (every test's client sockets take
// them): a port picked from that range can be taken between its pick and the service's bind.
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 0) return low;
  return 32768;
}

}  // namespace

std::uint16_t free_tcp_port() {
  static std::mt19937 rng{std::random_device{}()};
  static const int high = std::max(first_ephemeral_port(), 21000);
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A random port below the range the kernel hands out itself, so two suites running at once
    // rarely pick the same one and no outgoing connection takes it.
    addr.sin_port = htons(static_cast<std::uint16_t>(20000 + rng() % static_cast<unsigned>(high - 20000)));
    int ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (ok == 0 && !port_accepts(ntohs(addr.sin_port))) return ntohs(addr.sin_port);
  }
  throw std::runtime_error("no free TCP port on 127.0.0.1");
}

namespace {
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string test_mysql_section(const std::string& db) {
  auto need = [](const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
      throw std::runtime_error(std::string("test MariaDB not configured: ") + name +
                               " is not set (source /tmp/devdb/env.sh or run scripts/test.sh)");
    return std::string(v);
  };
  const char* pw = std::getenv("BRISVANE_TEST_MYSQL_PASSWORD");
  return "[mysql]\nhost=" + need("BRISVANE_TEST_MYSQL_HOST") + "\nport=" + need("BRISVANE_TEST_MYSQL_PORT") +
         "\nuser=" + need("BRISVANE_TEST_MYSQL_USER") + "\npassword=" + quoted(pw ? pw : "") + "\ndb=" + db + "\n";
}

}  // namespace brisvane::test
