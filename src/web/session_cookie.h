// The cookie session: the whole session state travels in one cookie, sealed with AES-256-GCM under a
// per-start random key, an expiry time inside the sealed text.
#pragma once

#include "web/router.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisvane::web {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// 64 random bytes: the first half is kept for signing, the second half is the AES-256 key.
struct SessionKey {
  std::array<unsigned char, 64> bytes{};
  static SessionKey generate();  // from the OpenSSL CSPRNG
};

struct SessionCookieOptions {
  std::string name = "id";
  std::string path = "/";
  bool secure = true;
  bool http_only = true;
  std::string same_site = "Lax";
  std::chrono::seconds ttl{604800};
};

class SessionCodec {
 public:
  SessionCodec(SessionKey key, SessionCookieOptions options = {});

  // base64(nonce | ciphertext | tag) of {"exp":<unix seconds>,"state":{...}}; the cookie name is the
  // associated data, so a value cannot be moved to another cookie.
  std::string seal(const Session::State& state, std::chrono::system_clock::time_point now) const;
  // nullopt for a tampered, foreign or expired value.
  std::optional<Session::State> open(std::string_view value, std::chrono::system_clock::time_point now) const;

  const SessionCookieOptions& options() const { return options_; }
  SetCookie cookie(std::string value) const;  // the session cookie with its attributes
  SetCookie removal() const;                   // empty value, Max-Age=0

 private:
  SessionKey key_;
  SessionCookieOptions options_;
};

// The session layer: loads the state from the cookie into req.session, writes the cookie again only
// when a handler changed the state, removes it after a purge.
Middleware make_session_layer(std::shared_ptr<const SessionCodec> codec, Clock clock = {});

}  // namespace brisvane::web
