#include "exporter/routing.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "exporter/exporter_http.h"
#include "exporter/status_page.h"
#include "formats/page_style.h"

namespace {

// A body is read, and ignored, only on a reload, and only this long.
constexpr long kReloadBodyLimit = 65536;
// Answers rendered and not yet read by their clients, in all: beyond it,
// scrapes get 503, so that clients that never read cannot fill memory.
constexpr std::size_t kAnswerBudget = std::size_t{64} << 20;
// /-/healthy fails once the main loop has not turned for this long.
constexpr int kStallSeconds = 5;

}  // namespace

MHD_Result route(const Options& options, Handoff& handoff, const WebState& web, Request& request,
                 const char* url, const char* method, bool page_only) {
  MHD_Connection* connection = request.connection;
  const char* const kPlain = "text/plain; charset=utf-8";
  const auto send = [&](unsigned status, const std::string& type, const std::string& body,
                        const std::vector<std::pair<const char*, const char*>>& headers = {}) {
    request.responded = true;
    return respond(web, connection, status, type, body, headers);
  };
  const std::string path = url;
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
  const char* chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_TRANSFER_ENCODING);
  // A plain number, or none: refused_header() saw to it.
  const long body =
      chunked != nullptr ? -1 : std::strtol(header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH), nullptr, 10);
  request.page_only = page_only;
  if (page_only && path != "/" && path != "/style.css" && (path != "/report" || !options.show_reports))
    return send(404, kPlain, "not found: this address serves the status page alone\n");
  if (path == "/-/reload") {
    if (!post) return send(405, kPlain, "use POST\n", {{MHD_HTTP_HEADER_ALLOW, "POST"}});
    if (body < 0 || body > kReloadBodyLimit) return send(413, kPlain, "a reload takes no body\n");
    request.kind = Request::Kind::kReload;
    request.body_expected = static_cast<std::size_t>(body);
    return MHD_YES;  // answered once the body it announced is in
  }
  const bool known = path == "/" || path == "/-/healthy" || path == "/metrics" ||
                     path == "/probe" || path == "/style.css" || path == "/report" || path == "/check";
  if (!known) return send(404, kPlain, "not found\n");
  if (!get) return send(405, kPlain, "use GET\n", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  if (body != 0) return send(413, kPlain, "a GET request takes no body\n");
  if (path == "/-/healthy") {
    const long stalled = handoff.stalled_seconds();
    if (stalled >= kStallSeconds)
      return send(503, kPlain, "the main loop has not turned for " + std::to_string(stalled) + " s\n");
    return send(200, kPlain, "healthy\n");
  }
  if (path == "/style.css") return send(200, "text/css; charset=utf-8", page_css());
  if (handoff.answer_bytes > kAnswerBudget)
    return send(503, kPlain, "too many answers waiting to be read\n");
  if (path == "/" || path == "/report") {
    // Answered at once from what the main thread holds: not a scrape.
    request.kind = path == "/" ? Request::Kind::kStatus : Request::Kind::kReport;
    const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
    const char* server = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "server");
    request.target = target != nullptr ? target : "";
    request.server = server != nullptr ? server : "";
    return MHD_YES;
  }
  if (path == "/probe") {
    const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
    if (target == nullptr || *target == '\0')
      return send(400, kPlain, "no target: /probe?target=NAME\n");
    request.kind = Request::Kind::kProbe;
    request.target = target;
  }
  if (path == "/check") {
    const char* licence = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "licence");
    if (licence == nullptr || *licence == '\0')
      return send(400, kPlain, "no licence: /check?licence=NAME[&max_age=SECONDS]\n");
    const char* max_age = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "max_age");
    if (max_age != nullptr) {
      char* end = nullptr;
      const double seconds = std::strtod(max_age, &end);
      if (*max_age == '\0' || *end != '\0' || !(seconds >= 0 && seconds <= 86400))
        return send(400, kPlain, "max_age must be 0 to 86400 seconds\n");
      request.max_age = seconds;
    }
    request.kind = Request::Kind::kCheck;
    request.target = licence;
  }
  if (handoff.in_flight.fetch_add(1) >= options.max_requests) {
    handoff.in_flight.fetch_sub(1);
    return send(503, kPlain, "too many scrapes in flight\n");
  }
  request.counted = true;
  request.seconds = probe_seconds(header(connection, "X-Prometheus-Scrape-Timeout-Seconds"),
                                  options.offset, options.max_timeout);
  request.openmetrics = wants_openmetrics(header(connection, MHD_HTTP_HEADER_ACCEPT));
  request.gzip = accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING));
  return MHD_YES;
}
