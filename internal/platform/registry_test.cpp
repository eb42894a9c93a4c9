#include "internal/platform/registry.h"

#include <gtest/gtest.h>

#include "internal/platform/unprivileged_testutil.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/testing/testutil.h"

namespace halvarine::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"regtest"};
  void SetUp() override { root_ = tmp_.str(); }
  std::string root_;
};

TEST(RegistryHive, NamesShortAndLongInAnyCase) {
  struct {
    const char* name;
    std::optional<rootHive> want;
  } cases[] = {
      {"HKLM", rootHive::HKLM},  {"hkey_local_machine", rootHive::HKLM},
      {"HKU", rootHive::HKU},    {"HKEY_USERS", rootHive::HKU},
      {"hkcr", rootHive::HKCR},  {"HKEY_CURRENT_CONFIG", rootHive::HKCC},
      {"HKCU", rootHive::HKCU},  {"HKEY_CURRENT_USER", rootHive::HKCU},
      {"HKLM\\", std::nullopt},  {"", std::nullopt},
      {"MACHINE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHive(c.name), c.want) << c.name;
}

TEST(RegistryData, StringForms) {
  // "Aé" with a character outside the BMP: UTF-16LE units, then the zero unit.
  std::string data = regStringData("A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(data, std::string("A\0\xE9\0\x3D\xD8\x00\xDE\0\0", 10));
  EXPECT_EQ(regStringOf(data), "A\xC3\xA9\xF0\x9F\x98\x80");
  // A value stored without its terminator still reads; text after a zero unit is not part of it.
  EXPECT_EQ(regStringOf(std::string("h\0i\0", 4)), "hi");
  EXPECT_EQ(regStringOf(std::string("h\0\0\0x\0", 6)), "h");
  EXPECT_EQ(regMultiStringOf(regMultiStringData({"a", "bc"})), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(regDwordData(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(regQwordData(1), std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST_F(RegistryTest, CreateOpenValuesCaseInsensitive) {
  registry reg(root_);
  bool created = false;
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\KYV\\Halvarine Agent", KEY_ALL_ACCESS, &created);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(created);
  ASSERT_TRUE(k->setString("Server", "centre.example"));
  ASSERT_TRUE(k->setDword("Port", 8443));
  ASSERT_TRUE(k->setValue("Blob", regType::binary, std::string("\0\1\2", 3)));

  auto again = reg.create(rootHive::HKLM, "software\\kyv\\HALVARINE AGENT", KEY_ALL_ACCESS, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);

  auto r = reg.open(rootHive::HKLM, "Software\\Kyv\\halvarine agent", KEY_READ);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stringValue("SERVER").value(), "centre.example");
  EXPECT_EQ(r->dwordValue("port").value(), 8443u);
  EXPECT_EQ(r->value("blob")->data, std::string("\0\1\2", 3));
  EXPECT_EQ(r->value("blob")->type, regType::binary);
  // A wrong type and a missing value are told apart.
  EXPECT_EQ(r->stringValue("Port").error().errnum(), EINVAL);
  EXPECT_TRUE(base::isNotExist(r->value("nothing").error()));

  // Setting with another case keeps the first spelling and replaces the data.
  ASSERT_TRUE(k->setString("SERVER", "other"));
  auto vals = r->values().value();
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].name, "Server");
  EXPECT_EQ(regStringOf(vals[0].data), "other");

  ASSERT_TRUE(k->deleteValue("server"));
  EXPECT_TRUE(base::isNotExist(r->value("Server").error()));
  EXPECT_TRUE(base::isNotExist(k->deleteValue("server").error()));

  // Letters outside ASCII fold too.
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\\xC3\x84rger")
                  ->setString("\xC3\x9C"
                              "ber",
                              "1"));
  EXPECT_EQ(reg.open(rootHive::HKLM, "software\\\xC3\xA4RGER")
                ->stringValue("\xC3\xBC"
                              "BER")
                .value(),
            "1");

  // Hives are apart.
  EXPECT_TRUE(base::isNotExist(reg.open(rootHive::HKCU, "SOFTWARE\\KYV").error()));
  // Subkeys keep their spelling.
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\KYV")->subkeys().value(), std::vector<std::string>{"Halvarine Agent"});
}

TEST_F(RegistryTest, AKeyFileThatCannotBeFlushedFailsTheWriteAndLeaksNoDescriptor) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\Flush", KEY_ALL_ACCESS);
  ASSERT_TRUE(k) << k.error().text();
  ASSERT_TRUE(k->setString("Server", "first"));
  std::string keyDir;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.path().filename() == ".key" && e.path().parent_path().filename() == "flush")  // folded
      keyDir = e.path().parent_path().string();
  ASSERT_FALSE(keyDir.empty());
  // The temporary name leads to a device that takes the data but cannot flush them.
  fs::create_symlink("/dev/null", keyDir + "/.key.tmp");
  auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  auto before = openFds();
  auto st = k->setString("Server", "second");
  EXPECT_EQ(openFds(), before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().errnum(), EINVAL) << st.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(keyDir + "/.key.tmp")));
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\Flush")->stringValue("Server").value(), "first");
  ASSERT_TRUE(k->setString("Server", "second"));
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\Flush")->stringValue("Server").value(), "second");
}

