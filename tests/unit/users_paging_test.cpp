#include "http_server_units/auth/login.h"
#include "http_server_units/user/user_core.h"

#include <gtest/gtest.h>

#include <limits>

namespace user = brisvane::http_server_units::user;
namespace auth = brisvane::http_server_units::auth;

constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr auto I32_MIN = std::numeric_limits<std::int32_t>::min();

TEST(UsersPaging, OffsetIsComputedIn64Bits) {
  struct Case {
    std::int32_t size, num;
    std::int64_t offset;
  } cases[] = {
      {10, 1, 0},
      {10, 3, 20},
      {10, 0, -10},
      {0, 5, 0},
      {I32_MAX, I32_MAX, std::int64_t{I32_MAX} * (std::int64_t{I32_MAX} - 1)},
      {I32_MAX, I32_MIN, std::int64_t{I32_MAX} * (std::int64_t{I32_MIN} - 1)},
      {I32_MIN, I32_MIN, std::int64_t{I32_MIN} * (std::int64_t{I32_MIN} - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(user::page_offset(c.size, c.num), c.offset) << c.size << " " << c.num;
}

TEST(UsersPaging, TotalPagesSaturates) {
  struct Case {
    std::int64_t total;
    std::int32_t size;
    std::int32_t pages;
  } cases[] = {
      {0, 10, 0}, {25, 10, 3}, {30, 10, 3}, {1, 10, 1}, {0, 0, 0}, {5, 0, I32_MAX},
      {5, -1, -5}, {5, -10, 0}, {std::numeric_limits<std::int64_t>::max(), 1, I32_MAX}, {3, I32_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(user::total_pages(c.total, c.size), c.pages) << c.total << "/" << c.size;
}

TEST(UsersPaging, ListRightByRole) {
  struct Case {
    const char* role;
    bool allowed;
  } cases[] = {{"0", true}, {"9", true}, {"1", false}, {"", false}, {"0,1", true}, {"1,9", true}, {"10", false}};
  for (const auto& c : cases) EXPECT_EQ(user::may_list_users(c.role), c.allowed) << c.role;
}

TEST(UsersPaging, ReplyRecordsKeepTheirKeyOrder) {
  EXPECT_EQ((user::UserResponse{0, "ok", std::nullopt}).to_json().dump(), R"({"ret":0,"msg":"ok"})");
  EXPECT_EQ((user::UserResponse{-1, "x", nlohmann::json{{"b", 1}, {"a", 2}}}).to_json().dump(),
            R"({"ret":-1,"msg":"x","data":{"a":2,"b":1}})");
  EXPECT_EQ((auth::TokenResponse{0, "m", "PELLARx", "9"}).to_json().dump(),
            R"({"ret":0,"msg":"m","userToken":"PELLARx","role":"9"})");
  EXPECT_EQ((auth::TokenResponse{-1, "m", std::nullopt, std::nullopt}).to_json().dump(), R"({"ret":-1,"msg":"m"})");
}
