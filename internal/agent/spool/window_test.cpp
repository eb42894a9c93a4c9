/*
 * Drives the spool's sending window and the acknowledgement outbox against a temporary folder, a
 * fake clock and a captured log. Segments are written as files, fill() reads them and passes
 * messages to a send callback that records them in `sent`, and ack(i) answers the i-th recorded
 * message through onAck(). Segment files left on disk, in-flight counts and log lines are then
 * checked. Once an error or a timeout has stopped the window, it sends again only after nothing is
 * in flight and resumeIfIdle() has run. The outbox tests need none of this fixture.
 */
#include "internal/agent/spool/window.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;

message msg(std::string t, std::string id, std::string error = "") {
  message m;
  m.T = std::move(t);
  m.ID = std::move(id);
  m.Error = std::move(error);
  return m;
}

class WindowTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the spool and the window that work inside the
  // folder.
  halvarine::testutil::tempDir tmp_{"windowtest"};
  void SetUp() override {
    dir = tmp_.str();
    auto b = NewBuffer(dir, 0, clock);
    ASSERT_TRUE(b);
    spool = std::move(*b);
    log.addSink(capture);
    // The window gets raw pointers to the log, spool and clock. These members are declared before
    // `win`, so they outlive it.
    win = std::make_unique<obsWindow>(windowHost{&log, spool.get(), &clock, [this] { marks++; }},
                                      [this](const std::vector<message>& batch) -> base::Status {
                                        // A failing send records nothing, so `sent` holds accepted
                                        // messages only and its indices stay valid for ack().
                                        if (failSend) return base::fail("write: broken pipe");
                                        sent.insert(sent.end(), batch.begin(), batch.end());
                                        return base::ok();
                                      });
  }

  // One segment per call, oldest first.
  std::string segment(const std::vector<std::string>& lines) {
    // Numbers start at 1'000'000'000'000'000'001 and keep 19 digits, so name order and numeric
    // order agree.
    std::string path = fmt::format("{}/obs-{}.jsonl", dir, 1'000'000'000'000'000'000 + ++seq);
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
    return path;
  }
  // `len` counts both quotes but not the newline that segment() adds. It must be at least 2, since
  // the unsigned subtraction would wrap below that.
  std::string line(size_t len) { return "\"" + std::string(len - 2, 'x') + "\""; }
  // IDs are made when the window sends, so an acknowledgement has to copy one from `sent`; at()
  // throws if message i was not sent yet.
  message ack(size_t i, std::string error = "") { return msg("ack", sent.at(i).ID, std::move(error)); }
  int onDisk() { return spool->Stats().segments; }

  std::string dir;
  base::fakeClock clock;
  base::logger log{clock};
  std::shared_ptr<base::captureSink> capture = std::make_shared<base::captureSink>();
  std::unique_ptr<Buffer> spool;
  std::unique_ptr<obsWindow> win;
  std::vector<message> sent;
  bool failSend = false;
  int marks = 0, seq = 0;
};

TEST_F(WindowTest, SixteenInFlightAndRefillAtFourFreeSlots) {
  for (int i = 0; i < 20; i++) segment({fmt::format(R"({{"n":{}}})", i)});
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0].T, "observation");
  EXPECT_EQ(sent[0].Body, R"({"n":0})");
  EXPECT_EQ(sent[0].TS, base::unixSeconds(clock.now()));
  EXPECT_EQ(sent[0].ID.size(), 36u);
  EXPECT_EQ(win->inFlightSet().size(), 16u);
  // Each acknowledgement deletes its segment; more are read only once four slots are free.
  struct {
    // With 16 in flight, three acknowledgements leave 13 and nothing new is read. The fourth makes
    // four slots free, so the last four of the 20 segments go out: 20 sent, 16 on disk.
    size_t ackIndex, wantSent;
    int wantDisk;
  } steps[] = {{0, 16, 19}, {1, 16, 18}, {2, 16, 17}, {3, 20, 16}};
  for (const auto& s : steps) {
    win->onAck(ack(s.ackIndex));
    ASSERT_TRUE(win->fill());
    EXPECT_EQ(sent.size(), s.wantSent) << s.ackIndex;
    EXPECT_EQ(onDisk(), s.wantDisk) << s.ackIndex;
  }
  EXPECT_EQ(sent[16].Body, R"({"n":16})");
  EXPECT_EQ(marks, 4);
}

