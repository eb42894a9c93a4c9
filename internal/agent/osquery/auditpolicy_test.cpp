// The audit policy: auditpol's CSV, its rows and digest, the reader over the auditpol.exe
// stand-in, the watch on a fake clock, and the 4719 kick.
#include "internal/agent/osquery/auditpolicy.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/agent/osquery/osqueryservices.h"
#include "internal/platform/systemfakes_testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

// The parser drops this record by position, so the column names matter only to the reader of the
// test.
constexpr std::string_view kHeader =
    "Machine Name,Policy Target,Subcategory,Subcategory GUID,Inclusion Setting,Exclusion Setting\r\n";

// Builds a six-field record whose last field is empty. Nothing is quoted here, so an argument
// holding a comma or a quote would shift or break the fields.
std::string line(std::string_view name, std::string_view guid, std::string_view setting) {
  return "HOST,System," + std::string(name) + "," + std::string(guid) + "," + std::string(setting) + ",\r\n";
}

// Parses each text and compares the resulting settings as a list. The list follows the map's GUID
// order, so the expected entries have to be written in that order too.
TEST(AuditpolCSVTest, Records) {
  const std::string logon = line("Logon", "{0CCE9215-69AE-11D9-BED3-505054503030}", "Success and Failure");
  struct tc {
    std::string name, text;
    std::vector<auditSetting> want;
  };
  // Among the less obvious cases, "H,S,Logon,{Y}" has four fields and falls below the minimum of
  // five, and in the case without a header the Logon record is lost because it comes first. "{Z}"
  // and "{z}" meet in one key, which leaves only the later record.
  std::vector<tc> cases = {
      {"both words",
       std::string(kHeader) + logon,
       {{"{0CCE9215-69AE-11D9-BED3-505054503030}", "Logon", "Success and Failure", true, true}}},
      {"byte-order mark",
       "\xEF\xBB\xBF" + std::string(kHeader) + logon,
       {{"{0CCE9215-69AE-11D9-BED3-505054503030}", "Logon", "Success and Failure", true, true}}},
      {"lower-case GUID, blanks trimmed",
       std::string(kHeader) + "H,S,  Logoff ,  {0cce9216-69ae-11d9-bed3-505054503030} , Success ,\n",
       {{"{0CCE9216-69AE-11D9-BED3-505054503030}", "Logoff", "Success", true, false}}},
      {"neither word, another language, exact case",
       std::string(kHeader) + line("A", "{A}", "Keine Überwachung") + line("B", "{B}", "success failure"),
       {{"{A}", "A", "Keine Überwachung", false, false}, {"{B}", "B", "success failure", false, false}}},
      {"header alone", std::string(kHeader), {}},
      {"empty", "", {}},
      {"the first record is passed over whatever it holds",
       logon + line("Logoff", "{X}", "Failure"),
       {{"{X}", "Logoff", "Failure", false, true}}},
      {"short records and GUIDs without a brace",
       std::string(kHeader) + "H,S,Logon,{Y}\r\n" + line("N", "0CCE9215", "Success") + "\r\n" +
           line("Q", "{Q}", "Failure"),
       {{"{Q}", "Q", "Failure", false, true}}},
      {"a later record replaces an earlier one",
       std::string(kHeader) + line("Old", "{Z}", "Success") + line("New", "{z}", "Failure"),
       {{"{Z}", "New", "Failure", false, true}}},
      {"quoted fields",
       std::string(kHeader) + "H,S,\"Name, with \"\"comma\"\"\",{Q},\"Success\r\nand\"\n",
       {{"{Q}", "Name, with \"comma\"", "Success\nand", true, false}}},
      {"seven fields", "h\n" + std::string("H,S,N,{S},Failure,,x\n"), {{"{S}", "N", "Failure", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseAuditpolCSV(c.text);
    ASSERT_TRUE(p) << p.error().text();
    std::vector<auditSetting> got;
    for (const auto& [guid, s] : *p) {
      // Checks that key and record agree, so that comparing the records alone is enough
      // afterwards.
      EXPECT_EQ(guid, s.GUID);
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Covers text after a closing quote, a quote inside an unquoted field, and a quote that is never
// closed. The third input has a good record ahead of the fault, and still no partial policy comes
// back.
TEST(AuditpolCSVTest, QuotingErrorsFailTheWholeParse) {
  for (const std::string& bad : {std::string(kHeader) + "H,S,\"Broken \"quote,{Q},Success,\r\n",
                                 std::string(kHeader) + "H,S,bare\"quote,{Q},Success,\r\n",
                                 std::string(kHeader) + line("A", "{A}", "Success") + "H,S,\"never closed,{Q}\r\n"}) {
    SCOPED_TRACE(bad);
    auto p = parseAuditpolCSV(bad);
    ASSERT_FALSE(p);
    // Only the shared prefix is compared, because the wording after the position differs between a
    // bare quote and a broken quoted field.
    EXPECT_TRUE(p.error().text().starts_with("parse error on line ")) << p.error().text();
  }
}

TEST(AuditPolicyTest, RowsAndDigest) {
  // {B} is fed in before {A}, so the row and digest checks below also show that the output follows
  // GUID order and not input order.
  auto p = parseAuditpolCSV(std::string(kHeader) + line("Logon", "{B}", "Success and Failure") +
                            line("Account Lockout", "{A}", "No Auditing"));
  ASSERT_TRUE(p);
  auto rows = auditPolicyRows(*p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::map<std::string, std::string>{{"subcategory", "Account Lockout"},
                                                         {"guid", "{A}"},
                                                         {"setting", "No Auditing"},
                                                         {"success", "0"},
                                                         {"failure", "0"}}));
  // Joins the two flag cells, so "11" means that both success and failure are set.
  EXPECT_EQ(rows[1].at("success") + rows[1].at("failure"), "11");
  EXPECT_EQ(auditPolicyDigest(*p), "{A}=false/false;{B}=true/true;");

  // Names and setting texts take no part.
  auto renamed = parseAuditpolCSV(std::string(kHeader) + line("Anmelden", "{B}", "Erfolg: Success und Failure") +
                                  line("Kontosperrung", "{A}", "Keine"));
  ASSERT_TRUE(renamed);
  // The renamed setting still contains both "Success" and "Failure", and "Keine" contains neither,
  // so the flags match although every text differs.
  EXPECT_EQ(auditPolicyDigest(*renamed), auditPolicyDigest(*p));

  // A report with only a header is a successful, empty policy and not an error.
  auto empty = parseAuditpolCSV(kHeader);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(auditPolicyRows(*empty).empty());
  EXPECT_EQ(auditPolicyDigest(*empty), "");

  auto j = auditSettingJSON(p->at("{B}"));
  EXPECT_EQ(boost::json::serialize(j),
            R"({"guid":"{B}","name":"Logon","setting":"Success and Failure","success":true,"failure":true})");
}

// Installs the fake program anew for each case with another configuration, and lets all runs write
// to one log that is checked at the end.
TEST(AuditPolicyTest, ReadsAuditpolFromTheSystemFolder) {
  platform::testutil::systemFakes fakes;
  const std::string log = fakes.host("auditpol.log");
  struct tc {
    std::string name, config;
    bool ok;
    std::string errHas;
  };
  std::vector<tc> cases = {
      {"plain", "{}", true, ""},
      {"byte-order mark", R"({"mode":"bom"})", true, ""},
      {"lower-case GUIDs", R"({"mode":"lower"})", true, ""},
      {"exit 1 with standard error", R"({"mode":"fail","exit":1,"stderr":"  Access denied.\r\n"})", false,
       "auditpol.exe: exit status 1: Access denied."},
      {"quoting error", R"({"mode":"quote"})", false, "extraneous or missing \" in quoted-field"},
  };
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splices the log path into the case's JSON: the closing brace is cut off, and a comma is
    // added only when the object already has a member. "{}" becomes {"log":"..."}, while
    // {"mode":"bom"} becomes {"mode":"bom","log":"..."}.
    std::string exe = fakes.installAuditpol(c.config.substr(0, c.config.size() - 1) + (c.config == "{}" ? "" : ",") +
                                            "\"log\":\"" + log + "\"}");
    auto p = auditPolicy(base::context::background());
    ASSERT_EQ(bool(p), c.ok) << (p ? "" : p.error().text());
    if (!c.ok) {
      EXPECT_NE(p.error().text().find(c.errHas), std::string::npos) << p.error().text();
      continue;
    }
    EXPECT_EQ(p->size(), 6u);
    EXPECT_TRUE(p->at("{0CCE9215-69AE-11D9-BED3-505054503030}").Success);
    // The first good case sets the expected digest; the byte-order mark and lower-case cases must
    // then produce the same one.
    if (want.empty()) want = auditPolicyDigest(*p);
    EXPECT_EQ(auditPolicyDigest(*p), want);
  }
  std::string runs;
  // One logged line is expected per case, failing ones included, so the arguments and the number
  // of runs are both pinned.
  for (size_t i = 0; i < cases.size(); ++i)
    runs += R"(["/get", "/category:*", "/r"])"
            "\n";
  EXPECT_EQ(testutil::readFile(log), runs);
}

TEST(AuditPolicyTest, HangAndMissingProgramAreErrors) {
  platform::testutil::systemFakes fakes;
  // Called before any program is installed, so this exercises the path on which there is nothing
  // to run.
  auto missing = auditPolicy(base::context::background());
  ASSERT_FALSE(missing);

  fakes.installAuditpol(R"({"mode":"hang"})");
  // Far below the 20 s limit inside auditPolicy, so the hang ends through the caller's context and
  // the test stays short.
  auto [ctx, cancel] = base::context::withTimeout(base::context::background(), 300ms);
  auto hung = auditPolicy(ctx);
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("auditpol.exe: ")) << hung.error().text();
}

// A watch on a fake clock over scripted readings.
struct watchRig {
  using reading = base::Result<auditPolicyMap>;
  struct reported {
    std::optional<std::string> digest;  // none: an error was reported
    std::string reason;
  };

  // Declared ahead of life, whose context is built on this clock; members are initialized in
  // declaration order.
  base::fakeClock clock;
  base::wakeSignal kick;
  // Guards script, last, reads and reports, which the test thread and the watch's thread both use.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<reading> script;  // when it runs out, the last reading again
  std::optional<reading> last;
  int reads = 0;
  std::vector<reported> reports;
  std::pair<base::context, base::cancelFn> life = base::context::withCancel(base::context::background(clock));
  std::jthread thread;

  // The setting text stays empty because the watch compares digests, and those hold only GUIDs and
  // flags.
  static auditPolicyMap policy(std::vector<std::tuple<std::string, std::string, bool, bool>> entries) {
    auditPolicyMap m;
    for (auto& [guid, name, s, f] : entries) m[guid] = {guid, name, "", s, f};
    return m;
  }

  void start(base::duration every, base::duration poll) {
    auditPolicyWatch w{
        every, poll, &kick,
        [this](const base::context&) -> reading {
          std::lock_guard g(mu);
          ++reads;
          // Takes the next scripted reading, or repeats the last one when the script has run out.
          // At least one reading must be pushed before start(), because last is dereferenced
          // below.
          if (!script.empty()) {
            last = script.front();
            script.pop_front();
          }
          cv.notify_all();
          return *last;
        },
        [this](const auditPolicyMap* p, const base::Error* e, std::string_view reason) {
          std::lock_guard g(mu);
          // Exactly one of the two pointers may be set: a policy or an error, never both or
          // neither.
          EXPECT_NE(p == nullptr, e == nullptr);
          reports.push_back({p ? std::optional(auditPolicyDigest(*p)) : std::nullopt, std::string(reason)});
        }};
    // The watch is captured by value because w goes out of scope when start() returns, while the
    // thread goes on running.
    thread = std::jthread([this, w] { w.run(life.first); });
  }
  void push(reading r) {
    std::lock_guard g(mu);
    script.push_back(std::move(r));
  }
  // Waits until the watch has read n times and waits again.
  void settle(int n) {
    std::unique_lock lk(mu);
    // This wait runs on real time, not on the fake clock; 60 s is only a ceiling for a watch that
    // never reads.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return reads >= n; }));
    // The lock must be released here: the report callback needs mu, and the watch reaches its next
    // clock wait only after that callback returns.
    lk.unlock();
    ASSERT_TRUE(clock.waitForPending(1));
    lk.lock();
    // Checked once the watch is idle again, so an unexpected extra reading fails the test as well.
    EXPECT_EQ(reads, n);
  }
  // Empties the list as it returns it, so each expectation covers only the reports since the
  // previous call.
  std::vector<reported> taken() {
    std::lock_guard g(mu);
    return std::exchange(reports, {});
  }
  ~watchRig() {
    // Cancels first, because assigning an empty jthread joins the old one and run() returns only
    // when its context ends. The join has to finish before the members that the callbacks use are
    // destroyed.
    life.second();
    thread = {};
  }
};

bool operator==(const watchRig::reported& a, const watchRig::reported& b) {
  return a.digest == b.digest && a.reason == b.reason;
}
void PrintTo(const watchRig::reported& r, std::ostream* os) { *os << r.reason << ":" << r.digest.value_or("error"); }

TEST(AuditPolicyWatchTest, ReportsStartChangesIntervalsAndKicks) {
  watchRig rig;
  auto a = watchRig::policy({{"{A}", "Logon", true, false}});
  auto renamed = watchRig::policy({{"{A}", "Anmelden", true, false}});
  auto b = watchRig::policy({{"{A}", "Logon", true, true}});
  const std::string da = auditPolicyDigest(a), db = auditPolicyDigest(b);
  // The start reading takes this failure and the first poll takes the good policy behind it.
  rig.push(base::fail("auditpol.exe: exit status 1"));
  rig.push(a);
  rig.start(300s, 60s);
  rig.settle(1);
  EXPECT_EQ(rig.taken(), (std::vector<watchRig::reported>{{std::nullopt, "start"}}));

  // The first good reading after a failed start is a change.
  rig.clock.advance(60s);
  rig.settle(2);
  EXPECT_EQ(rig.taken(), (std::vector<watchRig::reported>{{da, "changed"}}));

  // Another name with the same flags is no change; neither is a failed poll.
  rig.push(renamed);
  // Spent by the poll at 180 s. The digest from before the failure survives, which is why the
  // kick's later reading of the renamed policy is no change either.
  rig.push(base::fail("auditpol.exe: exit status 5"));
  rig.push(renamed);
  rig.clock.advance(60s);
  rig.settle(3);
  rig.clock.advance(60s);
  rig.settle(4);
  EXPECT_TRUE(rig.taken().empty());

  // A kick over an unchanged policy reports nothing; over a changed one it reports event_4719.
  rig.kick.notify();
  rig.settle(5);
  EXPECT_TRUE(rig.taken().empty());
  // b differs from a only in its failure flag, which is enough to change the digest.
  rig.push(b);
  rig.kick.notify();
  rig.settle(6);
  EXPECT_EQ(rig.taken(), (std::vector<watchRig::reported>{{db, "event_4719"}}));

  // At 240 s a poll finds nothing; at 300 s the poll and the forced interval report come together.
  rig.clock.advance(60s);
  rig.settle(7);
  rig.clock.advance(60s);
  // The count rises by two at 300 s: the poll takes reading 8 and finds no change, then the
  // interval takes reading 9 and reports regardless.
  rig.settle(9);
  EXPECT_EQ(rig.taken(), (std::vector<watchRig::reported>{{db, "interval"}}));

  // A forced reading that fails is reported with its reason.
  for (int i = 0; i < 5; ++i) rig.push(b);  // the polls at 360 to 600 s
  // Sixth in the queue, so it meets the interval check at 600 s; the poll due at the same moment
  // runs first and uses up the fifth entry.
  rig.push(base::fail("auditpol.exe: exit status 1"));
  rig.push(b);
  // Four single polls at 360 to 540 s give readings 10 to 13, and 600 s adds both 14 and 15.
  for (int n : {10, 11, 12, 13, 15}) {
    rig.clock.advance(60s);
    rig.settle(n);
  }
  EXPECT_EQ(rig.taken(), (std::vector<watchRig::reported>{{std::nullopt, "interval"}}));
}

TEST(AuditPolicyEventTest, KickOnlyFor4719OfSecurityAndCoalesced) {
  base::wakeSignal kick;
  EXPECT_FALSE(noteAuditPolicyEvent(kick, "System", 4719));
  EXPECT_FALSE(noteAuditPolicyEvent(kick, "Security", 4624));
  // Neither call above may leave a signal behind: one has the wrong channel, the other the wrong
  // event number.
  EXPECT_FALSE(kick.take());
  EXPECT_TRUE(noteAuditPolicyEvent(kick, "security", 4719));
  EXPECT_TRUE(noteAuditPolicyEvent(kick, "SECURITY", 4719));
  // The two accepted events left one pending signal, so the first take succeeds and the second
  // finds nothing.
  EXPECT_TRUE(kick.take());
  EXPECT_FALSE(kick.take());

  // The agent's kick, also while osquery is not in the build.
  nullOsqueryServices osq;
  osq.noteAuditPolicyEvent("Application", 4719);
  EXPECT_FALSE(osq.auditKickCh().take());
  osq.noteAuditPolicyEvent("Security", 4719);
  osq.noteAuditPolicyEvent("Security", 4719);
  EXPECT_TRUE(osq.auditKickCh().take());
  EXPECT_FALSE(osq.auditKickCh().take());
}

TEST(AuditPolicyEventTest, SubcategoryOfEvent) {
  EXPECT_EQ(auditSubcategoryTable().size(), 48u);
  EXPECT_EQ(auditSubcategoryOfEvent(4719), "{0CCE922F-69AE-11D9-BED3-505054503030}");
  EXPECT_EQ(auditSubcategoryOfEvent(4767), "{0CCE9235-69AE-11D9-BED3-505054503030}");
  EXPECT_EQ(auditSubcategoryOfEvent(5145), "{0CCE9244-69AE-11D9-BED3-505054503030}");
  EXPECT_EQ(auditSubcategoryOfEvent(1102), "");
  // 4721 lies between listed events 4720 and 4722 but is absent itself, so the answer is no value
  // at all, unlike 1102, which is listed with an empty GUID.
  EXPECT_EQ(auditSubcategoryOfEvent(4721), std::nullopt);
}

}  // namespace
}  // namespace halvarine::agent
