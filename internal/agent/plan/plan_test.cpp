/*
 * Drives the plan decoder and the whole-plan checks with hand-written JSON, then the strict
 * reader, the task wire format and the raw member scan. One helper builds the plan envelope around
 * a list of items, and parsePlan's outcome is then read on two levels: an error for the document
 * as a whole, or a success that carries decoded items beside refused ones. planReason gets structs
 * filled in code, so its cases do not depend on the decoder. The tests share no state, and ASSERT
 * stops a test where later lines would dereference or index a result that is not there.
 */
#include "internal/agent/plan/plan.h"

#include <gtest/gtest.h>

#include "internal/agent/plan/strictjson.h"
#include "internal/agent/plan/taskwire.h"

namespace halvarine::agent {
namespace {

// Both arguments are pasted in as raw JSON text. Empty items leaves the member out altogether,
// which differs from "null" or "[]", and extra must bring its own leading comma because it follows
// mask_rules directly. A member in extra may repeat one of the fixed ones, as the mask_rules case
// below does.
std::string planWith(const std::string& items, const std::string& extra = "") {
  return R"({"schema":"kyv.sensor-plan.v2","node_key":"nk","tenant_id":"t1","version":3,)"
         R"("mask_rules":{"version":1,"sha256":"ab"})" +
         extra + (items.empty() ? "" : ",\"items\":" + items) + "}";
}

TEST(ParsePlan, DecodesItemsAndRefusesTheOnesThatDoNotDecode) {
  // The entries sit at positions 0 to 11, and the refused ones are mixed in among good ones to
  // show that decoding goes on after a refusal. Free-form probe params accept nested members and
  // null, while an unknown member beside them refuses the item.
  std::string items = R"([
    {"id":"a","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:\\x"],
      "limits":{"max_files":5},"privacy":{"extra_masks":["s3cr[e]t"]}},"schedule":{"interval_s":60,"on_change":true},
      "hash_max_bytes":0},
    {"id":"b","publisher":"kyv","kind":"file_meta","colour":"blue"},
    17,
    "text",
    [1],
    {"publisher":"acme","kind":"probe","source":{"kind":"probe","probe_id":"p","params":{"any":{"deep":[1,true]}}},
     "unknown":1},
    {"id":"c","publisher":"kyv","kind":"probe","source":{"kind":"probe","params":{"x":{"y":null}}}},
    {"id":"d","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file"},
     "filter":{"where":{"op":"all","of":[{"field":"status","op":"gte","value":500}]}}},
    {"id":"e","publisher":"kyv","kind":"x","source":{"kind":"file","Paths":["C:\\x"]}},
    {"id":"f","publisher":"kyv","kind":"x","ID":"other"},
    {"id":"g","publisher":"kyv","kind":"x","schedule":{"interval_s":"60"}},
    {"id":"a","publisher":"kyv","kind":"metrics"}
  ])";
  auto r = parsePlan(planWith(items));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& it : r->plan.items) ids.push_back(it.id);
  // Two items with the same id both decode: nothing here makes ids unique.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d", "a"}));

  struct want {
    std::string item, publisher, detailHas;
  };
  // An item without a usable id is named by its zero-based position in the document, not by its
  // place among the refusals: "#5" is the acme probe, sixth in the list. "b" stands at position 1
  // but keeps its own id. An empty detailHas matches any text, so for the entries that are no
  // objects only a non-empty detail is asked for.
  std::vector<want> rejected = {
      {"b", "kyv", "unknown field \"colour\""},
      {"#2", "", ""},
      {"#3", "", ""},
      {"#4", "", ""},
      {"#5", "acme", "unknown field \"unknown\""},
      {"e", "kyv", "unknown field \"Paths\""},
      {"f", "kyv", "unknown field \"ID\""},
      {"g", "kyv", "interval_s"},
  };
  // The loop indexes both lists by the same i, so unequal lengths have to end the test here.
  ASSERT_EQ(r->rejections.size(), rejected.size());
  for (size_t i = 0; i < rejected.size(); ++i) {
    const auto& got = r->rejections[i];
    EXPECT_EQ(got.item, rejected[i].item);
    EXPECT_EQ(got.publisher, rejected[i].publisher) << got.item;
    EXPECT_EQ(got.reason_code, "invalid_value");
    EXPECT_FALSE(got.detail.empty());
    EXPECT_NE(got.detail.find(rejected[i].detailHas), std::string::npos) << got.item << ": " << got.detail;
  }

  // Indexes from here on count decoded items, not document positions: 2 is "d", which stood at
  // position 7, and 3 is the second "a".
  const planItem& a = r->plan.items[0];
  EXPECT_EQ(a.source->limits.max_files, 5);
  EXPECT_TRUE(a.schedule.on_change);
  ASSERT_TRUE(a.hash_max_bytes.has_value());
  EXPECT_EQ(*a.hash_max_bytes, 0);
  EXPECT_FALSE(r->plan.items[3].hash_max_bytes.has_value());  // absent is not 0
  EXPECT_EQ(a.extraMasks(), std::vector<std::string>{"s3cr[e]t"});
  EXPECT_TRUE(r->plan.items[3].extraMasks().empty());
  EXPECT_EQ(r->plan.version, 3);
  ASSERT_TRUE(r->plan.items[2].filter && r->plan.items[2].filter->where);
  EXPECT_EQ(r->plan.items[2].filter->where->of.at(0).op, "gte");
}

