#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "rules/report_rules.h"
#include "rules/rule_set.h"
#include "core/utf8.h"

namespace {

constexpr int kLabels[] = {static_cast<int>(Field::kFeature), static_cast<int>(Field::kVersion),
                           static_cast<int>(Field::kUser), static_cast<int>(Field::kHost),
                           static_cast<int>(Field::kSince)};

bool has_time_of_day(const std::string& dates) {
  for (std::size_t i = 0; i + 1 < dates.size(); ++i) {
    if (dates[i] != '%') continue;
    const char c = dates[++i];
    if (std::strchr("HIklMSTRrscp", c) != nullptr) return true;
  }
  return false;
}

// Reads a licence's texts into a reading.
class Reader {
 public:
  Reader(const ReportFormat& format, ReportReading& reading, bool keep_lines, const Deadline& deadline)
      : format_(format), reading_(reading), keep_lines_(keep_lines), deadline_(deadline) {}

  std::vector<std::uint64_t> read(std::string_view text, bool licence) {
    licence_ = licence;
    std::vector<std::uint64_t> counts(format_.rules.size(), 0);
    const RuleSet* set = format_.sets[licence].get();
    if (set == nullptr) return counts;
    headers_.assign(format_.rules.size(), Labels{});
    std::vector<int> matched;
    // The clock is read every 16 KiB or so of lines, and after every long
    // one: a line can cost a pattern far more than its bytes.
    std::size_t since_clock = 0;
    line_number_ = 0;
    while (!text.empty()) {
      ++line_number_;
      if (deadline_ && since_clock >= 16384) {
        since_clock = 0;
        if (passed(deadline_)) {
          reading_.cut_short = true;
          keep_holder();
          return counts;
        }
      }
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, std::min(end, kMaxLineBytes));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      since_clock += line.size() + 64;
      const re2::StringPiece piece(line.data(), line.size());
      if (!set->set.Match(piece, &matched)) continue;
      // The first rule in the format's order takes the line.
      const std::size_t i = set->rules[static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()))];
      const ReportRule& rule = format_.rules[i];
      rule_ = i;
      const int groups = rule.regex->NumberOfCapturingGroups() + 1;
      pieces_.resize(static_cast<std::size_t>(groups));
      if (!rule.regex->Match(piece, 0, line.size(), RE2::UNANCHORED, pieces_.data(), groups))
        continue;  // cannot be: the set matched it
      ++counts[i];
      if (keep_lines_) reading_.lines.emplace_back(i, valid_utf8(line));
      take(rule, i);
    }
    keep_holder();
    return counts;
  }

 private:
  using Labels = std::array<std::optional<std::string>, 5>;  // as kLabels

  void take(const ReportRule& rule, std::size_t index) {
    if (rule.completes) {
      complete(rule);
      return;
    }
    keep_holder();
    // The line's own labels, else those its headers hold, in rule order.
    const std::string* labels[5] = {};
    Labels own;
    for (std::size_t l = 0; l < own.size(); ++l)
      if (const auto text = capture(rule, static_cast<Field>(kLabels[l]), pieces_)) {
        own[l] = label(*text);
        if (own[l]->empty()) own[l].reset();
      }
    // One feature that the server prints in two cases is one feature.
    if (format_.lower_names && own[0]) *own[0] = lower(*own[0]);
    // A holder's line whose user is blank is not read: counted as the
    // feature's own, its seats would add to those the report states. A
    // user group that took no part leaves the line a feature's, and so does
    // a blank one where the totals are stated, not added.
    const int user = rule.group[static_cast<int>(Field::kUser)];
    if (!rule.header && !rule.stated && user != 0 && pieces_[static_cast<std::size_t>(user)].data() != nullptr && !own[2]) {
      ++reading_.values_unparsed;
      note("user is blank: the line is not a holder's, nor the feature's");
      return;
    }
    if (rule.header) headers_[index] = own;
    for (const Labels& held : headers_)
      for (std::size_t l = 0; l < held.size(); ++l)
        if (held[l]) labels[l] = &*held[l];
    for (std::size_t l = 0; l < own.size(); ++l)
      if (own[l]) labels[l] = &*own[l];
    if (labels[0] == nullptr) return;  // no feature in scope yet
    if (!rule.header && !rule.stated && rule.captures(Field::kReserved)) {
      // Seats reserved for whom the line itself names: a group, else a
      // host, else a user. A header's host or user is not theirs, and a
      // line that states the feature's totals states its reserved too.
      const auto group = capture(rule, Field::kGroup, pieces_);
      const std::string name = group ? label(*group) : own[3] ? *own[3] : own[2] ? *own[2] : "";
      if (!name.empty()) {
        take_reservation(rule, labels, group ? "group" : own[3] ? "host" : "user", name);
        return;
      }
    }
    if (labels[2] != nullptr) {
      // A line that names a user counts for that user, and for the
      // feature only when it states the feature's totals as well.
      if (format_.users) take_user(rule, labels);
      if (!rule.stated) return;
    }
    take_feature(rule, labels);
  }

  void take_user(const ReportRule& rule, const std::string* const* labels) {
    // A queue on a user's own line is the user's waiting request; where
    // the totals are stated, it is the feature's.
    std::uint64_t queued = 0;
    if (!rule.stated)
      if (const auto text = capture(rule, Field::kQueued, pieces_)) {
        const auto n = number(*text, Field::kQueued);
        if (!n) return;
        queued = *n;
      }
    // The user's seats: held, or in a line of the user's own, used; one
    // unless the line is a request that waits.
    std::uint64_t seats = queued == 0 ? 1 : 0;
    const Field field = rule.captures(Field::kHeld) || rule.stated ? Field::kHeld : Field::kUsed;
    if (const auto text = capture(rule, field, pieces_)) {
      const auto n = number(*text, field);
      if (!n) return;
      seats = *n;
    }
    static const std::string kNone;
    // Kept back until another rule takes a line: a rule that completes
    // it may still give its host, since or seats.
    holder_ = UserSeats{*labels[0], *labels[2], labels[3] != nullptr ? *labels[3] : kNone,
                        labels[4] != nullptr ? *labels[4] : kNone, seats,
                        labels[1] != nullptr ? *labels[1] : kNone, queued};
  }

  // A line that completes the holder the line before it began.
  void complete(const ReportRule& rule) {
    if (!holder_) {
      note("no holder's line before it to complete");
      return;
    }
    if (const auto text = capture(rule, Field::kHeld, pieces_)) {
      const auto n = number(*text, Field::kHeld);
      if (!n) return;
      holder_->seats = *n;
    }
    if (const auto host = capture(rule, Field::kHost, pieces_)) holder_->host = label(*host);
    if (const auto since = capture(rule, Field::kSince, pieces_)) holder_->since = label(*since);
  }

 public:
  // The holder kept back, added to the users.
  void keep_holder() {
    if (!holder_) return;
    UserSeats user = std::move(*holder_);
    holder_.reset();
    key_.assign(user.feature).append(1, '\0').append(user.version).append(1, '\0').append(user.user);
    key_.append(1, '\0').append(user.host);
    const auto index = series(user_index_, reading_.users, [&] {
      UserSeats none = user;
      none.seats = none.queued = 0;
      return none;
    });
    if (!index) return;
    add(reading_.users[*index].seats, user.seats);
    add(reading_.users[*index].queued, user.queued);
  }

 private:
  // The index of the series keyed key_ in `all`, made by `make` when new;
  // nothing, and one more dropped, when it is new past max_series.
  template <typename Series, typename Make>
  std::optional<std::size_t> series(std::map<std::string, std::size_t>& index, std::vector<Series>& all,
                                    Make make) {
    const auto found = index.find(key_);
    if (found != index.end()) return found->second;
    if (all.size() >= format_.max_series) {
      ++reading_.series_dropped;
      return std::nullopt;
    }
    index.emplace(key_, all.size());
    all.push_back(make());
    return all.size() - 1;
  }

  void take_reservation(const ReportRule& rule, const std::string* const* labels, const char* kind,
                        const std::string& name) {
    const auto text = capture(rule, Field::kReserved, pieces_);
    if (!text) return;
    const auto seats = number(*text, Field::kReserved);
    if (!seats) return;
    static const std::string kNone;
    const std::string& version = labels[1] != nullptr ? *labels[1] : kNone;
    key_.assign(*labels[0]).append(1, '\0').append(version).append(1, '\0').append(kind);
    key_.append(1, '\0').append(name);
    const auto index = series(reservation_index_, reading_.reservations,
                              [&] { return Reservation{*labels[0], version, kind, name, 0}; });
    if (index) add(reading_.reservations[*index].seats, *seats);
  }

  void take_feature(const ReportRule& rule, const std::string* const* labels) {
    std::optional<std::uint64_t> counts[kSeatCounts];
    bool any = false;
    for (int c = 0; c < kSeatCounts; ++c) {
      const auto field = static_cast<Field>(static_cast<int>(Field::kIssued) + c);
      if (const auto text = capture(rule, field, pieces_)) {
        counts[c] = number(*text, field);
        any = any || counts[c];
      }
    }
    std::optional<std::int64_t> expires;
    bool permanent = false;
    if (const auto text = capture(rule, Field::kExpires, pieces_)) {
      expires = expiry(*text);
      const auto* value = mapped(*text);
      permanent = value != nullptr && !*value;
      any = any || expires || permanent;
    }
    if (!any) return;
    key_.assign(licence_ ? "l" : "r").append(*labels[0]).append(1, '\0');
    if (labels[1] != nullptr) key_.append(1, 'v').append(*labels[1]);
    const auto index = series(feature_index_, reading_.features, [&] {
      FeatureSeats seats;
      seats.from_licence = licence_;
      seats.feature = *labels[0];
      if (labels[1] != nullptr) seats.version = *labels[1];
      return seats;
    });
    if (!index) return;
    FeatureSeats& feature = reading_.features[*index];
    // Totals stated on each of a rule's lines count at its first.
    const bool again = rule.stated && !stated_.emplace(*index, rule_).second;
    bool issued = false;  // added to the seats issued: then to its pool too
    for (int c = 0; c < kSeatCounts && !again; ++c)
      if (counts[c]) {
        if (!feature.seats[c]) feature.seats[c] = 0;
        const bool added = add(*feature.seats[c], *counts[c]);
        if (c == 0) issued = added;
      }
    if (expires && (!feature.expires || *expires < *feature.expires)) feature.expires = expires;
    feature.permanent = feature.permanent || permanent;
    if (issued && (expires || permanent)) add_to_pool(*index, expires, *counts[0]);
  }

  // A feature's seats that end at `end`: a series of their own once the
  // feature has two ends, so counted against max_series like the others.
  void add_to_pool(std::size_t index, const std::optional<std::int64_t>& end, std::uint64_t seats) {
    auto& ends = ends_[index];
    auto found = ends.find(end);
    if (found == ends.end()) {
      if (pools_ >= format_.max_series) {
        ++reading_.series_dropped;
        return;
      }
      ++pools_;
      found = ends.emplace(end, 0).first;
    }
    add(found->second, seats);
  }

 public:
  // Each feature's seats by end, where they end apart.
  void keep_pools() {
    for (const auto& [index, ends] : ends_) {
      if (ends.size() < 2) continue;
      auto& pools = reading_.features[index].pools;
      for (const auto& [end, seats] : ends) pools.push_back({end, seats});
      // The map puts no end first; it comes last: it never ends.
      if (!pools.front().ends) std::rotate(pools.begin(), pools.begin() + 1, pools.end());
    }
  }

 private:

  // A sum past what a count can be is a value not read, never a clamped
  // one that looks real.
  bool add(std::uint64_t& total, std::uint64_t value) {
    if (value > kMaxCount || total > kMaxCount - value) {
      ++reading_.values_unparsed;
      note("a sum of seats past " + std::to_string(kMaxCount) + " is not a count");
      return false;
    }
    total += value;
    return true;
  }

  // A word in the format's value map: its number, or "no value".
  const std::optional<std::int64_t>* mapped(std::string_view text) const {
    if (format_.values.empty()) return nullptr;
    const auto found = format_.values.find(lower(trimmed(text)));
    return found == format_.values.end() ? nullptr : &found->second;
  }

  std::optional<std::uint64_t> number(std::string_view text, Field field) {
    if (const auto* value = mapped(text))
      return *value ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value))
                    : std::nullopt;
    text = trimmed(text);
    std::uint64_t value = 0;
    bool ok = !text.empty() && text.size() <= 15;
    for (const char c : text) {
      ok = ok && c >= '0' && c <= '9';
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) return value;
    ++reading_.values_unparsed;
    if (keep_lines_)
      note(std::string(kFields[static_cast<int>(field)]) + " '" + valid_utf8(text) +
           "' is not a number of at most 15 digits, nor a word in values");
    return std::nullopt;
  }

  void note(std::string why) {
    if (keep_lines_ && reading_.unread.size() < 1000)
      reading_.unread.push_back({licence_, line_number_, rule_, std::move(why)});
  }

  std::optional<std::int64_t> expiry(std::string_view text) {
    if (const auto* value = mapped(text)) return *value;
    // A report gives the same few dates over and over.
    std::string date(trimmed(text));
    auto found = dates_.find(date);
    if (found == dates_.end()) {
      if (dates_.size() > 1000) dates_.clear();
      found = dates_.emplace(date, parse_expiry(date, format_.dates, format_.zone.get())).first;
    }
    if (!found->second) {
      ++reading_.dates_unparsed;
      if (keep_lines_)
        note("expires '" + valid_utf8(date) + "' does not read as '" + format_.dates +
             "', nor is it a word in values");
    }
    return found->second;
  }

  const ReportFormat& format_;
  ReportReading& reading_;
  bool keep_lines_;
  Deadline deadline_;
  bool licence_ = false;  // reading the licence text
  std::size_t line_number_ = 0, rule_ = 0;  // the line being read, the rule that took it
  std::vector<re2::StringPiece> pieces_;
  std::map<std::string, std::size_t> feature_index_, user_index_, reservation_index_;
  std::set<std::pair<std::size_t, std::size_t>> stated_;  // feature, rule: totals taken
  // Per feature, the seats issued with each end (none: permanent).
  std::map<std::size_t, std::map<std::optional<std::int64_t>, std::uint64_t>> ends_;
  std::size_t pools_ = 0;  // ends kept, of every feature
  std::map<std::string, std::optional<std::int64_t>> dates_;
  std::vector<Labels> headers_;  // what each header rule last matched holds
  std::optional<UserSeats> holder_;  // the last holder's line, kept back
  std::string key_;
};

}  // namespace

