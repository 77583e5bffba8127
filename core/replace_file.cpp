#include "core/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/program.h"
#include "core/unique_fd.h"

namespace {

// Stop signals wait while they are held, so that a temporary file is
// either renamed or removed before one ends the process.
class HoldStopSignals {
 public:
  HoldStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
  }
  ~HoldStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldStopSignals(const HoldStopSignals&) = delete;
  HoldStopSignals& operator=(const HoldStopSignals&) = delete;

 private:
  sigset_t old_{};
};

// Makes a rename in the folder of `path` last through a crash.
void sync_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace

std::string replaceable(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  // A link is refused rather than followed: whoever can write the folder
  // could otherwise point it at any file this user may write.
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return S_ISREG(st.st_mode) ? "" : "not a regular file";
}

std::string replace_file(const std::string& path, const std::string& text, mode_t mode) {
  if (std::string why = replaceable(path); !why.empty()) return why;
  const HoldStopSignals hold;
  // A name of our own, made with O_EXCL: whatever already has a name there
  // (a FIFO, a link, another writer's new file) is passed over, never
  // opened. The mode is taken less the umask, as for any file made.
  UniqueFd fd;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::strerror(errno);
    temporary = path + ".";
    for (const unsigned char c : random) temporary += "0123456789abcdefghijklmnopqrstuv"[c % 32];
    fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return std::strerror(errno);
  }
  if (!fd.valid()) return std::strerror(errno);
  const bool ok = write_all(fd.get(), text) && fsync(fd.get()) == 0 &&
                  rename(temporary.c_str(), path.c_str()) == 0;
  if (ok) {
    sync_folder(path);
    return "";
  }
  std::string why = std::strerror(errno);
  unlink(temporary.c_str());
  return why;
}
