#include "exporter/history_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/temp_file.h"

namespace {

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
// file as before it.
TEST(HistoryStore, KeepsWhatThePageShows) {
  StatusHistory history;
  history.record("cad", one_server(false), 10, 1000, false);
  history.record("cad", one_server(true), 10, 1060, false);
  history.record("mesh", one_server(true), 10, 1060, false);
  const TempFile file("");
  std::string error;
  ASSERT_TRUE(save_history(file.path(), history, "cad\t/lic/cad.lic\n", error)) << error;
  StatusHistory restored;
  ASSERT_TRUE(load_history(file.path(), "cad\t/lic/cad.lic\n", restored, error)) << error;
  for (const char* name : {"cad", "mesh"})
    EXPECT_EQ(status_page({name}, history, 1200, false), status_page({name}, restored, 1200, false))
        << name;
  EXPECT_EQ(history.failures().size(), restored.failures().size());
  EXPECT_TRUE(restored.failures().back().recovery);
}

// A file that is missing, is not one, or was kept for another configuration
// or by another version is refused with why, and leaves the history alone.
TEST(HistoryStore, RefusesWhatItCannotTrust) {
  StatusHistory history;
  history.record("cad", one_server(true), 10, 1000, false);
  const TempFile kept("");
  std::string error;
  ASSERT_TRUE(save_history(kept.path(), history, "cad\n", error)) << error;
  static const struct {
    std::string content;  // none: the saved file
    const char* config;
    std::string why;
  } kCases[] = {
      {"", "other\n", ": kept for another configuration"},
      {"{\"format\": 2, \"config\": \"cad\\n\"}", "cad\n", ": written by another version"},
      {"not json", "cad\n", ": not a history file"},
      {"[]", "cad\n", ": not a history file"},
      {"{\"format\": 1, \"config\": \"cad\\n\", \"licences\": {\"x\": {\"checked\": -5}}, \"failures\": []}",
       "cad\n", ": not a history file ("},
      {"{\"format\": 1, \"config\": \"cad\\n\"}", "cad\n", ": not a history file ("},
  };
  for (const auto& c : kCases) {
    const TempFile other(c.content);
    const std::string& path = c.content.empty() ? kept.path() : other.path();
    StatusHistory target;
    target.record("mine", one_server(false), 10, 5, false);
    std::string why;
    EXPECT_FALSE(load_history(path, c.config, target, why)) << c.content;
    EXPECT_EQ(path + c.why, why.substr(0, path.size() + c.why.size())) << why;
    EXPECT_NE(nullptr, target.find("mine")) << "the history was touched: " << c.content;
  }
  StatusHistory target;
  std::string why;
  EXPECT_FALSE(load_history("/nonexistent/history.json", "cad\n", target, why));
  EXPECT_EQ("/nonexistent/history.json: cannot be read: No such file or directory", why);
}

}  // namespace
