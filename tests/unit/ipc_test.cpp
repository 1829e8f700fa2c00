#include "ipc/ipc.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace brisvane::ipc {
namespace {

namespace fs = std::filesystem;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A companion on a Unix socket in a temp directory that answers one connection by `answer`,
// which gets the received request frame and writes raw bytes back.
class Peer {
 public:
  explicit Peer(std::function<std::string(const std::string& request)> answer) {
    std::string t = (fs::temp_directory_path() / "brisvane-ipc-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    path_ = (dir_ / "ipc.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this, answer] {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Read one full frame (or until the client gives up).
      while (true) {
        if (req.size() >= 4) {
          auto* h = reinterpret_cast<const unsigned char*>(req.data());
          std::uint32_t n = (std::uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
          if (req.size() >= 4 + n) break;
        }
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<std::size_t>(r));
      }
      request_ = req;
      std::string reply = answer(req);
      if (reply != "<hold>") {
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        char x;
        (void)::recv(c, &x, 1, 0);  // keep the connection open until the client closes it
      }
      ::close(c);
    });
  }
  ~Peer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    fs::remove_all(dir_);
  }
  IpcOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    IpcOptions o;
    o.path = path_;
    o.timeout = timeout;
    return o;
  }
  const std::string& request() const { return request_; }

 private:
  fs::path dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(IpcTest, SendsOneSortedCompactFrame) {
  EXPECT_EQ(encode_frame({{"cmd", "noop"}}), be32(14) + R"({"cmd":"noop"})");
  Peer peer([](const std::string&) { return be32(11) + R"({"ok":true})"; });
  auto r = send_message({{"z", 1}, {"a", {{"y", "x y"}, {"b", nullptr}}}}, peer.options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(peer.request(), be32(32) + R"({"a":{"b":null,"y":"x y"},"z":1})");
}

TEST(IpcTest, RepliesThatAreNotJsonBecomeBadJson) {
  const nlohmann::json bad = {{"status", "bad_json"}};
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {be32(0), bad},
      {be32(2) + "ok", bad},
      {be32(4) + "\"ok\"", "ok"},
      {be32(3) + "\xff\xfe\xfd", bad},
      {be32(5) + "[1,2]", nlohmann::json::array({1, 2})},
  };
  for (const auto& [reply, expected] : cases) {
    Peer peer([reply = reply](const std::string&) { return reply; });
    auto r = send_message({{"cmd", "noop"}}, peer.options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), expected);
  }
}

TEST(IpcTest, FaultyPeersGiveErrorsNotHangs) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"closes_without_answer", "", "unexpected end of data"},
      {"short_header", "\x00\x00", "unexpected end of data"},
      {"short_body", be32(10) + "{\"a\"", "unexpected end of data"},
      {"huge_length", be32(0xFFFFFFF0u), "exceeds the limit of 16777216 bytes"},
      {"silent_peer", "<hold>", "Connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([reply = c.reply](const std::string&) { return reply; });
    auto start = std::chrono::steady_clock::now();
    auto r = send_message({{"cmd", "noop"}}, peer.options(std::chrono::milliseconds(300)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(IpcTest, NoCompanionIsAnIoError) {
  IpcOptions o;
  o.path = (fs::temp_directory_path() / "brisvane-no-such-ipc.sock").string();
  auto r = send_message({{"cmd", "noop"}}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_EQ(IpcOptions{}.path, "/tmp/brisvane_ipc.sock");
  EXPECT_EQ(IpcOptions{}.timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace brisvane::ipc
