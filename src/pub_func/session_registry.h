// The registry of authorised WebSocket sessions by user token, and the session handle that
// the stop notice and forwarding deliver through.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace brisvane::websocket_server {

// The address of one session actor. try_send queues a text frame without waiting.
class WsSessionHandle {
 public:
  virtual ~WsSessionHandle() = default;
  // Returns nullopt when queued, else the refusal (queue full or session stopped).
  virtual std::optional<std::string> try_send(std::string text) = 0;
  virtual std::string debug() const = 0;
};

class WsSessionRegistry {
 public:
  // Replaces an entry under the same token.
  void insert(const std::string& token, std::shared_ptr<WsSessionHandle> session);
  void remove(const std::string& token);
  // Removes the entry only when it still holds this session.
  void remove_if_same(const std::string& token, const WsSessionHandle* session);
  std::shared_ptr<WsSessionHandle> find(const std::string& token) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<WsSessionHandle>> sessions_;
};

}  // namespace brisvane::websocket_server
