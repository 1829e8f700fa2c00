// Password storage of user and device accounts: a salted, slow, self-describing hash
// (yescrypt through libxcrypt), with legacy MD5 rows still accepted once and then replaced.
#pragma once

#include <string>
#include <string_view>

namespace brisvane::http_server_units::auth {

struct PasswordCheck {
  bool ok = false;            // the password matches the stored text
  bool needs_rehash = false;  // matched, but the stored form is legacy: store hash_password(plain)
};

// The stored form of `plain` ("$y$..."), with a fresh random salt. CPU-heavy (tens of ms):
// call it off the io threads. Throws std::invalid_argument when `plain` holds a NUL byte
// (it would be cut there), std::runtime_error when hashing fails.
std::string hash_password(std::string_view plain);

// Compares `plain` with a stored text in constant time: a crypt(3) hash of any method libxcrypt
// knows, or a legacy 32-digit hexadecimal MD5 digest. Anything else never matches.
// CPU-heavy like hash_password.
PasswordCheck verify_password(std::string_view plain, std::string_view stored);

// Lowercase hexadecimal MD5 of the UTF-8 bytes: the legacy stored form.
std::string md5_hex(std::string_view plain);

}  // namespace brisvane::http_server_units::auth
