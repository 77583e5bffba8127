#include "license_text.h"

#include <gtest/gtest.h>

#include "temp_file.h"

namespace {

using namespace std::string_view_literals;

TEST(LicenseText, NormalisesLinesAndDropsComments) {
  static const struct {
    std::string_view content;
    const char* text;
  } kCases[] = {
      {"SERVER=a;\nPORT=1;\n", "SERVER=a;\nPORT=1;\n"},
      {"SERVER=a;\r\nPORT=1;\r\n", "SERVER=a;\nPORT=1;\n"},
      {"SERVER=a;\rPORT=1;", "SERVER=a;\nPORT=1;\n"},
      {"\n\n\r\nA\n\n\nB", "A\nB\n"},
      {"   \tA=1;  \n", "A=1;  \n"},
      {"# comment\n  \t# indented comment\nA=1;\n", "A=1;\n"},
      {"A=1; # not a comment\n", "A=1; # not a comment\n"},
      {"#only\n# comments\n\n", ""},
      {"  \n\t\nA\n", "\n\nA\n"},
      {"", ""},
      {"A=1;\n\0SERVER=x;\n"sv, "A=1;\n"},
      {"\xff\xfe" "A\x01;\n", "\xff\xfe" "A\x01;\n"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.text, normalise_license_text(c.content)) << "content: " << c.content;
}

TEST(LicenseText, RecognisesInlineText) {
  static const struct {
    const char* arg;
    bool is_text;
  } kCases[] = {
      {"SERVER=a;HOSTID=1;", true}, {"uuid=x", true},   {"/srv/HostId.lic", true},
      {"site-hostid", true},        {"/srv/site.lic", false}, {"UUI D", false},
      {"HOST ID", false},           {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.is_text, isLicenseString(c.arg)) << c.arg;
}

TEST(LicenseText, TrimsOnlySpacesTabsAndLineFeeds) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {{" \t\nA ", "A "}, {"\rA", "\rA"}, {"   ", ""}, {"A", "A"}};
  for (const auto& c : kCases) {
    std::string_view s(c.in);
    trimLeading(s);
    EXPECT_EQ(c.out, s) << '"' << c.in << '"';
  }
}

TEST(LicenseText, LooksUpValues) {
  static const struct {
    const char* data;
    const char* key;
    const char* value;  // nullptr: absent
  } kCases[] = {
      {"SERVER=lic1;\nPORT=27000;\n", "PORT=", "27000"},
      {"SUPPORT=1;\nPORT=27000;\n", "PORT=", "1"},
      {"SERVER=alpha\nPORT=27000;\n", "SERVER=", "alpha\nPORT=27000"},
      {"SERVER= lic1 ;\n", "SERVER=", " lic1 "},
      {"SERVER=;\n", "SERVER=", ""},
      {"server=lic1;\n", "SERVER=", nullptr},
      {"SERVER1=a 1 h;\n", "SERVER=", nullptr},
      {"", "PORT=", nullptr},
  };
  for (const auto& c : kCases) {
    const auto value = parse_value_to_check(c.data, c.key);
    if (c.value == nullptr) {
      EXPECT_FALSE(value) << c.data << " / " << c.key;
    } else {
      ASSERT_TRUE(value) << c.data << " / " << c.key;
      EXPECT_EQ(c.value, *value) << c.data << " / " << c.key;
    }
  }
}

TEST(LicenseText, KeyWithoutSemicolonIsReported) {
  const std::string data = "SERVER=a;\nPORT=27000\n";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_value_to_check(data, "PORT="));
  EXPECT_EQ("PORT= line must end with a colon!\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("SERVER=a;\nPORT=27000\n", data);
  EXPECT_EQ(parse_value_to_check(data, "SERVER="), parse_value_to_check(data, "SERVER="));
}

TEST(LicenseText, SplitsThreeServerEntries) {
  using Tokens = std::vector<std::string>;
  static const struct {
    const char* entry;
    Tokens tokens;
  } kCases[] = {
      {"lic1 27000 ABC v6", {"lic1", "27000", "ABC", "v6"}},
      {"   lic1    27000  ABC  ", {"lic1", "27000", "ABC"}},
      {"lic1 27000 ABC v4 extra more", {"lic1", "27000", "ABC", "v4"}},
      {"lic1\t27000 ABC\nv4", {"lic1\t27000", "ABC\nv4"}},
      {"lic1", {"lic1"}},
      {"", {}},
      {"    ", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.tokens, split_server_entry(c.entry)) << '"' << c.entry << '"';
}

TEST(LicenseText, ReadsFilesUpToTheLimit) {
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

TEST(LicenseText, UnreadablePathsAreNotFound) {
  for (const char* path : {"/nonexistent/site.lic", "/tmp"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(extract_data(path)) << path;
    EXPECT_EQ(std::string("License file '") + path + "' not found!\n",
              testing::internal::GetCapturedStderr());
  }
  EXPECT_FALSE(extract_data(nullptr));
}

TEST(LicenseText, InlineTextIsTakenAsItStands) {
  // Never opened, never normalised, never measured here.
  const std::string text = "# HostID=1\r\n  SERVER=x;" + std::string(MAX_BUFFER, 'y');
  const auto got = extract_data(text.c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(text, *got);
}

}  // namespace
