// Test-only mosquitto brokers on free loopback ports (plain, with a password file, or with a TLS
// listener whose certificates are made with the openssl CLI), started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brisvane::test {

// A CA, a second unrelated CA, and a server certificate for "localhost" signed by the first.
struct TestPki {
  std::filesystem::path ca_cert, other_ca_cert, server_cert, server_key;
};
// Makes the files in `dir` (openssl CLI). Throws std::runtime_error when openssl fails.
TestPki make_test_pki(const std::filesystem::path& dir);

struct BrokerOptions {
  std::optional<std::pair<std::string, std::string>> user;  // password file with this user, no anonymous
  std::optional<TestPki> tls;                                // the listener speaks TLS only
  std::optional<std::uint16_t> port;                         // default: a free port
};

class TestBroker {
 public:
  explicit TestBroker(BrokerOptions options = {});  // starts and waits until the port accepts
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void stop();   // SIGTERM to the broker it started, then reaps it
  void start();  // again on the same port
  bool running() const { return pid_ > 0; }

 private:
  BrokerOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brisvane::test
