/*
 * Checks the licence configuration from both ends: texts that must parse, with the values they
 * give, and texts that must be refused, with the exact message. Most of it hands text straight to
 * the parser under a made-up path, so no file is needed. The last test writes a real configuration
 * and rules file into a temporary folder, because there the question is which of the two a format
 * is taken from. Messages are compared whole, so a change of wording, line or key in the parser
 * must be made here too.
 */
#include "rules/licence_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// One text holds the three ways to write a licence: a path alone, a block map and a map in braces.
// The path given to the parser need not exist; it only sets the folder for relative paths.
TEST(LicenceConfig, GoodFiles) {
  const std::string text =
      "licences:\n"
      "  site-a: /opt/lic/site-a.lic\n"
      "  cad:\n"
      "    path: cad.lic\n"
      "    port: 27010\n"
      "    expect: [\"vendor daemon up\", seats]\n"
      "  x_1.2: {path: /x.lic, port: http, interval: 5m, labels: {vendor: acme, cost_centre: 4711, _x: \"a b\"}}\n";
  std::string error;
  const auto config = parse_licence_config(text, "/etc/seatwatch/exporter.yml", error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(3U, config->licences.size());
  // Label values are kept as text, so the unquoted 4711 comes back as "4711". "_x" is allowed
  // because only a double underscore at the start is reserved.
  EXPECT_EQ((std::map<std::string, std::string>{{"vendor", "acme"}, {"cost_centre", "4711"}, {"_x", "a b"}}),
            config->licences[2].labels);
  EXPECT_TRUE(config->licences[1].labels.empty());
  // 5m is 5 * 60 seconds.
  EXPECT_EQ(300, config->licences[2].interval);
  // A key left out leaves the field at its default, and 0 means that no interval was given.
  EXPECT_EQ(0, config->licences[1].interval);
  EXPECT_EQ("site-a", config->licences[0].name);
  EXPECT_EQ("/opt/lic/site-a.lic", config->licences[0].path);
  EXPECT_FALSE(config->licences[0].port);
  EXPECT_EQ("/etc/seatwatch/cad.lic", config->licences[1].path) << "relative to the file's folder";
  // value_or makes a missing port fail the comparison, where reading an empty optional would be
  // undefined. The port is compared as text because the parser keeps it as it was written.
  EXPECT_EQ("27010", config->licences[1].port.value_or(""));
  EXPECT_EQ((std::vector<std::string>{"vendor daemon up", "seats"}), config->licences[1].expect);
  // A service's name is kept, not turned into its number.
  EXPECT_EQ("http", config->licences[2].port.value_or(""));
  // Compares addresses: `find` must give the element of the vector itself, not a copy of it.
  EXPECT_EQ(&config->licences[1], config->find("cad"));
  // Names are matched whole and not read as paths, so this does not lead to "cad".
  EXPECT_EQ(nullptr, config->find("../cad"));
  // With the key there, an empty value or an empty map is a valid way to watch nothing. The same
  // file without the key is refused, as the last cases of the bad files show.
  for (const char* empty : {"licences:\n", "licences: {}\n", "# none yet\nlicences:\n"}) {
    const auto none = parse_licence_config(empty, "e.yml", error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->licences.empty());
  }
}

// In "cad" the env stands before the command on purpose: the parser must carry it over when the
// argument list arrives. "sim" gives its timeout as a bare number and leaves out what is optional.
TEST(LicenceConfig, CommandLicences) {
  const std::string text =
      "licences:\n"
      "  cad:\n"
      "    env: {VENDOR_LICENSE_FILE: 27000@lichost}\n"
      "    command: [/opt/vendor/statustool, -a, -c, '27000@lichost']\n"
      "    format: vendor-a\n"
      "    timeout: 1m30s\n"
      "    min_interval: 500ms\n"
      "  sim:\n"
      "    command: [statustool]\n"
      "    format: vendor-a\n"
      "    timeout: 7\n";
  std::string error;
  const auto config = parse_licence_config(text, "/etc/seatwatch/exporter.yml", error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(2U, config->licences.size());
  const WatchedLicence& cad = config->licences[0];
  // An ASSERT, since the lines after it read through the optional.
  ASSERT_TRUE(cad.command);
  // Each item of the list is one argument, in the file's order; nothing is split or joined.
  EXPECT_EQ((std::vector<std::string>{"/opt/vendor/statustool", "-a", "-c", "27000@lichost"}), cad.command->argv);
  // Fails if reading `command` throws away the variables read before it.
  ASSERT_EQ(1U, cad.command->env.size());
  EXPECT_EQ("VENDOR_LICENSE_FILE", cad.command->env[0].first);
  EXPECT_EQ("27000@lichost", cad.command->env[0].second);
  // No path is filled in for a command, not even the configuration's folder.
  EXPECT_EQ("", cad.path);
  // 1m30s is 1 * 60 + 30 * 1.
  EXPECT_DOUBLE_EQ(90, cad.timeout);
  // 500 * 0.001. Were "m" tried before "ms", a lone "s" would be left over and the text refused.
  EXPECT_DOUBLE_EQ(0.5, cad.min_interval);
  // A number without a unit is in seconds.
  EXPECT_DOUBLE_EQ(7, config->licences[1].timeout);
  EXPECT_DOUBLE_EQ(0, config->licences[1].min_interval);
}

TEST(LicenceConfig, BadFilesNameTheLineAndTheKey) {
  // The durations each fail in their own way. In "1m30" and "10s5" the last number has no unit, in
  // "10 s" a space stands where the unit should, "30s1m" and "500ms1s" go up in size, "1s1s"
  // repeats a unit, "s" has no number, and "2h" is well formed but 7200 is over 3600. "0s" is a
  // good duration and is refused only by the timeout's own rule, hence its other message.
  static const struct {
    // A C string, so a NUL written into a case would end its text there.
    const char* text;
    // Begins with "x.yml", the path the loop below passes to the parser; the two must be changed
    // together.
    const char* error;
  } kCases[] = {
      {"licenses:\n  a: /a.lic\n", "x.yml:1: unknown key 'licenses'"},
      {"licences:\n  a: /a.lic\n  b: /b.lic\n  a: /c.lic\n", "x.yml:4: licences: duplicate name 'a'"},
      {"licences:\n  a: /a.lic\nlicences:\n  a: /b.lic\n", "x.yml:3: duplicate key 'licences'"},
      {"licences:\n  a b: /a.lic\n",
       "x.yml:2: licences: name 'a b' may hold only letters, digits, '_', '.' and '-'"},
      {"licences:\n  a:\n    path: /a.lic\n    prot: 1\n", "x.yml:4: licences.a: unknown key 'prot'"},
      {"licences:\n  a:\n    path: /a.lic\n    port: 70000\n",
       "x.yml:4: licences.a.port: '70000' is not a port from 1 to 65535 or a known service"},
      {"licences:\n  a:\n    path: /a.lic\n    port: nosuchservice\n",
       "x.yml:4: licences.a.port: 'nosuchservice' is not a port from 1 to 65535 or a known service"},
      {"licences:\n  a:\n    path: /a.lic\n    expect: vendor\n",
       "x.yml:4: licences.a.expect: must be a list of texts"},
      {"licences:\n  a:\n    path: /a.lic\n    expect: [[x]]\n",
       "x.yml:4: licences.a.expect: must be a list of texts"},
      {"licences:\n  a:\n    port: 1\n", "x.yml:3: licences.a: no path"},
      {"licences:\n  a: [/a.lic]\n",
       "x.yml:2: licences.a: must be a path or a map with path, port, expect and format, or command and format"},
      {"licences:\n  a:\n    command: statustool -a\n    format: f\n",
       "x.yml:3: licences.a.command: must be a list: the program, then each argument (no shell runs it)"},
      {"licences:\n  a:\n    command: []\n    format: f\n",
       "x.yml:3: licences.a.command: must be a list: the program, then each argument (no shell runs it)"},
      {"licences:\n  a:\n    command: ['', -a]\n    format: f\n", "x.yml:3: licences.a.command: the program is empty"},
      {"licences:\n  a:\n    command: [statustool]\n", "x.yml:3: licences.a: a command needs a format to read its report"},
      {"licences:\n  a:\n    command: [statustool]\n    path: /a.lic\n    format: f\n",
       "x.yml:3: licences.a: both path and command: a licence is one or the other"},
      {"licences:\n  a:\n    command: [statustool]\n    port: 27000\n    format: f\n",
       "x.yml:3: licences.a: port is for a licence file, not a command"},
      {"licences:\n  a:\n    env: {LM_FILE: /x}\n    format: f\n",
       "x.yml:3: licences.a: env, timeout and min_interval are for a command: no command"},
      {"licences:\n  a:\n    path: /a.lic\n    min_interval: 30s\n",
       "x.yml:3: licences.a: timeout and min_interval are for a command: no command"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    env: {1X: y}\n",
       "x.yml:5: licences.a.env: '1X' is not a variable's name"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    env: {X: [y]}\n",
       "x.yml:5: licences.a.env.X: must be a text"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 10 s\n",
       "x.yml:5: licences.a.timeout: '10 s' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 2h\n",
       "x.yml:5: licences.a.timeout: '2h' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 1.2.3s\n",
       "x.yml:5: licences.a.timeout: '1.2.3s' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 1m30\n",
       "x.yml:5: licences.a.timeout: '1m30' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 10s5\n",
       "x.yml:5: licences.a.timeout: '10s5' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 30s1m\n",
       "x.yml:5: licences.a.timeout: '30s1m' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 1s1s\n",
       "x.yml:5: licences.a.timeout: '1s1s' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 500ms1s\n",
       "x.yml:5: licences.a.timeout: '500ms1s' is not a duration of at most 3600 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    timeout: 0s\n",
       "x.yml:5: licences.a.timeout: must be more than 0"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    min_interval: s\n",
       "x.yml:5: licences.a.min_interval: 's' is not a duration of at most 86400 s (write 10s, 2m or 500ms)"},
      {"licences:\n  a:\n    path: /a.lic\n    log: /a.log\n", "x.yml:3: licences.a: a log needs a log_format to read it"},
      {"licences:\n  a:\n    path: /a.lic\n    log_format: f\n",
       "x.yml:3: licences.a: log_format names how a log reads: no log"},
      {"licences:\n  a:\n    path: /a.lic\n    log_from: start\n", "x.yml:3: licences.a: log_from is for a log: no log"},
      {"licences:\n  a:\n    path: /a.lic\n    log: /a.log\n    log_format: f\n    log_from: begin\n",
       "x.yml:6: licences.a.log_from: 'begin' is neither start nor end"},
      {"licences:\n  a:\n    path: /a.lic\n    log: ''\n", "x.yml:4: licences.a.log: an empty path"},
      {"licences:\n  a:\n    log: /a.log\n    log_format: f\n    port: 1\n",
       "x.yml:3: licences.a: port, expect, format and interval are for a licence file or a command: no path"},
      {"licences:\n  a:\n    log: /a.log\n    log_format: f\n    format: f\n",
       "x.yml:3: licences.a: port, expect, format and interval are for a licence file or a command: no path"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: [acme]\n",
       "x.yml:4: licences.a.labels: must be a map of label names to values"},
      {"licences:\n  a:\n    path: /a.lic\n    labels:\n",
       "x.yml:4: licences.a.labels: must be a map of label names to values"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {cost-centre: x}\n",
       "x.yml:4: licences.a.labels: 'cost-centre' is not a label's name (letters, digits and '_', not first a digit or \"__\")"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {1site: x}\n",
       "x.yml:4: licences.a.labels: '1site' is not a label's name (letters, digits and '_', not first a digit or \"__\")"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {__name__: x}\n",
       "x.yml:4: licences.a.labels: '__name__' is not a label's name (letters, digits and '_', not first a digit or \"__\")"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {\"b\\u00e9\": x}\n",
       "x.yml:4: licences.a.labels: 'b\u00e9' is not a label's name (letters, digits and '_', not first a digit or \"__\")"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {user: x}\n",
       "x.yml:4: licences.a.labels: 'user' is a label seatwatch gives its series itself"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {instance: x}\n",
       "x.yml:4: licences.a.labels: 'instance' is a label seatwatch gives its series itself"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {vendor: ''}\n", "x.yml:4: licences.a.labels.vendor: an empty value"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {vendor: [x]}\n", "x.yml:4: licences.a.labels.vendor: must be a text"},
      {"licences:\n  a:\n    path: /a.lic\n    labels: {vendor: x, vendor: y}\n",
       "x.yml:4: licences.a.labels: duplicate key 'vendor'"},
      {"licences:\n  a:\n    log: /a.log\n    log_format: f\n    interval: 5m\n",
       "x.yml:3: licences.a: port, expect, format and interval are for a licence file or a command: no path"},
      {"licences:\n  a:\n    command: [t]\n    format: f\n    interval: 5m\n    min_interval: 1m\n",
       "x.yml:3: licences.a: interval and min_interval: a licence queried in the background is never queried by a scrape"},
      {"licences:\n  a:\n    path: /a.lic\n    interval: 500ms\n", "x.yml:4: licences.a.interval: must be 1s or more"},
      {"licences:\n  a:\n    path: /a.lic\n    interval: 2d\n",
       "x.yml:4: licences.a.interval: '2d' is not a duration of at most 86400 s (write 10s, 2m or 500ms)"},
      {"licences: /a.lic\n", "x.yml:1: licences: must be a map of names to licences"},
      {"- a\n", "x.yml:1: must be a map with the key 'licences'"},
      {"licences:\n  a: [/a.lic\n", "x.yml:3: end of sequence flow not found"},
      {"", "x.yml:1: no key 'licences': write 'licences: {}' to watch nothing"},
      {"# nothing\n", "x.yml:1: no key 'licences': write 'licences: {}' to watch nothing"},
      {"{}\n", "x.yml:1: no key 'licences': write 'licences: {}' to watch nothing"},
  };
  // EXPECT and not ASSERT inside, so that one wrong message does not hide the cases after it. The
  // text is printed with a failure, as the cases have no names.
  for (const auto& c : kCases) {
    // New for each case, so a message left from the one before cannot make this one pass.
    std::string error;
    EXPECT_FALSE(parse_licence_config(c.text, "x.yml", error)) << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
  std::string error;
  // Fails at the read, before any parsing, so the message has a path but no line. The default
  // rules file is not reached.
  EXPECT_FALSE(load_licence_config("/nonexistent/exporter.yml", error));
  EXPECT_EQ("/nonexistent/exporter.yml: cannot be read: No such file or directory", error);
}

// Runs the whole load against real files. "table" reads reports and "daemon" reads logs, both in
// the rules file, while "own" stands in the configuration itself. The cases cover where a format
// is found and whether it is of the kind that the key asks for.
TEST(LicenceConfig, FormatsAreFoundInTheFileThenInTheRules) {
  // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
  char folder[] = "/tmp/seatwatch-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  // The order matters: `config` and `rules` are built from `dir`, which must come first.
  const std::string dir = folder, config = dir + "/exporter.yml", rules = dir + "/rules.yml";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before anything loads it. C++ turns "\\w" into \w, and YAML's single quotes leave the
  // backslash alone.
  std::ofstream(rules) << "formats:\n  table:\n    rules: [{name: r, pattern: '^(?P<feature>\\w+) (?P<used>\\d+)$'}]\n"
                           "  daemon:\n    rules: [{name: d, event: denied, pattern: '^(?P<feature>\\w+) refused$'}]\n";
  const std::string own = "formats:\n  own:\n    rules: [{name: o, pattern: '^(?P<feature>\\w+)=(?P<used>\\d+)$'}]\n";
  // An empty `error` marks a case that must load. Cases with "missing.yml" show when the rules
  // file is opened: harmless if the format is the file's own, an error at the licence's line if
  // not. For "tabel" the message offers only "table", since "daemon" could not read a report
  // anyway.
  const struct {
    std::string text, rules_file, error;
  } kCases[] = {
      {own + "licences:\n  a: {path: /a.lic, format: own}\n  b: {path: /b.lic, format: table}\n", rules, ""},
      // No licence needs the rules file: it is not read.
      {own + "licences:\n  a: {path: /a.lic, format: own}\n", dir + "/missing.yml", ""},
      {"licences:\n  a: {path: /a.lic, format: table}\n", dir + "/missing.yml",
       config + ":2: licences.a.format: " + dir + "/missing.yml: cannot be read: No such file or directory"},
      {"licences:\n  a:\n    path: /a.lic\n    format: tabel\n", rules,
       config + ":4: licences.a.format: no format 'tabel' in " + rules + " (it has: table)"},
      // A log's format, in either file, reads no report.
      {"licences:\n  a: {path: /a.lic, format: daemon}\n", rules,
       config + ":2: licences.a.format: format 'daemon' in " + rules + " reads a log, not a report"},
      {"formats:\n  mine:\n    rules: [{name: m, event: ignore, pattern: x}]\nlicences:\n  a: {path: /a.lic, format: mine}\n",
       rules, config + ":5: licences.a.format: format 'mine' in " + config + " reads a log, not a report"},
      // And a licence's log its log format, not a report's.
      {"licences:\n  a: {path: /a.lic, format: table, log: a.log, log_format: daemon}\n", rules, ""},
      // Or the log alone.
      {"licences:\n  a: {log: a.log, log_format: daemon}\n", rules, ""},
      {"licences:\n  a: {path: /a.lic, log: a.log, log_format: table}\n", rules,
       config + ":2: licences.a.log_format: format 'table' in " + rules + " reads a report, not a log"},
  };
  for (const auto& c : kCases) {
    // Opening the stream empties the file, so each case replaces the configuration of the one
    // before.
    std::ofstream(config) << c.text;
    std::string error;
    const auto loaded = load_licence_config(config, error, c.rules_file);
    // Also checked for the good cases, where `error` must still be empty after the load.
    EXPECT_EQ(c.error, error) << c.text;
    // A case that should fail ends here; the rest reads the configuration, which only a good case
    // has.
    if (!c.error.empty()) continue;
    ASSERT_TRUE(loaded) << c.text;
    for (const WatchedLicence& licence : loaded->licences) {
      // Holds for these cases because each licence with a path also names a format. A new case
      // with a path and no format would need another check.
      EXPECT_EQ(licence.log_only(), !licence.report_format) << licence.name;
      if (licence.report_format) {
        // The format found must carry the name that was asked for, whichever of the two files it
        // came from.
        EXPECT_EQ(licence.format, licence.report_format->name);
      }
      if (licence.log.empty()) continue;
      EXPECT_EQ(licence.log, dir + "/a.log");  // from the configuration's folder
      // Checked before the name is read through the pointer. A licence with a log must have its
      // format resolved, whether or not it also has a report format.
      ASSERT_TRUE(licence.log_reading);
      // The good cases name no other log format.
      EXPECT_EQ(licence.log_reading->name, "daemon");
    }
  }
  // rmdir removes only an empty folder, so both files go first; "missing.yml" was never made.
  for (const std::string& file : {config, rules}) std::remove(file.c_str());
  rmdir(folder);
}

}  // namespace
