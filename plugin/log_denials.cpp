/*
 * Counts the refusals in the part of a log that no earlier run has read. The kept place is loaded
 * from a state file, a follower hands the new lines to a reader, and the reader's figures are
 * summed by feature and user. The new place is written last, so a run that fails before then
 * leaves the old one for the next.
 */
#include "plugin/log_denials.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/program.h"
#include "core/read_whole.h"
#include "core/unique_fd.h"
#include "rules/log_follow.h"
#include "rules/log_reading.h"

namespace {

// Writes `text` to `path` whole or not at all: a new file beside it, on
// disk before it takes the name.
std::string write_atomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp needs the six X's and writes the real name over them in place, so `temporary` must not
  // be const.
  UniqueFd fd(mkstemp(temporary.data()));
  if (!fd.valid()) return path + ": " + std::strerror(errno);
  const bool written = write_all(fd.get(), text) && fsync(fd.get()) == 0;
  // Saved before the close, which may set errno itself.
  const int why = errno;
  fd.reset();
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = written ? errno : why;
    std::remove(temporary.c_str());
    return path + ": " + std::strerror(error);
  }
  return "";
}

}  // namespace

std::string log_state_file(const std::string& state_dir, const std::string& licence, const std::string& log) {
  // The log's own name for people, a hash of where it is and whose it is
  // for the rest: two licences may follow one log.
  std::string where = log;
  // Resolved so that a symlink or a relative path leads to the same hash; a log that cannot be
  // resolved is hashed as given.
  if (char* real = realpath(log.c_str(), nullptr)) {
    where = real;
    std::free(real);
  }
  const std::size_t slash = log.rfind('/');
  std::string name = log.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  // 16 hex digits and the closing NUL. The NUL between path and licence keeps "a" + "bc" apart
  // from "ab" + "c".
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(log_hash(where + std::string(1, '\0') + licence)));
  return state_dir + "/check_seatwatch-" + name.substr(0, 64) + "-" + hash + ".state";
}

LogDenials count_log_denials(const ReportFormat& format, const std::string& log, const std::string& licence,
                             const std::string& state_dir, std::uint64_t most) {
  LogDenials out;
  const std::string state = log_state_file(state_dir, licence, log);
  std::optional<LogPosition> kept;
  struct stat st {};
  // Only a missing file means a first run. Any other failure goes on to the read and is reported,
  // not taken for a fresh start.
  if (stat(state.c_str(), &st) == 0 || errno != ENOENT) {
    std::string kept_text, error;
    if (!read_whole(state, kept_text, error)) {
      out.error = "cannot read the place of log " + log + ": " + error;
      return out;
    }
    while (!kept_text.empty() && kept_text.back() == '\n') kept_text.pop_back();
    // A state file that is not one is started again, as on a first run.
    kept = LogPosition::parse(kept_text);
  }
  out.first = !kept;
  LogFollower follower(log, kept, false);
  LogReader reader(format, std::nullopt);
  const FollowPass pass = follower.pass([&](std::string_view lines) { reader.read(lines); }, most);
  if (!pass.up) {
    out.error = "log " + pass.error;
    return out;
  }
  const LogFigures figures = reader.finish();
  for (const LogFeature& f : figures.features) {
    if (f.denials == 0) continue;
    const std::string name = f.version ? f.feature + " " + *f.version : f.feature;
    // Added up, not assigned: feature "cad" of version "2" and a feature named "cad 2" share one
    // key.
    auto& [count, users] = out.features[name];
    count += f.denials;
    for (const auto& [user, n] : f.user_denials) users[user] += n;
    out.denials += f.denials;
  }
  out.behind = pass.behind;
  out.rotations = pass.rotations;
  const std::optional<LogPosition> now = follower.position();
  if (now) {
    // If this fails, `read` stays false and the old place stands, so the next run meets the same
    // lines again.
    if (std::string why = write_atomically(state, now->text() + "\n"); !why.empty()) {
      out.error = "cannot keep the place of log " + log + ": " + why;
      return out;
    }
  }
  out.read = true;
  return out;
}
