#include "support/file_server.h"

#include "support/files.h"
#include "support/wait_until.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brisvane::test {

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const char* prefix) {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {digits[d[i] >> 4], digits[d[i] & 15]};
  return out;
}

std::vector<std::string> dir_listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TlsFiles make_self_signed_cert(const fs::path& dir) {
  fs::create_directories(dir);
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                    files.key.string() + "' -out '" + files.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return files;
}

FileServer::FileServer(FileServerOptions options) : dir_(fresh_dir("brisvane-files-")), root_(dir_ / "root") {
  fs::create_directories(root_);
  scheme_ = options.tls ? "https" : "http";
  auto out = dir_ / "stdout";
  std::vector<std::string> args = {"python3",  BRISVANE_SOURCE_DIR "/tests/support/file_server.py",
                                   "--root",   root_.string(),
                                   "--log",    (dir_ / "requests.log").string(),
                                   "--auth",   options.auth};
  if (options.tls) {
    args.insert(args.end(), {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start python3 for the test file server");

  bool up = wait_until([&] { return read_file(out).find('\n') != std::string::npos; }, std::chrono::seconds(20));
  std::string line = read_file(out);
  if (!up || line.rfind("PORT ", 0) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the test file server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

FileServer::~FileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string FileServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> FileServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(dir_ / "requests.log"));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

IpcPeer::IpcPeer(fs::path path, std::string reply_body) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
    throw std::runtime_error("cannot listen on " + path_.string());
  thread_ = std::thread([this, reply = frame(reply_body)] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      for (;;) {
        if (in.size() >= 4) {
          auto* h = reinterpret_cast<const unsigned char*>(in.data());
          std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
          if (in.size() >= 4 + n) break;
        }
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        in.append(buf, static_cast<std::size_t>(r));
      }
      {
        std::lock_guard lock(mutex_);
        received_.push_back(in.size() >= 4 ? in.substr(4) : in);
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

IpcPeer::~IpcPeer() {
  stop_.store(true);
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> IpcPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace brisvane::test
