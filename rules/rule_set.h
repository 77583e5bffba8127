#ifndef SEATWATCH_RULE_SET_H_
#define SEATWATCH_RULE_SET_H_

// What loading report rules and reading reports by them share.

#include <re2/re2.h>
#include <re2/set.h>

#include <cctype>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "rules/report_rules.h"

// A source's patterns as one set: it finds the rules a line matches in
// one pass, where trying each rule in turn would scan the line once a rule.
struct RuleSet {
  explicit RuleSet(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
  std::vector<std::size_t> rules;  // the format's index of each pattern
};

// Past this a count is taken for a misread, not a number of seats.
constexpr std::uint64_t kMaxCount = 1000000000000000ULL;

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The captured text, or nothing when the group took no part or nothing.
inline std::optional<std::string_view> capture(const ReportRule& rule, Field field,
                                               const std::vector<re2::StringPiece>& groups) {
  const int group = rule.group[static_cast<int>(field)];
  if (group == 0 || groups[group].data() == nullptr || groups[group].empty()) return std::nullopt;
  return std::string_view(groups[group].data(), groups[group].size());
}

inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A label, safe for every format: cut, and repaired to UTF-8.
inline std::string label(std::string_view text) { return valid_utf8(trimmed(text).substr(0, kMaxLabelBytes)); }

// Why times written as `format` can never read back, whatever its other
// terms, or "": %Z skips a zone's name and takes nothing from it.
inline std::string unreadable_zone(const std::string& format) {
  for (std::size_t i = 0; i + 1 < format.size(); ++i)
    if (format[i] == '%' && format[++i] == 'Z')
      return "'" + format + "': %Z skips a zone's name without taking its time; write %z for an offset";
  return "";
}

// A fixed local time, 2027-06-30 12:34:56, as `format` writes it: what a
// format must read back; empty when it writes nothing.
inline std::string written_sample(const std::string& format) {
  std::tm when{};
  when.tm_year = 2027 - 1900;
  when.tm_mon = 5;
  when.tm_mday = 30;
  when.tm_hour = 12;
  when.tm_min = 34;
  when.tm_sec = 56;
  when.tm_isdst = -1;
  std::mktime(&when);
  char text[512];
  return std::string(text, std::strftime(text, sizeof text, format.c_str(), &when));
}

#endif  // SEATWATCH_RULE_SET_H_
