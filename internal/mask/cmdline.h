// Command-line reading: arguments split as a shell-like reader sees them, the programs whose
// options carry secrets, and the share and user commands of net. The readers themselves are
// methods of Engine (engine.h), since the catalog may add programs and options.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/catalog.h"
#include "internal/mask/engine.h"

namespace halvarine::mask {

// One argument: [s, e) in the text split; a quoted argument's quotes lie outside.
struct token {
  size_t s = 0;
  size_t e = 0;
  bool operator==(const token&) const = default;
};

std::vector<token> splitArgs(std::string_view text);
void splitArgsInto(std::string_view text, std::vector<token>& out);

// The eight programs known without a catalog, in the order they are entered.
const std::vector<cmdlineRule>& builtinCmdlineRules();

// The name under which a program is looked up: last path component, lower case, no ".exe".
std::string programName(std::string_view arg);

// Whether a line that names no program of the rules (nor ConvertTo-SecureString, which the
// prefilter takes for one) may still give a secret as an embedded command: only through an
// option, whose dash starts an argument, a quoted argument (a nested command) or a pipe.
bool mayHoldProgramlessSecret(std::string_view line);

// "&", ";", "|", "&&", "||", "|&" or ";;".
bool isCommandSeparator(std::string_view arg);

// At most one span: the password of "net use" or "net user" in the arguments after net.
void netPasswordSpans(std::string_view line, std::span<const token> args, bool strict, std::vector<span>& out);
// At most one span: the password of htpasswd -b in the arguments after htpasswd.
void htpasswdSpans(std::string_view line, std::span<const token> args, std::vector<span>& out);
// What echo or printf writes into a program that reads a password from its standard input
// (sudo -S, passwd --stdin, chpasswd, --password-stdin), over the arguments of one line.
void pipedSecretSpans(std::string_view line, const std::vector<token>& toks, std::vector<span>& out);

}  // namespace halvarine::mask
