#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace brisvane::test {

namespace {

// How long a forwarding cut (or a release of kept bytes) waits for the server's answer before it
// cuts all the same.
constexpr int ANSWER_WAIT_MS = 60000;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("tcp relay: " + what + ": " + std::strerror(errno));
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits (within ANSWER_WAIT_MS) for the server's answer to what it was sent, and drops it.
void wait_for_answer(int server) {
  char answer[65536];
  pollfd p{server, POLLIN, 0};
  if (::poll(&p, 1, ANSWER_WAIT_MS) == 1) (void)::recv(server, answer, sizeof answer, 0);
}

}  // namespace

TcpRelay::TcpRelay(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("tcp relay: cannot resolve " + host);
  }
  auto* bytes = reinterpret_cast<const unsigned char*>(found->ai_addr);
  address_.assign(bytes, bytes + found->ai_addrlen);
  ::freeaddrinfo(found);
  {
    std::lock_guard lock(listen_mutex_);
    listen_locked();
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::unique_ptr<TcpRelay> TcpRelay::to_test_mysql() {
  const char* host = std::getenv("BRISVANE_TEST_MYSQL_HOST");
  const char* port = std::getenv("BRISVANE_TEST_MYSQL_PORT");
  if (host == nullptr) throw std::runtime_error("set BRISVANE_TEST_MYSQL_HOST and _PORT (scripts/test.sh does)");
  return std::make_unique<TcpRelay>(host, port != nullptr ? static_cast<unsigned>(std::atoi(port)) : 3306u);
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  release_hold();
  acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  cut();
  release_held();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void TcpRelay::listen_locked() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    auto error = failure("listen on port " + std::to_string(port_));
    ::close(fd);
    throw error;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
}

void TcpRelay::refuse(bool on) {
  std::lock_guard lock(listen_mutex_);
  if (on && listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  } else if (!on && listener_ < 0) {
    listen_locked();
  }
}

void TcpRelay::cut() {
  std::lock_guard lock(mutex_);
  for (const auto& p : pairs_) {
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.server, SHUT_RDWR);
  }
}

void TcpRelay::cut_at(std::function<bool(std::string_view)> match, bool forward) {
  Cut cut;
  cut.match = std::move(match);
  cut.forward = forward;
  cut_at(std::move(cut));
}

void TcpRelay::cut_at(Cut cut) {
  std::lock_guard lock(mutex_);
  cut_ = std::move(cut);
}

void TcpRelay::release_held() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (auto& h : held) {
    if (!h.kept.empty() && send_all(h.server, h.kept.data(), h.kept.size())) wait_for_answer(h.server);
    ::close(h.server);
  }
}

void TcpRelay::hold_at(std::function<bool(std::string_view)> match) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(match);
}

void TcpRelay::release_hold() {
  {
    std::lock_guard lock(mutex_);
    hold_ = nullptr;
    holding_ = false;
  }
  hold_released_.notify_all();
}

bool TcpRelay::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::string TcpRelay::error_packet(unsigned code, std::string_view sql_state, std::string_view message,
                                   unsigned char sequence) {
  std::string payload;
  payload += static_cast<char>(0xff);
  payload += static_cast<char>(code & 0xff);
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += '#';
  payload += std::string(sql_state.substr(0, 5));
  payload += message;
  std::string packet;
  packet += static_cast<char>(payload.size() & 0xff);
  packet += static_cast<char>((payload.size() >> 8) & 0xff);
  packet += static_cast<char>((payload.size() >> 16) & 0xff);
  packet += static_cast<char>(sequence);
  return packet + payload;
}

std::size_t TcpRelay::carried() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

void TcpRelay::accept_loop() {
  while (!stop_) {
    int client = -1;
    bool listening = false;
    {
      // The listener is closed and opened only under this lock, so the poll never sees a reused number.
      std::lock_guard lock(listen_mutex_);
      listening = listener_ >= 0;
      if (listening) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    if (client < 0) {
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mutex_);
    pumps_.emplace_back([this, client] { pump(Pair{client, -1}); });
  }
}

void TcpRelay::pump(Pair pair) {
  const auto* addr = reinterpret_cast<const sockaddr*>(address_.data());
  pair.server = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (pair.server < 0 || ::connect(pair.server, addr, static_cast<socklen_t>(address_.size())) != 0) {
    if (pair.server >= 0) ::close(pair.server);
    ::close(pair.client);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pairs_.push_back(pair);
  }
  char buffer[65536];
  for (;;) {
    pollfd p[2] = {{pair.client, POLLIN, 0}, {pair.server, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n > 0 && i == 0) {
        std::optional<Cut> cut;
        {
          std::unique_lock lock(mutex_);
          if (hold_ && hold_(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            hold_ = nullptr;
            holding_ = true;
            hold_released_.wait(lock, [&] { return !holding_; });
          }
          if (cut_.match && cut_.match(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            cut.emplace(std::move(cut_));
            cut_ = Cut{};
          }
        }
        if (cut) {
          if (cut->on_match) cut->on_match();
          const bool keep = cut->forward && cut->hold_server && cut->deliver_on_release;
          if (cut->forward && !keep && send_all(pair.server, buffer, static_cast<std::size_t>(n)) &&
              !cut->hold_server) {
            // The cut comes once the server has answered (and so acted on the bytes): a connection
            // closed right after the bytes leaves it to the server's timing whether they are read.
            wait_for_answer(pair.server);
          }
          if (!cut->answer.empty()) (void)send_all(pair.client, cut->answer.data(), cut->answer.size());
          ::shutdown(pair.client, SHUT_RDWR);
          if (cut->hold_server) {
            std::lock_guard lock(mutex_);
            held_.push_back({pair.server, keep ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()});
            pair.server = -1;
          } else {
            ::shutdown(pair.server, SHUT_WR);  // the server reads what was passed on, then the end
          }
          ended = true;
          break;
        }
      }
      ended = n <= 0 || !send_all(i == 0 ? pair.server : pair.client, buffer, static_cast<std::size_t>(n));
    }
    if (ended) break;
  }
  {
    // Off the list before the numbers are given back, so cut() never shuts another socket down.
    std::lock_guard lock(mutex_);
    pairs_.erase(std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& q) { return q.client == pair.client; }));
  }
  ::close(pair.client);
  if (pair.server >= 0) ::close(pair.server);
}

}  // namespace brisvane::test
