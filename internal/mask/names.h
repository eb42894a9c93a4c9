// Name judgement: whether a key, column, attribute or option names a secret and of which word
// group; the value tests by which a secret name's value may still be an ordinary setting that
// stays in clear; and the pairing of secret fields with the user names beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvarine::mask {

// One secret word in the form name judgement matches.
struct wordRule {
  std::string compact;  // the word without spaces ("api key" gives "apikey")
  std::string group;    // "password", "token", "unknown" or "internal"
  int mode = 0;         // 0 contained in the joined name, 1 the name's last word, 2 the whole joined name
  uint64_t pairs = 0;   // bigramMask of compact: a joined name lacking one of them cannot contain it
};

// A name split into lower-case words, kept as one joined text and the end of each word in it.
struct nameWords {
  std::string joined;
  std::vector<uint32_t> ends;

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view word(size_t i) const {
    uint32_t s = i == 0 ? 0 : ends[i - 1];
    return std::string_view(joined).substr(s, ends[i] - s);
  }
  std::string_view last() const { return word(size() - 1); }
};

// One bit per (hashed) pair of adjacent bytes of s.
uint64_t bigramMask(std::string_view s);

// The judgement of one name.
struct nameVerdict {
  bool secret = false;
  std::string group;  // strongest group among the matching words; empty when not secret
  bool setting = false;
  bool address = false;
  bool policy = false;
  bool absPath = false;
  bool keyKeyword = false;
  bool assemblyToken = false;
  bool number = false;
  bool bareFile = false;
  bool keyData = false;    // only base64 key material under the name is secret
  bool keyId = false;      // the name holds a key's identifier: a hexadecimal id stays in clear
  bool command = false;    // the name holds a command that yields the secret (credential_process)
  bool setupPass = false;  // the bare name "pass", which also names a stage of Windows set-up

  // True when the value stays in clear although the name is secret.
  bool keeps(std::string_view value) const;
};

// One user-name field found while pairing: its position in the field list and the name.
struct userAt {
  size_t idx = 0;
  std::string name;
};

// The name as lower-case words: non-letters and non-digits part words, and so do case changes
// (dbPassword, HTTPServer, X509Cert, userID).
std::vector<std::string> splitName(std::string_view name);
// splitName into out, reusing its storage.
void splitNameInto(std::string_view name, nameWords& out);
// Unicode lower case, then "i" + combining dot above and the dotless i both become "i".
std::string foldLower(std::string_view text);
// "password", "token", "unknown" or "internal".
std::string wordGroup(std::string_view word);
wordRule newWordRule(std::string_view word);
// Rank of a word group: "password" 4, "token" 3, "unknown" 2, "internal" 1, else 0.
int groupRank(std::string_view group);

// Value tests.
bool isBoolWord(std::string_view v);
bool isSetupPass(std::string_view v);
bool isBareFile(std::string_view v);
bool isDotnetKeyKeyword(std::string_view v);
bool isAssemblyToken(std::string_view v);
bool isAbsPath(std::string_view v);
bool isMessageInsert(std::string_view v);
bool isPolicyWord(std::string_view v);
bool isPlainAddress(std::string_view v);
bool isSettingValue(std::string_view v);
bool settingScalar(std::string_view v, bool strict);
// A key or salt as programs generate them: 20 bytes or more without blanks or quotes, never a
// URL or a path: 32 hexadecimal digits or more, padded base64, or text of at least three
// character classes that changes class often and holds few vowels (unpadded base64, random
// printable text).
bool isRandomKey(std::string_view v);
// A command line rather than a literal: an absolute or relative path, or a lower-case program
// word, first.
bool isCommandValue(std::string_view v);

// The value, trimmed, opens a nested structure or is an empty one: "(", "[", "{", "()", "[]",
// "{}". A name whose value is a structure holds no secret of its own.
bool opensStructure(std::string_view v);
// The value, trimmed, is null, nil, none, undefined or ~ in any case.
bool isNullWord(std::string_view v);

// White space at both ends, then every quote character at both ends, then white space again.
std::string_view trimValue(std::string_view v);

}  // namespace halvarine::mask
