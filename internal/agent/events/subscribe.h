// One event subscription: follows one channel from its saved bookmark for as long as its context
// lives, hands the kept events to its batch, saves the bookmark only after the batch's
// observations were spooled, and reports lost records, refused bookmarks, read failures and the
// minutes in which events were dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/agent/events/batch.h"
#include "internal/agent/events/eventhost.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {

inline constexpr size_t kEventHandles = 64;
inline constexpr base::duration kSignalWait = std::chrono::milliseconds(1000);
inline constexpr base::duration kStaleWait = std::chrono::milliseconds(200);
inline constexpr base::duration kRestartWait = std::chrono::seconds(5);
inline constexpr int64_t kDefaultEventRate = 600;

struct subscription {
  std::string channel;
  std::vector<int64_t> eventIDs;
  std::vector<std::string> providers;
  std::vector<int64_t> priorityIDs;
  std::shared_ptr<const RE2> filter;
  int64_t levelMax = 0;
  std::string bookmarkPath;  // in the agent's own form
  int64_t ratePerMin = kDefaultEventRate;
  eventBatch* batch = nullptr;
  healthFn health;
};

std::string xpathQuery(const std::vector<int64_t>& eventIDs, const std::vector<int64_t>& priorityIDs, int64_t levelMax,
                       int64_t markerID, const std::vector<std::string>& providers);
// The record number of a bookmark's text; 0 when it names none.
uint64_t bookmarkRecord(std::string_view text);
// The through file's number; 0 when it is missing or does not parse.
uint64_t readThrough(const std::string& path);

// What a subscription runs with: the host, the agent's clear hub and the System-log watcher the
// hub starts.
struct subscriber {
  eventHost& host;
  clearHub& clears;
  clearWatcher watchLogClears;

  // Until the context ends or the subscription stops for good; after a spool refusal it starts
  // again from the saved bookmark 5 s later.
  void runSubscription(const base::context& ctx, const subscription& s);
  // One life: true when it ended because the spool refused an observation.
  bool subscribeOnce(const base::context& ctx, const subscription& s);
};

}  // namespace halvarine::agent
