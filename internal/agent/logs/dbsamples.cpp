/*
 * Turns database status rows into figures by label and gathers them in background passes. A call
 * to dbSamplesNow first takes what the last pass left, then may start one task per item; each task
 * asks its item's question, passes the rows to dbSampleNumbers and merges the result into the
 * shared state under its mutex. The running count keeps the order: while it is above zero a caller
 * gets nothing and no new pass starts, so a pass is handed over whole.
 */
#include "internal/agent/logs/dbsamples.h"

#include <algorithm>
#include <set>

#include "internal/agent/plan/paths.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

constexpr auto kPassEvery = std::chrono::seconds(60);
constexpr auto kTaskLimit = std::chrono::seconds(20);
constexpr auto kAskLimit = std::chrono::seconds(5);
constexpr int64_t kAskBudget = 262'144;
constexpr size_t kAskRows = 500;
constexpr size_t kMetricNameMost = 64;
constexpr size_t kMetricsMost = 24;

// Keys to which addNumber appends "_total", so keyspace_hits is stored as keyspace_hits_total.
const std::set<std::string, std::less<>>& redisCounterKeys() {
  static const std::set<std::string, std::less<>> s = {"total_commands_processed",
                                                       "total_connections_received",
                                                       "keyspace_hits",
                                                       "keyspace_misses",
                                                       "evicted_keys",
                                                       "expired_keys",
                                                       "rejected_connections"};
  return s;
}

const std::set<std::string, std::less<>>& redisGauges() {
  static const std::set<std::string, std::less<>> s = {
      "connected_clients", "blocked_clients",         "used_memory",
      "used_memory_rss",   "mem_fragmentation_ratio", "instantaneous_ops_per_sec"};
  return s;
}

// Outer "_" are trimmed and the rest lowered: "Spaced Name" gives "spaced_name". A name of nothing
// but "_" gives "", which addNumber drops.
std::string metricName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), ' ', '_');
  n = sanitizeName(n);
  size_t a = n.find_first_not_of('_');
  if (a == std::string::npos) return "";
  n = n.substr(a, n.find_last_not_of('_') - a + 1);
  return base::asciiLower(n);
}

void addNumber(labelFigures& out, std::string_view engine, const std::string& label, std::string_view name,
               std::string_view value) {
  std::string m = metricName(name);
  if (m.empty() || m.size() > kMetricNameMost) return;
  // Redis metrics pass only if one of the two sets holds them; the other engines' names are taken
  // as they come.
  if (engine == "redis") {
    if (redisCounterKeys().contains(m)) {
      m += "_total";
    } else if (!redisGauges().contains(m)) {
      return;
    }
  }
  auto v = sampleNumber(value);
  if (!v) return;
  // A full label takes nothing more, not even a new value of a metric it holds.
  auto& figs = out[label];
  if (figs.size() < kMetricsMost) figs[m] = *v;
}

}  // namespace

std::vector<planItem> dbSampleItems(const std::vector<planItem>& items) {
  auto out = itemsWhere(
      items, [](const planItem& it) { return it.kind == "probe" && it.source && it.source->sample == "db_status"; });
  if (out.size() > kDBSampleItemsMost) out.resize(kDBSampleItemsMost);
  return out;
}

std::optional<std::string> rowField(const probeRow& row, std::initializer_list<std::string_view> names) {
  for (const auto& [col, v] : row) {
    for (std::string_view n : names) {
      if (base::asciiEqualFold(col, n)) return v;
    }
  }
  return std::nullopt;
}

labelFigures dbSampleNumbers(std::string_view engine, std::string_view instanceKey, const probeRows& rows) {
  std::string base = sampleLabel(engine, instanceKey);
  labelFigures out;
  for (const auto& row : rows) {
    auto inst = row.find("instance");
    bool hasInstance = inst != row.end() && !inst->second.empty();
    std::string label = hasInstance ? std::string(engine) + "." + base::asciiLower(sanitizeName(inst->second)) : base;
    auto name = rowField(row, {"name", "variable_name"});
    auto value = rowField(row, {"value", "variable_value"});
    // A row with both columns is one metric; any other row is read as one metric per column.
    if (name && value) {
      addNumber(out, engine, label, *name, *value);
      continue;
    }
    // Several column rows without an instance would all write to the base label and mix, so they
    // are skipped; a lone row is kept.
    if (rows.size() > 1 && !hasInstance) continue;
    for (const auto& [col, cell] : row) {
      if (col != "instance") addNumber(out, engine, label, col, cell);
    }
  }
  for (auto it = out.begin(); it != out.end();) it = it->second.empty() ? out.erase(it) : std::next(it);
  return out;
}

std::optional<labelFigures> dbSampleState::dbSamplesNow(const std::vector<planItem>& items, base::Time now) {
  auto st = st_;
  base::mutexLock g(st->mu);
  if (st->running > 0) return std::nullopt;
  // A moved-from map has no promised content, hence the clear that follows.
  labelFigures taken = std::move(st->fresh);
  st->fresh.clear();
  if (!items.empty() && (!st->started || now - *st->started >= kPassEvery)) {
    // Set before the tasks start, so even a pass whose threads fail to start is not tried again
    // for 60 s.
    st->started = now;
    // Counted before the first start, because a task lowers the count when it ends.
    st->running = int(items.size());
    for (const auto& item : items) {
      // The task owns its copy of the item and its share of the state; its context is its own,
      // not the agent's, so a stop never waits for it and it ends within 20 s.
      auto task = [st, item, ask = ask_, &clock = clock_] {
        auto [ctx, cancel] = base::context::withTimeout(base::context::background(clock), kTaskLimit);
        dbAnswer a = ask(ctx, kAskLimit, kAskBudget, kAskRows, item);
        cancel();
        labelFigures figs;
        // A refused question leaves figs empty but still lowers the count below; otherwise no
        // later pass could begin.
        if (a.paramMessage.empty() && a.result.answered())
          figs = dbSampleNumbers(a.engine, item.instance_key, a.result.rows);
        // Locked only after the answer, so a slow question never blocks dbSamplesNow.
        base::mutexLock tg(st->mu);
        --st->running;
        for (auto& [label, f] : figs) st->fresh[label] = std::move(f);
      };
      // A task that did not start cannot lower the count itself.
      if (!threads_.start(std::move(task))) --st->running;
    }
  }
  if (taken.empty()) return std::nullopt;
  return taken;
}

}  // namespace halvarine::agent
