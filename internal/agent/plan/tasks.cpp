#include "internal/agent/plan/tasks.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <expected>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/diagnose.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/status.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/message.h"
#include "internal/agent/osquery/osqueryservices.h"
#include "internal/agent/plan/grants.h"
#include "internal/agent/plan/rowmask.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/mask/fileas.h"
#include "internal/mask/scan.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::Error;

namespace {

constexpr const char* kKyv = "kyv";
constexpr size_t kEchoMax = 128;
constexpr int64_t kCancelNote = 86'400;
constexpr int64_t kBudgetMax = 1'572'864;
constexpr int64_t kFetchMax = 52'428'800;
constexpr int64_t kTailCap = 786'432;
constexpr size_t kUploadAnswerMax = 64 * 1024;
// What a fetch's answer gains after the check of its size: the sealing, took_ms and the file's
// reference (at most the upload answer's bytes).
constexpr int64_t kAnswerSlack = int64_t(kUploadAnswerMax) + 4096;
constexpr int kPlaces = 2;

// A field of an unverified task echoed in a refusal: bounded, and every control character written
// as an escape so that a log line or an acknowledgement cannot be forged through it.
std::string echo(std::string_view s) {
  std::string clean = base::toValidUTF8(s);
  std::string out;
  for (unsigned char c : clean) {
    if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return boundText(out, kEchoMax);
}

// The task errors carry their code in a cause of their own, so taskReason finds it by identity.
struct taskErrorCodes {
  base::Mutex mu;
  std::map<std::string, Error> byCode GUARDED_BY(mu);
  const Error& of(const std::string& code) {
    base::mutexLock g(mu);
    auto it = byCode.find(code);
    if (it == byCode.end()) it = byCode.emplace(code, Error("task error: " + code)).first;
    return it->second;
  }
};
taskErrorCodes& codes() {
  static taskErrorCodes c;
  return c;
}

const Error& errUploadFailed() {
  static const Error e("upload failed");
  return e;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The bytes of the path segment in percent-encoded form: unreserved characters stay.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The lenient decoding of a task's args; a failure leaves the fields empty.
struct taskArgs {
  std::string sql, path, format;
  int64_t timeoutS = 0, maxBytes = 0, lines = 0;
};
taskArgs decodeArgs(std::string_view raw) {
  taskArgs a;
  if (raw.empty()) return a;
  auto st = base::json::binder()
                .str("sql", a.sql)
                .str("path", a.path)
                .str("format", a.format)
                .integer("timeout_s", a.timeoutS)
                .integer("max_bytes", a.maxBytes)
                .integer("lines", a.lines)
                .decode(raw, base::json::parseMode::lenient);
  if (!st) return taskArgs{};
  return a;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(uint8_t(s[b]))) ++b;
  while (e > b && std::isspace(uint8_t(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first bytes of a fetched file, which decide how it is read (its encoding, and how the
// masking engine takes it): its mark and the engine's head of text, also as UTF-16.
constexpr size_t kFetchHead = 2 * mask::kHeadBytes + 4;
// A masked fetch of a text masked line by line reads and masks it in pieces of about this size.
constexpr size_t kMaskPiece = size_t(1) << 20;

// Up to n bytes at offset off; the count read, or errno.
std::expected<size_t, int> readAt(int fd, char* out, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, off + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    done += size_t(got);
  }
  return done;
}

// Appends what follows in the file to out, until end of file or limit + 1 bytes in out; errno on
// a failed read. The room is taken once, so a large file is never copied as out grows.
std::expected<void, int> readOn(int fd, int64_t limit, std::string& out, size_t want) {
  while (int64_t(out.size()) < limit + 1 && want > 0) {
    size_t old = out.size();
    size_t n = std::min<size_t>({want, size_t(65536), size_t(limit + 1 - int64_t(old))});
    out.resize(old + n);
    ssize_t got = ::read(fd, out.data() + old, n);
    if (got < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.resize(old + size_t(got));
    if (got == 0) break;
    want -= size_t(got);
  }
  return {};
}

std::expected<void, int> readWhole(int fd, int64_t size, int64_t limit, std::string& out) {
  // With room for the read that finds the end, which would otherwise double the string.
  out.reserve(size_t(std::min(size, limit)) + 65536 + 1);
  return readOn(fd, limit, out, SIZE_MAX);
}

// Where a piece of text may end: after its last line feed, but before a PEM block still open
// there (a key cut in two is known as neither half). 0 when there is no such place.
size_t pieceEnd(std::string_view buf) {
  size_t nl = buf.rfind('\n');
  if (nl == std::string_view::npos) return 0;
  size_t cut = nl + 1;
  size_t begin = buf.rfind("-----BEGIN", nl);
  if (begin != std::string_view::npos && buf.find("-----END", begin) >= cut) {
    size_t line = begin == 0 ? std::string_view::npos : buf.rfind('\n', begin - 1);
    cut = line == std::string_view::npos ? 0 : line + 1;
  }
  return cut;
}

}  // namespace

taskRunner::maskedPieces taskRunner::maskPieces(obsBuilder& b, int fd, std::string_view path, std::string_view format,
                                                int64_t size, int64_t limit, size_t piece) {
  maskedPieces r;
  // Masked text is about as long as the file; room taken once and never touched is no memory.
  r.text.reserve(size_t(std::min(size, limit)) * 2);
  bool bom = false, invalid = false, zero = false, first = true;
  int64_t summaries = 0;
  std::string buf;
  auto fill = [&](size_t want) {
    size_t before = buf.size();
    if (auto st = readOn(fd, limit - r.bytes + int64_t(before), buf, want - std::min(want, before)); !st) {
      r.readErr = st.error();
      return false;
    }
    r.bytes += int64_t(buf.size() - before);
    if (r.bytes > limit) r.tooBig = true;
    return !r.tooBig;
  };
  for (;;) {
    if (!fill(piece)) return r;
    if (buf.empty()) break;
    bool end = buf.size() < piece;
    size_t cut = end ? buf.size() : pieceEnd(buf);
    // One line, or one key block, longer than a piece: read on until it ends.
    while (cut == 0) {
      size_t had = buf.size();
      if (!fill(had + piece)) return r;
      end = buf.size() < had + piece;
      cut = end ? buf.size() : pieceEnd(buf);
    }
    std::string text = buf.substr(0, cut);
    buf.erase(0, cut);
    if (first && text.starts_with("\xEF\xBB\xBF")) {
      bom = true;
      text.erase(0, 3);
    }
    if (!bom) {
      if (!base::validUTF8(text)) {
        invalid = true;
        text = base::toValidUTF8(text);
      }
      zero = zero || text.find('\0') != std::string::npos;
      // As the whole file would be: bytes that are not UTF-8 with a zero byte among them.
      if (invalid && zero) {
        r.binary = true;
        return r;
      }
    }
    size_t mark = b.o.Summaries().size();
    auto m = mask::FileAs(b.o, 0, path, text, format, false);
    // A file of so many secrets that their summaries cannot go in one answer is not masked to its
    // end, nor are they all held.
    summaries += b.summaryBytes(mark);
    if (summaries > kObservationMaxBytes) {
      r.answerTooBig = true;
      return r;
    }
    if (first) {
      r.coverage = std::move(m.coverage);
      r.fileClass = std::move(m.fileClass);
      first = false;
    }
    r.text += m.text;
    if (end && buf.empty()) break;
  }
  r.encoding = std::string(bom ? kEncUTF8BOM : invalid ? kEncBytes : kEncUTF8);
  return r;
}

struct taskJob {
  taskJob(const taskCore& c, base::context p, std::pair<base::context, base::cancelFn> run,
          std::pair<base::context, base::cancelFn> cancelled)
      : core(c),
        parent(std::move(p)),
        ctx(std::move(run.first)),
        cancel(std::move(run.second)),
        own(std::move(cancelled.first)),
        cancelOwn(std::move(cancelled.second)) {}
  taskCore core;
  base::context parent;  // as given: its end tells a lost session from the task's own end
  base::context ctx;     // the task's: a deadline at its expiry, ended by parent or own
  base::cancelFn cancel;
  base::context own;  // ended by cancelTask alone
  base::cancelFn cancelOwn;
  base::context::registration ownReg;   // own's end ends ctx
  std::optional<obsBuilder> ob;         // the task observation, opened when the task was taken
  bool queued = false;                  // waiting for a worker; under the runner's qMu_
  base::context::registration waitReg;  // while queued, the end of ctx answers the task at once
};

Error taskError(std::string code, std::string msg) { return Error(std::move(msg), codes().of(code)); }

std::string taskReason(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    auto& book = codes();
    base::mutexLock g(book.mu);
    for (const auto& [code, sentinel] : book.byCode)
      if (*e == sentinel) return code;
  }
  if (err.is(errQueryTimedOut())) return "timeout";
  if (base::isNotExist(err)) return "not_found";
  if (base::isPermission(err)) return "access_denied";
  if (err.is(base::errDeadlineExceeded())) return "timeout";
  return "source_unreadable";
}

std::pair<size_t, bool> jsonSize(const bj::value& v) {
  try {
    return {bj::serialize(v).size(), true};
  } catch (...) {
    return {0, false};
  }
}

bool recordBudget::fits(const mask::Obs* obs, const bj::value& record, int64_t index) {
  auto [n, ok] = jsonSize(record);
  if (!ok) return false;
  used += int64_t(n) + 1;
  if (obs && index >= 0 && index < int64_t(obs->Summaries().size())) {
    bj::array arr;
    for (size_t i = size_t(index); i < obs->Summaries().size(); ++i)
      arr.emplace_back(mask::summaryJSON(obs->Summaries()[i]));
    used += int64_t(jsonSize(arr).first);
  }
  return used <= kBudgetMax;
}

base::Result<tailResult> tailLinesOf(int fd, int n, int64_t cap) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail(Error::sys(errno, "stat: " + base::errnoText(errno)));
  if (S_ISDIR(st.st_mode)) return base::fail(taskError("invalid_value", "path is a directory"));
  tailResult out;
  out.size = int64_t(st.st_size);
  std::string buf;
  int64_t pos = out.size;
  auto feeds = [&] { return std::count(buf.begin(), buf.end(), '\n'); };
  while (pos > 0 && int64_t(buf.size()) < cap) {
    int64_t want = std::min<int64_t>({65'536, pos, cap - int64_t(buf.size())});
    std::string piece(size_t(want), '\0');
    ssize_t got = ::pread(fd, piece.data(), size_t(want), off_t(pos - want));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(Error::sys(errno, "read: " + base::errnoText(errno)));
    }
    if (got == 0) break;  // the file was cut while we read
    piece.resize(size_t(got));
    pos -= want;
    buf.insert(0, piece);
    if (feeds() > n) break;
  }
  while (!buf.empty() && (buf.back() == '\r' || buf.back() == '\n')) buf.pop_back();
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    parts.emplace_back(buf.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (buf.empty()) parts.clear();
  size_t from = parts.size() > size_t(n) ? parts.size() - size_t(n) : 0;
  for (size_t i = from; i < parts.size(); ++i) {
    std::string& l = parts[i];
    while (!l.empty() && l.back() == '\r') l.pop_back();
    out.lines.push_back(std::move(l));
  }
  return out;
}

bool keyStoreContent(std::string_view d) {
  auto u = [&](size_t i) { return i < d.size() ? uint8_t(d[i]) : 0; };
  // JKS (FEEDFEED), JCEKS (CECECECE), BKS / UBER (version 1 or 2 then a salt) by magic.
  if (d.size() >= 4 && u(0) == 0xFE && u(1) == 0xED && u(2) == 0xFE && u(3) == 0xED) return true;
  if (d.size() >= 4 && u(0) == 0xCE && u(1) == 0xCE && u(2) == 0xCE && u(3) == 0xCE) return true;
  // PKCS#12: a DER SEQUENCE whose first member is INTEGER 3 (the PFX version).
  if (d.size() >= 8 && u(0) == 0x30) {
    size_t i = 1;
    uint8_t l = u(i++);
    if (l & 0x80) i += l & 0x7f;
    if (u(i) == 0x02 && u(i + 1) == 0x01 && u(i + 2) == 0x03 && u(i + 3) == 0x30) return true;
  }
  // BKS: a version of 1 or 2, then a salt length of 20 (big-endian 32-bit).
  if (d.size() >= 12 && u(0) == 0 && u(1) == 0 && u(2) == 0 && (u(3) == 1 || u(3) == 2) && u(4) == 0 && u(5) == 0 &&
      u(6) == 0 && u(7) == 20)
    return true;
  // PEM and OpenSSH private keys, anywhere in the text.
  static constexpr std::string_view markers[] = {
      "-----BEGIN PRIVATE KEY-----",           "-----BEGIN RSA PRIVATE KEY-----",
      "-----BEGIN EC PRIVATE KEY-----",        "-----BEGIN DSA PRIVATE KEY-----",
      "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----", "PuTTY-User-Key-File-"};
  // In the bytes as they are, and as UTF-16 text of either byte order (a key file saved by Notepad
  // as Unicode), where every character of a marker stands beside a zero byte.
  auto utf16 = [](std::string_view m, bool little) {
    std::string out;
    for (char c : m) {
      if (little) out += c;
      out += '\0';
      if (!little) out += c;
    }
    return out;
  };
  for (auto m : markers) {
    if (d.find(m) != std::string_view::npos) return true;
    if (d.find(utf16(m, true)) != std::string_view::npos || d.find(utf16(m, false)) != std::string_view::npos)
      return true;
  }
  return false;
}

// ---- the runner ----

taskRunner::taskRunner(Agent& a, grantState* grants, itemRunners* items) : a_(a), grants_(grants) {
  if (items) reads_ = std::make_unique<taskReads>(a, *this, grants, *items);
}

taskRunner::~taskRunner() { stop(); }

std::vector<std::string> taskRunner::types() const {
  std::vector<std::string> out = {"diagnose", "tail_log", "fetch_file", "live_query"};
  if (reads_ && !taskReadKinds(builtItemKinds(a_)).empty()) out.insert(out.end(), {"read", "watch"});
  return out;
}

bool taskRunner::allowed(std::string_view type) {
  if (!grants_) return false;
  auto set = grants_->current();
  return set && set->TaskAllowed(kKyv, type);
}

int64_t taskRunner::nowUnix() { return base::unixSeconds(a_.clock.now()); }

void taskRunner::stop() {
  {
    base::mutexLock g(qMu_);
    stopping_ = true;
  }
  qCv_.notify_all();
  std::vector<base::cancelFn> cancels;
  {
    base::mutexLock g(mu_);
    for (auto& [id, fn] : running_) cancels.push_back(fn);
  }
  for (auto& fn : cancels) fn();
  runs_.joinAll();
  if (reads_) reads_->join();
  // Stopped runners take tasks again (a test's second life of the same runner).
  base::mutexLock g(qMu_);
  stopping_ = false;
}

void taskRunner::restoreWatches(const base::context& ctx) {
  if (reads_) reads_->restoreWatches(ctx);
}

void taskRunner::restoreWatches(const base::context& ctx, std::map<std::string, watchRecord> book) {
  if (reads_) reads_->restoreWatches(ctx, std::move(book));
}

void taskRunner::setTaskKeys(const store::SignedProfile& p) {
  base::mutexLock g(keysMu_);
  task_ = p.keys.task;
  taskNext_ = p.keys.task_next;
}

std::map<std::string, std::string> taskRunner::taskKeys() {
  std::optional<store::KeyRef> cur, next;
  {
    base::mutexLock g(keysMu_);
    cur = task_;
    next = taskNext_;
  }
  std::map<std::string, std::string> out;
  for (const auto* k : {&cur, &next}) {
    if (!*k || (*k)->key_id.empty()) continue;
    auto pub = base::decodeBase64Std((*k)->pub);
    if (!pub || pub->size() != 32) continue;
    out[(*k)->key_id] = *pub;  // task_next comes second and wins a shared id
  }
  return out;
}

taskRunner::verdict taskRunner::verifyTask(const taskWire& w) {
  verdict v;
  auto core = decodeTaskCore(w.core);
  if (w.core.empty() || !core || core->task_id.empty()) {
    v.reason = "KYV-E-TASK-SCHEMA: core unreadable";
    return v;
  }
  // Every id is kept in the replay book until its task expires: an id past the bound is not one.
  if (core->task_id.size() > kTaskIdMax) {
    v.reason = fmt::format("KYV-E-TASK-SCHEMA: task_id is longer than {} bytes", kTaskIdMax);
    return v;
  }
  v.core = *core;
  // Read member by member the core names its task, but no executor could read a text nested
  // deeper than the agent's parser goes: the task is refused alone, by its id.
  if (!base::json::parse(w.core)) {
    v.reason = fmt::format("KYV-E-TASK-SCHEMA: core nested deeper than {} levels", base::json::kMaxDepth);
    return v;
  }
  if (w.signature.alg != "Ed25519") {
    v.reason = "KYV-E-TASK-SIGNATURE: alg " + echo(w.signature.alg);
    return v;
  }
  auto keys = taskKeys();
  auto key = keys.find(w.signature.key_id);
  if (key == keys.end()) {
    v.reason = "KYV-E-TASK-SIGNATURE: unknown key id " + echo(w.signature.key_id);
    return v;
  }
  // The signing input is made from the core's text as it came, never from the decoded record.
  auto input = c05::DocumentInput(kTaskSigTag, w.core);
  if (!input || !c05::VerifyEd25519(key->second, *input, w.signature.value)) {
    v.reason = "KYV-E-TASK-SIGNATURE: signature does not verify";
    return v;
  }
  std::string nodeKey;
  {
    base::mutexLock g(a_.stateMu);
    nodeKey = a_.state.nodeKey;
  }
  v.reason = taskTargetReason(*v.core, nodeKey, tenantIdOf(a_), a_.clock.now());
  return v;
}

std::string taskRunner::taskTargetReason(const taskCore& c, std::string_view nodeKey, std::string_view tenantId,
                                         base::Time now) {
  if (c.node_key != nodeKey) return "KYV-E-TASK-TARGET: task is for another node";
  if (!tenantId.empty() && c.tenant_id != tenantId) return "KYV-E-TASK-TENANT: task is for another tenant";
  auto exp = base::parseRFC3339(c.expires_at);
  if (!exp || now > *exp) return "KYV-E-TASK-EXPIRED: expires_at " + echo(c.expires_at);
  // Only the types this agent runs are known to it; the others are refused as unknown, as the
  // capabilities it offers say.
  auto ts = types();
  if (std::find(ts.begin(), ts.end(), c.type) == ts.end()) return "KYV-E-TASK-TYPE: " + echo(c.type);
  return "";
}

std::string taskRunner::bookPath(std::string_view name) const { return dataFile(dataFile(a_.DataDir, "tasks"), name); }

std::optional<std::map<std::string, int64_t>> taskRunner::readBook(std::string_view name, std::string* why) {
  std::map<std::string, int64_t> book;
  if (a_.DataDir.empty()) return book;
  auto bad = [&](std::string text) -> std::optional<std::map<std::string, int64_t>> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  auto text = readRegular(bookPath(name), kTaskBookMax + 1);
  if (!text) {
    if (base::isNotExist(text.error())) return book;
    return bad(text.error().text());
  }
  if (int64_t(text->size()) > kTaskBookMax) return bad(fmt::format("larger than {} bytes", kTaskBookMax));
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return bad(v ? "not a JSON object" : v.error().text());
  for (const auto& kv : v->get_object())
    if (kv.value().is_int64()) book[std::string(kv.key())] = kv.value().get_int64();
  return book;
}

std::string taskRunner::encodeBook(const std::map<std::string, int64_t>& book) {
  bj::object o;
  for (const auto& [id, at] : book) o.emplace(id, at);
  return bj::serialize(o);
}

void taskRunner::writeBook(std::string_view name, const std::string& text) {
  if (a_.DataDir.empty()) return;
  // The folder is the agent's alone; a failed write leaves the book as it was on disk, never torn.
  (void)ensureDataDir(dataFile(a_.DataDir, "tasks"));
  (void)writeFileAtomic(bookPath(name), text, 0600);
}

taskRunner::claim taskRunner::claimTask(const taskCore& c) {
  auto exp = base::parseRFC3339(c.expires_at);
  if (!exp) return claim::seen;
  int64_t now = nowUnix();
  base::mutexLock g(mu_);
  if (!seenLoaded_) {
    // Without the ids it holds, an unexpired task could run twice: until the file reads whole
    // again (repaired or removed), every task is refused, and the file is left as it is.
    std::string why;
    auto book = readBook("replay.json", &why);
    if (!book) {
      if (!replayBroken_)
        a_.Log.warn("replay book unreadable; tasks are refused until it is repaired or removed",
                    {{"file", bookPath("replay.json")}, {"err", why}});
      replayBroken_ = true;
      return claim::bookUnreadable;
    }
    replayBroken_ = false;
    seen_ = std::move(*book);
    seenLoaded_ = true;
  }
  std::erase_if(seen_, [&](const auto& kv) { return kv.second <= now; });
  if (seen_.contains(c.task_id)) return claim::seen;
  seen_[c.task_id] = base::unixSeconds(*exp);
  std::string text = encodeBook(seen_);
  // A book that would not read back whole is never written: the task waits for earlier ones to expire.
  if (int64_t(text.size()) > kTaskBookMax) {
    seen_.erase(c.task_id);
    return claim::bookFull;
  }
  writeBook("replay.json", text);
  return claim::taken;
}

void taskRunner::noteCancelled(const std::string& taskId) {
  if (taskId.empty()) return;
  int64_t now = nowUnix();
  base::mutexLock g(mu_);
  std::string why;
  auto book = readBook("cancelled.json", &why);
  if (!book) {
    // Its notes are lost either way; the new one is not.
    a_.Log.warn("cancel book unreadable; started again", {{"file", bookPath("cancelled.json")}, {"err", why}});
    book.emplace();
  }
  std::erase_if(*book, [&](const auto& kv) { return kv.second <= now; });
  (*book)[taskId] = now + kCancelNote;
  std::string text = encodeBook(*book);
  if (int64_t(text.size()) > kTaskBookMax) {
    // Written it would not read back: the notes on disk stay, this one is not kept.
    a_.Log.warn("cancel book full; the cancel note is not kept", {{"task_id", echo(taskId)}});
    return;
  }
  writeBook("cancelled.json", text);
}

bool taskRunner::taskCancelled(const std::string& taskId) {
  int64_t now = nowUnix();
  base::mutexLock g(mu_);
  auto book = readBook("cancelled.json");
  if (!book) return false;
  auto it = book->find(taskId);
  return it != book->end() && now < it->second;
}

void taskRunner::ack(const std::string& taskId, const std::string& reason) {
  bj::object body;
  body.emplace("task_id", taskId);
  body.emplace("result", reason.empty() ? "accepted" : "rejected");
  if (!reason.empty()) body.emplace("reason", reason);
  message m;
  m.T = "task_ack";
  m.TS = nowUnix();
  m.Body = bj::serialize(body);
  a_.chan.outbox.enqueue(std::move(m));
}

void taskRunner::refuse(const std::string& taskId, const std::string& reason, bool event) {
  a_.Log.warn("task rejected", {{"task_id", echo(taskId)}, {"reason", reason}});
  if (event) a_.event(eventLevel::warn, "Task " + echo(taskId) + " rejected: " + reason);
  ack(taskId, reason);
}

void taskRunner::onTask(const base::context& ctx, const std::string& text) {
  taskWire w;
  if (auto d = decodeTaskWire(text)) w = std::move(*d);
  auto v = verifyTask(w);
  std::string id = v.core ? v.core->task_id : "";
  if (!v.reason.empty()) {
    refuse(id, v.reason, true);
    return;
  }
  if (taskCancelled(id)) {
    refuse(id, "KYV-E-TASK-CANCELLED: the task was cancelled before it arrived", false);
    return;
  }
  switch (claimTask(*v.core)) {
    case claim::taken:
      break;
    case claim::seen:
      refuse(id, "KYV-E-TASK-REPLAY: task_id already seen", true);
      return;
    case claim::bookFull:
      refuse(id, "KYV-E-TASK-REPLAY: the replay book is full; the task can come again once earlier tasks expired",
             true);
      return;
    case claim::bookUnreadable:
      refuse(id,
             "KYV-E-TASK-REPLAY: the replay book tasks\\replay.json cannot be read; tasks are refused until it "
             "is repaired or removed",
             true);
      return;
  }
  bool watch = v.core->type == "watch" && reads_;
  if (!watch) {
    if (auto why = ensureWorkers()) {
      refuse(id, "KYV-E-TASK-BUSY: the task could not be started: " + *why, true);
      return;
    }
  }
  a_.Log.info("task accepted", {{"task_id", id}, {"type", v.core->type}});
  ack(id, "");
  if (watch) {
    reads_->startWatch(a_.runCtx ? *a_.runCtx : ctx, *v.core, w, base::duration(-1), 0);
    return;
  }
  auto j = prepare(ctx, *v.core);
  // From here on a cancel finds the task running; one that came since the check above is in the
  // cancel book.
  if (taskCancelled(id)) j->cancelOwn();
  enqueue(j);
}

void taskRunner::cancelTask(const std::string& taskId) {
  noteCancelled(taskId);
  base::cancelFn fn;
  {
    base::mutexLock g(mu_);
    auto it = running_.find(taskId);
    if (it != running_.end()) fn = it->second;
  }
  if (fn) fn();
}

std::shared_ptr<taskJob> taskRunner::prepare(const base::context& parent, const taskCore& core) {
  auto exp = base::parseRFC3339(core.expires_at);
  auto j = std::make_shared<taskJob>(
      core, parent, exp ? base::context::withDeadline(parent, *exp) : base::context::withCancel(parent),
      // The cancel of cancelTask, told apart from the parent's end and the deadline.
      base::context::withCancel(base::context::background(a_.clock)));
  j->ownReg = j->own.onDone([cancel = j->cancel] { cancel(); });
  {
    base::mutexLock g(mu_);
    running_[core.task_id] = j->cancelOwn;
  }
  if (obsHub* hub = obsHubOf(a_)) {
    j->ob.emplace(hub->beginObs("task"));
    j->ob->doc.source.taskId = core.task_id;
    j->ob->doc.source.taskKind = core.type;
    j->ob->doc.confirmedAt = j->ob->doc.collectedAt;
  }
  return j;
}

void taskRunner::runTask(const base::context& ctx, const taskCore& core) { runJob(*prepare(ctx, core)); }

void taskRunner::leave(taskJob& j, bool placed) {
  if (placed) {
    {
      base::mutexLock g(semMu_);
      --semUsed_;
    }
    semCv_.notify_one();
  }
  {
    base::mutexLock g(mu_);
    running_.erase(j.core.task_id);
  }
  // The numbers of a read task's item are never asked for again.
  if (j.core.type == "read")
    if (obsHub* hub = obsHubOf(a_)) hub->revs.dropItem("task/" + j.core.task_id);
  j.cancel();
}

void taskRunner::notStarted(taskJob& j) {
  if (j.ob) {
    j.ob->doc.status = "error";
    j.ob->doc.reasonCode = "incomplete";
    j.ob->errorf("cancelled before start");
    j.ob->emitTo("task");
  }
  leave(j, false);
}

void taskRunner::runJob(taskJob& j) {
  const taskCore& core = j.core;
  const base::context& ctx = j.ctx;
  bool placed = false;
  {
    base::mutexLock lk(semMu_);
    auto w = base::waitUntilDone(ctx, semCv_, lk, [&]() REQUIRES(semMu_) { return semUsed_ < kPlaces; });
    if (w == base::Wait::ready) {
      ++semUsed_;
      placed = true;
    }
  }
  if (!placed) {
    notStarted(j);
    return;
  }

  std::optional<obsBuilder>& ob = j.ob;
  base::Time start = a_.clock.now();
  execResult r;
  if (!ob) {
    r.second = Error("no observation service");
  } else if (core.type == "read" && reads_) {
    auto [emitted, err] = reads_->execRead(ctx, core);
    if (emitted) {
      int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(a_.clock.now() - start).count();
      a_.Log.info("task finished", {{"task_id", core.task_id}, {"type", core.type}, {"took_ms", took}});
      leave(j, true);
      return;
    }
    r.second = err ? *err : taskError("incomplete", "the reader gave no result");
  } else if (core.type == "diagnose") {
    r.first = execDiagnose(ctx);
  } else if (core.type == "tail_log") {
    r = execTailLog(ctx, core.args, *ob);
  } else if (core.type == "fetch_file") {
    r = execFetchFile(ctx, core, *ob);
  } else if (core.type == "live_query") {
    r = execLiveQuery(ctx, core.args, *ob);
  } else {
    r.second = taskError("capability_missing", "no executor for " + core.type);
  }
  bj::object data = r.first ? std::move(*r.first) : bj::object{};
  int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(a_.clock.now() - start).count();
  data["took_ms"] = took;
  bool truncated = data.contains("truncated") && data["truncated"].is_bool() && data["truncated"].get_bool();
  if (ob) {
    ob->doc.data = bj::value(std::move(data));
    if (j.own.done() || (j.parent.done() && !j.parent.err()->is(base::errDeadlineExceeded()))) {
      ob->doc.status = "error";
      ob->doc.reasonCode = "incomplete";
      ob->errorf("cancelled");
    } else if (r.second) {
      ob->doc.status = "error";
      ob->doc.reasonCode = taskReason(*r.second);
      if (!r.second->text().empty()) ob->errorf(r.second->text());
    } else if (truncated) {
      ob->doc.status = "partial";
      ob->doc.reasonCode = "quota_exceeded";
    }
    ob->emitTo("task");
    // As the centre reads it: a line over the bound went as the small "quota_exceeded" record.
    a_.Log.info("task finished", {{"task_id", core.task_id},
                                  {"type", core.type},
                                  {"status", ob->bounded ? std::string("error") : ob->doc.status},
                                  {"took_ms", took}});
  }
  leave(j, true);
}

void taskRunner::enqueue(const std::shared_ptr<taskJob>& j) {
  {
    base::mutexLock g(qMu_);
    queue_.push_back(j);
    j->queued = true;
  }
  qCv_.notify_one();
  // While it waits, the end of its context (a cancel, its expiry, the end of the session it came
  // in) answers it at once; a worker that takes it first runs it instead.
  std::weak_ptr<taskJob> weak = j;
  j->waitReg = j->ctx.onDone([this, weak] {
    auto job = weak.lock();
    if (!job) return;
    {
      base::mutexLock g(qMu_);
      if (!job->queued) return;
      job->queued = false;
      std::erase(queue_, job);
    }
    notStarted(*job);
  });
}

void taskRunner::worker() {
  for (;;) {
    std::shared_ptr<taskJob> j;
    {
      base::mutexLock lk(qMu_);
      qCv_.wait(lk.native(), [&]() REQUIRES(qMu_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        --workers_;
        return;
      }
      j = std::move(queue_.front());
      queue_.pop_front();
      j->queued = false;
    }
    runJob(*j);
  }
}

std::optional<std::string> taskRunner::ensureWorkers() {
  for (;;) {
    {
      base::mutexLock g(qMu_);
      if (workers_ >= kPlaces) return std::nullopt;
      ++workers_;
    }
    if (auto s = runs_.start([this] { worker(); }); !s) {
      base::mutexLock g(qMu_);
      --workers_;
      // One worker runs the tasks one after the other; without any they cannot run.
      if (workers_ > 0) return std::nullopt;
      a_.Log.warn("no thread for tasks", {{"err", s.error()}});
      return s.error().text();
    }
  }
}

bj::object taskRunner::execDiagnose(const base::context& ctx) {
  bj::object data;
  data.emplace("report", diagnosticReport(ctx, a_.DataDir, a_.Version, statusOf(a_), std::nullopt, false));
  return data;
}

taskRunner::execResult taskRunner::execLiveQuery(const base::context& ctx, std::string_view rawArgs, obsBuilder& b) {
  auto args = decodeArgs(rawArgs);
  if (trimSpace(args.sql).empty()) return {std::nullopt, taskError("invalid_value", "sql required")};
  if (!allowed("live_query"))
    return {std::nullopt, taskError("permission_boundary", std::string("live_query is outside the kyv grant"))};
  auto set = grants_->current();
  auto [code, detail] = set->CheckQuery(kKyv, args.sql);
  if (!code.empty()) {
    if (code == "invalid_value") code = "permission_boundary";
    return {std::nullopt, taskError(code, "sql refused: " + detail)};
  }
  if (!a_.osq || !a_.osq->inBuild()) return {std::nullopt, taskError("not_installed", "osquery is not running")};
  // The task's own limit while the supervisor allows it, else the smaller of its limit and 10 s.
  int64_t most = std::chrono::duration_cast<std::chrono::seconds>(a_.osq->queryTimeout()).count();
  if (most <= 0) most = 60;
  int64_t secs = args.timeoutS > 0 && args.timeoutS <= most ? args.timeoutS : std::min<int64_t>(most, 10);
  auto rows = a_.osq->runQuery(ctx, args.sql, std::chrono::seconds(secs));
  if (!rows) return {std::nullopt, rows.error()};
  recordBudget budget;
  auto masked = maskRows(b, *rows, 0, budget);
  bj::object data;
  data.emplace("row_count", static_cast<int64_t>(rows->size()));
  bj::array kept;
  for (const auto& r : masked.rows) {
    bj::object o;
    for (const auto& [k, v] : r) o.emplace(k, v);
    kept.emplace_back(std::move(o));
  }
  data.emplace("rows", std::move(kept));
  if (masked.truncated) data.emplace("truncated", true);
  return {std::move(data), std::nullopt};
}

taskRunner::execResult taskRunner::execTailLog(const base::context&, std::string_view rawArgs, obsBuilder& b) {
  auto args = decodeArgs(rawArgs);
  if (args.path.empty()) return {std::nullopt, taskError("invalid_value", "path required")};
  if (!allowed("tail_log"))
    return {std::nullopt, taskError("permission_boundary", std::string("tail_log is outside the kyv grant"))};
  int lines = args.lines >= 1 && args.lines <= 5000 ? int(args.lines) : 200;
  auto f = openCanonical(args.path);
  if (!f) return {std::nullopt, f.error()};
  b.doc.subject = subjectV2{};
  b.doc.subject->path = f->finalPath;
  auto t = tailLinesOf(f->file.fd(), lines, kTailCap);
  if (!t) return {std::nullopt, t.error()};
  for (auto& l : t->lines) l = base::toValidUTF8(l);
  if (!t->lines.empty() && startsWith(t->lines[0], "\xEF\xBB\xBF")) t->lines[0].erase(0, 3);
  std::string joined;
  for (size_t i = 0; i < t->lines.size(); ++i) {
    if (i) joined += '\n';
    joined += t->lines[i];
  }
  bj::object data;
  std::string mode = mask::LogMode(b.o, f->finalPath, args.format, joined);
  bj::array kept;
  bool truncated = false;
  recordBudget budget;
  if (mode == "summary") {
    (void)mask::FileAs(b.o, std::nullopt, f->finalPath, joined, args.format, false);
    data.emplace("lines", bj::array{});
    data.emplace("line_count", 0);
    data.emplace("size", t->size);
    data.emplace("file_class", "summary");
    return {std::move(data), std::nullopt};
  }
  if (mode == "file") {
    auto res = mask::FileAs(b.o, std::nullopt, f->finalPath, joined, args.format, false);
    (void)budget.fits(&b.o, bj::value(""), 0);
    size_t start = 0;
    for (;;) {
      size_t nl = res.text.find('\n', start);
      std::string line = res.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      bj::value v(line);
      if (!budget.fits(nullptr, v, -1)) {
        truncated = true;
        break;
      }
      kept.emplace_back(std::move(v));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else {
    for (size_t i = 0; i < t->lines.size(); ++i) {
      b.o.SetRow(int64_t(i));
      size_t mark = b.o.Summaries().size();
      bj::value v(mask::LogLine(b.o, t->lines[i]));
      if (!budget.fits(&b.o, v, int64_t(mark))) {
        b.o.Rollback(mark);
        truncated = true;
        break;
      }
      kept.emplace_back(std::move(v));
    }
    b.o.SetRow(std::nullopt);
  }
  int64_t count = int64_t(kept.size());
  data.emplace("lines", std::move(kept));
  data.emplace("line_count", count);
  data.emplace("size", t->size);
  if (truncated) data.emplace("truncated", true);
  return {std::move(data), std::nullopt};
}

taskRunner::execResult taskRunner::execFetchFile(const base::context& ctx, const taskCore& core, obsBuilder& b) {
  auto args = decodeArgs(core.args);
  if (args.path.empty()) return {std::nullopt, taskError("invalid_value", "path required")};
  if (!allowed("fetch_file"))
    return {std::nullopt, taskError("permission_boundary", std::string("fetch_file is outside the kyv grant"))};
  if (core.raw) {
    if (core.requested_by.empty()) return {std::nullopt, taskError("invalid_value", "raw fetch needs requested_by")};
    auto set = grants_->current();
    if (!set || !set->RawFetchAllowed(kKyv))
      return {std::nullopt, taskError("permission_boundary", std::string("raw fetch is outside the kyv grant"))};
  }
  int64_t limit = args.maxBytes >= 1 && args.maxBytes <= kFetchMax ? args.maxBytes : kFetchMax;
  auto f = openCanonical(args.path);
  if (!f) return {std::nullopt, f.error()};
  struct stat st;
  if (::fstat(f->file.fd(), &st) != 0) return {std::nullopt, Error::path("stat", args.path, errno)};
  b.doc.subject = subjectV2{};
  b.doc.subject->path = f->finalPath;
  if (S_ISDIR(st.st_mode)) return {std::nullopt, taskError("invalid_value", "path is a directory")};
  int64_t size = int64_t(st.st_size);
  auto tooBig = [&](int64_t seen) -> execResult {
    bj::object d;
    d.emplace("size", seen);
    return {std::move(d), taskError("quota_exceeded", fmt::format("file is {} bytes, limit {}", seen, limit))};
  };
  if (size > limit) return tooBig(size);

  observedFile rec;
  rec.path = f->finalPath;
  rec.requestedAs = args.path;
  rec.status = "ok";
  rec.fileClass = "normal";
  int fd = f->file.fd();
  auto readError = [&](int e) -> execResult { return {std::nullopt, Error::path("read", args.path, e)}; };
  // Nothing of the file goes, so neither do the summaries of its secrets: the answer says why.
  size_t summariesBefore = b.o.Summaries().size();
  auto answerTooBig = [&] {
    b.o.Rollback(summariesBefore);
    return taskError("quota_exceeded", fmt::format("the file's masking summaries do not fit in one answer of {} "
                                                   "bytes; nothing was uploaded",
                                                   kObservationMaxBytes));
  };
  // The file's first bytes decide how it is read: its encoding and how the masking engine takes it.
  std::string head(kFetchHead, '\0');
  auto got = readAt(fd, head.data(), head.size(), 0);
  if (!got) return readError(got.error());
  head.resize(*got);
  std::string_view encoding = textEncoding(head);
  std::string upload;
  if (core.raw) {
    std::string cls;
    if (b.engine) cls = mask::Classify(*b.engine, f->finalPath, mask::headOf(decodeText(head).text));
    std::string content;
    if (auto st = readWhole(fd, size, limit, content); !st) return readError(st.error());
    // A file that grew past the limit after its size was checked is not sent cut as if whole.
    if (int64_t(content.size()) > limit) return tooBig(int64_t(content.size()));
    // By its class and by its bytes, also as UTF-16 text (a key file saved as Unicode).
    if (cls == "summary" || keyStoreContent(content))
      return {std::nullopt, taskError("permission_boundary",
                                      "a private key or key store file is never fetched unmasked; the masked fetch "
                                      "gives its summary")};
    b.doc.raw = true;
    b.doc.requestedBy = core.requested_by;
    b.doc.maskPolicyVersion = "none";
    rec.maskCoverage = "none";
    rec.bytes = int64_t(content.size());
    upload = std::move(content);
    a_.Log.warn(
        "UNMASKED FETCH",
        {{"task_id", core.task_id}, {"path", f->finalPath}, {"requested_by", core.requested_by}, {"bytes", rec.bytes}});
    a_.event(eventLevel::warn, "Unmasked fetch of " + f->finalPath + " requested by " + core.requested_by);
  } else if ((encoding == kEncUTF8 || encoding == kEncUTF8BOM) &&
             mask::LogMode(b.o, f->finalPath, args.format, decodeText(std::string_view(head)).text) == "lines") {
    // A text the engine masks with its generic finders is masked as it is read, a piece at a
    // time: only the masked text is held whole.
    auto res = maskPieces(b, fd, f->finalPath, args.format, size, limit, kMaskPiece);
    if (res.tooBig) return tooBig(res.bytes);
    if (res.readErr) return readError(*res.readErr);
    if (res.answerTooBig) return {std::nullopt, answerTooBig()};
    if (res.binary) return {std::nullopt, taskError(std::string(kBinaryFileReason), errBinaryFile().text())};
    rec.bytes = res.bytes;
    rec.encoding = res.encoding;
    rec.maskCoverage = res.coverage;
    rec.fileClass = res.fileClass;
    upload = std::move(res.text);
  } else {
    std::string content;
    if (auto st = readWhole(fd, size, limit, content); !st) return readError(st.error());
    if (int64_t(content.size()) > limit) return tooBig(int64_t(content.size()));
    rec.bytes = int64_t(content.size());
    auto res = b.fileContentMoved(0, f->finalPath, std::move(content), args.format, false);
    if (res.err && res.err->is(errBinaryFile()))
      return {std::nullopt, taskError(std::string(kBinaryFileReason), res.err->text())};
    if (res.err) return {std::nullopt, *res.err};
    rec.encoding = res.encoding;
    rec.maskCoverage = res.coverage;
    rec.fileClass = res.fileClass;
    upload = std::move(res.content);
  }
  rec.contentSHA256 = sha256Hex(upload);
  std::string fileClass = rec.fileClass;
  b.doc.files.push_back(std::move(rec));
  bj::object data;
  data.emplace("size", size);
  data.emplace("mtime", base::rfc3339Unix(st.st_mtim.tv_sec));
  if (fileClass == "summary") return {std::move(data), std::nullopt};
  // The answer goes as one line; one over the bound would reach the centre as the bare
  // "quota_exceeded" record without the reference, and the upload would be lost: it is not made.
  if (b.lineBytes() + kAnswerSlack > kObservationMaxBytes) return {std::move(data), answerTooBig()};
  auto ref = uploadFile(ctx, core.task_id, std::move(upload), b.doc.files.back().contentSHA256, f->finalPath);
  if (!ref) return {std::move(data), ref.error()};
  data.emplace("file_ref", *ref);
  return {std::move(data), std::nullopt};
}

base::Result<std::string> taskRunner::uploadFile(const base::context& ctx, std::string_view taskId, std::string bytes,
                                                 std::string_view digest, std::string_view path) {
  // A control character would end the header line and start another the centre never sent.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return base::fail(taskError("invalid_value", "path holds a control character"));
  auto c = client(a_);
  std::string base = baseURL(a_);
  if (!c || base.empty()) return base::fail(errUploadFailed());
  std::string nodeKey;
  {
    base::mutexLock g(a_.stateMu);
    nodeKey = a_.state.nodeKey;
  }
  httpx::httpRequest req;
  req.method = boost::beast::http::verb::post;
  req.url = base + "/agent/v1/files/" + pathEscape(taskId);
  req.headers.set(boost::beast::http::field::content_type, "application/octet-stream");
  req.headers.set("X-KYV-Node", nodeKey);
  req.headers.set("X-KYV-SHA256", std::string(digest));
  req.headers.set("X-KYV-Path", std::string(path));
  req.body = std::move(bytes);
  auto resp = c->roundTrip(ctx, std::move(req), kUploadAnswerMax);
  if (!resp) return base::fail(errUploadFailed());
  if (resp->status != 200) return base::fail(fmt::format("upload: HTTP {}", resp->status));
  std::string ref;
  (void)base::json::binder().str("file_ref", ref).decode(std::string_view(resp->body), base::json::parseMode::lenient);
  return ref;
}

}  // namespace halvarine::agent
