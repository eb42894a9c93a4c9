#include "internal/agent/link/message.h"

#include <gtest/gtest.h>
#include <set>

namespace halvarine::agent {
namespace {

TEST(Message, EncodesInOrderAndLeavesOutEmptyMembers) {
  struct {
    message m;
    std::string want;
  } cases[] = {
      {message{.T = "ping"}, R"({"t":"ping"})"},
      {message{.T = "observation", .ID = "a-b", .TS = 7, .Body = R"({"x":[1,2]})"},
       R"({"t":"observation","id":"a-b","ts":7,"body":{"x":[1,2]}})"},
      {message{.T = "hello", .Core = R"({"n":1})", .Signature = "c2ln", .Hello = helloInfo{.AgentVersion = "1.0"}},
       R"({"t":"hello","core":{"n":1},"signature":"c2ln","hello":{"profile_version":0,"agent_version":"1.0","osquery_version":"","platform":"windows","reuse_key_version":0}})"},
      {message{.T = "x", .Stored = 0, .Error = "q\"", .Profile = profileRef{}},
       R"({"t":"x","stored":0,"error":"q\"","profile":{"version":0,"url":""}})"},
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
  for (const char* bad : {R"({"t":5})", R"({"ts":"x"})", R"([1])", R"({"need_full":[1]})", "{"})
    EXPECT_FALSE(decodeMessage(bad)) << bad;
}

TEST(Message, NewIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); j++) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(id[j], '-');
      else
        EXPECT_TRUE(std::isxdigit(uint8_t(id[j])) && !std::isupper(uint8_t(id[j]))) << id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace halvarine::agent
