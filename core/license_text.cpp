#include "core/license_text.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.h"

// ASCII only: the keywords looked for are, and no locale may change them.
void stringtoupper(std::string& p) {
  for (char& c : p)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void trimLeading(std::string_view& mystr) {
  mystr.remove_prefix(std::min(mystr.find_first_not_of(" \t\n"), mystr.size()));
}

bool isLicenseString(std::string_view fn) {
  std::string upper(fn);
  stringtoupper(upper);
  return upper.find("UUID") != std::string::npos ||
         upper.find("HOSTID") != std::string::npos;
}

std::string normalise_license_text(std::string_view content) {
  // Licence files are C text: whatever follows a NUL byte was never part of it.
  content = content.substr(0, content.find('\0'));
  std::string text;
  std::size_t pos = 0;
  while ((pos = content.find_first_not_of("\r\n", pos)) != std::string_view::npos) {
    const std::size_t end = content.find_first_of("\r\n", pos);
    std::string_view line = content.substr(pos, end - pos);
    trimLeading(line);
    if (line.empty() || line.front() != '#') {
      text.append(line);
      text += '\n';
    }
    pos = end;
  }
  return text;
}

namespace {

// Reads until the end or until past the limit, so that an oversize file or an
// endless stream is refused without being held in memory. Seeking is not
// needed and would rule out pipes and process substitution. Under a deadline
// the descriptor is non-blocking and each read waits for it.
LicenceRead::Status read_limited(int fd, const Deadline& deadline, std::string& out,
                                 std::size_t limit = MAX_BUFFER) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return LicenceRead::Status::kOk;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return LicenceRead::Status::kUnreadable;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, ms_left(deadline));
      if (ready == 0) return LicenceRead::Status::kTimedOut;
      if (ready < 0 && errno != EINTR) return LicenceRead::Status::kUnreadable;
      continue;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return LicenceRead::Status::kTooLarge;
  }
}

}  // namespace

LicenceRead read_licence_file(const char* path, const Deadline& deadline) {
  LicenceRead read;
  // Opening a FIFO blocks until a writer comes; under a deadline it must not.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (deadline ? O_NONBLOCK : 0);
  const UniqueFd fd(::open(path, flags));
  std::string content;
  read.status = fd.valid() ? read_limited(fd.get(), deadline, content)
                           : LicenceRead::Status::kUnreadable;
  if (read.status == LicenceRead::Status::kUnreadable) read.error = errno;
  if (read.status == LicenceRead::Status::kOk) read.text = normalise_license_text(content);
  return read;
}

namespace {

// Filesystems whose reads wait on nothing but this machine's disks and
// memory.
bool local_filesystem(const std::string& type) {
  static const char* const kLocal[] = {"ext2", "ext3", "ext4", "xfs",   "btrfs", "tmpfs", "f2fs",
                                       "vfat", "exfat", "jfs", "zfs",  "overlay", "ramfs"};
  return std::any_of(std::begin(kLocal), std::end(kLocal),
                     [&type](const char* local) { return type == local; });
}

// The type of the filesystem mounted as `mount_id`, from /proc/self/mountinfo,
// which the kernel writes from memory:
// ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
std::string mount_type(std::uint64_t mount_id) {
  const UniqueFd info(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::string text;
  constexpr std::size_t kAnySize = std::size_t{1} << 26;
  if (!info.valid() || read_limited(info.get(), {}, text, kAnySize) != LicenceRead::Status::kOk)
    return "";
  const std::string id = std::to_string(mount_id) + " ";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(line.size() + 1, rest.size()));
    if (line.compare(0, id.size(), id) != 0) continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return "";
    const std::string_view type = line.substr(dash + 3);
    return std::string(type.substr(0, type.find(' ')));
  }
  return "";
}

}  // namespace

