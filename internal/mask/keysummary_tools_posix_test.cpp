// The key files made at test time by openssl, ssh-keygen and puttygen, read back: the native build
// only, where those programs are (the Windows build runs the hand-made inputs of
// keysummary_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/mask/keysummary.h"
#include "internal/mask/putty.h"
#include "internal/mask/sshkey.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::mask {

void PrintTo(const keyInfo& k, std::ostream* os);  // keysummary_test.cpp

namespace {

namespace fs = std::filesystem;

// ---- fixtures made at test time by openssl, ssh-keygen and puttygen -------------------------

using halvarine::testutil::readFile;

// The standard output of a shell command; empty when it fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? out : std::string();
}

bool haveTools() { return std::system("command -v openssl ssh-keygen puttygen >/dev/null 2>&1") == 0; }

class KeyFiles : public ::testing::Test {
 protected:
  static inline fs::path dir;

  static void SetUpTestSuite() {
    if (!haveTools()) return;
    char tmpl[] = "/tmp/keysummary_test.XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string d = dir.string();
    const std::string script =
        "cd " + d +
        " && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa8.pem && "
        "openssl pkey -in rsa8.pem -traditional -out rsa1.pem && "
        "openssl pkey -in rsa8.pem -aes256 -passout pass:pw -out rsaenc8.pem && "
        "openssl pkey -in rsa8.pem -traditional -aes256 -passout pass:pw -out rsalegacy.pem && "
        "openssl genpkey -algorithm ed25519 -out ed.pem && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec8.pem && "
        "openssl pkey -in ec8.pem -traditional -out ec1.pem && "
        "openssl ec -in ec1.pem -conv_form compressed -out ec1c.pem && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1.pem && "
        "openssl genpkey -algorithm X25519 -out x25519.pem && "
        "for k in rsa8 ed ec8; do openssl pkey -in $k.pem -pubout -outform DER -out $k.spki; done && "
        "ssh-keygen -q -t ed25519 -N '' -C c -f id_ed && "
        "ssh-keygen -q -t ecdsa -b 256 -N '' -C c -f id_ec && "
        "cp id_ed id_ed_enc && ssh-keygen -q -p -a 1 -N pw -P '' -f id_ed_enc && "
        "puttygen -q -t ed25519 -C c --new-passphrase /dev/null -o p_ed.ppk && "
        "printf 'pw\\n' > pw && "
        "puttygen -q -t rsa -b 1024 -C c --ppk-param version=2 --new-passphrase pw -o p_rsa.ppk && "
        "puttygen p_ed.ppk -O public-openssh -o p_ed.pub && "
        "puttygen p_rsa.ppk --old-passphrase pw -O public-openssh -o p_rsa.pub";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      fs::remove_all(dir);
      dir.clear();
    }
  }

  static void TearDownTestSuite() {
    if (!dir.empty()) fs::remove_all(dir);
  }

  void SetUp() override {
    ASSERT_FALSE(dir.empty()) << "openssl, ssh-keygen and puttygen (the setup installs them) make the key files";
  }

  static std::string file(const std::string& name) { return readFile(dir / name); }

  // The fingerprint as `ssh-keygen -lf` prints it for a public key file.
  static std::string sshKeygenFingerprint(const std::string& pub) {
    std::istringstream s(run("ssh-keygen -lf " + (dir / pub).string()));
    std::string bits, fp;
    s >> bits >> fp;
    return fp;
  }

  static std::string spkiFingerprint(const std::string& spki) { return sha256Fingerprint(file(spki)); }

  static keyInfo only(const std::string& text) {
    auto keys = fileKeys(text);
    EXPECT_EQ(keys.size(), 1u);
    return keys.empty() ? keyInfo{} : keys[0];
  }
};

