/*
 * Checks signature verification against published Ed25519 vectors, the form of key ids, and the
 * bytes built for enrolment. The helpers turn hex vectors into raw bytes and raw bytes into the
 * two base64 forms in use: VerifyEd25519 takes a raw key and message with a padded standard base64
 * signature, while EnrollInput takes its challenge as unpadded URL-safe base64. The refusal tests
 * start from input that is accepted and alter it, so a refusal can be traced to the change.
 */
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/c05/c05.h"

namespace halvarine::c05 {
namespace {

using namespace std::string_literals;

// Reads two digits at a time, so "af82" becomes the bytes AF 82. A last unpaired digit is dropped
// silently, and std::stoi throws if a pair does not start with a number.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. A 64-byte signature needs 4 * 22 + 1 = 89. The returned length leaves
  // out that zero, so the resize below cuts the string to 88; empty input gives an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Drops the padding and swaps the two characters that differ between the alphabets. A 32-byte
// challenge shrinks from 44 characters to 43 and a 64-byte signature from 88 to 86.
std::string b64url(std::string_view bytes) {
  std::string s = b64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

struct testVector {
  const char* name;
  std::string pub, msg, sig;  // hex
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and 1024 (a message of 1023 bytes).
const std::vector<testVector>& rfc8032() {
  // Built once on the first call and kept until the program ends, so tests may hold references
  // into it. TEST 1 must stay first, because the test of malformed input takes element 0 and
  // relies on the characters in its signature.
  static const std::vector<testVector> v = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
      {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23"
       "fb1433dd"
       "f73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb"
       "65d57a3"
       "38bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6d"
       "ad2b3b3"
       "10da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8"
       "a97b928"
       "a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd"
       "84359d4"
       "4254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc"
       "2455411"
       "9a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a"
       "0c9ba63"
       "bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3"
       "414a8d0"
       "859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea708"
       "2ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade829"
       "7297d07"
       "ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec"
       "57fb3d1"
       "f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d7"
       "8ff4ef5"
       "d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b9"
       "39ae49e"
       "488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b25"
       "7937650"
       "4ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989"
       "f7914f9"
       "0cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40f"
       "d9d0341"
       "2c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef"
       "68d3a10"
       "1e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a"
       "6ac00a9704a188a03"},
  };
  return v;
}

TEST(VerifyEd25519, AcceptsTheRFCVectorsAndRefusesAnyFlippedBit) {
  for (const testVector& v : rfc8032()) {
    SCOPED_TRACE(v.name);
    const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    // The name is a plain char pointer, so it is wrapped in a string_view to compare text and not
    // addresses. The length check catches a digit lost from the long literal, which unhex would
    // not report.
    if (std::string_view(v.name) == "TEST 1024") {
      ASSERT_EQ(msg.size(), 1023u);
    }
    EXPECT_TRUE(VerifyEd25519(pub, msg, b64(sig)));
    // An Ed25519 signature is two 32-byte halves, the point R and then the scalar S. Bits 0, 7 and
    // 255 fall in the first half and 256 and 511 in the second, so both ends of each half are
    // changed. Bit 255, for instance, is the top bit of byte 31.
    for (size_t bit : {size_t{0}, size_t{7}, size_t{255}, size_t{256}, size_t{511}}) {
      std::string s = sig;
      s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(VerifyEd25519(pub, msg, b64(s))) << "signature bit " << bit;
    }
    // TEST 1 has an empty message with no bit to flip, so a one-byte message stands in for it. The
    // others have their middle byte changed, index 511 of 1023 in the longest.
    std::string m = msg.empty() ? "\x01"s : msg;
    if (!msg.empty()) m[m.size() / 2] = static_cast<char>(m[m.size() / 2] ^ 0x10);
    EXPECT_FALSE(VerifyEd25519(pub, m, b64(sig))) << "message changed";
    std::string k = pub;
    k[0] = static_cast<char>(k[0] ^ 0x01);
    EXPECT_FALSE(VerifyEd25519(k, msg, b64(sig))) << "key changed";
  }
}

TEST(VerifyEd25519, AnswersFalseForMalformedInput) {
  const testVector& v = rfc8032()[0];
  const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  const std::string stdSig = b64(sig);
  // TEST 1's signature holds both "+" and "/" in standard base64, so its URL-safe form
  // holds "-" and "_".
  ASSERT_NE(stdSig.find_first_of("+/"), std::string::npos);
  const std::string urlSig = b64url(sig);
  ASSERT_NE(urlSig.find_first_of("-_"), std::string::npos);
  struct badCase {
    const char* name;
    std::string pub, sig;
  };
  // Several rows keep a plausible shape so that one rule alone refuses them. The 63-byte signature
  // encodes without padding, and the 65-byte one gives 88 characters just like a valid one, so
  // only the decoded size tells them apart. The 33-byte key needs the s suffix, or the added zero
  // byte would vanish and leave the valid key.
  const std::vector<badCase> cases = {
      {"url-safe base64", pub, urlSig},
      {"url-safe base64 padded", pub, urlSig + "=="},
      {"padding missing", pub, stdSig.substr(0, stdSig.size() - 2)},
      {"63-byte signature", pub, b64(sig.substr(0, 63))},
      {"65-byte signature", pub, b64(sig + "x")},
      {"empty signature", pub, ""},
      {"not base64", pub, std::string(88, '!')},
      {"white space inside", pub, stdSig.substr(0, 40) + "\n" + stdSig.substr(40)},
      {"33-byte key", pub + "\x00"s, stdSig},
      {"31-byte key", pub.substr(0, 31), stdSig},
      {"empty key", "", stdSig},
  };
  for (const badCase& c : cases) EXPECT_FALSE(VerifyEd25519(c.pub, msg, c.sig)) << c.name;
  // The unaltered input still verifies after all the refusals, which shows that the rows above
  // fail because of their changes.
  EXPECT_TRUE(VerifyEd25519(pub, msg, stdSig));
}

TEST(KeyID, IsSixteenDigestBytesInLowerHex) {
  // The id is the first half of the SHA-256 digest: 16 of its 32 bytes, written as 32 hex
  // characters. Empty input is allowed and has an id too.
  EXPECT_EQ(KeyID(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(KeyID("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // Input is taken as bytes with a length, so zero bytes and values above 0x7F must work as well
  // as text.
  for (const std::string& in : {"\x30\x59"s, std::string(1000, '\xff'), "\0\0\0"s}) {
    std::string id = KeyID(in);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(EnrollInput, AppendsTheChallengeToTheCoreAsItStands) {
  std::string challenge;
  // The step wraps modulo 256, giving F8, 1D, 42 and so on. The top six bits of F8 are 62, which
  // is "-" in the URL-safe alphabet and "+" in the standard one, so the two encodings are sure to
  // differ.
  for (int i = 0; i < 32; ++i) challenge.push_back(static_cast<char>(0xF8 + i * 37));
  const std::string text = b64url(challenge);
  ASSERT_EQ(text.size(), 43u);
  ASSERT_NE(text.find_first_of("-_"), std::string::npos);

  // The signature member stays here, unlike in DocumentInput, which removes it. The challenge is
  // appended as its 32 decoded bytes after a zero byte, not as the base64 text that was passed in.
  auto got = EnrollInput(R"({"signature":"kept","b":1,"a":[]})", text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "kyvorb.enroll.v1\0{\"a\":[],\"b\":1,\"signature\":\"kept\"}\0"s + challenge);

  const std::string refused = "challenge must be 32 bytes base64url";
  struct badCase {
    const char* name;
    std::string challenge;
  };
  // The standard-alphabet row is cut to 43 characters to lose its padding, which leaves the
  // alphabet as the only difference. Bad encoding and wrong length share one message.
  const std::vector<badCase> cases = {
      {"trailing padding", text + "="},
      {"31 bytes", b64url(challenge.substr(0, 31))},
      {"33 bytes", b64url(challenge + "x")},
      {"standard alphabet", b64(challenge).substr(0, 43)},
      {"empty", ""},
      {"one character short", text.substr(0, 42)},
  };
  for (const badCase& c : cases) {
    auto r = EnrollInput("{}", c.challenge);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), refused) << c.name;
  }

  // The challenge is valid here, so the error can only come from the core, and the text from
  // Decode is passed on unchanged.
  auto bad = EnrollInput("{", text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unexpected EOF");
}

}  // namespace
}  // namespace halvarine::c05
