// The agent's event-log, audit and directory sensors: the collector of the collection profile's
// channels (one subscription thread a channel and one health thread), the "eventlog", "ldap" and
// "object_audit" item runners, the "eventlog_range" task, and the state they share for the life of
// the process: the clear hub and its System-log watcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/events/batch.h"
#include "internal/agent/events/eventhost.h"
#include "internal/agent/events/eventservices.h"
#include "internal/agent/events/subscribe.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr int64_t kDefaultHealthIntervalS = 3600;
// A year: a longer interval from the profile is taken as this, so that no time sum overflows.
inline constexpr int64_t kMaxHealthIntervalS = 366LL * 24 * 3600;
inline constexpr base::duration kAuditPolicyPoll = std::chrono::seconds(60);

// The profile's "eventlog" section.
struct eventChannelConfig {
  std::string name;
  std::vector<int64_t> event_ids;
  int64_t level_max = 0;
  std::vector<int64_t> priority_ids;
};
struct eventConfig {
  std::vector<eventChannelConfig> channels;
  int64_t max_rate_per_min = 0;
  int64_t health_interval_s = 0;
};
// The section decoded (unknown members ignored), with its defaults; none when it does not decode.
std::optional<eventConfig> decodeEventConfig(std::string_view raw);

class agentEvents;

// The running collector: its configuration, its context's cancel and its threads.
struct eventCollector {
  agentEvents& a;
  eventConfig cfg;
  base::cancelFn cancel;
  std::vector<std::jthread> threads;

  void runChannel(const base::context& ctx, size_t index);
  void healthLoop(const base::context& ctx);
  // The Security channel's ids (its event ids, then its priority ids) held against the policy.
  std::vector<int64_t> auditedIDs() const;
  // The coverage report of one reading (or of its error).
  void auditCoverage(const auditPolicyMap* policy, const base::Error* err);
  // The bookmark file of a profile channel.
  std::string bookmarkPath(std::string_view channel) const;
};

class agentEvents final : public eventServices {
 public:
  explicit agentEvents(std::unique_ptr<eventHost> host);
  ~agentEvents() override;

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"eventlog", "ldap", "object_audit"}; }
  std::vector<std::string> taskTypes() const override { return {"eventlog_range"}; }
  void startEvents(const base::context& ctx, const std::string& section) override EXCLUDES(mu_);
  void stopEvents() override EXCLUDES(mu_);
  void runEventlog(const base::context& ctx, const planItem& item) override;
  void runLDAP(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runObjectAudit(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  base::Result<boost::json::object> execEventlogRange(const base::context& ctx, std::string_view args,
                                                      const grant::Set* grants, obsBuilder& b) override;

  // The System-log watcher of the clear hub: hands each System 104 event to the callback.
  void watchLogClears(const base::context& ctx, const clearDispatch& dispatch);
  // Whether a collector runs (tests).
  bool collecting() EXCLUDES(mu_) {
    base::mutexLock g(mu_);
    return events_ != nullptr;
  }

  eventHost& host() { return *host_; }
  subscriber& subs() { return subs_; }

 private:
  std::unique_ptr<eventHost> host_;
  clearHub clears_;
  subscriber subs_;
  // Set and cleared only by startEvents and stopEvents; a profile applied while the agent stops
  // may call them from two threads.
  base::Mutex mu_;
  std::unique_ptr<eventCollector> events_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
