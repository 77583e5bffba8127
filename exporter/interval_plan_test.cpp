#include "exporter/interval_plan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart{seconds(1000)};

// Which of a, b, c and d are due at each moment, in order.
std::string due(IntervalPlan& plan, Clock::time_point at) {
  std::string out;
  for (const char* key : {"a", "b", "c", "d"})
    if (plan.due(key, at)) out += key;
  return out;
}

// Three of one interval take their turns a third of it apart, each once an
// interval, whatever the moments they are asked at.
TEST(IntervalPlan, SpreadOverTheInterval) {
  IntervalPlan plan(kStart);
  plan.plan({{"a", 6}, {"b", 6}, {"c", 6}}, kStart);
  const struct {
    milliseconds at;
    const char* due;
  } kSteps[] = {{milliseconds(0), "a"},    {milliseconds(1900), ""},  {milliseconds(2000), "b"},
                {milliseconds(3000), ""},  {milliseconds(4100), "c"}, {milliseconds(5900), ""},
                {milliseconds(6000), "a"}, {milliseconds(6001), ""},  {milliseconds(8500), "b"},
                // Asleep for a minute: each once, not once a missed turn.
                {milliseconds(70000), "abc"}, {milliseconds(71000), ""}, {milliseconds(72000), "a"}};
  for (const auto& step : kSteps) EXPECT_EQ(step.due, due(plan, kStart + step.at)) << step.at.count();
}

// A reload keeps the times of those it kept; one new is due at its place,
// or at once where that has gone by; one gone is never due.
TEST(IntervalPlan, AReloadKeepsTheTimes) {
  IntervalPlan plan(kStart);
  plan.plan({{"a", 6}, {"b", 6}}, kStart);
  EXPECT_EQ("a", due(plan, kStart));
  plan.plan({{"a", 6}, {"b", 6}, {"c", 6}}, kStart + seconds(1));
  EXPECT_EQ("", due(plan, kStart + milliseconds(2500)));  // b keeps 3 s, not its new place, 2 s
  EXPECT_EQ("b", due(plan, kStart + seconds(3)));
  EXPECT_EQ("c", due(plan, kStart + seconds(4)));
  plan.plan({{"a", 6}, {"b", 6}, {"c", 6}, {"d", 6}}, kStart + seconds(5));
  EXPECT_EQ("d", due(plan, kStart + seconds(5)));  // its place, 4.5 s, gone by
  plan.plan({{"a", 6}}, kStart + seconds(5));
  EXPECT_EQ("a", due(plan, kStart + seconds(60)));
}

// Intervals apart are planned apart: one licence alone runs at the start.
TEST(IntervalPlan, EachIntervalOnItsOwn) {
  IntervalPlan plan(kStart);
  plan.plan({{"a", 60}, {"b", 10}}, kStart);
  EXPECT_EQ("ab", due(plan, kStart));
  EXPECT_EQ("b", due(plan, kStart + seconds(10)));
}

}  // namespace
