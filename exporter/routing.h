#ifndef SEATWATCH_EXPORTER_ROUTING_H_
#define SEATWATCH_EXPORTER_ROUTING_H_

// seatwatch-exporter's endpoints: /metrics and /probe (scrapes), /, /report
// and /style.css (the status page), /-/healthy and POST /-/reload.

#include <microhttpd.h>

#include "exporter/http_server.h"
#include "exporter/options.h"
#include "exporter/request.h"

// What the request asks for: answered here when the HTTP thread can
// answer it (setting `responded`), else made ready for the main thread.
// Called once a request's header is in and its login has passed.
// `page_only`: a listener of the status page alone, which serves the page,
// its style sheet and reports, and nothing else.
MHD_Result route(const Options& options, Handoff& handoff, const WebState& web, Request& request,
                 const char* url, const char* method, bool page_only);

#endif  // SEATWATCH_EXPORTER_ROUTING_H_
