/*
 * Exercises how a sealed database account is taken in, kept on disk, handed out and paused after a
 * refusal. A test builds a message with the fixture's sealed(), passes it to onSecret, and then
 * looks at the store, the log and the acknowledgement that lands in sent_. The store reports
 * refusals and recoveries into that same list, so the order of calls decides what lastAck() sees.
 * The accounts live in secrets.json in a temporary folder, so a second load() in one test acts as
 * a restart. Time comes from a fake clock that moves only when a test advances it.
 */
#include "internal/agent/link/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/link/envelope.h"
#include "internal/agent/link/sealtest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::centreSeal;
using testutil::localSeal;

using halvarine::testutil::readFile;

// The accepted rows have ports of one to four or five digits; six digits or none fail. The "xdb/"
// and trailing-newline rows show that the whole string has to match, not just a part of it.
TEST(SecretName, Pattern) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"db/postgresql-5432", true}, {"db/mysql-3306", true},
      {"db/redis-6", true},         {"db/mongodb-27017", true},
      {"db/mssql-1433", true},      {"db/elasticsearch-9200", true},
      {"db/rabbitmq-5672", true},   {"db/oracle-1521", false},
      {"db/redis-123456", false},   {"db/redis-", false},
      {"db/Redis-6379", false},     {"xdb/redis-6379", false},
      {"db/redis-6379\n", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSecretName(c.name), c.ok) << c.name;
}

