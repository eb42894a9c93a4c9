/*
 * Decides whether a publisher may start another read, from two counters that start again at zero
 * with each new UTC minute and day. quotaBook::of hands out one shared use per publisher; take and
 * charge lock it and roll its counters forward before touching them.
 */
#include "internal/grant/quota.h"

#include <chrono>

#include <fmt/format.h>

namespace halvarine::grant {

namespace {

std::string utcDay(base::Time now) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

int64_t minuteOf(base::Time now) { return std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count(); }

}  // namespace

void publisherUse::roll(base::Time now) {
  int64_t m = minuteOf(now);
  // Any change of minute resets the count, so a clock set back also starts a new one.
  if (m != minute_) {
    minute_ = m;
    reads_ = 0;
  }
  std::string d = utcDay(now);
  if (d != day_) {
    day_ = std::move(d);
    bytes_ = 0;
  }
}

std::optional<std::string> publisherUse::take(base::Time now) {
  base::mutexLock g(mu_);
  roll(now);
  // Checked before counting: with a limit of 2, reads_ of 0 and 1 pass and 2 is refused.
  if (quota_.reads_per_min > 0 && reads_ >= quota_.reads_per_min) return "reads_per_min";
  if (quota_.bytes_per_day > 0 && bytes_ >= quota_.bytes_per_day) return "bytes_per_day";
  ++reads_;
  return std::nullopt;
}

void publisherUse::charge(int64_t bytes, base::Time now) {
  base::mutexLock g(mu_);
  roll(now);
  bytes_ += bytes;
}

Quota publisherUse::quota() {
  base::mutexLock g(mu_);
  return quota_;
}

std::optional<std::string> take(const std::shared_ptr<publisherUse>& use, base::Time now) {
  if (!use) return std::nullopt;
  return use->take(now);
}

void charge(const std::shared_ptr<publisherUse>& use, int64_t bytes, base::Time now) {
  if (use) use->charge(bytes, now);
}

std::shared_ptr<publisherUse> quotaBook::of(const Grant* g) {
  if (!g) return nullptr;
  base::mutexLock book(mu_);
  auto& use = uses_[g->publisher];
  if (!use) use = std::make_shared<publisherUse>();
  // The use may be in another thread's hands, so its quota is replaced under its own lock.
  base::mutexLock u(use->mu_);
  use->quota_ = g->quota;
  return use;
}

}  // namespace halvarine::grant
