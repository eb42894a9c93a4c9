#include "internal/mask/engine.h"

#include <algorithm>
#include <atomic>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mask/cmdline.h"
#include "internal/mask/facts.h"

namespace halvarine::mask {

boost::json::value layerJSON(Layer l) {
  if (l == layerExtra) return boost::json::value("extra");
  return boost::json::value(static_cast<int64_t>(l));
}

std::string layerJSONText(Layer l) { return l == layerExtra ? "\"extra\"" : fmt::format("{}", static_cast<int>(l)); }

base::Result<Layer> parseLayerJSON(std::string_view json) {
  if (json == "\"extra\"") return layerExtra;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return base::fail(fmt::format("json: {}", ec.message()));
  if (v.is_null()) return layerUnset;
  if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX)
    return static_cast<Layer>(static_cast<int>(v.get_int64()));
  if (v.is_uint64() && v.get_uint64() <= INT32_MAX) return static_cast<Layer>(static_cast<int>(v.get_uint64()));
  const char* kind = v.is_string()   ? "string"
                     : v.is_number() ? "number"
                     : v.is_bool()   ? "bool"
                     : v.is_array()  ? "array"
                                     : "object";
  return base::fail(fmt::format("json: cannot unmarshal {} into a value of type Layer", kind));
}

const std::vector<std::string>& builtinWords() {
  static const std::vector<std::string> words = {"password",      "passwd",     "pwd",         "passphrase",
                                                 "secret",        "token",      "api key",     "apikey",
                                                 "access key",    "secret key", "private key", "client secret",
                                                 "shared secret", "credential", "credentials", "connection string"};
  return words;
}

uint64_t nextEngineSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<const Engine> New(std::shared_ptr<const Catalog> cat, std::shared_ptr<const ReuseKey> reuse) {
  auto e = std::make_shared<Engine>();
  std::vector<std::string> taken;
  auto addWord = [&](const std::string& w) {
    for (const auto& t : taken)
      if (t == w) return;
    taken.push_back(w);
    e->words.push_back(newWordRule(w));
  };
  for (const auto& w : builtinWords()) addWord(w);
  for (const auto& r : builtinCmdlineRules()) e->cmdline.emplace(r.program, r);
  if (cat) {
    for (const auto& w : cat->words) addWord(w);
    for (const auto& r : cat->cmdline) {
      auto it = e->cmdline.find(r.program);
      if (it == e->cmdline.end()) {
        e->cmdline.emplace(r.program, r);
        continue;
      }
      cmdlineRule merged = it->second;
      merged.options.insert(merged.options.end(), r.options.begin(), r.options.end());
      merged.userinfoOptions.insert(merged.userinfoOptions.end(), r.userinfoOptions.begin(), r.userinfoOptions.end());
      it->second = std::move(merged);
    }
  }
  e->cat = std::move(cat);
  e->reuse = std::move(reuse);
  std::vector<std::string> compacts, programs;
  for (const auto& w : e->words) compacts.push_back(w.compact);
  for (const auto& [name, rule] : e->cmdline) {
    programs.push_back(name);
    const size_t bit = Engine::programSieveBit(name);
    e->programSieve[bit / 64] |= uint64_t{1} << (bit % 64);
    for (const auto& o : rule.options)
      if (o.starts_with('/') &&
          std::find(e->slashOptions.begin(), e->slashOptions.end(), base::asciiLower(o)) == e->slashOptions.end())
        e->slashOptions.push_back(base::asciiLower(o));
  }
  e->pre = prefilter::build(compacts, programs);
  return e;
}

uint32_t Engine::anchorsOf(std::string_view text) const {
  if (reference || !pre) return anchorAll;
  const textFacts* f = currentFacts();
  if (!f || !f->whole(text)) return pre->scan(text);
  textFacts::anchorFacts& a = f->anchorsFor(pre.get());
  if (!a.haveAnchors) {
    // A text of several lines is read by its anchor lines too: both are found at once.
    if (!a.haveLines && byLines(text) &&
        pre->scanWithLines(text, a.anchors, a.wordLines, a.cmdLines, a.progLines, &a.feeds))
      a.haveLines = true;
    else
      a.anchors = pre->scan(text);
    a.haveAnchors = true;
  }
  return a.anchors;
}

std::vector<std::pair<size_t, size_t>> Engine::linesWith(std::string_view text, uint32_t want) const {
  std::vector<std::pair<size_t, size_t>> out;
  if (pre && !reference && (want == anchorWord || want == anchorProgram || want == (anchorWord | anchorProgram))) {
    if (const textFacts* f = currentFacts(); f && f->whole(text)) {
      textFacts::anchorFacts& a = f->anchorsFor(pre.get());
      if (!a.haveLines) {
        a.haveLines = pre->lineSets(text, a.wordLines, a.cmdLines, a.progLines, &a.feeds);
      }
      if (a.haveLines) return want == anchorWord ? a.wordLines : want == anchorProgram ? a.progLines : a.cmdLines;
    }
  }
  if (pre && !reference && (want & ~uint32_t{anchorWord | anchorProgram}) == 0 && pre->lines(text, want, out))
    return out;
  out.clear();
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > at && (anchorsOf(text.substr(at, nl - at)) & want)) out.emplace_back(at, nl);
    at = nl + 1;
  }
  return out;
}

std::shared_ptr<const Engine> newReference(std::shared_ptr<const Catalog> cat, std::shared_ptr<const ReuseKey> reuse) {
  auto e = std::const_pointer_cast<Engine>(New(std::move(cat), std::move(reuse)));
  e->pre.reset();
  e->reference = true;
  return e;
}

std::string Engine::RulesVersion() const { return cat ? cat->RulesVersion() : "none"; }

int64_t Engine::ReuseKeyVersion() const { return reuse ? reuse->Version : 0; }

std::pair<std::string, std::string> Engine::policyStatus(const hashResult& h) const {
  return mask::policyStatus(cat.get(), h.algorithm, h.params);
}

}  // namespace halvarine::mask
