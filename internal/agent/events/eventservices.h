// The event-log, audit and directory sensors as the Agent holds them: the collector started with
// the collection profile's event-log section and stopped at the agent's stop, the runners of
// "eventlog", "ldap" and "object_audit" plan items and the "eventlog_range" task. `nullEventServices` stands in where
// they are not built.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/agent/core/service.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::grant {
class Set;
}

namespace halvarine::agent {

struct planItem;
class obsBuilder;

struct eventServices : agentService {
  std::string_view title() const override { return "event log, audit and directory sensors"; }
  // Stops the running collector, then starts one for the section (raw JSON; empty: none).
  virtual void startEvents(const base::context& ctx, const std::string& section) = 0;
  virtual void stopEvents() = 0;
  // The life of an "eventlog" item: until the context ends or its subscription stops for good.
  virtual void runEventlog(const base::context& ctx, const planItem& item) = 0;
  // One run of an "ldap" or "object_audit" item (or read task) under the grants in force.
  virtual void runLDAP(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  virtual void runObjectAudit(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // An "eventlog_range" task under the grants in force (none: none loaded): the answer's data, or
  // the error (a taskError carries its reason).
  virtual base::Result<boost::json::object> execEventlogRange(const base::context& ctx, std::string_view args,
                                                              const grant::Set* grants, obsBuilder& b) = 0;
};

struct nullEventServices final : eventServices {
  bool inBuild() const override { return false; }
  void startEvents(const base::context&, const std::string&) override {}
  void stopEvents() override {}
  void runEventlog(const base::context&, const planItem&) override {}
  void runLDAP(const base::context&, const planItem&, const grant::Set&) override {}
  void runObjectAudit(const base::context&, const planItem&, const grant::Set&) override {}
  base::Result<boost::json::object> execEventlogRange(const base::context&, std::string_view, const grant::Set*,
                                                      obsBuilder&) override {
    return base::fail("the event-log sensors are not in this build");
  }
};

}  // namespace halvarine::agent