TEST(ParsePlan, AnIdThatIsNoUTF8IsRefusedUnderItsIndex) {
  // Raw bytes that are no UTF-8 and an escape of a lone surrogate alike; a valid id beside them.
  std::string items =
      "[{\"id\":\"ok-\xc3\xa9\",\"publisher\":\"kyv\",\"kind\":\"metrics\"},"
      "{\"id\":\"bad\xff\",\"publisher\":\"kyv\",\"kind\":\"metrics\"},"
      "{\"id\":\"sur\\udc80\",\"publisher\":\"acme\",\"kind\":\"metrics\"}]";
  // The document must still parse although it holds a raw 0xff byte: a bad id costs its own item
  // and not the plan. The publisher is still reported, so the refusal can be attributed without
  // the id.
  auto r = parsePlan(planWith(items));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->plan.items.size(), 1u);
  EXPECT_EQ(r->plan.items[0].id, "ok-\xc3\xa9");
  EXPECT_EQ(r->rejections, (std::vector<planRejection>{{"#1", "kyv", "invalid_value", "item id is not valid UTF-8"},
                                                       {"#2", "acme", "invalid_value", "item id is not valid UTF-8"}}));
}

TEST(ParsePlan, BeyondTheItemBoundNothingIsDecoded) {
  // Gives n items with an id and nothing else, which is enough for an item to decode.
  auto list = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + "{\"id\":\"i" + std::to_string(i) + "\"}";
    return out + "]";
  };
  auto at = parsePlan(planWith(list(kMostPlanItems)));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->itemsGiven, kMostPlanItems);
  EXPECT_EQ(at->plan.items.size(), kMostPlanItems);
  // One item past the bound still gives a successful result, with no items and no rejections. Only
  // itemsGiven, here 1001, tells such a plan from one that is really empty, so a caller has to
  // compare it with kMostPlanItems.
  auto over = parsePlan(planWith(list(kMostPlanItems + 1)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->itemsGiven, kMostPlanItems + 1);
  EXPECT_TRUE(over->plan.items.empty());
  EXPECT_TRUE(over->rejections.empty());
}

