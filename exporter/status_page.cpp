#include "exporter/status_page.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <vector>

#include "exporter/page_holders.h"
#include "formats/feature_text.h"
#include "formats/page_style.h"
#include "formats/plugin_text.h"

namespace {

// Where the server is, or the program a command licence runs.
std::string address(const ServerHistory& server) {
  return server.port.empty() ? server.host : host_port(server.host, server.port);
}

}  // namespace

namespace {

// The seat holders a feature lists at most.
constexpr std::size_t kHoldersListed = 50;

// Text from outside as a part of a link's query: every byte but the
// unreserved percent-encoded, so that a name with '&', '+' or '#' stays
// itself.
std::string url_part(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("-._~", c) != nullptr)
      out += c;
    else
      out.append(1, '%').append(1, kHex[b >> 4]).append(1, kHex[b & 15]);
  }
  return out;
}

// The usage address for a feature: {licence} and {feature} in it are
// replaced by theirs.
std::string usage_link(std::string url, const std::string& licence, const std::string& feature) {
  for (const auto& [word, value] : {std::pair<const char*, const std::string*>{"{licence}", &licence},
                                    {"{feature}", &feature}})
    for (std::size_t at = 0; (at = url.find(word, at)) != std::string::npos;) {
      const std::string part = url_part(*value);
      url.replace(at, std::strlen(word), part);
      at += part.size();
    }
  return url;
}

// Local time, with its zone named: people read the page where they are.
std::string clock_time(std::time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// A time earlier today as its hour and minute, before that with its day.
std::string as_of(std::time_t when, std::time_t now) {
  tm local{}, today{};
  localtime_r(&when, &local);
  localtime_r(&now, &today);
  const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

enum class Verdict {
  kNotChecked,
  kRestored,
  kNotServed,
  kAtRisk,
  kLicenceFault,
  kUsersWaiting,
  kSeatsExhausted,
  kNearlyExhausted,
  kExpiresSoon,
  kAboutToExpire,
  kExpired,
  kServed,
  kLogOnly
};

Verdict verdict(const LicenceHistory* licence, std::time_t now, const Thresholds& thresholds) {
  if (licence == nullptr || licence->checked == 0) return Verdict::kNotChecked;
  if (licence->restored) return Verdict::kRestored;
  if (!licence->problem.empty()) return Verdict::kLicenceFault;
  if (!licence->served) return Verdict::kNotServed;
  if (licence->servers.size() == 3 && licence->servers_up < 3) return Verdict::kAtRisk;
  if (licence->reading == nullptr) return Verdict::kServed;
  const ReportReading& reading = *licence->reading;
  // The fullest feature and the nearest end decide, the fuller first.
  SeatLevel fullest = SeatLevel::kFree;
  ExpiryLevel nearest = ExpiryLevel::kFar;
  const SeatsUsable usable(reading, now);
  for (const FeatureSeats& f : reading.features) {
    if (!f.from_licence) fullest = std::max(fullest, seat_level(f, usable.of(f), thresholds.seats_warning_percent));
    nearest = std::max(nearest, expiry_level(f, now, thresholds.expiry));
  }
  if (fullest == SeatLevel::kWaiting) return Verdict::kUsersWaiting;
  if (fullest == SeatLevel::kExhausted) return Verdict::kSeatsExhausted;
  switch (nearest) {
    case ExpiryLevel::kExpired: return Verdict::kExpired;
    case ExpiryLevel::kCritical: return Verdict::kAboutToExpire;
    case ExpiryLevel::kWarning: return Verdict::kExpiresSoon;
    case ExpiryLevel::kFar: break;
  }
  return fullest == SeatLevel::kNearlyExhausted ? Verdict::kNearlyExhausted : Verdict::kServed;
}

int rank(Verdict v) {
  switch (v) {
    case Verdict::kNotServed: return 0;
    case Verdict::kAtRisk: return 1;
    case Verdict::kLicenceFault: return 2;
    case Verdict::kUsersWaiting:
    case Verdict::kSeatsExhausted: return 3;
    case Verdict::kExpired:
    case Verdict::kAboutToExpire:
    case Verdict::kExpiresSoon:
    case Verdict::kNearlyExhausted: return 4;
    case Verdict::kNotChecked:
    case Verdict::kRestored:
    case Verdict::kLogOnly: return 5;
    case Verdict::kServed: return 6;
  }
  return 5;
}

// The response times of the last queries as a line, the failed ones marked
// as red strokes at the foot.
std::string sparkline(const std::deque<ServerHistory::Point>& points) {
  constexpr int kWidth = 120, kHeight = 24;
  double top = 0;
  for (const auto& p : points) top = std::max(top, p.up ? p.seconds : 0.0);
  if (top <= 0) top = 1;
  std::string line, marks, last;
  const double step = static_cast<double>(kWidth) / static_cast<double>(kHistoryLength - 1);
  const std::size_t offset = kHistoryLength - std::min(points.size(), kHistoryLength);
  char xy[64];
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double x = static_cast<double>(offset + i) * step;
    if (points[i].up) {
      const double y = kHeight - 2 - (kHeight - 4) * points[i].seconds / top;
      std::snprintf(xy, sizeof xy, "%.1f,%.1f ", x, y);
      line += xy;
      std::snprintf(xy, sizeof xy, "cx=\"%.1f\" cy=\"%.1f\"", x, y);
      last = xy;
    } else {
      std::snprintf(xy, sizeof xy, "<rect x=\"%.1f\" y=\"%d\" width=\"2\" height=\"6\"/>", x,
                    kHeight - 6);
      marks += xy;
    }
  }
  std::string svg = "<svg class=\"spark\" width=\"" + std::to_string(kWidth + 2) + "\" height=\"" +
                    std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth + 2) +
                    " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-label=\"response times of the last queries\">";
  if (!line.empty())
    svg += "<polyline fill=\"none\" stroke=\"#2a5db0\" stroke-width=\"1.5\" points=\"" + line + "\"/>";
  if (!last.empty()) svg += "<circle " + last + " r=\"2\" fill=\"#2a5db0\"/>";
  if (!marks.empty()) svg += "<g fill=\"#c0392b\">" + marks + "</g>";
  return svg + "</svg>";
}