std::optional<LicenceRead> read_local_licence_file(const char* path) {
  // Only names the kernel already holds are looked up, so that nothing here
  // waits on a server; the file is then judged by the mount it is on. A
  // symlink whose access time is due for an update (one never followed since
  // it was made, or not for a day) is not followed from the cache: it goes to
  // the reader once, which updates it.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const UniqueFd found(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
  LicenceRead read;
  if (!found.valid()) {
    if (errno != ENOENT && errno != EACCES && errno != ENOTDIR) return std::nullopt;
    read.error = errno;  // what an open() would have said as well
    return read;
  }
  struct statx st {};
  if (statx(found.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &st) != 0 ||
      !S_ISREG(st.stx_mode) || (st.stx_mask & STATX_MNT_ID) == 0 ||
      !local_filesystem(mount_type(st.stx_mnt_id)))
    return std::nullopt;
  const UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno != EACCES) return std::nullopt;
    read.error = errno;  // the file's own permissions, as open() checks them
    return read;
  }
  std::string content;
  read.status = read_limited(fd.get(), {}, content);
  if (read.status == LicenceRead::Status::kUnreadable) read.error = errno;
  if (read.status == LicenceRead::Status::kOk) read.text = normalise_license_text(content);
  return read;
}

LicenceRead read_licence(const char* licensefile, const Deadline& deadline) {
  if (licensefile == nullptr) return {};
  if (!isLicenseString(licensefile)) return read_licence_file(licensefile, deadline);
  LicenceRead read;
  read.is_inline = true;
  read.status = LicenceRead::Status::kOk;
  read.text = licensefile;
  return read;
}

Lookup parse_value_to_check(std::string_view data, std::string_view keyword) {
  Lookup lookup;
  const std::size_t key = data.find(keyword);
  if (key == std::string_view::npos) return lookup;
  const std::size_t start = key + keyword.size();
  const std::size_t end = data.find(';', start);
  if (end == std::string_view::npos)
    lookup.unterminated = true;
  else
    lookup.value = std::string(data.substr(start, end - start));
  return lookup;
}

std::vector<std::string> split_server_entry(std::string_view entry) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (tokens.size() < 4 &&
         (pos = entry.find_first_not_of(' ', pos)) != std::string_view::npos) {
    const std::size_t end = entry.find(' ', pos);
    tokens.emplace_back(entry.substr(pos, end - pos));
    pos = end;
  }
  return tokens;
}

std::string ServerEntry::name() const {
  if (number == kCommandEntry) return "COMMAND";
  return number > 0 ? "SERVER" + std::to_string(number) : "SERVER";
}

namespace {

// Looks `keyword` up, noting it when no ";" follows.
std::optional<std::string> look_up(std::string_view text, const char* keyword,
                                   Licence& licence) {
  Lookup lookup = parse_value_to_check(text, keyword);
  if (lookup.unterminated) licence.unterminated.emplace_back(keyword);
  return std::move(lookup.value);
}

}  // namespace

Licence describe_licence(std::string_view text, bool is_inline) {
  Licence licence;
  // A file was measured as it was read, and its normalised text may be one
  // line feed longer than the file.
  if (is_inline && text.size() > MAX_BUFFER) {
    licence.error = Licence::Error::kInlineTooLong;
    return licence;
  }
  auto server = look_up(text, "SERVER=", licence);
  if (server) {
    ServerEntry entry;
    entry.host = std::move(server);
    entry.port = look_up(text, "PORT=", licence);
    look_up(text, "SEATS=", licence);
    entry.ipversion = look_up(text, "IP=", licence);
    if (!entry.port) licence.error = Licence::Error::kNoPort;
    licence.entries.push_back(std::move(entry));
    return licence;
  }
  licence.kind = Licence::Kind::kThree;
  std::optional<std::string> values[3];
  for (int i = 0; i < 3; ++i)
    values[i] = look_up(text, ("SERVER" + std::to_string(i + 1) + "=").c_str(), licence);
  for (int i = 0; i < 3; ++i) {
    ServerEntry entry;
    entry.number = i + 1;
    const auto tokens = split_server_entry(values[i].value_or(""));
    std::optional<std::string>* fields[] = {&entry.host, &entry.port, &entry.hostid,
                                            &entry.ipversion};
    for (std::size_t t = 0; t < tokens.size(); ++t) *fields[t] = tokens[t];
    if (!entry.ipversion) entry.ipversion = "v4";
    licence.entries.push_back(std::move(entry));
  }
  return licence;
}
