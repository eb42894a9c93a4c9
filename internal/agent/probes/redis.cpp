/*
 * Talks to a Redis server on loopback, turning its replies into masked rows or fields for the
 * agent. A caller opens one redisConn, writes commands framed by redisCommand, then reads replies
 * in the order sent through a single redisReader, which holds both the buffered bytes and the
 * remaining byte budget. runRedisInfo checks the port, has readRedisInfo collect a field map,
 * derives the revision from the raw stable fields and masks the row it reports. queryRedis logs in
 * when an account is held, sends one command and shapes the reply with redisRows. Its words are
 * expected to have passed redisCommandCheck first, which is where the read-only list is enforced.
 */
#include "internal/agent/probes/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal/agent/osquery/osqueryservices.h"
#include "internal/agent/probes/runner.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Counts the line ending too, and holds for a line that spans several buffer fills.
constexpr size_t kMostLine = 4096;
constexpr size_t kBulkChunk = 65'536;
// Applies to each array by itself, so a nested reply may hold more elements in total; the byte
// budget bounds the whole.
constexpr int64_t kMostArray = 1024;
// Both the ceiling and the fallback for the probe's budget, see runRedisInfo.
constexpr int64_t kMostInfoBytes = 1'048'576;
constexpr base::duration kDefaultInfoTime = 5s;

// One permitted command: its upper-case words, and how many arguments may follow them.
struct readCommand {
  std::string_view words;
  size_t most;
};
// Compared as whole commands, so CONFIG GET being here does not let CONFIG SET through. A new
// entry also needs a look at redisRows, which picks the row shape from the first word alone.
constexpr readCommand kRedisReadCommands[] = {
    {"INFO", 1},        {"CONFIG GET", 1},  {"ACL LIST", 0}, {"ACL LOG", 1},        {"MODULE LIST", 0},
    {"SLOWLOG GET", 1}, {"CLIENT LIST", 0}, {"DBSIZE", 0},   {"LATENCY LATEST", 0},
};

// readRedisInfo sends one CONFIG GET for each name and walks this same list again to read the
// replies, so the order ties a reply to its name. A name added here also becomes a "config."
// field, which counts towards the revision.
constexpr std::string_view kRedisInfoConfigNames[] = {
    "protected-mode",
    "bind",
    "port",
    "requirepass",
    "masterauth",
    "maxmemory",
    "maxmemory-policy",
    "enable-debug-command",
    "enable-module-command",
    "enable-protected-configs",
    "dir",
    "dbfilename",
    "appendonly",
    "save",
    "aclfile",
    "tls-port",
    "logfile",
    "replicaof",
};

// These are hidden whatever the general secret-name check says: masked whole in maskRedisRow, and
// shown as "(set)" in redisRows.
constexpr std::string_view kRedisSecretConfigs[] = {"requirepass", "masterauth"};

// INFO names that are not listed still reach the reported row but leave the revision alone. Keep
// values that move by themselves, such as counters and uptimes, out of this list, or the revision
// would change on each run.
constexpr std::string_view kRedisStableKeys[] = {
    "redis_version", "valkey_version",  "server_name", "redis_mode",   "os",          "executable",
    "config_file",   "tcp_port",        "role",        "master_host",  "master_port", "module",
    "auth_required", "config_readable", "info_error",  "config_error",
};

bool secretConfig(std::string_view name) {
  return std::find(std::begin(kRedisSecretConfigs), std::end(kRedisSecretConfigs), name) !=
         std::end(kRedisSecretConfigs);
}

// Built once on first use and shared from then on. The star lets a pattern such as maxmemory* pass
// as an argument, while quotes and control bytes do not.
const RE2& plainName() {
  static const RE2 re("^[A-Za-z0-9_.*-]{1,64}$");
  return re;
}

