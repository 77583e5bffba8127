#ifndef SEATWATCH_LOGINS_H_
#define SEATWATCH_LOGINS_H_

// HTTP basic logins checked against bcrypt hashes. bcrypt is slow on
// purpose (tens of milliseconds at cost 10), so a login that succeeded is
// remembered, by a SHA-256 of what was sent and never the password itself,
// for as long as this object lives: a reload of a changed file makes a new
// one. Safe to call from several threads.

#include <map>
#include <mutex>
#include <set>
#include <string>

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

 private:
  static std::string digest(const std::string& user, const std::string& password);

  const std::map<std::string, std::string> users_;
  std::mutex mutex_;
  std::set<std::string> remembered_;  // digests of logins that succeeded
};

#endif  // SEATWATCH_LOGINS_H_
