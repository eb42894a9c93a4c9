// Finders for free text that no parser has structured: fixed structures that carry credentials
// whatever the names around them (URL user information, query parameters, Authorization and
// cookie headers, connection strings), and assignments whose name judges secret (methods of
// Engine in engine.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/mask/engine.h"
#include "internal/mask/re.h"

namespace halvarine::mask {

using byteRange = std::pair<size_t, size_t>;

// Spans of the five structures, in that order. Log mode ends an unquoted connection-string
// password at the first blank or "&". With an engine, query parameters and members of
// semicolon-separated lists whose names its judgement calls secret are added after them.
// anchors (Engine::anchorsOf) leave out the structures the text cannot hold.
void structureSpans(std::string_view text, bool logMode, std::vector<span>& out, const Engine* e = nullptr,
                    uint32_t anchors = anchorAll);

// False when the text holds no member of a connection string that structureSpans reads by its
// fixed names (the expression connMemberPattern): read off the bytes of ASCII text, true for any
// other.
bool mayHoldConnMember(std::string_view text);
const re2::RE2& connMemberPattern();

// A span found by a name: layer 1, its key, word group and confidence, and a paired user.
span nameSpan(size_t s, size_t e, std::string key, std::string group, std::string_view conf, std::string user = {});

// The line holding the byte at off, without line feeds.
std::string_view lineAround(std::string_view text, size_t off);
// The value range [s, e) cleaned of blanks, a pair of quotes, or trailing ";" and ",".
byteRange trimValue(std::string_view text, size_t s, size_t e);
// The value's end moved before a following ", name =" assignment when the value is one token.
size_t cutNextAssignment(std::string_view text, size_t s, size_t e);
// The YAML block scalar below a key line; first == second when there is none.
byteRange yamlBlock(std::string_view text, size_t lineStart, size_t valueEnd);

// The literal that a value [s, e) gives: the value itself, or inside an expression the literal
// it falls back to (process.env.X || 'pw', ${X:-pw}, os.environ.get('X', 'pw')), without its
// quotes; none when the value only reads a secret kept elsewhere (${X}, process.env.X,
// os.environ['X'], os.getenv('X')).
std::optional<byteRange> literalOf(std::string_view text, size_t s, size_t e);
// Whether a value may be more than a plain literal, in one pass: it holds an operator, a call or
// a subscript ("|", "?", "(", "["), " or ", or "env" in any case.
bool mayBeExpression(std::string_view v);

// The assignment expressions (0 mid-line, 1 line-start, 2 directive line,
// 3 phrase) and their matches as
// the assignment finders read them (groups read off the whole match), for comparison with the
// capture engine.
const re2::RE2& assignmentPattern(int which);
// False when a text without a line feed holds no match of the directive line (2) or the phrase
// (3) expression at its first byte, which is where a match of either must begin; read off the
// bytes of ASCII text, true for any other.
bool mayBeDirectiveLine(std::string_view t);
bool mayBePhraseLine(std::string_view t);
std::vector<std::vector<groupSpan>> assignmentMatches(int which, std::string_view text);

}  // namespace halvarine::mask
