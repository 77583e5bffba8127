#include "exporter/page_holders.h"

#include <algorithm>

namespace {

void add_host(Holder& holder, const std::string* host) {
  if (std::none_of(holder.hosts.begin(), holder.hosts.end(),
                   [&](const std::string* known) { return *known == *host; }))
    holder.hosts.push_back(host);
}

}  // namespace

Holders::Holders(const ReportReading& reading) {
  for (const UserSeats& u : reading.users) {
    Holder& h = by_feature_[{u.feature, u.version}][u.user];
    h.user = &u.user;
    h.since = &u.since;
    if (!u.host.empty()) add_host(h, &u.host);
    h.seats += u.seats;
    h.queued += u.queued;
    ++h.lines;
  }
}

std::vector<Holder> Holders::of(const std::string& feature,
                                const std::optional<std::string>& version) const {
  std::map<std::string_view, Holder> merged;
  const std::string_view wanted = version ? std::string_view(*version) : std::string_view();
  for (const std::string_view v : {wanted, std::string_view()}) {
    const auto found = by_feature_.find({feature, v});
    if (found != by_feature_.end())
      for (const auto& [user, h] : found->second) {
        Holder& into = merged[user];
        if (into.user == nullptr) {
          into = h;
          continue;
        }
        for (const std::string* host : h.hosts) add_host(into, host);
        into.seats += h.seats;
        into.queued += h.queued;
        into.lines += h.lines;
      }
    if (v.empty()) break;
  }
  std::vector<Holder> sorted;
  sorted.reserve(merged.size());
  for (auto& [user, h] : merged) sorted.push_back(std::move(h));
  // Who holds most first; the rest by name, as the map gave them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Holder& a, const Holder& b) { return a.seats > b.seats; });
  return sorted;
}
