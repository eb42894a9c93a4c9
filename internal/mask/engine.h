// The masking engine's shared records: the immutable Engine every finder reads, the centre's
// reuse key, the span through which every finder reports a secret, the Layer that says which
// mechanism found it, and the Summary that describes a masked secret.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/mask/catalog.h"
#include "internal/mask/hash.h"
#include "internal/mask/lines.h"
#include "internal/mask/names.h"
#include "internal/mask/prefilter.h"

namespace halvarine::mask {

// Which mechanism found a secret. 0 is unset and read as layerShape.
enum Layer : int {
  layerUnset = 0,
  layerName = 1,        // a name judged secret (key, column, attribute, option)
  layerShape = 2,       // the value's own shape
  layerSecretFile = 3,  // a catalog secret-file rule
  layerWholeFile = 4,   // a file described whole
  layerExtra = 5,       // an extra pattern of the plan item; written "extra"
};

// The JSON form of a layer: its number, or the string "extra" for layerExtra.
boost::json::value layerJSON(Layer l);
std::string layerJSONText(Layer l);
// The seven bytes "extra" (quotes included) give layerExtra; anything else is read as a JSON
// integer, and a read error is passed on.
base::Result<Layer> parseLayerJSON(std::string_view json);

// One secret found by a finder: the whole contract between the finders and the engine's
// rewriting. Offsets are into the exact text later masked; s == e marks an empty value.
struct span {
  size_t s = 0;
  size_t e = 0;
  Layer layer = layerUnset;
  std::string key;
  std::string pointer;
  std::string group;
  std::string kind;
  std::string algorithm;
  paramMap params;
  bool recognized = false;
  std::string conf;  // "low", "medium", "high"; empty reads as "medium"
  std::string ctx;   // a context hint for hash recognition ("shadow", ...)
  std::string user;  // a paired user name
  std::vector<std::string> refs;
  bool verifier = false;  // stands where a stored password verifier is expected
  // The placeholder is written in double quotes: the secret is a bare scalar of a JSON or YAML
  // file, where a placeholder alone would not parse (a YAML alias, a JSON token).
  bool quote = false;
};

// The text form of "not_evaluated" for the known-default member of a hash's Summary.
inline constexpr std::string_view kNotEvaluated = "not_evaluated";

// The description of one masked secret or summarised file.
struct Summary {
  std::string id;
  std::optional<int64_t> file;
  int64_t line = 0;
  int64_t col = 0;
  std::optional<int64_t> row;
  std::string column;
  std::string pointer;
  std::string key;
  Layer layer = layerShape;
  std::string kind;
  bool recognized = false;
  std::string algorithm;
  paramMap params;
  std::string confidence;
  std::string policyStatus;
  std::string policyVersion;
  std::optional<bool> empty;
  std::string lengthClass;
  std::optional<int> charClasses;
  std::optional<std::variant<bool, std::string>> knownDefault;
  std::optional<bool> sameAsUsername;
  bool inComment = false;
  std::string reuseGroup;
};

// The centre's reuse key. Only a Key of exactly 32 bytes gives labels; Version enters every
// label. The label cache of plain secrets is keyed by HMAC-SHA256 of the value under Key.
struct ReuseKey {
  ReuseKey(std::string key, int64_t version) : Key(std::move(key)), Version(version) {}
  ReuseKey(const ReuseKey&) = delete;
  ReuseKey& operator=(const ReuseKey&) = delete;

  const std::string Key;
  const int64_t Version;

  mutable base::Mutex mu;
  mutable std::unique_ptr<std::unordered_map<std::string, std::string>> cache GUARDED_BY(mu);
};

// Built once by New and never changed afterwards, so any number of threads may use it at once;
// only the reuse key's label cache changes, under its own lock.
class Obs;

// A number no engine of this process had before.
uint64_t nextEngineSerial();

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  std::shared_ptr<const Catalog> cat;          // may be absent
  std::vector<wordRule> words;                 // built-in words first, then the catalog's
  std::map<std::string, cmdlineRule> cmdline;  // program name to option rule
  std::vector<std::string> slashOptions;       // the rules' Windows options (/rp, /pass), lower case
  std::shared_ptr<const ReuseKey> reuse;       // may be absent
  std::shared_ptr<const prefilter> pre;        // absent: every finder runs
  bool reference = false;                      // tests only: every finder runs everywhere
  // One bit for each program of cmdline by programSieveBit: nearly every argument looked up names
  // no program, and a clear bit says so without the search of the map.
  std::array<uint64_t, 16> programSieve{};

