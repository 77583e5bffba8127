#include "exporter/exporter_config.h"

#include "rules/licence_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A path named by mistake fails the reading at once with its reason, for
// both files: it must never hang a reload or fill the daemon's memory.
TEST(ConfigFiles, OnlyRegularFilesOfAtMostAMebibyteAreRead) {
  char folder[] = "/tmp/seatwatch-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string dir = folder;
  const std::string fifo = dir + "/fifo", zero = dir + "/zero", big = dir + "/big.yml";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  std::ofstream(big) << "licences:\n" << std::string(std::size_t{1} << 20, '#') << "\n";
  const struct {
    std::string path, error;
  } kCases[] = {
      {dir, dir + ": cannot be read: a directory, not a file"},
      {fifo, fifo + ": cannot be read: not a regular file"},
      {zero, zero + ": cannot be read: not a regular file"},
      {big, big + ": cannot be read: 1048587 bytes; a configuration file holds at most 1048576"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(load_licence_config(c.path, error)) << c.path;
    EXPECT_EQ(c.error, error);
    error.clear();
    EXPECT_FALSE(load_web_config(c.path, error)) << c.path;
    EXPECT_EQ(c.error, error);
  }
  const std::string web = dir + "/web.yml";
  std::ofstream(web) << "tls_server_config:\n  cert_file: fifo\n  key_file: zero\n";
  std::string error;
  EXPECT_FALSE(load_web_config(web, error));
  EXPECT_EQ(web + ": tls_server_config.cert_file: " + fifo + ": cannot be read: not a regular file",
            error);
  for (const std::string& file : {fifo, zero, big, web}) std::remove(file.c_str());
  rmdir(folder);
}

TEST(WebConfig, GoodFiles) {
  const std::string hash = "$2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG";
  const std::string text =
      "tls_server_config:\n"
      "  cert_file: tls/server.pem\n"
      "  key_file: /etc/ssl/private/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.pem\n"
      "  min_version: TLS13\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    X-Frame-Options: SAMEORIGIN\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "    X-XSS-Protection: \"\"\n"
      "basic_auth_users:\n"
      "  alice: " + hash + "\n"
      "  bob: '$2b$04$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ'\n";
  std::string error;
  const auto config = parse_web_config(text, "/etc/seatwatch/web.yml", error);
  ASSERT_TRUE(config) << error;
  ASSERT_TRUE(config->tls);
  EXPECT_EQ("/etc/seatwatch/tls/server.pem", config->tls->cert_file) << "relative to the file's folder";
  EXPECT_EQ("/etc/ssl/private/server.key", config->tls->key_file);
  EXPECT_EQ("/etc/seatwatch/ca.pem", config->tls->client_ca_file);
  EXPECT_TRUE(config->tls->require_client_cert);
  EXPECT_TRUE(config->tls->min_tls13);
  EXPECT_FALSE(config->tls->max_tls12);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"X-Frame-Options", "SAMEORIGIN"}, {"Strict-Transport-Security", "max-age=31536000"}}),
            config->headers)
      << "a blank header keeps the default";
  EXPECT_EQ(2U, config->users.size());
  EXPECT_EQ(hash, config->users.at("alice"));
  for (const char* empty : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n"}) {
    const auto none = parse_web_config(empty, "w.yml", error);
    ASSERT_TRUE(none) << error;
    EXPECT_FALSE(none->tls);
    EXPECT_TRUE(none->users.empty());
  }
}

// Every key a file may hold that this exporter would not honour, and every
// malformed value, is refused by name.
TEST(WebConfig, BadFilesNameTheLineAndTheKey) {
  static const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"tls_config: {}\n", "w.yml:1: unknown key 'tls_config'"},
      {"rate_limit:\n  burst: 5\n", "w.yml:1: 'rate_limit' is not supported: see --web.max-requests"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
       "w.yml:4: tls_server_config: 'cipher_suites' is not supported"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_allowed_sans: [x]\n",
       "w.yml:4: tls_server_config: 'client_allowed_sans' is not supported"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  certfile: c\n",
       "w.yml:4: tls_server_config: unknown key 'certfile'"},
      {"tls_server_config:\n  cert_file: a\n", "w.yml:2: tls_server_config: no key_file"},
      {"tls_server_config:\n  key_file: a\n", "w.yml:2: tls_server_config: no cert_file"},
      {"tls_server_config:\n  cert_file: a\n  cert: b\n  key_file: c\n",
       "w.yml:2: tls_server_config: both cert and cert_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
       "w.yml:4: tls_server_config.min_version: 'TLS11' is not supported: TLS12 or TLS13"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
       "w.yml:2: tls_server_config: min_version is above max_version"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAnyClientCert\n",
       "w.yml:2: tls_server_config.client_auth_type: 'RequireAnyClientCert' is not supported: "
       "NoClientCert or RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
       "w.yml:2: tls_server_config: RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
       "w.yml:2: tls_server_config: client_ca_file is used only with RequireAndVerifyClientCert"},
      {"tls_server_config: [a]\n", "w.yml:1: tls_server_config: must be a map"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "w.yml:3: http_server_config.headers: header 'Server' may not be set"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "w.yml:3: http_server_config.headers.X-Frame-Options: 'allow' is not allowed"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "w.yml:3: http_server_config.headers.Content-Security-Policy: holds a control character"},
      {"http_server_config:\n  http2: maybe\n", "w.yml:2: http_server_config.http2: must be true or false"},
      {"http_server_config:\n  h2: true\n", "w.yml:2: http_server_config: unknown key 'h2'"},
      {"basic_auth_users:\n  prometheus:$2y$10$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\n",
       "w.yml:2: basic_auth_users: 'prometheus:$2y$\u2026' is one text: write 'prometheus: "
       "$2y$\u2026', with a space after the colon"},
      {"basic_auth_users:\n  alice: secret\n",
       "w.yml:2: basic_auth_users.alice: not a bcrypt hash ($2y$ or $2b$, as htpasswd -nB writes)"},
      {"basic_auth_users:\n  alice: $2y$03$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\n",
       "w.yml:2: basic_auth_users.alice: not a bcrypt hash ($2y$ or $2b$, as htpasswd -nB writes)"},
      // Well formed but for its variant: only the variant can refuse it.
      {"basic_auth_users:\n  alice: $2x$10$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\n",
       "w.yml:2: basic_auth_users.alice: not a bcrypt hash ($2y$ or $2b$, as htpasswd -nB writes)"},
      {"basic_auth_users:\n  alice: $1$abc$defghijklmnopqrstuvwxy\n",
       "w.yml:2: basic_auth_users.alice: not a bcrypt hash ($2y$ or $2b$, as htpasswd -nB writes)"},
      {"basic_auth_users:\n  \"a:b\": x\n", "w.yml:2: basic_auth_users: user name 'a:b' is empty or holds ':'"},
      {"basic_auth_users: [alice]\n",
       "w.yml:1: basic_auth_users: must be a map of user names to bcrypt hashes"},
      {"basic_auth_users: {}\nbasic_auth_users: {}\n", "w.yml:2: duplicate key 'basic_auth_users'"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(parse_web_config(c.text, "w.yml", error)) << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
}

}  // namespace

namespace {

// A licence's format is found in the file's own formats first, then in the
// rules file, which is read only when needed; each mistake names the line
// that names the format.

}  // namespace
