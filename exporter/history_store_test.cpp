/*
 * Tests the history file through real files: round trips, refusal of bad or foreign content, and
 * replacement on disk. Most tests build a StatusHistory from the made-up results of one_server,
 * save it, load it into a second history and compare the two by page, accessors or file content.
 * Tests that look at what lies beside the file work in a Folder of their own, while the others
 * mostly use a TempFile. Cases that need a device or another owner run only as root.
 */
#include "exporter/history_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/status_page.h"
#include "tests/temp_file.h"

namespace {

// A check of one server that either answered or refused. Its 0.0025 s is a whole 2500
// microseconds, so the rounding in the file does not change it and pages can be compared exactly.
LicenceCheck one_server(bool up) {
  LicenceCheck check;
  ServerCheck s;
  s.entry.host = "lic1";
  s.entry.port = "27000";
  s.port = "27000";
  s.queried = true;
  s.exchange.outcome = up ? Outcome::kEnded : Outcome::kRefused;
  s.exchange.code = up ? 0 : 111;
  s.exchange.response_seconds = 0.0025;
  s.up = up;
  check.servers = {s};
  return check;
}

// What the page shows of a history: the same after a round trip through the
// file as before it, but that a licence not queried since the restart
// says so rather than look served, until its next result.
TEST(HistoryStore, KeepsWhatThePageShows) {
  // cad goes down at 1000 and is back at 1060, which leaves a recovery as the last entry among the
  // failures; mesh is up from its first result.
  StatusHistory history;
  history.record("cad", one_server(false), 10, 1000, false);
  history.record("cad", one_server(true), 10, 1060, false);
  history.record("mesh", one_server(true), 10, 1060, false);
  // The file exists but is empty, which a save may replace.
  const TempFile file("");
  std::string error;
  const std::string config = "cad\t/lic/cad.lic\nmesh\t/lic/mesh.lic\n";
  ASSERT_TRUE(save_history(file.path(), history, config, error)) << error;
  StatusHistory restored;
  ASSERT_EQ(HistoryLoad::kLoaded, load_history(file.path(), config, restored, error)) << error;
  for (const char* name : {"cad", "mesh"}) {
    std::string before = status_page({name}, history, 1200, false);
    // The expected page is the old one with two texts changed. replace() throws when find() comes
    // back with npos, so a change of the page's wording fails here and does not go unnoticed.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"licence good", "licence unknown"},
          {">served<", ">not checked since the restart<"}})
      before.replace(before.find(from), from.size(), to);
    EXPECT_EQ(before, status_page({name}, restored, 1200, false)) << name;
  }
  restored.record("cad", one_server(true), 10, 1200, false);
  EXPECT_NE(std::string::npos, status_page({"cad"}, restored, 1200, false).find(">served<"));
  EXPECT_EQ(history.failures().size(), restored.failures().size());
  EXPECT_TRUE(restored.failures().back().recovery);
}

// A file that is missing, is not one, or was kept by another version is
// refused with why, and leaves the history alone.
TEST(HistoryStore, RefusesWhatItCannotTrust) {
  // The first case has no licences either, and shows that the format is judged before missing
  // keys. The licence x is not in the configuration, yet its -5 refuses the file. Of the last two,
  // 1e300 is not a whole number and stops in parse_history, while 18446744073709551615 is one and
  // is refused by the range check in load_history.
  static const struct {
    std::string content;
    std::string why;
  } kCases[] = {
      {"{\"format\": 2, \"config\": \"cad\\n\"}", ": written by another version"},
      {"not json", ": not a history file"},
      {"[]", ": not a history file"},
      {"{\"format\": 1, \"config\": \"cad\\n\", \"licences\": {\"x\": {\"checked\": -5}}, \"failures\": []}",
       ": not a history file ("},
      {"{\"format\": 1, \"config\": \"cad\\n\"}", ": not a history file ("},
      {"{\"format\": 1e300, \"config\": \"cad\\n\"}", ": not a history file"},
      {"{\"format\": 18446744073709551615, \"config\": \"cad\\n\"}", ": not a history file"},
  };
  for (const auto& c : kCases) {
    const TempFile other(c.content);
    StatusHistory target;
    // A record that is in none of the files: it would be gone if a refused load had replaced the
    // history.
    target.record("mine", one_server(false), 10, 5, false);
    std::string why;
    EXPECT_EQ(HistoryLoad::kUnusable, load_history(other.path(), "cad\n", target, why)) << c.content;
    // Only the start is compared, as the text in parentheses is the exception's own.
    EXPECT_EQ(other.path() + c.why, why.substr(0, other.path().size() + c.why.size())) << why;
    EXPECT_NE(nullptr, target.find("mine")) << "the history was touched: " << c.content;
  }
  StatusHistory target;
  std::string why;
  // The folder is missing too, which gives the same ENOENT as a missing file.
  EXPECT_EQ(HistoryLoad::kMissing, load_history("/nonexistent/history.json", "cad\n", target, why));
  EXPECT_EQ("/nonexistent/history.json: cannot be read: No such file or directory", why);
}

