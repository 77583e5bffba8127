/*
 * Turns licence checks, format reports and log figures into Prometheus or OpenMetrics text and
 * into JSON. A check is first flattened into a status; a run of statuses then goes either through
 * licence_families() to a list of families that exposition() writes out, or through json_text() to
 * one document. Figures rebuilt from a log take a parallel path through log_families() and
 * write_log_json(). Label sets are built as finished strings with the licence label first and the
 * closing brace last, and later steps rely on both positions to insert more labels. A missing
 * value leaves out its sample in the metrics but is mostly null in the JSON.
 */
#include "formats/metrics.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "formats/feature_text.h"

// An inline licence is named by a hash, so its text does not show up in labels. A path is kept
// readable: a byte that begins no valid UTF-8 character becomes \x and two hex digits, and a
// backslash is doubled. So the byte 0xff gives \xff, while a path that really holds those four
// characters gives \\xff, and the two stay distinct.
std::string licence_name(const std::string& argument, bool is_inline) {
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  if (is_inline) {
    sha256_ctx ctx;
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, argument.size(), reinterpret_cast<const std::uint8_t*>(argument.data()));
    sha256_digest(&ctx, sizeof digest, digest);
    name = "inline:";
    // Six of the digest's 32 bytes make twelve hex digits: enough to tell a set of licences apart
    // while the label stays short. Changing the count renames the series of every inline licence.
    for (std::size_t i = 0; i < 6; ++i) {
      name += kHex[digest[i] >> 4];
      name += kHex[digest[i] & 0xf];
    }
    return name;
  }
  // A view makes each substr() below a cheap pointer step; on the string itself it would copy the
  // rest of the path for every character.
  const std::string_view text(argument);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char_length(text.substr(i));
    // Zero means that no valid character starts here. Only that one byte is then escaped and
    // skipped, so reading picks up again at the next byte and a valid character after a stray one
    // is kept whole.
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(text[i++]);
      name += "\\x";
      name += kHex[byte >> 4];
      name += kHex[byte & 0xf];
    } else if (text[i] == '\\') {
      name += "\\\\";
      ++i;
    } else {
      name.append(text, i, n);
      i += n;
    }
  }
  return name;
}

// Flattens a check into plain values, so that the writers below need nothing of the check itself.
// The seconds only go into the wording of the error.
LicenceStatus licence_status(const LicenceCheck& check, int seconds) {
  LicenceStatus licence;
  licence.name = licence_name(check.argument, check.is_inline);
  licence.readable = check.problem == LicenceProblem::kNone;
  licence.error = check.problem_text(seconds);
  licence.up = check.served();
  licence.known = check.verdict_known();
  licence.servers_up = check.servers_up();
  // An unreadable licence leaves here with an empty server list, so it has a readable sample of 0
  // and a configured count of 0 but no server series. The loop below would otherwise report
  // servers of a file that could not be used.
  if (!licence.readable) return licence;
  // The members are filled by position, so this list must keep the order in which ServerStatus
  // declares them. A server without a command gets an empty program, which is how the writers
  // later tell it from a status tool, and an empty reason.
  for (const ServerCheck& server : check.servers)
    licence.servers.push_back({server.entry.name(), server.entry.host.value_or(""), server.port,
                               server.up, server.state(), server.exchange.response_seconds,
                               server.exchange.bytes, server.local_failure(),
                               server.command ? server.command->program : "",
                               server.command && !server.up ? server.state_text() : "", server.state_text()});
  return licence;
}

namespace {

// A label value as the exposition format wants it: UTF-8, with backslash,
// double quote and line feed escaped.
std::string label(std::string_view value) {
  // Most labels are plain ASCII and need nothing done.
  if (std::none_of(value.begin(), value.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80U) != 0 || c == '\\' || c == '"' || c == '\n';
      }))
    return std::string(value);
  // Validity comes before escaping: valid_utf8() sees the bytes as given, and the backslashes
  // added here are not looked at again. A value a"b comes out as a\"b.
  std::string out;
  for (const char c : valid_utf8(value)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}


// No braces, so that callers can go on adding labels. They put it directly after the opening
// brace, where add_licence_labels() looks for it.
std::string licence_labels(const LicenceStatus& licence) {
  return "licence=\"" + label(licence.name) + "\"";
}

// `own` is licence_labels() of the feature's licence.
std::string feature_labels(const std::string& own, const FeatureSeats& feature) {
  std::string labels;
  // The fixed text takes 28 bytes without a version and 39 with one, so 64 leaves 25 for the
  // version itself. Longer versions or many escapes only cost another allocation.
  labels.reserve(own.size() + feature.feature.size() + 64);
  labels.append(1, '{').append(own).append(feature.from_licence ? ",from=\"licence\"" : ",from=\"report\"");
  labels.append(",feature=\"").append(label(feature.feature)).append(1, '"');
  if (feature.version) labels.append(",version=\"").append(label(*feature.version)).append(1, '"');
  // The brace has to stay the last character: the pools' labels are inserted just before it.
  return labels.append(1, '}');
}

