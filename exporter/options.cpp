#include "exporter/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/program.h"

namespace {

// Outside the range of Prometheus's list of exporters' default ports.
constexpr char kDefaultListen[] = ":19327";
constexpr char kUsage[] =
    "Usage: seatwatch-exporter [--config.file=FILE] [--config.check] [--config.check-as=USER] "
    "[--web.listen-address=ADDRESS]... [--web.systemd-socket] [--web.page-address=ADDRESS]... "
    "[--web.config.file=FILE] "
    "[--web.max-requests=N] [--web.max-connections=N] [--web.connection-timeout=SECONDS] "
    "[--web.max-header-bytes=BYTES] [--timeout-offset=SECONDS] [--timeout-max=SECONDS] "
    "[--web.show-reports] [--web.expiry-warning-days=DAYS] [--web.expiry-critical-days=DAYS] "
    "[--web.seats-warning-percent=PERCENT] "
    "[--web.external-url=URL] [--web.usage-url=URL] [--web.group-by=LABEL] [--storage.path=FILE] "
    "[--rules.file=FILE] [--commands.max-running=N]\n";
constexpr char kHelp[] =
    "\n"
    "Serves the state of the configured licences' servers to Prometheus,\n"
    "querying them at scrape time.\n\n"
    "  --config.file=FILE           the licences to watch (/etc/seatwatch/exporter.yml)\n"
    "  --config.check               check both configuration files and every licence\n"
    "                               they name as the service would read them, print\n"
    "                               what they name and exit; as root, read as the\n"
    "                               user nobody, as the unit's dynamic user would\n"
    "  --config.check-as=USER       the same, read as USER (needs root)\n"
    "  --rules.file=FILE            the report formats that licences name with\n"
    "                               format: (/etc/seatwatch/rules.yml); read only\n"
    "                               when one names a format the configuration file\n"
    "                               does not hold itself\n"
    "  --web.listen-address=ADDRESS where to listen: [::1]:19327, 127.0.0.1:19327\n"
    "                               or :19327 (all addresses, the default); may be\n"
    "                               given more than once; port 0 takes any free\n"
    "                               port, which the log names\n"
    "  --web.systemd-socket         listen on the sockets systemd hands over instead\n"
    "  --web.page-address=ADDRESS   also listen here for the status page alone (its\n"
    "                               style sheet and reports), with no login and no\n"
    "                               client certificate, TLS as configured; may be\n"
    "                               given more than once\n"
    "  --web.config.file=FILE       TLS, logins and headers, in the web configuration\n"
    "                               format of Prometheus exporters (none)\n"
    "  --web.max-requests=N         scrapes in flight at most, beyond which the\n"
    "                               answer is 503 (40)\n"
    "  --web.max-connections=N      open connections at most on each listening\n"
    "                               address; more wait to be accepted (512)\n"
    "  --web.connection-timeout=SECONDS\n"
    "                               a connection idle this long, or that has not\n"
    "                               sent a whole request header within it, is\n"
    "                               closed (10)\n"
    "  --web.max-header-bytes=BYTES a request line or header beyond this is refused\n"
    "                               with 414 or 431 (16384)\n"
    "  --timeout-offset=SECONDS     taken from Prometheus's scrape timeout for the\n"
    "                               queries' time limit (0.5)\n"
    "  --timeout-max=SECONDS        the longest scrape timeout taken from a client (60)\n"
    "  --web.show-reports           the status page links each server's last report\n"
    "                               (reports may name users and hosts)\n"
    "  --web.expiry-warning-days=DAYS  the status page says \"expires soon\" of a\n"
    "                               licence with a feature that has fewer than DAYS\n"
    "                               whole days left (30)\n"
    "  --web.expiry-critical-days=DAYS  and \"about to expire\" with fewer than\n"
    "                               DAYS (7)\n"
    "  --web.seats-warning-percent=PERCENT  and \"nearly exhausted\" of one with a\n"
    "                               feature that has at least PERCENT of its usable\n"
    "                               seats in use (90)\n"
    "  --web.external-url=URL       where people reach the status page; exported so\n"
    "                               that alerts link to it (none)\n"
    "  --web.usage-url=URL          each feature on the status page links here, a\n"
    "                               dashboard of its usage; {licence} and {feature}\n"
    "                               in it are replaced by theirs (none)\n"
    "  --web.group-by=LABEL         show the licences under a heading for each value\n"
    "                               of their own label LABEL (none)\n"
    "  --storage.path=FILE          keep the status page's history here across\n"
    "                               restarts (none)\n"
    "  --commands.max-running=N     licences' status commands running at once; the\n"
    "                               rest wait within their scrapes' time (4)\n"
    "  -h, --help                   this help\n"
    "  --version                    the version\n\n"
    "Endpoints: /metrics (every licence), /probe?target=NAME (one licence),\n"
    "/-/healthy, POST /-/reload (as SIGHUP), and / (the status page).\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "seatwatch-exporter: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

}  // namespace