TEST_F(WindowTest, ByteLimitHoldsBackALineUntilRoomIsFreed) {
  // The first two lines make 4'000'000 bytes; the third would make 4'500'000, above the 4 MiB
  // limit (4'194'304), so it waits although slots are free.
  segment({line(2'000'000), line(2'000'000), line(500'000)});
  ASSERT_TRUE(win->fill());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(win->inFlightBytes(), 4'000'000);
  // An ID the window does not hold frees no room, so the third line stays back.
  win->onAck(msg("ack", "never-sent"));
  ASSERT_TRUE(win->fill());
  EXPECT_EQ(sent.size(), 2u);
  win->onAck(ack(0));
  ASSERT_TRUE(win->fill());
  EXPECT_EQ(sent.size(), 3u);
  // 4'000'000 less the acknowledged 2'000'000, plus the 500'000 that now fits.
  EXPECT_EQ(win->inFlightBytes(), 2'500'000);
  win->onAck(ack(1));
  win->onAck(ack(2));
  // All three lines share one segment, which goes only when the last of them is acknowledged.
  EXPECT_EQ(onDisk(), 0);
  EXPECT_TRUE(win->inFlightSet().empty());
}

// Lines above 4 MiB cannot come out of the spool (it keeps 2 MiB at most), so the window's
// exception for the first message is reached only by lines the spool leaves out.
TEST_F(WindowTest, LineOverTheSpoolBoundNeverReachesTheWindow) {
  segment({line(5'000'000)});
  segment({line(size_t(kSpoolLineMax)), line(size_t(kSpoolLineMax)), "1"});
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body.size(), size_t(kSpoolLineMax));
  // Two lines of the largest size fill the limit exactly, so even the one-byte line "1" has to
  // wait.
  EXPECT_EQ(win->inFlightBytes(), 2 * kSpoolLineMax);
  // The drop record counts the newline as well: 5'000'000 + 1.
  EXPECT_EQ(spool->TakeDrops().at(0).Bytes, 5'000'001);
}

TEST_F(WindowTest, InvalidDropsTheLineAndOtherErrorsStopTheWindow) {
  segment({"1"});                            // acked "invalid": deleted at once
  std::string failed = segment({"2", "3"});  // one line fails to store
  segment({"4"});                            // delivered meanwhile
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 4u);
  win->onAck(ack(0, "invalid"));
  EXPECT_EQ(onDisk(), 2);
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(capture->grep("segment dropped: collector rejected messages as invalid").size(), 1u);
  EXPECT_NE(capture->grep("rejected=1").size(), 0u);

  win->onAck(ack(1, "db down"));
  win->onAck(ack(2, "db down again"));
  EXPECT_TRUE(win->isStopped());
  // Two lines of the same segment failed, but only the first failure is logged.
  EXPECT_EQ(capture->grep("collector could not store an observation").size(), 1u);
  EXPECT_TRUE(fs::exists(failed));
  // The failed segment stays on disk but leaves the in-flight set once both its lines are
  // answered.
  EXPECT_FALSE(win->inFlightSet().contains(failed));
  // A stopped window is no error for fill(): it answers true and sends nothing.
  ASSERT_TRUE(win->fill());
  EXPECT_EQ(sent.size(), 4u);
  win->resumeIfIdle();  // one message still in flight
  EXPECT_TRUE(win->isStopped());
  win->onAck(ack(3));
  EXPECT_EQ(onDisk(), 1);
  win->resumeIfIdle();
  ASSERT_TRUE(win->fill());
  // Both lines of the failed segment are read again, 4 + 2 = 6, under new IDs.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].Body, "2");
  EXPECT_NE(sent[4].ID, sent[1].ID);
}

TEST_F(WindowTest, AckTimeoutEmptiesTheWindowAndLetsTheBoundIn) {
  segment({"1"});
  segment({"2"});
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(win->ackDeadline());
  EXPECT_EQ(*win->ackDeadline(), clock.now() + kAckTimeout);
  // The bound spares what the window holds.
  spool->SetMax(1);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // Enforce() runs.
  std::ofstream(dir + "/filler") << std::string(1'100'000, 'f');
  // The set passed here is what spares the two segments; the call with nullptr at the end of the
  // test removes both.
  spool->Enforce(&win->inFlightSet());
  EXPECT_EQ(onDisk(), 2);

  // At 29 s both messages are still in flight; one more second reaches the deadline exactly, and
  // that is enough to expire them.
  clock.advance(std::chrono::seconds(29));
  win->expire();
  EXPECT_EQ(win->inFlightMsgs(), 2u);
  clock.advance(std::chrono::seconds(1));
  win->expire();
  EXPECT_EQ(win->inFlightMsgs(), 0u);
  EXPECT_TRUE(win->isStopped());
  EXPECT_NE(capture->grep("ack timeout; observations kept in the spool").size(), 0u);
  EXPECT_NE(capture->grep("in_flight=2").size(), 0u);
  win->onAck(ack(0));  // late: changes nothing
  EXPECT_EQ(onDisk(), 2);

  win->resumeIfIdle();
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].Body, "1");
  EXPECT_NE(sent[2].ID, sent[0].ID);
  win = nullptr;  // the session ends; nothing is deleted
  EXPECT_EQ(onDisk(), 2);
  spool->Enforce(nullptr);
  EXPECT_EQ(onDisk(), 0);
}

