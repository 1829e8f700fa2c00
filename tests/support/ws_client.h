// A scriptable WebSocket client for tests (Beast): texts, binaries, fragments, pings, closes, and raw
// bytes on the socket for frames no well-behaved client would send. Reads return the next message or
// control event, or Timeout.
//
//   brisvane::test::WsClient ws(port);
//   ws.send_text(R"({"type":"authorize","accountNo":"D1","userToken":"t"})");
//   auto m = ws.read();              // m.kind == Kind::Text, m.data == {"msg":"登录成功！","ret":0}
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::test {

class WsClient {
 public:
  struct Message {
    enum class Kind { Text, Binary, Pong, Close, Error, Timeout } kind = Kind::Timeout;
    std::string data;         // payload; the error text for Error
    std::uint16_t close_code = 0;
  };

  // Connects to 127.0.0.1:port and runs the handshake; throws std::runtime_error on failure.
  explicit WsClient(std::uint16_t port, std::string target = "/talk");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  // One message as several frames (the first text, the rest continuations).
  void send_fragments(const std::vector<std::string>& parts);
  void ping(std::string_view payload);
  void close(std::uint16_t code = 1000, std::string_view reason = {});
  // Bytes written as they are on the socket after the handshake (see ws_frame).
  void send_raw(std::string_view bytes);
  // Closes the TCP connection without a close handshake.
  void drop();

  Message read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text message; throws std::runtime_error when the next event is anything else.
  std::string read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server ends the connection (close frame or TCP end) within `timeout`, skipping
  // whatever messages come before.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `count` sessions on 127.0.0.1:port, each authorised as `account` with `token` (plain texts, no JSON
// escapes); throws std::runtime_error when one is not answered with the login success.
std::vector<std::unique_ptr<WsClient>> authorised_sessions(std::uint16_t port, int count, const std::string& account,
                                                           const std::string& token);

// A masked client frame: FIN bit, opcode (1 text, 2 binary, 0 continuation, 8 close, 9 ping) and
// payload; `declared_length` overrides the length in the header (to send a truncated frame).
std::string ws_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                     std::int64_t declared_length = -1);

}  // namespace brisvane::test
