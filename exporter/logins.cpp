#include "logins.h"

#include <crypt.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Past this many, the remembered logins are forgotten: bcrypt reads only
// the first 72 bytes of a password, so one user could otherwise fill memory
// with passwords that differ beyond them.
constexpr std::size_t kRememberedLimit = 256;

bool same(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

Logins::Logins(std::map<std::string, std::string> users) : users_(std::move(users)) {}

std::string Logins::digest(const std::string& user, const std::string& password) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  const std::string sent = user + '\0' + password;
  sha256_update(&ctx, sent.size(), reinterpret_cast<const std::uint8_t*>(sent.data()));
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof out, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool Logins::check(const std::string& user, const std::string& password) {
  if (users_.empty()) return true;
  const std::string key = digest(user, password);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (remembered_.count(key) != 0) return true;
  }
  const auto found = users_.find(user);
  const bool known = found != users_.end();
  const std::string& hash = known ? found->second : users_.begin()->second;
  // A password with a NUL in it would be cut short by crypt_r.
  const bool whole = password.find('\0') == std::string::npos;
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(whole ? password.c_str() : "", hash.c_str(), data.get());
  const bool ok = known && whole && result != nullptr && result[0] != '*' && same(hash, result);
  if (ok) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (remembered_.size() >= kRememberedLimit) remembered_.clear();
    remembered_.insert(key);
  }
  return ok;
}
