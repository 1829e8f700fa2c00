// Large files under /web and /images on the real binary: HEAD and ranges read only what they send,
// full downloads stream with bounded memory, and the conditional and range answers stay as they are.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "static-streaming-token";
constexpr std::uint64_t kBig = 128ull << 20;
constexpr std::uint64_t kMiB = 1ull << 20;
// Far below the file size, far above what socket buffers and read chunks can hold.
constexpr std::uint64_t kBound = 32 * kMiB;

// Texts at offsets of a file of zeros; its non-zero bytes and where they sit.
using Texts = std::vector<std::pair<std::uint64_t, std::string>>;
using Marks = std::vector<std::pair<std::uint64_t, char>>;

Marks marks_of(const Texts& texts) {
  Marks out;
  for (const auto& [at, text] : texts)
    for (std::size_t i = 0; i < text.size(); ++i) out.emplace_back(at + i, text[i]);
  return out;
}

// A sparse file of `size` zero bytes with `texts` written at their offsets.
void sparse_file(const fs::path& path, std::uint64_t size, const Texts& texts) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [at, text] : texts)
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::uint64_t proc_value(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  ADD_FAILURE() << "no " << key << " in /proc/" << pid << "/" << file;
  return 0;
}
std::uint64_t read_chars(pid_t pid) { return proc_value(pid, "io", "rchar:"); }
std::uint64_t peak_rss_bytes(pid_t pid) { return proc_value(pid, "status", "VmHWM:") * 1024; }

struct Fetched {
  std::string head;  // status line and fields
  std::uint64_t body_bytes = 0;
  Marks marks;  // non-zero body bytes by body offset
  bool complete = false;  // the server closed after the body
};

// One request with "Connection: close" on a fresh connection whose receive buffer is small (no window
// growth, so the server can send only a little ahead of the reader). With `head_only`, returns once
// the head has arrived and leaves the rest unread.
Fetched fetch(std::uint16_t port, const std::string& method, const std::string& target, const HeaderList& headers,
              bool head_only = false) {
  Fetched out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rcvbuf = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024);
  bool in_body = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      out.complete = n == 0;
      break;
    }
    std::size_t from = 0;
    if (!in_body) {
      out.head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = out.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      from = static_cast<std::size_t>(n) - (out.head.size() - end - 4);
      out.head.resize(end + 2);
      in_body = true;
      if (head_only) break;
    }
    for (auto i = from; i < static_cast<std::size_t>(n); ++i)
      if (buf[i] != 0) out.marks.emplace_back(out.body_bytes + (i - from), buf[i]);
    out.body_bytes += static_cast<std::size_t>(n) - from;
  }
  ::close(fd);
  return out;
}

// The value of field `name` in a head ("" when absent; names compared as sent by the service).
std::string field(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::string h = lower(head);
  auto at = h.find("\r\n" + lower(name) + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}
unsigned status_of(const std::string& head) { return head.size() > 12 ? std::stoul(head.substr(9, 3)) : 0; }

class StaticStreaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase();
    db_->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('op', 'op', 'x', '" +
              pub_func::token_digest(kToken) + "', '0')");
    port_ = free_tcp_port();
    ServiceOptions o;
    o.config_ini = "[tcp]\nhostport=" + std::to_string(port_) + "\n" + test_mysql_section(db_->name()) +
                   "\n[task]\nautostart=false\n";
    o.env["VORN_ENV"] = "dev";
    o.fake_bin_first = true;
    std::mt19937 rng(7);
    mid_.resize(kMiB + 17);
    for (auto& c : mid_) c = static_cast<char>(rng());
    o.files["web/mid.bin"] = mid_;
    o.files["logs/airtest/run/mid.png"] = mid_;
    svc_ = new ServiceProcess(o);
    sparse_file(svc_->work_dir() / "web/big.bin", kBig, kTexts);
    sparse_file(svc_->work_dir() / "logs/airtest/run/big.jpg", kBig, kTexts);
    ASSERT_TRUE(svc_->wait_for_port(port_, 40s)) << svc_->err();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete db_;
  }

  static pid_t pid() { return svc_->pid(); }

  static inline const Texts kTexts = {
      {0, "BEGIN"}, {100'000'000, "MIDDLE"}, {kBig - 3, "END"}};
  static inline TestDatabase* db_ = nullptr;
  static inline ServiceProcess* svc_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::string mid_;
};

