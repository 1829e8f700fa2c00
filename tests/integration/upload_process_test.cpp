// Uploads, archive extraction, run images and the web front end on the real binary: curl -F and raw
// multipart bodies, caps, clients that stop, traversal attempts without a token, fresh web roots.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"
#include "unit/extract_zip_writer.h"
#include "unit/zip_index.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace zipw;

constexpr const char* kToken = "upload-process-token";
const std::string kBoundary = "bNdRy42";

std::string manifest_zip(const std::string& top, const std::string& version) {
  return make_zip({{top + "/", ""}, {top + "/manifest.json", "{\"scripts\":{\"version\":\"" + version + "\"}}"}, {top + "/main.py", "print(1)"}});
}

std::string part(const std::string& name, const std::optional<std::string>& filename, const std::string& data) {
  std::string disposition = "form-data; name=\"" + name + "\"";
  if (filename) disposition += "; filename=\"" + *filename + "\"";
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Sends `bytes` on a fresh connection and collects what comes back until the server closes or
// nothing arrives for `quiet`; then closes the connection (a client that goes away).
std::string exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds quiet) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::size_t sent = 0;
  char buf[65536];
  auto collect = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    if (p.revents & POLLIN) {
      if (!collect(0)) break;
      continue;
    }
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  while (collect(static_cast<int>(quiet.count()))) {
  }
  ::close(fd);
  return out;
}

std::string fmt_chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class UploadProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase();
    db_->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('op', 'op', 'x', '" +
              pub_func::token_digest(kToken) + "', '0')");
    port_ = free_tcp_port();
    ServiceOptions o;
    o.config_ini = "[tcp]\nhostport=" + std::to_string(port_) + "\n" + test_mysql_section(db_->name()) +
                   "\n[airtest]\nair_script_path=\n[task]\nautostart=false\n"
                   "[upload]\nmax_body_bytes=8388608\nmax_unpacked_bytes=4194304\nmax_entries=1000\n";
    o.env["VORN_ENV"] = "dev";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.scratch_files["tmp/"] = "";
    o.fake_bin_first = true;
    o.files["config.secret"] = "top secret";
    o.files["web/index.html"] = "<h1>front</h1>";
    o.files["web/app.js"] = std::string(13'600, 'j');
    o.files["web/sub/a<b>.txt"] = "x";
    o.files["upload/good.zip"] = make_zip({{"g/", ""}, {"g/one.txt", "1"}});
    o.files["upload/empty.zip"] = make_zip({});
    o.files["upload/junk.zip"] = "not a zip";
    o.files["upload/adir/x"] = "";
    o.files["upload/evil.zip"] = make_zip({{"../../escaped.txt", "e"}});
    o.files["logs/airtest/run1/a.png"] = "PNGDATA";
    o.files["logs/airtest/run1/B.PNG"] = "PNG2";
    o.files["logs/airtest/run1/a+b.jpg"] = "SPACE";
    o.files["logs/airtest/run1/old.jpg"] = "OLD";
    o.files["logs/airtest/run1/new.jpg"] = "NEW";
    o.files["logs/airtest/run1/newest.JPG"] = "UPPER";
    o.files["logs/airtest/run1/newest.jpeg"] = "JPEG";
    o.files["logs/airtest/run1/folder.png/x"] = "";
    o.files["logs/airtest/empty/.keep"] = "";
    svc_ = new ServiceProcess(o);
    auto dir = svc_->work_dir() / "logs/airtest/run1";
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(dir / "a+b.jpg", now - 4h);
    fs::last_write_time(dir / "old.jpg", now - 3h);
    fs::last_write_time(dir / "new.jpg", now - 2h);
    fs::last_write_time(dir / "newest.JPG", now - 1h);
    fs::last_write_time(dir / "newest.jpeg", now - 1h);
    fs::create_symlink(svc_->work_dir() / "config.secret", svc_->work_dir() / "web/leak.txt");
    fs::create_symlink(svc_->work_dir() / "config.secret", dir / "leak.png");
    ASSERT_TRUE(svc_->wait_for_port(port_, 40s)) << svc_->err();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete db_;
  }

  static fs::path work() { return svc_->work_dir(); }
  static HttpReply call(const std::string& method, const std::string& target, HeaderList headers = {},
                        const std::string& body = {}, bool token = true) {
    if (token) headers.emplace_back("Authorization", kToken);
    return http_request("127.0.0.1", port_, method, target, headers, body);
  }
  static HttpReply upload_raw(const std::string& body) {
    return call("POST", "/package_scripts", {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, body);
  }
  // curl -F with each form argument; the status and the body.
  static std::pair<int, std::string> curl(const std::vector<std::string>& forms, const std::string& target) {
    std::string cmd = "curl -s -S -w '\\n%{http_code}' -H 'Authorization: " + std::string(kToken) + "'";
    for (const auto& f : forms) cmd += " -F '" + f + "'";
    cmd += " http://127.0.0.1:" + std::to_string(port_) + target + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && !std::feof(p)) {
      auto n = std::fread(buf, 1, sizeof buf, p);
      out.append(buf, n);
    }
    if (p) ::pclose(p);
    auto nl = out.rfind('\n');
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  static std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work() / "scripts", ec))
      if (e.path().extension() != ".air") out.push_back(e.path().filename().string());
    return out;
  }
  static fs::path file(const std::string& name, const std::string& bytes) {
    auto p = svc_->scratch_dir() / name;
    write_file(p, bytes);
    return p;
  }

  static TestDatabase* db_;
  static ServiceProcess* svc_;
  static std::uint16_t port_;
};
TestDatabase* UploadProcess::db_ = nullptr;
ServiceProcess* UploadProcess::svc_ = nullptr;
std::uint16_t UploadProcess::port_ = 0;