TEST_F(RegistryTest, RightsAskedForAtOpen) {
  registry reg(root_);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\X")->setString("v", "1"));
  auto ro = reg.open(rootHive::HKLM, "SOFTWARE\\X", KEY_QUERY_VALUE);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(base::isPermission(ro->setString("v", "2").error()));
  EXPECT_TRUE(base::isPermission(ro->subkeys().error()));
  EXPECT_EQ(ro->stringValue("v").value(), "1");
  auto wo = reg.open(rootHive::HKLM, "SOFTWARE\\X", KEY_SET_VALUE);
  EXPECT_TRUE(base::isPermission(wo->value("v").error()));
}

TEST_F(RegistryTest, NamesCannotLeaveTheStore) {
  registry reg(root_ + "/reg");
  // Names that would be path tricks on the host are plain key names here.
  for (const char* name : {"..", ".", "a/../../escape", "/etc", ".key", "%2e%2e"}) {
    auto k = reg.create(rootHive::HKLM, std::string("T\\") + name);
    ASSERT_TRUE(k) << name;
    ASSERT_TRUE(k->setString("v", name));
    EXPECT_EQ(reg.open(rootHive::HKLM, std::string("t\\") + name)->stringValue("v").value(), name);
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  EXPECT_FALSE(fs::exists("/etc/.key"));
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    auto rel = fs::relative(e.path(), root_ + "/reg").string();
    EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
  }
  auto subs = reg.open(rootHive::HKLM, "T")->subkeys().value();
  EXPECT_EQ(subs.size(), 6u);
  // "." and ".." are ordinary names, so the key itself still holds its value.
  EXPECT_TRUE(base::isNotExist(reg.open(rootHive::HKLM, "T")->value("v").error()));
  EXPECT_EQ(reg.create(rootHive::HKLM, std::string("T\\a\0b", 5)).error().errnum(), EINVAL);
  EXPECT_EQ(reg.create(rootHive::HKLM, "T\\" + std::string(256, 'x')).error().errnum(), EINVAL);
  // Empty components from doubled separators are ignored.
  EXPECT_TRUE(reg.open(rootHive::HKLM, "\\T\\\\..\\"));
}

TEST_F(RegistryTest, SecurityAndDeletion) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SYSTEM\\A\\B");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->security().value(), "");
  ASSERT_TRUE(k->setSecurity("O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)"));
  EXPECT_EQ(reg.open(rootHive::HKLM, "system\\a\\b")->security().value(), "O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)");
  EXPECT_EQ(reg.deleteKey(rootHive::HKLM, "SYSTEM\\A").error().errnum(), ENOTEMPTY);
  ASSERT_TRUE(reg.deleteKey(rootHive::HKLM, "SYSTEM\\A\\B"));
  EXPECT_TRUE(base::isNotExist(k->value("x").error()));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SYSTEM\\A\\C\\D"));
  ASSERT_TRUE(reg.deleteTree(rootHive::HKLM, "SYSTEM\\A"));
  EXPECT_TRUE(base::isNotExist(reg.open(rootHive::HKLM, "SYSTEM\\A").error()));
  EXPECT_TRUE(base::isNotExist(reg.deleteTree(rootHive::HKLM, "SYSTEM\\A").error()));
}

