#include "mqtt_server/upgrade/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace brisvane::mqtt_server::upgrade {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t WRITE_BACK_STEP = 8 * 1024 * 1024;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0F];
  }
  return out;
}

// SHA-256 of a file's bytes, read back from the file on a thread of its own while they are being
// written, so hashing neither slows the transfer down nor trusts what was merely received.
class FileHasher {
 public:
  explicit FileHasher(int fd) : fd_(fd), ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
    thread_ = std::thread([this] { run(); });
  }
  ~FileHasher() {
    finish(0);
    EVP_MD_CTX_free(ctx_);
  }
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The first `written` bytes of the file are in place.
  void advance(std::uint64_t written) {
    written_.store(written, std::memory_order_release);
    written_.notify_one();
  }

  // Hashes up to `total` bytes and returns the hex digest; empty when the file could not be read.
  std::string finish(std::uint64_t total) {
    if (!thread_.joinable()) return digest_;
    written_.store(total | DONE, std::memory_order_release);
    written_.notify_one();
    thread_.join();
    if (ok_) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      if (EVP_DigestFinal_ex(ctx_, digest, &len) == 1) digest_ = hex(digest, len);
    }
    return digest_;
  }

 private:
  static constexpr std::uint64_t DONE = std::uint64_t{1} << 63;

  void run() {
    std::vector<char> buf(1024 * 1024);
    std::uint64_t hashed = 0;
    for (;;) {
      std::uint64_t seen = written_.load(std::memory_order_acquire);
      std::uint64_t target = seen & ~DONE;
      if (hashed >= target) {
        if (seen & DONE) return;
        written_.wait(seen, std::memory_order_acquire);
        continue;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(target - hashed, buf.size()));
      ssize_t r = ::pread(fd_, buf.data(), n, static_cast<off_t>(hashed));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || !ok_) {
        ok_ = false;
        // Keep draining the notifications until the end, hashing nothing more.
        hashed = target;
        continue;
      }
      EVP_DigestUpdate(ctx_, buf.data(), static_cast<std::size_t>(r));
      hashed += static_cast<std::uint64_t>(r);
    }
  }

  int fd_;
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  std::atomic<std::uint64_t> written_{0};
  std::string digest_;
  std::thread thread_;
};

struct Transfer {
  CURL* curl;
  const DownloadRequest* request;
  int fd;
  FileHasher* hasher;
  std::uint64_t received = 0;
  std::uint64_t flushed = 0;  // bytes whose write-back has been started
  // Header tracking: whether the last complete answer head is the final one (not 1xx, not a
  // redirect that is being followed).
  bool block_has_location = false;
  bool final_head = false;
  bool refused_status = false;
  bool over_cap = false;
  int write_errno = 0;
  bool stopped = false;
  Clock::time_point last_progress = Clock::now();
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_success(long code) { return code >= 200 && code <= 299; }

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (starts_with_nocase(line, "http/")) {
    t.block_has_location = false;
    t.final_head = false;
  } else if (starts_with_nocase(line, "location:")) {
    t.block_has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = response_code(t.curl);
    bool interim = code >= 100 && code <= 199;
    bool followed = code >= 300 && code <= 399 && t.block_has_location;
    t.final_head = !interim && !followed;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!is_success(response_code(t.curl))) {
    // The body of an error answer is of no use: stop reading it at once.
    t.refused_status = true;
    return 0;
  }
  if (t.received + len > t.request->limits.max_bytes) {
    t.over_cap = true;
    return 0;
  }
  if (t.fd >= 0) {
    const char* p = data;
    std::size_t left = len;
    while (left > 0) {
      ssize_t w = ::write(t.fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t.write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // Start the write-back while the transfer goes on, so the final fsync has little left to do.
    if (t.received + len - t.flushed >= WRITE_BACK_STEP) {
      (void)::sync_file_range(t.fd, static_cast<off_t>(t.flushed), static_cast<off_t>(t.received + len - t.flushed),
                              SYNC_FILE_RANGE_WRITE);
      t.flushed = t.received + len;
    }
  }
  t.received += len;
  if (t.hasher) t.hasher->advance(t.received);
  return len;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->should_stop && t.request->should_stop()) {
    t.stopped = true;
    return 1;
  }
  if (t.request->on_progress && now > 0) {
    auto at = Clock::now();
    if (at - t.last_progress >= t.request->limits.progress_interval) {
      t.last_progress = at;
      t.request->on_progress(static_cast<std::uint64_t>(now), total > 0 ? static_cast<std::uint64_t>(total) : 0);
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(std::string& error) {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "curl_easy_init failed";
    return nullptr;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(curl));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

DownloadOutcome HttpClient::get(const DownloadRequest& request, int fd) {
  auto* curl = static_cast<CURL*>(handle_);
  // The connection cache survives the reset; every option of the previous request is gone.
  curl_easy_reset(curl);

  DownloadOutcome out;
  std::optional<FileHasher> hasher;
  if (fd >= 0 && request.sha256) hasher.emplace(fd);
  Transfer t{curl, &request, fd, hasher ? &*hasher : nullptr};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& lim = request.limits;
  const char* protocols = request.https_only ? "https" : "http,https";

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Credentials go to the first host only, never to a host (or port, or scheme) a redirect names.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!lim.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, lim.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lim.low_speed_bytes));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.max_bytes));
  if (request.auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.auth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.auth->password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // Fewer, larger writes to the file than with the 16 KiB default.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  out.status = t.final_head ? response_code(curl) : 0;
  out.bytes = t.received;
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (t.stopped) {
    out.error = DownloadError::stopped;
    out.text = "stopped";
  } else if (t.final_head && !is_success(out.status)) {
    out.error = DownloadError::http_status;
  } else if (t.write_errno != 0) {
    out.error = DownloadError::write;
    out.text = std::strerror(t.write_errno);
  } else if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    out.error = DownloadError::too_large;
    out.text = "body exceeds " + std::to_string(lim.max_bytes) + " bytes";
  } else if (rc != CURLE_OK) {
    out.error = t.final_head ? DownloadError::body : DownloadError::request;
    out.text = text;
  } else if (!t.final_head) {
    // Defensive: curl reported success without a final head (should not happen for http/https).
    out.error = DownloadError::request;
    out.text = "no response";
  }
  if (!out.ok() || !hasher) return out;
  out.sha256 = hasher->finish(t.received);
  if (out.sha256.empty()) {
    out.error = DownloadError::write;
    out.text = "the downloaded file could not be read back";
  }
  return out;
}

std::string url_for_log(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return url;
  std::string shown = url;
  char* password = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password) {
    curl_free(password);
    char* masked = nullptr;
    if (curl_url_set(u, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &masked, 0) == CURLUE_OK && masked) {
      shown = masked;
      curl_free(masked);
    }
  }
  curl_url_cleanup(u);
  return shown;
}

}  // namespace brisvane::mqtt_server::upgrade