TEST(ReadPlanVersion, WholeDocumentsAndCutOnes) {
  struct tc {
    std::string body;
    bool cut;
    int64_t want;
  };
  // A version inside an item does not count, wherever it stands: 9 is passed over for the later
  // top-level 4, and gives 0 when no top-level one follows. A string or a fraction is no integer
  // and gives 0. The same unfinished body gives 0 when it is taken as whole and 7 when it is
  // marked as cut.
  std::vector<tc> cases = {
      {R"({"schema":"s","version":7,"items":[]})", false, 7},
      {R"({"items":[{"version":9}],"version":4} )", false, 4},
      {R"({"version":"7"})", false, 0},
      {R"({"version":7.5})", false, 0},
      {R"({"version":7} {"version":8})", false, 0},
      {R"([{"version":7}])", false, 0},
      {R"({"version":7,"items":[1,2)", false, 0},
      {R"({"version":7,"items":[1,2)", true, 7},
      {R"({"items":[{"version":9},)", true, 0},
      {"not json", false, 0},
      {"", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(readPlanVersion(c.body, c.cut), c.want) << c.body;
}

TEST(ParsePlan, UnknownMembersInsideEveryNestedRecordRefuseTheItem) {
  // Each fragment puts one stray member at a different depth of an otherwise acceptable item, so a
  // nested decoder that skipped the check would let its item through. The last differs from a
  // known name by case alone.
  for (std::string nested :
       {R"("source":{"kind":"file","x":1})", R"("schedule":{"x":1})", R"("filter":{"x":1})",
        R"("filter":{"where":{"op":"exists","field":"a","x":1}})", R"("filter":{"count":[{"name":"n","x":1}]})",
        R"("source":{"kind":"ldap","ldap":{"x":1}})", R"("source":{"kind":"file","limits":{"x":1}})",
        R"("source":{"kind":"file","privacy":{"x":1}})", R"("included_from":{"x":1})", R"("quota":{"x":1})",
        R"("source":{"kind":"file","limits":{"Max_files":1}})"}) {
    auto r = parsePlan(planWith(R"([{"id":"i","publisher":"kyv","kind":"config",)" + nested + "}]"));
    ASSERT_TRUE(r) << nested;
    EXPECT_TRUE(r->plan.items.empty()) << nested;
    ASSERT_EQ(r->rejections.size(), 1u) << nested;
    EXPECT_NE(r->rejections[0].detail.find("unknown field"), std::string::npos) << r->rejections[0].detail;
  }
}

TEST(ParsePlan, WholeDocument) {
  struct testCase {
    std::string name, body, err;  // err "": decodes; "?": any text of the JSON reader
  };
  // Missing and null items both count as an empty list, but an object there fails the document.
  // Unlike an unknown member in an item, one at the top level or in mask_rules refuses the whole
  // plan.
  std::vector<testCase> cases = {
      {"no items", planWith(""), ""},
      {"items null", planWith("null"), ""},
      {"white space after", planWith("[]") + " \n\t", ""},
      {"a second value", planWith("[]") + " {}", "trailing data after the JSON value"},
      {"garbage after", planWith("[]") + "x", "trailing data after the JSON value"},
      {"unknown member", planWith("[]", R"(,"extra":1)"), "json: unknown field \"extra\""},
      {"member in another case", planWith("[]", R"(,"Version":4)"), "json: unknown field \"Version\""},
      {"items not a list", planWith("{}"), "?"},
      {"not an object", "[]", "?"},
      {"not JSON", "{", "?"},
      {"mask_rules with an unknown member", planWith("[]", R"(,"mask_rules":{"version":1,"x":2})"),
       "json: unknown field \"x\""},
  };
  for (const auto& c : cases) {
    auto r = parsePlan(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->plan.items.empty() && r->rejections.empty()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.err != "?") {
        EXPECT_EQ(r.error().text(), c.err) << c.name;
      }
    }
  }
}

TEST(PlanReason, ChecksInOrder) {
  // Starts from a plan that passes every check and lets edit spoil it, so a reason code can be
  // traced to the field that was changed.
  auto plan = [](auto edit) {
    sensorPlan p;
    p.schema = "kyv.sensor-plan.v2";
    p.node_key = "nk";
    p.tenant_id = "t1";
    p.version = 2;
    p.mask_rules = maskRulesRef{1, "ab"};
    edit(p);
    return p;
  };
  struct testCase {
    std::string name;
    sensorPlan p;
    std::string tenant, code, detail;
  };
  // The schema case breaks the node key as well, and only the schema is reported, which fixes the
  // order of those two. Node keys compare by case: "NK" is not "nk". An empty tenant switches the
  // tenant check off, so t2 passes there. A policy that does not read as a kyv-mask number sets no
  // minimum, even "other-mask@9".
  std::vector<testCase> cases = {
      {"passes", plan([](sensorPlan&) {}), "t1", "", ""},
      {"schema before node key", plan([](sensorPlan& p) {
         p.schema = "kyv.sensor-plan.v1";
         p.node_key = "other";
       }),
       "t1", "invalid_value", "schema kyv.sensor-plan.v1"},
      {"no version", plan([](sensorPlan& p) { p.version = 0; }), "t1", "invalid_value", "plan version missing"},
      {"other node", plan([](sensorPlan& p) { p.node_key = "NK"; }), "t1", "invalid_value",
       "plan addressed to another node"},
      {"other tenant", plan([](sensorPlan& p) { p.tenant_id = "t2"; }), "t1", "tenant_mismatch", "plan tenant t2"},
      {"tenant on an agent without one", plan([](sensorPlan& p) { p.tenant_id = "t2"; }), "", "", ""},
      {"no mask rules", plan([](sensorPlan& p) { p.mask_rules.reset(); }), "t1", "mask_rules_invalid",
       "plan names no mask catalog"},
      {"policy 1", plan([](sensorPlan& p) { p.mask_policy_min = "kyv-mask@1"; }), "t1", "", ""},
      {"policy 2", plan([](sensorPlan& p) { p.mask_policy_min = "kyv-mask@2"; }), "t1", "unsupported_version",
       "mask policy kyv-mask@2 needed, agent has kyv-mask@1"},
      {"another policy", plan([](sensorPlan& p) { p.mask_policy_min = "other-mask@9"; }), "t1", "", ""},
      {"no number", plan([](sensorPlan& p) { p.mask_policy_min = "kyv-mask"; }), "t1", "", ""},
  };
  for (const auto& c : cases) {
    auto [code, detail] = planReason(c.p, "nk", c.tenant);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

TEST(PolicyNumber, NameAndNumber) {
  struct testCase {
    std::string policy;
    int64_t n;
  };
  // With two @ signs the number after the last one counts, so "kyv-mask@1@3" gives 3 and not 1 or
  // 0.
  for (const auto& c : std::vector<testCase>{{"kyv-mask@1", 1},
                                             {"kyv-mask@12", 12},
                                             {"kyv-mask@x", 0},
                                             {"kyv-mask@", 0},
                                             {"kyv-mask", 0},
                                             {"other@5", 0},
                                             {"kyv-mask@1@3", 3},
                                             {"", 0}}) {
    EXPECT_EQ(policyNumber(c.policy), c.n) << c.policy;
  }
}

TEST(StrictJSON, TrailingDataAndReaderErrors) {
  int calls = 0;
  auto count = [&](const bj::value&) {
    ++calls;
    return base::ok();
  };
  EXPECT_TRUE(strictJSON("{} ", count));
  EXPECT_EQ(strictJSON("{} []", count).error().text(), "trailing data after the JSON value");
  EXPECT_EQ(strictJSON("1 2", count).error().text(), "trailing data after the JSON value");
  EXPECT_FALSE(strictJSON("{\"a\":", count));
  EXPECT_FALSE(strictJSON("", count));
  // Of the five inputs only "{} " reached the callback. Trailing data is found before the value is
  // handed over, so a decoder does not act on a document that is then refused.
  EXPECT_EQ(calls, 1);
}

TEST(TaskWire, CoreKeptByteForByte) {
  // The uneven spacing, the line break and 1.50 are deliberate: parsing the core and printing it
  // again would change those bytes, and the comparisons below would fail.
  std::string core = R"({ "task_id" : "t-1", "type":"read", "args": {"b" : 1.50, "a":[ ]},
    "expires_at":"2026-01-01T00:00:00Z", "extra": true })";
  std::string text = R"({"signature":{"alg":"Ed25519","key_id":"k","value":"c2ln"}, "core": )" + core + "}";
  auto w = decodeTaskWire(text);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->core, core);
  EXPECT_EQ(w->signature.key_id, "k");
  auto again = decodeTaskWire(encodeTaskWire(*w));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->core, core);

  // The core carries an "extra" member and still decodes, so task cores tolerate unknown members
  // where plan items refuse them. args stays JSON text as it was written, with 1.50 intact.
  auto c = decodeTaskCore(w->core);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->task_id, "t-1");
  EXPECT_EQ(c->args, R"({"b" : 1.50, "a":[ ]})");
  EXPECT_FALSE(c->raw);
  // Written back: no raw member when false, no requested_by when empty.
  std::string out = encodeTaskCore(*c);
  EXPECT_EQ(out.find("\"raw\""), std::string::npos);
  EXPECT_EQ(out.find("requested_by"), std::string::npos);
  // Both optional members now hold values that have to be written, so the round trip covers the
  // case opposite to the omission above.
  c->raw = true;
  c->requested_by = "ops@example";
  auto back = decodeTaskCore(encodeTaskCore(*c));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->raw);
  EXPECT_EQ(back->requested_by, "ops@example");
  EXPECT_EQ(back->args, c->args);

  EXPECT_FALSE(decodeTaskCore(R"({"type":"read"})"));
  EXPECT_FALSE(decodeTaskWire("[1]"));
  EXPECT_FALSE(decodeTaskWire("{\"core\":"));
}