// A licence added, removed or pointed at another file or tool costs the
// others nothing: each keeps its history and failures while its source
// stays.
TEST(HistoryStore, KeepsEachLicenceWhoseSourceStayed) {
  // Each licence goes down and comes back, so each has one failure and one recovery of its own.
  StatusHistory history;
  for (const char* name : {"cad", "mesh", "moved"}) {
    history.record(name, one_server(false), 10, 1000, false);
    history.record(name, one_server(true), 10, 1060, false);
  }
  const TempFile file("");
  std::string error;
  ASSERT_TRUE(save_history(file.path(), history, "cad\t/lic/cad.lic\nmesh\t/lic/mesh.lic\nmoved\t/lic/a.lic\n", error))
      << error;
  StatusHistory restored;
  // Only cad is named in both configurations with the same source. new has nothing in the file and
  // does not disturb the load.
  ASSERT_EQ(HistoryLoad::kLoaded,
            load_history(file.path(), "new\t/lic/new.lic\ncad\t/lic/cad.lic\nmoved\t/opt/tool\n", restored, error))
      << error;
  EXPECT_NE(nullptr, restored.find("cad"));
  EXPECT_EQ(nullptr, restored.find("mesh")) << "no longer configured";
  EXPECT_EQ(nullptr, restored.find("moved")) << "its source changed";
  // The failure and the recovery of cad; those of mesh and moved went with their licences.
  ASSERT_EQ(2U, restored.failures().size());
  for (const Failure& f : restored.failures()) EXPECT_EQ("cad", f.licence);
}

