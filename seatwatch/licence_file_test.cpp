#include "seatwatch/licence_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/license_text.h"
#include "tests/temp_file.h"

namespace {

TEST(LicenceFile, ReadsFilesUpToTheLimit) {
  static const struct {
    std::size_t size;
    bool accepted;
  } kCases[] = {{MAX_BUFFER, true}, {MAX_BUFFER + 1, false}, {10 * MAX_BUFFER, false}};
  for (const auto& c : kCases) {
    TempFile file(std::string(c.size - 1, 'x') + "\n");
    testing::internal::CaptureStderr();
    const auto text = extract_data(file.path().c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.accepted, text.has_value()) << c.size;
    if (c.accepted) {
      EXPECT_EQ(c.size, text->size());
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ("License file size must be less than MAX_BUFFER (64000) bytes)!\n", err);
    }
  }
}

TEST(LicenceFile, UnreadablePathsAreNotFound) {
  for (const char* path : {"/nonexistent/site.lic", "/tmp"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(extract_data(path)) << path;
    EXPECT_EQ(std::string("License file '") + path + "' not found!\n",
              testing::internal::GetCapturedStderr());
  }
  EXPECT_FALSE(extract_data(nullptr));
}

TEST(LicenceFile, InlineTextIsTakenAsItStands) {
  // Never opened, never normalised, never measured here.
  const std::string text = "# HostID=1\r\n  SERVER=x;" + std::string(MAX_BUFFER, 'y');
  const auto got = extract_data(text.c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(text, *got);
}

}  // namespace
