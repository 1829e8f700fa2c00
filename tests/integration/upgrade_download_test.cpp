// The upgrade worker against the test file server: what lands in scripts/ and bin/, what is
// refused, and that a failed download leaves the previous files as they were.
#include "mqtt_server/commands/commands.h"
#include "mqtt_server/upgrade/upgrade_task.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <random>

namespace brisvane::mqtt_server::upgrade {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::dir_listing;
using test::FileServer;
using test::sha256_hex;
using test::LogCapture;
using test::read_file;
using test::wait_until;
using test::write_file;
using spdlog::level::info;
using spdlog::level::warn;

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class UpgradeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("brisvane-upgrade-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    limits_.low_speed_time = std::chrono::seconds(1);
    limits_.progress_interval = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    worker_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path scripts() const { return dir_ / "scripts"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path ipc_path() const { return dir_ / "ipc.sock"; }

  UpgradeWorker& worker() {
    if (!worker_) {
      UpgradeEnvironment env;
      env.scripts_dir = scripts();
      env.bin_dir = bin();
      env.ipc.path = ipc_path().string();
      env.ipc.timeout = std::chrono::seconds(5);
      // Stands in for the package builder: keeps what it was given and writes the package.
      env.build_package = [this](const fs::path& zip, const std::string& name) {
        builds_.push_back({zip, name, read_file(zip)});
        if (read_file(zip).rfind("PK", 0) != 0) return pub_vars::Result<std::string>::fail("not a zip archive");
        write_file(scripts() / name, "package of " + read_file(zip));
        return pub_vars::Result<std::string>::ok(name);
      };
      worker_ = std::make_unique<UpgradeWorker>(limits_, std::move(env));
    }
    return *worker_;
  }

  // Runs one command and waits until the worker has finished it.
  void run(const json& data) {
    auto before = worker().completed();
    worker().submit(data);
    ASSERT_TRUE(wait_until([&] { return worker().completed() > before; }, std::chrono::seconds(30)));
  }

  struct Build {
    fs::path zip;
    std::string name;
    std::string bytes;
  };

  fs::path dir_;
  DownloadLimits limits_;
  std::vector<Build> builds_;
  LogCapture logs_;
  std::unique_ptr<UpgradeWorker> worker_;
};

TEST_F(UpgradeWorkerTest, ScriptItemsBecomePackagesAndTheArchiveIsRemoved) {
  FileServer files;
  write_file(files.root() / "a.zip", "PK\x03\x04 first");
  write_file(files.root() / "b.zip", "PK\x03\x04 second");
  auto a = files.url("/file/a.zip");
  const auto sha_a = sha256_hex("PK\x03\x04 first");
  run(json::array({
      {{"style", "script"}, {"name", "demo"}, {"publishUrl", a}, {"sha256", sha_a}},
      {{"style", "script"}, {"name", "Other.AIR"}, {"publishUrl", a}, {"sha256", sha_a}},
      {{"style", "script"},  // replaces the first
       {"name", "demo"},
       {"publishUrl", files.url("/file/b.zip")},
       {"sha256", sha256_hex("PK\x03\x04 second")}},
      {{"style", "script"},  // not a zip
       {"name", "bad"},
       {"publishUrl", files.url("/status/200")},
       {"sha256", sha256_hex("status page")}},
  }));
  ASSERT_EQ(builds_.size(), 4u);
  EXPECT_EQ(builds_[0].zip, scripts() / "demo_download.zip");
  EXPECT_EQ(builds_[0].name, "demo.air");
  EXPECT_EQ(builds_[0].bytes, "PK\x03\x04 first");
  EXPECT_EQ(builds_[1].zip, scripts() / "Other.AIR_download.zip");
  EXPECT_EQ(builds_[1].name, "Other.AIR");
  EXPECT_EQ(read_file(scripts() / "demo.air"), "package of PK\x03\x04 second");
  EXPECT_EQ(dir_listing(scripts()), (std::vector<std::string>{"Other.AIR", "demo.air"}));  // no archive, no temp file
  EXPECT_TRUE(logs_.has(info, "成功下载并打包: " + a + " -> demo.air"));
  EXPECT_TRUE(logs_.has(info, "成功下载并打包: " + a + " -> Other.AIR"));
  EXPECT_EQ(logs_.count("成功下载并打包: "), 3u);
  EXPECT_TRUE(logs_.has(warn, "打包失败: not a zip archive，URL: " + files.url("/status/200")));
}

TEST_F(UpgradeWorkerTest, ExeItemIsInstalledExecutableAndAnnounced) {
  test::IpcPeer peer(ipc_path());
  FileServer files;
  auto body = random_bytes(3 * 1024 * 1024 + 17);
  write_file(files.root() / "prog", body);
  write_file(bin() / "prog", "old program");
  // Slow enough for progress reports (3 MiB in about a second).
  auto url = files.url("/slow/prog?chunk=262144&delay_ms=80");
  run(json::array({{{"style", "exe"}, {"name", "prog"}, {"publishUrl", url}, {"sha256", sha256_hex(body)}}}));

  EXPECT_EQ(read_file(bin() / "prog"), body);
  EXPECT_EQ(fs::status(bin() / "prog").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(dir_listing(bin()), std::vector<std::string>{"prog"});
  auto path = (bin() / "prog").string();
  EXPECT_TRUE(logs_.has(info, "主程序升级包已下载: " + url + " -> " + path));
  EXPECT_GE(logs_.count("下载进度: "), 1u);
  EXPECT_TRUE(logs_.contains("/" + std::to_string(body.size()) + " 字节，URL: " + url));
  ASSERT_TRUE(wait_until([&] { return !peer.received().empty(); }));
  EXPECT_EQ(peer.received()[0], json({{"cmd", "upgrade-main"}, {"packagePath", path}}).dump());
  EXPECT_EQ(peer.received()[0].find("{\"cmd\":\"upgrade-main\",\"packagePath\":"), 0u);
}

TEST_F(UpgradeWorkerTest, ExeWithoutPeerStaysAndTheNextItemRuns) {
  FileServer files;
  write_file(files.root() / "prog", "new");
  write_file(files.root() / "a.zip", "PK\x03\x04");
  run(json::array({
      {{"style", "exe"}, {"name", "prog"}, {"publishUrl", files.url("/file/prog")}, {"sha256", sha256_hex("new")}},
      {{"style", "script"}, {"name", "after"}, {"publishUrl", files.url("/file/a.zip")}, {"sha256", sha256_hex("PK\x03\x04")}},
  }));
  EXPECT_EQ(read_file(bin() / "prog"), "new");
  EXPECT_TRUE(fs::exists(scripts() / "after.air"));
}

TEST_F(UpgradeWorkerTest, FailedDownloadsLeaveThePreviousFilesAlone) {
  FileServer files;
  FileServer tls_files({.tls = test::make_self_signed_cert(dir_ / "tls")});
  auto good = std::string("PK\x03\x04 good body");
  write_file(files.root() / "a.zip", good);
  write_file(tls_files.root() / "a.zip", good);
  limits_.max_bytes = 64 * 1024;
  auto ok = sha256_hex(good);
  struct Case {
    const char* label;
    std::string url;
    std::string warning;  // start of the Warn record
    std::string sha = {};
    std::string detail = {};  // also in the record
  };
  const std::string refused = "not supported or disabled in libcurl";
  const Case cases[] = {
      {"404", files.url("/status/404"), "下载失败，HTTP状态: 404 Not Found，URL: " + files.url("/status/404")},
      {"500", files.url("/status/500"), "下载失败，HTTP状态: 500 Internal Server Error，URL: "},
      {"self-signed https", tls_files.url("/file/a.zip"), "请求失败: "},
      {"file url", "file:///etc/passwd", "请求失败: ", {}, refused},
      {"ftp url", "ftp://127.0.0.1/a.zip", "请求失败: ", {}, refused},
      {"redirect to file", files.url("/redirect_to?url=file:///etc/passwd"), "请求失败: ", {}, refused},
      {"redirect to ftp", files.url("/redirect_to?url=ftp://127.0.0.1/a.zip"), "请求失败: ", {}, refused},
      {"ten redirects", files.url("/redirect/9/file/a.zip"), "请求失败: "},
      {"nothing listens", "http://127.0.0.1:1/a.zip", "请求失败: "},
      {"truncated", files.url("/truncated/a.zip"), "下载中断: "},
      {"stalled", files.url("/stall?length=5000"), "下载中断: "},
      {"over cap, announced", files.url("/big?bytes=1000000"), "下载内容超过上限65536字节，已放弃，URL: "},
      {"over cap, no length", files.url("/big?bytes=1000000&nolength=1"), "下载内容超过上限65536字节，已放弃，URL: "},
      {"checksum", files.url("/file/a.zip"), "sha256校验失败: 期望" + std::string(64, 'b'), std::string(64, 'b')},
  };
  write_file(scripts() / "pkg.air", "old package");
  write_file(bin() / "prog", "old program");
  for (const auto& c : cases) {
    for (const char* style : {"script", "exe"}) {
      logs_.clear();
      json item = {{"style", style}, {"name", style == std::string("exe") ? "prog" : "pkg"}, {"publishUrl", c.url},
                   {"sha256", c.sha.empty() ? ok : c.sha}};
      run(json::array({item}));
      bool found = false;
      for (const auto& r : logs_.records())
        found = found || (r.level == warn && r.text.rfind(c.warning, 0) == 0 && r.text.find(c.url) != std::string::npos &&
                          r.text.find(c.detail) != std::string::npos);
      EXPECT_TRUE(found) << c.label << " (" << style << ")";
      EXPECT_EQ(read_file(scripts() / "pkg.air"), "old package") << c.label;
      EXPECT_EQ(read_file(bin() / "prog"), "old program") << c.label;
      EXPECT_EQ(dir_listing(scripts()), std::vector<std::string>{"pkg.air"}) << c.label;
      EXPECT_EQ(dir_listing(bin()), std::vector<std::string>{"prog"}) << c.label;
    }
  }
  EXPECT_TRUE(builds_.empty());
  // Exactly 5 redirects are followed.
  run(json::array(
      {{{"style", "script"}, {"name", "pkg"}, {"publishUrl", files.url("/redirect/4/file/a.zip")}, {"sha256", ok}}}));
  EXPECT_EQ(read_file(scripts() / "pkg.air"), "package of " + good);
}

// Programs and script packages are both code run on this host: without a checksum, https only.
TEST_F(UpgradeWorkerTest, HttpsWithTrustedCertificateAndTheProtocolRuleOfCode) {
  auto tls = test::make_self_signed_cert(dir_ / "tls");
  FileServer tls_files({.tls = tls});
  FileServer files;
  limits_.ca_file = tls.cert.string();
  write_file(tls_files.root() / "prog", "over https");
  write_file(files.root() / "prog", "over http");
  write_file(tls_files.root() / "a.zip", "PK\x03\x04 over https");
  write_file(files.root() / "a.zip", "PK\x03\x04 over http");
  auto downgrade = tls_files.url("/redirect_to?url=" + files.url("/file/prog"));
  auto script_downgrade = tls_files.url("/redirect_to?url=" + files.url("/file/a.zip"));
  run(json::array({
      {{"style", "exe"}, {"name", "viahttp"}, {"publishUrl", files.url("/file/prog")}},  // refused before any request
      {{"style", "exe"}, {"name", "down"}, {"publishUrl", downgrade}},                   // https → http without checksum
      {{"style", "exe"}, {"name", "prog"}, {"publishUrl", tls_files.url("/file/prog")}},
      {{"style", "script"}, {"name", "viahttp"}, {"publishUrl", files.url("/file/a.zip")}},  // refused likewise
      {{"style", "script"}, {"name", "down"}, {"publishUrl", script_downgrade}},
      {{"style", "script"}, {"name", "pkg"}, {"publishUrl", tls_files.url("/file/a.zip")}},
  }));
  EXPECT_EQ(read_file(bin() / "prog"), "over https");
  EXPECT_EQ(dir_listing(bin()), std::vector<std::string>{"prog"});
  EXPECT_EQ(read_file(scripts() / "pkg.air"), "package of PK\x03\x04 over https");
  EXPECT_EQ(dir_listing(scripts()), std::vector<std::string>{"pkg.air"});
  EXPECT_TRUE(logs_.has(warn, "跳过第1个升级项: 主程序升级包需要https地址或sha256校验值: viahttp"));
  EXPECT_TRUE(logs_.has(warn, "跳过第4个升级项: 脚本升级包需要https地址或sha256校验值: viahttp"));
  EXPECT_EQ(logs_.count("请求失败: "), 2u);
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(UpgradeWorkerTest, BasicAuthOnlyForBasicAndNeverToAnotherHost) {
  FileServer files;
  FileServer other;
  write_file(files.root() / "a.zip", "PK\x03\x04");
  write_file(other.root() / "a.zip", "PK\x03\x04");
  const auto sha = sha256_hex("PK\x03\x04");
  json basic = {{"authType", "basic"}, {"name", "user"}, {"passwd", "secret"}};
  json capital = {{"authType", "Basic"}, {"name", "user"}, {"passwd", "secret"}};
  run(json::array({
      {{"style", "script"}, {"name", "a"}, {"publishUrl", files.url("/auth/a.zip")}, {"publishAuth", basic}, {"sha256", sha}},
      {{"style", "script"}, {"name", "b"}, {"publishUrl", files.url("/auth/a.zip")}, {"publishAuth", capital}, {"sha256", sha}},
      {{"style", "script"},
       {"name", "c"},
       {"publishUrl", files.url("/redirect_to?url=" + other.url("/file/a.zip"))},
       {"publishAuth", basic},
       {"sha256", sha}},
  }));
  auto requests = files.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["authorization"], "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_TRUE(requests[1]["authorization"].is_null());
  EXPECT_EQ(requests[2]["authorization"], "Basic dXNlcjpzZWNyZXQ=");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(other.requests()[0]["authorization"].is_null());
  EXPECT_TRUE(fs::exists(scripts() / "a.air"));
  EXPECT_FALSE(fs::exists(scripts() / "b.air"));
  EXPECT_TRUE(logs_.has(warn, "下载失败，HTTP状态: 401 Unauthorized，URL: " + files.url("/auth/a.zip")));
  EXPECT_TRUE(fs::exists(scripts() / "c.air"));
  // The password is never logged, not even inside a URL.
  for (const auto& r : logs_.records()) EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
  run(json::array(
      {{{"style", "script"}, {"name", "d"}, {"publishUrl", "http://user:secret@127.0.0.1:1/x"}, {"sha256", sha}}}));
  EXPECT_TRUE(logs_.contains("URL: http://user:***@127.0.0.1:1/x"));
  for (const auto& r : logs_.records()) EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
}

TEST_F(UpgradeWorkerTest, RefusedInputMakesNoRequest) {
  FileServer files;
  write_file(files.root() / "a.zip", "PK\x03\x04");
  auto url = files.url("/file/a.zip");
  for (const json& data : {json(nullptr), json::object({{"name", "a"}, {"publishUrl", url}}), json("x")}) {
    logs_.clear();
    run(data);
    EXPECT_TRUE(logs_.has(warn, "upgrade_inform的data不是升级项数组，不做处理")) << data.dump();
  }
  run(json::array({1, "text", nullptr, json::array(), {{"style", "script"}, {"name", ".."}, {"publishUrl", url}},
                   {{"style", "script"}, {"name", "a/b"}, {"publishUrl", url}},
                   {{"style", "exe"}, {"name", "."}, {"publishUrl", url}},
                   {{"style", "script"}, {"name", ""}, {"publishUrl", url}},
                   {{"style", "script"}, {"name", std::string(300, 'x')}, {"publishUrl", url}},
                   {{"style", "script"}, {"name", "a"}}}));
  EXPECT_TRUE(files.requests().empty());
  EXPECT_EQ(logs_.count("跳过第"), 10u);
  EXPECT_TRUE(logs_.has(warn, "跳过第5个升级项: name不是有效的文件名: .."));
  EXPECT_TRUE(dir_listing(scripts()).empty());  // scripts/ is made, nothing lands in it
  EXPECT_FALSE(fs::exists(bin()));

  // Another style is fetched and thrown away.
  run(json::array({{{"style", "Script"}, {"name", "a"}, {"publishUrl", url}}}));
  EXPECT_EQ(files.requests().size(), 1u);
  EXPECT_TRUE(dir_listing(scripts()).empty());
  EXPECT_TRUE(logs_.has(warn, "未知的升级项类型: Script，下载内容已丢弃，URL: " + url));
}

TEST_F(UpgradeWorkerTest, CommandsRunInArrivalOrderAndStopAbortsATransfer) {
  FileServer files;
  write_file(files.root() / "a.zip", "PK\x03\x04" + std::string(20000, 'a'));
  write_file(files.root() / "b.zip", "PK\x03\x04");
  const auto sha_a = sha256_hex("PK\x03\x04" + std::string(20000, 'a'));
  const auto sha_b = sha256_hex("PK\x03\x04");
  worker().submit(json::array({{{"style", "script"},
                                {"name", "slow"},
                                {"publishUrl", files.url("/slow/a.zip?chunk=4096&delay_ms=50")},
                                {"sha256", sha_a}}}));
  worker().submit(
      json::array({{{"style", "script"}, {"name", "fast"}, {"publishUrl", files.url("/file/b.zip")}, {"sha256", sha_b}}}));
  ASSERT_TRUE(wait_until([&] { return worker().completed() == 2; }, std::chrono::seconds(30)));
  ASSERT_EQ(builds_.size(), 2u);
  EXPECT_EQ(builds_[0].name, "slow.air");
  EXPECT_EQ(builds_[1].name, "fast.air");

  limits_.low_speed_time = std::chrono::seconds(120);
  worker_.reset();
  worker().submit(
      json::array({{{"style", "script"}, {"name", "pkg"}, {"publishUrl", files.url("/stall?length=10")}, {"sha256", sha_b}}}));
  worker().submit(
      json::array({{{"style", "script"}, {"name", "queued"}, {"publishUrl", files.url("/file/b.zip")}, {"sha256", sha_b}}}));
  ASSERT_TRUE(wait_until([&] { return files.requests().size() == 3; }));
  auto start = std::chrono::steady_clock::now();
  worker().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(logs_.has(info, "服务停止，下载已取消，URL: " + files.url("/stall?length=10")));
  EXPECT_EQ(dir_listing(scripts()), (std::vector<std::string>{"fast.air", "slow.air"}));  // no partial file
  EXPECT_EQ(files.requests().size(), 3u);  // the queued command was dropped
}

std::optional<std::string> dispatch(const std::string& payload) {
  boost::asio::io_context ioc;
  CommandContext ctx{db::DbPool{}, nullptr, nullptr};
  auto reply = boost::asio::co_spawn(ioc, dispatch_payload(payload, ctx), boost::asio::use_future);
  ioc.run();
  return reply.get();
}

TEST_F(UpgradeWorkerTest, TheCommandIsAnsweredAtOnceWhateverDataHolds) {
  FileServer files;
  limits_.low_speed_time = std::chrono::seconds(120);
  set_active_worker(&worker());
  const std::string ok = R"({"ret":0,"msg":"upgrade_inform接收成功，后台处理中","data":null)";
  auto stalled = files.url("/stall?length=10");
  struct Case {
    std::string payload, reply;
  };
  const Case cases[] = {
      {R"({"cmd":"upgrade_inform","extra":{}})", ok + "}"},
      {R"({"cmd":"upgrade_inform","extra":{},"data":null,"cookie":{"b":1,"a":2}})", ok + R"(,"cookie":{"a":2,"b":1}})"},
      {R"({"cmd":"upgrade_inform","extra":{},"data":{"name":"x"},"cookie":3})", ok + R"(,"cookie":3})"},
      // A download that hangs does not hold the reply back.
      {R"({"cmd":"upgrade_inform","extra":{},"data":[{"style":"script","name":"x","publishUrl":")" + stalled +
           R"(","sha256":")" + std::string(64, 'a') + R"("}]})",
       ok + "}"},
      {R"({"cmd":"upgrade_inform","extra":{},"data":[]})", ok + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.payload), c.reply) << c.payload;
  ASSERT_TRUE(wait_until([&] { return files.requests().size() == 1; }));
  EXPECT_EQ(worker().completed(), 3u);  // the stalled download holds the last command back
  EXPECT_EQ(logs_.count("upgrade_inform的data不是升级项数组"), 3u);

  worker().stop();  // also leaves no active worker: the reply stays, the data is not handled
  EXPECT_EQ(dispatch(R"({"cmd":"upgrade_inform","extra":{},"data":[]})"), ok + "}");
  EXPECT_TRUE(logs_.has(warn, "升级下载任务未运行，upgrade_inform的升级项未处理"));
}

}  // namespace
}  // namespace brisvane::mqtt_server::upgrade