const char* verdict_words(Verdict v) {
  switch (v) {
    case Verdict::kNotServed: return "not served";
    case Verdict::kAtRisk: return "at risk: two of three servers up";
    case Verdict::kLicenceFault: return "not watched: licence problem";
    case Verdict::kUsersWaiting: return "seats exhausted, users waiting";
    case Verdict::kSeatsExhausted: return "seats exhausted";
    case Verdict::kNearlyExhausted: return "nearly exhausted";
    case Verdict::kExpiresSoon: return "expires soon";
    case Verdict::kAboutToExpire: return "about to expire";
    case Verdict::kExpired: return "expired";
    case Verdict::kNotChecked: return "not checked yet";
    case Verdict::kRestored: return "not checked since the restart";
    case Verdict::kServed: return "served";
    case Verdict::kLogOnly: return "watched through its log";
  }
  return "";
}

const char* verdict_class(Verdict v) {
  switch (v) {
    case Verdict::kNotServed: return "bad";
    case Verdict::kAtRisk: return "risk";
    case Verdict::kLicenceFault: return "fault";
    case Verdict::kUsersWaiting:
    case Verdict::kSeatsExhausted: return "exhausted";
    case Verdict::kNearlyExhausted: return "busy";
    case Verdict::kExpiresSoon:
    case Verdict::kAboutToExpire:
    case Verdict::kExpired: return "expiring";
    case Verdict::kNotChecked:
    case Verdict::kRestored:
    case Verdict::kLogOnly: return "unknown";
    case Verdict::kServed: return "good";
  }
  return "unknown";
}

const char* expiry_class(ExpiryLevel level) {
  switch (level) {
    case ExpiryLevel::kExpired: return " expired";
    case ExpiryLevel::kCritical: return " soon critical";
    case ExpiryLevel::kWarning: return " soon";
    case ExpiryLevel::kFar: break;
  }
  return "";
}

