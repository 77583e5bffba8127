#ifndef SEATWATCH_RULE_SET_H_
#define SEATWATCH_RULE_SET_H_

// What loading report rules and reading reports by them share.

#include <re2/re2.h>
#include <re2/set.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

#endif  // SEATWATCH_RULE_SET_H_
