#include "server_dictionary/server_dictionary.h"
#include "pub_vars/env_file.h"
#include "unit/env_guard.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brisvane {
namespace {

TEST(ServerDictionaryTest, KnownEnvironmentsOnly) {
  struct Case {
    std::optional<std::string> env;
    const char* name;
    const char* record;  // nullptr: nothing logged
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "attachmentService", "研发环境", true}, {"dev", "ssoService", "研发环境", true},
      {"test", "attachmentService", "测试环境", true},       {"pre", "attachmentService", "预发环境", true},
      {"prod", "attachmentService", "生产环境", true},       {"PROD", "attachmentService", nullptr, false},
      {"production", "attachmentService", nullptr, false},  {"", "attachmentService", nullptr, false},
      {"dev", "otherService", "研发环境", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " " + c.name);
    test::LogCapture log;
    auto r = server_dictionary::get_service_in(c.env, c.name);
    EXPECT_EQ(bool(r), c.ok);
    if (r) EXPECT_EQ(r.value().rfind("https://", 0), 0u);
    else EXPECT_EQ(r.error(), "无法找到对应的服务URL");
    auto records = log.records();
    if (c.record) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, c.record);
      EXPECT_EQ(records[0].logger, "brisvane::server_dictionary");
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(EnvFileTest, AddsVariablesWithoutReplacingSetOnes) {
  auto path = std::filesystem::temp_directory_path() / ("brisvane-env-" + std::to_string(::getpid()));
  std::ofstream(path) << "# comment\nBV_T_A=plain value # trailing\nexport BV_T_B='lit $x \\n'\n"
                         "BV_T_C=\"q\\\"uote\\n\"\nBV_T_SET=from-file\nnot a line\n1BAD=x\nBV_T_D=\n";
  test::EnvGuard env({{"BV_T_A", std::nullopt}, {"BV_T_B", std::nullopt}, {"BV_T_C", std::nullopt},
                      {"BV_T_D", std::nullopt}, {"BV_T_SET", "from-env"}});
  auto r = pub_vars::load_env_file(path.string());
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.applied, 4);
  EXPECT_STREQ(std::getenv("BV_T_A"), "plain value");
  EXPECT_STREQ(std::getenv("BV_T_B"), "lit $x \\n");
  EXPECT_STREQ(std::getenv("BV_T_C"), "q\"uote\n");
  EXPECT_STREQ(std::getenv("BV_T_D"), "");
  EXPECT_STREQ(std::getenv("BV_T_SET"), "from-env");
  EXPECT_EQ(r.warnings.size(), 2u);
  std::filesystem::remove(path);
  EXPECT_FALSE(pub_vars::load_env_file(path.string()).found);
}

}  // namespace
}  // namespace brisvane
