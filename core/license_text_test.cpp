/*
 * Checks how licence text is cleaned, searched, split and turned into server entries, and how
 * licence files are read. The text functions run mainly over tables that pair an input with its
 * expected result, and a failing row names its input. The last two tests work on real pipes, links
 * and FIFOs, since what matters there is whether a read waits, not only what it returns.
 */
#include "core/license_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "tests/temp_file.h"

namespace {

using namespace std::string_view_literals;

// Text is cut at runs of CR and LF before blanks are trimmed, so empty lines vanish in the run
// while a line of blanks survives as an empty one: "  \n\t\nA\n" keeps two line feeds before A.
TEST(LicenseText, NormalisesLinesAndDropsComments) {
  static const struct {
    // A view rather than a C string, so that the row with a NUL byte reaches the function whole:
    // its sv suffix keeps the bytes after the NUL, which must then be dropped.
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

// The words match anywhere in the argument, so a path such as /srv/HostId.lic counts as text,
// while a blank inside the word defeats the match.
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

// The key is found wherever it first occurs, even inside a longer one: PORT= matches within
// SUPPORT=1; and gives 1, not 27000. SERVER1= does not match SERVER=, as the digit comes before
// the equals sign.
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
    const auto value = parse_value_to_check(c.data, c.key).value;
    if (c.value == nullptr) {
      EXPECT_FALSE(value) << c.data << " / " << c.key;
    } else {
      ASSERT_TRUE(value) << c.data << " / " << c.key;
      EXPECT_EQ(c.value, *value) << c.data << " / " << c.key;
    }
  }
}

TEST(LicenseText, KeyWithoutSemicolonIsNoted) {
  const std::string data = "SERVER=a;\nPORT=27000\n";
  // The missing semicolon is reported in the result alone; the lookup must write nothing to
  // standard error.
  testing::internal::CaptureStderr();
  const Lookup port = parse_value_to_check(data, "PORT=");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(port.value);
  EXPECT_TRUE(port.unterminated);
  EXPECT_FALSE(parse_value_to_check(data, "IP=").unterminated);
  EXPECT_EQ("SERVER=a;\nPORT=27000\n", data);
  EXPECT_EQ(parse_value_to_check(data, "SERVER=").value, parse_value_to_check(data, "SERVER=").value);
}

// An unterminated key counts as having no value. In the fifth row SERVER=x lacks its semicolon, so
// the text is taken as a three-server one and SERVER= is noted; in the third, the missing port
// gives kNoPort, yet the entry is still returned with its host.
TEST(LicenseText, DescribesTheServers) {
  using Keys = std::vector<std::string>;
  struct Entry {
    int number;
    const char* host;  // nullptr: absent
    const char* port;
    const char* ipversion;
    // Also stands in for the host identifier, which is not compared itself: SERVER2=b 2; has two
    // of the three tokens needed, so it is false.
    bool complete;
  };
  static const struct {
    std::string text;
    bool is_inline;
    Licence::Kind kind;
    Licence::Error error;
    std::vector<Entry> entries;
    Keys unterminated;
  } kCases[] = {
      {"SERVER=a;\nPORT=1;\nIP=v6;\n", false, Licence::Kind::kSingle, Licence::Error::kNone,
       {{0, "a", "1", "v6", true}}, {}},
      {"SERVER=a;\nPORT=1;\n", false, Licence::Kind::kSingle, Licence::Error::kNone,
       {{0, "a", "1", nullptr, true}}, {}},
      {"SERVER=a;\nSEATS=4\nIP=v4\n", false, Licence::Kind::kSingle, Licence::Error::kNoPort,
       {{0, "a", nullptr, nullptr, false}}, {"SEATS=", "IP="}},
      {"SERVER1=a 1 H1 v6;\nSERVER2=b 2;\nSERVER3=c 3 H3\n", false, Licence::Kind::kThree,
       Licence::Error::kNone,
       {{1, "a", "1", "v6", true}, {2, "b", "2", "v4", false}, {3, nullptr, nullptr, "v4", false}},
       {"SERVER3="}},
      {"SERVER1=a 1 H1;\nSERVER=x\n", false, Licence::Kind::kThree, Licence::Error::kNone,
       {{1, "a", "1", "v4", true}, {2, nullptr, nullptr, "v4", false},
        {3, nullptr, nullptr, "v4", false}},
       {"SERVER="}},
      {"HOSTID=1;SERVER=a;PORT=1;", true, Licence::Kind::kSingle, Licence::Error::kNone,
       {{0, "a", "1", nullptr, true}}, {}},
      {"HOSTID=1;SERVER=a;PORT=1;" + std::string(MAX_BUFFER, ' '), true, Licence::Kind::kSingle,
       Licence::Error::kInlineTooLong, {}, {}},
      // A file's text may be one line feed longer than the limit.
      {"SERVER=a;PORT=1;" + std::string(MAX_BUFFER, ' '), false, Licence::Kind::kSingle,
       Licence::Error::kNone, {{0, "a", "1", nullptr, true}}, {}},
  };
  // Building a std::string from a null pointer is undefined, so absence is turned into an empty
  // optional first.
  const auto opt = [](const char* s) {
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
  };
  for (const auto& c : kCases) {
    const Licence licence = describe_licence(c.text, c.is_inline);
    // Two rows are padded with MAX_BUFFER spaces, too long to print.
    const std::string name = c.text.substr(0, 60);
    EXPECT_EQ(c.kind, licence.kind) << name;
    EXPECT_EQ(c.error, licence.error) << name;
    EXPECT_EQ(c.unterminated, licence.unterminated) << name;
    // A mismatch ends the test here, since the loop below indexes both lists up to the expected
    // size.
    ASSERT_EQ(c.entries.size(), licence.entries.size()) << name;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const ServerEntry& got = licence.entries[i];
      EXPECT_EQ(c.entries[i].number, got.number) << name;
      EXPECT_EQ(opt(c.entries[i].host), got.host) << name;
      EXPECT_EQ(opt(c.entries[i].port), got.port) << name;
      EXPECT_EQ(opt(c.entries[i].ipversion), got.ipversion) << name;
      EXPECT_EQ(c.entries[i].complete, got.complete()) << name;
    }
  }
}

