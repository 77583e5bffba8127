#ifndef SEATWATCH_TESTS_TEMP_FILE_H_
#define SEATWATCH_TESTS_TEMP_FILE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

// A file with the given content that is removed when the test is done.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/seatwatch-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif  // SEATWATCH_TESTS_TEMP_FILE_H_
