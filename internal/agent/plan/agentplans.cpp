/*
 * Carries a sensor plan from the HTTP answer to running workers. refreshPlan bounds the answer's
 * size, checkPlanSig judges the raw bytes, and applyPlan then parses, admits and hands the items
 * to a planRunner; a refusal on the way is acknowledged when a plan version could be read. Osquery
 * items take a second path: they are published in osqItems under their schedule names, which
 * rerunItems, readBatch and expirePlan look up later. planRun_ is the sign that a plan is in
 * force, so withdrawing empties it and the next accepted plan starts afresh, even under the same
 * version.
 */
#include "internal/agent/plan/agentplans.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/poll.h"
#include "internal/agent/core/config.h"
#include "internal/agent/link/profilesig.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr size_t kPlanAnswerMax = 4 * 1024 * 1024;

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The whole text must be one decimal number: "12x", an empty text and a value beyond int64 all
// give nullopt. std::from_chars takes no leading plus itself, hence the second try on the rest of
// the text.
std::optional<int64_t> readInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    // A leading plus sign reads as a number too; it then fails the exact-form check.
    if (!s.empty() && s[0] == '+' && s.size() > 1 && s[1] != '-' && s[1] != '+') return readInt(s.substr(1));
    return std::nullopt;
  }
  return v;
}

// Empty parts are kept, so n dots always give n + 1 parts: "a..b" gives three, and an empty text
// gives one empty part. verifyPlanSig counts on this when it asks for exactly five.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('.', start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// The probe-command slots as the settings give them (0 or less means 2).
int64_t probeSlots(const Config& c) { return c.ProbeConcurrency > 0 ? c.ProbeConcurrency : 2; }

std::string rfcOf(int64_t unix) { return base::rfc3339Unix(unix); }

// The acknowledgement lists refused items up to this many bytes; the rest only by their number.
constexpr size_t kAckRejectedBytes = 262'144;

}  // namespace

const base::Error& errPlanSigExpired() {
  static const base::Error e("plan signature: expired");
  return e;
}

// The header is v1.<key id>.<signed at>.<expires at>.<signature>, with both times in Unix seconds.
// An expired signature is the one failure that returns the planSig along with the error, and only
// after the signature itself has verified, so a caller can rely on the times it reports.
std::pair<std::optional<planSig>, std::optional<base::Error>> verifyPlanSig(
    std::string_view header, std::string_view nodeKey, std::string_view body,
    const std::map<std::string, std::string>& keys, base::Time now) {
  auto fail = [](std::string text) -> std::pair<std::optional<planSig>, std::optional<base::Error>> {
    return {std::nullopt, base::Error(std::move(text))};
  };
  auto f = splitDots(header);
  if (f.size() != 5 || f[0] != "v1") return fail("plan signature: missing or not v1");
  auto signedAt = readInt(f[2]);
  auto expiresAt = readInt(f[3]);
  // Unpadded standard base64: a padded text is not the form.
  std::optional<std::string> sig;
  if (f[4].find('=') == std::string_view::npos) {
    // An Ed25519 signature of 64 bytes is 86 characters without padding, so two "=" bring it to
    // the 88 that a padded decoder expects.
    std::string padded(f[4]);
    while (padded.size() % 4) padded += '=';
    sig = base::decodeBase64Std(padded);
  }
  if (!signedAt || !expiresAt || !sig || sig->size() != 64 || *signedAt <= 0 || *expiresAt <= *signedAt)
    return fail("plan signature: malformed");
  auto key = keys.find(std::string(f[1]));
  if (key == keys.end())
    return fail("plan signature: made with a key the profile does not name (" + std::string(f[1]) + ")");
  // The signed text binds the node key, both times and the hash of the exact body bytes, so a
  // header does not verify for another node, other times or a re-serialized body. Any change to
  // this layout must be made on the signing side too.
  std::string text = "kyv.plan-sig.v1\n" + std::string(nodeKey) + "\n" + std::string(f[2]) + "\n" + std::string(f[3]) +
                     "\n" + sha256Hex(body);
  // Converting the numbers back rejects other spellings of the same value: "+5" and "05" both read
  // as 5, but to_string gives "5".
  if (f[2] != std::to_string(*signedAt) || f[3] != std::to_string(*expiresAt) ||
      !c05::VerifyEd25519(key->second, text, base::base64Std(*sig)))
    return fail("plan signature: does not verify");
  planSig ps{std::string(f[1]), *signedAt, *expiresAt};
  // The expiry second itself counts as expired, the same boundary that expirePlan uses.
  if (base::unixSeconds(now) < *expiresAt) return {ps, std::nullopt};
  return {ps, errPlanSigExpired()};
}

