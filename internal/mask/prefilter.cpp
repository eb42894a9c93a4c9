#include "internal/mask/prefilter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>

#include <hs/hs.h>
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "internal/base/mutex.h"
#include "internal/base/perthread.h"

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

// A word as the judgement of a name finds it in the joined lower-case words, searched in the
// projection of the text (projectWords): the word's ASCII letters and digits, in lower case.
// A non-ASCII character is dropped from the word as from the projection: the rest still lies
// side by side there. Empty when nothing is left, and then the word is always taken as present.
std::string wordLiteral(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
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
// Engines may be made while the program's statics are still being made: the cache is made on
// first use.
constexpr size_t kCachedDatabases = 8;
struct databaseCache {
  base::Mutex mu;
  std::deque<std::pair<std::string, std::shared_ptr<const prefilter>>> entries GUARDED_BY(mu);
};
databaseCache& cache() {
  static databaseCache c;
  return c;
}

// The text as the name judgement could join it: every ASCII letter (in lower case) and digit in
// order, everything else dropped, except the non-ASCII letters whose lower case is an ASCII
// letter (the Kelvin sign, the dotted capital I, with the dotless i that the judgement folds,
// and the long s that RE2 folds). Every joined name is so a run of bytes of the projection
// with, at most, non-ASCII letters left out: a word it contains stands side by side here too.
// The projection of each ASCII byte: its lower case for letters and digits, 0 to drop it.
struct projectionTable {
  char b[128] = {};
  constexpr projectionTable() {
    for (int c = '0'; c <= '9'; ++c) b[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) b[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) b[c] = static_cast<char>(c + 32);
  }
};
constexpr projectionTable kProjection;

// Where a run of sixteen ASCII bytes is packed at once: the byte indices of the set bits of
// each 8-bit mask, in order, and how many there are.
struct packTable {
  uint64_t index[256] = {};
  uint8_t count[256] = {};
  constexpr packTable() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b)
        if ((m >> b) & 1u) index[m] |= uint64_t{b} << (8 * k++);
      count[m] = static_cast<uint8_t>(k);
    }
  }
};
constexpr packTable kPack;

#if defined(__x86_64__)
// Sixteen bytes at p projected to o (room for sixteen): false, and nothing written, when one of
// them is not ASCII. With starts, the projection's length after each line feed among them is
// written there, counted from origin.
__attribute__((target("ssse3"))) bool projectSixteen(const char* p, char*& o, size_t*& starts, const char* origin) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(v) != 0) return false;
  // Lower case is bit 5 set, which digits have already; a byte with it set is kept when it is
  // then a letter, or was a digit before.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const auto keep = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
  const unsigned lo = keep & 0xFFu, hi = keep >> 8;
  if (starts) {
    // A line feed is never kept: the next line's part begins after the kept bytes before it.
    for (auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))); feeds != 0;
         feeds &= feeds - 1) {
      const unsigned before = keep & ((1u << static_cast<unsigned>(__builtin_ctz(feeds))) - 1u);
      *starts++ = static_cast<size_t>(o - origin) + kPack.count[before & 0xFFu] + kPack.count[before >> 8];
    }
  }
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.index[lo]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(lower, low));
  o += kPack.count[lo];
  const __m128i high =
      _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.index[hi])), _mm_set1_epi8(8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(lower, high));
  o += kPack.count[hi];
  return true;
}

bool packsSixteen() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#else
bool projectSixteen(const char*, char*&, size_t*&, const char*) { return false; }
bool packsSixteen() { return false; }
#endif

