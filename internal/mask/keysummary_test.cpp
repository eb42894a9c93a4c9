#include "internal/mask/keysummary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/mask/putty.h"
#include "internal/mask/sshkey.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::mask {

void PrintTo(const keyInfo& k, std::ostream* os) { *os << keyInfoJSON(k); }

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

// ---- hand-made inputs -------------------------------------------------------------------------

TEST(PEMBlocks, Reading) {
  std::string text =
      "junk -----BEGIN NOT AT LINE START-----\nAAAA\n-----END NOT AT LINE START-----\n"
      "-----BEGIN A-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: X,00\r\n\r\nAA\r\nAA\r\n-----END A-----\r\n"
      "-----BEGIN B-----\n!!!!\n-----END B-----\n"
      "-----BEGIN C-----\nAAAA\n-----END D-----\n"
      "-----BEGIN E-----\n-----END E-----\n"
      "-----BEGIN F-----\n  QU\tJD \n-----END F-----  trailing\n"
      "-----BEGIN G-----\nQUJD\n-----END G-----";
  auto blocks = pemBlocks(text);
  std::vector<std::string> labels;
  for (const auto& b : blocks) labels.push_back(b.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "E", "G"}));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(blocks[0].headers.at("DEK-Info"), "X,00");
  EXPECT_EQ(blocks[0].bytes, std::string(3, '\0'));
  EXPECT_EQ(blocks[1].bytes, "");
  EXPECT_EQ(blocks[2].bytes, "ABC");
}

TEST(KeySummary, HandMadeFiles) {
  struct tc {
    std::string text, want;
  } cases[] = {
      {"", R"({"keys":null,"summary":"key_material"})"},
      {"-----BEGIN RSA PRIVATE KEY-----\n@@@@\n-----END RSA PRIVATE KEY-----\n",
       R"({"keys":null,"summary":"key_material"})"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", R"({"keys":null,"summary":"key_material"})"},
      {"-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       R"({"keys":[{"format":"pem","type":"dsa","encrypted":false}],"summary":"key_material"})"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       R"({"keys":[{"format":"pem","encrypted":false}],"summary":"key_material"})"},
      {"-----BEGIN X<&> PRIVATE KEY-----\nAAAA\n-----END X<&> PRIVATE KEY-----\n",
       R"({"keys":[{"format":"pem","type":"x\u003c\u0026\u003e","encrypted":false}],"summary":"key_material"})"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       R"({"keys":[{"format":"openssh","encrypted":false}],"summary":"key_material"})"},
      {"PuTTY-User-Key-File-2: ssh-dss\nEncryption: aes256-cbc\nPublic-Lines: 0\n",
       R"({"keys":[{"format":"putty","type":"ssh-dss","encrypted":true}],"summary":"key_material"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(keySummaryText(c.text), c.want) << c.text;
}

TEST(KeySummary, RecordsTheFileSummary) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  EXPECT_EQ(keySummary(o, 4, "no key here"), R"({"keys":null,"summary":"key_material"})");
  ASSERT_EQ(o.Summaries().size(), 1u);
  const Summary& s = o.Summaries()[0];
  EXPECT_EQ(s.id, "m1");
  EXPECT_EQ(s.key, "key_material");
  EXPECT_EQ(s.file, 4);
  EXPECT_EQ(s.layer, layerWholeFile);
  EXPECT_EQ(s.kind, "summary_file");
}

std::string wire(std::string_view s) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(s.size() >> 24);
  out[1] = static_cast<char>(s.size() >> 16);
  out[2] = static_cast<char>(s.size() >> 8);
  out[3] = static_cast<char>(s.size());
  return out + std::string(s);
}

TEST(OpenSSHInfo, Truncations) {
  const std::string magic("openssh-key-v1\0", 15);
  const std::string pub = wire("ssh-ed25519") + wire(std::string(32, 'k'));
  const std::string fp = sha256Fingerprint(pub);
  const std::string head = magic + wire("aes256-ctr") + wire("bcrypt") + wire("opts");
  struct tc {
    std::string name, bytes;
    keyInfo want;
  } cases[] = {
      {"whole", head + std::string("\0\0\0\1", 4) + wire(pub) + "rest", {"openssh", "ssh-ed25519", 0, "", true, fp}},
      {"bad magic", "openssh-key-v2" + head.substr(14), {"openssh", "", 0, "", false, ""}},
      {"magic only", magic, {"openssh", "", 0, "", false, ""}},
      {"short", magic.substr(0, 14), {"openssh", "", 0, "", false, ""}},
      {"cut cipher", magic + wire("none").substr(0, 6), {"openssh", "", 0, "", false, ""}},
      {"no count", head + std::string("\0\0", 2), {"openssh", "", 0, "", true, ""}},
      {"cut key", head + std::string("\0\0\0\1", 4) + wire(pub).substr(0, 10), {"openssh", "", 0, "", true, ""}},
      {"empty key", head + std::string("\0\0\0\1", 4) + wire(""), {"openssh", "", 0, "", true, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(opensshInfo(c.bytes), c.want) << c.name;
}

TEST(SSHPublic, Forms) {
  keyInfo k;
  sshPublic(k, "");
  EXPECT_EQ(k, keyInfo{});
  const std::string cut = wire("ssh-rsa").substr(0, 5);
  sshPublic(k, cut);
  EXPECT_EQ(k.type, "");
  EXPECT_EQ(k.publicKeySHA256, sha256Fingerprint(cut));
  sshPublic(k, wire("") + "x");
  EXPECT_EQ(k.type, "");
  sshPublic(k, wire("ssh-rsa"));
  EXPECT_EQ(k.type, "ssh-rsa");
  // The usual OpenSSH form: unpadded standard base64 of SHA-256.
  EXPECT_EQ(sha256Fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(PuTTYInfo, HeaderAndLines) {
  EXPECT_EQ(puttyHeaderAlgorithm("x\nPuTTY-User-Key-File-3:\tssh-ed25519 \r\n"), "ssh-ed25519");
  EXPECT_EQ(puttyHeaderAlgorithm("PuTTY-User-Key-File-: a\nPuTTY-User-Key-File-2:\nPuTTY-User-Key-File-12:b c"), "b");
  EXPECT_FALSE(puttyHeaderAlgorithm(" PuTTY-User-Key-File-2: a").has_value());
  const std::string pub = base::base64Std(wire("ssh-ed25519") + wire(std::string(32, 'k')));
  const std::string fp = sha256Fingerprint(*base::decodeBase64Std(pub));
  struct tc {
    std::string name, text;
    keyInfo want;
  } cases[] = {
      {"split",
       "Encryption: none\nPublic-Lines: 2\n" + pub.substr(0, 20) + "\n" + pub.substr(20) + "\n",
       {"putty", "ssh-ed25519", 0, "", false, fp}},
      {"last encryption decides",
       "Encryption: none\nEncryption: aes256-cbc \r\nPublic-Lines: +1\n" + pub,
       {"putty", "ssh-ed25519", 0, "", true, fp}},
      {"not a number", "Public-Lines: two\n" + pub, {"putty", "alg", 0, "", false, ""}},
      {"bad base64", "Public-Lines: 1\n" + pub.substr(1), {"putty", "alg", 0, "", false, ""}},
      {"first count decides", "Public-Lines: 5\nPublic-Lines: 1\n" + pub, {"putty", "alg", 0, "", false, ""}},
      {"no lines", "Encryption: aes256-cbc", {"putty", "alg", 0, "", true, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(puttyInfo(c.text, "alg"), c.want) << c.name;
}

}  // namespace
}  // namespace halvarine::mask
