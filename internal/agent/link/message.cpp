/*
 * Turns channel messages into JSON text and back, and queues acknowledgements under a bound on
 * count and bytes. decodeMessage first tries plainAck, then a full parse read by decodeInto, and
 * falls back to decodeShallow when the text does not parse. After a parse, keepRawText puts the
 * sent bytes back into the members kept as text. encodeMessage writes members in a fixed order
 * through objWriter and inserts those texts unchanged. The outbox reserves a message's bytes on
 * entry and gives them back when it is taken out.
 */
#include "internal/agent/link/message.h"

#include <algorithm>
#include <boost/json.hpp>

#include "internal/agent/plan/taskwire.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::Status;

namespace {

// Writes members in the order they are added, leaving out the empty ones.
class objWriter {
 public:
  objWriter() : out_("{") {}
  // Names are this file's own, plain lower-case words: quoted as they are.
  void key(std::string_view k) {
    // The buffer starts as "{", so a size of 1 means no member has been written yet and no comma
    // is due.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  // With always set, an empty text is written as "" where it would otherwise be left out.
  void str(std::string_view k, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    // Printable ASCII without a quote or a backslash is written as it is, which is what the
    // serializer would write (message ids, kinds, times); anything else goes through it.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
      out_ += '"';
      out_ += v;
      out_ += '"';
      return;
    }
    // Taken for control characters, quotes, backslashes and bytes from 0x80 up. Where char is
    // signed those high bytes are negative and fail the lower limit; where it is unsigned they
    // fail the upper one.
    out_ += bj::serialize(bj::string_view(v.data(), v.size()));
  }
  void integer(std::string_view k, int64_t v, bool always = false) {
    // Leaving out a zero loses nothing on the way back, since the decoded field starts at 0. Where
    // zero must differ from absent, the caller sets always.
    if (v == 0 && !always) return;
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  // The text goes in unchecked, so it must already be one complete JSON value; anything else
  // breaks the whole object.
  void raw(std::string_view k, std::string_view v) {
    if (v.empty()) return;
    key(k);
    out_ += v;
  }
  // Moves the buffer out, so a writer can be finished only once.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// The result is never empty, not even for null, which gives the text null. keepRawText relies on
// this: a non-empty field means the member was decoded.
std::string rawOf(const bj::value& v) { return bj::serialize(v); }

Status decodeInto(const bj::value& v, message& m, int depth);

Status decodeHello(const bj::value& v, helloInfo& h) {
  return base::json::binder()
      .integer("profile_version", h.ProfileVersion)
      .str("agent_version", h.AgentVersion)
      .str("osquery_version", h.OsqueryVersion)
      .str("platform", h.Platform)
      .custom("capabilities",
              [&](const bj::value& x) {
                h.Capabilities = rawOf(x);
                return base::ok();
              })
      .custom("envelope_binding",
              [&](const bj::value& x) {
                h.EnvelopeBinding = rawOf(x);
                return base::ok();
              })
      .integer("reuse_key_version", h.ReuseKeyVersion)
      .object("secrets",
              [&](const bj::object& o) -> Status {
                for (const auto& kv : o) {
                  // Boost.JSON holds 5 as a signed integer, but 5.0 as a double and a number past
                  // the signed 64-bit range as unsigned, so the last two fail the message.
                  if (!kv.value().is_int64()) return base::fail("json: secrets: version is not an integer");
                  h.Secrets[std::string(kv.key())] = kv.value().as_int64();
                }
                return base::ok();
              })
      .decode(v, base::json::parseMode::lenient);
}

// Depth is 0 for a message from the channel and 1 for one carried in its messages list. The raw
// members are filled with rewritten text here and hold the sent bytes only after keepRawText has
// run.
Status decodeInto(const bj::value& v, message& m, int depth) {
  return base::json::binder()
      .str("t", m.T)
      .str("id", m.ID)
      .integer("ts", m.TS)
      .custom("core",
              [&](const bj::value& x) {
                m.Core = rawOf(x);
                return base::ok();
              })
      .str("signature", m.Signature)
      .custom("hello",
              [&](const bj::value& x) -> Status {
                // Filled aside and moved in only when all of it decodes, so Hello is either absent
                // or complete.
                helloInfo h;
                if (auto s = decodeHello(x, h); !s) return s;
                m.Hello = std::move(h);
                return base::ok();
              })
      .str("log_type", m.LogType)
      .array("lines",
             [&](const bj::value& e, size_t) {
               m.Lines.push_back(rawOf(e));
               return base::ok();
             })
      .custom("body",
              [&](const bj::value& x) {
                m.Body = rawOf(x);
                return base::ok();
              })
      .integer("version", m.Version)
      .str("url", m.URL)
      .custom("stored",
              [&](const bj::value& x) -> Status {
                // Kept as an optional so that a stated 0 differs from no statement; encodeMessage
                // writes the 0 out again for the same reason.
                if (!x.is_int64()) return base::fail("json: stored is not an integer");
                m.Stored = x.as_int64();
                return base::ok();
              })
      .array("need_full",
             [&](const bj::value& e, size_t) -> Status {
               if (!e.is_string()) return base::fail("json: need_full: element is not a string");
               m.NeedFull.emplace_back(e.as_string());
               return base::ok();
             })
      .str("error", m.Error)
      .str("code", m.Code)
      .str("message", m.Message)
      .boolean("node_invalid", m.NodeInvalid)
      .integer("profile_version", m.ProfileVersion)
      .custom("profile",
              [&](const bj::value& x) -> Status {
                profileRef p;
                if (auto s = base::json::binder()
                                 .integer("version", p.version)
                                 .str("url", p.url)
                                 .decode(x, base::json::parseMode::lenient);
                    !s)
                  return s;
                m.Profile = p;
                return base::ok();
              })
      .array("messages",
             [&](const bj::value& e, size_t) -> Status {
               // Bounds the recursion: a carried message may not carry messages of its own, so
               // hostile or mistaken nesting ends at the second level.
               if (depth > 0) return base::fail("json: messages nested too deep");
               message inner;
               if (auto s = decodeInto(e, inner, depth + 1); !s) return s;
               m.Messages.push_back(std::move(inner));
               return base::ok();
             })
      .custom("task",
              [&](const bj::value& x) {
                m.Task = rawOf(x);
                return base::ok();
              })
      .str("task_id", m.TaskID)
      .custom("envelope",
              [&](const bj::value& x) {
                m.Envelope = rawOf(x);
                return base::ok();
              })
      .str("name", m.Name)
      .boolean("remove", m.Remove)
      .decode(v, base::json::parseMode::lenient);
}

// The members kept as text keep the text the centre sent: the decoded value written again would
// not be the same bytes (numbers past a double's precision, escapes, spacing). A task's signature
// covers its core as the centre wrote it, and a message passed on must read back as it came.
void keepRawText(std::string_view text, message& m, int depth) {
  // Most messages (every acknowledgement) hold none of them: no second pass over their text.
  if (m.Task.empty() && m.Messages.empty() && m.Body.empty() && m.Core.empty() && m.Envelope.empty() &&
      m.Lines.empty() && !m.Hello)
    return;
  // If the text cannot be split, the rewritten members stay as they are and the message is still
  // used.
  auto members = rawMembers(text);
  if (!members) return;
  // Only replaces a field that decoding has filled, so this pass never adds a member that
  // decodeInto did not take.
  auto keep = [](std::string& field, const std::string& raw) {
    if (!field.empty()) field = raw;
  };
  // For example, a body sent as {"a": 1} was rewritten as {"a":1}; here the space comes back.
  for (const auto& [name, raw] : *members) {
    if (name == "task") {
      keep(m.Task, raw);
    } else if (name == "body") {
      keep(m.Body, raw);
    } else if (name == "core") {
      keep(m.Core, raw);
    } else if (name == "envelope") {
      keep(m.Envelope, raw);
    } else if (name == "lines" && !m.Lines.empty()) {
      auto elems = rawElements(raw);
      // The split must give as many elements as the decoder did, or the two readings disagree and
      // the decoded lines are kept.
      if (elems && elems->size() == m.Lines.size()) m.Lines = std::move(*elems);
    } else if (name == "hello" && m.Hello) {
      auto inner = rawMembers(raw);
      if (!inner) continue;
      for (const auto& [n, r] : *inner) {
        if (n == "capabilities") keep(m.Hello->Capabilities, r);
        if (n == "envelope_binding") keep(m.Hello->EnvelopeBinding, r);
      }
    } else if (name == "messages" && depth == 0) {
      auto elems = rawElements(raw);
      // Texts and decoded messages are paired by index, which is only sound when both lists have
      // the same length.
      if (!elems || elems->size() != m.Messages.size()) continue;
      for (size_t i = 0; i < elems->size(); ++i) keepRawText((*elems)[i], m.Messages[i], depth + 1);
    }
  }
}

}  // namespace

// Versions, names and the platform are written even when zero or empty, so the centre finds them
// in each hello; the raw members and the secrets are left out when empty.
std::string encodeHello(const helloInfo& h) {
  objWriter w;
  w.integer("profile_version", h.ProfileVersion, true);
  w.str("agent_version", h.AgentVersion, true);
  w.str("osquery_version", h.OsqueryVersion, true);
  w.str("platform", h.Platform, true);
  w.raw("capabilities", h.Capabilities);
  w.raw("envelope_binding", h.EnvelopeBinding);
  w.integer("reuse_key_version", h.ReuseKeyVersion, true);
  if (!h.Secrets.empty()) {
    // Secret names come from outside this file, so they go through the serializer to be escaped,
    // unlike the fixed names that objWriter quotes as they are.
    bj::object o;
    for (const auto& [k, v] : h.Secrets) o.emplace(k, v);
    w.raw("secrets", bj::serialize(o));
  }
  return w.done();
}

// The fixed order makes equal messages give equal text, which the fuzz target's fixed-point check
// needs. A message with T "ack" and ID "a-1" gives {"t":"ack","id":"a-1"}, the very form plainAck
// reads.
std::string encodeMessage(const message& m) {
  objWriter w;
  w.str("t", m.T, true);
  w.str("id", m.ID);
  w.integer("ts", m.TS);
  w.raw("core", m.Core);
  w.str("signature", m.Signature);
  if (m.Hello) w.raw("hello", encodeHello(*m.Hello));
  w.str("log_type", m.LogType);
  if (!m.Lines.empty()) {
    std::string a = "[";
    for (size_t i = 0; i < m.Lines.size(); i++) a += (i ? "," : "") + m.Lines[i];
    w.raw("lines", a + "]");
  }
  w.raw("body", m.Body);
  w.integer("version", m.Version);
  w.str("url", m.URL);
  if (m.Stored) w.integer("stored", *m.Stored, true);
  if (!m.NeedFull.empty()) {
    bj::array a;
    for (const auto& k : m.NeedFull) a.emplace_back(k);
    w.raw("need_full", bj::serialize(a));
  }
  w.str("error", m.Error);
  w.str("code", m.Code);
  w.str("message", m.Message);
  w.boolean("node_invalid", m.NodeInvalid);
  w.integer("profile_version", m.ProfileVersion);
  if (m.Profile) {
    // Both members are always written, so a profile with version 0 and no url is still sent as a
    // profile.
    objWriter p;
    p.integer("version", m.Profile->version, true);
    p.str("url", m.Profile->url, true);
    w.raw("profile", p.done());
  }
  if (!m.Messages.empty()) {
    std::string a = "[";
    for (size_t i = 0; i < m.Messages.size(); i++) a += (i ? "," : "") + encodeMessage(m.Messages[i]);
    w.raw("messages", a + "]");
  }
  w.raw("task", m.Task);
  w.str("task_id", m.TaskID);
  w.raw("envelope", m.Envelope);
  w.str("name", m.Name);
  w.boolean("remove", m.Remove);
  return w.done();
}

namespace {

// A message that does not parse whole because a task in it nests too deep for the parser: the
// task is kept as its text, for the task runner to refuse alone, and the other members are read
// as usual (also those of the messages of a poll answer).
base::Result<message> decodeShallow(std::string_view text, int depth) {
  auto members = rawMembers(text);
  if (!members) return std::unexpected(members.error());
  // Collects every member but the task and, at depth 0, the messages. From
  // {"t":"x","task":[[1]],"id":"b"} it becomes {"t":"x","id":"b"}, while task holds [[1]].
  std::string rest = "{";
  std::string task;
  std::vector<std::string> inner;
  bool haveInner = false;
  for (const auto& [name, raw] : *members) {
    if (name == "task") {
      task = raw;
    } else if (name == "messages" && depth == 0) {
      auto elems = rawElements(raw);
      if (!elems) return std::unexpected(elems.error());
      inner = std::move(*elems);
      haveInner = true;
    } else {
      if (rest.size() > 1) rest += ',';
      // The name is quoted and escaped anew, but the value stays as sent, so keepRawText can still
      // recover the exact bytes from rest.
      rest += bj::serialize(bj::value(name)) + ":" + raw;
    }
  }
  rest += '}';
  // Fails when something other than the parts set aside does not parse; only a task is excused for
  // its depth.
  auto v = base::json::parse(rest);
  if (!v) return base::fail(v.error());
  message m;
  if (auto s = decodeInto(*v, m, depth); !s) return base::fail(s.error());
  keepRawText(rest, m, depth);
  // Set after decoding, since rest had no task in it. A task of null counts as none.
  if (task != "null") m.Task = task;
  if (haveInner && depth > 0) return base::fail("json: messages nested too deep");
  // Each carried message is tried whole first and shallow second, so one task that nests too deep
  // does not cost its neighbours. Any other error in one of them still fails the whole answer.
  for (const auto& e : inner) {
    auto one = base::json::parse(e);
    message im;
    if (one) {
      if (auto s = decodeInto(*one, im, depth + 1); !s) return base::fail(s.error());
      keepRawText(e, im, depth + 1);
    } else {
      // The recursion ends here: at depth 1 the messages member stays in rest, and decodeInto
      // refuses its elements.
      auto shallow = decodeShallow(e, depth + 1);
      if (!shallow) return shallow;
      im = std::move(*shallow);
    }
    m.Messages.push_back(std::move(im));
  }
  return m;
}

}  // namespace

namespace {

// The acknowledgement as the centre writes it, {"t":"ack","id":"..."} with an id of letters,
// digits and hyphens, read without the general decoder: what that would give for the same text.
std::optional<message> plainAck(std::string_view text) {
  constexpr std::string_view head = R"({"t":"ack","id":")", tail = R"("})";
  // The head is 17 bytes and the tail 2, so a text needs at least 20, which leaves one byte for
  // the id and keeps head and tail from overlapping. With the id a-1 the text has 22 bytes and the
  // id is the 3 between them.
  if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  std::string_view id = text.substr(head.size(), text.size() - head.size() - tail.size());
  // None of these characters needs an escape in JSON, so the bytes are the id itself. A quote
  // inside, as when further members follow the id, sends the text to the general decoder.
  if (!std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      }))
    return std::nullopt;
  message m;
  m.T = "ack";
  m.ID = std::string(id);
  return m;
}

}  // namespace