// The families report rules give, each only with samples, so that a run
// without formats writes what it always did.
void report_families(const MetricsRun& run, std::vector<Family>& families) {
  const auto add = [&families](Family family) {
    if (!family.samples.empty()) families.push_back(std::move(family));
  };
  static const char* const kSeatHelp[kSeatCounts] = {
      "Seats of the feature issued, as its format reads them.",
      "Seats of the feature in use, as its format reads them.",
      "Requests for the feature waiting for a seat, as its format reads them.",
      "Seats of the feature reserved, as its format reads them.",
      "Requests for the feature denied, as its format reads them.",
      "Seats of the feature free, as its format reads them."};
  // The index c is used three ways at once: into the help texts, into a feature's seats, and as an
  // offset from Field::kIssued into kFields. The three orders must agree, or a count would be
  // published under another's name.
  for (int c = 0; c < kSeatCounts; ++c) {
    Family family{std::string("seatwatch_feature_seats_") + kFields[static_cast<int>(Field::kIssued) + c],
                  kSeatHelp[c], "gauge", {}};
    for (const LicenceStatus& licence : run.licences) {
      if (!licence.report) continue;
      const std::string own = licence_labels(licence);
      // A count the report did not give has no sample. Writing 0 instead would claim that the
      // feature has no seats, or that none are in use.
      for (const FeatureSeats& feature : licence.report->features)
        if (feature.seats[c])
          family.samples.push_back({feature_labels(own, feature), std::to_string(*feature.seats[c])});
    }
    add(std::move(family));
    // The usable seats are written once, right after the first count, so the remaining rounds of
    // the loop skip this part.
    if (c != 0) continue;
    // Beside the seats issued: what verdicts about exhaustion compare with.
    Family usable{"seatwatch_feature_seats_usable",
                  "Seats of the feature usable now: those issued, less those of its pools that have "
                  "ended.",
                  "gauge",
                  {}};
    for (const LicenceStatus& licence : run.licences) {
      if (!licence.report) continue;
      const std::string own = licence_labels(licence);
      // Built once per report and asked for each feature. It takes the run's own time rather than
      // the clock, so all licences are judged at the same moment and json_text() gets the same
      // answer for the same run.
      const SeatsUsable seats_usable(*licence.report, static_cast<std::time_t>(run.at));
      for (const FeatureSeats& feature : licence.report->features)
        if (const auto seats = seats_usable.of(feature))
          usable.samples.push_back({feature_labels(own, feature), std::to_string(*seats)});
    }
    add(std::move(usable));
  }
  Family expiry{"seatwatch_feature_expiry_timestamp_seconds",
                "When the feature stops being usable, in seconds since the epoch; none for a "
                "permanent feature.",
                "gauge",
                {}};
  Family last{"seatwatch_feature_last_expiry_timestamp_seconds",
              "When the feature's last seats stop being usable, in seconds since the epoch; none "
              "when some of them never do.",
              "gauge",
              {}};
  Family ending{"seatwatch_feature_seats_ending",
                "Seats of the feature issued to be usable through the day in the label ends (or "
                "for ever: \"never\"), where its seats end apart.",
                "gauge",
                {}};
  Family ending_at{"seatwatch_feature_seats_ending_timestamp_seconds",
                   "When the seats of the label ends stop being usable, in seconds since the epoch.",
                   "gauge",
                   {}};
  Family users{"seatwatch_feature_user_seats", "Seats of the feature a user holds.", "gauge", {}};
  Family waiting{"seatwatch_feature_user_queued", "Requests for the feature a user waits with.", "gauge", {}};
  Family reserved{"seatwatch_feature_seats_reserved_for",
                  "Seats of the feature reserved for the group, host or user its label names.",
                  "gauge",
                  {}};
  Family source{"seatwatch_report_source",
                "1 for the server whose report the rules read: the first up whose report they "
                "recognise.",
                "gauge",
                {}};
  Family matches{"seatwatch_report_rule_matches", "Lines each rule of the format matched.", "gauge", {}};
  Family parsed{"seatwatch_report_parsed",
                "1 when every rule marked required matched a line, 0 when one matched none (the "
                "layout may have changed); none when no report was read.",
                "gauge",
                {}};
  Family dates{"seatwatch_report_dates_unparsed",
               "Expiry dates that did not parse as the format writes them.", "gauge", {}};
  Family values{"seatwatch_report_values_unparsed",
                "Captured counts that were neither a number nor a word of the format's values.",
                "gauge",
                {}};
  Family truncated{"seatwatch_report_truncated",
                   "1 when the report was longer than 4 MiB and only its start was read.", "gauge",
                   {}};
  Family cut_short{"seatwatch_report_cut_short",
                   "1 when the rules took longer than the time allowed and reading stopped: the "
                   "report's series are partial.",
                   "gauge",
                   {}};
  Family dropped{"seatwatch_report_series_dropped",
                 "Feature or user series left out past the format's max_series.", "gauge", {}};
  // Licences without a report add nothing to any family here, so a missing series means that no
  // report was read, which a 0 would hide.
  for (const LicenceStatus& licence : run.licences) {
    if (!licence.report) continue;
    const ReportReading& report = *licence.report;
    const std::string labels = licence_labels(licence);
    // Two forms of the same label: with braces for figures about the whole report, and the bare
    // one above for samples that add labels of their own.
    const std::string own = "{" + labels + "}";
    for (const FeatureSeats& feature : report.features) {
      const std::string own_labels = feature_labels(labels, feature);
      if (feature.expires) expiry.samples.push_back({own_labels, std::to_string(*feature.expires)});
      if (const auto at = last_expiry(feature)) last.samples.push_back({own_labels, std::to_string(*at)});
      for (const FeatureSeats::Pool& pool : feature.pools) {
        std::string pool_labels = own_labels;
        // Goes in just before the closing brace, so {licence="a",from="report",feature="x"}
        // becomes {licence="a",from="report",feature="x",ends="never"}. A pool without an end is
        // labelled never and gets no timestamp sample.
        pool_labels.insert(pool_labels.size() - 1,
                           ",ends=\"" + (pool.ends ? last_day(*pool.ends) : std::string("never")) + "\"");
        // This sample takes a copy of the labels, because the next line moves them away; the two
        // cannot be swapped.
        if (pool.ends) ending_at.samples.push_back({pool_labels, std::to_string(*pool.ends)});
        ending.samples.push_back({std::move(pool_labels), std::to_string(pool.seats)});
      }
    }
    for (const UserSeats& user : report.users) {
      std::string text;
      text.reserve(labels.size() + user.feature.size() + user.version.size() + user.user.size() +
                   user.host.size() + 50);
      // The quote that closes the feature's value is left open here. Both pieces that may follow,
      // version and user, begin with it.
      text.append(1, '{').append(labels).append(",feature=\"").append(label(user.feature));
      // As the feature's own series: version only when one was read.
      if (!user.version.empty()) text.append("\",version=\"").append(label(user.version));
      text.append("\",user=\"").append(label(user.user)).append("\",host=\"").append(label(user.host));
      text.append("\"}");
      // A user who only waits holds no seat worth a series.
      if (user.seats != 0 || user.queued == 0) users.samples.push_back({text, std::to_string(user.seats)});
      // Moves the text, so it must come after the copy above. Someone who holds two seats and
      // waits with one request has a sample in both families; someone with neither has only a 0
      // among the seats held.
      if (user.queued != 0) waiting.samples.push_back({std::move(text), std::to_string(user.queued)});
    }
    for (const Reservation& r : report.reservations) {
      std::string text = "{" + labels + ",feature=\"" + label(r.feature) + "\"";
      if (!r.version.empty()) text += ",version=\"" + label(r.version) + "\"";
      // The kind is the label's name, not its value: a reservation of kind group for cad ends in
      // ,group="cad".
      reserved.samples.push_back({text + "," + r.kind + "=\"" + label(r.name) + "\"}", std::to_string(r.seats)});
    }
    if (!report.source.empty())
      source.samples.push_back(
          {"{" + labels + ",entry=\"" + label(report.source) + "\"}", "1"});
    // A rule without a line count is left out, which keeps it apart from one that was tried and
    // matched 0 lines.
    for (const auto& rule : report.rules)
      if (rule.lines)
        matches.samples.push_back(
            {"{" + labels + ",rule=\"" + label(rule.rule) + "\"}",
             std::to_string(*rule.lines)});
    // Has three outcomes: 1, 0, or no sample at all when it is not known whether the rules fitted.
    if (report.parsed) parsed.samples.push_back({own, *report.parsed ? "1" : "0"});
    // From here on the figures are written for each report even when they are 0, so an alert on
    // them has a series to compare with from the first scrape.
    dates.samples.push_back({own, std::to_string(report.dates_unparsed)});
    values.samples.push_back({own, std::to_string(report.values_unparsed)});
    truncated.samples.push_back({own, report.truncated ? "1" : "0"});
    cut_short.samples.push_back({own, report.cut_short ? "1" : "0"});
    dropped.samples.push_back({own, std::to_string(report.series_dropped)});
  }
  // This list sets the order of the families in the output. Each is moved from, so none can be
  // used after the loop, and add() drops those that got no samples.
  for (Family* family : {&expiry, &last, &ending, &ending_at, &users, &waiting, &reserved, &source, &matches, &parsed, &dates, &values, &truncated, &cut_short, &dropped})
    add(std::move(*family));
}

