// FileServer: the HTTP(S) test file server (tests/support/file_server.py) on 127.0.0.1, started by
// the test and stopped by its destructor; its routes are listed in the script. IpcPeer: a listener
// on a local socket path that answers each IPC frame and keeps what it received.
//
//   brisvane::test::FileServer files;                 // serves files.root()
//   brisvane::test::write_file(files.root() / "a.zip", bytes);
//   download(files.url("/file/a.zip"));
//   EXPECT_EQ(files.requests().size(), 1u);
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::test {

// A self-signed certificate for 127.0.0.1 and localhost made with the openssl command (it also
// serves as its own CA file). Throws when openssl fails.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

struct FileServerOptions {
  std::optional<TlsFiles> tls;      // https when set
  std::string auth = "user:secret"; // what /auth/ accepts
};

class FileServer {
 public:
  explicit FileServer(FileServerOptions options = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The served directory (removed by the destructor).
  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string url(const std::string& path) const;
  // One object per request so far: {"path", "authorization" (text or null), "host"}.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::string scheme_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(const std::string& data);
// Names of the entries of `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> dir_listing(const std::filesystem::path& dir);

class IpcPeer {
 public:
  // Listens on `path` (replacing a stale socket file) and answers every frame with `reply_body`
  // in a frame.
  explicit IpcPeer(std::filesystem::path path, std::string reply_body = R"({"status":"ok"})");
  ~IpcPeer();
  IpcPeer(const IpcPeer&) = delete;
  IpcPeer& operator=(const IpcPeer&) = delete;

  // The bodies of the frames received so far.
  std::vector<std::string> received() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace brisvane::test