// An unusable file of ours is moved aside, never overwritten, each time to
// a name of its own.
TEST(HistoryStore, SetsAsideWhatItCannotUse) {
  // An array and not a pointer to a literal, as mkdtemp writes the name it chose into it.
  char name[] = "/tmp/seatwatch-aside-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(name));
  const std::string path = std::string(name) + "/history.json";
  std::vector<std::string> names;
  // Both rounds mostly fall within one second, so the second has to take the name with "-1" added.
  // If the clock moves on between them, the seconds differ and so do the names.
  for (int i = 0; i < 2; ++i) {
    std::ofstream(path) << "{\"format\": 2, \"n\": " << i << "}";
    std::string error;
    names.push_back(set_aside_history(path, error));
    ASSERT_FALSE(names.back().empty()) << error;
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ifstream kept(names.back());
    EXPECT_EQ("{\"format\": 2, \"n\": " + std::to_string(i) + "}",
              std::string(std::istreambuf_iterator<char>(kept), {}));
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(0U, names[0].find(path + ".unusable-"));
  std::string error;
  // The last round moved the file away, so there is nothing to rename: the error is not EEXIST,
  // and the loop ends at its first try.
  EXPECT_EQ("", set_aside_history(path, error));
  EXPECT_NE(std::string::npos, error.find("No such file or directory")) << error;
  std::filesystem::remove_all(name);
}

// Numbers out of range anywhere in the file: each refused, none converted.
TEST(HistoryStore, NumbersAreCheckedBeforeUse) {
  StatusHistory history;
  history.record("cad", one_server(false), 10, 1000, false);
  history.record("cad", one_server(true), 10, 1060, false);
  const TempFile kept("");
  std::string error;
  ASSERT_TRUE(save_history(kept.path(), history, "cad\n", error)) << error;
  std::ifstream in(kept.path());
  std::stringstream text;
  text << in.rdbuf();
  // Taken from a real save, so that each case differs from a file that loads in one value only.
  const nlohmann::json good = nlohmann::json::parse(text.str());
  // 1e300, 1.5 and 1e10 are floating point and fail as not whole where a whole number is due; 1e10
  // is written out as 10000000000.0. The -1 and the 4 are whole but just outside their ranges of 0
  // upwards and 0 to 3. For a response time 1e300 is finite, and fails for being above 86400.
  static const struct {
    const char* pointer;
    nlohmann::json value;
  } kCases[] = {
      {"/licences/cad/servers/0/since", 1e300},
      {"/licences/cad/servers/0/since", -1},
      {"/licences/cad/servers/0/since", 1.5},
      {"/licences/cad/servers/0/since", 18446744073709551615ULL},
      {"/licences/cad/checked", 1e300},
      {"/licences/cad/servers_up", 1e10},
      {"/licences/cad/servers_up", 4},
      {"/licences/cad/servers/0/seconds", 1e300},
      {"/licences/cad/servers/0/points/0", 1e300},
      {"/failures/0/when", -1e300},
  };
  for (const auto& c : kCases) {
    nlohmann::json bad = good;
    bad[nlohmann::json::json_pointer(c.pointer)] = c.value;
    const TempFile file(bad.dump());
    StatusHistory target;
    std::string why;
    EXPECT_EQ(HistoryLoad::kUnusable, load_history(file.path(), "cad\n", target, why)) << c.pointer << " " << c.value;
    // The parenthesis shows that the file parsed and that a value in it was refused.
    EXPECT_NE(std::string::npos, why.find(": not a history file (")) << why;
  }
}

// A folder of its own for each test, removed with what is in it.
class Folder {
 public:
  // When no folder can be made the path stays empty, and the destructor then has nothing to
  // remove.
  Folder() {
    char name[] = "/tmp/seatwatch-history-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~Folder() {
    // The form with an error code does not throw, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Sorted, since readdir promises no order and the tests compare whole lists. A folder that
  // cannot be opened gives an empty one.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* dir = opendir(path_.c_str());
    while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr)
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (dir != nullptr) closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whatever is at the path and is not a history file of this user's is
// someone's data: refused at every save and left as it was.
TEST(HistoryStore, LeavesAloneWhatIsNotItsOwn) {
  const bool root = geteuid() == 0;
  StatusHistory history;
  history.record("cad", one_server(true), 10, 1000, false);
  // The links are refused for being links, whatever they point at, so even a link to a good
  // history is. The configuration is not JSON at all; the other JSON is an object, but without a
  // "format".
  static const struct {
    const char* name;
    bool needs_root;
    std::string why;
  } kCases[] = {
      {"device", true, "not a regular file"},
      {"fifo", false, "not a regular file"},
      {"folder", false, "not a regular file"},
      {"link to a history", false, "a symbolic link"},
      {"link to nothing", false, "a symbolic link"},
      {"another user's history", true, "another user's file"},
      {"the configuration", false, "not a history file"},
      {"other JSON", false, "not a history file"},
  };
  for (const auto& c : kCases) {
    // Making a device and giving a file away need root, so these cases are passed over for other
    // users.
    if (c.needs_root && !root) continue;
    const Folder folder;
    const std::string path = folder.path() + "/history.json";
    const std::string name = c.name;
    std::string error;
    if (name == "device") {
      ASSERT_EQ(0, mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3))) << std::strerror(errno);
    } else if (name == "fifo") {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    } else if (name == "folder") {
      ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    } else if (name == "link to a history") {
      ASSERT_TRUE(save_history(folder.path() + "/elsewhere.json", history, "x\n", error)) << error;
      ASSERT_EQ(0, symlink("elsewhere.json", path.c_str()));
    } else if (name == "link to nothing") {
      ASSERT_EQ(0, symlink("nowhere.json", path.c_str()));
    } else if (name == "another user's history") {
      // A good history by its content, so that only its owner can be the reason for the refusal.
      ASSERT_TRUE(save_history(path, history, "x\n", error)) << error;
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    } else if (name == "the configuration") {
      std::ofstream(path) << "licences:\n  cad: /lic/cad.lic\n";
    } else {
      std::ofstream(path) << "{\"licences\": {}}\n";
    }
    struct stat before {};
    // lstat, here and after the save, so that a link is compared as itself and not as its target.
    ASSERT_EQ(0, lstat(path.c_str(), &before));
    const std::vector<std::string> names = folder.names();
    // Read only from a regular file: opening the FIFO would wait for a writer that never comes.
    const std::string text = S_ISREG(before.st_mode) ? content(path) : "";
    std::string why;
    EXPECT_FALSE(history_file_or_none(path, why)) << name;
    EXPECT_EQ(path + ": " + c.why + "; left as it is", why) << name;
    // A save has to refuse for the very reason the check gives, which shows that it asks the
    // check.
    EXPECT_FALSE(save_history(path, history, "cad\n", error)) << name;
    EXPECT_EQ(why, error) << name;
    struct stat after {};
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    // A rename over the path would bring another inode, even if content and mode were the same.
    EXPECT_EQ(before.st_ino, after.st_ino) << name;
    EXPECT_EQ(before.st_mode, after.st_mode) << name;
    EXPECT_EQ(before.st_uid, after.st_uid) << name;
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(text, content(path)) << name;
    }
    // cppcheck-suppress knownConditionTrueFalse ; the save may add a file between
    EXPECT_EQ(names, folder.names()) << name << ": a file was left beside it";
  }
}