// Seats in use of those issued as a bar, the numbers beside it in words.
// Of the seats usable: those of pools that ended are said beside it.
std::string seats_bar(const FeatureSeats& feature, const std::optional<std::uint64_t>& usable) {
  const auto& used = feature.count(Field::kUsed);
  const auto& issued = feature.count(Field::kIssued);
  // The queue has a column of its own.
  if (!used || !usable) return html(seats_in_use_words(feature, usable));
  constexpr int kWidth = 100, kHeight = 10;
  const double share = *usable == 0 ? 1.0 : std::min(1.0, static_cast<double>(*used) / static_cast<double>(*usable));
  char width[16];
  std::snprintf(width, sizeof width, "%.1f", share * kWidth);
  const std::string words = std::to_string(*used) + " of " + std::to_string(*usable) + " in use" +
                            (*usable < *issued ? ", " + std::to_string(*issued - *usable) + " ended" : "");
  return "<svg class=\"bar\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(kHeight) + "\" role=\"img\" aria-label=\"" + words +
         "\"><rect width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
         "\" fill=\"#e3e7ee\"/><rect width=\"" + width + "\" height=\"" + std::to_string(kHeight) +
         "\" fill=\"" + (*used >= *usable ? "#c0392b" : "#2a5db0") + "\"/></svg> <span class=\"seats\">" +
         words + "</span>" + (*used >= *usable ? " <strong>all in use</strong>" : "");
}

// Each feature's seats, queue and expiry, and who holds its seats.
// Whom the feature's seats are reserved for, and how many: those of its
// version and those whose version was not read, as for its holders.
std::string reservations_row(const ReportReading& reading, const FeatureSeats& f) {
  std::string list;
  for (const Reservation& r : reading.reservations) {
    if (r.feature != f.feature || (!r.version.empty() && r.version != f.version.value_or(""))) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(r.seats) + " for " + html(r.kind) + " " + html(r.name);
  }
  return list.empty() ? "" : "<tr class=\"reservations\"><td colspan=\"4\">reserved: " + list + "</td></tr>\n";
}

