// The example logs' formats applied to any log, given whole and in pieces:
// the same figures either way; seats held never fewer than none and always
// those of the sessions still open; every line counted once; every session
// ending when or after it began; the histogram's buckets adding up to its
// count; and no more series than the format allows.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/utf8.h"
#include "rules/log_reading.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const ReportRules& shipped() {
  static const ReportRules rules = [] {
    std::ifstream file(SEATWATCH_SOURCE_DIR "/examples/rules.yml");
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    auto parsed = parse_report_rules(text.str(), "rules.yml", error);
    check(parsed.has_value());
    for (auto it = parsed->formats.begin(); it != parsed->formats.end();)
      it = it->second.log ? std::next(it) : parsed->formats.erase(it);
    check(parsed->formats.size() >= 2);
    // Small caps, so that the fuzzer reaches them.
    for (auto& [name, format] : parsed->formats) format.max_series = 4;
    return std::move(*parsed);
  }();
  return rules;
}

std::string summary(const LogFigures& f, std::size_t closed) {
  std::string out = std::to_string(f.lines_read) + " " + std::to_string(f.lines_unparsed) + " " +
                    std::to_string(f.lines_cut) + " " + std::to_string(f.untimed) + " " +
                    std::to_string(f.checkins_unmatched) + " " + std::to_string(f.last_event.value_or(-1));
  for (const LogFeature& x : f.features)
    out += "|" + x.feature + " " + std::to_string(x.checkouts) + " " + std::to_string(x.checkins) + " " +
           std::to_string(x.denials) + " " + std::to_string(x.held) + " " + std::to_string(x.sessions) + " " +
           std::to_string(x.session_seconds);
  return out + "|" + std::to_string(closed) + " " + std::to_string(f.open.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ReportRules& rules = shipped();
  auto format = rules.formats.begin();
  std::advance(format, data[0] % rules.formats.size());
  const std::size_t piece = 1 + data[1] % 64;
  const std::string_view log(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::int64_t modified = 1798761600;  // 2027-01-01

  std::vector<LogSession> closed;
  LogReader whole(format->second, modified, [&closed](const LogSession& s) { closed.push_back(s); });
  whole.read(log);
  const LogFigures f = whole.finish();
  std::size_t closed_in_pieces = 0;
  LogReader pieces(format->second, modified, [&closed_in_pieces](const LogSession&) { ++closed_in_pieces; });
  for (std::size_t at = 0; at < log.size(); at += piece) pieces.read(log.substr(at, piece));
  const LogFigures p = pieces.finish();
  check(summary(p, closed_in_pieces) == summary(f, closed.size()));

  // Read in two runs, the second going on from the first's state, as an
  // exporter does across a restart: the same events, every one once.
  const std::size_t cut = log.substr(0, log.size() / 2).rfind('\n');
  if (cut != std::string_view::npos) {
    const auto none = [](const LogSession&) {};
    LogReader first(format->second, modified, none);
    first.read(log.substr(0, cut + 1));
    first.settle();
    LogReader second(format->second, modified, none);
    check(second.resume(first.state()));
    second.read(log.substr(cut + 1));
    const LogFigures g = second.finish();
    const auto events = [](const LogFigures& x) {
      std::uint64_t out = 0, denied = 0, queued = 0;
      for (const LogFeature& feature : x.features) out += feature.checkouts, denied += feature.denials, queued += feature.queued;
      return std::to_string(out) + " " + std::to_string(denied) + " " + std::to_string(queued) + " " +
             std::to_string(x.starts) + " " + std::to_string(x.lines_read + x.lines_unparsed + x.lines_cut) + " " +
             std::to_string(x.features.size());
    };
    check(events(g) == events(f));
    std::map<std::string, std::uint64_t> open;
    for (const LogSession& s : g.open) open[s.feature + '\0' + s.version] += s.seats;
    for (const LogFeature& x : g.features) check(x.held == open[x.feature + '\0' + x.version.value_or("")]);
  }

  check(f.features.size() <= 4);
  std::string_view text = log;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  check(f.lines_read + f.lines_unparsed + f.lines_cut == lines);
  std::map<std::string, std::uint64_t> held;
  for (const LogSession& s : f.open) held[s.feature + '\0' + s.version] += s.seats;
  std::size_t users = 0;
  for (const LogFeature& x : f.features) {
    check(valid_utf8(x.feature) == x.feature && !x.feature.empty());
    check(x.held == held[x.feature + '\0' + x.version.value_or("")]);
    std::uint64_t sessions = x.longer;
    for (const std::uint64_t b : x.buckets) sessions += b;
    check(sessions == x.sessions && x.session_seconds >= 0);
    check(x.denials >= x.user_denials.size());
    users += x.user_denials.size();
  }
  check(users <= 4);
  for (const LogSession& s : closed) {
    check(s.ended_by == LogEvent::kCheckin || s.ended_by == LogEvent::kStop || s.ended_by == LogEvent::kStart);
    check(!s.start || !s.end || *s.end >= *s.start);
    // As a program lists them, moved with the log's other times.
    LogSession moved = s;
    move_back(format->second, moved, f.years_moved);
    check(!moved.start || !moved.end || *moved.end >= *moved.start);
  }
  return 0;
}
