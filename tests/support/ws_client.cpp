#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <stdexcept>

namespace brisvane::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<Message> events;
  bool read_pending = false;
  bool ended = false;

  void start_read() {
    if (read_pending || ended) return;
    read_pending = true;
    ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
      read_pending = false;
      Message m;
      if (ec == websocket::error::closed) {
        m.kind = Message::Kind::Close;
        m.close_code = static_cast<std::uint16_t>(ws.reason().code);
        m.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        ended = true;
      } else if (ec) {
        m.kind = Message::Kind::Error;
        m.data = ec.message();
        ended = true;
      } else {
        m.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
        m.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      }
      events.push_back(std::move(m));
    });
  }
};

WsClient::WsClient(std::uint16_t port, std::string target) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  impl_->ws.next_layer().connect(ep);
  impl_->ws.read_message_max(16 * 1024 * 1024);
  impl_->ws.auto_fragment(false);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      Message m;
      m.kind = Message::Kind::Pong;
      m.data = std::string(payload);
      impl_->events.push_back(std::move(m));
    }
  });
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->io.restart();
  impl_->io.run_for(std::chrono::milliseconds(100));
}

void WsClient::send_text(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()));
}

void WsClient::send_binary(std::string_view data) {
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data.data(), data.size()));
  impl_->ws.text(true);
}

void WsClient::send_fragments(const std::vector<std::string>& parts) {
  impl_->ws.text(true);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    impl_->ws.write_some(i + 1 == parts.size(), net::buffer(parts[i]));
  }
}

void WsClient::ping(std::string_view payload) { impl_->ws.ping(websocket::ping_data(payload.data(), payload.size())); }

void WsClient::close(std::uint16_t code, std::string_view reason) {
  websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  auto& im = *impl_;
  bool done = false;
  // The server's answering close frame completes the close; it is reported as the next event.
  im.ws.async_close(cr, [&im, &done](boost::system::error_code ec) {
    done = true;
    Message m;
    m.kind = ec ? Message::Kind::Error : Message::Kind::Close;
    m.close_code = static_cast<std::uint16_t>(im.ws.reason().code);
    m.data = ec ? ec.message() : std::string(im.ws.reason().reason.data(), im.ws.reason().reason.size());
    im.ended = true;
    im.events.push_back(std::move(m));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    im.io.restart();
    im.io.run_one_for(std::chrono::milliseconds(100));
  }
}

void WsClient::send_raw(std::string_view bytes) {
  net::write(impl_->ws.next_layer(), net::buffer(bytes.data(), bytes.size()));
}

void WsClient::drop() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->ended = true;
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  if (im.events.empty()) {
    im.start_read();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (im.events.empty()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      im.io.restart();
      im.io.run_one_for(deadline - now);
    }
  }
  if (im.events.empty()) return {};
  Message m = std::move(im.events.front());
  im.events.pop_front();
  return m;
}

std::string WsClient::read_text(std::chrono::milliseconds timeout) {
  Message m = read(timeout);
  if (m.kind != Message::Kind::Text) {
    throw std::runtime_error("expected a text message, got kind " + std::to_string(static_cast<int>(m.kind)) + " " +
                             m.data);
  }
  return m.data;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    Message m = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (m.kind == Message::Kind::Close || m.kind == Message::Kind::Error) return true;
    if (m.kind == Message::Kind::Timeout) return false;
  }
}

std::string ws_frame(std::uint8_t opcode, std::string_view payload, bool fin, std::int64_t declared_length) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  std::uint64_t len = declared_length >= 0 ? static_cast<std::uint64_t>(declared_length) : payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>((len >> 8) & 0xFF));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (unsigned char m : mask) out.push_back(static_cast<char>(m));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  }
  return out;
}

std::vector<std::unique_ptr<WsClient>> authorised_sessions(std::uint16_t port, int count, const std::string& account,
                                                           const std::string& token) {
  const std::string request = R"({"type":"authorize","accountNo":")" + account + R"(","userToken":")" + token + R"("})";
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (int k = 0; k < count; ++k) {
    auto ws = std::make_unique<WsClient>(port);
    ws->send_text(request);
    const std::string answer = ws->read_text();
    if (answer != R"({"msg":"登录成功！","ret":0})") throw std::runtime_error("authorise answered " + answer);
    sessions.push_back(std::move(ws));
  }
  return sessions;
}

}  // namespace brisvane::test
