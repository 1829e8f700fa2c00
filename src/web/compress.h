// Response compression by Accept-Encoding (br, gzip, deflate, zstd) and the matching decoders.
#pragma once

#include "web/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::web {

enum class Coding { Identity, Br, Gzip, Deflate, Zstd };

// The coding the header prefers: highest q among the four; on equal q the order br, gzip, deflate, zstd;
// "*" stands for any coding not named; q=0 refuses.
Coding choose_coding(std::string_view accept_encoding);
std::string_view coding_name(Coding c);

std::optional<std::string> compress(Coding c, std::string_view data);
std::optional<std::string> decompress(Coding c, std::string_view data);

// Compresses non-empty bodies (not for HEAD, 1xx/204/206/304, upgrades, file bodies or already-encoded bodies) and adds
// Vary: Accept-Encoding.
Middleware make_compress_layer();

}  // namespace brisvane::web