std::map<std::string, std::string> planKeysOf(const profileDoc& p) {
  std::map<std::string, std::string> out;
  for (const auto& k : p.plan_keys) {
    auto raw = decodeKey(k.public_key);
    // An entry whose key does not decode, or whose stated id differs from the id computed from the
    // key, is skipped without failing the rest. For a repeated id, emplace keeps the first entry.
    if (!raw || ed25519KeyID(*raw) != k.key_id) continue;
    out.emplace(k.key_id, *raw);
  }
  return out;
}

std::string planAckBody(std::string_view nodeKey, int64_t version, std::string_view status, std::string_view reason,
                        const std::vector<planRejection>& rejected) {
  bj::object ack;
  ack.emplace("schema", "kyv.plan-ack.v2");
  ack.emplace("node_key", nodeKey);
  ack.emplace("plan_version", version);
  ack.emplace("status", status);
  if (!reason.empty()) ack.emplace("reason_code", reason);
  if (!rejected.empty()) {
    bj::array rs;
    size_t bytes = 0;
    // Each rejection is copied, so masking the detail leaves the caller's list as it was.
    for (auto r : rejected) {
      r.detail = maskText(r.detail);
      bj::object o = rejectionJSON(r);
      // The extra byte is for the comma between entries. The list stops at the first entry that
      // goes over the limit, so it is always the leading part of the rejections: of 5000 entries
      // of 99 bytes, 2621 fit (262,100 bytes) and 2379 are reported as omitted.
      bytes += bj::serialize(o).size() + 1;
      if (bytes > kAckRejectedBytes) break;
      rs.emplace_back(std::move(o));
    }
    // Counted before rs is moved into the document, since its size can't be relied on afterwards.
    int64_t omitted = int64_t(rejected.size() - rs.size());
    ack.emplace("rejected", std::move(rs));
    if (omitted > 0) ack.emplace("rejected_omitted", omitted);
  }
  return bj::serialize(ack);
}

// ---- service ----

agentPlans::agentPlans(Agent& a)
    : grants(readGate::slotsFor(std::max(1u, std::thread::hardware_concurrency()))), a_(a), tasks_(a, &grants, this) {}

// stopPlan may itself add the last runner to retired_, so the list is cleared after it. The lock
// also has to wait until then, because stopRunner takes planMu_ on its own.
agentPlans::~agentPlans() {
  stopPlan();
  base::mutexLock g(planMu_);
  retired_.clear();
}

std::string agentPlans::loadGrants(const profileDoc& profile) { return grants.install(profile, a_.Log); }

void agentPlans::onTask(const base::context& ctx, const std::string& task) { tasks_.onTask(ctx, task); }

std::string agentPlans::planSignature() {
  base::mutexLock g(modeMu_);
  return planSigMode_;
}

void agentPlans::setMode(const std::string& mode) {
  base::mutexLock g(modeMu_);
  planSigMode_ = mode;
}

std::string agentPlans::nodeKey() {
  base::mutexLock g(a_.stateMu);
  return a_.state.nodeKey;
}

// The returned shared_ptr keeps the runner alive for the caller even when stopRunner takes it out
// of planRun_ meanwhile. Callers therefore work on this copy without holding planMu_.
std::shared_ptr<planRunner> agentPlans::running() {
  base::mutexLock g(planMu_);
  return planRun_;
}

// Building the body calls nodeKey(), which takes the agent's stateMu, so no caller may hold that
// lock here. The message is only queued in the outbox.
void agentPlans::acknowledge(int64_t version, std::string_view status, std::string_view reason,
                             const std::vector<planRejection>& rejected) {
  message m;
  m.T = "plan_ack";
  m.Body = planAckBody(nodeKey(), version, status, reason, rejected);
  a_.chan.outbox.enqueue(std::move(m));
}