std::optional<std::int64_t> parse_expiry(const std::string& text, const std::string& dates,
                                         const TimeZone* zone) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), dates.c_str(), &tm);
  if (end == nullptr) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  // From 1900: a feature that expired long ago has still expired.
  if (*end != '\0' || tm.tm_year < 0 || tm.tm_year > 9999 - 1900) return std::nullopt;
  // strptime takes 31 June; mktime would make it 1 July. A time before
  // 1970 is negative, and -1 a second of 1969: only errno tells a failure.
  std::tm day = tm;
  day.tm_hour = 12;
  day.tm_isdst = -1;
  errno = 0;
  if ((std::mktime(&day) == static_cast<std::time_t>(-1) && errno != 0) || day.tm_mday != tm.tm_mday ||
      day.tm_mon != tm.tm_mon)
    return std::nullopt;
  if (!has_time_of_day(dates)) {
    // Usable through that day: it ends when the next begins.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  }
  // Seconds since the epoch (%s) are in no zone, whatever offset follows
  // them, and strptime gives them in the machine's; a date with its own
  // offset (%z) is in that offset, not the zone's. No offset on Earth is
  // past 14 hours.
  const bool offset = dates.find("%z") != std::string::npos;
  const bool epoch = dates.find("%s") != std::string::npos;
  const long gmtoff = tm.tm_gmtoff;
  if (offset && !epoch && (gmtoff > 14L * 3600 || gmtoff < -14L * 3600)) return std::nullopt;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t when = epoch    ? std::mktime(&tm)
                           : offset ? timegm(&tm) - gmtoff
                           : zone != nullptr ? static_cast<std::time_t>(zone->to_utc(tm))
                                             : std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

ReportReading read_texts(const ReportFormat& format, const std::string* licence_text,
                         const std::string* report, bool keep_lines, const Deadline& deadline) {
  ReportReading reading;
  Reader reader(format, reading, keep_lines, deadline);
  std::vector<std::optional<std::uint64_t>> lines(format.rules.size());
  const auto note = [&](const std::vector<std::uint64_t>& counts, bool licence) {
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (format.rules[i].licence == licence) lines[i] = counts[i];
  };
  if (licence_text != nullptr) note(reader.read(*licence_text, true), true);
  if (report != nullptr && !reading.cut_short) {
    reading.truncated = report->size() > kMaxReportBytes;
    note(reader.read(std::string_view(*report).substr(0, kMaxReportBytes), false), false);
  }
  reader.keep_pools();
  bool unread = reading.cut_short;
  for (std::size_t i = 0; i < format.rules.size(); ++i) {
    const ReportRule& rule = format.rules[i];
    reading.rules.push_back({rule.name, lines[i]});
    if (!rule.required) continue;
    if (!lines[i]) {
      unread = true;
    } else if (*lines[i] == 0 && reading.unmatched.empty() && !reading.cut_short) {
      reading.unmatched = rule.name;
    }
  }
  // A table of the most and the free: in use is what is not free.
  for (FeatureSeats& f : reading.features) {
    const auto& issued = f.count(Field::kIssued);
    const auto& free = f.count(Field::kFree);
    if (!f.count(Field::kUsed) && issued && free) f.count(Field::kUsed) = *issued > *free ? *issued - *free : 0;
  }
  // Users who wait are the queue where no rule read one, and reservations
  // the seats reserved: those of the feature's version, and those whose
  // version was not read.
  using Sums = std::map<std::pair<std::string_view, std::string_view>, std::uint64_t>;
  Sums waiting, reserved;
  for (const UserSeats& u : reading.users)
    if (u.queued != 0) waiting[{u.feature, u.version}] += u.queued;
  for (const Reservation& r : reading.reservations) reserved[{r.feature, r.version}] += r.seats;
  for (const auto& [sums, field] :
       {std::pair<const Sums*, Field>{&waiting, Field::kQueued}, {&reserved, Field::kReserved}})
    for (FeatureSeats& f : reading.features) {
      auto& count = f.count(field);
      if (sums->empty() || f.from_licence || count) continue;
      const auto unversioned = sums->find({f.feature, std::string_view()});
      const auto versioned = f.version ? sums->find({f.feature, *f.version}) : sums->end();
      if (unversioned == sums->end() && versioned == sums->end()) continue;
      count = std::min(kMaxCount, (unversioned == sums->end() ? 0 : unversioned->second) +
                                      (versioned == sums->end() ? 0 : versioned->second));
    }
  if (!reading.unmatched.empty())
    reading.parsed = false;
  else if (!unread)
    reading.parsed = true;
  return reading;
}

ReportReading read_licence_reports(const ReportFormat& format, const LicenceCheck& check,
                                   const Deadline& deadline) {
  const std::string* licence_text = check.text ? &*check.text : nullptr;
  std::optional<ReportReading> first;
  if (format.sets[0])  // it has report rules
    for (const ServerCheck& server : check.servers) {
      if (!server.up) continue;
      ReportReading reading = read_texts(format, licence_text, &server.report, false, deadline);
      reading.source = server.entry.name();
      if (reading.parsed.value_or(false) || reading.cut_short) return reading;
      if (!first) first = std::move(reading);
    }
  if (first) return std::move(*first);
  return read_texts(format, licence_text, nullptr, false, deadline);
}
