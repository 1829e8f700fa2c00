// The start-up of the real binary seen from outside: command-line modes, exit statuses, standard
// output and error, and logs/run.log.
#include "pub_vars/secrets.h"
#include "support/db_fixture.h"
#include "support/service_process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;

const pub_vars::Key KEY = [] {
  pub_vars::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(200 - i);
  return k;
}();
const std::string KEY_B64 = pub_vars::base64_encode(std::string(KEY.begin(), KEY.end()));
constexpr const char* BANNER = "程序[Version 0.2.1 build 780]当前运行于: ";

// A config whose MySQL server refuses connections at once.
std::string unreachable_db_config() {
  return "[mysql]\nhost=127.0.0.1\nport=" + std::to_string(free_tcp_port()) + "\n";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

ServiceOptions base_options() {
  ServiceOptions o;
  o.fake_bin_first = true;  // fake adb: no real adb server is touched
  o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
  return o;
}

TEST(StartupTest, EncryptPrintsOneLineLogsNothingAndDecrypts) {
  auto o = base_options();
  o.args = {"--encrypt", "pässword"};
  o.env["BRISVANE_ENCRYPTION_KEY"] = KEY_B64;
  ServiceProcess p(o);
  ASSERT_EQ(p.wait_exit(), 0);
  auto out = lines(p.out());
  ASSERT_EQ(out.size(), 1u) << p.out();
  ASSERT_EQ(out[0].rfind("加密结果: ", 0), 0u);
  auto stored = out[0].substr(std::string("加密结果: ").size());
  EXPECT_EQ(pub_vars::decrypt_with_key(KEY, stored).value(), "pässword");
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(fs::exists(p.work_dir() / "logs"));
}

TEST(StartupTest, EncryptFailuresExitOneWithTheCause) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string env_file;  // .env is not read in this mode
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"not_base64", "###", "", "加密失败: Base64解码失败: Invalid byte 35, offset 0."},
      {"short_key", pub_vars::base64_encode(std::string(16, 'k')), "", "加密失败: 密钥长度不正确，应为32字节"},
      {"key_only_in_env_file", std::nullopt, "BRISVANE_ENCRYPTION_KEY=" + KEY_B64 + "\n",
       "加密失败: 未设置BRISVANE_ENCRYPTION_KEY，且安装配置中没有默认密钥"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.args = {"--encrypt", "x"};
    o.env["BRISVANE_ENCRYPTION_KEY"] = c.key;
    if (!c.env_file.empty()) o.files[".env"] = c.env_file;
    ServiceProcess p(o);
    ASSERT_EQ(p.wait_exit(), 1);
    auto err = lines(p.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], c.first_line);
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(fs::exists(p.work_dir() / "logs"));
  }
}

