#include "seatwatch/status_query.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(StatusQuery, SocketErrorTexts) {
  static const struct {
    int error;
    const char* text;
  } kCases[] = {
      {EAGAIN, "\n Operation would block"},
      {ENOTEMPTY, "\nENOTEMPTY  Directory not empty "},
      {ECONNRESET, "\nECONNRESET.  Connection reset by peer"},
      {ETOOMANYREFS, "\nETOOMANYREFS,  Too many references: cannot splice "},
      {ECONNREFUSED, "\nECONNREFUSED  Connection refused"},
      {EDQUOT, "\nEDQUOT  Quota exceeded"},
      {0, "Unknown error!"},
      {EPERM, "Unknown error!"},
      {-1, "Unknown error!"},
      {100000, "Unknown error!"},
  };
  for (const auto& c : kCases) {
    errno = c.error;
    EXPECT_STREQ(c.text, socketErrStr()) << "errno " << c.error;
  }
}

}  // namespace
