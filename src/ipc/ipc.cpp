#include "ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisvane::ipc {

namespace {

using Clock = std::chrono::steady_clock;
using R = pub_vars::Result<nlohmann::json>;

std::string os_error(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`; false with errno ETIMEDOUT after `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t len, std::chrono::milliseconds timeout, std::string& error) {
  auto deadline = Clock::now() + timeout;
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) {
        error = os_error("IPC write", errno);
        return false;
      }
      continue;
    }
    error = os_error("IPC write", errno);
    return false;
  }
  return true;
}

bool read_exact(int fd, char* data, std::size_t len, Clock::time_point deadline, std::string& error) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      error = "IPC read: unexpected end of data";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline)) {
        error = os_error("IPC read", errno);
        return false;
      }
      continue;
    }
    error = os_error("IPC read", errno);
    return false;
  }
  return true;
}

}  // namespace

std::string encode_frame(const nlohmann::json& message) {
  std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame += static_cast<char>((n >> 24) & 0xFF);
  frame += static_cast<char>((n >> 16) & 0xFF);
  frame += static_cast<char>((n >> 8) & 0xFF);
  frame += static_cast<char>(n & 0xFF);
  frame += body;
  return frame;
}

R send_message(const nlohmann::json& message, const IpcOptions& options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options.path.size() >= sizeof addr.sun_path) return R::fail("IPC connect: socket path too long");
  std::memcpy(addr.sun_path, options.path.c_str(), options.path.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return R::fail(os_error("IPC socket", errno));

  auto connect_deadline = Clock::now() + options.timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The listener's backlog is full: a Unix socket does not queue the attempt, so retry.
      if (Clock::now() >= connect_deadline) return R::fail(os_error("IPC connect", ETIMEDOUT));
      ::usleep(10000);
      continue;
    }
    if (errno != EINPROGRESS) return R::fail(os_error("IPC connect", errno));
    if (!wait_ready(fd.get(), POLLOUT, connect_deadline)) return R::fail(os_error("IPC connect", errno));
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return R::fail(os_error("IPC connect", so_error));
    break;
  }

  // Only the companion program of this user (or root) may answer: another user's process could
  // have bound the path in the shared /tmp.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
    return R::fail(os_error("IPC peer credentials", errno));
  if (cred.uid != 0 && cred.uid != ::geteuid())
    return R::fail("IPC peer refused: uid " + std::to_string(cred.uid) + " is neither root nor this user");

  std::string error;
  std::string frame = encode_frame(message);
  if (!write_all(fd.get(), frame.data(), frame.size(), options.timeout, error)) return R::fail(error);

  auto read_deadline = Clock::now() + options.timeout;
  unsigned char head[4];
  if (!read_exact(fd.get(), reinterpret_cast<char*>(head), 4, read_deadline, error)) return R::fail(error);
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                    std::uint32_t{head[3]};
  if (n > options.max_reply)
    return R::fail("IPC read: reply of " + std::to_string(n) + " bytes exceeds the limit of " +
                   std::to_string(options.max_reply) + " bytes");
  std::string body(n, '\0');
  if (n > 0 && !read_exact(fd.get(), body.data(), n, read_deadline, error)) return R::fail(error);

  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return R::ok(nlohmann::json{{"status", "bad_json"}});
  return R::ok(std::move(reply));
}

}  // namespace brisvane::ipc
