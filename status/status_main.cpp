// seatwatch: asks the floating licence servers named by a licence file for
// their status and prints what they report.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "license_text.h"
#include "messages.h"
#include "status_query.h"

namespace {

constexpr char kVersion[] = SEATWATCH_VERSION " x64";
constexpr char kNotice[] =
    "seatwatch " SEATWATCH_VERSION
    " - floating licence server status. Copyright (c) 2026 the seatwatch developers.\n";
constexpr char kHelp[] =
    "\t-h Print help message  \n"
    "\t-p The port number to connect to for retrieving server status (if server "
    "is not using the default status port.\n"
    "\t-v Print version number\n"
    "\tlicense_file: a floating license file. If there are multiple license "
    "files supply one in which the value of SERVER= and PORT= are assigned "
    "properly";
constexpr char kRule[] = "#####################################################";
constexpr char kBadEntry[] =
    "Invalid redundant sever line format. Must be: SERVER1= hostname portno "
    "hostid ipversion (IPv4 or IPv6)!\n";
// What is missing from a three-server entry, by the index of the first
// absent token.
constexpr const char* kMissingToken[] = {
    "No hostname or IP address found. ",
    "No port number found. ",
    "No hostID found. ",
};

void usage(char** argv) {
  std::fputs(kNotice, stdout);
  std::printf("Usage: %s -vhp license_file\n",
              argv[0] != nullptr ? argv[0] : "seatwatch");
  std::fputs(kHelp, stdout);
}

void ptime() {
  std::fputs(kNotice, stdout);
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  // asctime's fixed layout is the banner's, which scripts may already parse.
  // cppcheck-suppress asctimeCalled
  const char* text = local != nullptr ? std::asctime(local) : nullptr;
  if (text != nullptr) std::fputs(text, stdout);
}

const char* c_str_or_null(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

// Returns false when the file turns out not to be a network licence.
bool query(const ServerEntry& entry, const char* ssvalue) {
  return get_server_status(c_str_or_null(entry.host), c_str_or_null(entry.port),
                           c_str_or_null(entry.ipversion), ssvalue, entry.number);
}

void query_redundant_servers(const std::string& text, const char* ssvalue) {
  std::printf("%s\nThis is a Zaltor three-server redundant license file.", kRule);
  for (const ServerEntry& entry : redundant_server_entries(text)) {
    for (int missing = entry.tokens_present(); missing < 3; ++missing)
      std::printf("%s%s", kMissingToken[missing], kBadEntry);
    // A complete entry has a host and a port, so the query cannot refuse it.
    if (entry.tokens_present() == 3) (void)query(entry, ssvalue);
  }
}

int run(int argc, char** argv) {
  if (argc < 2) {
    usage(argv);
    return 1;
  }
  const char* ssvalue = nullptr;
  int opt;
  while ((opt = getopt(argc, argv, "vhp:")) != -1) {
    switch (opt) {
      case 'v':
        std::fputs(kVersion, stdout);
        return 0;
      case 'h':
        usage(argv);
        return 0;
      case 'p':
        ssvalue = optarg;
        break;
      default:
        std::printf("Unrecognised option: -%c\n", optopt);
        usage(argv);
        return 1;
    }
  }
  const char* licensefile = optind < argc ? argv[optind] : nullptr;
  const auto serverdata_all = extract_data(licensefile);
  if (!serverdata_all || serverdata_all->empty()) {
    std::fputs("License file is empty\n", stdout);
    return 1;
  }
  ptime();
  // The limit is on inline text: a file was measured as it was read, and its
  // normalised text may be one line feed longer than the file.
  if (isLicenseString(licensefile) && serverdata_all->size() > MAX_BUFFER) {
    std::puts("License data size must be less than MAX_BUFFER (64000) bytes)!");
    return 1;
  }
  const auto server = parse_value_to_check(*serverdata_all, "SERVER=");
  if (server) {
    std::fputs(kRule, stdout);
    return query(single_server_entry(*serverdata_all, *server), ssvalue) ? 0 : 1;
  }
  query_redundant_servers(*serverdata_all, ssvalue);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A large buffer, so that a long report goes out in few writes. It is
  // flushed before every wait (name resolution, connecting, the next part of
  // a report) and before every message on standard error, so that a run
  // stopped from outside loses nothing received and a combined stream keeps
  // the order of messages.
  static char buffer[16384];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const int status = run(argc, argv);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    print_error("seatwatch: error writing to standard output\n");
    return 1;
  }
  return status;
}