// The file is replaced by a rename, never written in place: a crash or a
// full disk leaves the last whole file. A FIFO under the name an older
// version wrote its new file as does not hold the save.
TEST(HistoryStore, ReplacedWholeByARename) {
  const Folder folder;
  const std::string path = folder.path() + "/history.json";
  ASSERT_EQ(0, mkfifo((path + ".new").c_str(), 0600));
  StatusHistory first;
  first.record("cad", one_server(true), 10, 1000, false);
  std::string error;
  ASSERT_TRUE(save_history(path, first, "cad\n", error)) << error;
  const std::string old_text = content(path);
  // A second name for the first file. A rename over the path leaves this name with the old text,
  // whereas writing in place would show the new text under both.
  ASSERT_EQ(0, link(path.c_str(), (folder.path() + "/old").c_str()));
  StatusHistory second;
  second.record("cad", one_server(false), 10, 2000, false);
  ASSERT_TRUE(save_history(path, second, "cad\n", error)) << error;
  EXPECT_EQ(old_text, content(folder.path() + "/old")) << "the file was written in place";
  EXPECT_NE(old_text, content(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600U, st.st_mode & 0777U);
  // The FIFO is still there, and the saves left no other new file in the listing.
  EXPECT_EQ((std::vector<std::string>{"history.json", "history.json.new", "old"}), folder.names());
}

// Two exporters saving to one file: every save lands whole, and the file
// always reads back.
TEST(HistoryStore, TwoWritersEachReplaceTheFileWhole) {
  const Folder folder;
  const std::string path = folder.path() + "/history.json";
  // Atomic, as the writers and the reader use them at the same time.
  std::atomic<int> failed{0}, unreadable{0};
  std::atomic<bool> writing{true};
  // Both writers save with the configuration of cad alone. A file from the mesh writer therefore
  // loads with no licence in it, which still counts as loaded. Going up and down by turns makes
  // the saves differ.
  const auto writer = [&](const char* name) {
    StatusHistory history;
    for (int i = 0; i < 100; ++i) {
      history.record(name, one_server(i % 2 == 0), 10, 1000 + i, false);
      std::string error;
      if (!save_history(path, history, "cad\n", error)) ++failed;
    }
  };
  std::thread reader([&] {
    while (writing) {
      StatusHistory restored;
      std::string why;
      // Until the first save there is no file, so a missing one is not a fault. Any other result
      // would mean a file seen half written.
      if (load_history(path, "cad\n", restored, why) != HistoryLoad::kLoaded && why.find("No such file") == std::string::npos)
        ++unreadable;
    }
  });
  std::thread a(writer, "cad"), b(writer, "mesh");
  a.join();
  b.join();
  // Set only after both writers have ended, so that the reader runs beside them to the last save.
  // It is joined before the counts are judged.
  writing = false;
  reader.join();
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, unreadable);
  EXPECT_EQ(std::vector<std::string>{"history.json"}, folder.names());
}

