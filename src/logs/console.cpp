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
#include <cstring>
#include <string>

namespace brisvane::logs {

Console::Console(int fd, std::size_t backlog) : fd_(fd), capacity_(backlog) {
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
    // terminal with little room may still hold such a write a moment).
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    way_ = own_fd_ >= 0 ? Way::plain : Way::poll_then_write;
  }
}

Console::~Console() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

std::size_t Console::write_now(const char* data, std::size_t n) noexcept {
  const int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  for (;;) {
    ssize_t w;
    switch (way_) {
      case Way::plain: w = ::write(fd, data, n); break;
      case Way::send: w = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Way::poll_then_write: {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return 0;
        w = ::write(fd, data, std::min<std::size_t>(n, PIPE_BUF));
        break;
      }
    }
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

bool print_bounded(int fd, std::string_view text, std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
    // A console that reports room takes PIPE_BUF bytes without blocking, even on a blocking descriptor.
    const ssize_t w = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace brisvane::logs
