/*
 * Pins the event record from rendered XML to report, then runs the event-log wrappers against the
 * test platform. The EventLine tests need no platform: they build XML with ev() and kSys, or fill
 * an eventLine by hand, and compare exact values, so key order and cut lengths are part of the
 * contract. The EvtApi test changes channel state step by step under its own platform root, and
 * its later expectations depend on the earlier steps.
 */
#include "internal/agent/events/eventline.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/events/evtapi.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/text.h"
#include "internal/mask/engine.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

// This is 2027-01-15T08:00:00Z, the time expected below when an event's own creation time cannot
// be read.
const base::Time kNow = base::fromUnix(1'800'000'000);

// rest lands beside System, not inside it, which is where parseEvent looks for EventData and
// UserData. The default namespace leaves element names as they are, because pugixml does not
// resolve namespaces.
std::string ev(std::string system, std::string rest = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>" + system + "</System>" + rest +
         "</Event>";
}

// Level and Opcode are both 0 on purpose: the report must keep the first and drop the second.
const std::string kSys =
    "<Provider Name='Microsoft-Windows-Security-Auditing' Guid='{x}'/><EventID>4688</EventID><Level>0</Level>"
    "<Task>13312</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
    "<TimeCreated SystemTime='2026-12-27T10:11:12.1234567Z'/><EventRecordID>98765</EventRecordID>"
    "<Execution ProcessID='612' ThreadID='4'/><Channel>Security</Channel><Computer>web-01</Computer>"
    "<Security UserID='S-1-5-18'/>";

// Spooler/4 and a zero unit, as UTF-16LE hexadecimal.
std::string utf16Hex(std::string_view s) {
  std::string out;
  // Low byte first, so "S" (U+0053) is written as 5300, the order scmServiceName reads.
  for (char16_t u : base::toUTF16(s)) out += fmt::format("{:02X}{:02X}", u & 0xFF, u >> 8);
  return out + "0000";
}

// The channel is passed as "security" while the XML says "Security", which shows that the caller's
// spelling is the one reported. The fraction of the creation time is dropped.
TEST(EventLine, ReadsTheFieldsOfTheRendering) {
  auto e =
      parseEvent(ev(kSys, "<EventData><Data Name='NewProcessName'> C:\\x.exe </Data></EventData>"), "security", kNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Channel, "security");
  EXPECT_EQ(e->RecordID, 98765u);
  EXPECT_EQ(e->EventID, 4688);
  EXPECT_EQ(e->Task, 13312);
  EXPECT_EQ(e->pid, 612);
  EXPECT_EQ(e->EventTime, "2026-12-27T10:11:12Z");
  EXPECT_EQ(e->Data.at("NewProcessName"), "C:\\x.exe");
  auto j = e->toJSON();
  // Compared as serialized text so that the order of the keys is checked too. The process id was
  // read as 612 but must not appear.
  EXPECT_EQ(bj::serialize(j),
            R"({"channel":"security","record_id":98765,"event_id":4688,"level":0,"task":13312,)"
            R"("keywords":"0x8020000000000000","event_time":"2026-12-27T10:11:12Z",)"
            R"("provider":"Microsoft-Windows-Security-Auditing","computer":"web-01","user_sid":"S-1-5-18",)"
            R"("data":{"NewProcessName":"C:\\x.exe"}})");
  // A truncated document and plain text both have to give no event at all, not one with default
  // fields.
  EXPECT_FALSE(parseEvent("<Event><System>", "x", kNow));
  EXPECT_FALSE(parseEvent("not xml", "x", kNow));
}

// Each case compares the whole Data map, so an unexpected extra key fails it as surely as a wrong
// value.
TEST(EventLine, DataElementsTable) {
  std::string big(3000, 'a');
  // 2047 ASCII bytes and a two-byte character: the cut splits it.
  std::string split = std::string(2047, 'b') + "\xC3\xA9" + "tail";
  std::string ud(5000, 'u');
  struct dataCase {
    std::string name;
    std::string rest;
    std::map<std::string, std::string> want;
  };
  // A Binary element alone does not count as event data, so UserData is still read in that case;
  // in the last case there is no UserData either and the map stays empty.
  std::vector<dataCase> cases = {
      {"unnamed elements count every position",
       "<EventData><Data Name='A'>1</Data><Data>2</Data><Data Name='C'>3</Data><Data>4</Data></EventData>",
       {{"A", "1"}, {"Data1", "2"}, {"C", "3"}, {"Data3", "4"}}},
      {"a later duplicate replaces",
       "<EventData><Data Name='A'>1</Data><Data Name='A'>2</Data></EventData>",
       {{"A", "2"}}},
      {"3000 bytes are cut at 2048",
       "<EventData><Data Name='V'>" + big + "</Data></EventData>",
       {{"V", std::string(2048, 'a') + "\u2026"}}},
      {"a split character reads as U+FFFD",
       "<EventData><Data Name='V'>" + split + "</Data></EventData>",
       {{"V", std::string(2047, 'b') + "\uFFFD\u2026"}}},
      {"Data before UserData",
       "<EventData><Data Name='A'>1</Data></EventData><UserData><X>y</X></UserData>",
       {{"A", "1"}}},
      {"only Binary gives UserData",
       "<EventData><Binary>00</Binary></EventData><UserData> <X a=\"1\">y</X> </UserData>",
       {{"UserData", "<X a=\"1\">y</X>"}}},
      {"UserData cut at 4096", "<UserData>" + ud + "</UserData>", {{"UserData", std::string(4096, 'u') + "\u2026"}}},
      {"nothing", "<EventData><Binary>00</Binary></EventData>", {}},
  };
  for (const auto& c : cases) {
    auto e = parseEvent(ev(kSys, c.rest), "Security", kNow);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Data, c.want) << c.name;
    // Guards the repair after a cut: a lone lead byte left in a value would make the serialized
    // report invalid UTF-8.
    EXPECT_TRUE(base::validUTF8(bj::serialize(e->toJSON()))) << c.name;
  }
}

