// Reading upgrade items and their file names, and the [upgrade] settings.
#include "mqtt_server/upgrade/download.h"
#include "mqtt_server/upgrade/upgrade_task.h"
#include "pub_vars/config.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/run_params.h"

#include <gtest/gtest.h>

namespace brisvane::mqtt_server::upgrade {
namespace {

using json = nlohmann::json;

const std::string SHA = std::string(64, 'A');

TEST(UpgradeItemsTest, RefusesBadElementsAndNames) {
  struct Case {
    const char* label;
    json element;
    const char* reason;  // start of the reason
  };
  const Case cases[] = {
      {"number", 7, "不是JSON对象"},
      {"text", "x", "不是JSON对象"},
      {"array", json::array({"script", "a", "http://h/"}), "不是JSON对象"},
      {"no name", {{"style", "script"}, {"publishUrl", "http://h/"}}, "缺少name"},
      {"name not text", {{"name", 5}, {"publishUrl", "http://h/"}}, "缺少name"},
      {"no url", {{"name", "a"}}, "缺少publishUrl"},
      {"url not text", {{"name", "a"}, {"publishUrl", json::object()}}, "缺少publishUrl"},
      {"dot dot", {{"name", ".."}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"dot", {{"name", "."}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"empty", {{"name", ""}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"slash", {{"name", "a/b"}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"leading slash", {{"name", "/etc"}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"nul", {{"name", std::string("a\0b", 3)}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"300 bytes", {{"name", std::string(300, 'n')}, {"publishUrl", "http://h/"}}, "name不是有效的文件名"},
      {"sha not hex", {{"name", "a"}, {"publishUrl", "http://h/"}, {"sha256", std::string(64, 'g')}}, "sha256"},
      {"sha short", {{"name", "a"}, {"publishUrl", "http://h/"}, {"sha256", "abc"}}, "sha256"},
      {"sha number", {{"name", "a"}, {"publishUrl", "http://h/"}, {"sha256", 1}}, "sha256"},
      {"exe over http", {{"style", "exe"}, {"name", "a"}, {"publishUrl", "http://h/a"}}, "主程序升级包需要https"},
      {"exe no scheme", {{"style", "exe"}, {"name", "a"}, {"publishUrl", "h/a"}}, "主程序升级包需要https"},
      {"script over http", {{"style", "script"}, {"name", "a"}, {"publishUrl", "http://h/a"}}, "脚本升级包需要https"},
  };
  for (const auto& c : cases) {
    auto item = read_upgrade_item(c.element);
    ASSERT_FALSE(item) << c.label;
    EXPECT_EQ(item.error().rfind(c.reason, 0), 0u) << c.label << ": " << item.error();
  }
  // The name in a reason cannot forge a log line.
  auto forged = read_upgrade_item({{"name", "a/\nWARN x"}, {"publishUrl", "http://h/"}});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().find('\n'), std::string::npos);
}

TEST(UpgradeItemsTest, ReadsFieldsByKind) {
  // The longest accepted name still leaves room for "<name>_download.zip".
  EXPECT_TRUE(is_plain_file_name(std::string(242, 'n')));
  EXPECT_FALSE(is_plain_file_name(std::string(243, 'n')));
  EXPECT_TRUE(is_plain_file_name("...a"));

  auto plain = read_upgrade_item({{"style", 3}, {"name", "a"}, {"publishUrl", "http://h/a"}, {"sha256", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value().style, "");  // not a text: the empty style
  EXPECT_FALSE(plain.value().auth);
  EXPECT_FALSE(plain.value().sha256);

  auto exe = read_upgrade_item({{"style", "exe"}, {"name", "prog"}, {"publishUrl", "http://h/p"}, {"sha256", SHA}});
  ASSERT_TRUE(exe);  // plain http is fine with a checksum
  EXPECT_EQ(*exe.value().sha256, std::string(64, 'a'));
  EXPECT_TRUE(read_upgrade_item({{"style", "exe"}, {"name", "prog"}, {"publishUrl", "HTTPS://h/p"}}));
  EXPECT_TRUE(read_upgrade_item({{"style", "Exe"}, {"name", "p"}, {"publishUrl", "http://h/p"}}));  // not an exe item
  EXPECT_TRUE(read_upgrade_item({{"style", "script"}, {"name", "s"}, {"publishUrl", "http://h/s"}, {"sha256", SHA}}));

  struct AuthCase {
    json auth;
    std::optional<BasicAuth> expected;
  };
  const AuthCase auths[] = {
      {{{"authType", "basic"}, {"name", "u"}, {"passwd", "p"}}, BasicAuth{"u", "p"}},
      {{{"authType", "basic"}, {"name", 1}}, BasicAuth{"", ""}},
      {{{"authType", "Basic"}, {"name", "u"}, {"passwd", "p"}}, std::nullopt},
      {{{"authType", "bearer"}, {"name", "u"}}, std::nullopt},
      {{{"name", "u"}, {"passwd", "p"}}, std::nullopt},
      {"basic", std::nullopt},
  };
  for (const auto& a : auths) {
    auto item = read_upgrade_item({{"style", "script"}, {"name", "a"}, {"publishUrl", "https://h/"}, {"publishAuth", a.auth}});
    ASSERT_TRUE(item) << a.auth.dump();
    ASSERT_EQ(item.value().auth.has_value(), a.expected.has_value()) << a.auth.dump();
    if (a.expected) {
      EXPECT_EQ(item.value().auth->user, a.expected->user);
      EXPECT_EQ(item.value().auth->password, a.expected->password);
    }
  }
}

TEST(UpgradeItemsTest, PackageNamesAndLoggedUrls) {
  EXPECT_EQ(package_name_for("demo"), "demo.air");
  EXPECT_EQ(package_name_for("Demo.AIR"), "Demo.AIR");
  EXPECT_EQ(package_name_for("demo.air"), "demo.air");
  EXPECT_EQ(package_name_for("demo.zip"), "demo.zip.air");
  EXPECT_EQ(package_name_for("air"), "air.air");

  EXPECT_EQ(url_for_log("http://u:secret@h:8/p?q=1"), "http://u:***@h:8/p?q=1");
  EXPECT_EQ(url_for_log("http://h/p"), "http://h/p");
  EXPECT_EQ(url_for_log("not a url"), "not a url");
}

TEST(UpgradeItemsTest, SettingsOfTheUpgradeSection) {
  SRunParam p;
  auto limits = download_limits(p);
  EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(limits.low_speed_bytes, 1024u);
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));
  EXPECT_EQ(limits.max_bytes, 512u * 1024 * 1024);
  EXPECT_TRUE(limits.ca_file.empty());

  auto ini = pub_vars::IniFile::parse(
      "[upgrade]\ndownload_connect_timeout_secs=5\ndownload_low_speed_secs=0\ndownload_max_bytes=+2048\n"
      "download_low_speed_bytes=x\ndownload_progress_interval_ms=250\ndownload_ca_file=/etc/ca.pem\n");
  ASSERT_TRUE(ini);
  ASSERT_TRUE(pub_vars::apply_config(ini.value(), p));
  limits = download_limits(p);
  EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));  // 0 would switch the bound off
  EXPECT_EQ(limits.low_speed_bytes, 1024u);                    // unreadable: built-in value
  EXPECT_EQ(limits.max_bytes, 2048u);
  EXPECT_EQ(limits.progress_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(limits.ca_file, "/etc/ca.pem");
}

}  // namespace
}  // namespace brisvane::mqtt_server::upgrade
