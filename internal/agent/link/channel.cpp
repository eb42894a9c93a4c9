/*
 * Makes the signed core of a request, a random duration for spreading reconnects and the channel's
 * fixed errors. signedCore joins the device id, time, nonce and the caller's fields into JSON
 * text, signs an input derived from that text and returns both. Each error is a static object
 * built at first use and returned by reference.
 */
#include "internal/agent/link/channel.h"

#include <openssl/rand.h>

#include <map>
#include <random>

#include "internal/c05/c05.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

const base::Error& errNodeInvalid() {
  static const base::Error e("node_invalid");
  return e;
}
const base::Error& errDeviceBlocked() {
  static const base::Error e("device blocked by the administrator");
  return e;
}
const base::Error& errReadIdle() {
  static const base::Error e("read idle timeout");
  return e;
}

base::Result<signedCoreResult> signedCore(std::string_view deviceID, base::Time serverNow, const devkey::signerFn& sign,
                                          const bj::object& fields) {
  unsigned char nonce[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::fail("signed core: random source failed");
  // The map orders members by key whatever order they arrive in, so ts, set before nonce, is
  // written after it.
  std::map<std::string, bj::value> members;
  members["device_id"] = bj::string(deviceID);
  members["ts"] = base::unixSeconds(serverNow);
  members["nonce"] =
      bj::string(base::base64RawURL(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce)));
  for (const auto& kv : fields) members[std::string(kv.key())] = kv.value();
  bj::object o;
  for (auto& [k, v] : members) o.emplace(k, std::move(v));
  signedCoreResult out;
  out.core = bj::serialize(o);
  // The signing input comes from the text just serialized, not from the members, so the signature
  // belongs to exactly what is returned as core.
  auto value = c05::Decode(out.core);
  if (!value) return base::fail("signed core", value.error());
  auto input = c05::SigningInput(c05::kTagAgent, *value);
  if (!input) return base::fail("signed core", input.error());
  auto sig = sign(*input);
  if (!sig) return base::fail("device key", sig.error());
  out.signature = base::base64Std(*sig);
  return out;
}

base::duration reconnectJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the 1 taken off: the result runs from 0 to 29,999,999,999 ns,
  // just under 30 s.
  std::uniform_int_distribution<int64_t> d(0, std::chrono::nanoseconds(std::chrono::seconds(30)).count() - 1);
  return base::duration(d(rng));
}

}  // namespace halvarine::agent
