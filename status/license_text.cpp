#include "license_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "messages.h"
#include "unique_fd.h"

void stringtoupper(std::string& p) {
  for (char& c : p)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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

enum class ReadStatus { kOk, kFailed, kTooLarge };

// Reads until the end or until past the limit, so that an oversize file or an
// endless stream is refused without being held in memory. Seeking is not
// needed and would rule out pipes and process substitution.
ReadStatus read_limited(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return ReadStatus::kOk;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kFailed;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > MAX_BUFFER) return ReadStatus::kTooLarge;
  }
}

}  // namespace

std::optional<std::string> extract_data(const char* licensefile) {
  if (licensefile == nullptr) return std::nullopt;
  if (isLicenseString(licensefile)) return std::string(licensefile);

  const UniqueFd fd(::open(licensefile, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::string content;
  const ReadStatus status =
      fd.valid() ? read_limited(fd.get(), content) : ReadStatus::kFailed;
  if (status == ReadStatus::kFailed) {
    print_error("License file '%s' not found!\n", licensefile);
    return std::nullopt;
  }
  if (status == ReadStatus::kTooLarge) {
    print_error("License file size must be less than MAX_BUFFER (64000) bytes)!\n");
    return std::nullopt;
  }
  return normalise_license_text(content);
}

std::optional<std::string> parse_value_to_check(std::string_view data,
                                                std::string_view keyword) {
  const std::size_t key = data.find(keyword);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t start = key + keyword.size();
  const std::size_t end = data.find(';', start);
  if (end == std::string_view::npos) {
    print_error("%.*s line must end with a colon!\n",
                static_cast<int>(keyword.size()), keyword.data());
    return std::nullopt;
  }
  return std::string(data.substr(start, end - start));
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

ServerEntry single_server_entry(std::string_view text, const std::string& server) {
  ServerEntry entry;
  entry.host = server;
  entry.port = parse_value_to_check(text, "PORT=");
  parse_value_to_check(text, "SEATS=");
  entry.ipversion = parse_value_to_check(text, "IP=");
  return entry;
}

std::vector<ServerEntry> redundant_server_entries(std::string_view text) {
  static const char* const kKeys[] = {"SERVER1=", "SERVER2=", "SERVER3="};
  std::optional<std::string> values[3];
  for (int i = 0; i < 3; ++i) values[i] = parse_value_to_check(text, kKeys[i]);
  std::vector<ServerEntry> entries(3);
  for (int i = 0; i < 3; ++i) {
    ServerEntry& entry = entries[i];
    entry.number = i + 1;
    const auto tokens = split_server_entry(values[i].value_or(""));
    std::optional<std::string>* fields[] = {&entry.host, &entry.port, &entry.hostid,
                                            &entry.ipversion};
    for (std::size_t t = 0; t < tokens.size(); ++t) *fields[t] = tokens[t];
    if (!entry.ipversion) entry.ipversion = "v4";
  }
  return entries;
}
