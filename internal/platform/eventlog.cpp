/*
 * Answers Windows Event Log calls from plain files: a folder per channel holds channel.json,
 * records.jsonl and a lock file. Writers take the channel's file lock, number a record, append one
 * JSON line and set the signals of this process's subscriptions; readers bring an in-memory index
 * up to the file and walk it from the subscription's position. Handles are numbers in one table
 * guarded by handleMu, the indexes are guarded by indexMu, and the two are not held together. A
 * failing Evt call leaves its code in the thread's last error.
 */
#include "internal/platform/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace json = boost::json;

namespace {

// Kept per thread, and left as it is by calls that succeed, so it means something only right after
// a failure.
thread_local uint32_t lastError = 0;

// Records the code and hands the value back, so a failing path is one return statement. EVT_HANDLE
// is named where the value is a bare 0, which would otherwise make T an int.
template <typename T>
T failWith(uint32_t err, T value) {
  lastError = err;
  return value;
}

// Null gives an empty string, which callers turn into an invalid parameter for a channel and into
// an empty bookmark for bookmark XML.
std::string narrow(const char16_t* s) { return s ? base::fromUTF16(std::u16string_view(s)) : std::string(); }

// ---- channel files ----

// The folder name of a channel: lower case (channel names are matched without regard to case),
// every byte but letters, digits, '-', '_' and '.' written %XX.
std::string channelKey(std::string_view name) {
  // "App/Op" becomes "app%2Fop": with the slash escaped, a channel stays one folder under
  // channels.
  std::string out;
  for (unsigned char c : base::toLower(name)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string channelDir(std::string_view name) { return platformFile("eventlog/channels/" + channelKey(name)); }

// A channel's settings as channel.json keeps them; the defaults are those of a new channel and of
// keys absent from the file.
struct channelConfig {
  std::string name;
  uint64_t base = 1;  // the number of the first record written after the last clear
  bool enabled = true;
  // The variant type EvtGetChannelConfigProperty reports for enabled; setChannelEnabled can store
  // another than Boolean.
  uint32_t enabledType = kEvtVarTypeBoolean;
  // Makes EvtSubscribe and EvtOpenLog fail with access denied; the configuration can still be
  // opened.
  bool denied = false;
  uint64_t clears = 0;  // how often the channel was cleared
};

std::optional<channelConfig> readConfig(std::string_view name) {
  auto text = base::readBounded(channelDir(name) + "/channel.json", 1 << 20);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  channelConfig c;
  c.name = std::string(name);
  // A file that holds no JSON object still counts as a channel, with the defaults and the name
  // asked for.
  if (ec || !v.is_object()) return c;
  auto& o = v.as_object();
  // A key of the wrong JSON type is passed over and its default stays. The stored name replaces
  // the one asked for, so it keeps the letter case the channel was created with.
  if (auto* p = o.if_contains("name"); p && p->is_string()) c.name = std::string(p->as_string());
  if (auto* p = o.if_contains("base"); p && p->is_number()) c.base = p->to_number<uint64_t>();
  if (auto* p = o.if_contains("enabled"); p && p->is_bool()) c.enabled = p->as_bool();
  if (auto* p = o.if_contains("enabled_type"); p && p->is_number()) c.enabledType = p->to_number<uint32_t>();
  if (auto* p = o.if_contains("denied"); p && p->is_bool()) c.denied = p->as_bool();
  if (auto* p = o.if_contains("clears"); p && p->is_number()) c.clears = p->to_number<uint64_t>();
  return c;
}

// Rewrites the whole file, so callers that change a setting read the config first and hold the
// channel's lock from that read to this write.
base::Status writeConfig(const channelConfig& c) {
  json::object o{{"name", c.name},     {"base", c.base},    {"enabled", c.enabled}, {"enabled_type", c.enabledType},
                 {"denied", c.denied}, {"clears", c.clears}};
  return base::writeDurable(channelDir(c.name) + "/channel.json", json::serialize(o), base::writeMode::unflushedMove,
                            0644);
}

// The channel's writers (this process, the agent's own events, the tests' writer) take this
// lock for each append, clear and setting.
class channelLock {
 public:
  explicit channelLock(std::string_view name) {
    // The lock file lies in the channel's folder, which must exist by now; that is why writers go
    // through createChannel first.
    fd_ = ::open((channelDir(name) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits until another holder lets go. The lock belongs to the open file, so two threads of one
    // process shut each other out too.
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~channelLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  channelLock(const channelLock&) = delete;
  channelLock& operator=(const channelLock&) = delete;

 private:
  int fd_ = -1;
};

// One line of records.jsonl: the fields a query tests, and the finished XML that EvtRender gives
// back, so that no query has to parse XML.
struct recordMeta {
  uint64_t id = 0;
  uint32_t eventId = 0;
  uint32_t level = 0;
  std::string provider;
  std::string xml;
};

std::optional<recordMeta> parseRecordLine(std::string_view line) {
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  recordMeta m;
  auto* id = o.if_contains("id");
  auto* xml = o.if_contains("xml");
  // The number and the XML are required; the other fields stay 0 or empty when absent.
  if (!id || !id->is_number() || !xml || !xml->is_string()) return std::nullopt;
  m.id = id->to_number<uint64_t>(ec);
  if (ec) return std::nullopt;
  m.xml = std::string(xml->as_string());
  if (auto* p = o.if_contains("event_id"); p && p->is_number()) m.eventId = p->to_number<uint32_t>(ec);
  if (auto* p = o.if_contains("level"); p && p->is_number()) m.level = p->to_number<uint32_t>(ec);
  if (auto* p = o.if_contains("provider"); p && p->is_string()) m.provider = std::string(p->as_string());
  return m;
}

// What this process has read of a channel's records file: kept by the file's identity, grown by
// what was appended since, read again whole when the file was replaced (a clear).
struct channelIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  // Bytes read so far, up to the end of the last whole line.
  off_t parsed = 0;
  uint64_t clears = 0;      // channel.json's count of clears
  uint64_t generation = 0;  // counts the clears seen
  std::vector<recordMeta> records;
};

// Guards the map and the indexes in it, and stays held through the file reads of a refresh.
base::Mutex indexMu;
// Keyed by the channel's folder path, so spellings that differ in case share one index and another
// platform root has its own.
std::map<std::string, channelIndex> indexes GUARDED_BY(indexMu);

// Brings the channel's index up to the file, under indexMu.
void refreshLocked(const std::string& name, channelIndex& ix) REQUIRES(indexMu) {
  // A clear counts in channel.json: a new records file may reuse the old one's inode number.
  auto cfg = readConfig(name);
  uint64_t clears = cfg ? cfg->clears : 0;
  // Empties the index and raises the generation by one. With parsed back at 0, the file is read
  // from its start below.
  auto restart = [&](dev_t dev, ino_t ino) {
    channelIndex fresh;
    fresh.dev = dev;
    fresh.ino = ino;
    fresh.clears = clears;
    fresh.generation = ix.generation + 1;
    ix = std::move(fresh);
  };
  std::string path = channelDir(name) + "/records.jsonl";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    // A channel not written yet stays as it is; one that had records, a file or another clear
    // count starts a new generation. After that ino is 0 and the counts agree, so repeated calls
    // do not raise it again.
    if (!ix.records.empty() || ix.ino != 0 || clears != ix.clears) restart(0, 0);
    return;
  }
  // The first file seen is adopted without a new generation, so a subscription made before the
  // first record is not reset.
  if (ix.ino == 0 && ix.records.empty() && ix.parsed == 0) {
    ix.dev = st.st_dev;
    ix.ino = st.st_ino;
    ix.clears = clears;
  } else if (st.st_dev != ix.dev || st.st_ino != ix.ino || st.st_size < ix.parsed || clears != ix.clears) {
    // One sign is enough: another device or inode, a file shorter than what was parsed, or another
    // clear count.
    restart(st.st_dev, st.st_ino);
  }
  if (st.st_size > ix.parsed) {
    // Only the bytes added since the last refresh are read: parsed 500 and size 620 give a buffer
    // of 120.
    std::string buf(size_t(st.st_size - ix.parsed), '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), ix.parsed);
    if (n > 0) {
      buf.resize(size_t(n));
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;  // a line still being written
        // A whole line that is not a valid record is left out, yet counts as parsed, so it is not
        // tried again.
        if (auto m = parseRecordLine(std::string_view(buf).substr(start, nl - start))) ix.records.push_back(*m);
        start = nl + 1;
      }
      // Moves past whole lines only. If the read gave "abc", a newline and "de", start is 4, so
      // "de" is read again next time together with its rest.
      ix.parsed += off_t(start);
    }
  }
  ::close(fd);
}

bool channelExistsOnDisk(std::string_view name) {
  struct stat st {};
  return ::stat(channelDir(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- queries: the XPath subset the agent and wevtutil are asked ----

struct queryNode {
  // How a node is judged: andOp and orOp by their kids, provider by name, field by comparing
  // EventID or Level with number through cmp.
  enum class op { any, andOp, orOp, provider, field };
  op kind = op::any;
  std::vector<queryNode> kids;
  std::string name;  // provider name, or the field ("EventID", "Level")
  std::string cmp;   // "=", "!=", "<", "<=", ">", ">="
  uint64_t number = 0;
};

queryNode nodeOf(queryNode::op kind, std::string name = {}) {
  queryNode n;
  n.kind = kind;
  n.name = std::move(name);
  return n;
}

// Recursive descent over "*" or "*[System[...]]". orExpr calls andExpr, which calls term, so "and"
// binds tighter: "EventID=1 or EventID=2 and Level<=3" reads as 1, or 2 with the level. A
// parenthesis goes back to orExpr. Each step moves pos_ past what it took, and a nullopt in one
// fails the whole query.
class queryParser {
 public:
  explicit queryParser(std::string_view s) : s_(s) {}

  std::optional<queryNode> parse() {
    skip();
    if (!eat("*")) return std::nullopt;
    skip();
    // A bare star: the default node matches every record.
    if (pos_ == s_.size()) return queryNode{};
    if (!eat("[")) return std::nullopt;
    skip();
    if (!eat("System")) return std::nullopt;
    skip();
    if (!eat("[")) return std::nullopt;
    auto e = orExpr();
    skip();
    if (!e || !eat("]")) return std::nullopt;
    skip();
    if (!eat("]")) return std::nullopt;
    skip();
    // Text left after the closing bracket makes the query invalid rather than being passed over.
    if (pos_ != s_.size()) return std::nullopt;
    return e;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool eat(std::string_view t) {
    // Blanks are not skipped here; callers use skip where blanks are allowed.
    if (s_.substr(pos_).starts_with(t)) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    skip();
    if (!s_.substr(pos_).starts_with(w)) return false;
    size_t end = pos_ + w.size();
    // Keeps "order" from being read as "or". On a mismatch only blanks have been passed, so the
    // caller can try another word.
    if (end < s_.size() && std::isalnum(static_cast<unsigned char>(s_[end]))) return false;
    pos_ = end;
    return true;
  }
  std::optional<queryNode> orExpr() {
    auto first = andExpr();
    if (!first) return std::nullopt;
    queryNode n = nodeOf(queryNode::op::orOp);
    n.kids.push_back(std::move(*first));
    while (word("or")) {
      auto next = andExpr();
      if (!next) return std::nullopt;
      n.kids.push_back(std::move(*next));
    }
    // A single operand is returned itself, so a plain "Level=2" gets no or node around it; andExpr
    // does the same.
    if (n.kids.size() == 1) return std::move(n.kids[0]);
    return n;
  }
  std::optional<queryNode> andExpr() {
    auto first = term();
    if (!first) return std::nullopt;
    queryNode n = nodeOf(queryNode::op::andOp);
    n.kids.push_back(std::move(*first));
    while (word("and")) {
      auto next = term();
      if (!next) return std::nullopt;
      n.kids.push_back(std::move(*next));
    }
    if (n.kids.size() == 1) return std::move(n.kids[0]);
    return n;
  }
  std::optional<queryNode> term() {
    skip();
    if (eat("(")) {
      auto e = orExpr();
      skip();
      if (!e || !eat(")")) return std::nullopt;
      return e;
    }
    // Taken as one literal, so no blanks are allowed from Provider to the equals sign.
    if (eat("Provider[@Name=")) {
      skip();
      if (!eat("'")) return std::nullopt;
      size_t end = s_.find('\'', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      queryNode n = nodeOf(queryNode::op::provider, std::string(s_.substr(pos_, end - pos_)));
      pos_ = end + 1;
      skip();
      if (!eat("]")) return std::nullopt;
      return n;
    }
    for (std::string_view f : {"EventID", "Level"}) {
      if (!word(f)) continue;
      skip();
      queryNode n = nodeOf(queryNode::op::field, std::string(f));
      // The two-character signs come first: with "<" tried before "<=", "Level<=3" would leave
      // "=3" where a digit is due, and fail.
      for (std::string_view c : {"<=", ">=", "!=", "=", "<", ">"})
        if (eat(c)) {
          n.cmp = std::string(c);
          break;
        }
      if (n.cmp.empty()) return std::nullopt;
      skip();
      size_t start = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // At most 19 digits: the largest such number, 9999999999999999999, is below 2^64 (about
      // 1.8e19), so stoull cannot overflow.
      if (start == pos_ || pos_ - start > 19) return std::nullopt;
      n.number = std::stoull(std::string(s_.substr(start, pos_ - start)));
      return n;
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Walks the tree for one record; all_of and any_of stop at the first child that settles the
// answer.
bool matches(const queryNode& q, const recordMeta& r) {
  switch (q.kind) {
    case queryNode::op::any:
      return true;
    case queryNode::op::andOp:
      return std::all_of(q.kids.begin(), q.kids.end(), [&](const queryNode& k) { return matches(k, r); });
    case queryNode::op::orOp:
      return std::any_of(q.kids.begin(), q.kids.end(), [&](const queryNode& k) { return matches(k, r); });
    case queryNode::op::provider:
      return r.provider == q.name;
    case queryNode::op::field: {
      uint64_t v = q.name == "EventID" ? r.eventId : r.level;
      if (q.cmp == "=") return v == q.number;
      if (q.cmp == "!=") return v != q.number;
      if (q.cmp == "<") return v < q.number;
      if (q.cmp == "<=") return v <= q.number;
      if (q.cmp == ">") return v > q.number;
      // Only ">=" is left, as the parser lets no other sign through.
      return v >= q.number;
    }
  }
  return false;
}

// ---- handles ----

struct subscriptionObj {
  std::string channel;  // as given
  queryNode query;
  uint64_t position = 0;  // records up to this number were looked at
  // The index generation that position belongs to; when the index has moved on, EvtNext starts
  // again from 0.
  uint64_t generation = 0;
  std::shared_ptr<autoResetEvent> signal;
};
// A copy of the record, so the handle still renders after the channel is cleared.
struct eventObj {
  std::string channel;
  uint64_t recordId = 0;
  std::string xml;
};
struct bookmarkObj {
  std::string channel;
  uint64_t recordId = 0;  // 0: empty
};
struct logObj {
  std::string channel;
};
// Holds just the name, so each property read goes to channel.json and sees the settings of that
// moment.
struct configObj {
  std::string channel;
};
using handleObj = std::variant<std::shared_ptr<subscriptionObj>, eventObj, bookmarkObj, logObj, configObj>;

base::Mutex handleMu;
std::map<EVT_HANDLE, handleObj> handles GUARDED_BY(handleMu);
// Counts up from 0x1000; 0 is kept free as the failure answer of the functions that return
// handles.
EVT_HANDLE nextHandle GUARDED_BY(handleMu) = 0x1000;
// Codes EvtNext is to fail with, by channel key, filled by failEvtNext and used up from the front.
std::map<std::string, std::vector<uint32_t>> nextFailures GUARDED_BY(handleMu);

EVT_HANDLE addHandle(handleObj obj) {
  base::mutexLock g(handleMu);
  EVT_HANDLE h = nextHandle++;
  handles.emplace(h, std::move(obj));
  return h;
}

// Copies the object out, so callers work on it without handleMu. For a subscription the copy is a
// shared pointer: callers share one position, and the object outlives an EvtClose by another
// thread. A handle of another kind answers nullopt, as an unknown one does.
template <typename T>
std::optional<T> getHandle(EVT_HANDLE h) {
  base::mutexLock g(handleMu);
  auto it = handles.find(h);
  if (it == handles.end()) return std::nullopt;
  if (auto* p = std::get_if<T>(&it->second)) return *p;
  return std::nullopt;
}

std::atomic<base::clockSource*> eventClock{nullptr};

base::Time clockNow() {
  base::clockSource* c = eventClock.load();
  return c ? c->now() : base::clockSource::real().now();
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Quotes are
// escaped only for attributes.
std::string xmlEscape(std::string_view s, bool attr) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += attr ? "&apos;" : "'";
        break;
      case '"':
        out += attr ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The bookmark XML as EvtRender writes it.
std::string bookmarkXml(const bookmarkObj& b) {
  if (b.recordId == 0) return "<BookmarkList>\r\n</BookmarkList>";
  return fmt::format("<BookmarkList>\r\n  <Bookmark Channel='{}' RecordId='{}' IsCurrent='true'/>\r\n</BookmarkList>",
                     xmlEscape(b.channel, true), b.recordId);
}

bool writeVariant(uint32_t bufferSize, EVT_VARIANT* buffer, uint32_t* used, uint32_t type, uint64_t value) {
  // The size is reported before the buffer is checked, so a caller can ask with no buffer and come
  // back with one that fits.
  if (used) *used = sizeof(EVT_VARIANT);
  if (bufferSize < sizeof(EVT_VARIANT) || !buffer) return failWith(kErrorInsufficientBuffer, false);
  // Zeroes the whole variant, so no stale bytes stay beside the value set below.
  std::memset(buffer, 0, sizeof(EVT_VARIANT));
  buffer->Type = type;
  if (type == kEvtVarTypeBoolean)
    buffer->BooleanVal = value ? 1 : 0;
  else
    buffer->UInt64Val = value;
  return true;
}

// The channel's oldest record number and count (0, 0 when empty).
std::pair<uint64_t, uint64_t> logInfo(const std::string& channel) {
  base::mutexLock g(indexMu);
  auto& ix = indexes[channelDir(channel)];
  refreshLocked(channel, ix);
  if (ix.records.empty()) return {0, 0};
  return {ix.records.front().id, ix.records.size()};
}

}  // namespace

uint32_t GetLastError() { return lastError; }

// The first check that fails sets the code and gives handle 0: parameters, channel, access, query,
// then the start point. The handle is made last, so a failure leaves nothing to close.
EVT_HANDLE EvtSubscribe(EVT_HANDLE, std::shared_ptr<autoResetEvent> signalEvent, const char16_t* channelPath,
                        const char16_t* query, EVT_HANDLE bookmark, void*, void*, uint32_t flags) {
  std::string channel = narrow(channelPath);
  if (!signalEvent || channel.empty()) return failWith<EVT_HANDLE>(kErrorInvalidParameter, 0);
  auto cfg = channelExistsOnDisk(channel) ? readConfig(channel) : std::nullopt;
  if (!cfg) return failWith<EVT_HANDLE>(kErrorEvtChannelNotFound, 0);
  if (cfg->denied) return failWith<EVT_HANDLE>(kErrorAccessDenied, 0);
  std::string q = query ? narrow(query) : "*";
  auto parsed = queryParser(q).parse();
  if (!parsed) return failWith<EVT_HANDLE>(kErrorEvtInvalidQuery, 0);
  auto sub = std::make_shared<subscriptionObj>();
  sub->channel = channel;
  sub->query = std::move(*parsed);
  sub->signal = std::move(signalEvent);
  uint64_t oldest = 0, newest = 0;
  {
    // The numbers and the generation are taken under one lock, so they describe the same state of
    // the index.
    base::mutexLock g(indexMu);
    auto& ix = indexes[channelDir(channel)];
    refreshLocked(channel, ix);
    sub->generation = ix.generation;
    if (!ix.records.empty()) {
      oldest = ix.records.front().id;
      newest = ix.records.back().id;
    }
  }
  // The low 16 bits choose the start; the strict flag lies above them and is tested apart.
  switch (flags & 0xFFFF) {
    case kEvtSubscribeToFutureEvents:
      // Records up to newest count as seen. In an empty channel that is 0, so its first record is
      // still delivered.
      sub->position = newest;
      break;
    case kEvtSubscribeStartAtOldestRecord:
      sub->position = 0;
      break;
    case kEvtSubscribeStartAfterBookmark: {
      auto bm = getHandle<bookmarkObj>(bookmark);
      if (!bm) return failWith<EVT_HANDLE>(kErrorInvalidParameter, 0);
      // The bookmark counts only when it names this channel and its number lies within the records
      // kept. With records 10 to 20, bookmark 15 goes on at 16; bookmark 5 fails with not found
      // under the strict flag and otherwise starts at the oldest.
      bool present = bm->recordId != 0 && base::toLower(bm->channel) == base::toLower(channel) &&
                     bm->recordId >= oldest && bm->recordId <= newest && newest != 0;
      if ((flags & kEvtSubscribeStrict) && !present) return failWith<EVT_HANDLE>(kErrorNotFound, 0);
      sub->position = present ? bm->recordId : 0;
      break;
    }
    default:
      return failWith<EVT_HANDLE>(kErrorInvalidParameter, 0);
  }
  // Records already waiting must set the signal here, since appendEvent signals only for new ones.
  // The query is not consulted, so EvtNext may still find no match.
  if (newest > sub->position) sub->signal->set();
  return addHandle(sub);
}

// Takes up to eventsSize matching records after the position and gives each its own handle, which
// stays in the table until EvtClose.
bool EvtNext(EVT_HANDLE resultSet, uint32_t eventsSize, EVT_HANDLE* events, uint32_t, uint32_t, uint32_t* returned) {
  if (returned) *returned = 0;
  auto sub = getHandle<std::shared_ptr<subscriptionObj>>(resultSet);
  if (!sub) return failWith(kErrorInvalidHandle, false);
  if (eventsSize == 0 || !events) return failWith(kErrorInvalidParameter, false);
  {
    // A queued code is used before the records are looked at, so the forced failure leaves the
    // position alone and loses no event. A 0 is used up too, but lets the call go on.
    base::mutexLock g(handleMu);
    auto it = nextFailures.find(channelKey((*sub)->channel));
    if (it != nextFailures.end() && !it->second.empty()) {
      uint32_t err = it->second.front();
      it->second.erase(it->second.begin());
      if (err != 0) return failWith(err, false);
    }
  }
  subscriptionObj& s = **sub;
  std::vector<eventObj> found;
  {
    base::mutexLock g(indexMu);
    auto& ix = indexes[channelDir(s.channel)];
    refreshLocked(s.channel, ix);
    // A cleared log starts again: every record of the new one is new to the subscription.
    if (ix.generation != s.generation) {
      s.generation = ix.generation;
      s.position = 0;
    }
    // Finds the first record numbered above the position, which relies on the numbers rising
    // through the index.
    auto it = std::upper_bound(ix.records.begin(), ix.records.end(), s.position,
                               [](uint64_t v, const recordMeta& r) { return v < r.id; });
    for (; it != ix.records.end() && found.size() < eventsSize; ++it) {
      // The position also moves past records that do not match, so they are not tested again. From
      // position 5 with records 6 to 10, room for two and matches at 7 and 9, it stops at 9 and
      // the next call begins at 10.
      s.position = it->id;
      if (matches(s.query, *it)) found.push_back(eventObj{s.channel, it->id, it->xml});
    }
  }
  // The normal end of a caller's loop; the position has already moved past the records tested.
  if (found.empty()) return failWith(kErrorNoMoreItems, false);
  // Done after indexMu is released, as addHandle takes handleMu.
  for (size_t i = 0; i < found.size(); ++i) events[i] = addHandle(std::move(found[i]));
  if (returned) *returned = uint32_t(found.size());
  return true;
}

// Closing a subscription also ends its signals, since appendEvent finds them through this table.
bool EvtClose(EVT_HANDLE object) {
  base::mutexLock g(handleMu);
  if (handles.erase(object) == 0) return failWith(kErrorInvalidHandle, false);
  return true;
}

bool EvtRender(EVT_HANDLE, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize, void* buffer, uint32_t* bufferUsed,
               uint32_t* propertyCount) {
  std::string text;
  // The flag and the kind of handle must agree: an event handle with the bookmark flag is an
  // invalid handle.
  if (flags == kEvtRenderEventXml) {
    auto e = getHandle<eventObj>(fragment);
    if (!e) return failWith(kErrorInvalidHandle, false);
    text = e->xml;
  } else if (flags == kEvtRenderBookmark) {
    auto b = getHandle<bookmarkObj>(fragment);
    if (!b) return failWith(kErrorInvalidHandle, false);
    text = bookmarkXml(*b);
  } else {
    return failWith(kErrorInvalidParameter, false);
  }
  std::u16string w = base::toUTF16(text);
  w.push_back(u'\0');
  // Counted in bytes with the closing zero unit: "abc" needs (3 + 1) * 2 = 8.
  auto need = uint32_t(w.size() * sizeof(char16_t));
  // Set before the size check, so a first call with no buffer learns how much to allocate.
  if (bufferUsed) *bufferUsed = need;
  if (propertyCount) *propertyCount = 0;
  if (bufferSize < need || !buffer) return failWith(kErrorInsufficientBuffer, false);
  std::memcpy(buffer, w.data(), need);
  return true;
}

// Null or empty XML gives an empty bookmark with number 0, which EvtUpdateBookmark can fill later.
// Other text is searched for the two attributes in single quotes, the form bookmarkXml writes.
EVT_HANDLE EvtCreateBookmark(const char16_t* bookmarkXml) {
  bookmarkObj b;
  std::string xml = narrow(bookmarkXml);
  if (!xml.empty()) {
    // One Bookmark element with the channel and the record number.
    size_t c = xml.find("Channel='");
    size_t r = xml.find("RecordId='");
    if (xml.find("<BookmarkList") == std::string::npos || c == std::string::npos || r == std::string::npos)
      return failWith<EVT_HANDLE>(kErrorInvalidData, 0);
    // 9 and 10 are the lengths of "Channel='" and "RecordId='", so the values start right after
    // their opening quotes.
    size_t ce = xml.find('\'', c + 9), re = xml.find('\'', r + 10);
    if (ce == std::string::npos || re == std::string::npos) return failWith<EVT_HANDLE>(kErrorInvalidData, 0);
    b.channel = xml.substr(c + 9, ce - c - 9);
    std::string num = xml.substr(r + 10, re - r - 10);
    if (num.empty() || num.size() > 19 || !std::all_of(num.begin(), num.end(), ::isdigit))
      return failWith<EVT_HANDLE>(kErrorInvalidData, 0);
    b.recordId = std::stoull(num);
  }
  return addHandle(b);
}

bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) {
  // Looked up before the lock, as getHandle takes handleMu itself. The bookmark is then changed in
  // the table, because getHandle would give only a copy.
  auto e = getHandle<eventObj>(event);
  base::mutexLock g(handleMu);
  auto it = handles.find(bookmark);
  if (!e || it == handles.end() || !std::holds_alternative<bookmarkObj>(it->second))
    return failWith(kErrorInvalidHandle, false);
  it->second = bookmarkObj{e->channel, e->recordId};
  return true;
}

EVT_HANDLE EvtOpenLog(EVT_HANDLE, const char16_t* path, uint32_t flags) {
  std::string channel = narrow(path);
  if (flags != kEvtOpenChannelPath || channel.empty()) return failWith<EVT_HANDLE>(kErrorInvalidParameter, 0);
  auto cfg = channelExistsOnDisk(channel) ? readConfig(channel) : std::nullopt;
  if (!cfg) return failWith<EVT_HANDLE>(kErrorEvtChannelNotFound, 0);
  if (cfg->denied) return failWith<EVT_HANDLE>(kErrorAccessDenied, 0);
  return addHandle(logObj{channel});
}

bool EvtGetLogInfo(EVT_HANDLE log, uint32_t propertyId, uint32_t bufferSize, EVT_VARIANT* buffer,
                   uint32_t* bufferUsed) {
  auto l = getHandle<logObj>(log);
  if (!l) return failWith(kErrorInvalidHandle, false);
  // Each call refreshes the index, so an oldest number and a count asked one after the other may
  // come from different states of the log.
  auto [oldest, count] = logInfo(l->channel);
  if (propertyId == kEvtLogOldestRecordNumber)
    return writeVariant(bufferSize, buffer, bufferUsed, kEvtVarTypeUInt64, oldest);
  if (propertyId == kEvtLogNumberOfLogRecords)
    return writeVariant(bufferSize, buffer, bufferUsed, kEvtVarTypeUInt64, count);
  return failWith(kErrorInvalidParameter, false);
}

EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE, const char16_t* channelPath, uint32_t flags) {
  std::string channel = narrow(channelPath);
  if (flags != 0 || channel.empty()) return failWith<EVT_HANDLE>(kErrorInvalidParameter, 0);
  // Neither the denied setting nor channel.json is looked at here; a config that cannot be read
  // shows at the property call.
  if (!channelExistsOnDisk(channel)) return failWith<EVT_HANDLE>(kErrorEvtChannelNotFound, 0);
  return addHandle(configObj{channel});
}

bool EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, uint32_t propertyId, uint32_t flags, uint32_t bufferSize,
                                 EVT_VARIANT* buffer, uint32_t* bufferUsed) {
  auto c = getHandle<configObj>(channelConfig);
  if (!c) return failWith(kErrorInvalidHandle, false);
  if (propertyId != kEvtChannelConfigEnabled || flags != 0) return failWith(kErrorInvalidParameter, false);
  auto cfg = readConfig(c->channel);
  if (!cfg) return failWith(kErrorEvtChannelNotFound, false);
  // The type comes from the file, so a caller has to check Type before it takes BooleanVal.
  return writeVariant(bufferSize, buffer, bufferUsed, cfg->enabledType, cfg->enabled ? 1 : 0);
}

// ---- writing channels ----

std::string eventXml(const std::string& channel, uint64_t recordId, const eventRecord& r, base::Time at) {
  std::string x = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  x += fmt::format("<Provider Name='{}'/>", xmlEscape(r.provider, true));
  x += fmt::format("<EventID>{}</EventID><Version>0</Version><Level>{}</Level><Task>{}</Task><Opcode>{}</Opcode>",
                   r.eventId, r.level, r.task, r.opcode);
  x += fmt::format("<Keywords>{}</Keywords>", xmlEscape(r.keywords, false));
  // Windows writes seven digits of the fraction.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() % 1'000'000'000;
  // A time before 1970 can leave a negative remainder; adding a second turns -100 into
  // 999,999,900, printed as 9999999.
  if (ns < 0) ns += 1'000'000'000;
  std::string whole = base::rfc3339(at);
  // The last character of the rfc3339 text is cut so that the fraction can go before the Z:
  // 123,456,789 ns gives ".1234567Z".
  x += fmt::format("<TimeCreated SystemTime='{}.{:07d}Z'/>", whole.substr(0, whole.size() - 1), ns / 100);
  x += fmt::format("<EventRecordID>{}</EventRecordID><Correlation/>", recordId);
  x += fmt::format("<Execution ProcessID='{}' ThreadID='{}'/>", r.processId, r.processId + 4);
  x += fmt::format("<Channel>{}</Channel><Computer>{}</Computer>", xmlEscape(channel, false),
                   xmlEscape(r.computer, false));
  x += r.userSid.empty() ? "<Security/>" : fmt::format("<Security UserID='{}'/>", xmlEscape(r.userSid, true));
  x += "</System>";
  // userData is markup already and goes in as it stands; when it is there, data and binary are not
  // written.
  if (!r.userData.empty()) {
    x += "<UserData>" + r.userData + "</UserData>";
  } else if (!r.data.empty() || !r.binary.empty()) {
    x += "<EventData>";
    for (const auto& [name, value] : r.data) {
      if (name.empty())
        x += "<Data>" + xmlEscape(value, false) + "</Data>";
      else
        x += fmt::format("<Data Name='{}'>{}</Data>", xmlEscape(name, true), xmlEscape(value, false));
    }
    if (!r.binary.empty()) x += "<Binary>" + r.binary + "</Binary>";
    x += "</EventData>";
  }
  x += "</Event>";
  return x;
}

// Makes the folder first, as the lock file lies in it, and looks for channel.json only under the
// lock, so of two creators the second keeps the settings of the first. An existing channel is left
// as it is.
base::Status createChannel(const std::string& channel) {
  auto dir = platformDir("eventlog/channels/" + channelKey(channel));
  if (!dir) return base::fail(dir.error());
  channelLock lock(channel);
  struct stat st {};
  if (::stat((*dir + "/channel.json").c_str(), &st) == 0) return base::ok();
  channelConfig c;
  c.name = channel;
  return writeConfig(c);
}

base::Result<uint64_t> appendEvent(const std::string& channel, const eventRecord& r) {
  // createChannel takes and releases the lock itself, so it must run before the lock below: each
  // channelLock opens the file anew, and a second one on the same channel would wait for the first
  // for ever.
  if (auto s = createChannel(channel); !s) return base::fail(s.error());
  uint64_t id = 0;
  {
    // Held from the choice of the number to the end of the write, so that two writers do not give
    // out the same one.
    channelLock lock(channel);
    auto cfg = readConfig(channel);
    {
      base::mutexLock g(indexMu);
      auto& ix = indexes[channelDir(channel)];
      refreshLocked(channel, ix);
      // One above the last record, so 41 gives 42; in an empty log the config's base, which a
      // clear may have set.
      id = ix.records.empty() ? (cfg ? cfg->base : 1) : ix.records.back().id + 1;
    }
    // The XML carries the channel's stored name, not the caller's spelling.
    std::string name = cfg ? cfg->name : channel;
    json::object line{{"id", id},
                      {"event_id", r.eventId},
                      {"level", r.level},
                      {"provider", r.provider},
                      {"xml", eventXml(name, id, r, r.time ? *r.time : clockNow())}};
    std::string text = json::serialize(line) + "\n";
    std::string path = channelDir(channel) + "/records.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail(base::Error::path("open", path, errno));
    // The line and its newline go out in one write; a reader that sees only part of it leaves it
    // for its next refresh.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!ok) return base::fail(base::Error::path("write", path, EIO));
  }
  // The subscriptions of this process hear of it at once; those of others at their next pass.
  std::vector<std::shared_ptr<autoResetEvent>> wake;
  {
    base::mutexLock g(handleMu);
    std::string key = channelKey(channel);
    for (auto& [h, obj] : handles)
      if (auto* s = std::get_if<std::shared_ptr<subscriptionObj>>(&obj); s && channelKey((*s)->channel) == key)
        wake.push_back((*s)->signal);
  }
  // Set after handleMu is released, so a woken thread does not run straight into that lock. The
  // shared pointers keep the signals alive if a subscription is closed meanwhile.
  for (auto& w : wake) w->set();
  return id;
}

base::Status clearChannel(const std::string& channel, bool keepNumbers) {
  if (auto s = createChannel(channel); !s) return s;
  channelLock lock(channel);
  auto cfg = readConfig(channel);
  if (!cfg) return base::fail("clear " + channel + ": the channel cannot be read");
  uint64_t next = 1;
  // With keepNumbers the numbering goes on: a last record 41 makes the base 42, and an already
  // empty log keeps its base. Without it the next record is 1 again.
  if (keepNumbers) {
    base::mutexLock g(indexMu);
    auto& ix = indexes[channelDir(channel)];
    refreshLocked(channel, ix);
    next = ix.records.empty() ? cfg->base : ix.records.back().id + 1;
  }
  cfg->base = next;
  ++cfg->clears;
  if (auto s = writeConfig(*cfg); !s) return s;
  // A new file: readers tell the clear by its identity.
  return base::writeDurable(channelDir(channel) + "/records.jsonl", "", base::writeMode::unflushedMove, 0644, {},
                            base::leftover::replace);
}

base::Status setChannelEnabled(const std::string& channel, bool enabled, uint32_t variantType) {
  if (auto s = createChannel(channel); !s) return s;
  // Spans the read and the write, so a clear or another setting made meanwhile is not overwritten
  // with old values.
  channelLock lock(channel);
  auto cfg = readConfig(channel);
  if (!cfg) return base::fail("channel " + channel + " cannot be read");
  cfg->enabled = enabled;
  cfg->enabledType = variantType;
  return writeConfig(*cfg);
}

base::Status setChannelDenied(const std::string& channel, bool denied) {
  if (auto s = createChannel(channel); !s) return s;
  channelLock lock(channel);
  auto cfg = readConfig(channel);
  if (!cfg) return base::fail("channel " + channel + " cannot be read");
  // Takes effect at the next EvtSubscribe or EvtOpenLog; handles already open are not checked
  // again.
  cfg->denied = denied;
  return writeConfig(*cfg);
}

// Replaces what is left of an earlier list. With the codes 0 and 5, the next EvtNext on the
// channel works as usual and the one after it fails with 5.
void failEvtNext(const std::string& channel, std::vector<uint32_t> errors) {
  base::mutexLock g(handleMu);
  nextFailures[channelKey(channel)] = std::move(errors);
}

// Null goes back to the real clock. Only the pointer is kept, so the clock must outlive its use
// here; events that carry their own time do not ask it.
void setEventLogClock(base::clockSource* clock) { eventClock.store(clock); }

// Gives copies in file order, so the list stays as it was when a later refresh changes the index.
std::vector<std::pair<uint64_t, std::string>> channelRecords(const std::string& channel) {
  std::vector<std::pair<uint64_t, std::string>> out;
  base::mutexLock g(indexMu);
  auto& ix = indexes[channelDir(channel)];
  refreshLocked(channel, ix);
  for (const auto& r : ix.records) out.emplace_back(r.id, r.xml);
  return out;
}

}  // namespace halvarine::platform
