// The one-pass prefilter of an engine: the anchors every finder needs before it can find
// anything (the secret words of the engine and its catalog, the programs of its command-line
// rules, the literals of the structures, value shapes and hash markers), compiled once per
// engine into one Hyperscan database. One scan of a text says which kinds of finder can find
// something in it; the entry points skip the others. An anchor may name text a finder then
// rejects, never the reverse: where a pattern cannot be expressed, its finders always run. The
// secret words are searched in a projection of the text that keeps only what the name judgement
// joins (letters and digits, lower-cased), so that a word split by separators is still found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct hs_database;

namespace halvarine::mask {

// What a text may hold, one bit per kind of anchor.
enum anchorBits : uint32_t {
  anchorWord = 1u << 0,     // a secret word: every finder that masks by a name's judgement
  anchorUrl = 1u << 1,      // "://": URL user information
  anchorQuery = 1u << 2,    // a fixed query parameter name and "="
  anchorAuth = 1u << 3,     // an Authorization header
  anchorCookie = 1u << 4,   // a cookie header
  anchorConn = 1u << 5,     // a fixed connection-string member name and "="
  anchorProgram = 1u << 6,  // a command-line rule's program, net, ConvertTo-SecureString
  anchorShape = 1u << 7,    // a value shape or a hash marker
  anchorAll = (1u << 8) - 1,
};

class prefilter {
 public:
  // The database for these secret words (compact forms) and program names; null when
  // Hyperscan refuses it, in which case every finder runs.
  static std::shared_ptr<const prefilter> build(const std::vector<std::string>& words,
                                                const std::vector<std::string>& programs);
  ~prefilter();
  prefilter(const prefilter&) = delete;
  prefilter& operator=(const prefilter&) = delete;

  // The anchor bits present in text; anchorAll when the scan fails.
  uint32_t scan(std::string_view text) const;
  // The lines of text (split at line feeds, each without it) that hold an anchor of want
  // (anchorWord, anchorProgram or both), in one pass over the text; false when the scan fails.
  bool lines(std::string_view text, uint32_t want, std::vector<std::pair<size_t, size_t>>& out) const;
  // The line sets in the same pass: the lines with a secret word, those with a word or a
  // program, and those with a program.
  // With feeds, also the offsets of the text's line feeds, every one in order.
  bool lineSets(std::string_view text, std::vector<std::pair<size_t, size_t>>& words,
                std::vector<std::pair<size_t, size_t>>& commands, std::vector<std::pair<size_t, size_t>>& programs,
                std::vector<size_t>* feeds = nullptr) const;
  // scan and lineSets at once, for a text the finders will read by lines: the secret words'
  // anchor is read off the lines they mark, which spares the scan of its own over the text's
  // projection. False when the line scan fails, and then neither is given.
  bool scanWithLines(std::string_view text, uint32_t& anchors, std::vector<std::pair<size_t, size_t>>& words,
                     std::vector<std::pair<size_t, size_t>>& commands, std::vector<std::pair<size_t, size_t>>& programs,
                     std::vector<size_t>* feeds = nullptr) const;

  // The projection of a text in which the secret words are searched, for tests; with lineStarts,
  // where each line's part of it begins (the text's start, then after each line feed).
  static std::string projection(std::string_view text, std::vector<size_t>* lineStarts = nullptr);

  // The patterns of the database and the bit each sets, for tests.
  struct pattern {
    std::string expr;
    unsigned flags;
    uint32_t bit;
    bool projected = false;  // a literal searched in the text's projection of name characters
  };
  static std::vector<pattern> patterns(const std::vector<std::string>& words, const std::vector<std::string>& programs);

 private:
  prefilter() = default;
  ::hs_database* db_ = nullptr;     // over the text
  ::hs_database* words_ = nullptr;  // over its projection (the secret words)
  // The text's patterns again, the programs and word anchors with every match, for lines: one scan
  // gives the lines and the text's anchors.
  ::hs_database* lineDb_ = nullptr;
  ::hs_database* lineWords_ = nullptr;  // the words, every match, for lines
  std::vector<uint32_t> lineBits_;
  bool fitScratch() const;
  // The mark of each line (kLineWord, kLineProgram) for the anchors of want; feeds gets the
  // offsets of the line feeds, rawAnchors (when given) the anchors found in the text itself (not
  // its projection).
  bool markLines(std::string_view text, uint32_t want, std::vector<size_t>& feeds, std::vector<uint8_t>& marked,
                 uint32_t* rawAnchors = nullptr) const;
  // lineSets, and the marks of the lines (this thread's, until its next call); null when the scan
  // fails.
  const std::vector<uint8_t>* markLineSets(std::string_view text, std::vector<std::pair<size_t, size_t>>& words,
                                           std::vector<std::pair<size_t, size_t>>& commands,
                                           std::vector<std::pair<size_t, size_t>>& programs, uint32_t* rawAnchors,
                                           std::vector<size_t>* feedsOut) const;
  std::vector<uint32_t> wordBits_;
  bool alwaysWords_ = false;    // a word with no ASCII letter or digit: every text may hold it
  uint64_t id_ = 0;             // never reused: a thread's scratch remembers which database it fits
  std::vector<uint32_t> bits_;  // by pattern id
};

}  // namespace halvarine::mask
