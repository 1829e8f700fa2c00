// Client of the local IPC socket of the companion program: one frame out (4-byte big-endian
// length + compact JSON), one frame back, then the connection is closed.
#pragma once

#include "pub_vars/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace brisvane::ipc {

inline constexpr const char* IPC_SOCKET_PATH = "/tmp/brisvane_ipc.sock";

struct IpcOptions {
  std::string path = IPC_SOCKET_PATH;
  // Each of connect, write and read of the reply must finish within this time.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A larger announced reply is refused before anything is allocated.
  std::uint32_t max_reply = 16 * 1024 * 1024;
};

// Blocks the calling thread. A reply that is not JSON (an empty one included) is returned as
// {"status":"bad_json"}. Errors carry the cause: no such socket, connection refused, reset, early
// end of data, time-out, an untrusted peer (its uid is neither root nor ours), an oversized reply.
pub_vars::Result<nlohmann::json> send_message(const nlohmann::json& message, const IpcOptions& options = {});

// The request frame of `message` (length prefix + compact JSON with sorted keys).
std::string encode_frame(const nlohmann::json& message);

}  // namespace brisvane::ipc