// Has no anchors because GlobalReplace looks for the hash inside a longer text, such as one user's
// line of ACL LIST.
const RE2& passwordHash() {
  static const RE2 re("#[0-9a-f]{64}");
  return re;
}

// Strict whole number for reply lengths: no plus sign, no spaces, and a lone "-" is refused.
std::optional<int64_t> decimal(std::string_view s) {
  // Eighteen digits stay below the int64_t maximum of about 9.22e18, so the sum below cannot
  // overflow and needs no check for it.
  if (s.empty() || s.size() > 18) return std::nullopt;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A whole decimal port from 1 to 65535, leading zeros dropped; none otherwise.
std::optional<std::string> portText(std::string_view p) {
  // Eight digits give at most 99,999,999, which fits an int. Leading zeros pass within that
  // length: "006379" comes back as "6379".
  if (p.empty() || p.size() > 8) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return std::to_string(v);
}

const base::Error& errEOF() {
  static const base::Error e("EOF");
  return e;
}

// The text with every invalid UTF-8 sequence left out.
std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A
    // stray continuation byte gives 0 and is dropped.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Lead and continuation bits alone would let through overlong forms, so the full validator
    // decides on multi-byte sequences.
    if (ok && n > 1) ok = base::validUTF8(s.substr(i, n));
    if (!ok) {
      // Only one byte is skipped, so a good character right after a broken lead survives: the
      // bytes C3 41 give "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// One TCP connection to 127.0.0.1 within a time limit: every wait is bounded by its deadline and
// the caller's context, and the limit's context ends with the connection.
class redisConn {
 public:
  // Delegates so that the timeout context and the plain deadline come from the same limit. The
  // limit covers the whole connection, not each call: connecting, writing and reading all draw on
  // it.
  redisConn(const base::context& parent, base::duration limit)
      : redisConn(base::context::withTimeout(parent, limit), base::clockSource::real().now() + limit) {}
  ~redisConn() {
    if (fd_ >= 0) ::close(fd_);
    cancel_();
  }
  redisConn(const redisConn&) = delete;
  redisConn& operator=(const redisConn&) = delete;

  base::Status dial(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return base::fail(base::Error::sys(errno, "socket: " + base::errnoText(errno)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so connect normally reports EINPROGRESS and the outcome arrives
    // later; an immediate success is accepted too.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return base::ok();
    if (errno != EINPROGRESS) return base::fail(base::Error::sys(errno, "dial tcp: " + base::errnoText(errno)));
    if (auto st = waitFor(POLLOUT); !st) return st;
    // Being writable only means the attempt has ended. SO_ERROR tells how, and its errno is kept
    // because callers turn ECONNREFUSED into "not_found".
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::fail(base::Error::sys(err, "dial tcp: " + base::errnoText(err)));
    return base::ok();
  }
  // The limit ran out (not the caller's context).
  bool timedOut() const {
    auto e = ctx_.err();
    // waitFor can give up on the deadline before the context reports its own end, so the clock is
    // asked as well.
    return (e && e->is(base::errDeadlineExceeded())) || base::clockSource::real().now() > deadline_;
  }
  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a connection closed by the server come back as an EPIPE error instead
      // of a SIGPIPE, whose default action ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return base::fail(base::Error::sys(errno, base::errnoText(errno)));
      if (auto st = waitFor(POLLOUT); !st) return st;
    }
    return base::ok();
  }
  base::Result<size_t> read(char* buf, size_t n) {
    while (true) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      // End of stream has to be an error: redisSource promises at least one byte, and
      // redisReader::line would loop without end on a successful read of zero.
      if (got == 0) return base::fail(errEOF());
      if (errno != EAGAIN && errno != EINTR) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
      if (auto st = waitFor(POLLIN); !st) return base::fail(st.error());
    }
  }

 private:
  // Waits until the socket is ready for the events, the context ends or the deadline passes. A
  // socket error or hang-up also wakes poll and counts as ready; the send or recv that follows
  // then reports it.
  base::Status waitFor(short events) {
    while (true) {
      if (auto e = ctx_.err()) return base::fail(*e);
      auto left = deadline_ - base::clockSource::real().now();
      if (left <= base::duration::zero()) return base::fail(base::Error::sys(ETIMEDOUT, "i/o timeout"));
      // Short slices let a cancelled context be noticed within about a tenth of a second, since
      // poll itself knows nothing of the context.
      auto slice = std::min<base::duration>(left, 100ms);
      pollfd p{fd_, events, 0};
      // The cast rounds down, so 0.4 ms left would become a timeout of 0 and spin; the added
      // millisecond prevents that.
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
      if (r > 0) return base::ok();
      if (r < 0 && errno != EINTR) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
    }
  }
  redisConn(std::pair<base::context, base::cancelFn> limited, base::Time deadline)
      : ctx_(std::move(limited.first)), cancel_(std::move(limited.second)), deadline_(deadline) {}

  base::context ctx_;
  base::cancelFn cancel_;
  base::Time deadline_;
  // Stays -1 until socket() succeeds, which is how the destructor knows whether there is something
  // to close.
  int fd_ = -1;
};

// The elements of an array reply taken in pairs.
template <typename Fn>
void pairs(const redisReply& r, Fn fn) {
  // Written as i + 1 < size so that an empty array does not wrap around; an odd last element is
  // ignored, so five elements give two pairs.
  for (size_t i = 0; i + 1 < r.arr.size(); i += 2) fn(r.arr[i], r.arr[i + 1]);
}

}  // namespace