// Only a 404 withdraws the plan in force. A transport error, another status, an oversized body or
// a refused signature returns early and leaves the running plan alone.
void agentPlans::refreshPlan(const base::context& ctx) {
  base::mutexLock g(planFetchMu_);
  auto c = client(a_);
  std::string base = baseURL(a_);
  if (!c || base.empty()) return;
  httpx::httpRequest req;
  req.url = base + "/agent/v1/plan";
  req.headers.set("X-KYV-Node", nodeKey());
  // One byte past the limit tells a plan that is too large from one that fits exactly.
  auto resp = c->roundTrip(ctx, req, kPlanAnswerMax + 1);
  if (!resp) {
    a_.Log.warn("plan fetch", {{"err", resp.error()}});
    return;
  }
  // Noted before the signature check, because checkPlanSig measures the signing time against
  // serverNow().
  a_.noteServerTime(answerDate(*resp));
  if (resp->status == 404) {
    withdrawPlan();
    return;
  }
  if (resp->status != 200) {
    a_.Log.warn("plan fetch", {{"status", int64_t(resp->status)}});
    return;
  }
  if (resp->body.size() > kPlanAnswerMax) {
    // Cut, the body would only fail its signature or its decoding: say what is wrong with it.
    int64_t version = readPlanVersion(std::string_view(resp->body).substr(0, kPlanAnswerMax), true);
    std::string detail = fmt::format("plan larger than {} bytes; it is not read", kPlanAnswerMax);
    a_.Log.warn("PLAN_REFUSED", {{"version", version}, {"reason", "quota_exceeded"}, {"detail", detail}});
    if (version > 0) acknowledge(version, "rejected", "quota_exceeded", {});
    return;
  }
  std::string header;
  if (auto it = resp->headers.find("X-KYV-Plan-Signature"); it != resp->headers.end())
    header = std::string(it->value());
  auto [reason, detail] = checkPlanSig(header, resp->body);
  if (!reason.empty()) {
    // The body has failed its signature here, so only its version is read, to name the plan in the
    // acknowledgement; with no usable version nothing is sent.
    int64_t version = readPlanVersion(resp->body);
    a_.Log.warn("PLAN_REFUSED", {{"version", version}, {"reason", reason}, {"detail", detail}});
    if (version > 0) acknowledge(version, "rejected", reason, {});
    return;
  }
  applyPlan(ctx, resp->body);
}

std::pair<std::string, std::string> agentPlans::checkPlanSig(std::string_view header, std::string_view body) {
  auto profile = a_.link.profile.load();
  std::map<std::string, std::string> keys;
  if (profile) keys = planKeysOf(*profile);
  std::string before = planSignature();
  if (keys.empty()) {
    setMode("unsigned");
    if (before != "unsigned")
      a_.Log.warn(
          "PLAN_UNSIGNED",
          {{"why", "the collection profile names no plan key (plan_keys): plans are accepted without a signature"}});
    // Zero means no expiry applies, and expirePlan then does nothing.
    planExpires_.store(0);
    return {};
  }
  auto [sig, err] = verifyPlanSig(header, nodeKey(), body, keys, a_.clock.now());
  // This must come before the general error branch: an expired signature is also an error, and it
  // is the case in which sig is known to hold a value.
  if (err && base::is(*err, errPlanSigExpired())) return {"stale", "plan signature ended " + rfcOf(sig->ExpiresAt)};
  if (err) return {"signature_invalid", err->text()};
  // A signing time ahead of the centre's clock would make every later, correctly dated plan
  // "stale" until then.
  int64_t centreNow = base::unixSeconds(a_.serverNow());
  // With the centre's time at 1,000,000 and 600 seconds allowed, a signing time of 1,000,600
  // passes and 1,000,601 is refused.
  if (sig->SignedAt > centreNow + kPlanSignedAheadS)
    return {"signature_invalid", "plan signature: signed " + rfcOf(sig->SignedAt) + ", after the centre's time " +
                                     rfcOf(centreNow) + " and the " +
                                     base::goDuration(std::chrono::seconds(kPlanSignedAheadS)) + " allowed"};
  int64_t lastSigned;
  {
    base::mutexLock g(a_.stateMu);
    lastSigned = a_.state.planSignedAt;
  }
  // An equal signing time passes, so the plan last accepted can be fetched again; only an older
  // one is stale.
  if (sig->SignedAt < lastSigned)
    return {"stale", "signed " + rfcOf(sig->SignedAt) + ", before the plan last accepted (" + rfcOf(lastSigned) + ")"};
  setMode("signed");
  if (before != "signed") a_.Log.info("PLAN_SIGNATURE_VERIFIED", {{"key_id", sig->KeyID}});
  // Most polls bring the same signature, so the state is saved only when the time moved, and only
  // after stateMu is released.
  if (sig->SignedAt != lastSigned) {
    {
      base::mutexLock g(a_.stateMu);
      a_.state.planSignedAt = sig->SignedAt;
    }
    a_.saveState();
  }
  // Stored before applyPlan runs, so a renewed signature on an unchanged plan extends its life
  // even though applyPlan then returns early.
  planExpires_.store(sig->ExpiresAt);
  return {};
}