// The closing brace must stay last, as the down family inserts its state and reason in front of
// it.
std::string server_labels(const LicenceStatus& licence, const ServerStatus& server) {
  // A status tool has no address: the program it runs takes host and
  // port's place.
  if (!server.command.empty())
    return "{" + licence_labels(licence) + ",entry=\"" + label(server.entry) + "\",command=\"" +
           label(server.command) + "\"}";
  return "{" + licence_labels(licence) + ",entry=\"" + label(server.entry) + "\",host=\"" +
         label(server.host) + "\",port=\"" + label(server.port) + "\"}";
}

}  // namespace

std::string sample_number(double value) {
  // Without printf's cost: a scrape writes one for each of a thousand licences.
  char text[64];
  // Gives 1.5 as 1.500000, with a point whatever the locale. to_chars() writes no terminating
  // zero, so the string's length has to come from end.ptr.
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (end.ec == std::errc()) return std::string(text, end.ptr);
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Only the value is escaped. The name is written as it stands, so it must already be a valid label
// name.
std::string label_pair(const std::string& name, std::string_view value) {
  return name + "=\"" + label(value) + "\"";
}

// Each pair brings its own leading comma, because the result is inserted behind an existing label:
// site=A and team=cad give ,site="A",team="cad". The map sorts by name, so the order is the same
// in each scrape, and an empty map gives an empty string.
std::string licence_extra_labels(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [name, value] : labels) out += "," + label_pair(name, value);
  return out;
}