// The projection of t written from o on; answers the end written. o must have room for
// t.size() bytes, and more may be written there than the projection keeps. With starts (room
// for one more than the line feeds of t), where each line's part of the projection begins is
// written there, counted from origin: one entry for the text's start and one after each line
// feed (a line feed projects to nothing).
template <bool kSixteen>
char* projectLoop(std::string_view t, char* o, size_t* starts, const char* origin) {
  const size_t n = t.size();
  if (starts) *starts++ = static_cast<size_t>(o - origin);
  for (size_t i = 0; i < n; ++i) {
    // Sixteen ASCII bytes at once where the processor packs them; the projection never grows,
    // so the eight bytes each half writes stay within the room for the bytes read.
    if constexpr (kSixteen)
      while (i + 16 <= n && projectSixteen(t.data() + i, o, starts, origin)) i += 16;
    // Eight ASCII bytes at once (nearly all text is ASCII): each is its table entry.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      const char* b = t.data() + i;
      if (starts && std::memchr(b, '\n', 8) != nullptr) break;
      // Written out: the compiler keeps a loop over the eight.
      auto put = [&](size_t k) {
        const char p = kProjection.b[static_cast<unsigned char>(b[k])];
        *o = p;
        o += p != 0;
      };
      put(0);
      put(1);
      put(2);
      put(3);
      put(4);
      put(5);
      put(6);
      put(7);
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      const char p = kProjection.b[c];
      *o = p;
      o += p != 0;
      if (starts && c == '\n') *starts++ = static_cast<size_t>(o - origin);
      continue;
    }
    if (c == 0xE2 && i + 2 < n && t[i + 1] == '\x84' && t[i + 2] == '\xAA') {
      *o++ = 'k';
      i += 2;
    } else if (c == 0xC4 && i + 1 < n && (t[i + 1] == '\xB0' || t[i + 1] == '\xB1')) {
      *o++ = 'i';
      ++i;
    } else if (c == 0xC5 && i + 1 < n && t[i + 1] == '\xBF') {
      *o++ = 's';
      ++i;
    }
  }
  return o;
}

#if defined(__x86_64__)
// The loop and the packing of sixteen bytes made one function for the processors that pack them.
__attribute__((target("ssse3"), flatten)) char* projectBySixteen(std::string_view t, char* o, size_t* starts,
                                                                 const char* origin) {
  return projectLoop<true>(t, o, starts, origin);
}
#else
char* projectBySixteen(std::string_view t, char* o, size_t* starts, const char* origin) {
  return projectLoop<false>(t, o, starts, origin);
}
#endif

char* projectInto(std::string_view t, char* o, size_t* starts = nullptr, const char* origin = nullptr) {
  if (packsSixteen()) return projectBySixteen(t, o, starts, origin);
  return projectLoop<false>(t, o, starts, origin);
}

void projectWords(std::string_view t, std::string& out) {
  out.resize(t.size());
  out.resize(static_cast<size_t>(projectInto(t, out.data()) - out.data()));
}

// The bits of a line's mark.
constexpr uint8_t kLineWord = 1, kLineProgram = 2;

int onMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* st = static_cast<std::pair<const std::vector<uint32_t>*, uint32_t>*>(ctx);
  st->second |= (*st->first)[id];
  return st->second == anchorAll ? 1 : 0;
}

}  // namespace

std::string prefilter::projection(std::string_view text, std::vector<size_t>* lineStarts) {
  std::string out;
  if (!lineStarts) {
    projectWords(text, out);
    return out;
  }
  lineStarts->assign(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1, 0);
  out.resize(text.size());
  out.resize(static_cast<size_t>(projectInto(text, out.data(), lineStarts->data(), out.data()) - out.data()));
  return out;
}

