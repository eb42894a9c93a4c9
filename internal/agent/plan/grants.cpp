#include "internal/agent/plan/grants.h"

#include "internal/base/mutex.h"

#include <algorithm>

namespace halvarine::agent {

grant::keyLookup keyChain(const profileDoc& p) {
  std::vector<grant::packKey> keys;
  keys.reserve(p.pack_keys.size());
  for (const auto& k : p.pack_keys) keys.push_back({k.key_id, k.publisher, k.public_key});
  return grant::keyChain(keys);
}

grant::Set loadGrants(const profileDoc& p, base::logger& log) {
  std::vector<grant::refusal> refused;
  grant::Set s = grant::buildSet(keyChain(p), p.publisher_grants, &refused);
  for (const auto& r : refused) log.warn("GRANT_INVALID", {{"err", r.err}});
  return s;
}

std::shared_ptr<const grant::Set> grantState::current() const {
  auto s = grants.load();
  if (s) return s;
  static const auto empty = std::make_shared<const grant::Set>();
  return empty;
}

std::string grantState::install(const profileDoc& p, base::logger& log) {
  auto s = std::make_shared<const grant::Set>(loadGrants(p, log));
  std::string fp = grant::grantFingerprint(*s);
  grants.store(std::move(s));
  return fp;
}

readGate::readGate(int slots, std::function<void()> idle) : st_(std::make_shared<state>()) {
  st_->slots = slots;
  st_->idle = std::move(idle);
}

int readGate::slotsFor(unsigned processors) { return std::clamp(static_cast<int>(processors / 2), 2, 4); }

readGate::entry readGate::enter(const base::context& ctx) {
  entry e;
  state* st = st_.get();
  base::mutexLock lk(st->mu);
  if (st->busy >= st->slots) {
    base::Time start = ctx.clock().now();
    auto w = base::waitUntilDone(ctx, st->cv, lk.native(), [st]() REQUIRES(st->mu) { return st->busy < st->slots; });
    if (w != base::Wait::ready) return e;
    e.waited = ctx.clock().now() - start;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.waited).count();
    waiters_.fetch_add(1);
    waitedMS_.fetch_add(ms);
    int64_t seen = longest_.load();
    while (ms > seen && !longest_.compare_exchange_weak(seen, ms)) {
    }
  }
  reads_.fetch_add(1);
  st->busy++;
  st->peak = std::max(st->peak, st->busy);
  auto once = std::make_shared<std::atomic<bool>>(false);
  e.release = [st = st_, once] {
    if (once->exchange(true)) return;
    bool last = false;
    {
      base::mutexLock g(st->mu);
      st->busy--;
      last = st->busy == 0;
    }
    st->cv.notify_one();
    // The last read of a burst hands its freed memory back: a first run of the plan leaves tens
    // of megabytes of freed blocks and of code pages that an idle agent would otherwise keep.
    // Every burst, the one that ends a plan's first runs included (it often ends seconds after
    // the one before); the cost follows what the burst freed, tens of microseconds when little.
    if (last && st->idle) st->idle();
  };
  e.ok = true;
  return e;
}

boost::json::object readGate::stats() {
  boost::json::object o;
  base::mutexLock g(st_->mu);
  o.emplace("slots", st_->slots);
  o.emplace("busy", st_->busy);
  o.emplace("peak", st_->peak);
  o.emplace("reads", reads_.load());
  o.emplace("waited_reads", waiters_.load());
  o.emplace("waited_ms", waitedMS_.load());
  o.emplace("longest_wait_ms", longest_.load());
  return o;
}

readGate::entry enterGate(readGate* gate, const base::context& ctx) {
  if (!gate) return {[] {}, base::duration(0), true};
  return gate->enter(ctx);
}

base::duration probeSlotWait(const planItem& item) { return item.schedule.interval(); }

}  // namespace halvarine::agent