// Adds labels to samples that are already built. The keys of extra are licence names as they stand
// inside the quotes, that is, after escaping, and the values are text ready to insert, in the form
// licence_extra_labels() gives. Nothing marks a sample as done, so a second call on the same
// families would insert the labels twice.
void add_licence_labels(std::vector<Family>& families, const std::map<std::string, std::string>& extra) {
  if (extra.empty()) return;
  constexpr std::string_view kLicence = "{licence=\"";
  for (Family& family : families)
    for (Sample& sample : family.samples) {
      // Samples that are not about a licence, such as the run's seconds with their empty label
      // set, are passed over.
      if (sample.labels.compare(0, kLicence.size(), kLicence) != 0) continue;
      // The licence label's value ends at its first quote not escaped.
      std::size_t end = kLicence.size();
      while (end < sample.labels.size() && sample.labels[end] != '"') end += sample.labels[end] == '\\' ? 2 : 1;
      // A backslash as the last character steps two places and can leave end beyond the string,
      // hence >= and not ==. In {licence="a\"b"} the value starts at 10, the step over the
      // backslash goes from 11 to 13, and end stops at the quote at 14.
      if (end >= sample.labels.size()) continue;
      const auto found = extra.find(sample.labels.substr(kLicence.size(), end - kLicence.size()));
      // Behind the closing quote, so the licence label stays first and complete.
      if (found != extra.end()) sample.labels.insert(end + 1, found->second);
    }
}

// Builds the families in the order they are written: servers, licences, reports, then the run
// itself. Unlike those of the reports, the server and licence families are added even when they
// have no samples, so their HELP and TYPE lines are there on each scrape.
std::vector<Family> licence_families(const MetricsRun& run) {
  std::vector<Family> families;
  // One row per metric. The lambdas capture nothing, which is what lets them convert to plain
  // function pointers; a row that needed a capture would not compile.
  struct ServerFamily {
    const char* name;
    const char* help;
    std::string (*value)(const ServerStatus&);
  };
  static const ServerFamily kServerFamilies[] = {
      {"seatwatch_server_up",
       "Whether the licence server took the status request, sent a report and closed cleanly "
       "within the time limit.",
       [](const ServerStatus& s) { return std::string(s.up ? "1" : "0"); }},
      {"seatwatch_server_response_seconds",
       "Seconds from the start of the connection to the end of the report, or to the failure.",
       [](const ServerStatus& s) { return sample_number(s.response_seconds); }},
      {"seatwatch_server_report_bytes", "Bytes of the status report received.",
       [](const ServerStatus& s) { return std::to_string(s.report_bytes); }},
      {"seatwatch_server_report_expected",
       "0 when the report lacked a text it was expected to contain, else 1.",
       [](const ServerStatus& s) { return std::string(s.state == "unexpected_report" ? "0" : "1"); }},
  };
  // A server that was not asked has no samples here. A 0 for up would raise an alert about the
  // server when the cause lies on this side.
  for (const ServerFamily& f : kServerFamilies) {
    Family family{f.name, f.help, "gauge", {}};
    for (const LicenceStatus& licence : run.licences)
      for (const ServerStatus& server : licence.servers)
        if (!server.not_queried) family.samples.push_back({server_labels(licence, server), f.value(server)});
    families.push_back(std::move(family));
  }
  Family not_queried{"seatwatch_server_not_queried",
                     "1 when the licence server or status command was not asked for this scrape: no "
                     "descriptor or socket here, every command slot taken until the time limit, or "
                     "the command still running at this scrape's deadline; then it has no other "
                     "series.",
                     "gauge",
                     {}};
  // Written for every server, 0 as well as 1, so that the gap in its other series can be told from
  // a server no longer configured.
  for (const LicenceStatus& licence : run.licences)
    for (const ServerStatus& server : licence.servers)
      not_queried.samples.push_back({server_labels(licence, server), server.not_queried ? "1" : "0"});
  families.push_back(std::move(not_queried));
  // Why each is down, for alerts to say: one series while it is, its
  // words cut so that a tool's long first line of errors stays a label.
  Family down{"seatwatch_server_down_info",
              "A licence server or status command queried and not up: its state, and the reason in "
              "words as the status page gives it (at most 200 bytes).",
              "info",
              {}};
  for (const LicenceStatus& licence : run.licences)
    for (const ServerStatus& server : licence.servers) {
      if (server.up || server.not_queried) continue;
      std::string labels = server_labels(licence, server);
      // The reason is cut before label_pair() escapes it, so the cut cannot split an escape. The
      // limit counts raw bytes: 200 quotes would take 400 in the output.
      labels.insert(labels.size() - 1, "," + label_pair("state", server.state) + "," +
                                           label_pair("reason", server.state_text.substr(0, 200)));
      down.samples.push_back({std::move(labels), "1"});
    }
  families.push_back(std::move(down));
  struct LicenceFamily {
    const char* name;
    const char* help;
    int (*value)(const LicenceStatus&);
  };
  static const LicenceFamily kLicenceFamilies[] = {
      {"seatwatch_licence_readable",
       "Whether the licence file was read and names a server to query.",
       [](const LicenceStatus& l) { return l.readable ? 1 : 0; }},
      {"seatwatch_licence_servers_configured", "Licence servers the file names: 1 or 3.",
       [](const LicenceStatus& l) { return static_cast<int>(l.servers.size()); }},
      {"seatwatch_licence_servers_up", "Licence servers that are up.",
       [](const LicenceStatus& l) { return l.servers_up; }},
      {"seatwatch_licence_up",
       "Whether the licence is served: its single server is up, or two of its three; none when "
       "servers not queried here could change it.",
       [](const LicenceStatus& l) { return l.up ? 1 : 0; }},
  };
  for (const LicenceFamily& f : kLicenceFamilies) {
    Family family{f.name, f.help, "gauge", {}};
    // Only this family is left out when the verdict is not known. The test goes by name, so the
    // string must match the table's row; were just one of them renamed, an unknown verdict would
    // be published as if it were settled.
    const bool verdict = std::strcmp(f.name, "seatwatch_licence_up") == 0;
    for (const LicenceStatus& licence : run.licences)
      if (!verdict || licence.known)
        family.samples.push_back({"{" + licence_labels(licence) + "}", std::to_string(f.value(licence))});
    families.push_back(std::move(family));
  }
  report_families(run, families);
  families.push_back({"seatwatch_run_seconds", "Seconds the whole run took.", "gauge",
                      {{"", sample_number(run.seconds)}}});
  return families;
}

