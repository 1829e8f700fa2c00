// Encrypted configuration values: AES-256-GCM with a 12-byte random nonce and a 16-byte tag,
// stored as strict Base64 of nonce || ciphertext || tag. The key comes from
// BRISVANE_ENCRYPTION_KEY (Base64 of 32 bytes) or, when that is not set, from the installation.
#pragma once

#include "pub_vars/result.h"

#include <array>
#include <string>
#include <string_view>

namespace brisvane::pub_vars {

using Key = std::array<unsigned char, 32>;

// Logs the default-key warning (target brisvane::pub_vars) each time the installation key is used.
Result<Key> get_key();
Result<std::string> decrypt_string(std::string_view text);
Result<std::string> encrypt_string(std::string_view plain);

Result<std::string> decrypt_with_key(const Key& key, std::string_view text);
Result<std::string> encrypt_with_key(const Key& key, std::string_view plain);

// Standard alphabet with "=" padding; decoding accepts only the canonical form (no line breaks,
// padding required, unused bits zero) and describes the first fault.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace brisvane::pub_vars
