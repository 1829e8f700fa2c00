#include "http_server_units/auth/password.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace auth = brisvane::http_server_units::auth;

TEST(AuthPassword, HashIsSaltedSelfDescribingAndVerifies) {
  std::string a = auth::hash_password("s3cret");
  std::string b = auth::hash_password("s3cret");
  EXPECT_TRUE(a.starts_with("$y$")) << a;
  EXPECT_NE(a, b);  // fresh salt each time
  EXPECT_LE(a.size(), 255u);
  for (const auto& stored : {a, b}) {
    auto good = auth::verify_password("s3cret", stored);
    EXPECT_TRUE(good.ok);
    EXPECT_FALSE(good.needs_rehash);
    EXPECT_FALSE(auth::verify_password("s3cret ", stored).ok);
    EXPECT_FALSE(auth::verify_password("", stored).ok);
  }
}

TEST(AuthPassword, EmptyAndUnicodePasswordsRoundTrip) {
  for (std::string plain : {std::string(), std::string("密码 with spaces"), std::string(300, 'x')}) {
    std::string stored = auth::hash_password(plain);
    EXPECT_TRUE(auth::verify_password(plain, stored).ok) << plain;
  }
}

TEST(AuthPassword, LegacyMd5MatchesAndAsksForRehash) {
  // md5("password") in lower and upper case
  for (std::string stored : {"5f4dcc3b5aa765d61d8327deb882cf99", "5F4DCC3B5AA765D61D8327DEB882CF99"}) {
    auto good = auth::verify_password("password", stored);
    EXPECT_TRUE(good.ok);
    EXPECT_TRUE(good.needs_rehash);
    auto bad = auth::verify_password("Password", stored);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.needs_rehash);
  }
  EXPECT_EQ(auth::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AuthPassword, OtherCryptMethodsMatchButAskForRehash) {
  // SHA-512-crypt of "password" with salt "saltsalt"
  std::string sha512 =
      "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/";
  auto r = auth::verify_password("password", sha512);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.needs_rehash);
  EXPECT_FALSE(auth::verify_password("passwore", sha512).ok);
}

TEST(AuthPassword, MalformedStoredTextsNeverMatch) {
  for (std::string stored : {std::string(), std::string("password"), std::string("*0"), std::string("$y$"),
                             std::string("$x$nonsense"), std::string(31, 'a'), std::string(33, 'a'),
                             std::string("5f4dcc3b5aa765d61d8327deb882cf9g")}) {
    EXPECT_FALSE(auth::verify_password("password", stored).ok) << stored;
    EXPECT_FALSE(auth::verify_password("", stored).ok) << stored;
  }
}

TEST(AuthPassword, NulBytesAreRefusedNotTruncated) {
  std::string with_nul("ab\0cd", 5);
  EXPECT_THROW((void)auth::hash_password(with_nul), std::invalid_argument);
  std::string stored = auth::hash_password("ab");
  EXPECT_FALSE(auth::verify_password(with_nul, stored).ok);
}