namespace {

// A sample's suffix goes between the family's name and the labels, as in name_bucket{...} 3. Text
// in written is added as it is, after the samples, and so must consist of complete lines.
void append_samples(std::string& out, const Family& family) {
  for (const Sample& sample : family.samples) {
    out.append(family.name).append(sample.suffix).append(sample.labels).append(1, ' ').append(sample.value);
    out.append(1, '\n');
  }
  for (const std::string_view lines : family.written) out.append(lines);
}

}  // namespace

// Writes the families in either format, in the order given. Samples keep their full names in both;
// only the HELP and TYPE lines differ for info families and counters.
std::string exposition(const std::vector<Family>& families, bool openmetrics) {
  // A scrape of a thousand licences is most of a megabyte: grown as it is
  // written, it would be copied a dozen times.
  std::size_t size = 0;
  for (const Family& f : families) {
    // The comment lines hold the name twice and 18 fixed characters, which leaves 14 of the 32 for
    // the type; histogram needs 9.
    size += 2 * f.name.size() + f.help.size() + 32;
    // The 2 stands for the space before the value and the line feed after it, as append_samples()
    // writes them.
    for (const Sample& sample : f.samples)
      size += f.name.size() + sample.suffix.size() + sample.labels.size() + sample.value.size() + 2;
    for (const std::string_view lines : f.written) size += lines.size();
  }
  std::string out;
  out.reserve(size + 8);
  for (const Family& f : families) {
    // OpenMetrics names an info family without its "_info" suffix; the
    // text format has no info type and calls it a gauge.
    const bool info = f.type == "info";
    // Relies on an info family's name ending in _info: the length is cut without looking.
    // seatwatch_server_down_info is announced as seatwatch_server_down of type info in
    // OpenMetrics, and under its full name as a gauge in the text format.
    const std::string name =
        info && openmetrics ? f.name.substr(0, f.name.size() - std::strlen("_info")) : f.name;
    const std::string type = info && !openmetrics ? "gauge" : f.type;
    // OpenMetrics names a counter's family without the "_total" of its samples.
    const bool counter = f.type == "counter" && openmetrics;
    // Cut without looking as well, so a family of type counter has to be named with _total at its
    // end.
    const std::string family = counter ? name.substr(0, name.size() - std::strlen("_total")) : name;
    out += "# HELP " + family + " " + f.help + "\n# TYPE " + family + " " + type + "\n";
    append_samples(out, f);
  }
  // OpenMetrics requires this as the last line; a reader takes its absence as a truncated scrape.
  if (openmetrics) out += "# EOF\n";
  return out;
}

// Gives the sample lines alone, without HELP and TYPE, so that they can be placed under a heading
// written elsewhere.
std::string sample_lines(const Family& family) {
  std::string out;
  append_samples(out, family);
  return out;
}

std::string prometheus_text(const MetricsRun& run) {
  return exposition(licence_families(run), false);
}