// One shared value, so that callers can tell with is() a spent budget from a network failure.
const base::Error& errOutputQuota() {
  static const base::Error e("output quota exceeded");
  return e;
}

// Shortens the request to what is left: with 100 left, a request for 4096 asks the source for 100.
// The error comes only on a read after the budget reaches zero, so bytes already buffered can
// still be used up.
base::Result<size_t> quotaReader::Read(char* buf, size_t n) {
  if (left <= 0) return base::fail(errOutputQuota());
  n = std::min<size_t>(n, static_cast<size_t>(left));
  auto got = r(buf, n);
  if (got) left -= static_cast<int64_t>(*got);
  return got;
}

// Call only when pos_ equals end_, because it overwrites the buffer from the start. On failure the
// positions stay as they were and the buffer still counts as used up.
base::Status redisReader::fill() {
  auto got = q_.Read(buf_, sizeof buf_);
  if (!got) return base::fail(got.error());
  pos_ = 0;
  end_ = *got;
  return base::ok();
}

base::Result<std::string> redisReader::line() {
  std::string out;
  while (true) {
    if (pos_ == end_) {
      if (auto st = fill(); !st) return base::fail(st.error());
    }
    const char* from = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
    // Takes up to and including the line feed, or the rest of the buffer when the line goes on
    // into the next fill.
    size_t take = nl ? static_cast<size_t>(nl - from) + 1 : end_ - pos_;
    if (out.size() + take > kMostLine) return base::fail("reply line too long");
    out.append(from, take);
    pos_ += take;
    if (nl) break;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Appends to out and does not clear it, which lets the bulk reader collect its content over
// several calls. After a failure out may hold part of the bytes.
base::Status redisReader::full(std::string& out, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (auto st = fill(); !st) return st;
    }
    size_t take = std::min(n, end_ - pos_);
    out.append(buf_ + pos_, take);
    pos_ += take;
    n -= take;
  }
  return base::ok();
}

