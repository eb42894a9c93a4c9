// Key files made at test time by openssl and ssh-keygen, read whole by FileAs: the native build
// only, where those programs are.
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/mask/fileas.h"
#include "internal/mask/obs.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::mask {

// Declared here by hand because it is defined in another test source; the signature must stay the
// same as the definition there, or the link fails.
std::shared_ptr<const Engine> leakFilesCatalogEngine();  // leakfiles_test.cpp

namespace {

namespace fs = std::filesystem;
using halvarine::testutil::readFile;

// The body lines of a PEM or OpenSSH key: every line between the armour lines.
std::vector<std::string> keyBody(const std::string& key) {
  // Blank lines are dropped because the test searches the result for each body line, and an empty
  // string is found in every text.
  std::vector<std::string> out;
  std::istringstream in(key);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find("-----") == std::string::npos) out.push_back(line);
  return out;
}

TEST(LeakFiles, KeyFilesAreDescribedWhole) {
  ASSERT_EQ(std::system("command -v openssl ssh-keygen >/dev/null 2>&1"), 0)
      << "openssl and ssh-keygen (the setup installs them) make the key files";
  halvarine::testutil::tempDir tmp("leakfiles_test");
  const fs::path& dir = tmp.path();
  const std::string script = "cd " + dir.string() +
                             " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out server.key"
                             " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
                             " && ssh-keygen -q -t ed25519 -N '' -C ops -f id_ed25519";
  // The parentheses put the whole chain under one redirection, and && makes the status non-zero as
  // soon as one tool fails.
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  // The first name is the file made in the temporary directory; the second is the path FileAs is
  // told, which need not exist here.
  const std::pair<const char*, const char*> keys[] = {{"server.key", "/etc/ssl/private/server.key"},
                                                      {"ec.pem", "C:/ProgramData/app/ec.pem"},
                                                      {"id_ed25519", "/home/ops/.ssh/id_ed25519"}};
  for (auto [name, path] : keys) {
    std::string key = readFile(dir / name);
    ASSERT_FALSE(key.empty()) << name;
    // Each key goes through both engines, and each run begins its own Obs so that the summaries of
    // one cannot satisfy the checks of the other.
    for (const auto& e : {New(nullptr, nullptr), leakFilesCatalogEngine()}) {
      Obs o = e->Begin({});
      fileResult r = FileAs(o, 5, path, key, "", false);
      EXPECT_EQ(r.fileClass, "summary") << name;
      // Searching line by line catches a partial leak, which a search for the whole key would
      // miss.
      for (const std::string& line : keyBody(key))
        EXPECT_EQ(r.text.find(line), std::string::npos) << name << ": key material left in clear";
      // Without this check the loop below would pass on an empty list. The 5 is the file number
      // given to FileAs.
      ASSERT_FALSE(o.Summaries().empty()) << name;
      for (const Summary& s : o.Summaries()) EXPECT_EQ(s.file, 5) << name;
    }
  }
}

}  // namespace
}  // namespace halvarine::mask