void agentPlans::applyPlan(const base::context& ctx, std::string_view body) {
  auto parsed = parsePlan(body);
  if (!parsed) {
    a_.Log.warn("plan parse", {{"err", parsed.error()}});
    int64_t version = readPlanVersion(body);
    if (version >= 1) acknowledge(version, "rejected", "invalid_value", {});
    return;
  }
  const sensorPlan& plan = parsed->plan;
  auto [reason, detail] = planReason(plan, nodeKey(), tenantIdOf(a_));
  if (reason.empty() && parsed->itemsGiven > kMostPlanItems) {
    reason = "quota_exceeded";
    detail = fmt::format("plan of {} items; this agent runs at most {}", parsed->itemsGiven, kMostPlanItems);
  }
  if (!reason.empty()) {
    a_.Log.warn("PLAN_REFUSED", {{"version", plan.version}, {"reason", reason}, {"detail", detail}});
    if (plan.version >= 1) acknowledge(plan.version, "rejected", reason, {});
    return;
  }
  // One snapshot of the grants serves the fingerprint, the admission and the runner, so all three
  // agree even if new grants are installed meanwhile.
  auto set = grants.current();
  std::string fp = grant::grantFingerprint(*set);
  auto run = running();
  // Version and grant fingerprint together decide whether anything is new. Changed items under the
  // same version are not picked up while the runner is in force, and this path sends no
  // acknowledgement.
  if (run && run->planVersion() == plan.version && run->grantsFP() == fp) {
    // In force already; only a catalog that failed to install is tried again, when its wait is over.
    if (catalogRetryDue()) (void)installPlanCatalog(ctx, plan);
    return;
  }

  // A catalog that cannot be installed leaves the engine in force; the plan goes on under it.
  std::string ackReason = installPlanCatalog(ctx, plan);

  admissionEnv env;
  for (auto* s : a_.services()) {
    if (!s->inBuild()) continue;
    for (auto& k : s->sensors()) env.builtKinds.insert(k);
  }
  env.probes = a_.probes->admission();
  auto adm = admit(plan, *set, env, a_.Log);
  std::vector<planRejection> rejected = parsed->rejections;
  rejected.insert(rejected.end(), adm.rejections.begin(), adm.rejections.end());
  // An empty plan with no rejections is not refused: it goes on and leaves the runner with no
  // items.
  if (adm.admitted.empty() && !rejected.empty()) {
    a_.Log.warn("PLAN_REFUSED",
                {{"version", plan.version}, {"reason", "no item accepted"}, {"rejected", int64_t(rejected.size())}});
    acknowledge(plan.version, "rejected", ackReason, rejected);
    return;
  }
  // A runner keeps the grants it was built with, so new grants need a new runner. Under the same
  // grants the runner is kept, and apply reports which items changed.
  if (run && run->grantsFP() != fp) {
    stopRunner();
    run.reset();
  }
  if (!run) {
    // The agent's own run context is preferred over the fetch's, so the workers do not end with
    // the context of one refresh.
    base::context parent = a_.runCtx ? *a_.runCtx : ctx;
    run = std::make_shared<planRunner>(a_.Log, static_cast<itemRunners&>(*this), parent, set, fp, grants.quotas,
                                       &grants.gate, workersAbandoned);
  }
  auto res = run->apply(plan, adm.admitted);
  rejected.insert(rejected.end(), res.refused.begin(), res.refused.end());
  {
    base::mutexLock g(planMu_);
    planRun_ = run;
  }
  {
    base::mutexLock g(a_.stateMu);
    a_.state.planVersion = plan.version;
  }
  a_.saveState();
  // The new schedule is handed over before the RunNow calls below, which name queries by their
  // schedule names.
  applyOsqueryItems(adm.admitted);
  run->watchOsqueryInputs(adm.admitted, [this](const std::vector<std::string>& names) {
    if (a_.osq->inBuild()) a_.osq->RunNow(names);
  });
  {
    std::vector<std::string> woken;
    for (const auto& it : res.rerun)
      if (it.kind == "osquery") woken.push_back(osqueryScheduleName(it.id));
    if (!woken.empty() && a_.osq) a_.osq->RunNow(woken);
  }
  a_.Log.info("sensor plan applied", {{"version", plan.version},
                                      {"items", int64_t(plan.items.size())},
                                      {"running", int64_t(adm.admitted.size() - res.refused.size())},
                                      {"rejected", int64_t(rejected.size())},
                                      {"changed", res.changed},
                                      {"unchanged", res.unchanged},
                                      {"removed", res.removed},
                                      {"rerun", int64_t(res.rerun.size())},
                                      {"probe_concurrency", probeSlots(*a_.currentCfg())}});
  // A rejection at any stage makes the plan "partial": with 3 items refused earlier, 7 admitted
  // and 1 of those refused by the runner, 6 run and 4 are listed. A failed catalog alone leaves
  // the status "applied", with its reason code attached.
  acknowledge(plan.version, rejected.empty() ? "applied" : "partial", ackReason, rejected);
}