// Frames the words as an array of bulk strings: {"DBSIZE"} becomes *1, $6, DBSIZE, each ended by
// CR LF. Lengths are byte counts, so a password with spaces or line breaks remains one word.
std::string redisCommand(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

base::Result<std::string> readRedisLine(redisReader& r) { return r.line(); }

// Reads one complete reply, calling itself for array elements. After a failed read the position in
// the stream is unknown, so the connection must not be used for further replies. The caller starts
// at depth 0; maxDepth 0 allows a flat array, and 3 allows four levels.
base::Result<redisReply> readRedisReplyMax(redisReader& r, int depth, int maxDepth) {
  auto line = readRedisLine(r);
  if (!line) return base::fail(line.error());
  if (line->empty()) return base::fail("empty reply line");
  std::string_view arg = std::string_view(*line).substr(1);
  redisReply out;
  switch ((*line)[0]) {
    case '+':
    case ':':
      out.str = std::string(arg);
      return out;
    case '-':
      out.err = std::string(arg);
      return out;
    case '$': {
      auto n = decimal(arg);
      if (!n || *n < -1) return base::fail("bad bulk length " + base::goQuote(*line));
      // Length -1 is the nil string, which has no content and no closing CR LF, so nothing more
      // may be read for it.
      if (*n == -1) return out;
      std::string content;
      // The content grows as bytes arrive, so a huge announced length allocates nothing by itself;
      // the reader's budget ends such a reply.
      for (int64_t left = *n; left > 0;) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kBulkChunk));
        if (auto st = r.full(content, chunk); !st) return base::fail(st.error());
        left -= static_cast<int64_t>(chunk);
      }
      // The length leaves out the closing CR LF. If it stayed in the stream, the next reply would
      // start with it and fail as an empty line.
      std::string crlf;
      if (auto st = r.full(crlf, 2); !st) return base::fail(st.error());
      // Cleaned only after reading, because the announced length counts the raw bytes.
      out.str = dropInvalidUTF8(content);
      return out;
    }
    case '*': {
      auto n = decimal(arg);
      // A nil array (-1) passes and runs the loop zero times, leaving arr empty like an array of
      // length 0.
      if (!n || *n < -1 || *n > kMostArray || depth > maxDepth) return base::fail("bad array " + base::goQuote(*line));
      for (int64_t i = 0; i < *n; ++i) {
        // An element that is an error reply is kept as data; only a failed read abandons the whole
        // array.
        auto e = readRedisReplyMax(r, depth + 1, maxDepth);
        if (!e) return e;
        out.arr.push_back(std::move(*e));
      }
      return out;
    }
    default:
      return base::fail("unknown reply type " + base::goQuote(std::string_view(*line).substr(0, 1)));
  }
}

std::string redisErrCode(std::string_view text) {
  text = base::trimSpace(text);
  // find gives npos for a text of one word, and the min turns that into the full length. "NOAUTH
  // Authentication required." gives "NOAUTH".
  std::string_view code = text.substr(0, std::min(text.find(' '), text.size()));
  if (code.empty() || code.size() > 32) return "ERR";
  return std::string(code);
}

redisFields parseRedisInfo(std::string_view text) {
  redisFields out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first colon only, so a value may contain colons itself. Lines without a name
    // or a colon are skipped.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    auto [it, fresh] = out.emplace(name, value);
    // INFO can repeat a name, as with one "module" line for each loaded module. Values a and b
    // under one name become "a; b", so none is lost.
    if (!fresh) it->second += "; " + value;
  }
  return out;
}

