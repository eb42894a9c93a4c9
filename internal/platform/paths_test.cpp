/*
 * Checks path mapping in both directions, the volumes file and the system folder against real
 * files in a test folder that mappedDir provides as drive T:. The volume map and the environment
 * are shared by the whole process, so tests that change SystemRoot or the platform root save the
 * old value first and put it back at the end. Expected host paths are built with d.host, which
 * keeps them independent of where the folder lies.
 */
#include "internal/platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/platform/fs_testutil.h"

namespace halvarine::platform {
namespace {

using testutil::mappedDir;

// Covers both slash directions and mixed case. The last row shows that "global" alone, without
// "root", is an ordinary name.
TEST(DevicePath, RecognisesDeviceAndGlobalRootInAnyForm) {
  struct testCase {
    std::string_view path;
    bool device;
  } cases[] = {
      {R"(\\.\pipe\x)", true},         {"//./PIPE/Agent", true},
      {R"(\\.\PhysicalDrive0)", true}, {R"(\\?\GLOBALROOT\Device\Null)", true},
      {"//?/globalroot/device", true}, {R"(\\?\C:\x)", false},
      {R"(\\server\share)", false},    {R"(C:\x)", false},
      {R"(\\?\global)", false},
  };
  for (const testCase& c : cases) EXPECT_EQ(isDevicePath(c.path), c.device) << c.path;
}

TEST(volumeMap, ResolvesComponentsWithoutRegardToCaseAndPrefersExact) {
  mappedDir d;
  d.write("Data/Logs/App.log", "x");
  d.write("Data/logs2/a", "");
  // Two folders that differ only in case, which needs a host file system that tells them apart. An
  // exact name must find its own folder, and "SAME" matches neither exactly.
  std::filesystem::create_directories(d.host("mixed/Same"));
  std::filesystem::create_directories(d.host("mixed/same"));
  struct testCase {
    std::string win;
    std::string host;
  } cases[] = {
      {d.win("Data/Logs/App.log"), d.host("Data/Logs/App.log")},
      {d.win("DATA/LOGS/app.LOG"), d.host("Data/Logs/App.log")},
      {"t:" + std::string("/data/logs/app.log"), d.host("Data/Logs/App.log")},
      {d.win(R"(data\.\x\..\logs\app.log)"), d.host("Data/Logs/App.log")},
      {d.win("data/missing/New.txt"), d.host("Data/missing/New.txt")},
      {d.win("mixed/same"), d.host("mixed/same")},
      {d.win("mixed/Same"), d.host("mixed/Same")},
      {d.win("mixed/SAME"), d.host("mixed/Same")},  // the smaller of two folded matches
      {R"(\\?\)" + d.win("data/logs/app.log"), d.host("Data/Logs/App.log")},
      {d.win(), d.host()},
  };
  for (const testCase& c : cases) {
    auto h = volumes().toHost(c.win);
    // Stops here on failure, because the next line reads the result.
    ASSERT_TRUE(h) << c.win << ": " << h.error().text();
    EXPECT_EQ(*h, c.host) << c.win;
  }
}

TEST(volumeMap, SharesAndUnmappedNames) {
  mappedDir d;
  d.write("Pub/f.txt", "x");
  volumes().setShare("FileSrv", "Pub", d.host("Pub"));
  // Server, share and file name each differ in case from what was set or written, so all three
  // foldings are needed to find the file.
  auto h = volumes().toHost(R"(\\fileSRV\pub\F.TXT)");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, d.host("Pub/f.txt"));
  auto h2 = volumes().toHost(R"(\\?\UNC\filesrv\PUB\f.txt)");
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h2, d.host("Pub/f.txt"));
  // In turn: an unknown server, a server without a share, an unmapped drive and two device paths.
  // All must give the same ENOENT.
  for (std::string_view bad :
       {R"(\\other\pub\f.txt)", R"(\\filesrv)", R"(Q:\x)", R"(\\.\pipe\x)", R"(\\?\globalroot\x)"}) {
    auto r = volumes().toHost(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().errnum(), ENOENT) << bad;
  }
  // Both T: and the share hold this file; the share wins because its folder is longer, and its
  // name appears as it was set, not in the folded form of the key.
  EXPECT_EQ(volumes().toWindows(d.host("Pub/f.txt")), R"(\\FileSrv\Pub\f.txt)");
  EXPECT_EQ(volumes().toWindows(d.host("Pub")), R"(\\FileSrv\Pub)");
}

TEST(volumeMap, HostPathsBackToWindowsByLongestFolder) {
  mappedDir d;
  // Nothing was created at a/b: the conversion does not ask whether the path exists.
  EXPECT_EQ(volumes().toWindows(d.host("a/b")), "T:\\a\\b");
  EXPECT_EQ(volumes().toWindows(d.host()), "T:\\");
  EXPECT_EQ(volumes().toWindows("/etc/hosts"), "C:\\etc\\hosts");
  EXPECT_EQ(volumes().toWindows("/"), "C:\\");
  // A folder that merely shares a prefix of the name is not inside the volume.
  std::string outside = d.host() + "x/y";
  // For a test folder "/tmp/t" the path is "/tmp/tx/y", which must come out as "C:\tmp\tx\y" and
  // not as something on T:.
  std::string expected = "C:" + outside;
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(volumes().toWindows(outside), expected);
  // Without a volume over / nothing maps a path outside the test folder.
  volumes().removeVolume('C');
  EXPECT_EQ(volumes().toWindows("/etc/hosts"), std::nullopt);
}