base::Result<message> decodeMessage(std::string_view text) {
  if (auto m = plainAck(text)) return std::move(*m);
  auto v = base::json::parse(text);
  // The shallow reading is tried on any parse error. If it fails too, its own error is dropped and
  // the first one, which concerns the text as a whole, is reported.
  if (!v) {
    if (auto m = decodeShallow(text, 0)) return m;
    return base::fail(v.error());
  }
  message m;
  if (auto s = decodeInto(*v, m, 0); !s) return base::fail(s.error());
  keepRawText(text, m, 0);
  return m;
}

std::string newID() {
  unsigned char b[16];
  idBytes(b, sizeof b);
  std::string hex = base::hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // The 32 hex digits are cut at 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12 digits
  // and 36 characters in all.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Measured once on entry and again on removal, so both must give the same number or bytes_ drifts.
// A field added to this sum must not change while the message waits.
size_t ackOutbox::contentBytes(const message& m) {
  size_t n = m.T.size() + m.Body.size() + m.Core.size() + m.Task.size() + m.Envelope.size() + m.Error.size() +
             m.Message.size();
  for (const auto& l : m.Lines) n += l.size();
  return n;
}

void ackOutbox::enqueue(message m) {
  // Copied now because the message may be moved away before the warning needs its kind.
  std::string t = m.T;
  size_t n = contentBytes(m);
  // Reserves first and checks after, so two producers cannot both claim the same free space.
  // fetch_add returns the old total: with 4194000 bytes held, 304 more reach the bound of 4194304
  // exactly and fit, while 400 do not.
  bool fits = bytes_.fetch_add(n) + n <= kOutboxBytes;
  if (!fits || !q_.tryPush(std::move(m))) {
    // Both failures, too many bytes and a full queue, must return the reservation, or the space
    // would stay lost.
    bytes_.fetch_sub(n);
    log_->warn("outbox full; message dropped", {{"t", t}});
    return;
  }
  // Notified only after the push, so a woken sender finds the message. The loaded pointer keeps
  // the signal alive even if setWake replaces it meanwhile.
  if (auto w = wake_.load()) w->notify();
}

}  // namespace halvarine::agent
