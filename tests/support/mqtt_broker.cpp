#include "support/mqtt_broker.h"

#include "support/files.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

fs::path fresh_dir(const std::string& prefix) {
  static std::mt19937 rng{std::random_device{}()};
  auto dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TestPki make_test_pki(const fs::path& dir) {
  fs::create_directories(dir);
  TestPki pki{dir / "ca.pem", dir / "other_ca.pem", dir / "server.pem", dir / "server.key"};
  auto d = dir.string();
  for (const char* name : {"ca", "other_ca"}) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=brisvane-test-" + std::string(name) +
        " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
  }
  write_file(dir / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
      "/server.csr");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 " +
      "-extfile " + d + "/server.ext -out " + d + "/server.pem");
  // A broker started as root drops to its own user, which must still read the files.
  for (const auto& f : fs::directory_iterator(dir)) fs::permissions(f.path(), fs::perms(0644));
  fs::permissions(dir, fs::perms(0755));
  return pki;
}

TestBroker::TestBroker(BrokerOptions options) : options_(std::move(options)) {
  dir_ = fresh_dir("brisvane_broker_");
  port_ = options_.port ? *options_.port : free_tcp_port();
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n";
  if (options_.user) {
    run("mosquitto_passwd -b -c " + (dir_ / "passwd").string() + " " + options_.user->first + " " +
        options_.user->second);
    fs::permissions(dir_ / "passwd", fs::perms(0644));
    conf += "allow_anonymous false\npassword_file " + (dir_ / "passwd").string() + "\n";
  } else {
    conf += "allow_anonymous true\n";
  }
  if (options_.tls) {
    conf += "cafile " + options_.tls->ca_cert.string() + "\ncertfile " + options_.tls->server_cert.string() +
            "\nkeyfile " + options_.tls->server_key.string() + "\n";
  }
  write_file(dir_ / "mosquitto.conf", conf);
  start();
}

TestBroker::~TestBroker() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TestBroker::start() {
  if (pid_ > 0) return;
  std::string binary = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
  std::string conf = (dir_ / "mosquitto.conf").string();
  std::string log = (dir_ / "broker.log").string();
  std::vector<char*> argv{binary.data(), const_cast<char*>("-c"), conf.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start mosquitto");
  }
  if (!wait_until([&] { return accepts(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not listen on " + std::to_string(port_) + ": " + read_file(log));
  }
}

void TestBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace brisvane::test