// Keeps one rule for runRedisInfo: when reason is empty, fields is set. When reason is set, err is
// set too. The port must already be a decimal from 1 to 65535, as portText returns it, since
// std::stoi throws on text that is not a number.
redisInfoRead readRedisInfo(const base::context& ctx, std::string_view port, base::duration limit, int64_t budget) {
  redisInfoRead out;
  std::string address = "127.0.0.1:" + std::string(port);
  redisConn conn(ctx, limit);
  if (auto st = conn.dial(static_cast<uint16_t>(std::stoi(std::string(port)))); !st) {
    if (st.error().errnum() == ECONNREFUSED) {
      out.reason = "not_found";
      out.err = base::Error("linux.redis_info: nothing listens on " + address);
    } else {
      out.reason = "source_unreadable";
      out.err = base::wrap("linux.redis_info: " + address, st.error());
      out.timedOut = conn.timedOut();
    }
    return out;
  }
  std::string batch = redisCommand({"INFO"});
  // All commands go out in one write, and the replies are then read in the same order, which saves
  // a round trip for each setting.
  for (std::string_view name : kRedisInfoConfigNames) batch += redisCommand({"CONFIG", "GET", std::string(name)});
  if (auto st = conn.writeAll(batch); !st) {
    out.reason = "source_unreadable";
    out.err = base::wrap("linux.redis_info: write", st.error());
    out.timedOut = isTimeout(st.error());
    return out;
  }
  redisReader r([&conn](char* buf, size_t n) { return conn.read(buf, n); }, budget);
  redisFields fields;
  auto info = readRedisReplyMax(r, 0, 0);
  if (!info) {
    out.timedOut = isTimeout(info.error());
    out.truncated = info.error().is(errOutputQuota());
    out.err = base::wrap("linux.redis_info: INFO", info.error());
    if (out.truncated) {
      // A spent budget is a partial result, not a failure: reason stays empty and a map with this
      // single field is given, because runRedisInfo dereferences fields in that case.
      out.fields = redisFields{{"auth_required", "false"}};
    } else {
      out.reason = "source_unreadable";
    }
    return out;
  }
  // A refused INFO does not end the exchange. Its code is recorded, and the CONFIG replies already
  // asked for are still read. NOAUTH gives auth_required "true"; another code, such as NOPERM,
  // gives "false".
  if (!info->err.empty()) {
    std::string code = redisErrCode(info->err);
    fields["info_error"] = code;
    fields["auth_required"] = code == "NOAUTH" ? "true" : "false";
  } else {
    fields = parseRedisInfo(info->str);
    fields["auth_required"] = "false";
  }
  fields["config_readable"] = "true";
  for (std::string_view name : kRedisInfoConfigNames) {
    auto reply = readRedisReplyMax(r, 0, 0);
    // The remaining replies can no longer be found in the stream, so the loop stops, but the
    // fields gathered so far are kept and reported.
    if (!reply) {
      out.truncated = reply.error().is(errOutputQuota());
      out.timedOut = isTimeout(reply.error());
      out.err = base::wrap(fmt::format("linux.redis_info: CONFIG GET {}", name), reply.error());
      fields["config_readable"] = "false";
      break;
    }
    if (!reply->err.empty()) {
      // Only the first refusal sets config_error. The loop goes on because each later command
      // still has its own reply waiting in the stream.
      if (fields["config_readable"] == "true") {
        fields["config_readable"] = "false";
        fields["config_error"] = redisErrCode(reply->err);
      }
      continue;
    }
    pairs(*reply, [&](const redisReply& k, const redisReply& v) {
      // A setting the server does not know comes back as an empty array, so it gets no field at
      // all, unlike a known setting with an empty value.
      if (k.str == name) fields["config." + std::string(name)] = v.str;
    });
  }
  out.fields = std::move(fields);
  return out;
}

// The map's order makes the text the same for equal fields. It uses raw values, before masking, so
// a changed password also changes the text.
std::string redisStableText(const redisFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    bool stable = name.starts_with("config.") || std::find(std::begin(kRedisStableKeys), std::end(kRedisStableKeys),
                                                           name) != std::end(kRedisStableKeys);
    if (!stable) continue;
    out += name;
    out += '\0';
    out += value;
    out += '\n';
  }
  return out;
}

