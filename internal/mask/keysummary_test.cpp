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
