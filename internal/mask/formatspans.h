// Spans of files whose format is known or that a secret-file rule names: the file is cut into
// fields by its parser and the fields become spans by their names, by a secret-file rule's
// designations, by sibling name/value pairs and by directive arguments. Also the helpers the
// whole-file masking uses around them: comment ranges, comment prose, password-hash tables and
// the JSON Pointer of a field. None fails; text a parser cannot read yields fewer spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mask/engine.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {

struct parsed {
  std::vector<field> fields;
  bool structured = false;  // read by the JSON, XML or YAML scanner
};

// The fields of a text by the rule's parser (the line parser without a rule), users paired.
parsed parseFile(const Engine& e, std::string_view text, const formatRule* rule,
                 const std::vector<int64_t>& secretColumns);

// The spans of a format file. With bare, the ranges of the file's bare JSON and YAML scalars,
// sorted, go there too: a placeholder that begins one is written in quotes.
std::vector<span> formatSpans(const Engine& e, std::string_view text, const formatRule* rule,
                              const std::vector<int64_t>& secretColumns = {}, rangeList* bare = nullptr);
// The spans of one field.
std::vector<span> fieldSpans(const Engine& e, std::string_view text, const formatRule* rule, bool structured,
                             const field& f);
// Sibling fields named "key" or "name" and "value" under one parent path.
std::vector<span> namedValueSpans(const Engine& e, std::string_view text, const std::vector<field>& fields);
// The first secret name among a directive's arguments text[s, e), and its value.
std::vector<span> directiveArgSpans(const Engine& e, std::string_view text, size_t s, size_t end);
// The value of a directive whose first argument, after header action words such as "set",
// names a secret and is written as an identifier, not a word of prose (SetEnv DB_PASSWORD V,
// proxy_set_header X-Api-Key V, RequestHeader set X-Api-Key V), or the argument after a later
// one that does (user admin insecure-password V), or the password of a later auth user:V, for
// directive lines that no format rule reads.
std::vector<span> leadingArgSpans(const Engine& e, std::string_view text, size_t s, size_t end, std::string_view conf);
// The tokens of text[s, e): blank-separated, quoted tokens whole with their quotes.
std::vector<std::pair<size_t, size_t>> argTokens(std::string_view text, size_t s, size_t e);
// A password value shaped like an unsalted hexadecimal hash is marked a low-confidence plaintext.
span hexPassword(std::string_view value, span sp);
// Spans that enclose a pattern field's range and are longer than it are dropped.
std::vector<span> narrowToPatterns(std::vector<span> spans, const std::vector<field>& fields);
// The spans of a secret file. all marks every field secret (the plan's secret-file flag); bare
// as for formatSpans.
std::vector<span> secretFileSpans(const Engine& e, std::string_view text, const secretFileRule& rule, bool all = false,
                                  rangeList* bare = nullptr);
// Whether some component of the field's parent path is one of the sections, ignoring case; true
// with no sections.
bool inSections(const std::vector<std::string>& sections, const field& f);
// Whether a shell-style pattern matches one of the field's lower-cased name candidates.
bool keyMatches(const std::vector<std::string>& patterns, const field& f);
// The JSON Pointer of a field; one component escaped ("~" as "~0", then "/" as "~1").
std::string pointerOf(std::string_view name, const std::vector<std::string>& path);
std::string pointerEscape(std::string_view component);
// The nested finders run over every format and secret file.
std::vector<span> nestedSpans(const Engine& e, std::string_view text);
// The same with the text's anchors already scanned (Engine::anchorsOf).
std::vector<span> nestedSpans(const Engine& e, std::string_view text, uint32_t anchors);
// A value that reads as a credential rather than a word of prose: six bytes or more holding a
// digit, a symbol or an upper-case letter after its first byte, and no URL.
bool credentialLike(std::string_view value);
// Drops layer-1 spans that are the first word of a sentence in a comment line.
std::vector<span> dropCommentProse(std::string_view text, std::vector<span> spans,
                                   const std::vector<std::string>& prefixes);
// The comment ranges of a text under the rule's parser and prefixes.
rangeList commentRanges(std::string_view text, const formatRule* rule);
// Whether a range holds the whole stretch [s, e).
bool inRanges(const rangeList& ranges, size_t s, size_t e);
// The recognised password hashes of a colon-separated table (.htpasswd).
std::vector<span> cryptTableSpans(std::string_view text);

}  // namespace halvarine::mask