TEST(EventLine, TimesAndServiceNames) {
  auto bad = parseEvent(ev("<TimeCreated SystemTime='yesterday'/>"), "System", kNow);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->EventTime, "2027-01-15T08:00:00Z");
  // The offset is converted to UTC: 10:11:12 at +02:00 is 08:11:12Z.
  auto offset = parseEvent(ev("<TimeCreated SystemTime='2026-12-27T10:11:12.123456789+02:00'/>"), "System", kNow);
  EXPECT_EQ(offset->EventTime, "2026-12-27T08:11:12Z");

  struct scmCase {
    std::string provider, hex, want;
  };
  // Most rows meet a different rejection. The 257-letter name encodes to 258 units of 4 digits,
  // 1032 in all, which is under the 2048-digit limit, so it is the 256-character limit on names
  // that refuses it.
  std::vector<scmCase> cases = {
      {"Service Control Manager", utf16Hex("Spooler/4"), "Spooler"},
      {"Service Control Manager", utf16Hex("a/b/c"), ""},  // "a/b" keeps a '/', which is not allowed
      {"Service Control Manager", utf16Hex("Bad;Name"), ""},
      {"Service Control Manager", utf16Hex(std::string(257, 'x')), ""},
      {"Service Control Manager", "ABC", ""},
      {"Service Control Manager", "zz00", ""},
      {"Service Control Manager", "", ""},
      {"Other", utf16Hex("Spooler"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scmServiceName(c.provider, c.hex), c.want) << c.hex;
  // The same decoding through parseEvent. The param1 element matters: the binary data is looked at
  // only when EventData holds at least one Data element.
  auto e = parseEvent(ev("<Provider Name='Service Control Manager'/><EventID>7036</EventID>",
                         "<EventData><Data Name='param1'>Print Spooler</Data><Binary>" + utf16Hex("Spooler/4") +
                             "</Binary></EventData>"),
                      "System", kNow);
  EXPECT_EQ(e->Data.at("service_name"), "Spooler");
}

TEST(EventLine, TextAndSummary) {
  eventLine a;
  // Filled out of order to show that the text follows the map's key order, not the order of
  // insertion.
  a.Data = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(a.text(), "a=1\nb=2\n");
  // An empty message still hides the other fields, so the text becomes empty instead of falling
  // back to the key=value lines.
  a.Data["message"] = "";
  EXPECT_EQ(a.text(), "");
  EXPECT_EQ(eventLine{}.text(), "");
  eventLine b;
  b.EventID = 4624;
  b.Provider = "P";
  b.Level = 4;
  // The same event twice gives one key with count 2 in each group, matching the total.
  EXPECT_EQ(bj::serialize(eventSummary({b, b})),
            R"({"total":2,"by_event_id":{"4624":2},"by_provider":{"P":2},"by_level":{"4":2}})");
  EXPECT_EQ(bj::serialize(eventSummary({})), R"({"total":0,"by_event_id":{},"by_provider":{},"by_level":{}})");
}

// One field for each masking path: command line, log line and plain cell, plus an empty value and
// a harmless one that must come through unchanged.
TEST(EventLine, MaskingByFieldName) {
  mask::Obs o(processDefaultEngine(), {});
  std::map<std::string, std::string> data = {
      {"CommandLine", "mysql.exe -u root --password=Sup3rS3cret!x db"},
      {"Message", "login with password=An0therS3cret!"},
      {"Password", "Plain-Value-9x"},
      {"Empty", ""},
      {"Plain", "hello"},
  };
  maskEventData(o, data);
  EXPECT_EQ(data.at("CommandLine").find("Sup3rS3cret"), std::string::npos) << data.at("CommandLine");
  EXPECT_EQ(data.at("Message").find("An0therS3cret"), std::string::npos) << data.at("Message");
  EXPECT_EQ(data.at("Password").find("Plain-Value"), std::string::npos);
  EXPECT_EQ(data.at("Empty"), "");
  EXPECT_EQ(data.at("Plain"), "hello");
  // Three secrets, three summaries: "Empty" and "Plain" add none. It is an assertion because the
  // lines below index into the list.
  ASSERT_EQ(o.Summaries().size(), 3u);
  // The placeholders are numbered in the keys' byte order: CommandLine, Message, Password.
  EXPECT_NE(data.at("CommandLine").find(o.Summaries()[0].id), std::string::npos);
  EXPECT_NE(data.at("Password").find(o.Summaries()[2].id), std::string::npos);
}

TEST(EventLine, ClearMarkers) {
  EXPECT_EQ(clearMarkerIDs("Security"), 1102);
  EXPECT_EQ(clearMarkerIDs("System"), 104);
  // Channel names are compared exactly here, unlike in clearsChannel, which ignores case.
  EXPECT_EQ(clearMarkerIDs("security"), 0);
  eventLine sys104;
  sys104.Provider = "microsoft-windows-eventlog";
  sys104.EventID = 104;
  // The spaces around the name check that it is trimmed before it is compared or returned.
  sys104.Data["UserData"] = "<LogFileCleared><Channel> Application </Channel></LogFileCleared>";
  EXPECT_FALSE(clearsChannel(sys104, "System"));
  EXPECT_TRUE(clearsChannel(sys104, "application"));
  EXPECT_EQ(clearedChannel(sys104), "Application");
  // Without UserData the event names no channel, so it counts for the channel asked about, while
  // clearedChannel has nothing to return.
  eventLine bare = sys104;
  bare.Data.clear();
  EXPECT_TRUE(clearsChannel(bare, "System"));
  EXPECT_EQ(clearedChannel(bare), "");
  // Only a 104 is searched for a channel name, so an 1102 clears the channel asked about and
  // clearedChannel stays empty.
  eventLine sec;
  sec.Provider = "Microsoft-Windows-Eventlog";
  sec.EventID = 1102;
  EXPECT_TRUE(clearsChannel(sec, "Security"));
  EXPECT_EQ(clearedChannel(sec), "");
  sec.Provider = "Other";
  EXPECT_FALSE(clearsChannel(sec, "Security"));
}

// GoogleTest builds a new fixture object for each test, so channel states and events set up under
// this root begin afresh every time.
class EvtApi : public ::testing::Test {
 protected:
  platform::testutil::platformRootDir root_;
};

TEST_F(EvtApi, WrappersAnswerWindowsNumbers) {
  EXPECT_FALSE(channelExists("Nope"));
  auto info = evtLogInfo("Nope");
  ASSERT_FALSE(info);
  EXPECT_EQ(evtErrno(info.error()), platform::kErrorEvtChannelNotFound);
  EXPECT_EQ(info.error().text(), "The specified channel could not be found.");
  ASSERT_TRUE(platform::setChannelDenied("Security", true));
  EXPECT_TRUE(channelExists("Security"));  // denied is not missing
  auto denied = evtSubscribe(std::make_shared<platform::autoResetEvent>(), "Security", "", 0, 1);
  ASSERT_FALSE(denied);
  EXPECT_EQ(evtErrno(denied.error()), platform::kErrorAccessDenied);

  ASSERT_TRUE(platform::setChannelEnabled("Setup", false));
  auto off = channelEnabled("Setup");
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  // The flag is now on but stored under another variant type; the wrapper has to report an error
  // rather than read it as true.
  ASSERT_TRUE(platform::setChannelEnabled("Setup", true, platform::kEvtVarTypeUInt64));
  auto odd = channelEnabled("Setup");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "channel Setup: enabled flag has variant type 10");

  // A rendering larger than the first buffer takes the second call.
  platform::eventRecord r;
  r.provider = "P";
  // 12,000 characters exceed the 4096 UTF-16 units evtRender offers at first.
  r.data = {{"Big", std::string(12'000, 'z')}};
  ASSERT_TRUE(platform::appendEvent("Setup", r));
  auto sub = evtSubscribe(std::make_shared<platform::autoResetEvent>(), "Setup", "", 0, 2);
  ASSERT_TRUE(sub);
  evtOwned owned(*sub);
  evtHandle hs[64];
  auto n = evtNext(*sub, hs, 0);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  auto xml = evtRender(hs[0], 1);
  ASSERT_TRUE(xml);
  EXPECT_GT(xml->size(), 12'000u);
  auto e = parseEvent(*xml, "Setup", kNow);
  ASSERT_TRUE(e);
  // 2048 bytes kept plus the 3 bytes of the ellipsis in UTF-8.
  EXPECT_EQ(e->Data.at("Big").size(), 2048u + 3);
  evtClose(hs[0]);
  // The end of the results is a count of 0, not an error, so value() is valid here.
  EXPECT_EQ(evtNext(*sub, hs, 0).value(), 0u);  // no more items
  EXPECT_EQ(evtLogInfo("Setup").value(), (std::pair<uint64_t, uint64_t>{1, 1}));
}

}  // namespace
}  // namespace halvarine::agent
