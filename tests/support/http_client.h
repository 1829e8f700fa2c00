// A small blocking HTTP/1.1 client for tests: one request per call, on a kept-alive connection or a
// fresh one; and a raw exchange for malformed traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;
  HeaderList headers;  // in order, names as sent
  std::string body;    // as received (not decoded)

  // The first value of `name` (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> headers_named(const std::string& name) const;
};

class HttpClient {
 public:
  HttpClient(std::string host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();

  // Sends one request on the client's connection (opened on first use, reopened after the server
  // closed it). Throws std::runtime_error on a connection failure or time-out.
  HttpReply request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                    const std::string& body = {});
  // True while the last connection is still open (the server kept it alive).
  bool is_open() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpReply http_request(const std::string& host, std::uint16_t port, const std::string& method,
                       const std::string& target, const HeaderList& headers = {}, const std::string& body = {});

// Writes `bytes` and returns what the server sends until it closes or `timeout` passes.
std::string raw_exchange(const std::string& host, std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

}  // namespace brisvane::test
