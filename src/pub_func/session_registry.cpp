#include "pub_func/session_registry.h"

namespace brisvane::websocket_server {

void WsSessionRegistry::insert(const std::string& token, std::shared_ptr<WsSessionHandle> session) {
  std::unique_lock lock(mutex_);
  sessions_[token] = std::move(session);
}

void WsSessionRegistry::remove(const std::string& token) {
  std::unique_lock lock(mutex_);
  sessions_.erase(token);
}

void WsSessionRegistry::remove_if_same(const std::string& token, const WsSessionHandle* session) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(token);
  if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
}

std::shared_ptr<WsSessionHandle> WsSessionRegistry::find(const std::string& token) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t WsSessionRegistry::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace brisvane::websocket_server
