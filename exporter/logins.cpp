/*
 * Checks passwords against crypt hashes, remembers digests of those that matched, and moves the
 * slow checks to worker threads. remembered() is the quick answer; failing that, a caller takes a
 * place with reserve() and hands the login to submit(), and a worker runs check() and reports
 * through `done`. Each submit() needs an earlier successful reserve() for the same address,
 * because work() gives back both counts afterwards. Logins and LoginQueue each have their own
 * mutex, and neither is held while a password is hashed.
 */
#include "exporter/logins.h"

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

}  // namespace

// Looks at every byte, so the time taken does not show where the first difference lies; only a
// difference in length ends it early.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

Logins::Logins(std::map<std::string, std::string> users) : users_(std::move(users)) {}

// The NUL keeps the two parts distinct: without it, "ab" with "c" and "a" with "bc" would give the
// same digest.
std::string Logins::digest(const std::string& user, const std::string& password) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  const std::string sent = user + '\0' + password;
  sha256_update(&ctx, sent.size(), reinterpret_cast<const std::uint8_t*>(sent.data()));
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof out, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool Logins::remembered(const std::string& user, const std::string& password) {
  // No users means no login is asked for. It also protects check(), which would otherwise take the
  // first user of an empty map.
  if (users_.empty()) return true;
  const std::string key = digest(user, password);
  const std::lock_guard<std::mutex> lock(mutex_);
  return remembered_.count(key) != 0;
}

bool Logins::check(const std::string& user, const std::string& password) {
  if (remembered(user, password)) return true;
  const std::string key = digest(user, password);
  const auto found = users_.find(user);
  const bool known = found != users_.end();
  // An unknown name is hashed against the first user's entry, so it does not answer faster by
  // skipping crypt_r; `known` still makes it fail.
  const std::string& hash = known ? found->second : users_.begin()->second;
  // A password with a NUL in it would be cut short by crypt_r.
  const bool whole = password.find('\0') == std::string::npos;
  // crypt_data is large for a thread's stack, and make_unique also zeroes it, as crypt_r needs
  // before first use.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(whole ? password.c_str() : "", hash.c_str(), data.get());
  const bool ok = known && whole && result != nullptr && result[0] != '*' && same_bytes(hash, result);
  if (ok) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (remembered_.size() >= kRememberedLimit) remembered_.clear();
    remembered_.insert(key);
  }
  return ok;
}

LoginQueue::LoginQueue(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

// A check in progress is finished before join() returns; jobs still queued are discarded without
// `done` being called.
LoginQueue::~LoginQueue() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool LoginQueue::reserve(const std::string& address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // find() and not [], so that a refused address leaves no entry behind.
  const auto it = per_address_.find(address);
  if (taken_ >= kQueued || (it != per_address_.end() && it->second >= kPerAddress)) return false;
  ++per_address_[address];
  ++taken_;
  return true;
}

void LoginQueue::submit(std::shared_ptr<Logins> logins, std::string user, std::string password,
                        const std::string& address, Done done) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({std::move(logins), std::move(user), std::move(password), address, std::move(done)});
  }
  ready_.notify_one();
}

void LoginQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked for the slow part, so other workers and reserve() can go on meanwhile.
    lock.unlock();
    const bool ok = job.logins->check(job.user, job.password);
    explicit_bzero(job.password.data(), job.password.size());
    job.done(ok);
    lock.lock();
    // The place is freed only after `done` returns. Erasing an address at zero keeps the map from
    // growing with every client ever seen.
    --taken_;
    if (--per_address_[job.address] == 0) per_address_.erase(job.address);
  }
}
