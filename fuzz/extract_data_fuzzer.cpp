// Licence file content through the reader, and every lookup on the result.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/license_text.h"
#include "seatwatch/licence_file.h"

namespace {

int content_fd() {
  static const int fd = memfd_create("licence", 0);
  return fd;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = content_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto text = extract_data(path.c_str());
  check(text.has_value() == (size <= MAX_BUFFER));
  if (!text) return 0;
  check(text->size() <= size + 1);
  check(text->find('\r') == std::string::npos);
  check(text->empty() || text->back() == '\n');
  const Licence licence = describe_licence(*text, false);
  check(licence.error != Licence::Error::kInlineTooLong);
  check(licence.entries.size() == (licence.kind == Licence::Kind::kSingle ? 1U : 3U));
  if (licence.kind == Licence::Kind::kSingle) {
    const ServerEntry& entry = licence.entries.front();
    check(entry.number == 0 && entry.host);
    check((licence.error == Licence::Error::kNoPort) == !entry.port);
  } else {
    for (int i = 0; i < 3; ++i) {
      const ServerEntry& entry = licence.entries[static_cast<std::size_t>(i)];
      check(entry.number == i + 1 && entry.ipversion);
      // Tokens never hold the separator.
      for (const auto* token : {&entry.host, &entry.port, &entry.hostid})
        check(!*token || (*token)->find(' ') == std::string::npos);
    }
  }
  return 0;
}