TEST(RawMembers, SpansOfEachTopLevelMember) {
  // Brackets, braces and an escaped quote stand inside strings, so a scan that counted brackets
  // without following strings would end the values too early.
  std::string text = "{ \"a\\\"b\" : \"x}\\\"{]\" ,\"c\":[{\"d\":\"]\"},2] , \"e\":-1.5e3,\"f\":null,\"g\":{}}";
  auto m = rawMembers(text);
  ASSERT_TRUE(m) << m.error().text();
  // Names come back unescaped, a\"b as a"b, while values keep their escapes and quotes exactly as
  // in the text. The space around a value is not part of it, and the members keep document order.
  std::vector<std::pair<std::string, std::string>> want = {
      {"a\"b", "\"x}\\\"{]\""}, {"c", "[{\"d\":\"]\"},2]"}, {"e", "-1.5e3"}, {"f", "null"}, {"g", "{}"}};
  EXPECT_EQ(*m, want);
  EXPECT_TRUE(rawMembers("{}")->empty());
  EXPECT_FALSE(rawMembers("[]"));
  EXPECT_FALSE(rawMembers("{\"a\":1} x"));
}

TEST(MustJSON, EncodesOrGivesNothing) {
  EXPECT_EQ(mustJSON(std::vector<int>{1, 2}), "[1,2]");
  // Compared as exact text, so the order of the members matters as well as the two that are left
  // out.
  EXPECT_EQ(mustJSON(rejectionJSON({"i", "", "invalid_value", ""})), R"({"item":"i","reason_code":"invalid_value"})");
}

}  // namespace
}  // namespace halvarine::agent
