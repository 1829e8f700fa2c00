#include "pub_vars/secrets.h"

#include "logs/logs.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/install.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace brisvane::pub_vars {

namespace {

constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string openssl_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view in) {
  using R = Result<std::string>;
  auto invalid_byte = [](unsigned char c, std::size_t off) {
    return R::fail("Invalid byte " + std::to_string(c) + ", offset " + std::to_string(off) + ".");
  };
  // Symbols first, so the fault named is the first bad byte.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    if (sextet(c) < 0 || pad > 0) return invalid_byte(c, i);
  }
  if (in.size() % 4 != 0) return R::fail("Invalid input length.");
  if (pad > 2) return R::fail("Invalid padding.");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    std::size_t here_pad = last ? pad : 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int s = k < 4 - here_pad ? sextet(static_cast<unsigned char>(in[i + k])) : 0;
      v = (v << 6) | static_cast<unsigned>(s);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (here_pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (here_pad < 1) out += static_cast<char>(v & 0xFF);
    // Canonical form: the bits that the padding leaves unused must be zero.
    if ((here_pad == 1 && (v & 0xFF) != 0) || (here_pad == 2 && (v & 0xFFFF) != 0)) {
      std::size_t off = i + 3 - here_pad;
      return R::fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[off])) + ", offset " +
                     std::to_string(off) + ".");
    }
  }
  return R::ok(std::move(out));
}

Result<Key> get_key() {
  const char* env = std::getenv("BRISVANE_ENCRYPTION_KEY");
  if (!env || !is_valid_utf8(env)) {
    auto defaults = read_installation_defaults();
    if (!defaults.encryption_key)
      return Result<Key>::fail("未设置BRISVANE_ENCRYPTION_KEY，且安装配置中没有默认密钥");
    logs::get("brisvane::pub_vars")->warn("使用默认密钥，生产环境应禁用此功能");
    return Result<Key>::ok(*defaults.encryption_key);
  }
  auto bytes = base64_decode(env);
  if (!bytes) return Result<Key>::fail("Base64解码失败: " + bytes.error());
  if (bytes.value().size() != 32) return Result<Key>::fail("密钥长度不正确，应为32字节");
  Key key;
  std::copy(bytes.value().begin(), bytes.value().end(), key.begin());
  return Result<Key>::ok(key);
}

Result<std::string> decrypt_with_key(const Key& key, std::string_view text) {
  using R = Result<std::string>;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
    return R::fail("密钥初始化失败: " + openssl_error("cipher initialisation failed"));
  auto data = base64_decode(text);
  if (!data) return R::fail("Base64解码失败: " + data.error());
  const std::string& d = data.value();
  if (d.size() <= 11) return R::fail("数据过短，无法提取nonce");
  if (d.size() < NONCE_LEN + TAG_LEN) return R::fail("解密失败: data shorter than the authentication tag");
  auto* nonce = reinterpret_cast<const unsigned char*>(d.data());
  auto* body = nonce + NONCE_LEN;
  std::size_t body_len = d.size() - NONCE_LEN - TAG_LEN;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1)
    return R::fail("解密失败: " + openssl_error("nonce rejected"));
  std::string plain(body_len, '\0');
  int len = 0;
  if (body_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(body_len)) != 1)
    return R::fail("解密失败: " + openssl_error("decryption failed"));
  std::string tag(d.end() - TAG_LEN, d.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) != 1)
    return R::fail("解密失败: " + openssl_error("tag rejected"));
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    ERR_clear_error();
    return R::fail("解密失败: authentication failed (wrong key or altered data)");
  }
  if (!is_valid_utf8(plain)) return R::fail("UTF-8解码失败: invalid UTF-8 sequence");
  return R::ok(std::move(plain));
}

Result<std::string> encrypt_with_key(const Key& key, std::string_view plain) {
  using R = Result<std::string>;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
    return R::fail("密钥初始化失败: " + openssl_error("cipher initialisation failed"));
  std::string out(NONCE_LEN + plain.size() + TAG_LEN, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, NONCE_LEN) != 1) return R::fail("加密失败: " + openssl_error("no random bytes"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1)
    return R::fail("加密失败: " + openssl_error("nonce rejected"));
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), nonce + NONCE_LEN, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return R::fail("加密失败: " + openssl_error("encryption failed"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), nonce + NONCE_LEN + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, nonce + NONCE_LEN + plain.size()) != 1)
    return R::fail("加密失败: " + openssl_error("encryption failed"));
  return R::ok(base64_encode(out));
}

Result<std::string> decrypt_string(std::string_view text) {
  auto key = get_key();
  if (!key) return Result<std::string>::fail(key.error());
  return decrypt_with_key(key.value(), text);
}

Result<std::string> encrypt_string(std::string_view plain) {
  auto key = get_key();
  if (!key) return Result<std::string>::fail(key.error());
  return encrypt_with_key(key.value(), plain);
}

}  // namespace brisvane::pub_vars
