// The osquery supervisor as the Agent holds it. `nullOsqueryServices` stands in while osquery is
// not in this build: it runs nothing and knows no version, so the capabilities document names
// osquery as unavailable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/core/service.h"
#include "internal/agent/osquery/auditpolicy.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// The two ways a query the agent asks of osqueryd fails that its callers tell apart: osqueryd
// answered with a failure status ("osquery query failed: <its message>"), or no answer came in
// time and osqueryd was restarted to stop the query (the task reason "timeout").
const base::Error& errQueryFailed();
const base::Error& errQueryTimedOut();
// Whether an error is a time-out: the extension client's, a pipe deadline's, a context deadline's.
bool isTimeout(const base::Error& err);

// One answer row: column name to text.
using osqRow = std::map<std::string, std::string>;

// One query the sensor plan adds to osquery's schedule.
struct osqScheduleEntry {
  std::string query;
  int64_t interval = 0;  // whole seconds
  bool snapshot = true;

  bool operator==(const osqScheduleEntry&) const = default;
};

struct osqueryServices : agentService {
  std::string_view title() const override { return "osquery"; }
  // Supervises osqueryd lifetimes until the context ends.
  virtual void Run(const base::context& stop) = 0;
  // Ends the running lifetime and waits (at most 10 s) for the child.
  virtual void Stop() = 0;
  virtual void SetConfig(const std::string& config) = 0;
  // The osqueryd version; empty when unknown or when the program does not run.
  virtual std::string Version() = 0;
  virtual bool Running() = 0;
  virtual int Pid() = 0;
  // The digest-mismatch warning of the health document; none when the digest matched.
  virtual std::optional<boost::json::object> Warning() = 0;
  // While set, no osqueryd is started (the centre blocks this device).
  virtual void setPaused(bool paused) = 0;
  // Replaces the sensor plan's part of the schedule, by schedule name; an empty map clears it.
  virtual void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>& schedule) = 0;
  // Runs those scheduled queries now; an empty list does nothing.
  virtual void RunNow(const std::vector<std::string>& names) = 0;
  // One question to osqueryd within timeout; a query that does not answer in time restarts
  // osqueryd and fails with errQueryTimedOut.
  virtual base::Result<std::vector<osqRow>> runQuery(const base::context& ctx, const std::string& sql,
                                                     base::duration timeout) = 0;
  // The time limit of one agent-run query.
  virtual base::duration queryTimeout() = 0;

  // The audit-policy watch's kick, with room for one signal; it lives as long as the agent, so a
  // signal that comes while no watch runs is the next watch's early look. Whether osquery is in
  // the build or not.
  base::wakeSignal& auditKickCh() { return auditKick_; }
  // Told of every event the event-log subscriptions take in; 4719 of "Security" kicks the watch
  // without waiting.
  void noteAuditPolicyEvent(std::string_view channel, int64_t eventId) {
    (void)agent::noteAuditPolicyEvent(auditKick_, channel, eventId);
  }

 private:
  base::wakeSignal auditKick_;
};

struct nullOsqueryServices final : osqueryServices {
  bool inBuild() const override { return false; }
  void Run(const base::context&) override {}
  void Stop() override {}
  void SetConfig(const std::string&) override {}
  std::string Version() override { return ""; }
  bool Running() override { return false; }
  int Pid() override { return 0; }
  std::optional<boost::json::object> Warning() override { return std::nullopt; }
  void setPaused(bool) override {}
  void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>&) override {}
  void RunNow(const std::vector<std::string>&) override {}
  base::Result<std::vector<osqRow>> runQuery(const base::context&, const std::string&, base::duration) override {
    return base::fail("osqueryd is not running");
  }
  base::duration queryTimeout() override { return std::chrono::seconds(60); }
};

}  // namespace halvarine::agent
