#include "internal/mask/prefilter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>

#include <hs/hs.h>

#include "internal/base/mutex.h"

namespace halvarine::mask {
namespace {

// A byte of a literal as an expression that also takes the forms the finders read as it: an
// ASCII letter in either case (the flag does that), and for k, s and i the non-ASCII letters
// that RE2's case folding or the name judgement's lower-casing turn into them (the Kelvin
// sign, the long s, the dotted capital and the dotless i).
std::string charClass(char c) {
  switch (c) {
    case 'k':
    case 'K':
      return "(?:k|\\xE2\\x84\\xAA)";
    case 's':
    case 'S':
      return "(?:s|\\xC5\\xBF)";
    case 'i':
    case 'I':
      return "(?:i|\\xC4[\\xB0\\xB1])";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", u);
  return buf;
}

// A word as the judgement of a name finds it in the joined lower-case words: between its
// characters any run of bytes that are no ASCII letter or digit (separators, and non-ASCII
// characters the splitter drops); a non-ASCII character of the word stands for any run of
// non-ASCII bytes, since its case forms differ in bytes.
std::string wordPattern(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size();) {
    if (!out.empty()) out += "[^A-Za-z0-9]*";
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      out += charClass(word[i]);
      ++i;
      continue;
    }
    out += "[\\x80-\\xFF]+";
    ++i;
    while (i < word.size() && (static_cast<unsigned char>(word[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// A literal read case-insensitively by an expression, with the letters RE2 folds into it.
std::string foldedLiteral(std::string_view lit) {
  std::string out;
  for (size_t i = 0; i < lit.size();) {
    const auto b = static_cast<unsigned char>(lit[i]);
    if (b < 0x80) {
      out += charClass(lit[i]);
      ++i;
      continue;
    }
    out += "[\\x80-\\xFF]+";
    ++i;
    while (i < lit.size() && (static_cast<unsigned char>(lit[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// One scratch space per thread, grown for each database it meets. Growing costs far more than
// a scan, so it is done only when the thread scans a database other than the last one; the
// databases are told apart by a number never reused, not by their addresses.
struct scratchHolder {
  hs_scratch_t* s = nullptr;
  uint64_t fitFor = 0;
  ~scratchHolder() {
    if (s) hs_free_scratch(s);
  }
};

std::atomic<uint64_t> nextDatabase{1};

// Compiling the words' patterns takes a good part of a second, and an engine is made anew for
// every catalog and reuse key while its words and programs rarely change: the last databases
// are kept by the text of their patterns.
constexpr size_t cachedDatabases = 8;
base::Mutex cacheMu;
std::deque<std::pair<std::string, std::shared_ptr<const prefilter>>> cache GUARDED_BY(cacheMu);

int onMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* st = static_cast<std::pair<const std::vector<uint32_t>*, uint32_t>*>(ctx);
  st->second |= (*st->first)[id];
  return st->second == anchorAll ? 1 : 0;
}

}  // namespace

std::vector<prefilter::pattern> prefilter::patterns(const std::vector<std::string>& words,
                                                    const std::vector<std::string>& programs) {
  std::vector<pattern> out;
  const unsigned ci = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;
  const unsigned cs = HS_FLAG_SINGLEMATCH;
  // The words of the engine, and the names the built-in conventions judge (a last word pass, a
  // bare auth, key data); judgeNameEnd judges a name by some of its words, still among these.
  for (const auto& w : words)
    if (!w.empty()) out.push_back({wordPattern(w), ci, anchorWord});
  for (const char* w : {"pass", "auth", "keydata"}) out.push_back({wordPattern(w), ci, anchorWord});
  out.push_back({"://", cs, anchorUrl});
  for (const char* q : {"sig", "signature", "token", "access_token", "api_key", "apikey", "key", "password", "secret",
                        "x-amz-signature", "x-amz-credential"})
    out.push_back({"[?&;]" + foldedLiteral(q) + "=", ci, anchorQuery});
  out.push_back({foldedLiteral("authorization"), ci, anchorAuth});
  out.push_back({foldedLiteral("cookie"), ci, anchorCookie});
  for (const char* m : {"password", "pwd", "accountkey", "sharedaccesskey", "sharedaccesssignature"})
    out.push_back({foldedLiteral(m) + "[ \\t]*=", ci, anchorConn});
  out.push_back({foldedLiteral("client") + "\\s*" + foldedLiteral("secret") + "[ \\t]*=", ci, anchorConn});
  for (const auto& p : programs)
    if (!p.empty()) out.push_back({foldedLiteral(p), ci, anchorProgram});
  out.push_back({foldedLiteral("convertto-securestring"), ci, anchorProgram});
  // The value shapes and hash forms, by the literal each expression begins with.
  for (const char* s : {"-----BEGIN ",
                        "eyJ",
                        "AIza",
                        "gh[pousr]_",
                        "github_pat_",
                        "(?:glpat|glrt|gldt|glptt)-",
                        "xox[bpars]-",
                        "xapp-",
                        "(?:sk|rk)_live_",
                        "[?&]sig=",
                        "Private-Lines:",
                        "Private-MAC:",
                        "Basic",
                        "<EncryptedData",
                        "ENC\\(",
                        "(?:AKIA|ASIA|ABIA|ACCA|AIDA|AROA|AGPA)[A-Z0-9]{16}",
                        "\\$2",
                        "\\$argon2",
                        "\\$scrypt\\$",
                        "\\$7\\$",
                        "\\$y\\$",
                        "\\$[156]\\$",
                        "\\$apr1\\$",
                        "\\$[PHS]\\$",
                        "\\$pbkdf2",
                        "pbkdf2_sha",
                        "SCRAM-SHA-256\\$",
                        "\\$A\\$0",
                        "\\*[0-9A-Fa-f]{40}",
                        "md5[0-9a-f]{32}",
                        "0x0[23]00"})
    out.push_back({s, cs, anchorShape});
  out.push_back({foldedLiteral("accountkey"), ci, anchorShape});
  for (const char* h : {"ssha", "sha", "md5", "smd5", "crypt", "bcrypt", "pbkdf2", "noop"})
    out.push_back({"\\{" + foldedLiteral(h), ci, anchorShape});
  return out;
}

std::shared_ptr<const prefilter> prefilter::build(const std::vector<std::string>& words,
                                                  const std::vector<std::string>& programs) {
  std::vector<pattern> pats = patterns(words, programs);
  std::string key;
  for (const auto& p : pats) {
    key += p.expr;
    key += '\0';
  }
  {
    base::MutexLock lock(cacheMu);
    for (const auto& [k, db] : cache)
      if (k == key) return db;
  }
  std::vector<const char*> exprs;
  std::vector<unsigned> flags, ids;
  std::shared_ptr<prefilter> p(new prefilter());
  for (size_t i = 0; i < pats.size(); ++i) {
    exprs.push_back(pats[i].expr.c_str());
    flags.push_back(pats[i].flags);
    ids.push_back(static_cast<unsigned>(i));
    p->bits_.push_back(pats[i].bit);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                       nullptr, &db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  p->db_ = db;
  p->id_ = nextDatabase.fetch_add(1, std::memory_order_relaxed);
  base::MutexLock lock(cacheMu);
  cache.emplace_front(std::move(key), p);
  if (cache.size() > cachedDatabases) cache.pop_back();
  return p;
}

prefilter::~prefilter() {
  if (db_) hs_free_database(db_);
}

uint32_t prefilter::scan(std::string_view text) const {
  if (text.size() > UINT32_MAX) return anchorAll;
  thread_local scratchHolder scratch;
  if (scratch.fitFor != id_) {
    if (hs_alloc_scratch(db_, &scratch.s) != HS_SUCCESS) return anchorAll;
    scratch.fitFor = id_;
  }
  std::pair<const std::vector<uint32_t>*, uint32_t> st{&bits_, 0};
  hs_error_t rc = hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch.s, onMatch, &st);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return anchorAll;
  return st.second;
}

}  // namespace halvarine::mask
