#include "logs/console.h"

#include "logs/logs.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace brisvane::logs {

Console::Console(int fd, std::size_t backlog) noexcept : fd_(fd), capacity_(backlog) {
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    way_ = Way::poll_then_write;
    return;
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A file does not stall as a reader can; its offset stays the one every writer of standard
    // output shares.
    way_ = Way::plain;
  } else if (S_ISSOCK(st.st_mode)) {
    way_ = Way::send;  // non-blocking per call, for this process alone
  } else {
    // A pipe or a terminal: O_NONBLOCK on the descriptor itself would change it for everyone
    // sharing the open file (the shell, the children), so the writer opens the same pipe or
    // terminal again for itself, non-blocking. No readers or no /proc: look with poll() before
    // each write and write no more than PIPE_BUF, which a pipe that has room takes whole (a
    // terminal with little room may still hold such a write until its reader reads).
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    own_fd_ = ::open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    way_ = own_fd_ >= 0 ? Way::plain : Way::poll_then_write;
  }
}

Console::~Console() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

ssize_t Console::write_once(const char* data, std::size_t n) noexcept {
  const int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  switch (way_) {
    case Way::plain: return ::write(fd, data, n);
    case Way::send: return ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::poll_then_write: {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0 || !(p.revents & POLLOUT)) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(fd, data, std::min<std::size_t>(n, PIPE_BUF));
    }
  }
  errno = EINVAL;
  return -1;
}

std::size_t Console::write_now(const char* data, std::size_t n) noexcept {
  for (;;) {
    const ssize_t w = write_once(data, n);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno != EINTR) return 0;
  }
}

bool Console::drain() {
  while (has_backlog()) {
    const std::size_t want = backlog_.size() - head_;
    const std::size_t w = write_now(backlog_.data() + head_, want);
    head_ += w;
    if (w < want) break;  // the console is full for now
  }
  if (has_backlog()) return false;
  backlog_.clear();
  head_ = 0;
  return true;
}

void Console::put(std::string_view text, std::span<const std::uint32_t> ends) {
  if (fd_ < 0 || ends.empty()) return;
  std::size_t from = 0;
  // Nothing waiting (the usual case): straight from the caller's text, no copy.
  if (drain()) {
    from = write_now(text.data(), text.size());
    if (from == text.size()) return;
  }
  if (backlog_.capacity() < capacity_) backlog_.reserve(capacity_);  // grown once, not copied while growing
  if (head_ > 0 && head_ >= backlog_.size() / 2) {
    backlog_.erase(0, head_);
    head_ = 0;
  }
  std::size_t k = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), from) - ends.begin());
  std::size_t to = from;
  if (from > (k ? ends[k - 1] : 0)) to = ends[k++];  // the rest of a record written in part, always
  const std::size_t waiting = backlog_.size() - head_ + (to - from);
  const std::size_t room = capacity_ > waiting ? capacity_ - waiting : 0;
  std::size_t last = k;
  while (last < ends.size() && ends[last] - to <= room) ++last;
  if (last > k) to = ends[last - 1];
  backlog_.append(text.data() + from, to - from);
  dropped_ += ends.size() - last;
}

std::uint64_t Console::take_dropped() {
  const std::uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

void Console::drop_backlog() {
  dropped_ += static_cast<std::uint64_t>(std::count(backlog_.begin() + static_cast<std::ptrdiff_t>(head_), backlog_.end(), '\n'));
  backlog_.clear();
  head_ = 0;
}

void Console::write_from_signal(std::string_view text, bool with_backlog) noexcept {
  auto push = [&](const char* data, std::size_t n) {
    while (n > 0 && !refused_in_signal_) {
      const std::size_t w = write_now(data, n);
      if (w == 0) refused_in_signal_ = true;
      data += w;
      n -= w;
    }
  };
  if (fd_ < 0) return;
  if (with_backlog) push(backlog_.data() + head_, backlog_.size() - head_);
  push(text.data(), text.size());
}

bool Console::write_until(std::string_view text, std::chrono::steady_clock::time_point deadline) noexcept {
  if (fd_ < 0) return text.empty();
  const int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  while (!text.empty()) {
    const ssize_t w = write_once(text.data(), text.size());
    if (w > 0) {
      text.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
      break;
    }
  }
  return true;
}

bool print_bounded(int fd, std::string_view text, std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A terminal reports room when it has any, so even a write of PIPE_BUF on the caller's blocking
  // descriptor could wait for a reader who has stopped; the console's own non-blocking one cannot.
  Console console(fd, 0);
  return console.write_until(text, deadline);
}

}  // namespace brisvane::logs
