#include "pub_vars/config.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/secrets.h"
#include "unit/env_guard.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace brisvane::pub_vars {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
using test::EnvGuard;
using test::LogCapture;

const Key TEST_KEY = [] {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}();

// No installation file and a known key, so no test depends on the machine it runs on.
std::map<std::string, std::optional<std::string>> base_env() {
  return {{"BRISVANE_INSTALL_FILE", "/nonexistent/brisvane-install.ini"},
          {"BRISVANE_ENCRYPTION_KEY", base64_encode(std::string(TEST_KEY.begin(), TEST_KEY.end()))},
          {"HOSTNAME", std::nullopt},
          {"COMPUTERNAME", std::nullopt}};
}

struct ConfigCase {
  const char* name;
  std::string ini;
  std::function<void(const SRunParam&, const Result<Unit>&, const LogCapture&)> check;
  std::map<std::string, std::optional<std::string>> env = {};
};

TEST(ConfigTest, AppliesTheFileByTheReaderRules) {
  const std::string secret = encrypt_with_key(TEST_KEY, "s3cret").value();
  Key other = TEST_KEY;
  other[0] ^= 1;
  const std::string foreign = encrypt_with_key(other, "s3cret").value();

  const std::vector<ConfigCase> cases = {
      {"bom_quotes_escapes", "\xEF\xBB\xBF[misc]\n  myname = \"my \\\"box\\\"\"  \nstop_method='kill'\nmy_id=42\n",
       [](const SRunParam& p, const Result<Unit>& r, const LogCapture& log) {
         EXPECT_TRUE(r);
         EXPECT_EQ(p.myname, "my \"box\"");
         EXPECT_EQ(p.stop_method, "kill");
         EXPECT_EQ(p.my_id, "42");
         EXPECT_TRUE(log.has(info, "当前工作副本名称:my \"box\""));
         EXPECT_TRUE(log.has(info, "进程停止方式设置为: kill"));
       }},
      {"comment_chars_inside_values", "[mysql]\npassword=ab;c#d\n; a comment\n# another\n",
       [](const SRunParam& p, const Result<Unit>& r, const LogCapture& log) {
         EXPECT_TRUE(r);
         EXPECT_EQ(p.mysql_password, "ab;c#d");
         EXPECT_TRUE(log.has(info, "MySQL密码使用明文（解密失败）"));
       }},
      {"task_without_autostart_is_false", "[task]\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) { EXPECT_FALSE(p.autostart); }},
      {"no_task_section_keeps_true", "[misc]\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) { EXPECT_TRUE(p.autostart); }},
      {"autostart_any_case", "[task]\nautostart=TrUe\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_TRUE(p.autostart);
         EXPECT_TRUE(log.has(info, "配置文件中 task.autostart 设置为: true"));
       }},
      {"bad_hostport_stops_later_sections",
       "[misc]\nmyname=a\n[mysql]\nhost=db1\n[tcp]\nhostip=0.0.0.0\nhostport=80a\n"
       "[depends]\nmqtt_server_addr=x:1\n[airtest]\nairtest_path=/r\n[task]\n",
       [](const SRunParam& p, const Result<Unit>& r, const LogCapture&) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error(), "Parsing error: invalid digit found in string");
         EXPECT_EQ(p.myname, "a");
         EXPECT_EQ(p.mysql_host, "db1");
         EXPECT_EQ(p.hostip, "0.0.0.0");
         EXPECT_EQ(p.hostport, 8080);
         EXPECT_EQ(p.mqtt_server_addr, SRunParam{}.mqtt_server_addr);
         EXPECT_EQ(p.airtest_path, "");
         EXPECT_TRUE(p.autostart);
       }},
      {"empty_hostport", "[tcp]\nhostport=\n",
       [](const SRunParam&, const Result<Unit>& r, const LogCapture&) {
         EXPECT_EQ(r.error(), "Parsing error: cannot parse integer from empty string");
       }},
      {"huge_hostport", "[tcp]\nhostport=70000\n",
       [](const SRunParam&, const Result<Unit>& r, const LogCapture&) {
         EXPECT_EQ(r.error(), "Parsing error: number too large to fit in target type");
       }},
      {"good_hostport_with_plus", "[tcp]\nhostport=+9090\n",
       [](const SRunParam& p, const Result<Unit>& r, const LogCapture&) {
         EXPECT_TRUE(r);
         EXPECT_EQ(p.hostport, 9090);
       }},
      {"mysql_port_rules", "[mysql]\nport=70000\n",
       [](const SRunParam& p, const Result<Unit>& r, const LogCapture&) {
         EXPECT_TRUE(r);
         EXPECT_EQ(p.mysql_port, 31306);
       }},
      {"mysql_port_plus", "[mysql]\nport=+3306\ndb=d\nuser=u\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) {
         EXPECT_EQ(p.mysql_port, 3306);
         EXPECT_EQ(p.mysql_db, "d");
         EXPECT_EQ(p.mysql_user, "u");
       }},
      {"flags", "[misc]\nprint_to_console=TRUE\nno_full_log=1\nconvert_profile_img=False\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_TRUE(p.print_to_console);
         EXPECT_FALSE(p.no_full_log);
         EXPECT_TRUE(p.convert_profile_img);
         EXPECT_TRUE(log.has(info, "控制台输出设置为: true"));
         EXPECT_TRUE(log.has(info, "完整日志输出设置为: true"));
         EXPECT_TRUE(log.has(info, "是否自动转换用户头像图片:False"));
       }},
      {"convert_profile_img_exact_false", "[misc]\nconvert_profile_img=false\nprint_to_console=yes\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) {
         EXPECT_FALSE(p.convert_profile_img);
         EXPECT_FALSE(p.print_to_console);
       }},
      {"empty_air_script_path", "[airtest]\nair_script_path=\nno_image=false\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_TRUE(p.air_script_path_was_empty);
         EXPECT_FALSE(p.no_image);
         EXPECT_TRUE(log.has(warn, "air_script_path 为空，将使用临时路径解压缩scripts目录下的air压缩包"));
       }},
      {"no_airtest_section", "[misc]\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) {
         EXPECT_FALSE(p.air_script_path_was_empty);
         EXPECT_EQ(p.air_script_path, "");
       }},
      {"myname_from_hostname", "[misc]\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_EQ(p.myname, "host-7");
         EXPECT_TRUE(log.has(info, "未配置myname，使用主机名:host-7"));
       },
       {{"HOSTNAME", "host-7"}}},
      {"myname_default", "[misc]\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture&) { EXPECT_EQ(p.myname, "MacBookPro"); }},
      {"ssl_files_and_keep_alive",
       "[depends]\nmqtt_ssl_ca_file=\nmqtt_ssl_cert_file=/c.pem\nmqtt_keep_alive=abc\nmqtt_use_ssl=true\n"
       "mqtt_up_topic_template=u/{}\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_FALSE(p.mqtt_ssl_ca_file.has_value());
         EXPECT_EQ(p.mqtt_ssl_cert_file, "/c.pem");
         EXPECT_EQ(p.mqtt_keep_alive, 30u);
         EXPECT_TRUE(p.mqtt_use_ssl);
         EXPECT_EQ(p.mqtt_up_topic_template, "u/{}");
         EXPECT_TRUE(log.has(info, "MQTT SSL客户端证书文件: /c.pem"));
         EXPECT_TRUE(log.has(info, "MQTT上行主题模板: u/{}"));
       }},
      {"keep_alive_plus", "[depends]\nmqtt_keep_alive=+45\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_EQ(p.mqtt_keep_alive, 45u);
         EXPECT_TRUE(log.has(info, "MQTT保持连接间隔时间: 45秒"));
       }},
      {"encrypted_passwords", "[mysql]\npassword=" + secret + "\n[depends]\nmqtt_authorized_passwd=" + foreign + "\n",
       [foreign](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_EQ(p.mysql_password, "s3cret");
         EXPECT_EQ(p.mqtt_authorized_passwd, foreign);
         EXPECT_TRUE(log.has(info, "MySQL密码已解密"));
         EXPECT_TRUE(log.has(info, "MQTT密码使用明文（解密失败）"));
       }},
      {"log_values_are_escaped", "[misc]\nmyname=\"a\\nFAKE - ERROR: x\"\n",
       [](const SRunParam& p, const Result<Unit>&, const LogCapture& log) {
         EXPECT_EQ(p.myname, "a\nFAKE - ERROR: x");
         EXPECT_TRUE(log.has(info, "当前工作副本名称:a\\nFAKE - ERROR: x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base_env();
    for (const auto& [k, v] : c.env) env[k] = v;
    EnvGuard guard(env);
    auto ini = IniFile::parse(c.ini);
    ASSERT_TRUE(ini) << ini.error();
    LogCapture log;
    SRunParam p;
    auto r = apply_config(ini.value(), p);
    c.check(p, r, log);
  }
}

TEST(ConfigTest, ReaderRejectsMalformedInputWithTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[misc]\nmyname=\xff\xfe\n", "line 2: not valid UTF-8"},
      {"[misc]\nmyname=\"open\n", "line 2: unterminated quoted value (key 'myname')"},
      {"[misc]\njust words\n", "line 2: missing '=' in key line"},
      {"[misc\n", "line 1: section header without closing ']'"},
      {"[a]\nk=C:\\Users\n", "line 2: unknown escape sequence \\U (key 'k')"},
      {"[a]\n=v\n", "line 2: empty key name"},
      {"[a]\nk=" + std::string(IniFile::MAX_LINE_SIZE, 'x') + "\n", "line 2: line longer than 65536 bytes"},
  };
  for (const auto& [text, error] : cases) {
    auto r = IniFile::parse(text);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
  // Escapes, CRLF, ':' separator, last value wins.
  auto r = IniFile::parse("[a]\r\nk = \"x\\ty\\x00e9\"\r\nk2: v2\r\nk2 = v3\r\n[b]\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().get("a", "k"), "x\ty\xC3\xA9");
  EXPECT_EQ(r.value().get("a", "k2"), "v3");
  EXPECT_TRUE(r.value().has_section("b"));
}

TEST(ConfigTest, MissingFileIsAnErrorAndTouchesNothing) {
  EnvGuard guard(base_env());
  SRunParam p;
  p.myname = "kept";
  auto r = read_config_file("/nonexistent/dir/config.ini", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取配置文件'./config.ini'失败：No such file or directory (os error 2)");
  EXPECT_EQ(p.myname, "kept");
  EXPECT_TRUE(p.autostart);

  auto dir = std::filesystem::temp_directory_path();
  auto bad = read_config_file(dir.string(), p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Is a directory"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace brisvane::pub_vars
