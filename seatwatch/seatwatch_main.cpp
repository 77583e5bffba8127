// seatwatch: asks the floating licence servers named by a licence file for
// their status and prints what they report.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "core/license_text.h"
#include "core/program.h"
#include "seatwatch/licence_file.h"
#include "seatwatch/messages.h"
#include "seatwatch/status_query.h"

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

void print_unterminated(const std::string& key) {
  print_error("%s line must end with a colon!\n", key.c_str());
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
  const Licence licence = describe_licence(*serverdata_all, isLicenseString(licensefile));
  if (licence.error == Licence::Error::kInlineTooLong) {
    std::puts("License data size must be less than MAX_BUFFER (64000) bytes)!");
    return 1;
  }
  // The "SERVER=" key is looked up first, before the file's kind is shown.
  auto key = licence.unterminated.begin();
  if (key != licence.unterminated.end() && *key == "SERVER=") print_unterminated(*key++);
  if (licence.kind == Licence::Kind::kSingle)
    std::fputs(kRule, stdout);
  else
    std::printf("%s\nThis is a Zaltor three-server redundant license file.", kRule);
  for (; key != licence.unterminated.end(); ++key) print_unterminated(*key);
  for (const ServerEntry& entry : licence.entries) {
    if (stop_signal_pending() != 0) break;
    for (int missing = entry.tokens_present(); missing < 3 && entry.number > 0; ++missing)
      std::printf("%s%s", kMissingToken[missing], kBadEntry);
    if (entry.complete() || entry.number == 0) {
      if (!query(entry, ssvalue)) return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  install_stop_signals();
  // A large buffer, so that a long report goes out in few writes. It is
  // flushed before every wait (name resolution, connecting, the next part of
  // a report) and before every message on standard error, so that a run
  // stopped from outside loses nothing received and a combined stream keeps
  // the order of messages.
  static char buffer[16384];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const int status = run(argc, argv);
  if (const int signal = stop_signal_pending()) {
    std::fflush(stdout);
    die_by_signal(signal);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    print_error("seatwatch: error writing to standard output\n");
    return 1;
  }
  return status;
}
