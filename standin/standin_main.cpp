// seatwatch-standin: a loopback stand-in for a floating licence server, for
// trying seatwatch out and for its tests. Prints the port it listens on.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "standin/standin.h"

namespace {

constexpr char kUsage[] =
    "usage: seatwatch-standin [-a address] [-p port] [-m mode] [-f file | -s bytes]\n"
    "                         [-c piece] [-d ms] [-n connections] [-t seconds]\n"
    "                         [-u seats-file] [-v]\n"
    "  -a  numeric IPv4 or IPv6 address to listen on (127.0.0.1)\n"
    "  -p  port, 0 for one the system chooses (0); the port is printed\n"
    "  -m  report | close | reset | reset-after | hold | close-after |\n"
    "      reset-after-reply | never-accept | refuse (report)\n"
    "  -f  reply with the bytes of this file instead of the built-in report\n"
    "  -s  reply with this many bytes of a binary pattern\n"
    "  -c  send the reply in pieces of this many bytes\n"
    "  -d  wait this many milliseconds before replying\n"
    "  -n  stop after this many connections, 0 for no limit (0)\n"
    "  -t  stop after this many seconds, 0 for when stopped (600)\n"
    "  -u  read the seats in use from this file at each connection: lines of\n"
    "      FEATURE IN_USE [QUEUED [EXPIRES]]\n"
    "  -v  change the seats in use of CAD_SOLVER at each connection\n";

bool parse_number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value > max) return false;
  *out = value;
  return true;
}

bool read_file(const char* path, std::string* out) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out->append(buf, n);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool parse_args(int argc, char** argv, StandinConfig* config) {
  const std::map<std::string, Behaviour> modes = {
      {"report", Behaviour::kReport},
      {"close", Behaviour::kCloseAtOnce},
      {"reset", Behaviour::kResetAtOnce},
      {"reset-after", Behaviour::kResetAfterRequest},
      {"hold", Behaviour::kHoldOpen},
      {"close-after", Behaviour::kCloseAfterRequest},
      {"reset-after-reply", Behaviour::kResetAfterReply},
      {"never-accept", Behaviour::kNeverAccept},
      {"refuse", Behaviour::kRefuse}};
  config->connections = 0;
  config->lifetime_ms = 600 * 1000;
  unsigned long n = 0;
  int opt;
  while ((opt = getopt(argc, argv, "a:p:m:f:s:c:d:n:t:u:vh")) != -1) {
    bool ok = true;
    switch (opt) {
      case 'h': std::fputs(kUsage, stdout); std::exit(0);
      case 'a': config->address = optarg; break;
      case 'p':
        ok = parse_number(optarg, 65535, &n);
        config->port = static_cast<unsigned short>(n);
        break;
      case 'm': {
        const auto mode = modes.find(optarg);
        ok = mode != modes.end();
        if (ok) config->behaviour = mode->second;
        break;
      }
      case 'f':
        ok = read_file(optarg, &config->reply);
        if (!ok) std::fprintf(stderr, "seatwatch-standin: cannot read %s\n", optarg);
        break;
      case 's':
        ok = parse_number(optarg, 1UL << 40, &n) && n > 0;
        config->pattern_size = n;
        break;
      case 'c': ok = parse_number(optarg, 1UL << 32, &n); config->piece = n; break;
      case 'd':
        ok = parse_number(optarg, 3600000, &n);
        config->delay_ms = static_cast<int>(n);
        break;
      case 'n':
        ok = parse_number(optarg, 1000000, &n);
        config->connections = static_cast<int>(n);
        break;
      case 't':
        ok = parse_number(optarg, 86400, &n);
        config->lifetime_ms = static_cast<int>(n * 1000);
        break;
      case 'u': config->seats_file = optarg; break;
      case 'v': config->vary_seats = true; break;
      default: ok = false;
    }
    if (!ok) return false;
  }
  return optind == argc;
}

}  // namespace

int main(int argc, char** argv) {
  StandinConfig config;
  if (!parse_args(argc, argv, &config)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  StandinServer server(config);
  std::string error;
  if (!server.listen(&error)) {
    std::fprintf(stderr, "seatwatch-standin: %s\n", error.c_str());
    return 1;
  }
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  server.serve();
  return 0;
}