namespace {

// An absent count becomes null, so that a reader can tell it from a count of 0.
nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// The same readings as report_families(), with a different rule for gaps: most keys stay and hold
// null, while pools, unmatched and reservations are left out when empty. ordered_json keeps keys
// in the order they are set, so that order is the document's.
nlohmann::ordered_json report_json(const ReportReading& report, std::time_t now) {
  nlohmann::ordered_json features = nlohmann::ordered_json::array();
  const SeatsUsable usable(report, now);
  for (const FeatureSeats& f : report.features) {
    nlohmann::ordered_json feature = {{"from", f.from_licence ? "licence" : "report"},
                                      {"feature", f.feature}};
    feature["version"] = f.version ? nlohmann::ordered_json(*f.version) : nlohmann::ordered_json();
    for (int c = 0; c < kSeatCounts; ++c)
      feature[kFields[static_cast<int>(Field::kIssued) + c]] = optional_json(f.seats[c]);
    feature["usable"] = optional_json(usable.of(f));
    feature["expires"] = f.expires ? nlohmann::ordered_json(*f.expires) : nlohmann::ordered_json();
    if (!f.pools.empty()) {
      nlohmann::ordered_json pools = nlohmann::ordered_json::array();
      // An inner list of two that starts with a string is read as a key and its value, so each
      // pool becomes an object and not an array of arrays.
      for (const FeatureSeats::Pool& pool : f.pools)
        pools.push_back({{"ends", pool.ends ? nlohmann::ordered_json(*pool.ends) : nlohmann::ordered_json()},
                         {"seats", pool.seats}});
      feature["pools"] = std::move(pools);
    }
    features.push_back(std::move(feature));
  }
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const UserSeats& u : report.users) {
    nlohmann::ordered_json user{{"feature", u.feature}};
    user["version"] = u.version.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(u.version);
    user["user"] = u.user;
    user["host"] = u.host;
    user["seats"] = u.seats;
    user["queued"] = u.queued;
    users.push_back(std::move(user));
  }
  nlohmann::ordered_json reservations = nlohmann::ordered_json::array();
  for (const Reservation& r : report.reservations) {
    nlohmann::ordered_json reservation{{"feature", r.feature}};
    reservation["version"] = r.version.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.version);
    reservation["for"] = r.kind;
    reservation["name"] = r.name;
    reservation["seats"] = r.seats;
    reservations.push_back(std::move(reservation));
  }
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const auto& rule : report.rules)
    rules.push_back({{"rule", rule.rule}, {"lines", optional_json(rule.lines)}});
  nlohmann::ordered_json out;
  out["source"] = report.source.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(report.source);
  // Null when it is not known whether the rules fitted, the case in which the metrics have no
  // sample.
  out["parsed"] = report.parsed ? nlohmann::ordered_json(*report.parsed) : nlohmann::ordered_json();
  if (!report.unmatched.empty()) out["unmatched"] = report.unmatched;
  out["truncated"] = report.truncated;
  out["cut_short"] = report.cut_short;
  out["dates_unparsed"] = report.dates_unparsed;
  out["values_unparsed"] = report.values_unparsed;
  out["series_dropped"] = report.series_dropped;
  out["rules"] = std::move(rules);
  out["features"] = std::move(features);
  out["users"] = std::move(users);
  if (!reservations.empty()) out["reservations"] = std::move(reservations);
  return out;
}

}  // namespace

// Puts the whole run into one JSON document on a single line. Servers and licences follow the
// order of the run.
std::string json_text(const MetricsRun& run) {
  nlohmann::ordered_json licences = nlohmann::ordered_json::array();
  for (const LicenceStatus& licence : run.licences) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const ServerStatus& server : licence.servers) {
      nlohmann::ordered_json entry = {{"entry", server.entry}};
      if (server.command.empty()) {
        // dump() throws on a string that is not valid UTF-8, so one odd byte in a host name would
        // cost the whole document.
        entry["host"] = valid_utf8(server.host);
        entry["port"] = valid_utf8(server.port);
      } else {
        entry["command"] = valid_utf8(server.command);
      }
      // Null and not false for a server that was not asked, as nothing is known about it.
      entry["up"] = server.not_queried ? nlohmann::ordered_json() : nlohmann::ordered_json(server.up);
      entry["state"] = server.state;
      if (!server.reason.empty()) entry["reason"] = valid_utf8(server.reason);
      entry["response_seconds"] = server.response_seconds;
      entry["report_bytes"] = server.report_bytes;
      servers.push_back(std::move(entry));
    }
    nlohmann::ordered_json entry = {{"path", licence.name}, {"readable", licence.readable}};
    if (!licence.labels.empty()) {
      nlohmann::ordered_json labels = nlohmann::ordered_json::object();
      for (const auto& [name, value] : licence.labels) labels[name] = valid_utf8(value);
      entry["labels"] = std::move(labels);
    }
    if (!licence.readable) entry["error"] = valid_utf8(licence.error);
    // As with the server's up: null while servers that were not queried could still change the
    // verdict.
    entry["up"] = licence.known ? nlohmann::ordered_json(licence.up) : nlohmann::ordered_json();
    entry["servers_up"] = licence.servers_up;
    entry["servers_configured"] = licence.servers.size();
    entry["servers"] = std::move(servers);
    if (licence.report) entry["report"] = report_json(*licence.report, static_cast<std::time_t>(run.at));
    licences.push_back(std::move(entry));
  }
  const nlohmann::ordered_json document = {{"seconds", run.seconds},
                                           {"licences", std::move(licences)}};
  return document.dump() + "\n";
}

