/*
 * Answers one eventlog_range request by running wevtutil.exe and turning its XML into JSON.
 * execEventlogRange checks the channel, the grant and the times before it starts the child, builds
 * an XPath query from the range and the ids, and collects the output in a capped buffer.
 * parseEvents feeds that text to expat, whose callbacks drive one eventsReader. The finished
 * events are then masked and admitted one by one against a record budget. A cut output and a full
 * budget both give an answer marked truncated, not an error.
 */
#include "internal/agent/events/rangetask.h"

#include <expat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/events/agentevents.h"
#include "internal/agent/plan/tasks.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/grant/grant.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr char kNsSep = '\x01';

// The local part of a name as expat gives it with namespaces ("uri\x01local").
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  // expat resolves prefixes itself: e:Event with e bound to 'u' arrives as "u\x01Event" and gives
  // "Event".
  size_t at = n.rfind(kNsSep);
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

// expat passes names and values in turn, ended by a null name, hence the step of two. The result
// points into expat's memory and holds only during the start callback, so the caller copies it.
const XML_Char* attr(const XML_Char** atts, std::string_view want) {
  for (size_t i = 0; atts[i]; i += 2)
    if (localName(atts[i]) == want) return atts[i + 1];
  return nullptr;
}

// cur is set only between an Event's start and end tags, and path then holds the open elements
// below it. text points into cur, so it must be cleared when cur goes.
struct eventsReader {
  std::vector<rangeEvent> done;
  std::optional<rangeEvent> cur;
  std::vector<std::string> path;  // below the Event element
  std::string* text = nullptr;    // the field of the element two levels down, if it is one
  size_t dataIndex = 0;

  void start(std::string_view name, const XML_Char** atts) {
    if (!cur) {
      // The added root and any wrapper are passed over, so an Event is found at whatever depth it
      // stands.
      if (name != "Event") return;
      cur.emplace();
      path.clear();
      dataIndex = 0;
      return;
    }
    path.emplace_back(name);
    // A deeper element leaves text as it is, so the field goes on after it: c<x>inner</x>d gives
    // "cd".
    if (path.size() != 2) return;
    text = nullptr;
    if (path[0] == "System") {
      if (name == "Provider") {
        if (auto* v = attr(atts, "Name")) cur->provider = v;
      } else if (name == "TimeCreated") {
        if (auto* v = attr(atts, "SystemTime")) cur->time = v;
      } else if (name == "EventID") {
        text = &cur->eventID;
      } else if (name == "Level") {
        text = &cur->level;
      } else if (name == "Task") {
        text = &cur->task;
      } else if (name == "EventRecordID") {
        text = &cur->recordID;
      } else if (name == "Computer") {
        text = &cur->computer;
      }
    } else if (path[0] == "EventData" && name == "Data") {
      auto* n = attr(atts, "Name");
      // The index counts named Data elements too: for A and two without a name the keys are A,
      // data1 and data2.
      std::string key = n && *n ? std::string(n) : "data" + std::to_string(dataIndex);
      ++dataIndex;
      if (!cur->data) cur->data.emplace();
      // A later element of the same name replaces the earlier one.
      text = &((*cur->data)[key] = std::string());
    }
  }
  // Only the element's own character data counts, not that of elements inside it.
  void chars(std::string_view s) {
    // expat may deliver one text in several calls, so each piece is appended.
    if (cur && text && path.size() == 2) *text += s;
  }
  void end() {
    if (!cur) return;
    // An empty path means the closing tag is the Event's own. Only here does an event reach done,
    // so one that is cut short is left out.
    if (path.empty()) {
      done.push_back(std::move(*cur));
      cur.reset();
      text = nullptr;
      return;
    }
    path.pop_back();
    if (path.size() < 2) text = nullptr;
  }
};

}  // namespace

bj::object rangeEvent::toJSON() const {
  bj::object o{{"event_id", eventID}, {"provider", provider},  {"time", time},        {"level", level},
               {"task", task},        {"record_id", recordID}, {"computer", computer}};
  // An event without a Data element has no "data" key, rather than an empty object.
  if (data) {
    bj::object d;
    for (const auto& [k, v] : *data) d[k] = v;
    o["data"] = std::move(d);
  }
  return o;
}

std::vector<rangeEvent> parseEvents(std::string_view output) {
  XML_Parser p = XML_ParserCreateNS(nullptr, kNsSep);
  if (!p) return {};
  eventsReader r;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        static_cast<eventsReader*>(u)->start(localName(name), atts);
      },
      [](void* u, const XML_Char*) { static_cast<eventsReader*>(u)->end(); });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
    static_cast<eventsReader*>(u)->chars(std::string_view(s, size_t(len)));
  });
  // In pieces, so that a fault stops the reading where it stands.
  constexpr std::string_view kOpen = "<Events>", kClose = "</Events>";
  // The events stand side by side, and XML allows one root only, so the root's tags are fed round
  // them in calls of their own.
  bool ok = XML_Parse(p, kOpen.data(), int(kOpen.size()), 0) == XML_STATUS_OK;
  for (size_t at = 0; ok && at < output.size(); at += 1 << 20) {
    std::string_view piece = output.substr(at, 1 << 20);
    ok = XML_Parse(p, piece.data(), int(piece.size()), 0) == XML_STATUS_OK;
  }
  // The result is ignored: after an output cut inside an event this call fails, and the finished
  // events still count.
  if (ok) (void)XML_Parse(p, kClose.data(), int(kClose.size()), 1);
  XML_ParserFree(p);
  return std::move(r.done);
}