// What is written reads back: a history past what a restart reads is not
// written, and the last file stays; one past the 1 MiB of a configuration
// file is.
TEST(HistoryStore, WritesNoMoreThanItReadsBack) {
  const Folder folder;
  const std::string path = folder.path() + "/history.json";
  StatusHistory large;
  std::string config;
  // Each name is in the file twice, as a licence and in the configuration: 4 times 700000 is
  // 2800000 bytes, past 1 MiB and well below the 8 MiB limit.
  for (const char c : {'a', 'b'}) {
    large.record(std::string(700000, c), one_server(true), 10, 1000, false);
    config += std::string(700000, c) + "\t\n";
  }
  std::string error;
  ASSERT_TRUE(save_history(path, large, config, error)) << error;
  StatusHistory restored;
  ASSERT_EQ(HistoryLoad::kLoaded, load_history(path, config, restored, error)) << error;
  EXPECT_EQ(2U, restored.licences().size());
  const std::string kept = content(path);
  StatusHistory huge;
  // Thirteen names of 700000 bytes are 9100000 bytes, more than the 8388608 allowed before
  // anything else is counted.
  for (char c = 'a'; c < 'a' + 13; ++c) huge.record(std::string(700000, c), one_server(true), 10, 1000, false);
  EXPECT_FALSE(save_history(path, huge, "cad\n", error));
  EXPECT_NE(std::string::npos, error.find("a restart reads back")) << error;
  EXPECT_EQ(kept, content(path));
}

}  // namespace

namespace {

// A followed log's place and counts come back as they went, for the
// licences configured with the same source; one that does not read is
// left out, not the file.
TEST(HistoryStore, KeepsEachLogsPlaceAndCounts) {
  LogSnapshot cad;
  cad.id = "0123456789abcdef";
  // The last number is the largest that 64 unsigned bits hold: read as signed or by way of a
  // double it would not come back the same.
  cad.position = {64769, 1234567, 42, 18446744073709551615ULL};
  LogFeature feature;
  feature.feature = "CAD";
  feature.version = "2026.1";
  feature.checkouts = 7;
  feature.denials = 2;
  feature.held = 3;
  feature.buckets[3] = 4;
  feature.sessions = 4;
  feature.session_seconds = 9000;
  feature.user_denials = {{"bob", 2}};
  feature.last_denial = 1767603600;
  feature.last_denial_user = "bob";
  feature.last_denial_reason = "every seat taken";
  cad.reader.figures.features.push_back(feature);
  cad.reader.figures.rule_lines = {1, 2, 3};
  cad.reader.figures.last_event = 1767603660;
  cad.reader.open.push_back({0, {"CAD", "2026.1", "ann", "h1", 3, 1767600000, std::nullopt, LogEvent::kNone}, "#7"});
  cad.reader.day = std::array<int, 3>{2026, 1, 5};
  cad.reader.last_seconds = 32460;
  cad.refused = {{1767603600, 0, "bob"}, {1767603660, 0, ""}};
  // As good a snapshot as that of cad, so only the configuration can be why it is left out.
  LogSnapshot gone = cad;
  const TempFile file("");
  std::string error;
  const std::string config = "cad\t/lic/cad.lic\ngone\t/lic/gone.lic\n";
  // The history itself is empty: logs are matched by the configuration's lines, not by the
  // licences in the file.
  ASSERT_TRUE(save_history(file.path(), StatusHistory(), config, error, {{"cad", cad}, {"gone", gone}})) << error;
  StatusHistory restored;
  std::map<std::string, LogSnapshot> logs;
  ASSERT_EQ(HistoryLoad::kLoaded, load_history(file.path(), "cad\t/lic/cad.lic\n", restored, error, &logs)) << error;
  ASSERT_EQ(logs.size(), 1U);
  // Compared in the form the file holds, so whatever is written of a snapshot is covered.
  EXPECT_EQ(log_snapshot_json(logs.at("cad")), log_snapshot_json(cad));
  // Values out of range make that snapshot none.
  for (const auto& [pointer, value] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"/position/2", -1}, {"/features/0/checkouts", "7"}, {"/open/0/feature", 5}, {"/day", {2026, 1}},
           {"/refused/0/1", 1}, {"/refused/1", {1767603660, 0}}}) {
    // A fresh copy each time, with one thing wrong: a number below 0, a count given as text,
    // feature 5 where there is only one, a day of two parts or a refusal of two.
    nlohmann::json j = log_snapshot_json(cad);
    j[nlohmann::json::json_pointer(pointer)] = value;
    EXPECT_FALSE(log_snapshot_from(j)) << pointer;
  }
  // A snapshot kept before the page's refusals were goes on counting.
  nlohmann::json older = log_snapshot_json(cad);
  // A missing key reads as no refusals, where a malformed entry under it, as above, costs the
  // whole snapshot.
  older.erase("refused");
  const auto read = log_snapshot_from(older);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->refused.empty());
  EXPECT_EQ(read->reader.figures.features.size(), 1U);
}

}  // namespace
