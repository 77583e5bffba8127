// seatwatch-metrics: queries the licence servers of many licence files at
// once and writes their state for Prometheus or as JSON.

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics.h"
#include "program.h"
#include "unique_fd.h"

namespace {

constexpr char kUsage[] =
    "Usage: seatwatch-metrics [-t seconds] [-f prometheus|json] [-o file] licence_file...\n";
constexpr char kHelp[] =
    "\n"
    "Queries the floating licence servers of every licence file given, all at\n"
    "once, and writes their state in Prometheus's text format or as JSON.\n\n"
    "  -t, --timeout=SECONDS  time limit for each server, 1 to 3600 (10)\n"
    "  -f, --format=FORMAT    prometheus (the default) or json\n"
    "  -o, --output=FILE      write FILE whole, by renaming a new file over it,\n"
    "                         instead of standard output\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n\n"
    "Exit status: 0 when the output was written, whatever the servers' state;\n"
    "1 when it could not be written; 2 for a usage error.\n";

struct Options {
  int seconds = 10;
  bool json = false;
  const char* output = nullptr;
  std::vector<std::string> licences;
};

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "seatwatch-metrics: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  static const option kLong[] = {{"timeout", required_argument, nullptr, 't'},
                                 {"format", required_argument, nullptr, 'f'},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":t:f:o:hV", kLong, nullptr)) != -1) {
    switch (opt) {
      case 't': {
        const auto seconds = parse_time_limit(optarg);
        if (!seconds) usage_error(std::string("invalid time limit '") + optarg + "'");
        options.seconds = *seconds;
        break;
      }
      case 'f':
        if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "prometheus") != 0)
          usage_error(std::string("unknown format '") + optarg + "'");
        options.json = std::strcmp(optarg, "json") == 0;
        break;
      case 'o': options.output = optarg; break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      case 'V':
        std::printf("seatwatch-metrics " SEATWATCH_VERSION "\n");
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      default: usage_error(option_error(opt, argv));
    }
  }
  for (int i = optind; i < argc; ++i) options.licences.emplace_back(argv[i]);
  if (options.licences.empty()) usage_error("no licence file");
  return options;
}

// Many servers at once need many descriptors: the soft limit goes up to the
// hard one, and the engine queues what is still beyond it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a new file beside `path` and renames it over `path`, so that a
// reader sees the old file or the new one, never half of one. On failure the
// old file stays as it was and the reason is returned.
std::string replace_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return std::strerror(errno);
  // Readable by the collector that picks the file up, as a file made by
  // the user's umask would be.
  const mode_t umask_now = umask(0);
  umask(umask_now);
  const bool ok = fchmod(fd.get(), 0666 & ~umask_now) == 0 && write_all(fd.get(), text) &&
                  fsync(fd.get()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
  if (ok) return "";
  std::string why = std::strerror(errno);
  unlink(temporary.c_str());
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_fds();
  const Clock::time_point start = Clock::now();
  const Options options = parse_options(argc, argv);
  raise_descriptor_limit();
  const MetricsRun run =
      query_licences(options.licences, start + std::chrono::seconds(options.seconds));
  const std::string text = options.json ? json_text(run) : prometheus_text(run);
  if (options.output != nullptr) {
    const std::string why = replace_file(options.output, text);
    if (why.empty()) return 0;
    std::fprintf(stderr, "seatwatch-metrics: cannot write %s: %s\n", options.output, why.c_str());
    return 1;
  }
  if (!write_all(STDOUT_FILENO, text)) {
    std::fprintf(stderr, "seatwatch-metrics: error writing to standard output\n");
    return 1;
  }
  return 0;
}