TEST_F(RegistryTest, ChangeNotificationByFilterAndSubtree) {
  registry reg(root_);
  auto top = reg.create(rootHive::HKLM, "SOFTWARE\\W");
  auto sub = reg.create(rootHive::HKLM, "SOFTWARE\\W\\Sub");
  ASSERT_TRUE(top && sub);
  auto own = reg.watch(rootHive::HKLM, "software\\w", false).value();
  auto tree = reg.watch(rootHive::HKLM, "SOFTWARE\\W", true, REG_NOTIFY_CHANGE_LAST_SET).value();
  auto names = reg.watch(rootHive::HKLM, "SOFTWARE\\W", false, REG_NOTIFY_CHANGE_NAME).value();
  auto other = reg.watch(rootHive::HKLM, "SOFTWARE", false, REG_NOTIFY_CHANGE_LAST_SET).value();
  auto otherHive = reg.watch(rootHive::HKCU, "", true).value();

  ASSERT_TRUE(sub->setString("v", "1"));
  EXPECT_FALSE(own->take());  // not its own key, no subtree
  EXPECT_TRUE(tree->take());
  EXPECT_FALSE(names->take());

  ASSERT_TRUE(top->setString("v", "1"));
  EXPECT_TRUE(own->take());
  EXPECT_TRUE(tree->take());
  EXPECT_FALSE(tree->take());  // taken once

  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\W\\New"));
  EXPECT_TRUE(names->take());
  EXPECT_TRUE(own->take());
  EXPECT_FALSE(tree->take());
  ASSERT_TRUE(top->setSecurity("D:P"));
  EXPECT_TRUE(own->take());
  EXPECT_FALSE(names->take());
  EXPECT_FALSE(other->take());
  EXPECT_FALSE(otherHive->take());

  // A waiter on another thread wakes on the write.
  auto ctx = base::context::background();
  std::jthread writer([&] { (void)top->setString("w", "2"); });
  EXPECT_TRUE(own->wait(ctx, std::chrono::seconds(5)));
  writer.join();

  // A watch of a missing key is refused; a released watch is not signalled any more.
  EXPECT_TRUE(base::isNotExist(reg.watch(rootHive::HKLM, "SOFTWARE\\Nope", false).error()));
  own.reset();
  ASSERT_TRUE(top->setString("v", "3"));
}

TEST_F(RegistryTest, MachineStoreFollowsThePlatformRoot) {
  const char* old = std::getenv("HALVARINE_PLATFORM_ROOT");
  std::string saved = old ? old : "";
  ::setenv("HALVARINE_PLATFORM_ROOT", (root_ + "/one").c_str(), 1);
  ASSERT_TRUE(registry::system().create(rootHive::HKLM, "SOFTWARE\\A")->setString("v", "1"));
  ::setenv("HALVARINE_PLATFORM_ROOT", (root_ + "/two").c_str(), 1);
  EXPECT_TRUE(base::isNotExist(registry::system().open(rootHive::HKLM, "SOFTWARE\\A").error()));
  EXPECT_EQ(registry(root_ + "/one/registry").open(rootHive::HKLM, "SOFTWARE\\A")->stringValue("v").value(), "1");
  if (old)
    ::setenv("HALVARINE_PLATFORM_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesWrites) {
  // Root ignores file modes: the write is tried without root's rights.
  {
    registry reg(root_);
    ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\RO"));
  }
  auto wrong = halvarine::testutil::asUnprivileged(root_, [&]() -> std::string {
    registry reg(root_);
    auto k = reg.open(rootHive::HKLM, "SOFTWARE\\RO", KEY_ALL_ACCESS);
    if (!k) return "open: " + k.error().text();
    ::chmod((root_ + "/HKLM/software/ro").c_str(), 0555);
    auto st = k->setString("v", "1");
    ::chmod((root_ + "/HKLM/software/ro").c_str(), 0755);
    if (st) return "the write into a read-only store succeeded";
    if (!base::isPermission(st.error())) return "not a permission error: " + st.error().text();
    return "";
  });
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace halvarine::platform
