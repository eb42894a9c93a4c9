/*
 * Turns one rendered Windows event into the flat record that filters, summaries and reports work
 * on. parseEvent reads the System fields, then takes the payload from the Data elements of
 * EventData or, when there are none, from the raw inner XML of UserData. Payload values are
 * trimmed, cut to a byte limit and repaired to valid UTF-8 on the way in. The clear checks search
 * the stored UserData text again for a channel name. maskEventData rewrites the same map in place,
 * so text() and the clear checks see masked values once it has run.
 */
#include "internal/agent/events/eventline.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/json.hpp>
#include <pugixml.hpp>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/mask/scan.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The data fields masked as command lines.
const std::set<std::string, std::less<>>& commandLineFields() {
  // Entries must be lower case: maskEventData lowers the key before the lookup, so an entry with a
  // capital would never match.
  static const std::set<std::string, std::less<>> s = {
      "commandline", "parentcommandline", "processcommandline", "scriptblocktext", "imagepath", "cmdline", "proctitle"};
  return s;
}

// from_chars skips no leading space, hence the trim. Empty, non-numeric or out-of-range text gives
// 0, so an absent element and a literal 0 look the same to the caller.
int64_t intOf(std::string_view s) {
  s = base::trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

// Kept apart from intOf so that record ids can use the full unsigned 64-bit range; a minus sign
// does not parse here and gives 0.
uint64_t uintOf(std::string_view s) {
  s = base::trimSpace(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

// A byte cut; a broken character (the cut's, or a character reference the XML names) reads as
// U+FFFD, so the value stays encodable.
std::string cut(std::string v, size_t max) {
  if (v.size() <= max) return base::toValidUTF8(v);
  // The limit counts bytes before the repair and the ellipsis, so a result can be longer than max.
  // With max 2048, 2047 letters and a split two-byte character become 2047 + 3 (U+FFFD) + 3
  // (ellipsis) = 2053 bytes.
  v.resize(max);
  return base::toValidUTF8(v) + "\u2026";
}

// The inner XML of an element as the document writes it (pugixml's offsets point at the name of
// the start tag); printed again when the raw text cannot be found.
std::string innerXml(std::string_view xml, const pugi::xml_node& n) {
  // An unavailable offset is -1, which the cast turns into a huge number; the bounds check then
  // fails and the printing fallback takes over.
  auto at = size_t(n.offset_debug());
  size_t open = at < xml.size() ? xml.find('>', at) : std::string_view::npos;
  size_t close = xml.rfind("</" + std::string(n.name()));
  // The '/' test catches an element such as <UserData/>, which closes itself and has no raw
  // interior to copy.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open && xml[open - 1] != '/')
    return std::string(xml.substr(open + 1, close - open - 1));
  struct sink : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  for (auto c : n.children()) c.print(w, "", pugi::format_raw);
  return w.out;
}

const RE2& channelPattern() {
  static const RE2 re("<Channel>([^<]*)</Channel>");
  return re;
}

// The trimmed first channel named in the event's "UserData"; nullopt when none is.
std::optional<std::string> userDataChannel(const eventLine& e) {
  auto it = e.Data.find("UserData");
  if (it == e.Data.end()) return std::nullopt;
  std::string ch;
  if (!RE2::PartialMatch(it->second, channelPattern(), &ch)) return std::nullopt;
  return std::string(base::trimSpace(ch));
}

bool isEventlogProvider(std::string_view p) { return base::equalFold(p, "Microsoft-Windows-Eventlog"); }

}  // namespace

std::string eventLine::text() const {
  // A "message" entry stands alone even when it is empty; the key=value lines are built only when
  // the key is absent.
  if (auto it = Data.find("message"); it != Data.end()) return it->second;
  std::string out;
  for (const auto& [k, v] : Data) out += k + "=" + v + "\n";
  return out;
}

bj::object eventLine::toJSON() const {
  bj::object o;
  o["channel"] = Channel;
  o["record_id"] = RecordID;
  o["event_id"] = EventID;
  o["level"] = Level;
  // Task and opcode are left out at 0, while record id, event id and level are written even at 0.
  if (Task != 0) o["task"] = Task;
  if (Opcode != 0) o["opcode"] = Opcode;
  if (!Keywords.empty()) o["keywords"] = Keywords;
  o["event_time"] = EventTime;
  o["provider"] = Provider;
  if (!Computer.empty()) o["computer"] = Computer;
  if (!UserSID.empty()) o["user_sid"] = UserSID;
  if (!Data.empty()) {
    bj::object d;
    for (const auto& [k, v] : Data) d[k] = v;
    o["data"] = std::move(d);
  }
  return o;
}

std::optional<eventLine> parseEvent(std::string_view xml, std::string_view channel, base::Time now) {
  pugi::xml_document doc;
  // load_buffer parses a copy, so xml keeps its original bytes, and naming UTF-8 avoids a
  // conversion that would shift offsets. innerXml relies on both when it indexes into xml.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  auto ev = doc.child("Event");
  if (!ev) return std::nullopt;
  // pugixml answers a missing child or attribute with a null object that reads as empty text, so
  // absent System fields become 0 or "" without further checks.
  auto sys = ev.child("System");
  eventLine e;
  e.Channel = std::string(channel);
  e.Provider = sys.child("Provider").attribute("Name").as_string();
  e.EventID = intOf(sys.child("EventID").child_value());
  e.Level = intOf(sys.child("Level").child_value());
  e.Task = intOf(sys.child("Task").child_value());
  e.Opcode = intOf(sys.child("Opcode").child_value());
  e.Keywords = sys.child("Keywords").child_value();
  e.RecordID = uintOf(sys.child("EventRecordID").child_value());
  e.Computer = sys.child("Computer").child_value();
  e.UserSID = sys.child("Security").attribute("UserID").as_string();
  e.pid = intOf(sys.child("Execution").attribute("ProcessID").as_string());
  auto t = base::parseRFC3339(sys.child("TimeCreated").attribute("SystemTime").as_string());
  e.EventTime = base::rfc3339(t ? *t : now);

  auto data = ev.child("EventData");
  bool any = false;
  size_t pos = 0;
  for (auto d : data.children("Data")) {
    any = true;
    std::string key = d.attribute("Name").as_string();
    // pos counts named elements too, so the number is the element's position: A, unnamed, C,
    // unnamed gives the keys A, Data1, C and Data3.
    if (key.empty()) key = "Data" + std::to_string(pos);
    e.Data[key] = cut(std::string(base::trimSpace(d.child_value())), kEventDataMax);
    ++pos;
  }
  // One Data element, even an empty one, is enough to ignore UserData. The service name is added
  // after the loop, so it replaces a Data element that is itself named "service_name".
  if (any) {
    if (auto svc = scmServiceName(e.Provider, data.child("Binary").child_value()); !svc.empty())
      e.Data["service_name"] = svc;
  } else if (auto ud = ev.child("UserData")) {
    std::string inner(base::trimSpace(innerXml(xml, ud)));
    if (!inner.empty()) e.Data["UserData"] = cut(std::move(inner), kEventUserDataMax);
  }
  return e;
}

bj::object eventSummary(const std::vector<eventLine>& events) {
  // Ids and levels are counted under their text form, so they come out in string order: "104"
  // stands before "4".
  std::map<std::string, int64_t> byID, byProvider, byLevel;
  for (const auto& e : events) {
    ++byID[std::to_string(e.EventID)];
    ++byProvider[e.Provider];
    ++byLevel[std::to_string(e.Level)];
  }
  auto obj = [](const std::map<std::string, int64_t>& m) {
    bj::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  return bj::object{{"total", int64_t(events.size())},
                    {"by_event_id", obj(byID)},
                    {"by_provider", obj(byProvider)},
                    {"by_level", obj(byLevel)}};
}

std::string scmServiceName(std::string_view provider, std::string_view binaryHex) {
  if (provider != "Service Control Manager" || binaryHex.empty() || binaryHex.size() > 2048) return "";
  std::string_view hex = base::trimSpace(binaryHex);
  if (hex.size() % 2 != 0) return "";
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // A pair such as "4z" converts its first digit and reports success, so the end pointer has to
    // be checked as well.
    if (ec != std::errc() || p != hex.data() + i + 2) return "";
    bytes += char(v);
  }
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return "";
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 53 00 is U+0053, "S". The uint8_t casts stop a byte above 0x7F
    // from being sign-extended into the upper half.
    char16_t u = char16_t(uint8_t(bytes[i]) | (uint16_t(uint8_t(bytes[i + 1])) << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  std::string name = base::fromUTF16(units);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.resize(slash);
  // Also rejects an empty name, as when the data starts with a zero unit. What passes is at most
  // 256 ASCII characters, which is why parseEvent stores it without a cut.
  static const RE2 allowed("^[A-Za-z0-9_.$@#{}() -]{1,256}$");
  return RE2::FullMatch(name, allowed) ? name : "";
}

void maskEventData(mask::Obs& o, std::map<std::string, std::string>& data) {
  // std::map keeps the keys in ascending byte order, which the placeholder numbering follows.
  for (auto& [key, value] : data) {
    if (value.empty()) continue;
    // The lowered key only selects the masker; mask::Cell is given the key as the event spelled
    // it.
    std::string lower = base::toLower(key);
    if (commandLineFields().contains(lower))
      value = mask::CommandLine(o, value);
    else if (lower == "message")
      value = mask::LogLine(o, value);
    else
      value = mask::Cell(o, key, value);
  }
}

int64_t clearMarkerIDs(std::string_view channel) {
  if (channel == "Security") return 1102;
  if (channel == "System") return 104;
  return 0;
}

// Expects an event already picked out by its marker id, since any id other than 104 from this
// provider answers true. A 104 can be about another log, so the channel it names decides; one that
// names none counts for the channel asked about.
bool clearsChannel(const eventLine& e, std::string_view channel) {
  if (!isEventlogProvider(e.Provider)) return false;
  if (e.EventID != 104) return true;
  auto named = userDataChannel(e);
  return !named || base::equalFold(*named, channel);
}

std::string clearedChannel(const eventLine& e) {
  if (e.EventID != 104 || !isEventlogProvider(e.Provider)) return "";
  return userDataChannel(e).value_or("");
}

}  // namespace halvarine::agent