TEST_F(StaticStreaming, HeadAndOpenRangesReadOnlyWhatTheySend) {
  auto before = read_chars(pid());
  // HEAD under /web needs a token (only GET and POST pass without).
  auto head = fetch(port_, "HEAD", "/web/big.bin", {{"Authorization", kToken}});
  EXPECT_LT(read_chars(pid()) - before, kBound);
  EXPECT_EQ(status_of(head.head), 200u) << head.head;
  EXPECT_EQ(field(head.head, "Content-Length"), std::to_string(kBig));
  EXPECT_EQ(field(head.head, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(field(head.head, "ETag").empty());
  EXPECT_EQ(head.body_bytes, 0u);

  // The whole file as a range, for a client that reads only the head: the service must not have read
  // the file by the time the head arrives.
  before = read_chars(pid());
  auto open = fetch(port_, "GET", "/web/big.bin", {{"Range", "bytes=0-"}}, true);
  EXPECT_LT(read_chars(pid()) - before, kBound);
  EXPECT_EQ(status_of(open.head), 206u) << open.head;
  EXPECT_EQ(field(open.head, "Content-Range"), "bytes 0-" + std::to_string(kBig - 1) + "/" + std::to_string(kBig));
  EXPECT_EQ(field(open.head, "Content-Length"), std::to_string(kBig));
}

TEST_F(StaticStreaming, FullDownloadsStreamWithBoundedMemory) {
  auto peak = peak_rss_bytes(pid());
  const auto all = marks_of(kTexts);
  struct Case {
    std::string target;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"/web/big.bin", {{"Accept-Encoding", "gzip, br"}}},
      {"/images/run/big.jpg", {{"Authorization", kToken}, {"Accept-Encoding", "gzip"}}},
  };
  for (const auto& c : cases) {
    auto got = fetch(port_, "GET", c.target, c.headers);
    EXPECT_EQ(status_of(got.head), 200u) << c.target << ": " << got.head;
    EXPECT_TRUE(got.complete) << c.target;
    EXPECT_EQ(got.body_bytes, kBig) << c.target;
    EXPECT_EQ(got.marks, all) << c.target;
    EXPECT_EQ(field(got.head, "Content-Length"), std::to_string(kBig)) << c.target;
    EXPECT_EQ(field(got.head, "Content-Encoding"), "") << c.target;
  }
  EXPECT_EQ(field(fetch(port_, "GET", "/images/run/big.jpg", {{"Authorization", kToken}}, true).head, "Content-Type"),
            "image/jpeg");
  EXPECT_LT(peak_rss_bytes(pid()) - peak, kBound);
}

TEST_F(StaticStreaming, ConditionalAndRangeAnswersOfALargeFile) {
  auto first = fetch(port_, "HEAD", "/web/big.bin", {{"Authorization", kToken}});
  auto etag = field(first.head, "ETag");
  auto modified = field(first.head, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  const std::string size = std::to_string(kBig);
  auto span = [&](std::uint64_t first, std::uint64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size;
  };
  const auto all = marks_of(kTexts);
  Marks tail;
  for (const auto& [at, c] : all)
    if (at >= 99'999'990) tail.emplace_back(at - 99'999'990, c);
  struct Case {
    HeaderList headers;
    unsigned status;
    std::uint64_t bytes;
    Marks marks;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {{{"If-None-Match", etag}}, 304, 0, {}, ""},
      {{{"If-Modified-Since", modified}}, 304, 0, {}, ""},
      {{{"Range", "bytes=99999990-"}}, 206, kBig - 99'999'990, tail, span(99'999'990, kBig - 1)},
      {{{"Range", "bytes=-3"}}, 206, 3, marks_of({{0, "END"}}), span(kBig - 3, kBig - 1)},
      {{{"Range", "bytes=99999995-100000004"}, {"If-Range", etag}}, 206, 10, marks_of({{5, "MIDDL"}}),
       span(99'999'995, 100'000'004)},
      {{{"Range", "bytes=99999990-"}, {"If-Range", "\"stale\""}}, 200, kBig, all, ""},
      {{{"Range", "bytes=" + size + "-"}}, 416, 0, {}, "bytes */" + size},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.front().first + ": " + c.headers.front().second;
    auto got = fetch(port_, "GET", "/web/big.bin", c.headers);
    EXPECT_EQ(status_of(got.head), c.status) << label << "\n" << got.head;
    EXPECT_EQ(got.body_bytes, c.bytes) << label;
    EXPECT_EQ(got.marks, c.marks) << label;
    EXPECT_EQ(field(got.head, "Content-Range"), c.content_range) << label;
    if (c.status != 416) {
      EXPECT_EQ(field(got.head, "ETag"), etag) << label;
    }
  }
}

// Files just above the size that is read whole: exact bytes, and the connection stays usable.
TEST_F(StaticStreaming, StreamedBodiesKeepTheConnection) {
  HttpClient client("127.0.0.1", port_);
  for (const std::string target : {"/web/mid.bin", "/images/run/mid.png", "/web/mid.bin"}) {
    auto r = client.request("GET", target, {{"Authorization", kToken}});
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(r.body == mid_) << target << ": " << r.body.size() << " bytes";
    EXPECT_TRUE(client.is_open()) << target;
  }
  auto part = client.request("GET", "/web/mid.bin", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == mid_.substr(1000));
  EXPECT_TRUE(client.is_open());
}

}  // namespace
}  // namespace brisvane::test
