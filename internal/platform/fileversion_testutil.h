// PE images with version resources for tests, made at test time from resource scripts by Debian's
// binutils-mingw-w64 (windres, then ld): what a real Windows program carries, without keeping
// binaries in the tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/testing/testutil.h"

namespace halvarine::platform::testutil {

// A VERSIONINFO resource script: the fixed block's file version ("10,0,19041,3636"), the
// StringFileInfo block's language and code page ("040904b0") and its VALUE lines, and the
// translation (none: no VarFileInfo block).
inline std::string versionScript(std::string_view fixed, std::string_view block, std::string_view values,
                                 std::string_view translation = "0x409, 1200") {
  std::string rc = "1 VERSIONINFO\nFILEVERSION " + std::string(fixed) + "\nPRODUCTVERSION 1,0,0,0\nBEGIN\n";
  rc += "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"" + std::string(block) + "\"\n    BEGIN\n";
  rc += std::string(values) + "\n    END\n  END\n";
  if (!translation.empty())
    rc += "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", " + std::string(translation) + "\n  END\n";
  return rc + "END\n";
}

// Links the script into a PE image at `out` (a host path); false when the tools failed.
inline bool buildPE(const std::string& out, std::string_view script) {
  const std::string rc = out + ".rc", obj = out + ".o";
  if (!halvarine::testutil::writeFile(rc, script)) return false;
  std::string cmd = "x86_64-w64-mingw32-windres --preprocessor=cat -O coff -o '" + obj + "' '" + rc +
                    "' && x86_64-w64-mingw32-ld -o '" + out + "' '" + obj + "'";
  bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove(rc);
  std::filesystem::remove(obj);
  return ok;
}

}  // namespace halvarine::platform::testutil