// Gives a test its own folder, clock, log and envelope key. The store and the delivery handler are
// made by the test itself, so that it can prepare the file first or leave the store out.
class SecretsTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"secrettest"};
  void SetUp() override {
    dir_ = tmp_.str();
    // The platform root is shared by the whole process, so it is kept here and put back in
    // TearDown; otherwise later tests would run with this test's folder.
    before_ = platform::platformRoot();
    platform::setPlatformRoot(dir_);
    cap_ = std::make_shared<base::captureSink>();
    log_.addSink(cap_);
    // The device id is read through the lambda at the time of the call, which lets a test take it
    // away later by resetting device_.
    env_ = std::make_unique<envelopeState>(log_, dir_, [this] { return device_; });
    env_->loadEnvelopeKey();
    ASSERT_TRUE(env_->envKey());
    // Drops what loading the key logged, so that tests can count log lines from zero.
    cap_->clear();
  }
  void TearDown() override { platform::setPlatformRoot(before_); }
  std::shared_ptr<secretStore> load() {
    return loadSecrets(log_, dir_, clock_, [this](std::string m) { sent_.push_back(std::move(m)); });
  }
  // The handler gets a plain pointer to the envelope state, which the fixture goes on owning. Its
  // last callback only counts how often a rerun of the probes was asked for.
  secretDelivery delivery(std::shared_ptr<secretStore> s) {
    return secretDelivery{log_,
                          clock_,
                          std::move(s),
                          env_.get(),
                          [this](std::string m) { sent_.push_back(std::move(m)); },
                          [this] { ++reruns_; }};
  }
  // Builds a delivery whose envelope may disagree with its outer fields. A negative sealVersion
  // means the same version as the message; with version 2 and sealVersion 1 the message says 2
  // while the envelope is bound to 1, which must fail to open.
  bj::object sealed(std::string_view name, int64_t version, std::string_view plaintext,
                    std::string_view sealDevice = "dev-1", int64_t sealVersion = -1, bool byCentre = false) {
    auto seal = byCentre ? centreSeal : localSeal;
    bj::object m;
    m.emplace("t", "secret");
    m.emplace("name", name);
    m.emplace("version", version);
    m.emplace("envelope",
              bj::parse(seal(env_->envKey()->pub, kLabelSecret,
                             secretAD(sealDevice, name, sealVersion < 0 ? version : sealVersion), plaintext, 1)));
    return m;
  }
  // The body of the latest acknowledgement.
  bj::object lastAck() {
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the next line has to guard back() against an empty list.
    EXPECT_FALSE(sent_.empty());
    if (sent_.empty()) return {};
    auto v = bj::parse(sent_.back()).as_object();
    EXPECT_EQ(v.at("t").as_string(), "secret_ack");
    return v.at("body").as_object();
  }
  std::string dir_, before_;
  std::optional<std::string> device_ = "dev-1";
  base::fakeClock clock_{base::Time(std::chrono::seconds(1'700'000'000))};  // 22:13:20 UTC
  // Built from clock_, so it has to stay declared after it.
  base::logger log_{clock_};
  std::shared_ptr<base::captureSink> cap_;
  std::unique_ptr<envelopeState> env_;
  std::vector<std::string> sent_;
  int reruns_ = 0;
};

TEST_F(SecretsTest, DeliveryOutcomes) {
  auto store = load();
  auto d = delivery(store);
  const std::string good = R"({"user":"mon","password":"pw"})";
  bj::object removalZero;
  removalZero.emplace("name", "db/redis-6379");
  removalZero.emplace("version", 0);
  removalZero.emplace("remove", true);
  bj::object noEnvelope;
  noEnvelope.emplace("name", "db/redis-6379");
  noEnvelope.emplace("version", 1);
  struct {
    const char* what;
    bj::object msg;
    std::string result, reason;
  } cases[] = {
      {"unknown kind", sealed("db/oracle-1521", 1, good), "rejected", "name_unknown"},
      {"six-digit port", sealed("db/redis-123456", 1, good), "rejected", "name_unknown"},
      {"removal of version 0", removalZero, "rejected", "version_invalid"},
      {"no envelope", noEnvelope, "rejected", "no_envelope_key"},
      {"sealed for another device", sealed("db/redis-6379", 1, good, "dev-2"), "rejected", "envelope_invalid"},
      {"sealed for another version", sealed("db/redis-6379", 2, good, "dev-1", 1), "rejected", "envelope_invalid"},
      {"1025 bytes", sealed("db/redis-6379", 1, R"({"password":"x","user":")" + std::string(1025 - 26, 'u') + "\"}"),
       "rejected", "value_invalid"},
      {"empty password", sealed("db/redis-6379", 1, R"({"user":"u","password":""})"), "rejected", "value_invalid"},
      {"not an object", sealed("db/redis-6379", 1, "[1]"), "rejected", "value_invalid"},
      {"password of the wrong type", sealed("db/redis-6379", 1, R"({"password":5})"), "rejected", "value_invalid"},
      {"one-digit port, empty user", sealed("db/redis-6", 1, R"({"user":"","password":"pw"})"), "stored", ""},
      {"stored, sealed by the centre", sealed("db/postgresql-5432", 3, good, "dev-1", -1, true), "stored", ""},
  };
  // The cases share one store. Only the last two are stored, so the version map checked further
  // down also proves that the rejected ones left nothing behind.
  for (const auto& c : cases) {
    cap_->clear();
    int reruns = reruns_;
    d.onSecret(c.msg);
    // The time stamp sits beside the body, not in it, so lastAck() does not return it.
    EXPECT_EQ(bj::parse(sent_.back()).at("ts").as_int64(), base::unixSeconds(clock_.now()));
    auto ack = lastAck();
    EXPECT_EQ(ack.at("result").as_string(), c.result) << c.what;
    // Name and version are echoed even for a rejected message, including a name that is not valid.
    EXPECT_EQ(ack.at("name"), c.msg.at("name")) << c.what;
    EXPECT_EQ(ack.at("version"), c.msg.at("version")) << c.what;
    // An empty reason marks the cases that succeed: these ask for one rerun of the probes, while a
    // rejection asks for none.
    if (c.reason.empty()) {
      EXPECT_FALSE(ack.contains("reason")) << c.what;
      EXPECT_EQ(reruns_, reruns + 1) << c.what;
      EXPECT_EQ(cap_->grep("SECRET_STORED").size(), 1u) << c.what;
    } else {
      EXPECT_EQ(ack.at("reason").as_string(), c.reason) << c.what;
      EXPECT_EQ(reruns_, reruns) << c.what;
      auto w = cap_->grep("SECRET_REJECTED");
      ASSERT_EQ(w.size(), 1u) << c.what;
      EXPECT_NE(w[0].find("why=" + c.reason), std::string::npos) << w[0];
    }
  }
  // A 1024-byte plaintext is still taken.
  std::string exact = R"({"password":"x","user":")" + std::string(1024 - 26, 'u') + "\"}";
  // The fixed text around the user name is 26 bytes, 24 before it and 2 after, so 998 letters give
  // exactly 1024. The rejected case above has 999 and is one byte over.
  ASSERT_EQ(exact.size(), 1024u);
  d.onSecret(sealed("db/mysql-3306", 1, exact));
  EXPECT_EQ(lastAck().at("result").as_string(), "stored");

  auto v = store->versions();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::map<std::string, int64_t>{{"db/mysql-3306", 1}, {"db/postgresql-5432", 3}, {"db/redis-6", 1}}));
  auto acc = store->account("db/postgresql-5432");
  ASSERT_TRUE(acc);
  EXPECT_TRUE(acc->found);
  EXPECT_EQ(acc->user, "mon");
  EXPECT_EQ(acc->password, "pw");
  std::string file = readFile(dir_ + "/secrets.json");
  EXPECT_EQ(file.find("\"pw\""), std::string::npos);  // quoted: the sealed base64 may hold "pw" by chance
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/secrets.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart reads the same accounts back.
  auto again = load();
  auto acc2 = again->account("db/postgresql-5432");
  ASSERT_TRUE(acc2);
  EXPECT_EQ(acc2->password, "pw");

  // Removals: a held name and one that is not held are both "removed" and rerun the probes.
  for (const char* name : {"db/postgresql-5432", "db/mongodb-27017"}) {
    bj::object rm;
    rm.emplace("name", name);
    rm.emplace("version", 3);
    rm.emplace("remove", true);
    int reruns = reruns_;
    d.onSecret(rm);
    EXPECT_EQ(lastAck().at("result").as_string(), "removed") << name;
    EXPECT_EQ(reruns_, reruns + 1);
  }
  // A name that is not held is a successful answer with found false, not an error.
  EXPECT_FALSE(store->account("db/postgresql-5432")->found);
}