  // The anchors a text holds (anchorBits); all of them without a prefilter or in reference
  // mode. The entry points scan each text once and run only the finders its anchors allow.
  // Within a call's open facts (facts.h) the scan of its whole text is made once.
  uint32_t anchorsOf(std::string_view text) const;
  // Whether the finders may be run on the lines of a text that its anchors name (linesWith)
  // rather than over all of it: a text of several lines, outside reference mode.
  bool byLines(std::string_view text) const { return !reference && pre && text.find('\n') != std::string_view::npos; }
  // The lines of the text (split at line feeds, each without its line feed) whose anchors meet
  // want, in order. Within a call's open facts the line sets of its whole text (anchorWord,
  // anchorProgram and anchorWord | anchorProgram) are found once, in one pass.
  std::vector<std::pair<size_t, size_t>> linesWith(std::string_view text, uint32_t want) const;

  // "none" without a catalog, else the catalog's RulesVersion.
  std::string RulesVersion() const;
  // The reuse key's version, 0 without one.
  int64_t ReuseKeyVersion() const;

  // Tells engines apart for what a thread keeps of the judgements made under one engine's words:
  // each engine made has its own, never given to another.
  uint64_t serial = nextEngineSerial();

  // Judgements are kept per thread by name (see judgeNameAfresh for the judgement itself).
  nameVerdict judgeName(std::string_view name) const;
  // The judgement of a name by the word rules, made anew.
  nameVerdict judgeNameAfresh(std::string_view name) const;
  // judgeName, and a bare "auth" whose value is base64 of user:password judged a password.
  nameVerdict judgeNameValue(std::string_view name, std::string_view value) const;
  // The judgement of a long name by its last three words alone.
  nameVerdict judgeNameEnd(std::string_view name) const;
  // The name ends in a user-name word (user, login, user name, ...) and is not itself secret.
  bool isUserKey(std::string_view name) const;
  // Fills the empty user of each field from the user-name fields of the same section.
  void pairUsers(std::string_view text, std::vector<field>& fields) const;

  // (status, policy version) of a recognised hash under this engine's catalog.
  std::pair<std::string, std::string> policyStatus(const hashResult& h) const;

  // The 12-character reuse label of a secret value, or the empty text.
  std::string reuseGroup(std::string_view value, bool verifier) const;

  // A masking state for one observation, with the plan item's extra patterns compiled.
  Obs Begin(const std::vector<std::string>& extra = {}) const;

  // The finders below append their spans to out, offsets into the text given.

  // The rule for the program named by a command-line argument, or null.
  const cmdlineRule* cmdProgram(std::string_view arg) const;
  // The bit of programSieve for a program's name (lower case, as cmdline holds it).
  static size_t programSieveBit(std::string_view name);
  void cmdArgSpansDepth(std::string_view line, bool slashOptions, int depth, std::vector<span>& out) const;
  void cmdlineFileSpans(std::string_view text, std::vector<span>& out) const;
  // With lines (ascending, each without its line feed), only the physical lines inside them are
  // read: the others hold no program and no secret word. With programs too (those of the lines
  // that name a program, linesWith(text, anchorProgram)), a line outside it is read only when it
  // holds what a command without a known program needs for a secret: an option's dash at the
  // start of an argument, a quote or a pipe.
  void embeddedCmdSpans(std::string_view text, std::vector<span>& out,
                        const std::vector<std::pair<size_t, size_t>>* lines = nullptr,
                        const std::vector<std::pair<size_t, size_t>>* programs = nullptr) const;

