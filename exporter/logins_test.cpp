#include "exporter/logins.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A bcrypt hash of `password` at the lowest cost, so the test stays quick.
std::string bcrypt(const char* prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt));
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

TEST(Logins, HashesCompareWhole) {
  const std::string hash = "$2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG";
  EXPECT_TRUE(same_bytes(hash, hash));
  for (const std::size_t at : {std::size_t{0}, std::size_t{7}, hash.size() / 2, hash.size() - 2}) {
    std::string other = hash;
    other[at] = other[at] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(same_bytes(hash, other)) << at;
  }
  EXPECT_FALSE(same_bytes(hash, hash.substr(0, 59)));
  EXPECT_FALSE(same_bytes("", hash));
  EXPECT_TRUE(same_bytes("", ""));
}

TEST(Logins, OnlyTheRightUserAndPasswordLogIn) {
  Logins logins({{"alice", bcrypt("$2y$", "correct horse")}, {"bob", bcrypt("$2b$", "")}});
  ASSERT_TRUE(logins.required());
  static const struct {
    std::string user, password;
    bool ok;
  } kCases[] = {
      {"alice", "correct horse", true},  {"alice", "correct horse", true},  // remembered
      // The same bytes split elsewhere are another login.
      {"alic", "ecorrect horse", false}, {"alicec", "orrect horse", false},
      {"alice", "correct hors", false},  {"alice", "correct horse ", false},
      {"alice", "correct hOrse", false}, {"alice", "dorrect horse", false},
      {"Alice", "correct horse", false}, {"bob", "correct horse", false},
      {"bob", "", true},                 {"carol", "correct horse", false},
      {"", "", false},
      // crypt_r would stop at the NUL and see "correct horse".
      {"alice", std::string("correct horse\0x", 15), false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.ok, logins.check(c.user, c.password)) << c.user << ":" << c.password;
  Logins nobody({});
  EXPECT_FALSE(nobody.required());
  EXPECT_TRUE(nobody.check("anyone", "anything"));
}

}  // namespace
