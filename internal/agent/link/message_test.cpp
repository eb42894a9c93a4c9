/*
 * Checks how link messages become JSON text and come back. Encoding is compared as whole strings,
 * so member order counts as much as content, while decoding is compared member by member. One test
 * joins both directions: it decodes a text, encodes the result and decodes that again, to show the
 * text has settled. The last test checks the shape of generated ids and that they differ.
 */
#include "internal/agent/link/message.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace halvarine::agent {
namespace {

// Lets a table row fill its message inside the initializer list; whatever the callback leaves
// alone keeps its default.
message make(const std::function<void(message&)>& set) {
  message m;
  set(m);
  return m;
}

TEST(Message, EncodesInOrderAndLeavesOutEmptyMembers) {
  struct {
    message m;
    std::string want;
  } cases[] = {
      {make([](message& m) { m.T = "ping"; }), R"({"t":"ping"})"},
      {make([](message& m) {
         m.T = "observation";
         m.ID = "a-b";
         m.TS = 7;
         m.Body = R"({"x":[1,2]})";
       }),
       R"({"t":"observation","id":"a-b","ts":7,"body":{"x":[1,2]}})"},
      {make([](message& m) {
         m.T = "hello";
         m.Core = R"({"n":1})";
         m.Signature = "c2ln";
         // emplace makes the greeting present. Its unset version members are still written, as 0
         // or an empty string, unlike unset members of the message itself.
         m.Hello.emplace().AgentVersion = "1.0";
       }),
       R"({"t":"hello","core":{"n":1},"signature":"c2ln","hello":{"profile_version":0,"agent_version":"1.0","osquery_version":"","platform":"windows","reuse_key_version":0}})"},
      {make([](message& m) {
         m.T = "x";
         // A zero that was set is written, while rows that never set Stored show no such member:
         // being set decides, not the value.
         m.Stored = 0;
         m.Error = "q\"";
         m.Profile.emplace();
       }),
       R"({"t":"x","stored":0,"error":"q\"","profile":{"version":0,"url":""}})"},
      {make([](message& m) {
         m.T = "x";
         // The compiler makes this a real tab and a single backslash. Both must come out escaped,
         // while the slash, byte 7f and the two bytes of a UTF-8 letter pass through.
         m.Code = "a\tb\\/\x7f\xc3\xa9";
       }),
       // Escaped where JSON asks for it, else as it is.
       std::string(R"({"t":"x","code":"a\tb\\/)") + "\x7f\xc3\xa9" + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeMessage(c.m), c.want);
}

TEST(Message, DecodesTheCentresMessages) {
  auto m = decodeMessage(
      R"({"t":"ack","id":"1","error":"invalid","need_full":["k1","k2"],"unknown":{"a":1},"profile":{"version":4,"url":"u"},)"
      R"("messages":[{"t":"plan"}],"task":{"id":"t1"},"node_invalid":true})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "ack");
  EXPECT_EQ(m->Error, "invalid");
  EXPECT_EQ(m->NeedFull, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(m->Profile->version, 4);
  ASSERT_EQ(m->Messages.size(), 1u);
  EXPECT_EQ(m->Messages[0].T, "plan");
  EXPECT_EQ(m->Task, R"({"id":"t1"})");
  EXPECT_TRUE(m->NodeInvalid);
  // A wrong member type, an array at the top, a wrong element type and a text cut short must each
  // fail the whole decode, not leave a default behind.
  for (const char* bad : {R"({"t":5})", R"({"ts":"x"})", R"([1])", R"({"need_full":[1]})", "{"})
    EXPECT_FALSE(decodeMessage(bad)) << bad;
  // Acknowledgements in the centre's own shape and in others read alike.
  struct {
    // In the last row an escaped quote stands before a brace inside the id, so a reader that
    // stopped at the next quote would cut the id short.
    std::string text, id, error;
  } acks[] = {
      {R"({"t":"ack","id":"0f3a-b9"})", "0f3a-b9", ""},
      {R"({"t":"ack","id":"a\u0062"})", "ab", ""},
      {R"({"t":"ack","id":"x","error":"db down"})", "x", "db down"},
      {R"({"t":"ack","id":"x" })", "x", ""},
      {R"({"t":"ack","id":"a\"}"})", "a\"}", ""},
  };
  for (const auto& c : acks) {
    auto a = decodeMessage(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->T, "ack") << c.text;
    EXPECT_EQ(a->ID, c.id) << c.text;
    EXPECT_EQ(a->Error, c.error) << c.text;
  }
}

// What the agent keeps as text reads back byte for byte, and writing the message again is a fixed
// point: a number past a double's precision, parsed and written again, would move by a digit each
// time (the fuzzer found one in a body).
TEST(Message, KeptMembersReadBackAsTheCentreWroteThem) {
  const std::string big = "1666666666666666666666666666666666666666666666666666666666666666666666";
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  struct kept {
    std::string text;
    std::function<std::string(const message&)> member;
    std::string want;
  };
  // The texts hold things a parse and rewrite could change: the long number, the last zero of
  // 1.10, the space after a comma, an escaped letter, and 1e400, which is beyond a double's range.
  const std::vector<kept> cases = {
      {R"({"t":"observation","body":{"x":[)" + big + R"(,2]}})", [](const message& m) { return m.Body; },
       R"({"x":[)" + big + R"(,2]})"},
      {R"({"t":"x","core":{"n":1.10, "s":"\u0041"}})", [](const message& m) { return m.Core; },
       R"({"n":1.10, "s":"\u0041"})"},
      {R"({"t":"x","envelope":[)" + big + "]}", [](const message& m) { return m.Envelope; }, "[" + big + "]"},
      {R"({"t":"x","lines":[1e400,)" + big + "]}", [](const message& m) { return m.Lines.at(1); }, big},
      {R"({"t":"x","hello":{"capabilities":{"n":)" + big + "}}}",
       [](const message& m) { return m.Hello ? m.Hello->Capabilities : ""; }, R"({"n":)" + big + "}"},
      {R"({"messages":[{"t":"ack","id":"a"},{"t":"y","body":[)" + big + "]}]}",
       [](const message& m) { return m.Messages.at(1).Body; }, "[" + big + "]"},
      // A task too deep for the parser: the other members are read from their own texts.
      {R"({"t":"task","task":)" + deep + R"(,"body":[)" + big + "]}", [](const message& m) { return m.Body; },
       "[" + big + "]"},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.text);
    ASSERT_TRUE(m) << c.text.substr(0, 80) << ": " << m.error().text();
    EXPECT_EQ(c.member(*m), c.want) << c.text.substr(0, 80);
    std::string once = encodeMessage(*m);
    auto again = decodeMessage(once);
    ASSERT_TRUE(again) << once.substr(0, 80);
    // Compared with the first rewriting, not with the input: encoding need only settle after one
    // pass.
    EXPECT_EQ(encodeMessage(*again), once) << c.text.substr(0, 80);
  }
}

TEST(Message, NewIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); j++) {
      // Groups of 8-4-4-4-12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(id[j], '-');
      else
        EXPECT_TRUE(std::isxdigit(uint8_t(id[j])) && !std::isupper(uint8_t(id[j]))) << id;
    }
    seen.insert(id);
  }
  // The set drops repeats, so 100 entries mean 100 different ids.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace halvarine::agent