bj::object maskRedisRow(obsBuilder& b, const redisFields& fields) {
  bj::object row;
  b.o.SetRow(0);
  for (const auto& [name, value] : fields) {
    std::string_view n = name;
    // An empty secret goes to maskCell like an ordinary value, so a password that is not set is
    // not presented as a hidden one.
    if (n.starts_with("config.") && !value.empty()) {
      // Seven is the length of "config.", so "config.requirepass" is checked as "requirepass".
      std::string_view conf = n.substr(7);
      if (secretConfig(conf) || b.o.SecretName(conf)) {
        b.o.SetColumn(name);
        row[name] = mask::Secret(b.o, value, conf);
        b.o.SetColumn("");
        continue;
      }
    }
    row[name] = maskCell(b, name, value);
  }
  // Row and column are state of the shared builder; clearing them keeps later findings from being
  // placed in this row.
  b.o.SetRow(std::nullopt);
  return row;
}

// Splits at white space, finds the command on the list and returns it in upper case with its
// arguments unchanged: "slowlog get 10" gives SLOWLOG, GET, 10. An accepted result has at least
// one word, which queryRedis relies on when it reads words[0].
std::expected<std::vector<std::string>, std::string> redisCommandCheck(std::string_view statement) {
  std::vector<std::string> words;
  for (size_t i = 0; i < statement.size();) {
    while (i < statement.size() && std::isspace(static_cast<unsigned char>(statement[i]))) ++i;
    size_t end = i;
    while (end < statement.size() && !std::isspace(static_cast<unsigned char>(statement[end]))) ++end;
    if (end > i) words.emplace_back(statement.substr(i, end - i));
    i = end;
  }
  // The two-word form is tried first. "INFO server" does not match as INFO SERVER, then matches as
  // INFO with one argument; "CONFIG SET dir x" matches neither way and is refused.
  for (size_t n : {size_t(2), size_t(1)}) {
    if (words.size() < n) continue;
    std::string cmd = upper(words[0]);
    if (n == 2) cmd += " " + upper(words[1]);
    auto it = std::find_if(std::begin(kRedisReadCommands), std::end(kRedisReadCommands),
                           [&](const readCommand& c) { return c.words == cmd; });
    if (it == std::end(kRedisReadCommands)) continue;
    // The subtraction cannot wrap, as statements with fewer than n words were passed over above.
    if (words.size() - n > it->most) {
      return std::unexpected(fmt::format("{} takes at most {} argument(s)", cmd, it->most));
    }
    std::vector<std::string> out;
    for (size_t k = 0; k < n; ++k) out.push_back(upper(words[k]));
    for (size_t k = n; k < words.size(); ++k) {
      if (!RE2::FullMatch(words[k], plainName())) {
        return std::unexpected("argument " + base::goQuote(words[k]) + " is not a plain name");
      }
      out.push_back(words[k]);
    }
    return out;
  }
  return std::unexpected(std::string("the command is not on the read-only list"));
}

// Joins nested elements with single spaces, so [[a, b], c] becomes "a b c". The recursion goes no
// deeper than the reply reader allowed.
std::string redisFlat(const redisReply& r) {
  if (r.arr.empty()) return r.str;
  std::string out;
  for (size_t i = 0; i < r.arr.size(); ++i) {
    if (i) out += ' ';
    out += redisFlat(r.arr[i]);
  }
  return out;
}

