// The line-oriented field parser: turns the text of a configuration file that is not JSON, XML
// or YAML into fields (a key and the byte range of its value), driven by a format's parameters.
// It never fails; text it cannot read yields fewer fields.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mask/catalog.h"

namespace halvarine::mask {

// One physical line: [s, e), its terminator excluded.
struct physLine {
  size_t s = 0;
  size_t e = 0;
  bool operator==(const physLine&) const = default;
};

// One value found in a text.
struct field {
  std::string name;               // the key as cleaned, "col<N>", or a pattern's name
  std::vector<std::string> path;  // section path at the value, outermost first
  size_t s = 0;                   // value's first byte in the whole text
  size_t e = 0;                   // just past the value's last byte
  std::string user;               // a paired user name
  std::string kind;               // kind of the catalog pattern that found it
  bool bare = false;              // a bare scalar of JSON or YAML: not quoted, not a block
};

// Hash and equality of fields' section paths by value, for tables keyed by a field's own path
// (nothing is copied per field, and a look-up compares one path, not a tree's worth).
struct pathHash {
  size_t operator()(const std::vector<std::string>* p) const {
    size_t h = p->size();
    for (const auto& s : *p) h = h * 1000003u ^ std::hash<std::string_view>{}(s);
    return h;
  }
};
struct pathEq {
  bool operator()(const std::vector<std::string>* a, const std::vector<std::string>* b) const { return *a == *b; }
};

// The fields stably sorted by start. Fields are large: the order is sorted by index and each
// field moved once, and a list already in order is left as it is.
void sortByStart(std::vector<field>& fields);

// The format used when no format rule applies: separators "=" then ":", comment "#", quotes
// '"' then "'".
const formatParams& defaultLineFormat();

// Lines end at CR LF, a lone LF or a lone CR; a final terminator gives no empty last line.
std::vector<physLine> splitPhysical(std::string_view text);
// The second field of each "name:field[:...]" line (passwd, shadow and htpasswd tables), as offsets
// [s, e) into text, with the line's first field; lines without a colon or a first field are skipped.
template <class F>
void eachSecondField(std::string_view text, F&& f) {
  for (const physLine& l : splitPhysical(text)) {
    std::string_view line = text.substr(l.s, l.e - l.s);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    size_t end = line.find(':', colon + 1);
    if (end == std::string_view::npos) end = line.size();
    f(line.substr(0, colon), l.s + colon + 1, l.s + end);
  }
}
// Whether the line, spaces and tabs removed at its start, begins with a non-empty prefix.
bool isCommentLine(std::string_view line, const std::vector<std::string>& prefixes);
// Where the content of text[s, e) ends before an inline comment; e when there is none.
size_t stripInline(std::string_view text, size_t s, size_t e, const formatParams& p);
// The fields of the whole text, stably sorted by start. A non-empty column list (1-based)
// selects table mode.
std::vector<field> parseLines(std::string_view text, const std::vector<int64_t>& secretColumns, const formatParams& p);
// Extends a logical line [s, e) whose value opens a quote that does not close; answers the new
// end and the index of the next unread physical line.
std::pair<size_t, size_t> joinOpenQuote(std::string_view text, const std::vector<physLine>& lines, size_t s, size_t e,
                                        size_t next, const formatParams& p);
// The statements of text[s, e), split at each ';' outside quotes.
std::vector<std::pair<size_t, size_t>> splitStatements(std::string_view text, size_t s, size_t e,
                                                       const std::vector<std::string>& quotes);
// The key/value field of text[s, e) (name, s and e set), when there is one.
bool keyValue(std::string_view text, size_t s, size_t e, const formatParams& p, field& out);
// One field per secret column present in the line content text[s, e).
std::vector<field> tableFields(std::string_view text, size_t s, size_t e, const std::vector<int64_t>& secretColumns,
                               const formatParams& p, const std::vector<std::string>& path);

// text[s, e) without spaces, tabs, CR and LF at both ends, as offsets.
std::pair<size_t, size_t> trimBlanks(std::string_view text, size_t s, size_t e);

}  // namespace halvarine::mask