// Tasks run under the context they came with, not under the plan: a plan that goes (404, expiry,
// new grants) leaves them running, and only the agent's stop ends them.
void agentPlans::stopPlan() {
  tasks_.stop();
  stopRunner();
}

// The pointer is taken out under the lock, but stop() is called after its release, so running() is
// not blocked while the workers wind down and already finds no plan.
void agentPlans::stopRunner() {
  std::shared_ptr<planRunner> run;
  {
    base::mutexLock g(planMu_);
    run = std::move(planRun_);
    planRun_.reset();
  }
  if (!run) return;
  run->stop();
  // A runner that gave up a worker, now or at an earlier plan, is kept: destroying it would wait
  // for a thread that may never return (a read stuck on a hung share).
  if (run->holdsAbandoned()) {
    base::mutexLock g(planMu_);
    retired_.push_back(std::move(run));
  }
}

void agentPlans::withdrawPlan() {
  stopRunner();
  applyOsqueryItems({});
  base::mutexLock g(catRetryMu_);
  catRetry_.reset();  // no plan in force: no catalog of its to try again
}

std::string agentPlans::installPlanCatalog(const base::context& ctx, const sensorPlan& plan) {
  if (!plan.mask_rules) return "";
  auto profile = a_.link.profile.load();
  grant::keyLookup keys = profile ? keyChain(*profile) : grant::keyLookup{};
  auto st = applyCatalog(ctx, *plan.mask_rules, keys);
  // Taken only after applyCatalog returns, so refreshWait and catalogRetryDue do not wait for the
  // install.
  base::mutexLock g(catRetryMu_);
  if (st) {
    catRetry_.reset();
    return "";
  }
  a_.Log.warn("MASK_RULES_INVALID", {{"version", plan.mask_rules->version}, {"err", st.error()}});
  // Repeated failures wait 1, 2, 4, 8, 16 and 32 minutes, then 60, where the cap replaces 64.
  base::duration wait = catRetry_ ? std::min(catRetry_->wait * 2, kCatalogRetryMost) : kCatalogRetryFirst;
  catRetry_ = catalogRetry{a_.clock.now() + wait, wait};
  return "mask_rules_invalid";
}

