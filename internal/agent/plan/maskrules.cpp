#include "internal/agent/plan/maskrules.h"

#include <openssl/evp.h>

#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/envelope.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/taskwire.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace halvarine::agent {

namespace bj = boost::json;

std::string catalogDigest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

base::Result<catalogWire> decodeCatalogWire(std::string_view text) {
  // Only the first value counts: whatever follows it is not read.
  bj::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::fail("mask catalog record: " + ec.message());
  auto members = rawMembers(text.substr(0, used));
  if (!members) return base::fail("mask catalog record", members.error());
  catalogWire w;
  for (const auto& [name, raw] : *members) {
    if (name == "catalog") {
      w.catalog = raw;
    } else if (name == "signature") {
      if (auto st = decodeWireSignature(raw, w.signature); !st) return base::fail("mask catalog record", st.error());
    }
  }
  if (w.catalog == "null") w.catalog.clear();
  return w;
}

std::string encodeCatalogWire(const catalogWire& w) {
  bj::object sig;
  sig.emplace("alg", w.signature.alg);
  sig.emplace("key_id", w.signature.key_id);
  sig.emplace("value", w.signature.value);
  return "{\"catalog\":" + (w.catalog.empty() ? std::string("null") : w.catalog) +
         ",\"signature\":" + bj::serialize(sig) + "}";
}

base::Result<mask::Catalog> verifyCatalog(const catalogWire& w, const maskRulesRef& ref, const grant::keyLookup& keys) {
  if (catalogDigest(w.catalog) != ref.sha256) return base::fail("catalog digest does not match the plan");
  auto pub = keys.pub.find(w.signature.key_id);
  if (pub == keys.pub.end())
    return base::fail(fmt::format("catalog key {} not trusted by the profile", w.signature.key_id));
  auto who = keys.publisher.find(w.signature.key_id);
  if (who == keys.publisher.end() || who->second != kCatalogPublisher)
    return base::fail("catalog not signed by the KYV publisher");
  auto input = c05::DocumentInput(c05::kTagMaskRules, w.catalog);
  if (!input) return std::unexpected(input.error());
  if (!c05::VerifyEd25519(pub->second, *input, w.signature.value))
    return base::fail("catalog signature does not verify");
  auto cat = mask::ParseCatalog(w.catalog);
  if (!cat) return cat;
  if (cat->version != ref.version)
    return base::fail(fmt::format("catalog version {} does not match the plan {}", cat->version, ref.version));
  return cat;
}

// ---- the plan service's side ----

namespace {

// The digest as one path segment: it comes from the plan, and no text of it may reach another
// path of the centre ("../plan") or add a query; a digest of hex digits goes as it is.
std::string pathSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string cachePath(const std::string& dataDir) { return dataFile(dataFile(dataDir, "mask-rules"), "catalog.json"); }

}  // namespace

std::vector<std::string> agentPlans::planItemIDs() {
  auto run = running();
  return run ? run->itemIDs() : std::vector<std::string>{};
}

base::Result<catalogWire> agentPlans::fetchCatalog(const base::context& ctx, const std::string& sha) {
  auto c = client(a_);
  std::string base = baseURL(a_);
  if (!c || base.empty()) return base::fail("no centre address");
  httpx::httpRequest req;
  req.url = base + "/agent/v1/mask-rules/" + pathSegment(sha);
  req.headers.set("X-KYV-Node", nodeKey());
  auto resp = c->roundTrip(ctx, req, kCatalogAnswerMax);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::fail(fmt::format("HTTP {}", resp->status));
  return decodeCatalogWire(resp->body);
}

base::Status agentPlans::applyCatalog(const base::context& ctx, const maskRulesRef& ref, const grant::keyLookup& keys) {
  envelopeState* env = a_.chan.env.get();
  if (!env) return base::fail("no masking engine to replace");
  {
    base::mutexLock g(env->catMu);
    if (ref.version == env->catVersion && ref.sha256 == env->catSHA) return base::ok();
  }
  // Fetched and checked outside the lock: a fetch that hangs must not hold up a reuse key that
  // arrives meanwhile (it is taken on the channel's reader thread). One plan refresh runs at a
  // time, so no other installation comes between.
  auto w = fetchCatalog(ctx, ref.sha256);
  if (!w) return base::fail(w.error());
  auto cat = verifyCatalog(*w, ref, keys);
  if (!cat) return base::fail(cat.error());
  int64_t before;
  {
    base::mutexLock g(env->catMu);
    if (ref.version == env->catVersion && ref.sha256 == env->catSHA) return base::ok();
    before = env->catVersion;
    installCatalog(*env, std::make_shared<const mask::Catalog>(std::move(*cat)), ref, *w);
  }
  if (before != ref.version) {
    // The plan in force was read under the old rules: its items read again under the new ones.
    auto ids = planItemIDs();
    if (!ids.empty())
      if (auto s = a_.shortThreads.start([this, ids] { rerunItems(ids); }); !s)
        a_.Log.warn("no thread for the rerun under the new mask rules", {{"err", s.error()}});
  }
  return base::ok();
}

void agentPlans::installCatalog(envelopeState& env, std::shared_ptr<const mask::Catalog> cat, const maskRulesRef& ref,
                                const catalogWire& w) {
  env.catMu.assertHeld();
  int64_t own = cat->version;
  env.installCatalogLocked(std::move(cat));
  env.catVersion = ref.version;
  env.catSHA = ref.sha256;
  if (!a_.DataDir.empty()) {
    // The copy lets the next start mask by these rules before the centre is reached; without it
    // that start runs on the built-in rules until the first plan, so a failure is not fatal.
    std::string path = cachePath(a_.DataDir);
    auto st = ensureDataDir(dataFile(a_.DataDir, "mask-rules"));
    if (st) st = writeFileAtomic(path, encodeCatalogWire(w), 0600);
    if (!st) a_.Log.warn("mask catalog not cached", {{"err", st.error()}});
  }
  a_.Log.info("mask catalog applied", {{"version", ref.version}, {"rules", fmt::format("kyv-mask-rules@{}", own)}});
}

void agentPlans::loadCachedCatalog() {
  envelopeState* env = a_.chan.env.get();
  if (!env || a_.DataDir.empty()) return;
  std::string path = cachePath(a_.DataDir);
  auto data = base::readBounded(hostPath(path), base::kStateFileMax, path);
  if (!data) return;
  auto w = decodeCatalogWire(*data);
  if (!w) return;
  auto cat = mask::ParseCatalog(w->catalog);
  if (!cat) {
    a_.Log.warn("cached mask catalog unusable", {{"err", cat.error()}});
    return;
  }
  int64_t version = cat->version;
  {
    base::mutexLock g(env->catMu);
    env->installCatalogLocked(std::make_shared<const mask::Catalog>(std::move(*cat)));
    env->catVersion = version;
    env->catSHA = catalogDigest(w->catalog);
  }
  a_.Log.info("mask catalog restored from cache", {{"version", version}});
}

}  // namespace halvarine::agent
