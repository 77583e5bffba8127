#include "seatwatch/messages.h"

#include <cstdarg>
#include <cstdio>

// A C variadic function so that the compiler checks every format string.
void print_error(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
