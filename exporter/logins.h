#ifndef SEATWATCH_LOGINS_H_
#define SEATWATCH_LOGINS_H_

// HTTP basic logins checked against bcrypt hashes. bcrypt is slow on
// purpose (tens of milliseconds at cost 10), so a login that succeeded is
// remembered, by a SHA-256 of what was sent and never the password itself,
// for as long as this object lives: a reload of a changed file makes a new
// one. Safe to call from several threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Whether `a` and `b` hold the same bytes, in a time that depends on their
// lengths only, not on where they differ.
bool same_bytes(std::string_view a, std::string_view b);

class Logins {
 public:
  // `users`: user name to bcrypt hash, as the web configuration holds them.
  explicit Logins(std::map<std::string, std::string> users);

  // Whether logins are asked for at all.
  bool required() const { return !users_.empty(); }

  // Whether `user` with `password` may log in. An unknown user costs the
  // same bcrypt as a known one, so that the time taken does not tell which
  // names exist.
  bool check(const std::string& user, const std::string& password);

  // Whether that login succeeded before: no bcrypt, so an HTTP thread may
  // ask.
  bool remembered(const std::string& user, const std::string& password);

 private:
  static std::string digest(const std::string& user, const std::string& password);

  const std::map<std::string, std::string> users_;
  std::mutex mutex_;
  std::set<std::string> remembered_;  // digests of logins that succeeded
};

// Logins checked by bcrypt on a few threads of their own, so that an HTTP
// thread never waits for one: a client sending wrong passwords delays
// only the checks queued behind its own. One client address may have only
// a few checks queued at once, and all of them together only so many.
class LoginQueue {
 public:
  using Done = std::function<void(bool ok)>;

  explicit LoginQueue(std::size_t threads = 2);
  ~LoginQueue();  // waits for the check under way, drops the rest unanswered
  LoginQueue(const LoginQueue&) = delete;
  LoginQueue& operator=(const LoginQueue&) = delete;

  // Takes a place for a check from `address`; false when that address, or
  // everyone together, has too many checks queued already.
  bool reserve(const std::string& address);
  // Queues the check for the place reserved; `done` is called on a
  // checking thread.
  void submit(std::shared_ptr<Logins> logins, std::string user, std::string password,
              const std::string& address, Done done);

  static constexpr std::size_t kPerAddress = 4;
  static constexpr std::size_t kQueued = 64;

 private:
  struct Job {
    std::shared_ptr<Logins> logins;
    std::string user, password, address;
    Done done;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::map<std::string, std::size_t> per_address_;  // places taken
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#endif  // SEATWATCH_LOGINS_H_