// Expects the first command word in upper case. Error replies must be handled before the call,
// since err is not looked at here.
probeRows redisRows(std::string_view command, const redisReply& reply) {
  probeRows rows;
  if (command == "INFO") {
    rows.push_back(parseRedisInfo(reply.str));
    return rows;
  }
  if (command == "CONFIG") {
    pairs(reply, [&](const redisReply& k, const redisReply& v) {
      std::string value = v.str;
      // Tells that a password exists without giving it; an empty value stays empty and so shows
      // that none is set.
      if (secretConfig(k.str) && !value.empty()) value = "(set)";
      rows.push_back({{"name", k.str}, {"value", value}});
    });
    return rows;
  }
  // The reply is one text with a line for each client, made of name=value words: "id=7 name= db=0"
  // gives id 7, an empty name and db 0.
  if (command == "CLIENT") {
    std::string_view text = base::trimSpace(reply.str);
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      probeRow row;
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        std::string_view word = line.substr(i, end - i);
        i = end;
        size_t eq = word.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(word.substr(0, eq));
        if (name == "cmd") continue;
        row[name] = std::string(word.substr(eq + 1));
      }
      if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
  }
  // Covers plain replies such as DBSIZE, where :42 gives one row with value 42, and also an empty
  // array, which gives one row with an empty value.
  if (reply.arr.empty()) {
    rows.push_back({{"value", reply.str}});
    return rows;
  }
  for (const auto& e : reply.arr) {
    if (command == "SLOWLOG" && e.arr.size() > 2) {
      probeRow row{{"id", e.arr[0].str}, {"time", e.arr[1].str}, {"micros", e.arr[2].str}};
      // Takes only the command name from the logged call and leaves its arguments out, as they can
      // carry stored data: SET k v is reported as SET.
      if (e.arr.size() > 3 && !e.arr[3].arr.empty()) row["command"] = upper(e.arr[3].arr[0].str);
      rows.push_back(std::move(row));
    } else if (command != "SLOWLOG" && e.arr.size() >= 2 && e.arr.size() % 2 == 0) {
      probeRow row;
      pairs(e, [&](const redisReply& k, const redisReply& v) { row[k.str] = redisFlat(v); });
      rows.push_back(std::move(row));
    } else {
      rows.push_back({{"value", redisFlat(e)}});
    }
  }
  return rows;
}

dbResult queryRedis(const base::context& ctx, const std::vector<std::string>& words, std::string_view port,
                    base::duration limit, int64_t budget, size_t rowLimit) {
  // Looked up before connecting, so a credential that cannot be read ends the question without
  // touching the server. Having none is no error: the command is then sent without a login.
  auto cred = readDBCred("redis", port);
  if (!cred) return dbRefusal("access_denied", cred.error().text());
  std::string address = "127.0.0.1:" + std::string(port);
  // dbAsk admitted the port (1 to 65535).
  redisConn conn(ctx, limit);
  if (auto st = conn.dial(static_cast<uint16_t>(std::stoi(std::string(port)))); !st) {
    if (st.error().errnum() == ECONNREFUSED) return dbRefusal("not_found", "nothing listens on " + address);
    dbResult r = dbRefusal("source_unreadable", st.error().text());
    r.timedOut = conn.timedOut();
    return r;
  }
  // Serves both the AUTH reply and the command's reply. The two share one budget, and a second
  // reader would lose bytes this one had already buffered.
  redisReader r([&conn](char* buf, size_t n) { return conn.read(buf, n); }, budget);
  std::string identity = "local";
  if (cred->found) {
    std::vector<std::string> auth{"AUTH"};
    // With a user the command is AUTH user password; without one it is the single-argument form,
    // which logs in as the default user.
    if (!cred->user.empty()) auth.push_back(cred->user);
    auth.push_back(cred->password);
    if (auto st = conn.writeAll(redisCommand(auth)); !st) return dbRefusal("source_unreadable", st.error().text());
    auto reply = readRedisReplyMax(r, 0, 0);
    if (!reply || !reply->err.empty()) {
      // Only the short code goes into the refusal, not the server's full text; a reply that could
      // not be read counts as "ERR".
      std::string code = reply ? redisErrCode(reply->err) : "ERR";
      return dbCredRefused(
          "redis", port,
          dbRefusal("access_denied", "the monitoring account entered in KYV was refused (" + code + ")"));
    }
    identity = "account";
  }
  if (auto st = conn.writeAll(redisCommand(words)); !st) return dbRefusal("source_unreadable", st.error().text());
  // The slow log needs the nesting: the list, each entry, and the entry's argument array.
  auto reply = readRedisReplyMax(r, 0, 3);
  if (!reply) {
    dbResult f = dbRefusal("source_unreadable", reply.error().text());
    f.timedOut = conn.timedOut();
    return f;
  }
  if (!reply->err.empty()) {
    std::string code = redisErrCode(reply->err);
    // These three codes mean the login or its rights fall short, so they are kept apart from other
    // server errors.
    bool denied = code == "NOAUTH" || code == "NOPERM" || code == "WRONGPASS";
    return dbRefusal(denied ? "access_denied" : "source_unreadable", code + ": the server refused " + words[0]);
  }
  dbResult out;
  out.rows = redisRows(upper(words[0]), *reply);
  for (auto& row : out.rows) {
    // ACL LIST shows stored passwords as # and 64 hex digits. The replacement runs over the values
    // of all rows, whatever the command.
    for (auto& [k, v] : row) RE2::GlobalReplace(&v, passwordHash(), "#(hash)");
  }
  // The cut comes after the whole reply has been read and parsed, so rowLimit limits the answer,
  // not the traffic.
  if (out.rows.size() > rowLimit) {
    out.rows.resize(rowLimit);
    out.truncated = true;
  }
  out.identity = identity;
  return out;
}