bool agentPlans::catalogRetryDue() {
  base::mutexLock g(catRetryMu_);
  return catRetry_ && a_.clock.now() >= catRetry_->at;
}

// A pending catalog retry can only shorten the regular wait. With 5 minutes regular and a 2-minute
// back-off, 30 seconds left gives 30 seconds, and an overdue try gives 2 minutes; a one-hour
// back-off leaves the 5 minutes.
base::duration agentPlans::refreshWait(base::duration regular) {
  base::mutexLock g(catRetryMu_);
  if (!catRetry_) return regular;
  // A try that fell due and was not made (the centre answered with no plan, or one refused)
  // waits its whole back-off again: the refresher never asks again at once.
  base::duration left = catRetry_->at - a_.clock.now();
  if (left <= base::duration(0)) left = catRetry_->wait;
  return std::min(left, regular);
}

void agentPlans::rerunItems(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  if (auto run = running()) run->runNow(keys);
  // Osquery sources are the osquery service's to run again: a plan item by its schedule name,
  // any other query by the name its source key carries.
  auto items = osqItems.load();
  std::vector<std::string> names;
  for (const auto& k : keys) {
    // The plan's schedule is tried first. A key such as "osquery/users" that is no plan item falls
    // through to the branch that strips the 8 characters of "osquery/" and runs "users".
    std::string name = osqueryScheduleName(k);
    if (items && items->contains(name))
      names.push_back(std::move(name));
    else if (k.starts_with("osquery/"))
      names.push_back(k.substr(8));
  }
  if (!names.empty() && a_.osq) a_.osq->RunNow(names);
}

void agentPlans::rerunProbes() {
  if (auto run = running()) run->runProbesNow();
}

std::optional<planItem> agentPlans::osqueryItem(const std::string& name) {
  auto items = osqItems.load();
  if (!items) return std::nullopt;
  auto it = items->find(name);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

// nullopt means no plan is running, which callers can tell apart from a running plan without
// worker items.
std::optional<std::vector<planItem>> agentPlans::planItems() {
  auto run = running();
  if (!run) return std::nullopt;
  return run->workerItems();
}

bool agentPlans::withinRoots(const std::string& path, const planItem& item) {
  auto run = running();
  return run && run->withinRoots(path, item);
}

void agentPlans::readBatch(const std::vector<std::string>& items, const std::string& batchAt) {
  auto run = running();
  if (!run) return;
  // The ids without a periodic worker that name an osquery item are run by the osquery service,
  // and the next result of each query carries the batch time; other ids are passed over.
  auto others = run->readBatch(items, batchAt);
  auto osq = osqItems.load();
  std::vector<std::string> names;
  for (const auto& id : others) {
    std::string name = osqueryScheduleName(id);
    if (osq && osq->contains(name)) names.push_back(std::move(name));
  }
  if (names.empty() || !a_.osq || !a_.osq->inBuild()) return;
  // Recorded before the run is asked for, so a quick result already finds its batch time. The
  // return above keeps a time from being recorded for a query that will not be run.
  osqBatch.record(names, batchAt);
  a_.osq->RunNow(names);
}

void agentPlans::expirePlan(base::Time now) {
  int64_t exp = planExpires_.load();
  if (exp == 0 || base::unixSeconds(now) < exp) return;
  auto osq = osqItems.load();
  // planExpires_ keeps its value after a withdrawal, so this check stops the warning from
  // repeating at every later call. Osquery items are looked at separately because they are
  // scheduled outside the runner.
  if (!running() && (!osq || osq->empty())) return;
  a_.Log.warn("PLAN_EXPIRED",
              {{"ended", rfcOf(exp)},
               {"why", "the collector did not renew the plan's signature; collection by plan stops until it does"}});
  withdrawPlan();
  // With the mode at "expired", the next plan that verifies is logged as a change back to
  // "signed".
  setMode("expired");
}

}  // namespace halvarine::agent