TEST_F(SecretsTest, WithoutStoreOrEnvelopeKey) {
  auto d = delivery(nullptr);
  d.onSecret(sealed("db/redis-6379", 1, R"({"password":"p"})"));
  EXPECT_EQ(lastAck().at("reason").as_string(), "no_store");

  auto store = load();
  // The envelope key itself stays loaded, since sealed() still uses its public half; a missing
  // device id alone is answered with no_envelope_key.
  device_.reset();
  auto d2 = delivery(store);
  d2.onSecret(sealed("db/redis-6379", 1, R"({"password":"p"})"));
  EXPECT_EQ(lastAck().at("reason").as_string(), "no_envelope_key");
  d2.env = nullptr;
  d2.onSecret(sealed("db/redis-6379", 1, R"({"password":"p"})"));
  EXPECT_EQ(lastAck().at("reason").as_string(), "no_envelope_key");
}

// A change that cannot be saved must not show in memory either. This is checked for a replacement,
// a new name and a removal.
TEST_F(SecretsTest, NotPersistedLeavesTheStoreAsItWas) {
  auto store = load();
  auto d = delivery(store);
  d.onSecret(sealed("db/redis-6379", 1, R"({"password":"old"})"));
  // A folder at this path cannot be opened as a file for writing, so the saves from here on fail,
  // while the first delivery has already been saved.
  fs::create_directory(dir_ + "/secrets.json.tmp");
  d.onSecret(sealed("db/redis-6379", 2, R"({"password":"new"})"));
  EXPECT_EQ(lastAck().at("reason").as_string(), "not_persisted");
  EXPECT_EQ(store->account("db/redis-6379")->password, "old");
  EXPECT_EQ(store->versions()->at("db/redis-6379"), 1);
  d.onSecret(sealed("db/mysql-3306", 1, R"({"password":"x"})"));
  EXPECT_EQ(lastAck().at("reason").as_string(), "not_persisted");
  EXPECT_FALSE(store->versions()->contains("db/mysql-3306"));
  bj::object rm;
  rm.emplace("name", "db/redis-6379");
  rm.emplace("version", 1);
  rm.emplace("remove", true);
  d.onSecret(rm);
  EXPECT_EQ(lastAck().at("reason").as_string(), "not_persisted");
  EXPECT_TRUE(store->account("db/redis-6379")->found);
}

TEST_F(SecretsTest, UnusableFiles) {
  struct {
    const char* content;
    bool logged;
  } cases[] = {
      {"[1,2]", true},
      {"{\"db/redis-1\":{\"version\":\"1\",\"blob\":\"x\"}}", true},
      {"{\"db/redis-1\":7}", true},
      {"not json", true},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before load() reads it.
    std::ofstream(dir_ + "/secrets.json", std::ios::trunc) << c.content;
    cap_->clear();
    auto s = load();
    auto w = cap_->grep("SECRETS_FILE_INVALID");
    ASSERT_EQ(w.size(), 1u) << c.content;
    // The reason is the same for text that is no JSON, for an array, and for an object whose entry
    // has the wrong shape.
    EXPECT_NE(w[0].find("reason=\"not a JSON object; the center delivers again\""), std::string::npos) << w[0];
    EXPECT_FALSE(s->versions()) << c.content;
    EXPECT_TRUE(s->names().empty());
  }
  // A missing file also leaves versions() without a value, but unlike an unusable one it logs
  // nothing.
  fs::remove(dir_ + "/secrets.json");
  cap_->clear();
  EXPECT_FALSE(load()->versions());
  EXPECT_TRUE(cap_->lines().empty());
}