void runRedisInfo(probeRun& run) {
  const probeDef& p = *run.probe;
  std::string port = "6379";
  if (run.item.source) {
    // A port that is missing, empty or not a string leaves the default in place; a string that is
    // not a port is refused below.
    if (const bj::value* v = run.item.source->params.if_contains("port");
        v && v->is_string() && !v->get_string().empty()) {
      port = std::string(v->get_string());
    }
  }
  auto clean = portText(port);
  if (!clean) {
    run.b.errorf("linux.redis_info: port " + base::goQuote(port) + " is not 1-65535");
    run.finishProbe("error", "invalid_value", std::nullopt);
    return;
  }
  base::duration limit = p.output.timeout_ms > 0 ? std::chrono::milliseconds(p.output.timeout_ms) : kDefaultInfoTime;
  // A budget outside the range is replaced by the maximum, not moved to the nearest end: both 0
  // and 2,000,000 give 1,048,576.
  int64_t budget =
      p.output.max_bytes >= 1 && p.output.max_bytes <= kMostInfoBytes ? p.output.max_bytes : kMostInfoBytes;
  auto r = readRedisInfo(run.ctx, *clean, limit, budget);
  if (!r.reason.empty()) {
    run.b.errorf(r.err->text());
    std::optional<bj::object> data;
    if (r.timedOut) data = bj::object{{"timed_out", true}};
    run.finishProbe("error", r.reason, std::move(data));
    return;
  }
  const redisFields& f = *r.fields;
  auto field = [&](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  // Logs just the port and two flags, so no configuration values reach the log.
  run.host.log().info("probe reads redis", {{"item", run.item.id},
                                            {"port", *clean},
                                            {"auth_required", field("auth_required")},
                                            {"config_readable", field("config_readable")}});
  // Must get the fields themselves, not the masked row, so that the revision follows real changes
  // in the server's settings.
  auto [revision, changedAt] = run.recordOutput(redisStableText(f));
  bj::array rows;
  rows.push_back(maskRedisRow(run.b, f));
  bj::object data{{"exit_code", 0},
                  {"revision", revision},
                  {"address", "127.0.0.1:" + *clean},
                  {"changed_at", changedAt},
                  {"rows", std::move(rows)}};
  std::string status = "ok", reason;
  if (r.truncated) {
    data["truncated"] = true;
    status = "partial";
    reason = "quota_exceeded";
  } else if (r.timedOut) {
    data["timed_out"] = true;
    status = "partial";
    reason = "source_unreadable";
  }
  // Also reached with status "ok": if the server closes the connection between CONFIG replies,
  // neither flag is set, and this text and config_readable "false" tell of it.
  if (r.err) run.b.errorf(r.err->text());
  run.finishProbe(status, reason, std::move(data));
}

}  // namespace halvarine::agent
