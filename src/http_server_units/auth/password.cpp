#include "http_server_units/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brisvane::http_server_units::auth {

namespace {

constexpr std::string_view PREFERRED_PREFIX = "$y$";

bool is_legacy_md5(std::string_view stored) {
  if (stored.size() != 32) return false;
  for (char c : stored) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string md5_hex(std::string_view plain) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(plain.data(), plain.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

std::string hash_password(std::string_view plain) {
  if (plain.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("password contains a NUL character");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // count 0 picks the method's default cost; a null random source makes libxcrypt use the OS RNG.
  if (crypt_gensalt_rn(PREFERRED_PREFIX.data(), 0, nullptr, 0, setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    throw std::runtime_error("crypt_gensalt failed");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(plain);
  const char* out = crypt_r(phrase.c_str(), setting.data(), data.get());
  if (out == nullptr || out[0] == '*') throw std::runtime_error("crypt failed");
  std::string result(out);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

PasswordCheck verify_password(std::string_view plain, std::string_view stored) {
  if (plain.find('\0') != std::string_view::npos) return {};
  if (is_legacy_md5(stored)) {
    std::string want(stored.size(), '\0');
    for (std::size_t i = 0; i < stored.size(); ++i) want[i] = lower(stored[i]);
    bool ok = same_bytes(md5_hex(plain), want);
    return {ok, ok};
  }
  if (stored.empty() || stored.front() != '$' || stored.find('\0') != std::string_view::npos) return {};
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(plain);
  std::string setting(stored);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  bool ok = out != nullptr && out[0] != '*' && same_bytes(out, stored);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!ok) return {};
  bool outdated = !stored.starts_with(PREFERRED_PREFIX) || crypt_checksalt(setting.c_str()) != CRYPT_SALT_OK;
  return {true, outdated};
}

}  // namespace brisvane::http_server_units::auth