// Only the space separates, so "lic1\t27000 ABC\nv4" gives two tokens, and a fifth token is
// dropped.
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

TEST(LicenseText, ReadingUnderADeadline) {
  // A pipe whose writer never writes nor closes: the read gives up in time.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Opening this name opens the pipe's read end anew, so a reader that takes a path can be tried
  // on a pipe. fds[1] stays open, so no end of file arrives.
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  const auto start = Clock::now();
  const LicenceRead read = read_licence(path.c_str(), start + std::chrono::milliseconds(200));
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(LicenceRead::Status::kTimedOut, read.status);
  // The deadline counts from start, so a shorter wait would mean giving up early; the upper bound
  // leaves 0.3 s for scheduling.
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 0.5);
  // What was written before the writer closed is read whole.
  const std::string text = "SERVER=a;\nPORT=1;\n";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
  // Closing the last write end gives the reader its end of file. fds[0] stays open until after the
  // read, as it keeps both the name in /proc and the buffered bytes alive.
  close(fds[1]);
  const LicenceRead done = read_licence(path.c_str(), Clock::now() + std::chrono::seconds(5));
  close(fds[0]);
  EXPECT_EQ(LicenceRead::Status::kOk, done.status);
  EXPECT_EQ(text, done.text);
}

// Only what cannot wait is read on the spot; the rest is left to a reader
// that can be abandoned. The file opened is judged, however it was named.
TEST(LicenseText, LocalRegularFilesAreReadAtOnce) {
  const TempFile file("SERVER=lic1;\nPORT=27000;\n");
  const std::string link = file.path() + ".link", fifo = file.path() + ".fifo";
  ASSERT_EQ(0, symlink(file.path().c_str(), link.c_str()));
  // A link is followed from the cache only when that need not update its
  // access time, which a link just made needs as soon as the clock ticks:
  // give it an access time later than its other times, as a link in use has.
  timespec times[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The third name takes a detour through the parent folder; substr(5) drops "/tmp/", so the
  // temporary file has to be in /tmp.
  for (const std::string& name : {file.path(), link, "/tmp/../tmp/" + file.path().substr(5)}) {
    // A lookup from the cache alone gives up when a rename or a mount
    // anywhere on the machine races it, as other tests' do: ask again.
    std::optional<LicenceRead> read;
    for (int i = 0; i < 100 && !read; ++i) read = read_local_licence_file(name.c_str());
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(LicenceRead::Status::kOk, read->status);
    EXPECT_EQ(read_licence_file(file.path().c_str()).text, read->text);
  }
  const auto missing = read_local_licence_file("/tmp/seatwatch-no-such-file.lic");
  if (missing) {  // else the name was not in the lookup cache, which is no error
    EXPECT_EQ(LicenceRead::Status::kUnreadable, missing->status);
    EXPECT_EQ(ENOENT, missing->error);
  }
  // /proc/self/status has the mode of a regular file, so its type alone would not exclude it. No
  // retry is needed here, as a lookup that gives up also returns nothing.
  for (const std::string& other : {fifo, std::string("/proc/self/status"), std::string("/dev/null")})
    EXPECT_FALSE(read_local_licence_file(other.c_str())) << other;
  std::remove(link.c_str());
  std::remove(fifo.c_str());
}

}  // namespace