// The three blobs fail at different stages: the first is not base64, the second was protected
// under the name db/redis-9 and so does not open for db/redis-2, and the third opens but holds no
// JSON. Only the third gets the "not readable" wording.
TEST_F(SecretsTest, AccountsThatCannotBeOpened) {
  std::ofstream(dir_ + "/secrets.json", std::ios::trunc)
      << R"({"db/redis-1":{"version":1,"blob":"not base64"},"db/redis-2":{"version":1,"blob":")" +
             base::base64Std(*dpapi("{\"password\":\"p\"}", "db/redis-9", true)) +
             R"("},"db/redis-3":{"version":1,"blob":")" + base::base64Std(*dpapi("nope", "db/redis-3", true)) +
             R"("}})";
  auto s = load();
  struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"db/redis-1",
       "the monitoring account kept for db/redis-1 cannot be opened on this server; enter it again in KYV"},
      {"db/redis-2",
       "the monitoring account kept for db/redis-2 cannot be opened on this server; enter it again in KYV"},
      {"db/redis-3", "the monitoring account kept for db/redis-3 is not readable; enter it again in KYV"},
  };
  for (const auto& c : cases) {
    auto a = s->account(c.name);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().text(), c.want);
  }
}

TEST_F(SecretsTest, RefusalPauseAndRecovery) {
  auto store = load();
  auto d = delivery(store);
  d.onSecret(sealed("db/redis-6379", 2, R"({"password":"pw"})"));
  // Removes the acknowledgement of the delivery, so that the counts below cover only what the
  // store sends by itself.
  sent_.clear();

  store->noteRefused("db/redis-6379");
  clock_.advance(std::chrono::minutes(10));
  store->noteRefused("db/redis-6379");  // 22:23:20: the pause now ends 23:23
  // The second refusal moves the pause and the time shown, but is neither acknowledged nor logged
  // again.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(lastAck().at("result").as_string(), "refused");
  EXPECT_EQ(cap_->grep("SECRET_REFUSED_BY_DATABASE").size(), 1u);
  EXPECT_EQ(store->names(),
            std::vector<std::string>{"db/redis-6379 (version 2), refused by the database at 22:23 UTC"});

  // The clock now stands at 23:22:20, one minute before the pause ends.
  clock_.advance(std::chrono::minutes(59));
  auto paused = store->account("db/redis-6379");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(),
            "the database refused the monitoring account KYV holds for db/redis-6379 (version 2); it is tried again "
            "after 23:23 UTC or when a new password is entered in KYV");
  clock_.advance(std::chrono::minutes(1));
  // At 23:23:20, exactly an hour after the last refusal, the account is handed out again; the end
  // of the pause is not part of it.
  EXPECT_TRUE(store->account("db/redis-6379"));

  store->noteWorked("db/redis-6379");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(lastAck().at("result").as_string(), "stored");
  EXPECT_EQ(lastAck().at("version").as_int64(), 2);
  // With no refusal standing any more, a further success sends nothing.
  store->noteWorked("db/redis-6379");
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(store->names(), std::vector<std::string>{"db/redis-6379 (version 2)"});

  // A new delivery of the same version ends a pause at once.
  store->noteRefused("db/redis-6379");
  EXPECT_FALSE(store->account("db/redis-6379"));
  d.onSecret(sealed("db/redis-6379", 2, R"({"password":"pw2"})"));
  auto acc = store->account("db/redis-6379");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->password, "pw2");

  // Names not held are ignored.
  size_t before = sent_.size();
  store->noteRefused("db/mysql-1");
  store->noteWorked("db/mysql-1");
  EXPECT_EQ(sent_.size(), before);
  EXPECT_FALSE(store->account("db/mysql-1")->found);
}

// Delivered in the order redis, mysql but listed by name. The refusal shows 22:13 because the
// clock has not moved from its start.
TEST_F(SecretsTest, NamesSortedWithTheStandingRefusal) {
  auto store = load();
  auto d = delivery(store);
  d.onSecret(sealed("db/redis-6379", 1, R"({"password":"a"})"));
  d.onSecret(sealed("db/mysql-3306", 4, R"({"password":"b"})"));
  store->noteRefused("db/mysql-3306");
  EXPECT_EQ(store->names(), (std::vector<std::string>{"db/mysql-3306 (version 4), refused by the database at 22:13 UTC",
                                                      "db/redis-6379 (version 1)"}));
  // The refused version is replaced: the refusal no longer shows.
  d.onSecret(sealed("db/mysql-3306", 5, R"({"password":"c"})"));
  EXPECT_EQ(store->names(), (std::vector<std::string>{"db/mysql-3306 (version 5)", "db/redis-6379 (version 1)"}));
}

}  // namespace
}  // namespace halvarine::agent
