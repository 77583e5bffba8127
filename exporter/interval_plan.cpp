/*
 * Keeps one next due time per key: plan() rebuilds the map, carrying over the entries of known
 * keys, and due() moves an entry on when it answers true.
 */
#include "exporter/interval_plan.h"

#include <chrono>

void IntervalPlan::plan(const std::vector<std::pair<std::string, double>>& licences, Clock::time_point now) {
  std::map<double, std::vector<std::string>> by_interval;
  for (const auto& [key, interval] : licences) by_interval[interval].push_back(key);
  std::map<std::string, Next> next;
  for (const auto& [interval, keys] : by_interval) {
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto before = next_.find(keys[i]);
      if (before != next_.end()) {
        next[keys[i]] = before->second;
        continue;
      }
      // Multiplied before divided: the second of three at 6 s gets 2 s.
      Clock::time_point at = start_ + every * static_cast<Clock::rep>(i) / static_cast<Clock::rep>(keys.size());
      if (at < now) at += every * ((now - at) / every);
      next[keys[i]] = {at, every};
    }
  }
  next_ = std::move(next);
}

bool IntervalPlan::due(const std::string& key, Clock::time_point now) {
  const auto found = next_.find(key);
  if (found == next_.end() || now < found->second.at) return false;
  Next& next = found->second;
  // The + 1 lands strictly after `now`: from 2 s, every 6, asked at 8.5 s, it gives 14 s.
  next.at += next.every * ((now - next.at) / next.every + 1);
  return true;
}
