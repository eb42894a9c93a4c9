#include "internal/platform/eventlog.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::platform {
namespace {

class EventLogStandIn : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the root is set up before a body runs and
  // gone after it; no test sees another's records.
  testutil::platformRootDir root_;

  // After a failed append the test is marked failed but goes on with 0, so the empty result is not
  // dereferenced.
  static uint64_t write(const std::string& ch, uint32_t id, std::string provider = "P", uint8_t level = 4) {
    eventRecord r;
    r.provider = std::move(provider);
    r.eventId = id;
    r.level = level;
    auto n = appendEvent(ch, r);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }

  // An empty query is passed as null, which lets tests cover "no query" as well as "*". The event
  // object is not kept, because the tests poll with EvtNext and wait for nothing. The handle may
  // be 0: refused subscriptions are tested through here too.
  static EVT_HANDLE subscribe(const std::string& ch, const std::string& query, EVT_HANDLE bm, uint32_t flags) {
    std::u16string c = base::toUTF16(ch), q = base::toUTF16(query);
    return EvtSubscribe(0, std::make_shared<autoResetEvent>(), c.c_str(), query.empty() ? nullptr : q.c_str(), bm,
                        nullptr, nullptr, flags);
  }

  // The record numbers the subscription gives, in batches of n.
  static std::vector<uint64_t> drain(EVT_HANDLE sub, uint32_t n = 64) {
    std::vector<uint64_t> out;
    for (;;) {
      std::vector<EVT_HANDLE> hs(n);
      uint32_t got = 0;
      // The loop ends on the first false return, and only "no more items" passes as the reason, so
      // another error fails the test instead of looking like a short list.
      if (!EvtNext(sub, n, hs.data(), 0, 0, &got)) {
        EXPECT_EQ(GetLastError(), kErrorNoMoreItems);
        return out;
      }
      // Only the first got handles were filled; the last batch may hold fewer than n. Each one
      // belongs to the caller and is closed once its number is read.
      for (uint32_t i = 0; i < got; ++i) {
        out.push_back(recordOf(hs[i]));
        EXPECT_TRUE(EvtClose(hs[i]));
      }
    }
  }

  static std::string render(EVT_HANDLE h, uint32_t flags) {
    uint32_t used = 0, props = 0;
    // The first call offers no buffer: it has to fail, and it leaves the needed size in used for
    // the second.
    EXPECT_FALSE(EvtRender(0, h, flags, 0, nullptr, &used, &props));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    // The size is in bytes and the buffer in two-byte units, so 22 bytes become 11 units. Closing
    // zeros are stripped before the conversion.
    std::u16string buf(used / 2, u'\0');
    EXPECT_TRUE(EvtRender(0, h, flags, used, buf.data(), &used, &props));
    while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
    return base::fromUTF16(buf);
  }

  static uint64_t recordOf(EVT_HANDLE ev) {
    std::string xml = render(ev, kEvtRenderEventXml);
    // 15 is the length of the opening tag. In "<EventRecordID>42</EventRecordID>" a is 0 and b is
    // 17, which leaves two characters, "42".
    auto a = xml.find("<EventRecordID>"), b = xml.find("</EventRecordID>");
    return std::stoull(xml.substr(a + 15, b - a - 15));
  }

  // Gives the oldest record number and the record count, in that order; an emptied channel gives
  // {0, 0}.
  static std::pair<uint64_t, uint64_t> info(const std::string& ch) {
    std::u16string c = base::toUTF16(ch);
    EVT_HANDLE log = EvtOpenLog(0, c.c_str(), kEvtOpenChannelPath);
    EXPECT_NE(log, 0u);
    EVT_VARIANT v{};
    uint32_t used = 0;
    EXPECT_TRUE(EvtGetLogInfo(log, kEvtLogOldestRecordNumber, sizeof v, &v, &used));
    EXPECT_EQ(v.Type, kEvtVarTypeUInt64);
    // Copied out now because the next call writes its answer into the same variant.
    uint64_t oldest = v.UInt64Val;
    EXPECT_TRUE(EvtGetLogInfo(log, kEvtLogNumberOfLogRecords, sizeof v, &v, &used));
    EXPECT_TRUE(EvtClose(log));
    return {oldest, v.UInt64Val};
  }

