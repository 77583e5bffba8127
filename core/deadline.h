#ifndef SEATWATCH_DEADLINE_H_
#define SEATWATCH_DEADLINE_H_

#include <chrono>
#include <climits>
#include <optional>

using Clock = std::chrono::steady_clock;

// When a wait must give up; none means it waits as long as the system lets
// it.
using Deadline = std::optional<Clock::time_point>;

// Milliseconds left for poll: -1 to wait without limit, 0 once passed.
// Rounded up, so that a wait never ends just before its deadline and spins.
inline int ms_left(const Deadline& deadline, Clock::time_point now = Clock::now()) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

inline bool passed(const Deadline& deadline, Clock::time_point now = Clock::now()) {
  return deadline && *deadline <= now;
}

#endif  // SEATWATCH_DEADLINE_H_