Options parse_options(int argc, char** argv) {
  enum {
    kConfig = 256, kCheck, kListen, kSystemd, kWebConfig, kMax, kConnections, kTimeout,
    kHeaderBytes, kOffset, kMaxTimeout, kReports, kVersion, kCheckAs, kPageListen, kStorage, kRules, kExpiryDays,
    kCriticalDays, kSeatsPercent, kExternalUrl, kUsageUrl, kMaxRunning, kGroupBy
  };
  static const option kLong[] = {{"config.file", required_argument, nullptr, kConfig},
                                 {"config.check", no_argument, nullptr, kCheck},
                                 {"config.check-as", required_argument, nullptr, kCheckAs},
                                 {"web.listen-address", required_argument, nullptr, kListen},
                                 {"web.systemd-socket", no_argument, nullptr, kSystemd},
                                 {"web.page-address", required_argument, nullptr, kPageListen},
                                 {"web.config.file", required_argument, nullptr, kWebConfig},
                                 {"web.max-requests", required_argument, nullptr, kMax},
                                 {"web.max-connections", required_argument, nullptr, kConnections},
                                 {"web.connection-timeout", required_argument, nullptr, kTimeout},
                                 {"web.max-header-bytes", required_argument, nullptr, kHeaderBytes},
                                 {"timeout-offset", required_argument, nullptr, kOffset},
                                 {"timeout-max", required_argument, nullptr, kMaxTimeout},
                                 {"web.show-reports", no_argument, nullptr, kReports},
                                 {"storage.path", required_argument, nullptr, kStorage},
                                 {"rules.file", required_argument, nullptr, kRules},
                                 {"web.expiry-warning-days", required_argument, nullptr, kExpiryDays},
                                 {"web.expiry-critical-days", required_argument, nullptr, kCriticalDays},
                                 {"web.seats-warning-percent", required_argument, nullptr, kSeatsPercent},
                                 {"web.external-url", required_argument, nullptr, kExternalUrl},
                                 {"web.usage-url", required_argument, nullptr, kUsageUrl},
                                 {"web.group-by", required_argument, nullptr, kGroupBy},
                                 {"commands.max-running", required_argument, nullptr, kMaxRunning},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  // A whole number from `low` to `high`, or a usage error naming `flag`.
  const auto number = [](const char* flag, long low, long high, const char* unit) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(optarg, &end, 10);
    if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n < low || n > high)
      usage_error(std::string("invalid --") + flag + " '" + optarg + "': must be " +
                  std::to_string(low) + " to " + std::to_string(high) + unit);
    return static_cast<unsigned>(n);
  };
  Options options;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (opt) {
      case kConfig: options.config = optarg; break;
      case kRules: options.rules = optarg; break;
      case kCheck: options.check = true; break;
      case kCheckAs:
        // Empty would fall back to the default user, not check as no one.
        if (*optarg == '\0') usage_error("--config.check-as needs a user name");
        options.check = true;
        options.check_as = optarg;
        break;
      case kListen: options.listen.emplace_back(optarg); break;
      case kSystemd: options.systemd_socket = true; break;
      case kPageListen: options.page_listen.emplace_back(optarg); break;
      case kWebConfig: options.web_config = optarg; break;
      case kMax: options.max_requests = number("web.max-requests", 1, 10000, ""); break;
      case kConnections:
        options.max_connections = number("web.max-connections", 1, 100000, "");
        break;
      case kTimeout:
        options.connection_timeout = number("web.connection-timeout", 1, 3600, " seconds");
        break;
      case kHeaderBytes:
        options.max_header_bytes = number("web.max-header-bytes", 4096, 1048576, " bytes");
        break;
      case kOffset: {
        char* end = nullptr;
        const double s = std::strtod(optarg, &end);
        if (*optarg < '0' || *optarg > '9' || *end != '\0' || !std::isfinite(s) || s > 60)
          usage_error(std::string("invalid --timeout-offset '") + optarg +
                      "': must be 0 to 60 seconds");
        options.offset = s;
        break;
      }
      case kMaxTimeout: options.max_timeout = number("timeout-max", 1, 3600, " seconds"); break;
      case kReports: options.show_reports = true; break;
      case kMaxRunning: options.max_running = number("commands.max-running", 1, 256, ""); break;
      case kStorage: options.storage_path = optarg; break;
      case kExpiryDays:
        options.thresholds.expiry.warning = static_cast<int>(number("web.expiry-warning-days", 0, 36500, " days"));
        break;
      case kCriticalDays:
        options.thresholds.expiry.critical = static_cast<int>(number("web.expiry-critical-days", 0, 36500, " days"));
        break;
      case kSeatsPercent:
        options.thresholds.seats_warning_percent =
            static_cast<int>(number("web.seats-warning-percent", 1, 100, " percent"));
        break;
      case kExternalUrl:
      case kUsageUrl: {
        // Links in alerts and on the page: a web address, nothing a mail
        // or chat client or a browser could read as more.
        const std::string url = optarg;
        const char* name = opt == kExternalUrl ? "web.external-url" : "web.usage-url";
        if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) ||
            std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f; }))
          usage_error(std::string("invalid --") + name + " '" + url + "': must be an http:// or https:// address");
        if (opt == kUsageUrl)
          options.usage_url = url;
        else
          options.external_url = url.back() == '/' ? url : url + "/";
        break;
      }
      case kGroupBy:
        options.group_by = optarg;
        if (options.group_by.empty() || options.group_by.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                                            std::string::npos)
          usage_error("invalid --web.group-by '" + options.group_by + "': must be a label's name");
        break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      case kVersion:
        std::printf("seatwatch-exporter " SEATWATCH_VERSION "\n");
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
      default: usage_error(option_error(opt, argv));
    }
  }
  if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  if (options.systemd_socket && !options.listen.empty())
    usage_error("--web.systemd-socket and --web.listen-address exclude each other");
  if (options.listen.empty() && !options.systemd_socket) options.listen.emplace_back(kDefaultListen);
  return options;
}