  // The XML is written by hand so that a bookmark can name a record that no longer exists. The
  // channel name goes in unescaped, so it must hold no quote or markup character. The caller
  // closes the handle.
  static EVT_HANDLE bookmarkAt(const std::string& ch, uint64_t id) {
    std::u16string x = base::toUTF16("<BookmarkList>\r\n  <Bookmark Channel='" + ch + "' RecordId='" +
                                     std::to_string(id) + "' IsCurrent='true'/>\r\n</BookmarkList>");
    return EvtCreateBookmark(x.c_str());
  }
};

TEST_F(EventLogStandIn, SubscribeFlagsStartWhereTheyAsk) {
  for (int i = 0; i < 5; ++i) write("Security", 4624);
  // The channel was written as "Security" and is asked for in lower case: names match without
  // regard to case.
  EXPECT_EQ(info("security"), (std::pair<uint64_t, uint64_t>{1, 5}));

  // All three subscriptions are opened over the same five records, before the sixth is written;
  // only their starting points differ.
  EVT_HANDLE future = subscribe("Security", "", 0, kEvtSubscribeToFutureEvents);
  EVT_HANDLE oldest = subscribe("Security", "*", 0, kEvtSubscribeStartAtOldestRecord);
  EVT_HANDLE bm = bookmarkAt("Security", 3);
  EVT_HANDLE after = subscribe("Security", "", bm, kEvtSubscribeStartAfterBookmark | kEvtSubscribeStrict);
  ASSERT_NE(future, 0u);
  ASSERT_NE(oldest, 0u);
  ASSERT_NE(after, 0u);
  write("Security", 4625);
  EXPECT_EQ(drain(future), std::vector<uint64_t>{6});
  // Batches of two make drain go round several times, so the position has to carry over from one
  // EvtNext to the next.
  EXPECT_EQ(drain(oldest, 2), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(drain(after), (std::vector<uint64_t>{4, 5, 6}));
  for (auto h : {future, oldest, after, bm}) EXPECT_TRUE(EvtClose(h));
  // A closed handle has to be refused the second time.
  EXPECT_FALSE(EvtClose(future));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(EventLogStandIn, StrictFailsWhenTheBookmarkedRecordIsGone) {
  for (int i = 0; i < 3; ++i) write("System", 7036);
  // With true the numbering goes on after the clear: records 1 to 3 are gone and the next one is
  // 4. With false, as in the next test, it starts again at 1.
  ASSERT_TRUE(clearChannel("System", true));
  write("System", 7036);
  EXPECT_EQ(info("System"), (std::pair<uint64_t, uint64_t>{4, 1}));
  EVT_HANDLE bm = bookmarkAt("System", 2);
  EXPECT_EQ(subscribe("System", "", bm, kEvtSubscribeStartAfterBookmark | kEvtSubscribeStrict), 0u);
  EXPECT_EQ(GetLastError(), kErrorNotFound);
  // Without strict it starts at the oldest record.
  EVT_HANDLE loose = subscribe("System", "", bm, kEvtSubscribeStartAfterBookmark);
  EXPECT_EQ(drain(loose), std::vector<uint64_t>{4});
  EvtClose(loose);
  EvtClose(bm);
}

TEST_F(EventLogStandIn, AClearRestartingNumbersIsNewToASubscription) {
  for (int i = 0; i < 3; ++i) write("Application", 1);
  EVT_HANDLE sub = subscribe("Application", "", 0, kEvtSubscribeToFutureEvents);
  ASSERT_TRUE(clearChannel("Application", false));
  EXPECT_EQ(info("Application"), (std::pair<uint64_t, uint64_t>{0, 0}));
  write("Application", 2);
  write("Application", 2);
  // The subscription began after record 3. A position kept as a bare number would take the new
  // records 1 and 2 for old ones and skip them.
  EXPECT_EQ(drain(sub), (std::vector<uint64_t>{1, 2}));
  EvtClose(sub);
}

TEST_F(EventLogStandIn, QueriesOfTheSubsetSelect) {
  // These become records 1 to 4. Provider, level and id vary so that each query below picks out
  // its own set of numbers.
  write("Security", 4624, "A", 0);
  write("Security", 4625, "B", 2);
  write("Security", 1102, "Microsoft-Windows-Eventlog", 4);
  write("Security", 4719, "A", 4);
  struct queryCase {
    std::string query;
    std::vector<uint64_t> records;
  };
  // In the third case provider A leaves records 1 and 4; level 0 of record 1 meets the second half
  // of the "or", level 4 of record 4 meets neither, so only 1 remains.
  std::vector<queryCase> cases = {
      {"*", {1, 2, 3, 4}},
      {"*[System[(EventID=4624 or EventID=4719)]]", {1, 4}},
      {"*[System[(Provider[@Name='A']) and (Level<=2 or Level=0)]]", {1}},
      {"*[System[Provider[@Name='Microsoft-Windows-Eventlog'] and EventID=1102]]", {3}},
      {"*[System[(Level<=3 or Level=0)]]", {1, 2}},
  };
  for (const auto& c : cases) {
    EVT_HANDLE sub = subscribe("Security", c.query, 0, kEvtSubscribeStartAtOldestRecord);
    ASSERT_NE(sub, 0u) << c.query;
    EXPECT_EQ(drain(sub), c.records) << c.query;
    EvtClose(sub);
  }
  // A doubled operator, an unclosed bracket, a bare name and a field outside the subset are all
  // refused when subscribing, not at the first read.
  for (std::string bad : {"*[System[EventID==1]]", "*[System[(EventID=1]]", "Event", "*[System[Task=1]]"}) {
    EXPECT_EQ(subscribe("Security", bad, 0, kEvtSubscribeToFutureEvents), 0u) << bad;
    EXPECT_EQ(GetLastError(), kErrorEvtInvalidQuery);
  }
}

TEST_F(EventLogStandIn, MissingDeniedDisabledAndFailingChannels) {
  EXPECT_EQ(subscribe("Nope", "", 0, kEvtSubscribeToFutureEvents), 0u);
  EXPECT_EQ(GetLastError(), kErrorEvtChannelNotFound);
  std::u16string nope = u"Nope";
  EXPECT_EQ(EvtOpenLog(0, nope.c_str(), kEvtOpenChannelPath), 0u);
  EXPECT_EQ(GetLastError(), kErrorEvtChannelNotFound);

  ASSERT_TRUE(setChannelDenied("Security", true));
  EXPECT_EQ(subscribe("Security", "", 0, kEvtSubscribeToFutureEvents), 0u);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  // The denial is lifted again because the steps below open the same channel.
  ASSERT_TRUE(setChannelDenied("Security", false));

  std::u16string sec = u"Security";
  // The enabled property is checked in two variant types, so a reader has to look at Type before
  // it picks a member.
  for (auto [enabled, type] : {std::pair{false, kEvtVarTypeBoolean}, std::pair{true, kEvtVarTypeUInt64}}) {
    ASSERT_TRUE(setChannelEnabled("Security", enabled, type));
    EVT_HANDLE cfg = EvtOpenChannelConfig(0, sec.c_str(), 0);
    ASSERT_NE(cfg, 0u);
    EVT_VARIANT v{};
    uint32_t used = 0;
    // Eight bytes are less than a whole variant, so the call must fail even though a buffer was
    // given.
    EXPECT_FALSE(EvtGetChannelConfigProperty(cfg, kEvtChannelConfigEnabled, 0, 8, &v, &used));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    ASSERT_TRUE(EvtGetChannelConfigProperty(cfg, kEvtChannelConfigEnabled, 0, sizeof v, &v, &used));
    EXPECT_EQ(v.Type, type);
    if (type == kEvtVarTypeBoolean) {
      EXPECT_EQ(v.BooleanVal, 0u);
    }
    EvtClose(cfg);
  }

  write("Security", 1);
  EVT_HANDLE sub = subscribe("Security", "", 0, kEvtSubscribeStartAtOldestRecord);
  // Each queued error is used up by one EvtNext call, in order. The drain afterwards still finds
  // record 1, so a failed call does not move the subscription on.
  failEvtNext("security", {kErrorInvalidOperation, 31});
  EVT_HANDLE h[4];
  uint32_t got = 0;
  EXPECT_FALSE(EvtNext(sub, 4, h, 0, 0, &got));
  EXPECT_EQ(GetLastError(), kErrorInvalidOperation);
  EXPECT_FALSE(EvtNext(sub, 4, h, 0, 0, &got));
  EXPECT_EQ(GetLastError(), 31u);
  EXPECT_EQ(drain(sub), std::vector<uint64_t>{1});
  EvtClose(sub);
}

TEST_F(EventLogStandIn, BookmarksRenderAndFollowEvents) {
  EVT_HANDLE bm = EvtCreateBookmark(nullptr);
  ASSERT_NE(bm, 0u);
  // A bookmark made from null has no position yet and renders as an empty list.
  EXPECT_EQ(render(bm, kEvtRenderBookmark), "<BookmarkList>\r\n</BookmarkList>");
  write("Windows PowerShell", 400);
  EVT_HANDLE sub = subscribe("Windows PowerShell", "", 0, kEvtSubscribeStartAtOldestRecord);
  EVT_HANDLE ev[1];
  uint32_t got = 0;
  ASSERT_TRUE(EvtNext(sub, 1, ev, 0, 0, &got));
  ASSERT_TRUE(EvtUpdateBookmark(bm, ev[0]));
  std::string xml = render(bm, kEvtRenderBookmark);
  EXPECT_NE(xml.find("Channel='Windows PowerShell' RecordId='1'"), std::string::npos) << xml;
  std::u16string back = base::toUTF16(xml);
  EVT_HANDLE again = EvtCreateBookmark(back.c_str());
  // Rendering, parsing and rendering again must give the same text, so a saved bookmark can be
  // restored.
  EXPECT_EQ(render(again, kEvtRenderBookmark), xml);
  std::u16string junk = u"<x/>";
  EXPECT_EQ(EvtCreateBookmark(junk.c_str()), 0u);
  EXPECT_EQ(GetLastError(), kErrorInvalidData);
  for (auto h : {bm, sub, ev[0], again}) EvtClose(h);
}

TEST_F(EventLogStandIn, RecordsOfAnotherWriterAreRead) {
  write("Setup", 1);
  // As testing/eventlog.py appends: a whole line, the last one possibly still being written.
  std::ofstream f(root_.path() + "/eventlog/channels/setup/records.jsonl", std::ios::app);
  f << R"({"id":2,"event_id":9,"level":4,"provider":"X","xml":"<Event><System><EventRecordID>2</EventRecordID></System></Event>"})"
    << "\n{\"id\":3,";
  // Closing flushes the stream; the readers below open the file by themselves and would miss
  // buffered bytes.
  f.close();
  // Record 1 came from write and 2 from the raw line. The unfinished 3 has no newline and is not
  // counted.
  EXPECT_EQ(info("Setup"), (std::pair<uint64_t, uint64_t>{1, 2}));
  auto recs = channelRecords("Setup");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].first, 2u);
}

TEST_F(EventLogStandIn, EventXmlEscapesAndStampsTheClock) {
  eventRecord r;
  r.provider = "A&B";
  r.eventId = 7;
  // The fraction is given in nanoseconds and printed in steps of 100, so 123456700 becomes the
  // seven digits 1234567.
  r.time = base::fromUnix(1'700'000'000, 123'456'700);
  // The first pair needs escaping in both name and value; the second has an empty name and must
  // give a Data element without a Name attribute.
  r.data = {{"Name'", "<v>"}, {"", "x"}};
  std::string xml = eventXml("Ch", 9, r, *r.time);
  EXPECT_NE(xml.find("<Provider Name='A&amp;B'/>"), std::string::npos);
  EXPECT_NE(xml.find("SystemTime='2023-11-14T22:13:20.1234567Z'"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Data Name='Name&apos;'>&lt;v&gt;</Data><Data>x</Data>"), std::string::npos);
}

}  // namespace
}  // namespace halvarine::platform