TEST_F(UploadProcess, CurlUploadsBecomePackages) {
  auto demo = file("demo.zip", manifest_zip("Demo.air", "1.0"));
  auto other = file("other.zip", manifest_zip("x.air", "2.0"));
  auto junk = file("junk.zip", "this is no zip");
  struct Case {
    std::vector<std::string> forms;
    int status;
    std::string body_has;
    std::vector<std::string> packages;  // must exist afterwards
  };
  const std::vector<Case> cases = {
      {{"file=@" + demo.string() + ";filename=Demo.ZIP"}, 200, "\"filename\":\"Demo.air\"", {"Demo.air"}},
      {{"file=@" + demo.string() + ";filename=demo.tar.zip"}, 200, "\"filename\":\"demo.tar.air\"", {"demo.tar.air"}},
      {{"file=@" + demo.string() + ";filename=a:b?.zip"}, 200, "\"filename\":\"ab.air\"", {"ab.air"}},
      {{"one=@" + demo.string() + ";filename=first.zip", "two=@" + other.string() + ";filename=second.zip"}, 200,
       "\"filename\":\"second.air\"", {"first.air", "second.air"}},
      {{"ok=@" + demo.string() + ";filename=kept.zip", "bad=@" + demo.string() + ";filename=demo.rar"}, 400,
       R"({"ret":-1,"msg":"只支持上传ZIP文件"})", {"kept.air"}},
      {{"field=value", "other=1"}, 400, R"({"ret":-1,"msg":"未找到上传的文件"})", {}},
      {{"file=@" + junk.string() + ";filename=junk.zip"}, 500, "ZIP错误: ", {}},
  };
  for (const auto& c : cases) {
    auto [status, body] = curl(c.forms, "/package_scripts");
    EXPECT_EQ(status, c.status) << c.forms[0] << ": " << body;
    EXPECT_NE(body.find(c.body_has), std::string::npos) << body;
    for (const auto& p : c.packages) EXPECT_TRUE(fs::is_regular_file(work() / "scripts" / p)) << p;
  }
  EXPECT_FALSE(fs::exists(work() / "scripts/junk.air"));
  EXPECT_TRUE(stray_files().empty());

  auto cd = zipr::central_directory(read_file(work() / "scripts/Demo.air"));
  ASSERT_TRUE(cd);
  ASSERT_EQ(cd->size(), 3u);
  EXPECT_EQ((*cd)[0].name, "Demo.air/");

  auto listed = json::parse(call("GET", "/list_air_scripts").body, nullptr, false);
  bool seen = false;
  for (const auto& s : listed["scripts"])
    if (s["name"] == "Demo.air") seen = s["version"] == "1.0";
  EXPECT_TRUE(seen) << listed.dump() << svc_->run_log();
}