TEST_F(WindowTest, FailedSendKeepsTheLine) {
  segment({"1", "2"});
  failSend = true;
  EXPECT_FALSE(win->fill());
  EXPECT_EQ(win->inFlightMsgs(), 0u);
  EXPECT_EQ(win->inFlightBytes(), 0);
  failSend = false;
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body, "1");
  // A failed write takes back its own lines only: those in flight before it stay, and the line
  // it held is the next one sent.
  segment({"3"});
  // segment() writes behind the spool's back and the last read took everything, so without this
  // call fill() would not see the new file.
  win->listAgain();
  failSend = true;
  EXPECT_FALSE(win->fill());
  EXPECT_EQ(win->inFlightMsgs(), 2u);
  // One byte each for "1" and "2"; the byte of the failed "3" was taken back.
  EXPECT_EQ(win->inFlightBytes(), 2);
  failSend = false;
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Body, "3");
  for (size_t i = 0; i < 3; ++i) win->onAck(ack(i));
  EXPECT_EQ(onDisk(), 0);
  EXPECT_EQ(win->inFlightMsgs(), 0u);
}

// After a read that took everything, the folder is listed again only when the spool closed a
// segment since, or the sender's tick asks for it (a segment put there from elsewhere).
TEST_F(WindowTest, ListsAgainAfterACloseOrTheTick) {
  segment({"1"});
  ASSERT_TRUE(win->fill());
  ASSERT_EQ(sent.size(), 1u);
  struct {
    const char* what;
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only the lambda, not
    // the test.
    std::function<void()> arrive;
    bool beforeTick;
  } cases[] = {
      {"closed by the spool", [&] { ASSERT_TRUE(spool->appendClosed("obs", R"({"n":2})")); }, true},
      {"put there from elsewhere", [&] { segment({R"({"n":3})"}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = sent.size();
    c.arrive();
    ASSERT_TRUE(win->fill());
    EXPECT_EQ(sent.size(), before + (c.beforeTick ? 1 : 0));
    win->listAgain();
    ASSERT_TRUE(win->fill());
    EXPECT_EQ(sent.size(), before + 1);
  }
  // A segment that leaves the window undeleted is read again without a tick.
  win->onAck(ack(0, "db down"));
  // The other messages must be answered too, because resumeIfIdle() does nothing while one is in
  // flight.
  for (size_t i = 1; i < sent.size(); ++i) win->onAck(ack(i));
  win->resumeIfIdle();
  ASSERT_TRUE(win->fill());
  // Three first sends plus the repeat of "1", whose segment was kept after "db down".
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].Body, "1");
}

TEST_F(WindowTest, MalformedLinesAreLoggedWithTheirCount) {
  // "1" is a complete JSON value and is sent; the other two do not parse, which gives skipped=2.
  segment({"1", "not json", "{"});
  ASSERT_TRUE(win->fill());
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_NE(capture->grep("spool segment had malformed or oversized lines; skipped").size(), 0u);
  EXPECT_NE(capture->grep("skipped=2").size(), 0u);
}

TEST(ackOutbox, DropsTheTwoHundredFiftySeventhWithAWarning) {
  base::logger log;
  auto cap = std::make_shared<base::captureSink>();
  log.addSink(cap);
  ackOutbox ob(log);
  for (size_t i = 0; i < kOutboxSize; i++) ob.enqueue(msg("task_ack", std::to_string(i)));
  EXPECT_TRUE(cap->lines().empty());
  ob.enqueue(msg("plan_ack", ""));
  EXPECT_EQ(ob.size(), kOutboxSize);
  ASSERT_EQ(cap->grep("outbox full; message dropped").size(), 1u);
  EXPECT_NE(cap->grep("t=plan_ack").size(), 0u);
  // The newcomer is the one dropped; the oldest message keeps its place at the front.
  EXPECT_EQ(ob.tryPop()->ID, "0");
}

TEST(ackOutbox, HoldsABoundedNumberOfBytesAndFreesThemAsMessagesLeave) {
  base::logger log;
  auto cap = std::make_shared<base::captureSink>();
  log.addSink(cap);
  ackOutbox ob(log);
  message big = msg("plan_ack", "big");
  // Two such bodies leave 128 bytes of the limit for whatever else is counted per message, while a
  // third cannot fit.
  big.Body = std::string(kOutboxBytes / 2 - 64, 'x');
  ob.enqueue(big);
  ob.enqueue(big);
  EXPECT_TRUE(cap->lines().empty());
  ob.enqueue(big);  // past the bytes, far below the count
  EXPECT_EQ(ob.size(), 2u);
  ASSERT_EQ(cap->grep("outbox full; message dropped").size(), 1u);
  message huge = msg("plan_ack", "huge");
  huge.Body = std::string(kOutboxBytes + 1, 'x');
  (void)ob.tryPop();
  (void)ob.tryPop();
  EXPECT_EQ(ob.bytes(), 0u);
  ob.enqueue(huge);  // alone larger than the outbox
  EXPECT_EQ(ob.size(), 0u);
  // The refused message must leave nothing in the byte count, or later ones would find less room.
  ob.enqueue(big);
  EXPECT_EQ(ob.size(), 1u);
}

}  // namespace
}  // namespace halvarine::agent