std::string feature_table(const ReportReading& reading, std::time_t now, const Thresholds& thresholds,
                          const std::string& licence, const std::string& usage_url) {
  std::string out;
  if (reading.cut_short)
    out += "<p class=\"problem unrecognised\">report rules took longer than the scrape's time: the "
           "seats below are partial</p>\n";
  if (reading.parsed && !*reading.parsed)
    out += "<p class=\"problem unrecognised\">report not recognised: rule '" + html(reading.unmatched) +
           "' matched no line</p>\n";
  if (reading.features.empty()) return out;
  out += "<table class=\"features\">\n<tr><th>feature</th><th>seats</th><th>queued</th>"
         "<th>expiry</th></tr>\n";
  const Holders holders(reading);
  const SeatsUsable usable_seats(reading, now);
  for (const bool from_licence : {false, true})
    for (const FeatureSeats& f : reading.features) {
      if (f.from_licence != from_licence) continue;
      // Seats that end soon while others remain are worth a look, no more.
      const ExpiryDays& expiry = thresholds.expiry;
      const std::vector<EndingSeats> ending = seats_ending(f, now, expiry);
      ExpiryLevel level = expiry_level(f, now, expiry);
      const auto usable = usable_seats.of(f);
      // Seats that ended are past "soon"; others may still end soon.
      const bool ended = std::any_of(ending.begin(), ending.end(), [](const EndingSeats& e) { return e.ended; });
      if (level == ExpiryLevel::kFar &&
          std::any_of(ending.begin(), ending.end(), [](const EndingSeats& e) { return e.warning && !e.ended; }))
        level = ExpiryLevel::kWarning;
      const auto& queued = f.count(Field::kQueued);
      const SeatLevel full = from_licence ? SeatLevel::kFree : seat_level(f, usable, thresholds.seats_warning_percent);
      out += std::string("<tr class=\"feature") +
             (full >= SeatLevel::kExhausted ? " full" : full == SeatLevel::kNearlyExhausted ? " nearly" : "") +
             "\" data-feature=\"" + html(f.feature) + "\"><td>" + html(f.feature) +
             (f.version ? " <span class=\"version\">" + html(*f.version) + "</span>" : "") +
             (from_licence ? " <span class=\"from\">(licence file)</span>" : "") +
             (usage_url.empty() ? "" : " <a class=\"usage\" href=\"" + html(usage_link(usage_url, licence, f.feature)) + "\">usage</a>") +
             "</td><td>" +
             seats_bar(f, usable) + "</td><td class=\"queued\">" +
             (queued ? std::to_string(*queued) : std::string("&ndash;")) +
             "</td><td class=\"expiry" + expiry_class(level) + (ended ? " ended" : "") + "\">";
      const std::string words = expiry_details(f, now);
      out += words.empty() ? "&ndash;" : html(words);
      if (level == ExpiryLevel::kExpired) out += " <strong>EXPIRED</strong>";
      if (ended) out += " <strong>ended</strong>";
      if (level != ExpiryLevel::kExpired && level != ExpiryLevel::kFar) out += " <strong>soon</strong>";
      out += "</td></tr>\n";
      if (from_licence) continue;
      out += reservations_row(reading, f);
      const std::vector<Holder> sorted = holders.of(f.feature, f.version);
      if (sorted.empty()) continue;
      std::uint64_t seats = 0, waiting = 0;
      for (const Holder& h : sorted) {
        seats += h.seats;
        waiting += h.queued;
      }
      std::string list;
      // A page for people: past this many, the rest are counted, not listed.
      for (std::size_t i = 0; i < std::min(sorted.size(), kHoldersListed); ++i) {
        const Holder& h = sorted[i];
        std::string hosts;
        for (const std::string* host : h.hosts) hosts += (hosts.empty() ? "" : ", ") + html(*host);
        list += "<li>" + html(*h.user) + (hosts.empty() ? "" : " on " + hosts) +
                   (h.lines == 1 && !h.since->empty() ? " since " + html(*h.since) : "") +
                   (h.seats == 1 || (h.seats == 0 && h.queued != 0) ? ""
                                                                     : " (" + std::to_string(h.seats) + " seats)") +
                   (h.queued == 0 ? "" : " <strong>waiting for " + std::to_string(h.queued) + "</strong>") +
                   "</li>";
      }
      if (sorted.size() > kHoldersListed)
        list += "<li>and " + std::to_string(sorted.size() - kHoldersListed) + " more</li>";
      out += "<tr class=\"holders\"><td colspan=\"4\"><details><summary>" + std::to_string(sorted.size()) +
             (sorted.size() == 1 ? " user, " : " users, ") + std::to_string(seats) +
             (seats == 1 ? " seat" : " seats") + (waiting == 0 ? "" : ", " + std::to_string(waiting) + " waiting") +
             "</summary><ul>" + list +
             "</ul></details></td></tr>\n";
      // Who waits is what a full feature's row is looked at for: in sight,
      // not folded away with the holders.
      std::string waiters;
      std::size_t named = 0;
      for (const Holder& h : sorted) {
        if (h.queued == 0) continue;
        if (named++ == kHoldersListed) {
          waiters += ", and more";
          break;
        }
        waiters += (waiters.empty() ? "" : ", ") + html(*h.user) + " (" + std::to_string(h.queued) + ")";
      }
      if (!waiters.empty())
        out += "<tr class=\"waiting\"><td colspan=\"4\">waiting: " + waiters + "</td></tr>\n";
    }
  if (reading.series_dropped != 0)
    out += "<tr><td colspan=\"4\">" + std::to_string(reading.series_dropped) +
           " more left out (max_series)</td></tr>\n";
  return out + "</table>\n";
}

