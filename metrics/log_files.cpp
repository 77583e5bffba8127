/*
 * Feeds the files of one log, plain or gzip, into a LogReader as a single stream, and parks closed
 * sessions in a scratch file until they are listed. read_log_files opens each path, picks the
 * plain or the gzip reader by the name and the first bytes, and tells the LogReader where each
 * file ends; the first failure stops it with the reason in `error`. SessionSpill works in two
 * phases over one FILE: the adds come first, then next() rewinds once and reads the records back
 * in the field order add() wrote them.
 */
#include "metrics/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/unique_fd.h"
#include "core/utf8.h"

namespace {

// Opened without waiting on a FIFO or a device, and refused unless it is
// a regular file.
UniqueFd open_regular(const std::string& path, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    error = valid_utf8(path) + ": " + std::strerror(errno);
    return UniqueFd();
  }
  // Asked of the open descriptor, not of the path, so the file that was checked is the file that
  // is read.
  if (!S_ISREG(st.st_mode)) {
    error = valid_utf8(path) + ": not a regular file";
    return UniqueFd();
  }
  // Reads block as usual from here: a regular file never waits for long.
  (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool ends_with(const std::string& text, const char* end) {
  const std::size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Also the longest string SessionSpill::next accepts, so a smaller piece would narrow what can be
// read back.
constexpr std::size_t kPiece = 1U << 16;

// Bytes of the files before the one being read, and of them all.
struct Progress {
  const LogProgress& tell;
  std::uint64_t before = 0, total = 0;
  // `offset` counts within the current file. With files of 100 and 50 bytes, 20 bytes into the
  // second is told as 120 of 150.
  void at(std::uint64_t offset) const {
    if (tell) tell(before + offset, total);
  }
};

bool read_plain(int fd, const std::string& path, LogReader& reader, std::string& error, const Progress& progress) {
  std::unique_ptr<char[]> buf(new char[kPiece]);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = valid_utf8(path) + ": " + std::strerror(errno);
      return false;
    }
    reader.read(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    progress.at(offset += static_cast<std::uint64_t>(n));
  }
}

bool read_gzip(UniqueFd fd, const std::string& path, LogReader& reader, std::string& error,
               const Progress& progress) {
  unsigned char magic[2] = {};
  // pread leaves the file offset at 0, so zlib still starts at the header. Without this test
  // gzread would pass data that is not gzip through unchanged, as if it had been unpacked.
  if (pread(fd.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    error = valid_utf8(path) + ": not gzip data";
    return false;
  }
  gzFile gz = gzdopen(fd.get(), "rb");
  if (gz == nullptr) {
    error = valid_utf8(path) + ": cannot be read through zlib";
    return false;
  }
  (void)fd.release();  // gzclose closes it
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> owner(gz, gzclose);
  std::unique_ptr<char[]> buf(new char[kPiece]);
  for (;;) {
    const int n = gzread(gz, buf.get(), static_cast<unsigned>(kPiece));
    int code = 0;
    const char* why = n <= 0 ? gzerror(gz, &code) : nullptr;
    if (n == 0 && code == Z_BUF_ERROR) {
      // zlib ends a stream cut short as if it were whole: the counts of a
      // log that lost its end would pass for the log's.
      error = valid_utf8(path) + ": gzip data cut short";
      return false;
    }
    if (n == 0) return true;
    if (n < 0) {
      error = valid_utf8(path) + ": " + (code == Z_ERRNO ? std::strerror(errno) : why);
      return false;
    }
    reader.read(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    // The compressed position, to match a total made of file sizes. gzoffset gives -1 on failure,
    // which the cast would turn into a huge count.
    progress.at(static_cast<std::uint64_t>(std::max<z_off_t>(0, gzoffset(gz))));
  }
}

}  // namespace

std::optional<std::int64_t> log_modified(const std::vector<std::string>& files, std::string& error) {
  if (files.empty()) return std::nullopt;
  struct stat st {};
  if (stat(files.back().c_str(), &st) != 0) {
    error = valid_utf8(files.back()) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_mtime);
}

bool read_log_files(const std::vector<std::string>& files, LogReader& reader, std::string& error,
                    std::vector<std::uint64_t>* first_lines, const LogProgress& progress) {
  Progress told{progress};
  if (progress)
    for (const std::string& path : files) {
      struct stat st {};
      // A path that fails here adds nothing to the total and raises no error; opening it below
      // does that.
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) told.total += static_cast<std::uint64_t>(st.st_size);
    }
  for (const std::string& path : files) {
    // Pushed before the file is opened, so entry i belongs to files[i]. After a first file of 120
    // lines the second entry is 120.
    if (first_lines != nullptr) first_lines->push_back(reader.lines());
    UniqueFd fd = open_regular(path, error);
    if (!fd.valid()) return false;
    struct stat st {};
    const std::uint64_t size = fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    unsigned char magic[2] = {};
    // A rotated file without the suffix is known by its first two bytes. The suffix alone also
    // picks gzip, so a .gz file that is not gzip is refused instead of read as text.
    const bool gzip = ends_with(path, ".gz") ||
                      (pread(fd.get(), magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b);
    if (gzip ? !read_gzip(std::move(fd), path, reader, error, told)
             : !read_plain(fd.get(), path, reader, error, told))
      return false;
    reader.end_of_file();
    told.before += size;
  }
  return true;
}

SessionSpill::SessionSpill() : file_(std::tmpfile()) {
  if (file_ == nullptr) fail();
}

SessionSpill::~SessionSpill() {
  if (file_ != nullptr) std::fclose(file_);
}

void SessionSpill::add(const LogSession& s) {
  if (!ok()) return;
  const auto put = [this](const void* data, std::size_t size) {
    if (ok() && std::fwrite(data, 1, size, file_) != size) fail();
  };
  // Each string goes out as a 32-bit length and its bytes. Order and widths must stay in step with
  // next(), as the file carries no field marks.
  for (const std::string* text : {&s.feature, &s.version, &s.user, &s.host}) {
    const auto size = static_cast<std::uint32_t>(text->size());
    put(&size, sizeof size);
    put(text->data(), text->size());
  }
  put(&s.seats, sizeof s.seats);
  for (const std::optional<std::int64_t>* at : {&s.start, &s.end}) {
    // A missing time is written as 0 behind a zero flag, so both times take the same space whether
    // set or not.
    const std::int64_t value = at->value_or(0);
    const char has = at->has_value() ? 1 : 0;
    put(&has, 1);
    put(&value, sizeof value);
  }
  const auto by = static_cast<char>(s.ended_by);
  put(&by, 1);
}

bool SessionSpill::next(LogSession& s) {
  if (!ok()) return false;
  if (!reading_) {
    reading_ = true;
    // C requires a flush or a seek between writing and reading one stream; the seek also goes back
    // to the first record.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
      fail();
      return false;
    }
  }
  const auto get = [this](void* data, std::size_t size) { return std::fread(data, 1, size, file_) == size; };
  std::uint32_t size = 0;
  if (!get(&size, sizeof size)) {
    // The end of what was written, or a fault in reading it back.
    if (std::ferror(file_) != 0) fail();
    return false;
  }
  bool whole = true;
  for (std::string* text : {&s.feature, &s.version, &s.user, &s.host}) {
    // The feature's length was already read by the test for the end above.
    if (text != &s.feature) whole = whole && get(&size, sizeof size);
    // Checked before the resize, so a damaged length cannot ask for up to 4 GiB.
    whole = whole && size <= kPiece;  // no label is longer
    text->resize(whole ? size : 0);
    whole = whole && get(text->data(), size);
  }
  whole = whole && get(&s.seats, sizeof s.seats);
  for (std::optional<std::int64_t>* at : {&s.start, &s.end}) {
    char has = 0;
    std::int64_t value = 0;
    whole = whole && get(&has, 1) && get(&value, sizeof value);
    *at = has != 0 ? std::optional<std::int64_t>(value) : std::nullopt;
  }
  char by = 0;
  whole = whole && get(&by, 1);
  s.ended_by = static_cast<LogEvent>(by);
  if (!whole) fail();
  return whole;
}

std::string progress_text(std::uint64_t done, std::uint64_t total, std::uint64_t events, double seconds) {
  const auto mb = [](std::uint64_t bytes) { return std::to_string((bytes + 500000) / 1000000); };
  std::string text = mb(done) + " of " + mb(total) + " MB read, " + std::to_string(events) + " events";
  // The rate so far carried forward: 9.4 s for 412 of 1040 MB gives 9.4 * 628 / 412, or 14 s. The
  // tests on `done` and `total` keep out a division by zero and an unsigned wrap.
  if (seconds >= 1 && done > 0 && total > done)
    text += ", " + std::to_string(std::llround(seconds * static_cast<double>(total - done) / static_cast<double>(done))) +
            " s left";
  return text;
}