TEST_F(KeyFiles, PEMKeys) {
  const std::string rsaFP = spkiFingerprint("rsa8.spki");
  const std::string ecFP = spkiFingerprint("ec8.spki");
  struct tc {
    std::string file;
    keyInfo want;
  } cases[] = {
      {"rsa8.pem", {"pem", "rsa", 1024, "", false, rsaFP}},
      {"rsa1.pem", {"pem", "rsa", 1024, "", false, rsaFP}},
      {"rsaenc8.pem", {"pem", "encrypted", 0, "", true, ""}},
      {"rsalegacy.pem", {"pem", "rsa", 0, "", true, ""}},
      {"ed.pem", {"pem", "ed25519", 256, "", false, spkiFingerprint("ed.spki")}},
      {"ec8.pem", {"pem", "ec", 0, "P-384", false, ecFP}},
      {"ec1.pem", {"pem", "ec", 0, "P-384", false, ecFP}},
      // The fingerprint is over the uncompressed point whatever form the file holds.
      {"ec1c.pem", {"pem", "ec", 0, "P-384", false, ecFP}},
      // Keys that cannot be read keep the type of their label and get no fingerprint.
      {"k1.pem", {"pem", "", 0, "", false, ""}},
      {"x25519.pem", {"pem", "", 0, "", false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(only(file(c.file)), c.want) << c.file;
  ASSERT_FALSE(rsaFP.empty());

  // The label decides how the key is read: a body of another form does not parse.
  auto relabel = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  EXPECT_EQ(only(relabel(file("rsa8.pem"), "PRIVATE KEY", "RSA PRIVATE KEY")),
            (keyInfo{"pem", "rsa", 0, "", false, ""}));
  EXPECT_EQ(only(relabel(file("ec8.pem"), "PRIVATE KEY", "EC PRIVATE KEY")), (keyInfo{"pem", "ec", 0, "", false, ""}));
  EXPECT_EQ(only(relabel(file("rsa1.pem"), "RSA PRIVATE KEY", "PRIVATE KEY")), (keyInfo{"pem", "", 0, "", false, ""}));
  EXPECT_EQ(only(relabel(file("rsa1.pem"), "RSA PRIVATE KEY", "MY RSA PRIVATE KEY")),
            (keyInfo{"pem", "my rsa", 0, "", false, ""}));
  // The summary of a PKCS#1 key, as it stands in place of the file.
  EXPECT_EQ(keySummaryText(file("rsa1.pem")),
            R"({"keys":[{"format":"pem","type":"rsa","bits":1024,"encrypted":false,"public_key_sha256":")" + rsaFP +
                R"("}],"summary":"key_material"})");
}

TEST_F(KeyFiles, OpenSSHKeysMatchSSHKeygen) {
  const std::string edFP = sshKeygenFingerprint("id_ed.pub");
  ASSERT_TRUE(edFP.starts_with("SHA256:")) << edFP;
  struct tc {
    std::string file;
    keyInfo want;
  } cases[] = {
      {"id_ed", {"openssh", "ssh-ed25519", 0, "", false, edFP}},
      {"id_ed_enc", {"openssh", "ssh-ed25519", 0, "", true, edFP}},
      {"id_ec", {"openssh", "ecdsa-sha2-nistp256", 0, "", false, sshKeygenFingerprint("id_ec.pub")}},
  };
  for (const auto& c : cases) EXPECT_EQ(only(file(c.file)), c.want) << c.file;
}

TEST_F(KeyFiles, PuTTYKeysMatchSSHKeygen) {
  const std::string edFP = sshKeygenFingerprint("p_ed.pub");
  const std::string rsaFP = sshKeygenFingerprint("p_rsa.pub");
  ASSERT_TRUE(rsaFP.starts_with("SHA256:")) << rsaFP;
  EXPECT_EQ(only(file("p_ed.ppk")), (keyInfo{"putty", "ssh-ed25519", 0, "", false, edFP}));
  EXPECT_EQ(only(file("p_rsa.ppk")), (keyInfo{"putty", "ssh-rsa", 0, "", true, rsaFP}));

  // CR LF line ends read the same.
  std::string crlf;
  for (char c : file("p_rsa.ppk")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(only(crlf), (keyInfo{"putty", "ssh-rsa", 0, "", true, rsaFP}));

  // A public-line count beyond the lines present, or negative, reads no public key: the
  // header's algorithm stays the type.
  std::string text = file("p_ed.ppk");
  text.replace(text.find("ssh-ed25519"), 11, "ssh-other");
  for (std::string count : {"99", "-1"}) {
    std::string t = text;
    size_t at = t.find("Public-Lines: ") + 14;
    t.replace(at, t.find('\n', at) - at, count);
    EXPECT_EQ(only(t), (keyInfo{"putty", "ssh-other", 0, "", false, ""})) << count;
  }
}

TEST_F(KeyFiles, PEMBeforePuTTYAndOtherBlocksIgnored) {
  std::string cert = run("openssl req -x509 -key " + (dir / "ed.pem").string() + " -subj /CN=t -days 1");
  ASSERT_FALSE(cert.empty());
  std::string pub = run("openssl pkey -in " + (dir / "ed.pem").string() + " -pubout");
  std::string text = file("p_ed.ppk") + "\n" + cert + "between\n" + pub + file("rsa1.pem") + file("id_ed");
  auto keys = fileKeys(text);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].format, "pem");
  EXPECT_EQ(keys[1].format, "openssh");
  EXPECT_EQ(keys[2].format, "putty");
}

}  // namespace
}  // namespace halvarine::mask