namespace {

// The counterpart for figures from a log. It has no braces and no from label, since the callers
// add user or le before they close the set.
std::string feature_labels(const std::string& licence, const LogFeature& f) {
  std::string labels = label_pair("licence", licence) + "," + label_pair("feature", f.feature);
  if (f.version) labels += "," + label_pair("version", *f.version);
  return labels;
}

}  // namespace

// log_families() picks its rows by LogFamilyIndex, so the rows must stay in the order of that
// enumeration. A row moved by itself would put one family's name and help on another's samples.
const LogFamily kLogFamilies[kLogFamilyCount] = {
    {"seatwatch_feature_checkouts_total", "counter", "Checkouts the licence's log records."},
    {"seatwatch_feature_checkins_total", "counter", "Check-ins the licence's log records."},
    {"seatwatch_feature_denials_total", "counter", "Requests for seats the licence's log records as refused."},
    {"seatwatch_feature_user_denials_total", "counter",
     "Requests refused, by the user who made them, up to the format's max_series users."},
    {"seatwatch_feature_queued_total", "counter", "Requests the licence's log records as queued."},
    {"seatwatch_feature_session_duration_seconds", "histogram",
     "How long seats were held, from checkout to check-in (or the server's stop), for sessions the log timed at "
     "both ends."},
    {"seatwatch_feature_log_seats_used", "gauge", "Seats held, rebuilt from the log's events."},
    {"seatwatch_log_server_starts_total", "counter", "Starts of the licence server the log records."},
};

// Builds the families of one licence's log. Each feature adds to all the per-feature families in
// one pass, zeros included, apart from the denials by user, which have a sample only for users on
// record.
std::vector<Family> log_families(const std::string& licence, const LogFigures& log) {
  const auto family = [](LogFamilyIndex i) {
    return Family{kLogFamilies[i].name, kLogFamilies[i].help, kLogFamilies[i].type, {}};
  };
  Family checkouts = family(kLogCheckouts), checkins = family(kLogCheckins), denials = family(kLogDenials),
         user_denials = family(kLogUserDenials), queued = family(kLogQueued), sessions = family(kLogSessions),
         held = family(kLogSeatsUsed);
  for (const LogFeature& f : log.features) {
    const std::string labels = feature_labels(licence, f);
    checkouts.samples.push_back({"{" + labels + "}", std::to_string(f.checkouts), ""});
    checkins.samples.push_back({"{" + labels + "}", std::to_string(f.checkins), ""});
    denials.samples.push_back({"{" + labels + "}", std::to_string(f.denials), ""});
    for (const auto& [user, n] : f.user_denials)
      user_denials.samples.push_back({"{" + labels + "," + label_pair("user", user) + "}", std::to_string(n), ""});
    queued.samples.push_back({"{" + labels + "}", std::to_string(f.queued), ""});
    // The buckets are stored as separate counts, but a histogram's are cumulative: counts of 2, 1
    // and 0 are written as 2, 3 and 3. The sum starts anew for each feature.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kSessionBucketCount; ++b) {
      cumulative += f.buckets[b];
      sessions.samples.push_back({"{" + labels + "," + label_pair("le", std::to_string(kSessionBuckets[b])) + "}",
                                  std::to_string(cumulative), "_bucket"});
    }
    // Takes the number of sessions rather than the running sum, so sessions longer than the last
    // bound are included and the value equals _count, as the format requires.
    sessions.samples.push_back(
        {"{" + labels + "," + label_pair("le", "+Inf") + "}", std::to_string(f.sessions), "_bucket"});
    sessions.samples.push_back({"{" + labels + "}", std::to_string(f.session_seconds), "_sum"});
    sessions.samples.push_back({"{" + labels + "}", std::to_string(f.sessions), "_count"});
    held.samples.push_back({"{" + labels + "}", std::to_string(f.held), ""});
  }
  const std::string one = "{" + label_pair("licence", licence) + "}";
  Family starts = family(kLogStarts);
  starts.samples.push_back({one, std::to_string(log.starts), ""});
  Family lines{"seatwatch_log_lines_total",
               "Lines of the log: read by a rule, read by none, or cut at 64 KiB.",
               "counter",
               {}};
  // Only the first entry spells out its type; the list takes its element type from there and the
  // other two convert to it.
  for (const auto& [outcome, n] : {std::pair<const char*, std::uint64_t>{"read", log.lines_read},
                                   {"unparsed", log.lines_unparsed},
                                   {"cut", log.lines_cut}})
    lines.samples.push_back(
        {"{" + label_pair("licence", licence) + "," + label_pair("outcome", outcome) + "}", std::to_string(n), ""});
  Family untimed{"seatwatch_log_events_untimed_total",
                 "Events counted but not timed: before any date was known, or with a time that did not read.",
                 "counter",
                 {{one, std::to_string(log.untimed), ""}}};
  Family unmatched{"seatwatch_log_checkins_unmatched_total",
                   "Check-ins with no checkout open to pair with (a log that starts while seats are out).",
                   "counter",
                   {{one, std::to_string(log.checkins_unmatched), ""}}};
  // The order of this list is the order of the output. A log without features leaves only the
  // figures that belong to the licence as a whole.
  std::vector<Family> families;
  for (Family* f : {&checkouts, &checkins, &denials, &user_denials, &queued, &sessions, &held, &starts, &lines,
                    &untimed, &unmatched})
    if (!f->samples.empty()) families.push_back(std::move(*f));
  // With no timed event there is no timestamp to give; a 0 would read as an event in 1970.
  if (log.last_event)
    families.push_back({"seatwatch_log_last_event_timestamp_seconds",
                        "When the log's last timed event happened.",
                        "gauge",
                        {{one, std::to_string(*log.last_event), ""}}});
  return families;
}

