#include "pub_vars/install.h"
#include "pub_vars/secrets.h"
#include "unit/env_guard.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brisvane::pub_vars {
namespace {

using test::EnvGuard;
using test::LogCapture;

std::string b64_of(std::size_t n, unsigned char fill = 0x11) { return base64_encode(std::string(n, static_cast<char>(fill))); }

const std::string KEY_B64 = b64_of(32, 0x5a);
constexpr const char* DEFAULT_KEY_WARNING = "使用默认密钥，生产环境应禁用此功能";

TEST(SecretsTest, RoundTripWithFreshNonce) {
  EnvGuard env({{"BRISVANE_ENCRYPTION_KEY", KEY_B64}});
  for (std::string plain : {std::string(), std::string("pw"), std::string("密码 with ünïcode"), std::string(5000, 'x')}) {
    auto a = encrypt_string(plain);
    auto b = encrypt_string(plain);
    ASSERT_TRUE(a && b) << a.error();
    EXPECT_NE(a.value(), b.value());
    EXPECT_EQ(base64_decode(a.value()).value().size(), 28 + plain.size());
    EXPECT_EQ(decrypt_string(a.value()).value(), plain);
    EXPECT_EQ(decrypt_string(b.value()).value(), plain);
  }
  EXPECT_EQ(encrypt_string("").value().size(), 40u);
}

TEST(SecretsTest, DecryptFailuresNameTheirCause) {
  EnvGuard env({{"BRISVANE_ENCRYPTION_KEY", KEY_B64}});
  std::string good = encrypt_string("hello").value();
  std::string raw = base64_decode(good).value();
  std::string tampered = raw;
  tampered[14] ^= 0x01;
  Key other;
  other.fill(0x01);
  Key key;
  key.fill(0x5a);  // the key of KEY_B64
  std::string not_utf8 = encrypt_with_key(key, std::string("\xff\xfe", 2)).value();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {b64_of(11), "数据过短，无法提取nonce"},
      {b64_of(12), "解密失败: "},
      {b64_of(27), "解密失败: "},
      {base64_encode(tampered), "解密失败: "},
      {encrypt_with_key(other, "hello").value(), "解密失败: "},
      {"plain password!", "Base64解码失败: Invalid byte 32, offset 5."},
      {good.substr(0, good.size() - 1), "Base64解码失败: Invalid input length."},
      {not_utf8, "UTF-8解码失败: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = decrypt_string(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

TEST(SecretsTest, KeyFromTheEnvironmentMustBeStrictBase64Of32Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {b64_of(16), "密钥长度不正确，应为32字节"},
      {"not base64 at all", "Base64解码失败: Invalid byte 32, offset 3."},
      {KEY_B64.substr(0, KEY_B64.size() - 1), "Base64解码失败: Invalid input length."},
      {KEY_B64.substr(0, 40) + "\n" + KEY_B64.substr(40), "Base64解码失败: Invalid byte 10, offset 40."},
      // Non-canonical: the unused bits of the last symbol are set.
      {KEY_B64.substr(0, KEY_B64.size() - 2) + "B=", "Base64解码失败: Invalid last symbol 66, offset 42."},
  };
  for (const auto& [value, error] : cases) {
    EnvGuard env({{"BRISVANE_ENCRYPTION_KEY", value}});
    LogCapture log;
    auto k = get_key();
    ASSERT_FALSE(k) << value;
    EXPECT_EQ(k.error(), error);
    EXPECT_FALSE(encrypt_string("x"));
    EXPECT_FALSE(log.contains(DEFAULT_KEY_WARNING));
  }
}

TEST(SecretsTest, InstallationKeyIsUsedWithAWarningAndOnlyWhenPresent) {
  auto dir = std::filesystem::temp_directory_path() / ("brisvane-secrets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "install.ini";
  std::ofstream(file) << "[install]\nmysql_password=m-pass\nmqtt_password=q-pass\nencryption_key=" << KEY_B64 << "\n";

  {
    EnvGuard env({{"BRISVANE_ENCRYPTION_KEY", std::nullopt}, {"BRISVANE_INSTALL_FILE", file.string()}});
    LogCapture log;
    auto enc = encrypt_string("pw");
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_TRUE(log.has(spdlog::level::warn, DEFAULT_KEY_WARNING));
    // Same key given explicitly decrypts it: the installation key is the file's key.
    EnvGuard explicit_key({{"BRISVANE_ENCRYPTION_KEY", KEY_B64}});
    EXPECT_EQ(decrypt_string(enc.value()).value(), "pw");
    auto d = read_installation_defaults();
    EXPECT_EQ(d.mysql_password, "m-pass");
    EXPECT_EQ(d.mqtt_password, "q-pass");
  }
  {
    EnvGuard env({{"BRISVANE_ENCRYPTION_KEY", std::nullopt}, {"BRISVANE_INSTALL_FILE", (dir / "missing.ini").string()}});
    LogCapture log;
    auto k = get_key();
    EXPECT_FALSE(k);
    EXPECT_FALSE(log.contains(DEFAULT_KEY_WARNING));
    auto d = read_installation_defaults();
    EXPECT_FALSE(d.mysql_password || d.mqtt_password || d.encryption_key);
  }
  std::filesystem::remove_all(dir);
}

TEST(SecretsTest, HostIdIsStableAnd19Digits) {
  std::string a = host_id_from("0123456789abcdef0123456789abcdef", "h");
  EXPECT_EQ(a, host_id_from("0123456789abcdef0123456789abcdef", "other"));
  EXPECT_NE(a, host_id_from("fedcba9876543210fedcba9876543210", "h"));
  EXPECT_NE(host_id_from("", "h1"), host_id_from("", "h2"));
  for (const auto& id : {a, host_id_from("", "h1"), stable_host_id()}) {
    EXPECT_EQ(id.size(), 19u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(id[0], '0');
  }
  EXPECT_EQ(stable_host_id(), stable_host_id());
}

}  // namespace
}  // namespace brisvane::pub_vars