TEST_F(UploadProcess, RawBodiesCapsAndClientsThatStop) {
  // A failing upload of a name never damages its existing package.
  ASSERT_EQ(upload_raw(part("f", "keep.zip", manifest_zip("keep.air", "1")) + closing()).status, 200u);
  const auto kept = read_file(work() / "scripts/keep.air");

  struct Case {
    std::string name;
    std::string body;
    HeaderList headers;
    unsigned status;
    std::string body_has;
  };
  std::string bomb = make_zip({{"keep.air/zeros.bin", std::string(6 << 20, '\0'), DEFLATE}});
  const std::vector<Case> cases = {
      {"not a zip", part("f", "keep.zip", "garbage") + closing(), {}, 500, "ZIP错误: "},
      {"bomb", part("f", "keep.zip", bomb) + closing(), {}, 500, "ZIP错误: 解压后文件过大"},
      {"escaping member", part("f", "keep.zip", make_zip({{"../x.txt", "x"}})) + closing(), {}, 500, "ZIP错误: "},
      {"truncated in a part", part("f", "keep.zip", manifest_zip("keep.air", "2")).substr(0, 150), {}, 500, "IO错误: "},
      {"truncated between parts", part("a", std::nullopt, "v") + "--" + kBoundary, {}, 400, "未找到上传的文件"},
      {"part without a name", "--" + kBoundary + "\r\nContent-Type: x\r\n\r\nv\r\n" + closing(), {}, 400, "未找到上传的文件"},
      {"boundary never comes", std::string(100'000, 'x'), {}, 400, "未找到上传的文件"},
      {"not multipart", "{}", {{"Content-Type", "application/json"}}, 400, "未找到上传的文件"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    if (headers.empty()) headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    auto r = call("POST", "/package_scripts", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
    if (c.status == 500) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_EQ(read_file(work() / "scripts/keep.air"), kept) << c.name;
    EXPECT_TRUE(stray_files().empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(work() / "x.txt"));

  // 10,000 tiny form fields and a name of 300 bytes.
  std::string many;
  for (int i = 0; i < 10'000; ++i) many += part("n" + std::to_string(i), std::nullopt, "v");
  std::string long_name = std::string(300, 'L') + ".zip";
  auto r = upload_raw(many + part("f", long_name, manifest_zip("L.air", "1")) + closing());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto filename = json::parse(r.body)["filename"].get<std::string>();
  EXPECT_EQ(filename, std::string(250 - 4, 'L') + ".air");
  EXPECT_TRUE(fs::exists(work() / "scripts" / filename));

  // Over the body cap: refused by its declared length, and when a chunked body grows past it.
  std::string head = "POST /package_scripts HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kToken) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
  auto declared = exchange(port_, head + "Content-Length: 9000000\r\n\r\n", 2s);
  EXPECT_EQ(declared.rfind("HTTP/1.1 413", 0), 0u) << declared.substr(0, 80);
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  std::string prefix = part("f", "big.zip", "").substr(0, part("f", "big.zip", "").size() - 2);
  chunked += fmt_chunk(prefix);
  std::string mb(1 << 20, 'z');
  for (int i = 0; i < 9; ++i) chunked += fmt_chunk(mb);
  auto grown = exchange(port_, chunked, 2s);
  EXPECT_EQ(grown.rfind("HTTP/1.1 413", 0), 0u) << grown.substr(0, 80);

  // Expect: 100-continue is answered before the body is sent.
  std::string body = part("f", "cont.zip", manifest_zip("cont.air", "1")) + closing();
  auto cont = exchange(port_,
                           head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                           500ms);
  EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue", 0), 0u) << cont.substr(0, 80);

  // A client that stops mid-upload: the connection goes, the temporary file with it.
  exchange(port_, head + "Content-Length: 5000000\r\n\r\n" + prefix + std::string(200'000, 'q'), 300ms);
  EXPECT_TRUE(wait_until([] { return stray_files().empty(); }, 10s));
  EXPECT_TRUE(wait_until([] { return !fs::exists(work() / "scripts/temp_big.zip"); }, 10s));
  EXPECT_TRUE(svc_->is_running());
}

TEST_F(UploadProcess, ListingNeverSeesAHalfWrittenPackage) {
  auto big = [](const std::string& v) {
    std::string noise(2 << 20, 'n');
    for (std::size_t i = 0; i < noise.size(); i += 11) noise[i] = char(i * 31 + v[0]);
    return make_zip({{"race.air/", ""}, {"race.air/manifest.json", "{\"scripts\":{\"version\":\"" + v + "\"}}"},
                     {"race.air/blob.bin", noise, STORE}});
  };
  const std::string bodies[] = {part("f", "race.zip", big("1")) + closing(), part("f", "race.zip", big("2")) + closing()};
  auto first = upload_raw(bodies[0]);
  ASSERT_EQ(first.status, 200u) << first.body;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    for (int i = 0; i < 8; ++i)
      if (upload_raw(bodies[i % 2]).status != 200) ++failed;
    done = true;
  });
  int checks = 0, bad = 0;
  while (!done) {
    auto listed = json::parse(call("GET", "/list_air_scripts").body, nullptr, false);
    ++checks;
    bool ok = false;
    for (const auto& s : listed["scripts"])
      if (s["name"] == "race.air") ok = s["version"] == "1" || s["version"] == "2";
    if (!ok) ++bad;
  }
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad, 0) << "of " << checks;
}

TEST_F(UploadProcess, ExtractEndpoint) {
  struct Case {
    std::string body;
    unsigned status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {R"({"filename":"missing.zip"})", 404, R"({"ret":-1,"msg":"文件不存在"})"},
      {R"({"filename":"../config.secret"})", 404, R"({"ret":-1,"msg":"文件不存在"})"},
      {R"({"filename":"../upload/good.zip"})", 404, "文件不存在"},
      {R"({"filename":"/etc/passwd"})", 404, "文件不存在"},
      {R"({"filename":"adir"})", 400, R"("msg":"解压失败: )"},
      {R"({"filename":"junk.zip"})", 400, R"("msg":"解压失败: ZIP错误: )"},
      {R"({"filename":"evil.zip"})", 400, R"("msg":"解压失败: ZIP错误: )"},
      {R"({"file":"x"})", 400, "missing field `filename`"},
      {R"(5)", 400, "struct ExtractRequest"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/extract", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.body << ": " << r.body;
  }
  EXPECT_EQ(call("GET", "/extract").status, 405u);
  EXPECT_FALSE(fs::exists(svc_->scratch_dir() / "escaped.txt"));

  std::set<std::string> dirs;
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/extract", {{"Content-Type", "application/json"}}, R"({"filename":"good.zip"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(r.body.find(R"({"ret":0,"msg":"解压成功","extract_path":)"), 0u) << r.body;
    auto dir = v["extract_path"].get<std::string>();
    EXPECT_EQ(read_file(fs::path(dir) / "g/one.txt"), "1");
    EXPECT_EQ(fs::path(dir).parent_path(), svc_->scratch_dir() / "tmp");
    dirs.insert(dir);
  }
  EXPECT_EQ(dirs.size(), 2u);
  auto empty = call("POST", "/extract", {{"Content-Type", "application/json"}}, R"({"filename":"empty.zip"})");
  ASSERT_EQ(empty.status, 200u);
  EXPECT_TRUE(fs::is_empty(json::parse(empty.body)["extract_path"].get<std::string>()));
}

TEST_F(UploadProcess, RunImages) {
  const std::string dir = (work() / "logs/airtest/run1").string();
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // exact body, or a part of it for JSON replies
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/images/run1/a.png", 200, "PNGDATA", "image/png"},
      {"/images/run1/B.PNG", 200, "PNG2", "image/png"},
      {"/images/run1/a%20b.jpg", 200, "SPACE", "image/jpeg"},
      {"/images/run1/latest.jpg", 200, "NEW", "image/jpeg"},
      {"/images/empty/latest.jpg", 404, R"({"message":"File 'latest.jpg' not found","ret":-1})", ""},
      {"/images/nowhere/latest.jpg", 404, "File 'latest.jpg' not found", ""},
      {"/images/run1/gone.png", 404, "File '" + dir + "/gone.png' not found", ""},
      {"/images/run1/folder.png", 500, R"({"msg":"读取图片失败: )", ""},
      {"/images/..%2f..%2f..%2f/config.secret", 404, "not found", ""},
      {"/images/../config.secret", 404, "not found", ""},
      {"/images/..%5c..%5c..%5c/config.secret", 404, "not found", ""},
      {"/images/run1/..", 404, "not found", ""},
      {"/images/run1/leak.png", 404, "not found", ""},
      {"/images/run1%00/a.png", 404, "not found", ""},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << ": " << r.body;
    }
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << c.target;
  }
  // Without a candidate the bare name is the file of that name in the working directory.
  write_file(work() / "latest.jpg", "BARE");
  for (const std::string t : {"/images/empty/latest.jpg", "/images/nowhere/latest.jpg"}) {
    auto r = call("GET", t);
    EXPECT_EQ(r.status, 200u) << t << ": " << r.body;
    EXPECT_EQ(r.body, "BARE") << t;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << t;
  }
  EXPECT_EQ(call("GET", "/images/run1/latest.jpg").body, "NEW");
  fs::remove(work() / "latest.jpg");
}

TEST_F(UploadProcess, WebFrontEndWithoutToken) {
  auto get = [](const std::string& target, HeaderList h = {}) { return call("GET", target, h, {}, false); };
  auto index = get("/web");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, "<h1>front</h1>");
  EXPECT_EQ(get("/web/").body, "<h1>front</h1>");
  auto js = get("/web/app.js");
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.body.size(), 13'600u);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/web/app.js", {{"If-None-Match", *js.header("ETag")}}).status, 304u);
  // A range stays a range of the file's bytes, also for a client that accepts compression.
  auto part = get("/web/app.js", {{"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "jjjjjjjjjj");
  EXPECT_FALSE(part.header("Content-Encoding"));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/13600");
  auto listing = get("/web/sub");
  EXPECT_NE(listing.body.find("a&lt;b&gt;.txt"), std::string::npos) << listing.body;

  // Missing paths and every traversal attempt: the fallback page, never a file outside web/.
  const std::vector<std::string> missing = {"/web/nothing.html", "/web/../config.secret", "/web/%2e%2e/config.secret",
                                            "/web/..%2fconfig.secret", "/web/sub/..%5c..%5cconfig.secret",
                                            "/web/leak.txt", "/web/../user/get", "/web/app.js%00"};
  for (const auto& t : missing) {
    auto r = get(t);
    EXPECT_EQ(r.status, 404u) << t;
    EXPECT_EQ(r.body, "404 - 页面未找到") << t;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << t;
  }
  write_file(work() / "web/404.html", "<p>custom</p>");
  for (const auto& t : missing) {
    auto r = get(t);
    EXPECT_EQ(r.status, 200u) << t;
    EXPECT_EQ(r.body, "<p>custom</p>") << t;
  }
  fs::remove(work() / "web/404.html");
  // Outside /web a token is needed, traversal or not.
  EXPECT_EQ(get("/webx").status, 404u);
  for (const std::string t : {"/images/..%2f..%2f/config.secret", "/user/get"}) {
    auto r = get(t);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << t;
    EXPECT_NE(r.body.find("无效的用户token"), std::string::npos) << t << ": " << r.body;
  }
}

TEST(UploadFreshRoot, StartCreatesAnEmptyWebRoot) {
  TestDatabase db;
  auto port = free_tcp_port();
  ServiceOptions o;
  o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db.name()) +
                 "\n[task]\nautostart=false\n";
  o.env["VORN_ENV"] = "dev";
  o.fake_bin_first = true;
  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, 40s)) << svc.err();
  EXPECT_TRUE(fs::is_directory(svc.work_dir() / "web"));
  EXPECT_TRUE(fs::is_empty(svc.work_dir() / "web"));
  auto root = http_request("127.0.0.1", port, "GET", "/web");
  EXPECT_EQ(root.status, 200u);
  EXPECT_NE(root.body.find("<ul>"), std::string::npos) << root.body;
  auto file = http_request("127.0.0.1", port, "GET", "/web/app.js");
  EXPECT_EQ(file.status, 404u);
  EXPECT_EQ(file.body, "404 - 页面未找到");
}

}  // namespace
}  // namespace brisvane::test
