/*
 * Exercises a registry kept as directories and `.key` files below a root folder. A test builds a
 * `registry` on its own temporary root, creates or opens keys, and then acts through the returned
 * handles, which carry the rights asked for at open and read the store anew when used. Two small
 * guards near the end swap the token's user or the process token for a scope, so that access
 * checks can be tried as different callers. The token overrides and the platform root variable are
 * process-wide, so a test that changes them has to put them back before the next one runs.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>

#include "internal/platform/unprivileged_testutil.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/testing/testutil.h"
#include "internal/platform/privileges.h"
#include "internal/platform/secdesc.h"
#include "internal/platform/token.h"

namespace halvarine::platform {
namespace {

namespace fs = std::filesystem;

// Full access in the 64-bit view. Without the view flag, `KEY_ALL_ACCESS` on a path below SOFTWARE
// in HKLM leads to the 32-bit view, and a key created that way is not found by a 64-bit open.
constexpr uint32_t kAll64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;

// A test gets a temporary directory of its own, so keys left by one test cannot be seen by
// another. `root_` holds its path as text because many tests append to it or look at the files
// below it.
class RegistryTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"regtest"};
  void SetUp() override { root_ = tmp_.str(); }
  std::string root_;
};

// The whole text has to be a hive name: a trailing separator is refused, not trimmed. `MACHINE` is
// refused here although `namedSecurity` takes it, since object names and hive names are separate
// spellings.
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
  // U+1F600 less 0x10000 is 0xF600, which splits into 0x3D and 0x200 and so into the units D83D
  // and DE00, low byte first. With two bytes each for A, é and the final zero that makes 10 bytes.
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end.
  EXPECT_EQ(data, std::string("A\0\xE9\0\x3D\xD8\x00\xDE\0\0", 10));
  EXPECT_EQ(regStringOf(data), "A\xC3\xA9\xF0\x9F\x98\x80");
  // A value stored without its terminator still reads; text after a zero unit is not part of it.
  EXPECT_EQ(regStringOf(std::string("h\0i\0", 4)), "hi");
  // Three units, h, zero and x: reading stops at the first zero unit although the data go on for
  // two more bytes.
  EXPECT_EQ(regStringOf(std::string("h\0\0\0x\0", 6)), "h");
  EXPECT_EQ(regMultiStringOf(regMultiStringData({"a", "bc"})), (std::vector<std::string>{"a", "bc"}));
  // The lowest byte comes first, so 0x01020304 is stored as 04 03 02 01.
  EXPECT_EQ(regDwordData(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(regQwordData(1), std::string("\x01\0\0\0\0\0\0\0", 8));
}

// Follows one key through three handles: `k` writes, `again` shows that a second create finds the
// same key, and `r`, opened for reading before the later changes, has to see them all the same.
TEST_F(RegistryTest, CreateOpenValuesCaseInsensitive) {
  registry reg(root_);
  bool created = false;
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\KYV\\Halvarine Agent", kAll64, &created);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(created);
  ASSERT_TRUE(k->setString("Server", "centre.example"));
  ASSERT_TRUE(k->setDword("Port", 8443));
  // The data begin with a zero byte, so the length of 3 is needed; without it the string would be
  // empty.
  ASSERT_TRUE(k->setValue("Blob", regType::binary, std::string("\0\1\2", 3)));

  // `created` is still true from the first call, so the check below also proves that the flag is
  // written when the key already exists.
  auto again = reg.create(rootHive::HKLM, "software\\kyv\\HALVARINE AGENT", kAll64, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);

  auto r = reg.open(rootHive::HKLM, "Software\\Kyv\\halvarine agent", KEY_READ | KEY_WOW64_64KEY);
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
  // Still three values: the write under another case replaced the first one and did not add a
  // fourth. The replaced value also keeps its place at the front.
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].name, "Server");
  EXPECT_EQ(regStringOf(vals[0].data), "other");

  ASSERT_TRUE(k->deleteValue("server"));
  EXPECT_TRUE(base::isNotExist(r->value("Server").error()));
  // Removing a value that is already gone is reported as not existing, not passed over as a
  // success.
  EXPECT_TRUE(base::isNotExist(k->deleteValue("server").error()));

  // Letters outside ASCII fold too.
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\\xC3\x84rger")
                  ->setString("\xC3\x9C"
                              "ber",
                              "1"));
  // Ä is C3 84 and ä is C3 A4, so folding has to work on characters and not on bytes. The literals
  // are split because a hex escape runs on through hex digits: the B and E of `BER` would
  // otherwise be taken into the escape before them.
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

// A failed flush has to surface as an error of the write, leave the earlier data readable, remove
// the temporary name and close the descriptor. The failure is provoked through the file system, so
// the normal write path runs unchanged.
TEST_F(RegistryTest, AKeyFileThatCannotBeFlushedFailsTheWriteAndLeaksNoDescriptor) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\Flush", kAll64);
  ASSERT_TRUE(k) << k.error().text();
  ASSERT_TRUE(k->setString("Server", "first"));
  std::string keyDir;
  // The directory is looked up by walking the tree because the test does not build the path
  // itself. It is named by the folded key name, so `Flush` is searched as `flush`.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.path().filename() == ".key" && e.path().parent_path().filename() == "flush")  // folded
      keyDir = e.path().parent_path().string();
  ASSERT_FALSE(keyDir.empty());
  // The temporary name leads to a device that takes the data but cannot flush them.
  fs::create_symlink("/dev/null", keyDir + "/.key.tmp");
  // Counts the open descriptors of this process. The iterator holds one itself while it counts,
  // but it does so in both counts, so equal numbers still mean that nothing was left open.
  auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  auto before = openFds();
  auto st = k->setString("Server", "second");
  // Counted straight after the write, before the lines below open files of their own.
  EXPECT_EQ(openFds(), before);
  ASSERT_FALSE(st);
  // On Linux `fsync` answers EINVAL for a device that has nothing to flush, and that number must
  // reach the caller unchanged.
  EXPECT_EQ(st.error().errnum(), EINVAL) << st.error().text();
  // `symlink_status` asks about the link itself, not about the device it leads to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(keyDir + "/.key.tmp")));
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\Flush")->stringValue("Server").value(), "first");
  // The same handle writes again without being reopened. This works because the failed attempt
  // took the link away; a link left behind would make this write fail as well.
  ASSERT_TRUE(k->setString("Server", "second"));
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\Flush")->stringValue("Server").value(), "second");
}

// Rights belong to the handle and are fixed at open. The same key answers differently through `ro`
// and `wo`, whatever the caller could have asked for.
TEST_F(RegistryTest, RightsAskedForAtOpen) {
  registry reg(root_);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\X")->setString("v", "1"));
  // `KEY_QUERY_VALUE` covers reading values but not listing subkeys, which needs
  // `KEY_ENUMERATE_SUB_KEYS`; that is why `subkeys` is refused below.
  auto ro = reg.open(rootHive::HKLM, "SOFTWARE\\X", KEY_QUERY_VALUE | KEY_WOW64_64KEY);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(base::isPermission(ro->setString("v", "2").error()));
  EXPECT_TRUE(base::isPermission(ro->subkeys().error()));
  EXPECT_EQ(ro->stringValue("v").value(), "1");
  // The right to write does not bring the right to read with it.
  auto wo = reg.open(rootHive::HKLM, "SOFTWARE\\X", KEY_SET_VALUE | KEY_WOW64_64KEY);
  EXPECT_TRUE(base::isPermission(wo->value("v").error()));
}

// Follows the usual Windows two-step call: a first call with a buffer that is too small learns the
// size, and a second one with enough room gets the descriptor.
TEST_F(RegistryTest, KeySecurityThroughAHandleAsksForTheBufferItNeeds) {
  registry reg(root_);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\S")->setSecurity("O:SYG:SYD:(A;;KA;;;SY)(A;;KR;;;BU)"));
  // 0x20000 is READ_CONTROL, the one right that reading a key's descriptor needs here. No right to
  // read values is asked for.
  auto k = reg.open(rootHive::HKLM, "SOFTWARE\\S", 0x20000 | KEY_WOW64_64KEY);
  ASSERT_TRUE(k);
  constexpr uint32_t kInfo = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::string buf(8, '\0');
  // Goes in as the room in the buffer and comes back as the bytes needed. Eight bytes cannot hold
  // even the 20-byte header of a self-relative descriptor, so the first call has to fail.
  uint32_t size = uint32_t(buf.size());
  auto small = k->getKeySecurity(kInfo, reinterpret_cast<uint8_t*>(buf.data()), &size);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().is(errInsufficientBuffer()));
  // A refused call must not leave part of a descriptor in the buffer.
  EXPECT_EQ(buf, std::string(8, '\0'));
  ASSERT_GT(size, 8u);
  buf.resize(size);
  ASSERT_TRUE(k->getKeySecurity(kInfo, reinterpret_cast<uint8_t*>(buf.data()), &size));
  // The size is used once more after the second call, to cut the buffer to the bytes that belong
  // to the descriptor.
  auto sd = fromSelfRelative(buf.substr(0, size));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner->str(), "S-1-5-18");
  // Just the two access lists are compared, so the text on the right can do without an owner and a
  // group.
  EXPECT_EQ(sd->dacl, parseSDDL("D:(A;;KA;;;SY)(A;;KR;;;BU)")->dacl);
  // Without READ_CONTROL at open.
  auto q = reg.open(rootHive::HKLM, "SOFTWARE\\S", KEY_QUERY_VALUE | KEY_WOW64_64KEY);
  EXPECT_TRUE(base::isPermission(q->getKeySecurity(kInfo, reinterpret_cast<uint8_t*>(buf.data()), &size).error()));
  ASSERT_TRUE(reg.deleteKey(rootHive::HKLM, "SOFTWARE\\S"));
  // The handle `k` outlives its key. Its rights still suffice, but the call looks the key up again
  // and finds it gone.
  EXPECT_TRUE(base::isNotExist(k->getKeySecurity(kInfo, reinterpret_cast<uint8_t*>(buf.data()), &size).error()));
}

// A backslash separates key names and a slash does not, so `a/../../escape` is one name. The store
// sits one level below the temporary root, which leaves room to notice files that land beside it.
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
    // A path outside the store would begin with `..` when taken relative to it. A stored name that
    // still contained two dots would be caught by the same search.
    auto rel = fs::relative(e.path(), root_ + "/reg").string();
    EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
  }
  auto subs = reg.open(rootHive::HKLM, "T")->subkeys().value();
  // Six names went in, so six keys must come out. The loop reads a value back right after writing
  // it, so two names that shared one key, such as `..` and `%2e%2e`, would show up in this count
  // alone.
  EXPECT_EQ(subs.size(), 6u);
  // "." and ".." are ordinary names, so the key itself still holds its value.
  EXPECT_TRUE(base::isNotExist(reg.open(rootHive::HKLM, "T")->value("v").error()));
  // The explicit length of 5 keeps the zero byte inside the name; it must be refused and not cut
  // the name short to `a`.
  EXPECT_EQ(reg.create(rootHive::HKLM, std::string("T\\a\0b", 5)).error().errnum(), EINVAL);
  // One character more than the 255 that Windows allows in a key name.
  EXPECT_EQ(reg.create(rootHive::HKLM, "T\\" + std::string(256, 'x')).error().errnum(), EINVAL);
  // Empty components from doubled separators are ignored.
  EXPECT_TRUE(reg.open(rootHive::HKLM, "\\T\\\\..\\"));
}

// `deleteKey` takes a key without subkeys, while `deleteTree` takes the key and everything below
// it. Handles to a deleted key stay usable objects but answer that it does not exist.
TEST_F(RegistryTest, SecurityAndDeletion) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SYSTEM\\A\\B");
  ASSERT_TRUE(k);
  // A key that was given no descriptor answers with empty text and not with an error.
  EXPECT_EQ(k->security().value(), "");
  ASSERT_TRUE(k->setSecurity("O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)"));
  EXPECT_EQ(reg.open(rootHive::HKLM, "system\\a\\b")->security().value(), "O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)");
  // B is still below A, so the delete is refused with ENOTEMPTY and both keys stay, as the next
  // delete shows.
  EXPECT_EQ(reg.deleteKey(rootHive::HKLM, "SYSTEM\\A").error().errnum(), ENOTEMPTY);
  ASSERT_TRUE(reg.deleteKey(rootHive::HKLM, "SYSTEM\\A\\B"));
  EXPECT_TRUE(base::isNotExist(k->value("x").error()));
  // A survived the removal of B, so this builds a second branch below it, two levels deep, for
  // `deleteTree` to remove.
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SYSTEM\\A\\C\\D"));
  ASSERT_TRUE(reg.deleteTree(rootHive::HKLM, "SYSTEM\\A"));
  EXPECT_TRUE(base::isNotExist(reg.open(rootHive::HKLM, "SYSTEM\\A").error()));
  // Deleting a missing tree is an error, so a caller that wants it gone in any case has to accept
  // this answer.
  EXPECT_TRUE(base::isNotExist(reg.deleteTree(rootHive::HKLM, "SYSTEM\\A").error()));
}

// Five watches look at the same changes with different filters and reach. `take` answers whether
// something was signalled since the last `take` and clears it, so the order of the checks matters:
// a signal left untaken would show in a later step.
TEST_F(RegistryTest, ChangeNotificationByFilterAndSubtree) {
  registry reg(root_);
  auto top = reg.create(rootHive::HKLM, "SOFTWARE\\W");
  auto sub = reg.create(rootHive::HKLM, "SOFTWARE\\W\\Sub");
  ASSERT_TRUE(top && sub);
  // Without a filter argument this watch hears of value writes, new subkeys and new descriptors,
  // as the steps below show, but of this key alone.
  auto own = reg.watch(rootHive::HKLM, "software\\w", false).value();
  auto tree = reg.watch(rootHive::HKLM, "SOFTWARE\\W", true, REG_NOTIFY_CHANGE_LAST_SET).value();
  auto names = reg.watch(rootHive::HKLM, "SOFTWARE\\W", false, REG_NOTIFY_CHANGE_NAME).value();
  // Watches the parent without its subtree, and nothing in this test writes to SOFTWARE itself, so
  // it has to stay silent to the end. `otherHive` covers the whole of HKCU and must stay silent
  // too.
  auto other = reg.watch(rootHive::HKLM, "SOFTWARE", false, REG_NOTIFY_CHANGE_LAST_SET).value();
  auto otherHive = reg.watch(rootHive::HKCU, "", true).value();

  ASSERT_TRUE(sub->setString("v", "1"));
  EXPECT_FALSE(own->take());  // not its own key, no subtree
  EXPECT_TRUE(tree->take());
  // A value write is no change of names, and it happened in a subkey that this watch does not
  // cover.
  EXPECT_FALSE(names->take());

  ASSERT_TRUE(top->setString("v", "1"));
  EXPECT_TRUE(own->take());
  EXPECT_TRUE(tree->take());
  EXPECT_FALSE(tree->take());  // taken once

  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\W\\New"));
  EXPECT_TRUE(names->take());
  EXPECT_TRUE(own->take());
  // A new subkey counts as a change of names and not as a value write, so the filter keeps it from
  // `tree` although its subtree includes the new key.
  EXPECT_FALSE(tree->take());
  ASSERT_TRUE(top->setSecurity("D:P"));
  EXPECT_TRUE(own->take());
  EXPECT_FALSE(names->take());
  EXPECT_FALSE(other->take());
  EXPECT_FALSE(otherHive->take());

  // A waiter on another thread wakes on the write.
  auto ctx = base::context::background();
  // The signal of the last change was taken above, so this write is what ends the wait. It may
  // land before the wait begins, which is why a signal has to be kept until someone takes it.
  std::jthread writer([&] { (void)top->setString("w", "2"); });
  EXPECT_TRUE(own->wait(ctx, std::chrono::seconds(5)));
  // Joined here so that `top` is not used by two threads at once when it writes again below.
  writer.join();

  // A watch of a missing key is refused; a released watch is not signalled any more.
  EXPECT_TRUE(base::isNotExist(reg.watch(rootHive::HKLM, "SOFTWARE\\Nope", false).error()));
  // The watch is released while the key lives on. The write that follows must succeed with no one
  // left to signal.
  own.reset();
  ASSERT_TRUE(top->setString("v", "3"));
}

TEST_F(RegistryTest, MachineStoreFollowsThePlatformRoot) {
  const char* old = std::getenv("HALVARINE_PLATFORM_ROOT");
  // Copied at once, because the `setenv` calls below may overwrite the memory that `old` points
  // to. Afterwards `old` serves to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("HALVARINE_PLATFORM_ROOT", (root_ + "/one").c_str(), 1);
  ASSERT_TRUE(registry::system().create(rootHive::HKLM, "SOFTWARE\\A")->setString("v", "1"));
  ::setenv("HALVARINE_PLATFORM_ROOT", (root_ + "/two").c_str(), 1);
  // The key was written under the first root and must not be found under the second, so `system`
  // has to follow the variable at the call and not keep the root it saw first.
  EXPECT_TRUE(base::isNotExist(registry::system().open(rootHive::HKLM, "SOFTWARE\\A").error()));
  // Opens the first store directly, which also pins down where it lies: in the folder `registry`
  // below the platform root.
  EXPECT_EQ(registry(root_ + "/one/registry").open(rootHive::HKLM, "SOFTWARE\\A")->stringValue("v").value(), "1");
  if (old)
    ::setenv("HALVARINE_PLATFORM_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesWrites) {
  // Root ignores file modes: the write is tried without root's rights.
  {
    // The key is created with the rights of the test run, so that the part below has an existing
    // key to open and has to fail at the write alone.
    registry reg(root_);
    ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\RO"));
  }
  // The lambda reports what went wrong as text, and the comparison after it makes a test failure
  // of that report.
  auto wrong = halvarine::testutil::asUnprivileged(root_, [&]() -> std::string {
    registry reg(root_);
    // Opened with full access before the mode changes, so a refusal comes from the file system and
    // not from the rights of the handle.
    auto k = reg.open(rootHive::HKLM, "SOFTWARE\\RO", kAll64);
    if (!k) return "open: " + k.error().text();
    ::chmod((root_ + "/HKLM/software/ro").c_str(), 0555);
    // The result is kept and the mode put back before any of the checks can return; the directory
    // then stays writable for the cleanup. On disk the hive keeps its capitals while key names are
    // folded.
    auto st = k->setString("v", "1");
    ::chmod((root_ + "/HKLM/software/ro").c_str(), 0755);
    if (st) return "the write into a read-only store succeeded";
    if (!base::isPermission(st.error())) return "not a permission error: " + st.error().text();
    return "";
  });
  EXPECT_EQ(wrong, "");
}

// HKLM\SOFTWARE exists twice, once per view, and the view flags of an open choose between them.
// Other paths are shared, so the same call with and without a flag reaches the same key there.
TEST_F(RegistryTest, The32BitViewOfSoftwareIsApart) {
  registry reg(root_);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Vendor")->setString("bits", "64"));
  // The same path without a view flag makes a second key and does not overwrite the value 64
  // above. The call before it names no access at all and lands in the 64-bit view.
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Vendor", KEY_ALL_ACCESS)->setString("bits", "32"));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SYSTEM\\Shared", KEY_ALL_ACCESS)->setString("bits", "both"));
  struct testCase {
    const char* path;
    uint32_t access;
    const char* bits;
  } cases[] = {
      {"SOFTWARE\\Vendor", KEY_READ | KEY_WOW64_64KEY, "64"},
      {"SOFTWARE\\Vendor", KEY_READ, "32"},
      {"SOFTWARE\\Vendor", KEY_READ | KEY_WOW64_32KEY, "32"},
      // Where Windows keeps the 32-bit view, seen from the 64-bit one.
      {"SOFTWARE\\WOW6432Node\\Vendor", KEY_READ | KEY_WOW64_64KEY, "32"},
      {"SYSTEM\\Shared", KEY_READ | KEY_WOW64_64KEY, "both"},
      {"SYSTEM\\Shared", KEY_READ, "both"},
  };
  for (const auto& c : cases) {
    auto k = reg.open(rootHive::HKLM, c.path, c.access);
    ASSERT_TRUE(k) << c.path << ": " << k.error().text();
    EXPECT_EQ(k->stringValue("bits").value(), c.bits) << c.path << " 0x" << std::hex << c.access;
  }
  // From inside the 32-bit view its own container is not listed; from the 64-bit side, in the next
  // check, it appears as an ordinary subkey.
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE", KEY_READ)->subkeys().value(), std::vector<std::string>{"Vendor"});
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE")->subkeys().value(),
            (std::vector<std::string>{"Vendor", "WOW6432Node"}));
  // A subkey opened through a key takes the view its own open asks for.
  auto top = reg.open(rootHive::HKLM, "SOFTWARE").value();
  // `top` was opened in the 64-bit view, but without the flag this relative open still goes to the
  // 32-bit one. Code that walks down key by key has to pass the flag at every step.
  EXPECT_EQ(top.open("Vendor", KEY_READ)->stringValue("bits").value(), "32");
  EXPECT_EQ(top.open("Vendor", KEY_READ | KEY_WOW64_64KEY)->stringValue("bits").value(), "64");
  // Other hives have no 32-bit view.
  ASSERT_TRUE(reg.create(rootHive::HKCU, "SOFTWARE\\Own")->setString("bits", "user"));
  EXPECT_EQ(reg.open(rootHive::HKCU, "SOFTWARE\\Own", KEY_READ)->stringValue("bits").value(), "user");
}

// The token's user for one test; the real one again afterwards.
struct tokenUserFor {
  explicit tokenUserFor(tokenUser u) { setTokenUserForTest(base::Result<tokenUser>(std::move(u))); }
  ~tokenUserFor() { setTokenUserForTest(std::nullopt); }
  // A copy would have a destructor of its own and end the override while the first object still
  // relies on it.
  tokenUserFor(const tokenUserFor&) = delete;
  tokenUserFor& operator=(const tokenUserFor&) = delete;
};

const tokenUser kSystemUser{kLocalSystemSID, "NT AUTHORITY", "SYSTEM"};
// None of the descriptors below name this SID, so among their entries only the ones for Everyone
// apply to it.
const tokenUser kPlainUser{"S-1-22-1-4242", "HOST", "app"};

// A key's descriptor decides which opens succeed for the current token user. The keys and
// descriptors are set up before a user is put in place, and the table then tries pairs of user and
// access.
TEST_F(RegistryTest, OpensAreJudgedByTheKeysDescriptorForTheToken) {
  registry reg(root_);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Judged\\Inner"));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Open"));
  // Entries count in order: SYSTEM gets read from the first one, and the later denial for Everyone
  // cannot take it back. It does stop what was not granted yet, such as setting a value.
  ASSERT_TRUE(reg.open(rootHive::HKLM, "SOFTWARE\\Judged", kAll64)->setSecurity("O:BAG:SYD:(A;;KR;;;SY)(D;;KA;;;WD)"));
  // Here the denial comes first. `KEY_READ` is 0x20019 and contains the denied 0x1, so it fails as
  // a whole, while `KEY_ENUMERATE_SUB_KEYS`, 0x8, is untouched and granted.
  ASSERT_TRUE(
      reg.open(rootHive::HKLM, "SOFTWARE\\Judged\\Inner", kAll64)->setSecurity("O:BAG:SYD:(D;;0x1;;;WD)(A;;KA;;;SY)"));
  struct testCase {
    const char* name;
    const tokenUser* user;
    const char* path;
    uint32_t access;
    int errnum;  // 0: opened
  } cases[] = {
      {"read granted to SYSTEM", &kSystemUser, "SOFTWARE\\Judged", KEY_READ | KEY_WOW64_64KEY, 0},
      {"generic read mapped to the key's read", &kSystemUser, "SOFTWARE\\Judged", kGenericRead | KEY_WOW64_64KEY, 0},
      {"a right the entries do not grant", &kSystemUser, "SOFTWARE\\Judged", KEY_SET_VALUE | KEY_WOW64_64KEY, EACCES},
      {"another user, denied by the Everyone entry", &kPlainUser, "SOFTWARE\\Judged", KEY_READ | KEY_WOW64_64KEY,
       EACCES},
      {"a denial before the grant", &kSystemUser, "SOFTWARE\\Judged\\Inner", KEY_READ | KEY_WOW64_64KEY, EACCES},
      {"enumerate, which the denial leaves", &kSystemUser, "SOFTWARE\\Judged\\Inner",
       KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY, 0},
      {"a key without a descriptor", &kPlainUser, "SOFTWARE\\Open", kAll64, 0},
      {"a key that does not exist", &kSystemUser, "SOFTWARE\\Nothing", KEY_READ | KEY_WOW64_64KEY, ENOENT},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the real user is back before the next row sets its own.
    tokenUserFor as(*c.user);
    auto k = reg.open(rootHive::HKLM, c.path, c.access);
    if (c.errnum == 0) {
      // The message is evaluated only when the expectation fails, so `error` is not called on a
      // successful open.
      EXPECT_TRUE(k) << c.name << ": " << k.error().text();
      continue;
    }
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().errnum(), c.errnum) << c.name;
    EXPECT_EQ(k.error().text(), c.errnum == EACCES ? "Access is denied." : "The system cannot find the file specified.")
        << c.name;
  }
  // What was granted at open is what the handle may do, and a relative open is judged too.
  tokenUserFor as(kSystemUser);
  // Generic read is turned into the key's read rights at open. The handle can therefore list
  // subkeys, but it cannot set a value.
  auto k = reg.open(rootHive::HKLM, "SOFTWARE\\Judged", kGenericRead | KEY_WOW64_64KEY).value();
  EXPECT_TRUE(k.subkeys());
  EXPECT_EQ(k.setString("v", "1").error().text(), "Access is denied.");
  EXPECT_EQ(k.open("Inner", KEY_QUERY_VALUE | KEY_WOW64_64KEY).error().errnum(), EACCES);
  EXPECT_TRUE(k.open("Inner", KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY));
  // A descriptor that cannot be read refuses every open.
  ASSERT_TRUE(reg.open(rootHive::HKLM, "SOFTWARE\\Open", kAll64)->setSecurity("D:(bad"));
  // The broken text was stored without complaint and shows itself at the next open, as EINVAL and
  // not as a refusal of access. Compare `setFileSDDL`, which parses the text before it stores it.
  EXPECT_EQ(reg.open(rootHive::HKLM, "SOFTWARE\\Open").error().errnum(), EINVAL);
}

TEST_F(RegistryTest, LastWriteTimeFollowsValuesAndSubkeys) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\Timed").value();
  int64_t made = k.lastWriteTime().value();
  // The bound is in nanoseconds since the epoch; a time given in seconds or milliseconds would be
  // far below it.
  EXPECT_GT(made, int64_t(1'700'000'000) * 1'000'000'000);
  // Compares with the previous step and then moves `since` on, so every step has to raise the time
  // by itself. The comparison is strict: two writes in quick succession must still get different
  // times.
  auto later = [&](const char* what, int64_t& since) {
    int64_t t = k.lastWriteTime().value();
    EXPECT_GT(t, since) << what;
    since = t;
  };
  int64_t t = made;
  ASSERT_TRUE(k.setString("v", "1"));
  later("a value set", t);
  ASSERT_TRUE(k.deleteValue("v"));
  later("a value removed", t);
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Timed\\Sub"));
  later("a subkey added", t);
  ASSERT_TRUE(reg.deleteKey(rootHive::HKLM, "SOFTWARE\\Timed\\Sub"));
  later("a subkey removed", t);
  ASSERT_TRUE(k.setSecurity("O:SYD:(A;;KA;;;WD)"));
  // Equal, not merely close: the descriptor is stored without touching the time that the last
  // subkey change set.
  EXPECT_EQ(k.lastWriteTime().value(), t) << "a new descriptor is not a write of the key";
  // A key stored before its time was kept answers the time of its file.
  halvarine::testutil::tempDir old{"regtest-old"};
  // Builds a store by hand: the directory carries the folded name, and the JSON in `.key` holds
  // the spelling `Old` and no time.
  fs::create_directories(old.path() / "HKLM" / "old");
  std::ofstream(old.path() / "HKLM" / "old" / ".key") << R"({"name":"Old","values":[]})";
  struct stat st;
  // The expected value is the modification time of the key's directory. It is read after `.key`
  // was written, since adding a file changes that time.
  ASSERT_EQ(::stat((old.str() + "/HKLM/old").c_str(), &st), 0);
  EXPECT_EQ(registry(old.str()).open(rootHive::HKLM, "Old")->lastWriteTime().value(),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  // Asking for the time needs a right to read; a handle opened for setting values alone is
  // refused.
  EXPECT_EQ(
      reg.open(rootHive::HKLM, "SOFTWARE\\Timed", KEY_SET_VALUE | KEY_WOW64_64KEY)->lastWriteTime().error().errnum(),
      EACCES);
}

// Typed reads check both the stored type and the length of the data. Writing checks neither: the
// short DWORD and the long QWORD below are accepted and fail when read.
TEST_F(RegistryTest, TypedReadsAndNamesInWrittenOrder) {
  registry reg(root_);
  auto k = reg.create(rootHive::HKLM, "SOFTWARE\\Typed").value();
  ASSERT_TRUE(k.setValue("Zed", regType::dword, regDwordData(7)));
  ASSERT_TRUE(k.setValue("Big", regType::qword, regQwordData(0x1122334455667788)));
  ASSERT_TRUE(k.setValue("Short", regType::dword, std::string("\1\2\3", 3)));
  ASSERT_TRUE(k.setValue("Long", regType::qword, std::string(9, '\1')));
  ASSERT_TRUE(k.setValue("List", regType::multiSz, regMultiStringData({"a", "b"})));
  ASSERT_TRUE(k.setValue("Path", regType::expandSz, regStringData("%SystemRoot%\\x")));
  // The number comes back widened to 64 bits together with the stored type, so a caller can still
  // tell a DWORD from a QWORD.
  EXPECT_EQ(k.integerValue("zed").value(), std::pair(uint64_t(7), regType::dword));
  EXPECT_EQ(k.integerValue("Big").value(), std::pair(uint64_t(0x1122334455667788), regType::qword));
  // Data that do not fit their type fail that value alone.
  EXPECT_EQ(k.integerValue("Short").error().text(), "DWORD value is not 4 bytes long");
  EXPECT_EQ(k.integerValue("Long").error().text(), "QWORD value is not 8 bytes long");
  // The type was right and the data were not, so this must not look like a wrong type to a caller
  // that goes on to try another kind of read.
  EXPECT_FALSE(k.integerValue("Short").error().is(errUnexpectedType()));
  EXPECT_EQ(k.stringsValue("List").value(), (std::vector<std::string>{"a", "b"}));
  // An expandable string reads as a string with its variables left in place; expanding them is up
  // to the caller.
  EXPECT_EQ(k.stringValue("Path").value(), "%SystemRoot%\\x");
  for (const char* other : {"List", "Path"}) EXPECT_TRUE(k.integerValue(other).error().is(errUnexpectedType()));
  EXPECT_TRUE(k.stringValue("Zed").error().is(errUnexpectedType()));
  EXPECT_TRUE(k.stringsValue("Path").error().is(errUnexpectedType()));
  EXPECT_TRUE(base::isNotExist(k.integerValue("none").error()));
  // Neither sorted nor folded: names come in the order they were first written. With a limit, as
  // in the next check, the list is cut after that many.
  EXPECT_EQ(k.valueNames().value(), (std::vector<std::string>{"Zed", "Big", "Short", "Long", "List", "Path"}));
  EXPECT_EQ(k.valueNames(2).value(), (std::vector<std::string>{"Zed", "Big"}));
}

// A process token of a test's own; the capability token again afterwards.
struct tokenFor {
  explicit tokenFor(std::shared_ptr<Token> t) { setProcessToken(std::move(t)); }
  // Passing null takes the test's token out again; the scope of the guard is therefore the scope
  // of the token.
  ~tokenFor() { setProcessToken(nullptr); }
  tokenFor(const tokenFor&) = delete;
  tokenFor& operator=(const tokenFor&) = delete;
};

// Reads descriptors by Windows object names, `MACHINE\...` and `USERS\...`, with nothing opened
// beforehand. What comes back depends on the parts asked for, on the READ_CONTROL right and, for
// the system list, on a privilege.
TEST_F(RegistryTest, SecurityByObjectName) {
  registry reg(root_);
  tokenUserFor as(kSystemUser);
  // One descriptor with every part filled: owner, group, a protected DACL of two entries and a
  // system list. The reads below each pick out a piece of it.
  const char* sddl = "O:BAG:SYD:P(A;CI;KA;;;SY)(A;;KR;;;BU)S:(AU;SAFA;KW;;;WD)";
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Sec")->setSecurity(sddl));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Null")->setSecurity("O:SYD:NO_ACCESS_CONTROL"));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Closed")->setSecurity("O:BUD:(A;;KR;;;BU)"));
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Plain"));
  ASSERT_TRUE(reg.create(rootHive::HKU, "S-1-5-18\\Env")->setSecurity("O:SYD:(A;;KA;;;SY)"));
  // Turns the returned bytes back into a structure, so the checks can compare SDDL text. The
  // callers dereference the result directly and so rely on the read having worked.
  auto read = [&](std::string_view name, uint32_t info) -> base::Result<securityDescriptor> {
    auto b = reg.namedSecurity(name, info);
    if (!b) return base::fail(b.error());
    return fromSelfRelative(*b);
  };
  constexpr uint32_t kOwnerDacl = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  {
    // The token holds the privilege but does not have it enabled, because just the first list is
    // given. The second block passes it in both.
    tokenFor t(fakeToken::withNames({"SeSecurityPrivilege"}));
    // The group and the system list were not asked for and are missing, while the P flag travels
    // with the DACL.
    EXPECT_EQ(toSDDL(*read("MACHINE\\SOFTWARE\\Sec", kOwnerDacl)), "O:BAD:P(A;CI;KA;;;SY)(A;;KR;;;BU)");
    EXPECT_EQ(toSDDL(*read("machine\\software\\sec", GROUP_SECURITY_INFORMATION)), "G:SY");
    EXPECT_EQ(toSDDL(*read("USERS\\S-1-5-18\\Env", kOwnerDacl)), "O:SYD:(A;;KA;;;SY)");
    // The system list wants the privilege held and enabled.
    auto sacl = reg.namedSecurity("MACHINE\\SOFTWARE\\Sec", SACL_SECURITY_INFORMATION);
    ASSERT_FALSE(sacl);
    EXPECT_EQ(sacl.error().errnum(), EPERM);
    EXPECT_EQ(sacl.error().text(), "A required privilege is not held by the client.");
  }
  {
    tokenFor t(fakeToken::withNames({"SeSecurityPrivilege"}, {"SeSecurityPrivilege"}));
    EXPECT_EQ(toSDDL(*read("MACHINE\\SOFTWARE\\Sec", SACL_SECURITY_INFORMATION)), "S:(AU;SAFA;KW;;;WD)");
    // A null DACL stays one; a key without a descriptor is SYSTEM's, without a DACL.
    auto null = reg.namedSecurity("MACHINE\\SOFTWARE\\Null", DACL_SECURITY_INFORMATION).value();
    // Byte 2 is the low half of the control word, where the present flag lies. Present without a
    // list is what sets a null DACL, open to everyone, apart from no DACL being reported.
    EXPECT_TRUE(null[2] & kSeDaclPresent);
    EXPECT_EQ(daclOf(null), nullptr);
    EXPECT_EQ(toSDDL(*read("MACHINE\\SOFTWARE\\Plain", kOwnerDacl | SACL_SECURITY_INFORMATION)), "O:SY");
  }
  // READ_CONTROL for the token: SYSTEM is not one of the Users the DACL names.
  auto closed = reg.namedSecurity("MACHINE\\SOFTWARE\\Closed", OWNER_SECURITY_INFORMATION);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Access is denied.");
  EXPECT_EQ(reg.namedSecurity("MACHINE\\SOFTWARE\\Gone", kOwnerDacl).error().errnum(), ENOENT);
  // `HKLM` is a hive name and no object name, so it is refused as invalid before any question of
  // existence.
  EXPECT_EQ(reg.namedSecurity("HKLM\\SOFTWARE\\Sec", kOwnerDacl).error().errnum(), EINVAL);
}

}  // namespace
}  // namespace halvarine::platform