std::vector<prefilter::pattern> prefilter::patterns(const std::vector<std::string>& words,
                                                    const std::vector<std::string>& programs) {
  std::vector<pattern> out;
  const unsigned ci = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;
  const unsigned cs = HS_FLAG_SINGLEMATCH;
  // The words of the engine, and the names the built-in conventions judge (a last word pass, a
  // bare auth, key data, pre-shared keys); judgeNameEnd judges a name by some of its words, still among these.
  // Searched in the projection of the text; a word with nothing left makes the words always
  // present (the empty pattern, taken apart by build).
  for (const auto& w : words)
    if (!w.empty()) out.push_back({wordLiteral(w), cs, anchorWord, true});
  for (const char* w : {"pass", "auth", "keydata", "presharedkey", "psk"}) out.push_back({w, cs, anchorWord, true});
  // A key or salt that no word names is judged by its value (judgeNameValue): the name's last
  // word, a separator and a value long enough to be one that programs generate, on one line.
  out.push_back(
      {"(?:" + foldedLiteral("key") + "|" + foldedLiteral("salt") + ")[_.-]*[\"']?[ \\t=:,>]+[\"']?[^\\s\"']{20}", ci,
       anchorWord});
  out.push_back({"://", cs, anchorUrl});
  for (const char* q : {"sig", "signature", "token", "access_token", "api_key", "apikey", "key", "password", "secret",
                        "x-amz-signature", "x-amz-credential"})
    out.push_back({"[?&;]" + foldedLiteral(q) + "=", ci, anchorQuery});
  out.push_back({foldedLiteral("authorization"), ci, anchorAuth});
  out.push_back({foldedLiteral("cookie"), ci, anchorCookie});
  // A member's name begins the text or follows a ";", a quote or white space (RE2's \s), as the
  // expression of the members reads it: "db_password =" holds none.
  const std::string member = "(?:^|[\\t\\n\\f\\r ;\"'])";
  for (const char* m : {"password", "pwd", "accountkey", "sharedaccesskey", "sharedaccesssignature"})
    out.push_back({member + foldedLiteral(m) + "[ \\t]*=", ci, anchorConn});
  out.push_back({member + foldedLiteral("client") + "\\s*" + foldedLiteral("secret") + "[ \\t]*=", ci, anchorConn});
  // A program is the last path component of an argument (or of its part after ";", "|", "&" or
  // "="), in any case, with an optional ".exe" and trailing slashes: so it follows a separator
  // and ends the argument, after its slashes (a slash followed by more of the argument starts
  // the next component: "curl/8.5.0" names no program).
  const std::string before = "(?:^|[\\x00\\t\\r\\n \"'/\\\\;|&=(])";
  const std::string after = "(?:\\.exe)?[/\\\\]*(?:[\\x00\\t\\r\\n \"']|$)";
  for (const auto& p : programs)
    if (!p.empty()) out.push_back({before + foldedLiteral(p) + after, ci, anchorProgram});
  out.push_back({before + foldedLiteral("convertto-securestring") + after, ci, anchorProgram});
  // A password piped into sudo -S: the other readers of piped passwords carry a word
  // (passwd, --password-stdin).
  out.push_back({"\\|[ \\t]*sudo[ \\t]", ci, anchorProgram});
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
                        "hv[sbr]\\.",
                        "hooks\\.slack\\.com/",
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

namespace {

// A literal for Hyperscan: every byte written as an escape.
std::string escaped(std::string_view lit) {
  std::string out;
  char buf[8];
  for (char c : lit) {
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// What a database reports of its patterns.
enum class reports {
  first,  // each pattern's first match (the anchors present)
  lines,  // only the word and program patterns, every match (the line of each is wanted)
  both,   // every pattern; the word and program patterns every match, the others their first
};

bool lineAnchor(const prefilter::pattern& p) { return p.bit == anchorWord || p.bit == anchorProgram; }

// The patterns of one kind as one database.
hs_database_t* compile(const std::vector<prefilter::pattern>& pats, bool projected, std::vector<uint32_t>& bits,
                       reports what = reports::first) {
  std::vector<std::string> exprs;
  std::vector<unsigned> flags, ids;
  for (const auto& p : pats) {
    if (p.projected != projected) continue;
    if (what == reports::lines && !lineAnchor(p)) continue;
    exprs.push_back(projected ? escaped(p.expr) : p.expr);
    const bool every = what == reports::lines || (what == reports::both && lineAnchor(p));
    flags.push_back(every ? p.flags & ~static_cast<unsigned>(HS_FLAG_SINGLEMATCH) : p.flags);
    ids.push_back(static_cast<unsigned>(bits.size()));
    bits.push_back(p.bit);
  }
  std::vector<const char*> ptrs;
  for (const auto& e : exprs) ptrs.push_back(e.c_str());
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                       nullptr, &db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  return db;
}

}  // namespace

std::shared_ptr<const prefilter> prefilter::build(const std::vector<std::string>& words,
                                                  const std::vector<std::string>& programs) {
  std::vector<pattern> pats = patterns(words, programs);
  std::string key;
  for (const auto& p : pats) {
    key += p.expr;
    key += '\0';
  }
  databaseCache& c = cache();
  {
    base::mutexLock lock(c.mu);
    for (const auto& [k, db] : c.entries)
      if (k == key) return db;
  }
  std::shared_ptr<prefilter> p(new prefilter());
  for (auto it = pats.begin(); it != pats.end();) {
    if (it->projected && it->expr.empty()) {
      p->alwaysWords_ = true;
      it = pats.erase(it);
    } else {
      ++it;
    }
  }
  p->db_ = compile(pats, false, p->bits_);
  p->words_ = compile(pats, true, p->wordBits_);
  std::vector<uint32_t> unused;
  p->lineDb_ = compile(pats, false, p->lineBits_, reports::both);
  p->lineWords_ = compile(pats, true, unused, reports::lines);
  if (!p->db_ || !p->words_ || !p->lineDb_ || !p->lineWords_) return nullptr;
  p->id_ = nextDatabase.fetch_add(1, std::memory_order_relaxed);
  base::mutexLock lock(c.mu);
  c.entries.emplace_front(std::move(key), p);
  if (c.entries.size() > kCachedDatabases) c.entries.pop_back();
  return p;
}

prefilter::~prefilter() {
  for (hs_database_t* db : {db_, words_, lineDb_, lineWords_})
    if (db) hs_free_database(db);
}

namespace {
scratchHolder& scratch() { return base::perThread<scratchHolder, scratchHolder>(); }
}  // namespace

bool prefilter::fitScratch() const {
  if (scratch().fitFor == id_) return true;
  for (hs_database_t* db : {db_, words_, lineDb_, lineWords_})
    if (hs_alloc_scratch(db, &scratch().s) != HS_SUCCESS) return false;
  scratch().fitFor = id_;
  return true;
}

uint32_t prefilter::scan(std::string_view text) const {
  if (text.size() > UINT32_MAX) return anchorAll;
  std::string& projected = base::perThread<std::string, struct scanProjectionTag>();
  if (!fitScratch()) return anchorAll;
  std::pair<const std::vector<uint32_t>*, uint32_t> st{&bits_, 0};
  hs_error_t rc = hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch().s, onMatch, &st);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return anchorAll;
  if (alwaysWords_) return st.second | anchorWord;
  projectWords(text, projected);
  std::pair<const std::vector<uint32_t>*, uint32_t> ws{&wordBits_, 0};
  rc = hs_scan(
      words_, projected.data(), static_cast<unsigned>(projected.size()), 0, scratch().s,
      [](unsigned int, unsigned long long, unsigned long long, unsigned int, void* ctx) {
        static_cast<std::pair<const std::vector<uint32_t>*, uint32_t>*>(ctx)->second = anchorWord;
        return 1;
      },
      &ws);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return anchorAll;
  return st.second | ws.second;
}

bool prefilter::markLines(std::string_view text, uint32_t want, std::vector<size_t>& feeds,
                          std::vector<uint8_t>& marked, uint32_t* rawAnchors) const {
  if (text.size() > UINT32_MAX || !fitScratch()) return false;
  // Line k runs from after the k-th line feed to the next one; a byte at p lies on the line
  // whose number is the count of line feeds before p (a line feed on the line it ends).
  feeds.clear();
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) feeds.push_back(at);
  marked.assign(feeds.size() + 1, 0);
  struct ctx {
    const std::vector<size_t>* at;
    std::vector<uint8_t>* marked;
  } c{&feeds, &marked};
  struct rawCtx {
    ctx lines;
    const std::vector<uint32_t>* bits;
    uint8_t want;
    uint32_t anchors;
  } rc{c, &lineBits_,
       static_cast<uint8_t>(((want & anchorWord) ? kLineWord : 0) | ((want & anchorProgram) ? kLineProgram : 0)), 0};
  // Every anchor of the text itself, and the lines of the programs and of the few word anchors
  // read in the text rather than its projection.
  auto mark = [](unsigned int id, unsigned long long, unsigned long long to, unsigned int, void* p) {
    auto* k = static_cast<rawCtx*>(p);
    const uint32_t bit = (*k->bits)[id];
    k->anchors |= bit;
    if (bit != anchorWord && bit != anchorProgram) return 0;
    const uint8_t m = bit == anchorWord ? kLineWord : kLineProgram;
    if (!(m & k->want)) return 0;
    const size_t last = to > 0 ? static_cast<size_t>(to - 1) : 0;
    (*k->lines.marked)[static_cast<size_t>(std::lower_bound(k->lines.at->begin(), k->lines.at->end(), last) -
                                           k->lines.at->begin())] |= m;
    return 0;
  };
  {
    hs_error_t rc2 = hs_scan(lineDb_, text.data(), static_cast<unsigned>(text.size()), 0, scratch().s, mark, &rc);
    if (rc2 != HS_SUCCESS) return false;
    if (rawAnchors) *rawAnchors = rc.anchors;
  }
  if (want & anchorWord) {
    if (alwaysWords_) {
      for (uint8_t& m : marked) m |= kLineWord;
    } else {
      // The projection of each line, end to end, and where each line's part begins in it: the
      // projection of the whole text, as a line feed projects to nothing and no character the
      // projection reads holds one.
      std::string& projected = base::perThread<std::string, struct lineProjectionTag>();
      std::vector<size_t>& starts = base::perThread<std::vector<size_t>, struct lineStartsTag>();
      projected.resize(text.size());
      starts.resize(feeds.size() + 1);
      char* o = projectInto(text, projected.data(), starts.data(), projected.data());
      projected.resize(static_cast<size_t>(o - projected.data()));
      // A match that runs across two lines' parts names no name, and may mark either line.
      ctx w{&starts, &marked};
      auto markWord = [](unsigned int, unsigned long long, unsigned long long to, unsigned int, void* p) {
        auto* k = static_cast<ctx*>(p);
        const size_t last = static_cast<size_t>(to - 1);
        const size_t line = static_cast<size_t>(std::upper_bound(k->at->begin(), k->at->end(), last) - k->at->begin());
        (*k->marked)[line - 1] |= kLineWord;
        return 0;
      };
      hs_error_t rc =
          hs_scan(lineWords_, projected.data(), static_cast<unsigned>(projected.size()), 0, scratch().s, markWord, &w);
      if (rc != HS_SUCCESS) return false;
    }
  }
  return true;
}

bool prefilter::lines(std::string_view text, uint32_t want, std::vector<std::pair<size_t, size_t>>& out) const {
  out.clear();
  std::vector<size_t>& feeds = base::perThread<std::vector<size_t>, struct linesFeedsTag>();
  std::vector<uint8_t>& marked = base::perThread<std::vector<uint8_t>, struct linesMarkedTag>();
  if (!markLines(text, want, feeds, marked)) return false;
  for (size_t k = 0, from = 0; k <= feeds.size(); ++k) {
    const size_t to = k < feeds.size() ? feeds[k] : text.size();
    if (marked[k] && to > from) out.emplace_back(from, to);
    from = to + 1;
  }
  return true;
}

const std::vector<uint8_t>* prefilter::markLineSets(std::string_view text,
                                                    std::vector<std::pair<size_t, size_t>>& words,
                                                    std::vector<std::pair<size_t, size_t>>& commands,
                                                    std::vector<std::pair<size_t, size_t>>& programs,
                                                    uint32_t* rawAnchors, std::vector<size_t>* feedsOut) const {
  words.clear();
  commands.clear();
  programs.clear();
  std::vector<size_t>& feeds = base::perThread<std::vector<size_t>, struct lineSetsFeedsTag>();
  std::vector<uint8_t>& marked = base::perThread<std::vector<uint8_t>, struct lineSetsMarkedTag>();
  if (!markLines(text, anchorWord | anchorProgram, feeds, marked, rawAnchors)) return nullptr;
  if (feedsOut) feedsOut->assign(feeds.begin(), feeds.end());
  for (size_t k = 0, from = 0; k <= feeds.size(); ++k) {
    const size_t to = k < feeds.size() ? feeds[k] : text.size();
    if (marked[k] && to > from) {
      commands.emplace_back(from, to);
      if (marked[k] & kLineWord) words.emplace_back(from, to);
      if (marked[k] & kLineProgram) programs.emplace_back(from, to);
    }
    from = to + 1;
  }
  return &marked;
}

bool prefilter::lineSets(std::string_view text, std::vector<std::pair<size_t, size_t>>& words,
                         std::vector<std::pair<size_t, size_t>>& commands,
                         std::vector<std::pair<size_t, size_t>>& programs, std::vector<size_t>* feeds) const {
  return markLineSets(text, words, commands, programs, nullptr, feeds) != nullptr;
}

bool prefilter::scanWithLines(std::string_view text, uint32_t& anchors, std::vector<std::pair<size_t, size_t>>& words,
                              std::vector<std::pair<size_t, size_t>>& commands,
                              std::vector<std::pair<size_t, size_t>>& programs, std::vector<size_t>* feeds) const {
  // The line scan of the text reports every anchor of the text itself on the way.
  uint32_t raw = 0;
  const std::vector<uint8_t>* marked = markLineSets(text, words, commands, programs, &raw, feeds);
  if (!marked) return false;
  // The lines' projections end to end are the text's (markLines), so a word is in the text
  // exactly when it marks a line.
  anchors = raw;
  for (uint8_t m : *marked)
    if (m & kLineWord) anchors |= anchorWord;
  return true;
}

}  // namespace halvarine::mask
