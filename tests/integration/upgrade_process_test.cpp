// upgrade_inform through the real binary and a test broker, with the test file server: packages in
// scripts/, programs in bin/ beside the executable announced over the IPC socket, refused and failed
// items leaving the previous files alone, and the link answering while a download runs.
#include "support/db_fixture.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_test_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* IPC_PATH = "/tmp/brisvane_ipc.sock";
const std::string ACCEPTED = R"({"ret":0,"msg":"upgrade_inform接收成功，后台处理中","data":null)";

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A zip of `files` (path → content) made with the zip command.
std::string make_zip(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  for (const auto& [path, content] : files) write_file(dir / "in" / path, content);
  if (std::system(("cd '" + (dir / "in").string() + "' && zip -qr ../out.zip .").c_str()) != 0)
    throw std::runtime_error("zip failed");
  return read_file(dir / "out.zip");
}

// Nothing live may be on the companion's path: the test takes it over for its peer.
void claim_ipc_path() {
  struct stat st{};
  if (::lstat(IPC_PATH, &st) != 0) return;
  int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, IPC_PATH, sizeof a.sun_path - 1);
  bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(probe);
  if (live || !S_ISSOCK(st.st_mode)) throw std::runtime_error(std::string(IPC_PATH) + " is in use");
}

class UpgradeProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase(TestDatabase::Schema::Empty);
    broker_ = new TestBroker();
    files_ = new FileServer();
    prog_ = fs::temp_directory_path() / ("brisvane-upgrade-prog-" + random_id());
    fs::create_directories(prog_);
    tls_files_ = new FileServer({.tls = make_self_signed_cert(prog_ / "tls")});
    // bin/ lands beside the executable: run a link of the binary in a directory of the test.
    std::error_code ec;
    fs::create_hard_link(BRISVANE_BINARY, prog_ / "brisvane", ec);
    if (ec) fs::copy_file(BRISVANE_BINARY, prog_ / "brisvane");

    id_ = random_id();
    ServiceOptions o;
    o.binary = (prog_ / "brisvane").string();
    o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    o.fake_bin_first = true;
    o.scratch_files = {{"tmp/", ""}, {"adb/", ""}};
    o.config_ini = "[misc]\nmy_id=" + id_ + "\n[tcp]\nhostip=127.0.0.1\nhostport=" + std::to_string(free_tcp_port()) +
                   "\n[depends]\nmqtt_server_addr=" + broker_->address() +
                   "\n[upgrade]\ndownload_low_speed_secs=1\ndownload_max_bytes=1048576\n"
                   "download_progress_interval_ms=200\n[task]\nautostart=false\n" +
                   test_mysql_section(db_->name());
    svc_ = new ServiceProcess(o);
    client_ = new MqttTestClient(broker_->port());
    client_->subscribe(up());
    ASSERT_TRUE(svc_->wait_for_log("MQTT连接确认收到", seconds(30))) << svc_->run_log();
    // Subscribed once a probe is answered.
    ASSERT_TRUE(wait_until(
        [] { return !request(R"({"cmd":"package_scripts","extra":{},"cookie":"probe"})", "\"probe\"", milliseconds(500)).empty(); },
        seconds(15), milliseconds(1)));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete svc_;
    delete tls_files_;
    delete files_;
    delete broker_;
    delete db_;
    std::error_code ec;
    fs::remove_all(prog_, ec);
  }

  static std::string up() { return "qorn/" + id_ + "/up"; }
  static std::string down() { return "qorn/" + id_ + "/down"; }
  static fs::path scripts() { return svc_->work_dir() / "scripts"; }
  static fs::path bin() { return prog_ / "bin"; }

  // Publishes `payload` and waits for the reply carrying `cookie` (its JSON text); the reply or "".
  static std::string request(const std::string& payload, const std::string& cookie,
                             milliseconds deadline = seconds(10)) {
    std::string found;
    auto before = client_->count();
    client_->publish(down(), payload);
    wait_until(
        [&] {
          auto all = client_->messages();
          for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].payload.find(",\"cookie\":" + cookie + "}") != std::string::npos) found = all[i].payload;
          return !found.empty();
        },
        deadline);
    return found;
  }

  static std::string upgrade(const json& data, const std::string& cookie) {
    json message = {{"cmd", "upgrade_inform"}, {"extra", json::object()}, {"data", data}, {"cookie", cookie}};
    return request(message.dump(), json(cookie).dump());
  }

  static TestDatabase* db_;
  static TestBroker* broker_;
  static FileServer* files_;
  static FileServer* tls_files_;
  static ServiceProcess* svc_;
  static MqttTestClient* client_;
  static fs::path prog_;
  static std::string id_;
};

