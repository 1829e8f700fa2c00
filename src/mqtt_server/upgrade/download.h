// One HTTP(S) GET of an upgrade file, streamed into a file descriptor with its SHA-256 computed on
// the way: the bounds (connect time, minimum speed, body cap), the protocol and redirect rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisvane::mqtt_server::upgrade {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The transfer is aborted when it stays below `low_speed_bytes` per second for `low_speed_time`.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
  std::uint64_t max_bytes = std::uint64_t{512} * 1024 * 1024;
  // Distance between two progress reports of one transfer.
  std::chrono::milliseconds progress_interval = std::chrono::seconds(5);
  // CA bundle for https; empty: the system's trust store.
  std::string ca_file;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct DownloadRequest {
  std::string url;
  std::optional<BasicAuth> auth;
  // Only https, for the first request and every redirect (otherwise http and https).
  bool https_only = false;
  DownloadLimits limits;
  // Compute the SHA-256 of the file written (read back from it, beside the transfer).
  bool sha256 = false;
  // Polled during the transfer; true aborts it (service stopping).
  std::function<bool()> should_stop;
  // Called at most once per `progress_interval` with bytes received and the announced total (0: unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

enum class DownloadError {
  none,
  request,      // no usable answer head: bad URL, refused protocol, connect, TLS, redirects, time-out
  http_status,  // a final answer outside 200-299
  body,         // the body broke off, stalled or was short of its announced length
  too_large,    // the body exceeds the cap (announced or received)
  write,        // the local file could not be written
  stopped,      // aborted by `should_stop`
};

struct DownloadOutcome {
  DownloadError error = DownloadError::none;
  std::string text;      // the client's error text (empty on success)
  long status = 0;       // the final HTTP status, 0 when none was received
  std::uint64_t bytes = 0;
  std::string sha256;    // lower-case hex of the file written (success with `sha256` requested)
  bool ok() const { return error == DownloadError::none; }
};

// The HTTP client of one download task: one connection cache reused by its requests. Not
// thread-safe; one thread uses it at a time.
class HttpClient {
 public:
  // nullptr with `error` set when the client cannot be created.
  static std::unique_ptr<HttpClient> create(std::string& error);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the transfer ends. The body goes to `fd` (not closed; -1 discards it). Bodies of
  // non-2xx answers are never written.
  DownloadOutcome get(const DownloadRequest& request, int fd);

 private:
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

// `url` with the password of its user-info part replaced by "***", for logs.
std::string url_for_log(const std::string& url);

}  // namespace brisvane::mqtt_server::upgrade
