#ifndef SEATWATCH_PAGE_HOLDERS_H_
#define SEATWATCH_PAGE_HOLDERS_H_

// Who holds, and who waits for, each feature's seats, as the status page
// lists them: a user once however many hosts or lines hold their seats.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/report_rules.h"

struct Holder {
  const std::string* user = nullptr;
  const std::string* since = nullptr;
  std::vector<const std::string*> hosts;
  std::uint64_t seats = 0;
  std::uint64_t queued = 0;  // requests the user waits with
  int lines = 0;
};

// Built in one pass over a reading (which may name thousands of features
// and users); points into the reading, which must outlive it.
class Holders {
 public:
  explicit Holders(const ReportReading& reading);

  // The holders of `feature` at `version`, and those whose version was not
  // read, most seats first and then by name.
  std::vector<Holder> of(const std::string& feature, const std::optional<std::string>& version) const;

 private:
  std::map<std::pair<std::string_view, std::string_view>, std::map<std::string_view, Holder>> by_feature_;
};

#endif  // SEATWATCH_PAGE_HOLDERS_H_