TEST(StartupTest, UnknownEnvironmentEndsBeforeTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> vorn_env;
    std::string env_file;
    bool known;
  };
  const std::vector<Case> cases = {
      {"capitals", "PROD", "", false},
      {"long_word", "production", "", false},
      {"empty", "", "", false},
      {"from_env_file", std::nullopt, "VORN_ENV=staging\n", false},
      {"set_variable_beats_env_file", "prod", "VORN_ENV=staging\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.config_ini = unreachable_db_config();
    o.env["VORN_ENV"] = c.vorn_env;
    if (!c.env_file.empty()) o.files[".env"] = c.env_file;
    o.args = {"--encrypt"};  // two arguments: not the encrypt mode
    ServiceProcess p(o);
    ASSERT_EQ(p.wait_exit(), 1);
    auto log = p.run_log();
    EXPECT_NE(log.find(BANNER + fs::canonical(p.work_dir()).string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("附件服务地址获取失败，程序将退出！") != std::string::npos, !c.known);
    EXPECT_EQ(log.find("本地配置解析成功。") != std::string::npos, c.known);
    if (c.known) {
      EXPECT_NE(log.find("生产环境"), std::string::npos);
    }
  }
}

TEST(StartupTest, UnreachableDatabaseEndsWithStatusOne) {
  auto o = base_options();
  o.config_ini = unreachable_db_config();
  o.env["TMPDIR"] = "@SCRATCH@/tmp";
  o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
  o.scratch_files = {{"tmp/", ""}, {"adb/", ""}};
  ServiceProcess p(o);
  ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 1);
  auto log = p.run_log();
  EXPECT_NE(log.find(" - ERROR: 数据库连接失败，程序将退出！\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" - INFO: 研发环境\n"), std::string::npos);
  EXPECT_NE(log.find(" - INFO: 本地配置解析成功。\n"), std::string::npos);
  EXPECT_NE(log.find(" - DEBUG: 准备连接数据库...\n"), std::string::npos);
  // No my_id configured: a stable host id with a warning.
  EXPECT_NE(log.find(" - WARN: 未配置my_id，使用本机稳定标识: "), std::string::npos);
  EXPECT_NE(p.err().find("Error: 数据库连接失败"), std::string::npos) << p.err();
  EXPECT_NE(read_file(p.scratch_dir() / "adb" / "calls.log").find("kill-server"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(p.scratch_dir() / "tmp"));  // no temporary work directory was made
}

TEST(StartupTest, BrokenLogDirectoryEndsTheStart) {
  auto o = base_options();
  o.files["logs"] = "a file where the log directory should be";
  ServiceProcess p(o);
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(p.err().find("日志初始化失败: "), std::string::npos) << p.err();
}

// A companion on the real IPC path, answering one frame.
class Companion {
 public:
  explicit Companion(std::string reply) {
    path_ = "/tmp/brisvane_ipc.sock";
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
      // A leftover socket of an earlier run is removed; anything live is not ours to take over.
      int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a = address();
      bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (live || !S_ISSOCK(st.st_mode)) throw std::runtime_error(path_ + " is in use; cannot run the IPC test");
      ::unlink(path_.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        if (in.size() >= 4) {
          auto* h = reinterpret_cast<const unsigned char*>(in.data());
          std::size_t n = (std::size_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
          if (in.size() >= 4 + n) break;
        }
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        in.append(buf, static_cast<std::size_t>(r));
      }
      received_ = in.size() >= 4 ? in.substr(4) : in;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~Companion() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

TEST(StartupTest, IpcSendPrintsTheReplyOrFallsBackToANormalStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reply;
    std::string expected_request;
    int status;
    std::string out_line;  // expected stdout line, or stderr prefix when status != 0
  };
  const std::vector<Case> cases = {
      {"json_message", {"--ipc-send", R"({"z":[1,2],"a":"x"})"}, frame(R"({"ok" : true})"), R"({"a":"x","z":[1,2]})",
       0, R"(IPC 回复: {"ok":true})"},
      {"not_json_sends_noop", {"--ipc-send", "not json", "ignored"}, frame("\"fine\""), R"({"cmd":"noop"})", 0,
       R"(IPC 回复: "fine")"},
      {"alone_sends_noop", {"--ipc-send"}, frame("garbage"), R"({"cmd":"noop"})", 0,
       R"(IPC 回复: {"status":"bad_json"})"},
      {"peer_hangs_up", {"--ipc-send", "[]"}, "", "[]", 1, "IPC 发送失败: IPC read: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Companion companion(c.reply);
    auto o = base_options();
    o.config_ini = unreachable_db_config();
    o.args = c.args;
    ServiceProcess p(o);
    ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), c.status);
    EXPECT_EQ(companion.received(), c.expected_request);
    if (c.status == 0) {
      auto out = lines(p.out());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), c.out_line);
      auto log = p.run_log();
      EXPECT_NE(log.find(BANNER), std::string::npos);
      EXPECT_NE(log.find("研发环境"), std::string::npos);
      EXPECT_EQ(log.find("本地配置解析成功。"), std::string::npos);  // the process ended before
    } else {
      EXPECT_EQ(lines(p.err()).at(0), c.out_line);
      EXPECT_NE(p.run_log().find("数据库连接失败，程序将退出！"), std::string::npos);  // then a normal start
    }
  }
}

TEST(StartupTest, NormalStartRunsBothTasksAndCleansUp) {
  TestDatabase db(TestDatabase::Schema::Empty);
  struct Case {
    const char* name;
    int signal;
    const char* stdout_text;  // printed on the way out
  };
  const std::vector<Case> cases = {
      {"sigterm_stops_http_gracefully", SIGTERM, "HTTP 服务器运行正常"},
      {"ctrl_c_handler", SIGINT, "收到CTRL+C信号，开始优雅关闭..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    std::uint16_t port = free_tcp_port();
    o.config_ini = "[misc]\nmy_id=1234567890123456789\n[tcp]\nhostip=127.0.0.1\nhostport=" + std::to_string(port) +
                   "\n[task]\nautostart=false\n[airtest]\nair_script_path=\n" + test_mysql_section(db.name());
    o.args = {"--upgraded"};
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.scratch_files = {{"tmp/", ""}};
    ServiceProcess p(o);
    const fs::path tmp = p.scratch_dir() / "tmp";
    // Both tasks are up: the HTTP port below, and the MQTT link (no broker here, so it keeps retrying).
    ASSERT_TRUE(p.wait_for_log("MQTT事件循环启动", std::chrono::seconds(40)));
    ASSERT_TRUE(p.wait_for_port(port, std::chrono::seconds(10)));
    auto log = p.run_log();
    for (const char* text : {"本地配置解析成功。", "数据库连接成功。", "Task scheduler autostart is disabled, skipping...",
                             "检测到升级后启动，设置升级完成通知标志", "全局变量中的host port是："}) {
      EXPECT_NE(log.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(log.find("未配置my_id"), std::string::npos);
    // Exactly one temporary work directory while running.
    std::size_t temp_dirs = 0;
    for (auto& e : fs::directory_iterator(tmp)) temp_dirs += e.is_directory() ? 1 : 0;
    EXPECT_EQ(temp_dirs, 1u);

    p.stop(c.signal);
    ASSERT_EQ(p.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_NE(p.out().find(c.stdout_text), std::string::npos);
    // Every line of the file has the fixed shape; stdout (not a terminal) has no colour codes.
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - (ERROR|WARN|INFO|DEBUG): .*)");
    for (const auto& l : lines(p.run_log())) EXPECT_TRUE(std::regex_match(l, shape)) << l;
    EXPECT_EQ(p.out().find('\x1b'), std::string::npos);
    EXPECT_NE(p.out().find("数据库连接成功。"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp));  // the temporary work directory is gone
  }
}

}  // namespace
}  // namespace brisvane::test