namespace {

nlohmann::ordered_json optional_time(const std::optional<std::int64_t>& at) {
  return at ? nlohmann::ordered_json(*at) : nlohmann::ordered_json();
}

// Serves both closed and open sessions. Start and end can each be null when their time is not
// known.
nlohmann::ordered_json session_json(const LogSession& s) {
  nlohmann::ordered_json out = {{"feature", s.feature}};
  out["version"] = s.version.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s.version);
  out["user"] = s.user;
  out["host"] = s.host;
  out["seats"] = s.seats;
  out["start"] = optional_time(s.start);
  // An open session has neither end nor ended_by. A closed one has both, so a null end beside
  // ended_by means that it ended at an unknown time.
  if (s.ended_by != LogEvent::kNone) {
    out["end"] = optional_time(s.end);
    out["ended_by"] = kLogEventNames[static_cast<int>(s.ended_by)];
  }
  return out;
}

}  // namespace

// Streams the document in pieces, because the closed sessions of a long log can be far more than
// should be held at once; the features and open sessions are built in memory. next_closed fills in
// one session and returns false when there are no more. A false from write stops the work and is
// returned, and the JSON written up to then is incomplete.
bool write_log_json(const std::string& licence, const LogFigures& log,
                    const std::function<bool(LogSession&)>& next_closed,
                    const std::function<bool(const std::string&)>& write) {
  nlohmann::ordered_json features = nlohmann::ordered_json::array();
  for (const LogFeature& f : log.features) {
    nlohmann::ordered_json buckets = nlohmann::ordered_json::object();
    std::uint64_t cumulative = 0;
    // Adds first and stores the result, so the values are cumulative like those of the histogram;
    // +Inf again takes the count of sessions.
    for (std::size_t b = 0; b < kSessionBucketCount; ++b)
      buckets[std::to_string(kSessionBuckets[b])] = cumulative += f.buckets[b];
    buckets["+Inf"] = f.sessions;
    nlohmann::ordered_json feature = {{"feature", f.feature}};
    feature["version"] = f.version ? nlohmann::ordered_json(*f.version) : nlohmann::ordered_json();
    feature["checkouts"] = f.checkouts;
    feature["checkins"] = f.checkins;
    feature["denials"] = f.denials;
    feature["user_denials"] = f.user_denials;
    feature["queued"] = f.queued;
    feature["seats_used"] = f.held;
    feature["sessions"] = {{"count", f.sessions}, {"seconds", f.session_seconds}, {"buckets", buckets}};
    // Without a denial there is no user or reason to name, so the key is left out.
    if (f.denials != 0)
      feature["last_denial"] = {{"at", optional_time(f.last_denial)},
                                {"user", f.last_denial_user},
                                {"reason", f.last_denial_reason}};
    features.push_back(std::move(feature));
  }
  nlohmann::ordered_json open = nlohmann::ordered_json::array();
  for (const LogSession& s : log.open) open.push_back(session_json(s));
  const nlohmann::ordered_json head = {
      {"licence", licence},
      {"lines", {{"read", log.lines_read}, {"unparsed", log.lines_unparsed}, {"cut", log.lines_cut}}},
      {"server_starts", log.starts},
      {"events_untimed", log.untimed},
      {"checkins_unmatched", log.checkins_unmatched},
      {"last_event", optional_time(log.last_event)},
      {"features", std::move(features)}};
  std::string text = head.dump();
  // Works because head is an object that is not empty: {"a":1} becomes {"a":1 and the next key can
  // follow after a comma.
  text.pop_back();  // its closing brace: the sessions follow
  text += ",\"sessions\":[";
  // The same object is handed to each call, so a field that next_closed leaves untouched still
  // holds the previous session's value.
  LogSession s;
  for (bool first = true; next_closed(s); first = false) {
    if (!first) text += ',';
    text += session_json(s).dump();
    // Checked after a session is added, so a piece is at least 65536 bytes and may be longer by
    // part of a session. The first also carries the head.
    if (text.size() >= 1U << 16) {
      if (!write(text)) return false;
      // The comma before the next session depends on first and not on text being empty, so it is
      // still written at the start of a new piece.
      text.clear();
    }
  }
  // Reached with no closed sessions too, which gives an empty array. The last brace replaces the
  // one taken off the head.
  text += "],\"open_sessions\":" + open.dump() + "}\n";
  return write(text);
}