  // The name's words, joined, equal the compact form of one of the word rules.
  bool isPhraseWord(std::string_view name) const;
  // An unquoted "name = value" whose span the line-start reading made from exactly the value
  // [vs, ve): the mid-line reading of the same name [ns, ne) and value would make that same span
  // again (the merge keeps one), so it passes by.
  struct readAssignment {
    size_t ns, ne, vs, ve;
  };
  // With lines (ascending, each without its line feed), only those lines are searched; the
  // lines outside hold no secret word. Block scalars and next-line values are still read below
  // their key's line.
  void inlineSpans(std::string_view text, bool directives, std::string_view conf, std::vector<span>& out,
                   const std::vector<std::pair<size_t, size_t>>* lines = nullptr) const;
  void inlineMidAt(std::string_view text, size_t s, size_t e, std::string_view conf, int depth, std::vector<span>& out,
                   const std::vector<readAssignment>* read = nullptr) const;
  // inlineMidAt over the whole text restricted to these lines (each without its line feed, in
  // ascending order): the lines outside them hold nothing the walk could find.
  void inlineMidAtLines(std::string_view text, const std::vector<std::pair<size_t, size_t>>& lines,
                        std::string_view conf, int depth, std::vector<span>& out,
                        const std::vector<readAssignment>* read = nullptr) const;
  // With read (ascending by name), the matches that repeat one of them are passed by.
  void midLineWalk(std::string_view text, size_t s, size_t e, std::string_view conf, int depth, std::vector<span>& out,
                   std::vector<std::pair<size_t, size_t>>& nested,
                   const std::vector<readAssignment>* read = nullptr) const;
  void phraseSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const;
  // phraseSpans over [from, to) of text, offsets into the whole text.
  void phraseSpansAt(std::string_view text, size_t from, size_t to, std::string_view conf,
                     std::vector<span>& out) const;
  // The NAME=value entries of an environment block, each value up to its zero byte.
  void envBlockSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const;
  // Calls whose first argument is a quoted secret name and whose second a quoted value.
  void callSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const;
  void callSpansAt(std::string_view text, size_t from, size_t to, std::string_view conf, std::vector<span>& out) const;

  // Without anchorShape among the anchors only the catalog's value formats are looked for.
  void valueSpans(std::string_view text, std::vector<span>& out, uint32_t anchors = anchorAll) const;
  void catalogValueSpans(std::string_view text, std::vector<span>& out) const;
};

// The 16 built-in secret words, in the order their rules are made.
const std::vector<std::string>& builtinWords();

// An engine from the optional catalog and reuse key. Words are the built-in ones, then the
// catalog's, each exact text once; catalog command-line rules for a program already entered
// extend its option lists.
std::shared_ptr<const Engine> New(std::shared_ptr<const Catalog> cat, std::shared_ptr<const ReuseKey> reuse);
// The same engine in reference mode, for tests that compare the fast path with it: no
// prefilter, every finder over every text.
std::shared_ptr<const Engine> newReference(std::shared_ptr<const Catalog> cat, std::shared_ptr<const ReuseKey> reuse);

// Well-known default passwords.
struct knownDefaults {
  // The list as inflated, one entry a line, then the lower-cased forms that differ from their
  // entry; the two sets are sorted views into it (hash sets of strings held ten times the list's
  // size for the life of the process). Held apart so that moving the sets moves no text.
  std::unique_ptr<const std::string> text;
  std::vector<std::string_view> exact;
  std::vector<std::string_view> lower;
  size_t entries = 0;
  // One bit per hash of every text of both sets: most values are no default, and a clear bit
  // answers so without walking the sets' buckets.
  std::vector<uint64_t> hashBits;

  void noteHash(std::string_view s);
  bool mayHold(std::string_view s) const;
};
// The two sets from a gzip-compressed list of one entry a line; errors carry the texts the
// program stops with at start.
base::Result<knownDefaults> loadKnownDefaults(std::string_view gz);
// The built-in list; read once at program start.
const knownDefaults& builtinKnownDefaults();
// The value, or its lower-cased form, is in the built-in list.
bool isKnownDefault(std::string_view value);

}  // namespace halvarine::mask