TestDatabase* UpgradeProcess::db_ = nullptr;
TestBroker* UpgradeProcess::broker_ = nullptr;
FileServer* UpgradeProcess::files_ = nullptr;
FileServer* UpgradeProcess::tls_files_ = nullptr;
ServiceProcess* UpgradeProcess::svc_ = nullptr;
MqttTestClient* UpgradeProcess::client_ = nullptr;
fs::path UpgradeProcess::prog_;
std::string UpgradeProcess::id_;

TEST_F(UpgradeProcess, ScriptItemBecomesAPackageWithItsEntries) {
  write_file(files_->root() / "demo.zip",
             make_zip(prog_ / "zip", {{"manifest.json", R"({"name":"demo"})"}, {"main.py", "print(1)\n"},
                                      {"res/icon.txt", "icon"}}));
  auto url = files_->url("/file/demo.zip");
  auto sha = sha256_hex(read_file(files_->root() / "demo.zip"));
  EXPECT_EQ(upgrade(json::array({{{"style", "script"}, {"name", "demo"}, {"publishUrl", url}, {"sha256", sha}}}), "s1"),
            ACCEPTED + R"(,"cookie":"s1"})");
  ASSERT_TRUE(svc_->wait_for_log("成功下载并打包: " + url + " -> demo.air")) << svc_->run_log();
  auto entries = command_output("unzip -Z1 '" + (scripts() / "demo.air").string() + "' | sort");
  EXPECT_EQ(entries, "main.py\nmanifest.json\nres/\nres/icon.txt\n");
  EXPECT_EQ(command_output("unzip -p '" + (scripts() / "demo.air").string() + "' manifest.json"), R"({"name":"demo"})");
  EXPECT_FALSE(fs::exists(scripts() / "demo_download.zip"));
  for (const auto& name : dir_listing(scripts())) EXPECT_NE(name.front(), '.') << name;  // no temporary file left
}

TEST_F(UpgradeProcess, ExeItemLandsBesideTheExecutableAndIsAnnounced) {
  claim_ipc_path();
  IpcPeer peer(IPC_PATH);
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  write_file(files_->root() / "prog-new", body);
  auto url = files_->url("/file/prog-new");
  ASSERT_EQ(upgrade(json::array({{{"style", "exe"}, {"name", "brisvane-next"}, {"publishUrl", url},
                                  {"sha256", sha256_hex(body)}}}),
                    "e1"),
            ACCEPTED + R"(,"cookie":"e1"})");
  auto path = (bin() / "brisvane-next").string();
  ASSERT_TRUE(svc_->wait_for_log("主程序升级包已下载: " + url + " -> " + path)) << svc_->run_log();
  EXPECT_EQ(read_file(path), body);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_TRUE(wait_until([&] { return !peer.received().empty(); }));
  EXPECT_EQ(peer.received()[0], R"({"cmd":"upgrade-main","packagePath":")" + path + "\"}");
}

