#include "exporter_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExporterConfig, GoodFiles) {
  const std::string text =
      "licences:\n"
      "  site-a: /opt/lic/site-a.lic\n"
      "  cad:\n"
      "    path: cad.lic\n"
      "    port: 27010\n"
      "    expect: [\"vendor daemon up\", seats]\n"
      "  x_1.2: {path: /x.lic, port: http}\n";
  std::string error;
  const auto config = parse_exporter_config(text, "/etc/seatwatch/exporter.yml", error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(3U, config->licences.size());
  EXPECT_EQ("site-a", config->licences[0].name);
  EXPECT_EQ("/opt/lic/site-a.lic", config->licences[0].path);
  EXPECT_FALSE(config->licences[0].port);
  EXPECT_EQ("/etc/seatwatch/cad.lic", config->licences[1].path) << "relative to the file's folder";
  EXPECT_EQ("27010", config->licences[1].port.value_or(""));
  EXPECT_EQ((std::vector<std::string>{"vendor daemon up", "seats"}), config->licences[1].expect);
  EXPECT_EQ("http", config->licences[2].port.value_or(""));
  EXPECT_EQ(&config->licences[1], config->find("cad"));
  EXPECT_EQ(nullptr, config->find("../cad"));
  for (const char* empty : {"", "licences:\n", "# nothing\n"}) {
    const auto none = parse_exporter_config(empty, "e.yml", error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->licences.empty());
  }
}

TEST(ExporterConfig, BadFilesNameTheLineAndTheKey) {
  static const struct {
    const char* text;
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
       "x.yml:2: licences.a: must be a path or a map with path, port and expect"},
      {"licences: /a.lic\n", "x.yml:1: licences: must be a map of names to licences"},
      {"- a\n", "x.yml:1: must be a map with the key 'licences'"},
      {"licences:\n  a: [/a.lic\n", "x.yml:3: end of sequence flow not found"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(parse_exporter_config(c.text, "x.yml", error)) << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
  std::string error;
  EXPECT_FALSE(load_exporter_config("/nonexistent/exporter.yml", error));
  EXPECT_EQ("/nonexistent/exporter.yml: cannot be read: No such file or directory", error);
}

}  // namespace