TEST(volumeMap, VolumesFileUnderThePlatformRootReplacesTheDefault) {
  mappedDir d;
  const char* envRoot = std::getenv("HALVARINE_PLATFORM_ROOT");
  // Copied into a string, since a later setenv may invalidate the pointer from getenv.
  std::string oldRoot = envRoot ? envRoot : "";
  d.write("vol-d/x.txt", "");
  d.write("vol-s/y.txt", "");
  // The lines vary on purpose: a comment, a lower-case drive whose folder ends in a slash, a share
  // separated by a tab, and a line with no folder, which is ignored.
  d.write("volumes",
          "# drives and shares\n"
          "d: " +
              d.host("vol-d") +
              "/\n"
              "\\\\Srv\\Docs\t" +
              d.host("vol-s") +
              "\n"
              "nonsense\n");
  // This reloads the map, which also drops T:, so the checks below go through D: and the share.
  setPlatformRoot(d.host());
  EXPECT_EQ(volumes().toHost(R"(D:\X.TXT)"), d.host("vol-d/x.txt"));
  EXPECT_EQ(volumes().toHost(R"(\\srv\docs\Y.txt)"), d.host("vol-s/y.txt"));
  // The file has no line for C:, and the built-in mapping does not fill the gap.
  EXPECT_FALSE(volumes().toHost(R"(C:\etc)"));
  EXPECT_EQ(volumes().toWindows(d.host("vol-d/x.txt")), R"(D:\x.txt)");
  EXPECT_EQ(volumes().toWindows(d.host("vol-s/y.txt")), R"(\\Srv\Docs\y.txt)");
  // An empty oldRoot unsets the variable, which is right when it was unset before.
  setPlatformRoot(oldRoot);
  EXPECT_EQ(volumes().volume('C'), "/");
}

TEST(SystemFolder, FromSystemRootWhenAbsoluteElseTheDefault) {
  const char* env = std::getenv("SystemRoot");
  std::optional<std::string> old = env ? std::optional<std::string>(env) : std::nullopt;
  struct row {
    const char* systemRoot;  // nullptr: unset
    const char* want;
  };
  // The accepted rows cover forward slashes, a trailing separator and a bare drive root; the
  // others must give the default.
  for (const row& r : {row{nullptr, R"(C:\Windows\System32)"}, row{"", R"(C:\Windows\System32)"},
                       row{R"(D:\WinNT)", R"(D:\WinNT\System32)"}, row{"E:/Win/", R"(E:\Win\System32)"},
                       row{R"(D:\)", R"(D:\System32)"}, row{R"(Windows)", R"(C:\Windows\System32)"},
                       row{R"(..\x)", R"(C:\Windows\System32)"}, row{R"(\\srv\w)", R"(C:\Windows\System32)"}}) {
    if (r.systemRoot) {
      ::setenv("SystemRoot", r.systemRoot, 1);
    } else {
      ::unsetenv("SystemRoot");
    }
    // A failed EXPECT does not end the test, so the variable is still restored below.
    EXPECT_EQ(systemFolder(), r.want) << (r.systemRoot ? r.systemRoot : "(unset)");
  }
  if (old) {
    ::setenv("SystemRoot", old->c_str(), 1);
  } else {
    ::unsetenv("SystemRoot");
  }
}

TEST(SystemFolder, FilesResolveThroughTheVolumeMap) {
  mappedDir d;
  const char* env = std::getenv("SystemRoot");
  std::optional<std::string> old = env ? std::optional<std::string>(env) : std::nullopt;
  ::unsetenv("SystemRoot");
  d.write("Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "");
  // With SystemRoot unset the system folder is C:\Windows\System32, so mapping C: to the test
  // folder leads the lookup to the file just written.
  volumes().setVolume('C', d.host());
  EXPECT_EQ(systemFile(R"(windowspowershell\V1.0\PowerShell.exe)"),
            d.host("Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  // This file does not exist, yet a path comes back: systemFile maps the name and leaves it to the
  // caller to find out whether the file is there.
  EXPECT_EQ(systemFile("auditpol.exe"), d.host("Windows/System32/auditpol.exe"));
  volumes().removeVolume('C');
  // With C: unmapped there is no folder to resolve in, so the result is an error.
  EXPECT_FALSE(systemFile("auditpol.exe"));
  volumes().reset();
  // No else branch is needed, as the variable was already unset above.
  if (old) ::setenv("SystemRoot", old->c_str(), 1);
}

}  // namespace
}  // namespace halvarine::platform
