#include "core/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only a regular file or nothing is replaced; a link is refused, not
// written through, so that a link planted in a shared folder cannot aim a
// write at another file.
TEST(ReplaceFile, OnlyARegularFileOrNothing) {
  char name[] = "/tmp/seatwatch-replace-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(name));
  const std::string folder = name;
  const std::string target = folder + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(0, symlink("target", (folder + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((folder + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((folder + "/folder").c_str(), 0700));
  static const struct {
    const char* name;
    const char* why;
  } kCases[] = {
      {"link", "a symbolic link"},
      {"fifo", "not a regular file"},
      {"folder", "not a regular file"},
      {"new", ""},
      {"target", ""},
  };
  const mode_t old_umask = umask(022);
  for (const auto& c : kCases) {
    const std::string path = folder + "/" + c.name;
    EXPECT_EQ(c.why, replace_file(path, "new text", 0666)) << c.name;
    if (*c.why != '\0') continue;
    EXPECT_EQ("new text", content(path)) << c.name;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644U, st.st_mode & 0777U) << c.name;
  }
  umask(old_umask);
  struct stat st {};
  ASSERT_EQ(0, lstat((folder + "/link").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  (void)!system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