base::Result<bj::object> agentEvents::execEventlogRange(const base::context& ctx, std::string_view rawArgs,
                                                        const grant::Set* grants, obsBuilder& b) {
  std::string channel, fromText, toText;
  std::vector<int64_t> ids;
  // Arguments that are not a JSON object leave channel empty and are refused below as "channel
  // required". A field of the wrong type counts as absent.
  if (auto v = base::json::parse(rawArgs); v && v->is_object()) {
    const bj::object& o = v->get_object();
    auto text = [&](std::string_view k) {
      const bj::value* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    channel = text("channel");
    fromText = text("from");
    toText = text("to");
    if (const bj::value* e = o.if_contains("event_ids"); e && e->is_array())
      for (const auto& id : e->get_array())
        if (id.is_int64()) ids.push_back(id.get_int64());
  }
  if (channel.empty()) return base::fail(taskError("invalid_value", "channel required"));
  // wevtutil.exe would read such a channel as an option of its own.
  if (channel[0] == '/' || channel[0] == '-')
    return base::fail(taskError("invalid_value", "channel " + base::goQuote(channel) + " may not begin with / or -"));
  if (!grants || !grants->TaskAllowed("kyv", "eventlog_range"))
    return base::fail(taskError("permission_boundary", "eventlog_range is outside the kyv grant"));
  auto from = base::parseRFC3339(fromText);
  if (!from) return base::fail("from", from.error());
  base::Time to = host_->clock().now();
  if (!toText.empty()) {
    auto t = base::parseRFC3339(toText);
    if (!t) return base::fail("to", t.error());
    to = *t;
  }
  // The query is built from parsed times and integers only; no text of the arguments enters it.
  std::string query = "*[System[TimeCreated[@SystemTime>='" + base::rfc3339(*from, true, 3) + "' and @SystemTime<='" +
                      base::rfc3339(to, true, 3) + "']";
  if (!ids.empty()) {
    std::vector<std::string> parts;
    for (auto id : ids) parts.push_back(fmt::format("EventID={}", id));
    query += " and (" + fmt::format("{}", fmt::join(parts, " or ")) + ")";
  }
  query += "]]";

  auto exe = platform::systemFile("wevtutil.exe");
  if (!exe) return base::fail("wevtutil.exe", exe.error());
  auto cmd = newChild(ctx, *exe, {"qe", channel, "/q:" + query, "/f:xml", fmt::format("/c:{}", kRangeMaxEvents)});
  cappedBuffer out{.max = int64_t(kRangeOutputMax)}, err{.max = 4096};
  cmd->stdoutSink = [&](std::string_view s) { (void)out.Write(s); };
  cmd->stderrSink = [&](std::string_view s) { (void)err.Write(s); };
  if (auto st = cmd->run(); !st) {
    // A non-zero exit is blamed on the tool only while the context lives. Otherwise a child ended
    // by the deadline would be reported as a wevtutil failure.
    if (auto ex = cmd->exit(); ex && ex->code != 0 && !ctx.done())
      return base::fail(
          base::Error("wevtutil: " + std::string(base::trimSpace(base::toValidUTF8(err.Bytes()))), st.error()));
    // The task's context ended: its own error (a deadline is the task's "timeout").
    if (auto end = ctx.err()) return base::fail(*end);
    return base::fail(st.error());
  }

  auto events = parseEvents(out.Bytes());
  recordBudget budget;
  bj::array list;
  bool truncated = out.Cut();
  for (size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    b.o.SetRow(int64_t(i));
    // Masking may add summaries, and it comes before toJSON so that the budget measures the masked
    // text. If the record does not fit, the rollback to this mark drops what the event added.
    size_t mark = b.o.Summaries().size();
    if (e.data) maskEventData(b.o, *e.data);
    bj::value rec(e.toJSON());
    if (!budget.fits(&b.o, rec, int64_t(mark))) {
      b.o.Rollback(mark);
      truncated = true;
      break;
    }
    list.push_back(std::move(rec));
  }
  b.o.SetRow(std::nullopt);
  b.doc.subject = subjectV2{};
  b.doc.subject->channel = channel;
  bj::object answer{{"events", std::move(list)}};
  // Counted from the answer's list, so events left out by the budget are not included.
  answer["event_count"] = int64_t(answer["events"].as_array().size());
  answer["channel"] = channel;
  answer["from"] = tsOf(*from);
  answer["to"] = tsOf(to);
  if (truncated) answer["truncated"] = true;
  return answer;
}

}  // namespace halvarine::agent