// A followed log's lines: who was turned away from each feature in the
// last hour, and the last time; or why the log cannot be read, which
// says nothing of whether the licence is served.
std::string log_lines(const LogPage& log, std::time_t now) {
  std::string out;
  if (!log.up) out += "<p class=\"problem log\">the log cannot be read: " + html(log.error) + "</p>\n";
  for (const LogPage::Denied& d : log.features) {
    std::string line = "<p class=\"denials\"><span class=\"name\">" + html(d.feature) + "</span> ";
    if (d.hour > 0) {
      line += "denied " + std::to_string(d.hour) + (d.hour == 1 ? " time" : " times") + " in the last hour";
      std::string who;
      for (const auto& [user, n] : d.who) who += (who.empty() ? ": " : ", ") + html(user) + " " + std::to_string(n);
      line += who + "; ";
    }
    line += "last denied";
    if (d.last) line += " " + as_of(static_cast<std::time_t>(*d.last), now);
    if (!d.last_user.empty()) line += " to " + html(d.last_user);
    if (!d.last_reason.empty()) line += " (" + html(d.last_reason) + ")";
    out += line + "</p>\n";
  }
  return out;
}

}  // namespace

std::string status_page(const std::vector<std::string>& names, const StatusHistory& history,
                        std::time_t now, bool show_reports, const Thresholds& thresholds,
                        bool metrics_link, const std::string& usage_url,
                        const std::map<std::string, LogPage>& logs, const std::string& group_by,
                        const std::map<std::string, std::string>& group_of,
                        const std::map<std::string, double>& intervals) {
  // Each licence's verdict once: it may look at hundreds of features.
  std::vector<std::pair<Verdict, const std::string*>> order;
  order.reserve(names.size());
  for (const std::string& name : names) {
    const auto log = logs.find(name);
    order.emplace_back(log != logs.end() && log->second.only ? Verdict::kLogOnly
                                                              : verdict(history.find(name), now, thresholds),
                       &name);
  }
  // Grouped: by value, those with none last; the worst first in each.
  const auto group = [&](const std::string* name) -> std::pair<bool, const std::string*> {
    static const std::string kNone;
    const auto found = group_of.find(*name);
    if (group_by.empty() || found == group_of.end()) return {!group_by.empty(), &kNone};
    return {false, &found->second};
  };
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const auto ga = group(a.second), gb = group(b.second);
    if (ga.first != gb.first || *ga.second != *gb.second)
      return ga.first != gb.first ? gb.first : *ga.second < *gb.second;
    return rank(a.first) < rank(b.first);
  });
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"30\">\n"
      "<title>Licence servers - seatwatch-exporter</title>\n"
      "<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n<body>\n"
      "<header><h1>Licence servers</h1><p>seatwatch-exporter " SEATWATCH_VERSION " &middot; " +
      clock_time(now) + (metrics_link ? " &middot; <a href=\"metrics\">metrics</a>" : "") +
      "</p></header>\n<main>\n";
  if (order.empty()) out += "<p class=\"empty\">No licence is configured.</p>\n";
  std::optional<std::pair<bool, const std::string*>> heading;
  for (const auto& [v, named] : order) {
    const std::string& name = *named;
    if (!group_by.empty()) {
      const auto here = group(named);
      if (!heading || heading->first != here.first || *heading->second != *here.second)
        out += "<h2 class=\"group\">" +
               (here.first ? "no " + html(group_by) : html(group_by) + ": " + html(*here.second)) + "</h2>\n";
      heading = here;
    }
    const LicenceHistory* licence = history.find(name);
    out += "<section class=\"licence " + std::string(verdict_class(v)) + "\" id=\"licence-" +
           html(name) + "\" data-licence=\"" + html(name) + "\">\n<h2><span class=\"name\">" +
           html(name) + "</span> <span class=\"verdict\">" + verdict_words(v) + "</span></h2>\n";
    const auto interval = intervals.find(name);
    if (licence != nullptr && licence->checked != 0 && interval != intervals.end()) {
      // Not a live view: say whose time the figures are of.
      char at[16] = "";
      std::tm local{};
      if (localtime_r(&licence->checked, &local) != nullptr) std::strftime(at, sizeof at, "%H:%M:%S", &local);
      out += "<p class=\"checked\">as of " + std::string(at) + " (" + span_words(now - licence->checked) +
             " ago): queried every " + span_words(static_cast<std::time_t>(interval->second)) +
             " in the background</p>\n";
    } else if (licence != nullptr && licence->checked != 0) {
      out += "<p class=\"checked\">checked " + span_words(now - licence->checked) + " ago</p>\n";
    }
    if (licence != nullptr && licence->checked != 0) {
      if (!licence->problem.empty())
        out += "<p class=\"problem\">" + html(licence->problem) + "</p>\n";
    }
    if (licence != nullptr && !licence->servers.empty()) {
      out += "<table>\n<tr><th>server</th><th>address</th><th>state</th><th>last response</th>"
             "<th>last " + std::to_string(kHistoryLength) + " queries</th></tr>\n";
      for (const ServerHistory& server : licence->servers) {
        const std::string where = address(server);
        out += "<tr class=\"server " + std::string(server.up ? "up" : "down") +
               "\" data-server=\"" + html(server.entry) + "\"><td>" + html(server.entry);
        if (show_reports && !server.report.empty())
          out += " <a href=\"report?target=" + url_part(name) + "&amp;server=" + url_part(server.entry) +
                 "\">" + (server.up ? "report" : "last report") + "</a>";
        const std::string since = !server.queried ? std::string("not queried")
                                  : std::string(server.up ? "up" : "down") + " for " +
                                        (server.since_known ? "" : "at least ") +
                                        span_words(now - server.since);
        out += "</td><td>" + html(where) + "</td><td class=\"state\">" + html(server.state) +
               " <span class=\"since\">" + since + "</span></td><td>" +
               // A tool's run that failed took a time worth seeing too:
               // a hang shows as its limit.
               (server.up || server.entry == "COMMAND" ? milliseconds(server.seconds) : std::string("&ndash;")) +
               "</td><td>" +
               sparkline(server.points) + "</td></tr>\n";
      }
      out += "</table>\n";
    }
    if (licence != nullptr && licence->reading != nullptr) {
      // No report this time: the features last read, with their age.
      const bool stale = licence->reading->source.empty() && licence->last_report != nullptr &&
                         licence->last_report != licence->reading;
      if (stale)
        out += "<p class=\"problem stale\">as of " + as_of(licence->last_report_time, now) +
               ", the report is unavailable</p>\n";
      out += feature_table(stale ? *licence->last_report : *licence->reading, now, thresholds, name, usage_url);
    }
    if (const auto log = logs.find(name); log != logs.end()) out += log_lines(log->second, now);
    out += "</section>\n";
  }
  out += "<section class=\"failures\">\n<h2>Recent failures</h2>\n";
  const auto& failures = history.failures();
  if (failures.empty()) out += "<p>None seen.</p>\n";
  else out += "<ol>\n";
  for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
    out += std::string(it->recovery ? "<li class=\"recovery\">" : "<li>") + "<time>" +
           clock_time(it->when) + "</time> <span class=\"name\">" + html(it->licence) + "</span>";
    if (!it->server.empty()) out += " " + html(it->server);
    out += ": " + html(it->reason) + "</li>\n";
  }
  if (!failures.empty()) out += "</ol>\n";
  out += "</section>\n</main>\n</body>\n</html>\n";
  return out;
}

std::string report_page(const LicenceHistory& licence, const ServerHistory& server,
                        const std::string& report, std::time_t now) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + html(server.entry) + " of " + html(licence.name) +
      " - seatwatch-exporter</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n"
      "<body>\n<header><h1>Report of " + html(server.entry) + " (" +
      html(address(server)) + ") for licence " + html(licence.name) +
      "</h1><p><a href=\"./\">back to the status page</a></p></header>\n<main>\n"
      "<p class=\"received\">received " + clock_time(server.report_time) + ", " +
      span_words(now - server.report_time) + " ago";
  // Kept from an earlier query: the last one brought none.
  // A tool's state is what it did ("exited 1: ..."), a server's what it is.
  if (!server.report_now)
    out += (server.entry == "COMMAND" ? "; none since: " : "; none since, the server is ") + html(server.state);
  out += "</p>\n<pre class=\"report\">" + html(report, true) + "</pre>\n</main>\n</body>\n</html>\n";
  return out;
}
