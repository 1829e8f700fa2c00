// A TCP relay on the loopback address between a client under test and a server (the test MariaDB),
// which can refuse new connections and cut the ones it carries, as a server restart does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisvane::test {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 at a free port and relays every connection to `host`:`port`.
  // Throws std::runtime_error when it cannot listen or resolve the host.
  TcpRelay(const std::string& host, unsigned port);
  // To the server of BRISVANE_TEST_MYSQL_HOST and _PORT.
  static std::unique_ptr<TcpRelay> to_test_mysql();
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  unsigned port() const { return port_; }
  // Refusing: the port stops listening, so a connect is refused; otherwise it listens again on the
  // same port. Throws std::runtime_error when the port cannot be taken again.
  void refuse(bool on);
  // Closes both ends of every connection it carries now; each side sees the other close.
  void cut();
  // Once: the first bytes a client sends that `match` takes are passed on to the server (`forward`)
  // or dropped, and that connection is then cut before anything more crosses it, so the server's
  // answer never reaches the client. Bytes passed on are cut only once the server has answered them,
  // so the server has surely acted on them. `match` is called with each read of a client's bytes (a client
  // that waits for each answer sends one command per read), one call at a time.
  void cut_at(std::function<bool(std::string_view bytes)> match, bool forward);
  // The same with more choice of what the two sides see.
  struct Cut {
    std::function<bool(std::string_view bytes)> match;
    bool forward = false;
    // The server's side is left open and silent, as after a network cut that sent no FIN: the server
    // keeps the session (and an open transaction with its locks) until it ends it itself, and reads
    // what was passed on, whose answer the cut does not wait for. Closed by release_held() or the
    // relay's end.
    bool hold_server = false;
    // Bytes the client gets before its side is closed (a forged answer, such as an error packet).
    std::string answer;
    // Run on the relay's thread once the bytes matched, before they are passed on.
    std::function<void()> on_match;
    // With hold_server: the matched bytes stay in the relay, as a statement still on its way to the
    // server, until release_held() passes them on (the server's session and open transaction meanwhile
    // as they were).
    bool deliver_on_release = false;
  };
  void cut_at(Cut cut);
  // Closes the server sides that cuts left open, each once the server has answered the bytes kept
  // for it (deliver_on_release), which it is sent first.
  void release_held();
  // Once: the first bytes a client sends that `match` takes wait in the relay, the connection left
  // as it is, until release_hold() (or the relay's end), and then go on to the server.
  void hold_at(std::function<bool(std::string_view bytes)> match);
  void release_hold();
  // Whether bytes are waiting in the relay now.
  bool holding() const;
  // A MySQL error packet (sequence number `sequence`), as a server sends it.
  static std::string error_packet(unsigned code, std::string_view sql_state, std::string_view message,
                                  unsigned char sequence = 1);
  // Connections carried now, and accepted in all.
  std::size_t carried() const;
  std::size_t accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client;
    int server;
  };
  void listen_locked();
  void accept_loop();
  void pump(Pair pair);

  std::vector<unsigned char> address_;  // the server's sockaddr
  unsigned port_ = 0;
  std::mutex listen_mutex_;  // the listener's
  int listener_ = -1;
  mutable std::mutex mutex_;  // the rest's
  std::vector<Pair> pairs_;
  Cut cut_;
  struct Held {
    int server;
    std::string kept;  // for the server on release
  };
  std::vector<Held> held_;  // server sides left open
  std::function<bool(std::string_view)> hold_;
  bool holding_ = false;
  std::condition_variable hold_released_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
};

}  // namespace brisvane::test
