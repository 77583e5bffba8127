#ifndef SEATWATCH_EXPORTER_INTERVAL_PLAN_H_
#define SEATWATCH_EXPORTER_INTERVAL_PLAN_H_

// When each licence with an interval is next queried in the background:
// of the n licences with the same interval, the i-th first runs i/n of the
// way into it, counted from the start, so that they do not all run at
// once; then once an interval.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"

class IntervalPlan {
 public:
  explicit IntervalPlan(Clock::time_point start) : start_(start) {}

  // The licences to plan for, each by a key that changes when the licence
  // does, with its interval in seconds, in the configuration's order. One
  // planned before (a reload) keeps its time; one new is due at its latest
  // place gone by.
  void plan(const std::vector<std::pair<std::string, double>>& licences, Clock::time_point now);

  // Whether the licence of `key` is due at `now`; if so, its next time is
  // the first of its places after `now`: a run missed (the machine asleep)
  // is not made up for.
  bool due(const std::string& key, Clock::time_point now);

 private:
  struct Next {
    Clock::time_point at;
    Clock::duration every;
  };
  const Clock::time_point start_;
  std::map<std::string, Next> next_;
};

#endif  // SEATWATCH_EXPORTER_INTERVAL_PLAN_H_
