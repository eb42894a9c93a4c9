// The quota book: each publisher's reads started in the current minute and observation bytes
// charged in the current UTC day, against the quota of its grant. One book per agent, living as
// long as the agent, so that a new plan keeps the counts. Lock order: the book, then a use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/grant/grant.h"

namespace halvarine::grant {

class publisherUse {
 public:
  // Counts one read and answers nullopt, or refuses with the exhausted quota's name,
  // "reads_per_min" or "bytes_per_day", without counting.
  std::optional<std::string> take(base::Time now);
  // Adds bytes to the current day, without a bound: one large observation can pass the quota,
  // and the next take of that day is refused.
  void charge(int64_t bytes, base::Time now);
  Quota quota();

 private:
  friend class quotaBook;
  void roll(base::Time now) REQUIRES(mu_);
  // Lock order: a quotaBook's mu_, then a use's mu_ (the book refreshes the use's quota).
  base::Mutex mu_;
  Quota quota_ GUARDED_BY(mu_);
  int64_t minute_ GUARDED_BY(mu_) = INT64_MIN;
  int64_t reads_ GUARDED_BY(mu_) = 0;
  std::string day_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0;
};

// A missing use always allows and charges nothing.
std::optional<std::string> take(const std::shared_ptr<publisherUse>& use, base::Time now);
void charge(const std::shared_ptr<publisherUse>& use, int64_t bytes, base::Time now);

class quotaBook {
 public:
  // The use of the grant's publisher, made on first use, its quota refreshed from the grant;
  // none for no grant.
  std::shared_ptr<publisherUse> of(const Grant* g);

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<publisherUse>> uses_ GUARDED_BY(mu_);
};

}  // namespace halvarine::grant