TEST_F(UpgradeProcess, RefusedAndFailedItemsLeaveThePreviousFiles) {
  write_file(scripts() / "keep.air", "old package");
  write_file(bin() / "keep", "old program");
  auto before_requests = files_->requests().size();
  auto good = make_zip(prog_ / "zip", {{"manifest.json", "{}"}});
  write_file(files_->root() / "good.zip", good);
  write_file(tls_files_->root() / "good.zip", good);
  auto sha = sha256_hex(good);

  json data = json::array();
  // Refused before any request.
  for (const auto& name : std::vector<std::string>{"..", "a/b", ".", "", std::string(300, 'n')})
    data.push_back({{"style", "script"}, {"name", name}, {"publishUrl", files_->url("/file/refused")}});
  data.push_back({{"style", "exe"}, {"name", "keep"}, {"publishUrl", files_->url("/file/refused")}});  // http, no sha256
  data.push_back({{"style", "script"}, {"name", "keep"}, {"publishUrl", files_->url("/file/refused")}});  // likewise
  data.push_back(42);
  // Failing downloads, each for the script and the program of the same names.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {files_->url("/status/404"), "下载失败，HTTP状态: 404 Not Found，URL: " + files_->url("/status/404")},
      {tls_files_->url("/file/good.zip"), "请求失败: "},
      {"file:///etc/passwd", "请求失败: "},
      {files_->url("/redirect/9/file/good.zip"), "请求失败: "},
      {files_->url("/truncated/good.zip"), "下载中断: "},
      {files_->url("/big?bytes=2000000&nolength=1"), "下载内容超过上限1048576字节，已放弃，URL: "},
  };
  for (const auto& [url, _] : failing) {
    data.push_back({{"style", "script"}, {"name", "keep"}, {"publishUrl", url}, {"sha256", sha}});
    data.push_back({{"style", "exe"}, {"name", "keep"}, {"publishUrl", url}, {"sha256", sha}});
  }
  data.push_back({{"style", "exe"}, {"name", "keep"}, {"publishUrl", files_->url("/file/good.zip")},
                  {"sha256", std::string(64, '0')}});
  data.push_back({{"style", "script"}, {"name", "sentinel"}, {"publishUrl", files_->url("/file/good.zip")}, {"sha256", sha}});
  ASSERT_LT(data.dump().size(), 9000u);
  EXPECT_EQ(upgrade(data, "f1"), ACCEPTED + R"(,"cookie":"f1"})");
  ASSERT_TRUE(svc_->wait_for_log("成功下载并打包: " + files_->url("/file/good.zip") + " -> sentinel.air", seconds(60)))
      << svc_->run_log();

  auto log = svc_->run_log();
  for (const auto& [url, warning] : failing) {
    std::size_t n = 0;
    for (auto pos = log.find(warning); pos != std::string::npos; pos = log.find(warning, pos + 1))
      if (log.find(url, pos) == log.find('\n', pos) - url.size()) ++n;
    EXPECT_GE(n, 2u) << warning << " for " << url;
  }
  EXPECT_NE(log.find("WARN: 跳过第1个升级项: name不是有效的文件名: .."), std::string::npos);
  EXPECT_NE(log.find("WARN: 跳过第6个升级项: 主程序升级包需要https地址或sha256校验值: keep"), std::string::npos);
  EXPECT_NE(log.find("WARN: 跳过第7个升级项: 脚本升级包需要https地址或sha256校验值: keep"), std::string::npos);
  EXPECT_NE(log.find("WARN: 跳过第8个升级项: 不是JSON对象"), std::string::npos);
  EXPECT_NE(log.find("WARN: sha256校验失败: 期望" + std::string(64, '0') + "，实际" + sha), std::string::npos);
  auto requests = files_->requests();
  for (auto i = before_requests; i < requests.size(); ++i)
    EXPECT_EQ(requests[i]["path"].get<std::string>().find("refused"), std::string::npos);

  EXPECT_EQ(read_file(scripts() / "keep.air"), "old package");
  EXPECT_EQ(read_file(bin() / "keep"), "old program");
  for (const auto& dir : {scripts(), bin()})
    for (const auto& name : dir_listing(dir)) {
      EXPECT_NE(name.front(), '.') << name;
      EXPECT_EQ(name.find("_download.zip"), std::string::npos) << name;
    }
}

TEST_F(UpgradeProcess, TheLinkAnswersWhileADownloadRuns) {
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(files_->root() / "slow.zip", make_zip(prog_ / "zip", {{"manifest.json", "{}"}, {"noise.bin", noise}}));
  auto url = files_->url("/slow/slow.zip?chunk=4096&delay_ms=40");
  auto sha = sha256_hex(read_file(files_->root() / "slow.zip"));
  ASSERT_EQ(upgrade(json::array({{{"style", "script"}, {"name", "slow"}, {"publishUrl", url}, {"sha256", sha}}}), "w1"),
            ACCEPTED + R"(,"cookie":"w1"})");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : files_->requests())
      if (r["path"] == "/slow/slow.zip?chunk=4096&delay_ms=40") return true;
    return false;
  }));
  // Another command, and another upgrade_inform, are answered while the download is still running.
  EXPECT_EQ(request(R"({"cmd":"get_device_tasks","extra":{},"cookie":"t1"})", "\"t1\""),
            R"({"ret":0,"msg":"获取设备任务成功","data":{"count":0,"msg":"成功","ret":0,"tasks":[]},"cookie":"t1"})");
  EXPECT_EQ(upgrade(json::array(), "w2"), ACCEPTED + R"(,"cookie":"w2"})");
  EXPECT_EQ(svc_->run_log().find("成功下载并打包: " + url), std::string::npos);
  ASSERT_TRUE(svc_->wait_for_log("成功下载并打包: " + url + " -> slow.air", seconds(30)));
}

}  // namespace
}  // namespace brisvane::test
