// The metrics document's "db" figures: the running plan's database query probes that name the
// sample "db_status" are asked their own statement again, at most once a minute, in background
// tasks (at most 8, each within 20 s), and the rows of each answer become numbers by label. The
// metrics document takes what was gathered since its last call and never waits for a task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/core/threads.h"
#include "internal/agent/logs/websamples.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/probes/dbquery.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr size_t kDBSampleItemsMost = 8;

// The probe items sampling their database, sorted by id, the first 8.
std::vector<planItem> dbSampleItems(const std::vector<planItem>& items);
// The numbers of one answer, by label.
labelFigures dbSampleNumbers(std::string_view engine, std::string_view instanceKey, const probeRows& rows);
// The value of the row's first column named one of the names, ignoring case.
std::optional<std::string> rowField(const probeRow& row, std::initializer_list<std::string_view> names);

using dbAskFn = std::function<dbAnswer(const base::context&, base::duration, int64_t, size_t, const planItem&)>;

class dbSampleState {
 public:
  // Tasks run in threads; ask is dbAsk but in tests.
  dbSampleState(base::clockSource& clock, threadSet& threads, dbAskFn ask = dbAsk)
      : clock_(clock), threads_(threads), ask_(std::move(ask)), st_(std::make_shared<shared>()) {}

  // What was gathered since the last call, or none; may start a pass over the items.
  std::optional<labelFigures> dbSamplesNow(const std::vector<planItem>& items, base::Time now);

 private:
  // What the tasks share with the state: each task holds it, so it outlives the state if need be.
  struct shared {
    base::Mutex mu;
    std::optional<base::Time> started GUARDED_BY(mu);
    int running GUARDED_BY(mu) = 0;
    labelFigures fresh GUARDED_BY(mu);
  };
  base::clockSource& clock_;
  threadSet& threads_;
  dbAskFn ask_;
  std::shared_ptr<shared> st_;
};

}  // namespace halvarine::agent
