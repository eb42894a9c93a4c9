/*
 * Fetches the sensor plan over HTTP and turns it down in one plan_ack message placed on the
 * outbox. Only the version and each item's id and kind are read from the document. A refresh that
 * gets no client, no base address, no 200 answer, no JSON object or no usable version ends without
 * an acknowledgement.
 */
#include "internal/agent/plan/planservices.h"

#include <boost/json.hpp>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr size_t kPlanAnswerMax = 4 * 1024 * 1024;
// Texts of an unverified document echoed back are bounded.
constexpr size_t kEchoMax = 128;

// A missing key or a value that is not a string gives an empty text, so an item without an id is
// still listed.
std::string textAt(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return boundText(std::string_view(it->value().get_string()), kEchoMax);
}

}  // namespace

void nullPlanServices::refreshPlan(const base::context& ctx) {
  base::mutexLock g(fetchMu_);
  auto c = client(a_);
  std::string base = baseURL(a_);
  if (!c || base.empty()) return;
  std::string nodeKey;
  {
    // Held just for the copy, so the round trip below runs without the state lock.
    base::mutexLock sg(a_.stateMu);
    nodeKey = a_.state.nodeKey;
  }
  httpx::httpRequest req;
  req.url = base + "/agent/v1/plan";
  req.headers.set("X-KYV-Node", nodeKey);
  auto resp = c->roundTrip(ctx, req, kPlanAnswerMax);
  if (!resp) {
    a_.Log.warn("plan fetch", {{"err", resp.error()}});
    return;
  }
  if (resp->status != 200) return;
  boost::system::error_code ec;
  auto doc = bj::parse(resp->body, ec);
  if (ec || !doc.is_object()) return;
  const auto& plan = doc.get_object();
  auto v = plan.find("version");
  // The acknowledgement names the version, so 0, "3" or 3.0 ends the refresh here.
  if (v == plan.end() || !v->value().is_int64() || v->value().get_int64() < 1) return;
  int64_t version = v->value().get_int64();
  bj::array rejected;
  if (auto it = plan.find("items"); it != plan.end() && it->value().is_array()) {
    for (const auto& item : it->value().get_array()) {
      if (!item.is_object()) continue;
      std::string kind = textAt(item.get_object(), "kind");
      bj::object r;
      r.emplace("item", textAt(item.get_object(), "id"));
      r.emplace("reason_code", "capability_missing");
      r.emplace("detail", "no " + kind + " runner in this agent");
      rejected.emplace_back(std::move(r));
    }
  }
  // Logged before the list is moved into the acknowledgement, while its size still counts the
  // items.
  a_.Log.warn("PLAN_REFUSED",
              {{"version", version}, {"reason", "no item accepted"}, {"rejected", int64_t(rejected.size())}});
  bj::object ack;
  ack.emplace("schema", "kyv.plan-ack.v2");
  ack.emplace("node_key", nodeKey);
  ack.emplace("plan_version", version);
  ack.emplace("status", "rejected");
  if (!rejected.empty()) ack.emplace("rejected", std::move(rejected));
  message m;
  m.T = "plan_ack";
  m.Body = bj::serialize(ack);
  a_.chan.outbox.enqueue(std::move(m));
}

}  // namespace halvarine::agent
