#include "internal/mask/cmdline.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "internal/base/perthread.h"
#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/inline.h"
#include "internal/mask/lines.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

constexpr int kMaxDepth = 3;

bool isArgBreak(char c) { return c == ' ' || c == '\t' || c == '\0'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

bool quotedAt(std::string_view text, const token& t) { return t.s > 0 && isQuote(text[t.s - 1]); }

std::string_view argOf(std::string_view text, const token& t) { return text.substr(t.s, t.e - t.s); }

span optionSpan(size_t s, size_t e, std::string key, std::string group, std::string user = {}) {
  return nameSpan(s, e, std::move(key), std::move(group), "medium", std::move(user));
}

// The value attached to an option at [s, e), inside its quotes when it has them
// (--password="two words"): the quotes are the command line's syntax.
span attachedSpan(std::string_view line, size_t s, size_t e, std::string key, std::string group = "password") {
  if (e - s >= 2 && isQuote(line[s]) && line[e - 1] == line[s]) {
    ++s;
    --e;
  }
  return optionSpan(s, e, std::move(key), std::move(group));
}

constexpr size_t kNoValue = std::string_view::npos;

// The index of the argument that is the value of the option at i: the next one, present and
// empty or not an option, or the one after a lone "," (a list in brackets such as
// ["--requirepass", "pw"]). An expression in parentheses ((ConvertTo-SecureString ...),
// $(cat pw.txt)) is read as a command of its own, not taken as the value.
size_t valueAt(std::string_view text, const std::vector<token>& toks, size_t i) {
  size_t j = i + 1;
  if (j < toks.size() && argOf(text, toks[j]) == ",") ++j;
  if (j >= toks.size()) return kNoValue;
  std::string_view v = argOf(text, toks[j]);
  if (!v.empty() && v.front() == '-') return kNoValue;
  if (!quotedAt(text, toks[j]) && (v.starts_with('(') || v.starts_with("$("))) return kNoValue;
  return j;
}

// The byte at i follows an odd number of backslashes.
bool escapedAt(std::string_view text, size_t i) {
  size_t n = 0;
  while (i > n && text[i - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Rule options that begin with "/" are Windows options, which programs read in any case.
bool optionIs(std::string_view arg, std::string_view opt) {
  return opt.starts_with('/') ? base::asciiEqualFold(arg, opt) : arg == opt;
}
bool optionStarts(std::string_view arg, std::string_view opt) {
  return arg.size() >= opt.size() && optionIs(arg.substr(0, opt.size()), opt);
}
// The separator an attached value follows: "=", and for a Windows option also ":"
// (cmdkey /pass:value).
bool attachedAt(std::string_view arg, std::string_view opt) {
  if (arg.size() <= opt.size() || !optionStarts(arg, opt)) return false;
  return arg[opt.size()] == '=' || (opt.starts_with('/') && arg[opt.size()] == ':');
}

// A Windows option: "/" and a word of letters, digits, "_" and "-" up to its separator, never
// a path of several parts (/etc/app/db_password).
bool slashOptionWord(std::string_view name) {
  const size_t end = std::min(name.find_first_of("=:"), name.size());
  if (end == 0) return false;
  for (char c : name.substr(0, end))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The argument text of a nested command with its escaped quotes read as quotes: each
// backslash before a quote becomes a blank, so offsets stay those of the argument.
std::string unescapeNested(std::string_view a) {
  std::string out(a);
  for (size_t k = 1; k < out.size(); ++k)
    if (out[k] == '"' && out[k - 1] == '\\') out[k - 1] = ' ';
  return out;
}

// The part of an argument after its last ";", "|" or "&": a command glued to what ends the
// one before it (ls;mysql, zsh's ": 1766000000:0;mysql").
std::string_view afterSeparator(std::string_view a) {
  for (size_t k = a.size(); k > 0; --k)
    if (a[k - 1] == ';' || a[k - 1] == '|' || a[k - 1] == '&') return a.substr(k);
  return a;
}

// The piped passwords of one physical line, at their places in the whole text.
void movedSpans(std::string_view line, size_t at, const std::vector<token>& toks, std::vector<span>& out) {
  const size_t before = out.size();
  pipedSecretSpans(line, toks, out);
  for (size_t k = before; k < out.size(); ++k) {
    out[k].s += at;
    out[k].e += at;
  }
}

// A text can hold a command with a secret only with an option (a dash, or a Windows option that
// a rule names: schtasks /RP), a pipe or the word net.
bool mayHoldCommand(const Engine& e, std::string_view s) {
  if (containsAny(s, "-|") || containsFold(s, "net")) return true;
  if (s.find('/') == std::string_view::npos) return false;
  for (const auto& o : e.slashOptions)
    if (containsFold(s, o)) return true;
  return false;
}

}  // namespace

bool mayHoldProgramlessSecret(std::string_view line) {
  // Asked of every line of a file that holds a secret word, eight bytes at a time: the high bit
  // of each byte that equals c, exactly (no borrow runs from one byte into the next).
  auto equal = [](uint64_t w, char c) {
    const uint64_t x = w ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
    constexpr uint64_t low = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & low) + low) | x | low);
  };
  const size_t n = line.size();
  char before = ' ';
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, line.data() + i, 8);
      if ((equal(w, '|') | equal(w, '"') | equal(w, '\'')) != 0) return true;
      if (const uint64_t dashes = equal(w, '-'); dashes != 0) {
        // The byte before each: the one below it in the word, the first's the last one read.
        const uint64_t breaks = equal(w, ' ') | equal(w, '\t') | equal(w, '\0');
        if ((dashes & ((breaks << 8) | (isArgBreak(before) ? 0x80u : 0u))) != 0) return true;
      }
      before = line[i + 7];
    }
  }
  for (; i < n; ++i) {
    const char c = line[i];
    if (c == '|' || isQuote(c) || (c == '-' && isArgBreak(before))) return true;
    before = c;
  }
  return false;
}

void splitArgsInto(std::string_view text, std::vector<token>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (isArgBreak(text[i])) {
      ++i;
      continue;
    }
    if (isQuote(text[i])) {
      size_t close = text.find(text[i], i + 1);
      // Inside double quotes a quote after an odd run of backslashes belongs to a command
      // nested in the argument (bash -c "sh -c \"...\""), when a quote further on can close it.
      while (text[i] == '"' && close != std::string_view::npos && escapedAt(text, close)) {
        size_t further = text.find('"', close + 1);
        if (further == std::string_view::npos) break;
        close = further;
      }
      if (close == std::string_view::npos) {
        out.push_back({i + 1, text.size()});
        break;
      }
      out.push_back({i + 1, close});
      i = close + 1;
      continue;
    }
    size_t s = i;
    while (i < text.size() && !isArgBreak(text[i])) {
      // An option's attached value in quotes is part of its word (--password="two words",
      // /pass:"pw", -p"pw"); a quote elsewhere in a word (an apostrophe) is not.
      if (isQuote(text[i]) && i > s && (text[i - 1] == '=' || text[i - 1] == ':' || (i - s == 2 && text[s] == '-'))) {
        if (size_t close = text.find(text[i], i + 1); close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
      ++i;
    }
    out.push_back({s, i});
  }
}

std::vector<token> splitArgs(std::string_view text) {
  std::vector<token> out;
  splitArgsInto(text, out);
  return out;
}

const std::vector<cmdlineRule>& builtinCmdlineRules() {
  static const std::vector<cmdlineRule> rules = {
      {"mysql", {"-p", "--password"}, {}},
      {"mysqldump", {"-p", "--password"}, {}},
      {"redis-cli", {"-a", "--pass"}, {}},
      {"sshpass", {"-p"}, {}},
      {"curl", {"--oauth2-bearer"}, {"-u", "--user", "-U", "--proxy-user"}},
      {"psql", {"--password"}, {}},
      {"net", {}, {}},
      {"net1", {}, {}},
      {"sqlcmd", {"-P"}, {}},
      {"osql", {"-P"}, {}},
      {"bcp", {"-P"}, {}},
      {"psexec", {"-p"}, {}},
      {"mysqladmin", {"-p", "--password"}, {}},
      {"docker", {"-p", "--password"}, {}, "login"},
      {"schtasks", {"/rp"}, {}},
      {"openssl", {}, {}, "", {"-k"}, {"-passin", "-passout", "-pass", "-password"}},
      {"htpasswd", {}, {}},
      {"az", {"-p", "--password"}, {}, "login"},
      {"cmdkey", {"/pass"}, {}},
  };
  return rules;
}

std::string programName(std::string_view arg) {
  if (arg.empty()) return ".";
  std::string p(arg);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  if (size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  p = base::toLower(p);
  if (p.size() > 3 && p.ends_with(".exe")) p.resize(p.size() - 4);
  return p;
}

bool isCommandSeparator(std::string_view a) {
  return a == "&" || a == ";" || a == "|" || a == "&&" || a == "||" || a == "|&" || a == ";;";
}

const cmdlineRule* Engine::cmdProgram(std::string_view arg) const {
  // Every argument of every command is looked up, and nearly none names a program: ASCII text
  // (nearly all of it) is lower-cased into a buffer on the stack without the Unicode tables, and
  // the sieve answers for most names before a string is made for the map.
  std::string_view p = arg;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  for (size_t i = p.size(); i-- > 0;)
    if (p[i] == '/' || p[i] == '\\') {
      p.remove_prefix(i + 1);
      break;
    }
  char low[64];
  const bool ascii = std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || p.empty() || p.size() > sizeof low) {
    const std::string name = programName(arg);
    const size_t bit = programSieveBit(name);
    if ((programSieve[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return nullptr;
    auto it = cmdline.find(name);
    return it == cmdline.end() ? nullptr : &it->second;
  }
  size_t n = p.size();
  for (size_t i = 0; i < n; ++i) low[i] = (p[i] >= 'A' && p[i] <= 'Z') ? static_cast<char>(p[i] - 'A' + 'a') : p[i];
  if (n > 3 && std::string_view(low, n).ends_with(".exe")) n -= 4;
  const std::string_view name(low, n);
  const size_t bit = programSieveBit(name);
  if ((programSieve[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return nullptr;
  auto it = cmdline.find(std::string(name));
  return it == cmdline.end() ? nullptr : &it->second;
}

size_t Engine::programSieveBit(std::string_view name) {
  // The length and the bytes at both ends and at the middle tell program names apart well.
  if (name.empty()) return 0;
  const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(name[i])); };
  const size_t h = name.size() * 131 + at(0) * 31 + at(name.size() - 1) * 7 + at(name.size() / 2);
  return h % (16 * 64);
}

void netPasswordSpans(std::string_view line, std::span<const token> args, bool strict, std::vector<span>& out) {
  bool sawSwitch = false;
  std::vector<token> pos;
  for (const token& t : args) {
    std::string_view a = argOf(line, t);
    bool quoted = quotedAt(line, t);
    if (!quoted && isCommandSeparator(a)) break;
    if (!quoted && !a.empty() && a.front() == '/') {
      sawSwitch = true;
      continue;
    }
    pos.push_back(t);
  }
  if (pos.size() < 2) return;
  std::string verb = base::asciiLower(argOf(line, pos[0]));
  const token* pw = nullptr;
  if (verb == "use") {
    std::string_view second = argOf(line, pos[1]);
    bool device = second == "*" || second.ends_with(':');
    size_t share = device ? 2 : 1;
    if (share + 1 < pos.size() && argOf(line, pos[share]).starts_with("\\\\")) pw = &pos[share + 1];
  } else if (verb == "user") {
    if (pos.size() >= 3 && (sawSwitch || !strict)) pw = &pos[2];
  }
  if (pw == nullptr || argOf(line, *pw) == "*") return;
  out.push_back(optionSpan(pw->s, pw->e, "net", "password"));
}

void htpasswdSpans(std::string_view line, std::span<const token> args, std::vector<span>& out) {
  // With -b the password is on the command line: after the file and the user, or with -n
  // (no file) after the user alone; flags may stand together (-nbB, -cb). -C (the bcrypt cost)
  // and -r (the rounds) take the next argument when they end a group of flags.
  bool batch = false, noFile = false, skipNext = false;
  std::vector<token> pos;
  for (const token& t : args) {
    std::string_view a = argOf(line, t);
    const bool quoted = quotedAt(line, t);
    if (!quoted && (isCommandSeparator(a) || a.starts_with('>') || a.starts_with('<'))) break;
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (!quoted && a.size() > 1 && a.front() == '-') {
      batch = batch || a.find('b') != std::string_view::npos;
      noFile = noFile || a.find('n') != std::string_view::npos;
      skipNext = a.back() == 'C' || a.back() == 'r';
      continue;
    }
    pos.push_back(t);
  }
  const size_t at = noFile ? 1 : 2;
  if (!batch || pos.size() <= at) return;
  out.push_back(optionSpan(pos[at].s, pos[at].e, "htpasswd", "password", std::string(argOf(line, pos[at - 1]))));
}

void pipedSecretSpans(std::string_view line, const std::vector<token>& toks, std::vector<span>& out) {
  // echo PW | sudo -S ..., printf 'PW\n' | passwd --stdin USER, echo USER:PW | chpasswd,
  // echo PW | docker login --password-stdin: what echo or printf writes into a program that
  // reads a password from its standard input is that password.
  size_t cmd = 0;  // first argument of the current command
  for (size_t i = 0; i < toks.size(); ++i) {
    std::string_view a = argOf(line, toks[i]);
    if (quotedAt(line, toks[i]) || !isCommandSeparator(a)) continue;
    const size_t sepAt = i;
    const size_t writer = cmd;
    cmd = i + 1;
    if (a != "|") continue;
    // The writer: the first echo or printf of the command, after whatever stands before it
    // (the markers of a shell trace, a log line's time stamp).
    size_t w = writer;
    std::string prog;
    for (; w < sepAt; ++w) {
      if (quotedAt(line, toks[w])) continue;
      prog = programName(afterSeparator(argOf(line, toks[w])));
      if (prog == "echo" || prog == "printf") break;
    }
    if (w >= sepAt) continue;
    // The reader and its arguments, up to the next separator.
    size_t end = sepAt + 1;
    while (end < toks.size() && (quotedAt(line, toks[end]) || !isCommandSeparator(argOf(line, toks[end])))) ++end;
    if (sepAt + 1 >= end) continue;
    // A short flag of the reader that holds the letter (sudo -S, smbpasswd -s, htpasswd -i).
    auto shortFlag = [&](std::string_view o, char letter) {
      return o.size() > 1 && o[0] == '-' && o[1] != '-' && o.find(letter) != std::string_view::npos;
    };
    size_t r = sepAt + 1;
    bool reads = false;
    std::string reader = programName(argOf(line, toks[r]));
    if (reader == "sudo") {
      // sudo -S reads the password itself; otherwise the program it runs may.
      for (++r; r < end && argOf(line, toks[r]).starts_with('-'); ++r)
        reads = reads || shortFlag(argOf(line, toks[r]), 'S') || argOf(line, toks[r]) == "--stdin";
      if (r >= end) r = end - 1;
      if (!reads) reader = programName(argOf(line, toks[r]));
    }
    const bool userColon = reader == "chpasswd";
    for (size_t k = r + 1; k < end; ++k) {
      std::string_view o = argOf(line, toks[k]);
      if (quotedAt(line, toks[k])) continue;
      reads = reads || o == "--password-stdin" || o == "--stdin" || (reader == "smbpasswd" && shortFlag(o, 's')) ||
              (reader == "htpasswd" && shortFlag(o, 'i'));
    }
    if (!reads && !userColon) continue;
    // What the writer writes: its arguments less its options, and for printf with a format
    // that takes arguments, those arguments.
    std::vector<token> words;
    bool escapes = prog == "printf";
    for (size_t k = w + 1; k < sepAt; ++k) {
      std::string_view o = argOf(line, toks[k]);
      if (!quotedAt(line, toks[k]) && words.empty() && o.size() > 1 && o[0] == '-' &&
          o.find_first_not_of("-neE") == std::string_view::npos) {
        escapes = escapes || o.find('e') != std::string_view::npos;
        continue;
      }
      words.push_back(toks[k]);
    }
    if (prog == "printf" && words.size() > 1 && argOf(line, words[0]).find('%') != std::string_view::npos)
      words.erase(words.begin());
    for (token t : words) {
      // A line end written as an escape (printf 'PW\n') is what the program reads after the
      // password, not part of it.
      while (escapes && t.e >= t.s + 2 && line[t.e - 2] == '\\' && (line[t.e - 1] == 'n' || line[t.e - 1] == 'r'))
        t.e -= 2;
      std::string_view v = argOf(line, t);
      if (v.empty() || v.starts_with('$')) continue;
      if (userColon) {
        const size_t colon = v.find(':');
        if (colon == std::string_view::npos) continue;
        out.push_back(
            optionSpan(t.s + colon + 1, t.e, std::string(reader), "password", std::string(v.substr(0, colon))));
        continue;
      }
      out.push_back(optionSpan(t.s, t.e, std::string(reader), "password"));
    }
  }
}

namespace {

size_t secureStringSpan(std::string_view line, const std::vector<token>& toks, size_t i, std::vector<span>& out) {
  // PowerShell's ConvertTo-SecureString: the string it converts is its -String argument or its
  // first positional one; switches (-AsPlainText, -Force) may stand before it.
  for (size_t k = i + 1; k < toks.size(); ++k) {
    std::string_view a = argOf(line, toks[k]);
    const bool quoted = quotedAt(line, toks[k]);
    if (!quoted && (isCommandSeparator(a) || a == ")")) return i;
    if (!quoted && a.starts_with('-')) {
      if (base::asciiEqualFold(a, "-string") && k + 1 < toks.size()) {
        ++k;
        a = argOf(line, toks[k]);
      } else {
        continue;
      }
    }
    while (!quotedAt(line, toks[k]) && a.ends_with(')')) a.remove_suffix(1);
    // A variable holds an encrypted string or is read elsewhere; its name is no secret.
    if (a.empty() || a.starts_with('$')) return k;
    out.push_back(optionSpan(toks[k].s, toks[k].s + a.size(), "ConvertTo-SecureString", "password"));
    return k;
  }
  return i;
}

}  // namespace

void Engine::cmdArgSpansDepth(std::string_view line, bool slashOptions, int depth, std::vector<span>& out) const {
  auto& scratch = base::perThread<std::array<std::vector<token>, kMaxDepth + 2>, struct argListsTag>();
  std::vector<token> local;
  // Each nesting level has its own argument list; the outermost levels reuse theirs.
  std::vector<token>& toks = depth >= 0 && depth <= kMaxDepth + 1 ? scratch[depth] : local;
  splitArgsInto(line, toks);
  if (line.find('|') != std::string_view::npos) pipedSecretSpans(line, toks, out);
  bool expectProgram = true;
  std::vector<const std::string*> opts;
  std::vector<const std::string*> uopts;
  std::vector<const std::string*> sopts;  // value only as the next argument
  std::vector<const std::string*> popts;  // pass-phrase arguments
  const cmdlineRule* awaiting = nullptr;  // a rule whose options wait for its subcommand
  for (size_t i = 0; i < toks.size(); ++i) {
    const token t = toks[i];
    std::string_view a = argOf(line, t);
    const bool quoted = quotedAt(line, t);
    if (!quoted && isCommandSeparator(a)) {
      expectProgram = true;
      opts.clear();
      uopts.clear();
      sopts.clear();
      popts.clear();
      awaiting = nullptr;
      continue;
    }
    if (awaiting && !quoted && !a.starts_with('-')) {
      if (base::asciiEqualFold(a, awaiting->subcommand))
        for (const auto& o : awaiting->options) opts.push_back(&o);
      awaiting = nullptr;
      continue;
    }
    if (!quoted) {
      std::string_view word = a;
      while (word.starts_with('(')) word.remove_prefix(1);
      if (base::asciiEqualFold(word, "convertto-securestring")) {
        expectProgram = false;
        i = secureStringSpan(line, toks, i, out);
        continue;
      }
    }
    if ((!quoted || expectProgram) && !a.starts_with('-')) {
      std::string_view part = afterSeparator(a);
      if (!part.empty()) {
        if (const cmdlineRule* rule = cmdProgram(part)) {
          if (rule->program == "net" || rule->program == "net1")
            netPasswordSpans(line, std::span<const token>(toks).subspan(i + 1), !slashOptions, out);
          if (rule->program == "htpasswd") htpasswdSpans(line, std::span<const token>(toks).subspan(i + 1), out);
          if (rule->subcommand.empty())
            for (const auto& o : rule->options) opts.push_back(&o);
          else
            awaiting = rule;
          for (const auto& o : rule->userinfoOptions) uopts.push_back(&o);
          for (const auto& o : rule->separateOptions) sopts.push_back(&o);
          for (const auto& o : rule->phraseOptions) popts.push_back(&o);
          expectProgram = false;
          continue;
        }
      }
    }
    bool done = false;
    for (const std::string* op : popts) {
      if (a != *op) continue;
      done = true;
      if (size_t j = valueAt(line, toks, i); j != kNoValue) {
        std::string_view v = argOf(line, toks[j]);
        if (v.starts_with("pass:")) out.push_back(optionSpan(toks[j].s + 5, toks[j].e, *op, "password"));
        i = j;
      }
      break;
    }
    if (done) continue;
    for (const std::string* op : sopts) {
      if (a != *op) continue;
      done = true;
      if (size_t j = valueAt(line, toks, i); j != kNoValue) {
        out.push_back(optionSpan(toks[j].s, toks[j].e, *op, "password"));
        i = j;
      }
      break;
    }
    if (done) continue;
    for (const std::string* op : opts) {
      const std::string& o = *op;
      if (optionIs(a, o)) {
        if (size_t j = valueAt(line, toks, i); j != kNoValue) {
          out.push_back(optionSpan(toks[j].s, toks[j].e, o, "password"));
          i = j;
        }
        done = true;
      } else if (attachedAt(a, o)) {
        out.push_back(attachedSpan(line, t.s + o.size() + 1, t.e, o));
        done = true;
      } else if (o.size() == 2 && a.size() > 2 && optionStarts(a, o)) {
        out.push_back(attachedSpan(line, t.s + 2, t.e, o));
        done = true;
      }
      if (done) break;
    }
    if (done) continue;
    for (const std::string* op : uopts) {
      const std::string& o = *op;
      size_t vs = 0, ve = 0;
      if (a == o) {
        done = true;
        const size_t j = valueAt(line, toks, i);
        if (j == kNoValue) break;
        i = j;
        vs = toks[i].s;
        ve = toks[i].e;
      } else if (a.size() > o.size() && a.starts_with(o) && a[o.size()] == '=') {
        done = true;
        vs = t.s + o.size() + 1;
        ve = t.e;
      } else if (o.size() == 2 && a.size() > 2 && a.starts_with(o)) {
        // The attached form (curl -uuser:password), as for two-letter rule options.
        done = true;
        vs = t.s + 2;
        ve = t.e;
      } else {
        continue;
      }
      if (ve - vs >= 2 && isQuote(line[vs]) && line[ve - 1] == line[vs]) {
        ++vs;
        --ve;
      }
      std::string_view v = line.substr(vs, ve - vs);
      if (size_t colon = v.find(':'); colon != std::string_view::npos)
        out.push_back(optionSpan(vs + colon + 1, ve, o, "password", std::string(v.substr(0, colon))));
      break;
    }
    if (done) continue;
    if (quoted && depth > 0 && a.find_first_of(" \t") != std::string_view::npos) {
      size_t before = out.size();
      if (a.find("\\\"") != std::string_view::npos)
        cmdArgSpansDepth(unescapeNested(a), slashOptions, depth - 1, out);
      else
        cmdArgSpansDepth(a, slashOptions, depth - 1, out);
      for (size_t k = before; k < out.size(); ++k) {
        out[k].s += t.s;
        out[k].e += t.s;
      }
      expectProgram = false;
      continue;
    }
    if (expectProgram) {
      expectProgram = false;
      continue;
    }
    const bool slash = !a.starts_with('-');
    if (slash && !(slashOptions && a.starts_with('/'))) continue;
    size_t lead = a.find_first_not_of("-/");
    if (lead == std::string_view::npos) continue;
    std::string_view name = a.substr(lead);
    if (slash && (lead != 1 || !slashOptionWord(name))) continue;
    const size_t nameAt = t.s + lead;
    if (size_t sep = name.find_first_of("=:"); sep != std::string_view::npos) {
      std::string_view key = name.substr(0, sep);
      std::string_view value = name.substr(sep + 1);
      nameVerdict v = judgeNameValue(key, value);
      if (v.secret && !v.keeps(value))
        out.push_back(attachedSpan(line, nameAt + sep + 1, t.e, std::string(key), v.group));
      continue;
    }
    const size_t j = valueAt(line, toks, i);
    if (j == kNoValue) continue;
    const token& next = toks[j];
    nameVerdict v = judgeNameValue(name, argOf(line, next));
    if (!v.secret || v.keeps(argOf(line, next))) continue;
    out.push_back(optionSpan(next.s, next.e, std::string(name), v.group));
    i = j;
  }
}

void Engine::cmdlineFileSpans(std::string_view text, std::vector<span>& out) const {
  std::vector<token> toks;
  std::vector<physLine> own;
  for (const physLine& l : physicalLines(text, own)) {
    std::string_view line = text.substr(l.s, l.e - l.s);
    splitArgsInto(line, toks);
    if (line.find('|') != std::string_view::npos) movedSpans(line, l.s, toks, out);
    size_t start = 0;
    for (const token& t : toks) {
      std::string_view a = argOf(line, t);
      if (const std::string_view part = afterSeparator(a); part.size() < a.size() && cmdProgram(part) != nullptr) {
        start = t.s + (a.size() - part.size());
        break;
      }
      if (cmdProgram(a) != nullptr || a.find_first_of("/\\") != std::string_view::npos) {
        start = quotedAt(line, t) ? t.s - 1 : t.s;
        break;
      }
    }
    size_t before = out.size();
    cmdArgSpansDepth(line.substr(start), true, kMaxDepth, out);
    for (size_t k = before; k < out.size(); ++k) {
      out[k].s += l.s + start;
      out[k].e += l.s + start;
    }
  }
}

void Engine::embeddedCmdSpans(std::string_view text, std::vector<span>& out,
                              const std::vector<std::pair<size_t, size_t>>* lines,
                              const std::vector<std::pair<size_t, size_t>>* programs) const {
  // Most free text names no command at all; a line can only hold one when it has an option
  // dash or slash, a pipe or the word net.
  if (!mayHoldCommand(*this, text)) return;
  std::vector<token> toks;
  auto readLine = [&](size_t ls, size_t le) {
    std::string_view line = text.substr(ls, le - ls);
    if (!mayHoldCommand(*this, line)) return;
    splitArgsInto(line, toks);
    // A password piped into a program is read on the whole line, what writes it included.
    if (line.find('|') != std::string_view::npos) movedSpans(line, ls, toks, out);
    size_t start = 0;
    for (const token& t : toks) {
      std::string_view a = argOf(line, t);
      size_t eq = a.rfind('=');
      size_t partAt = eq == std::string_view::npos ? 0 : eq + 1;
      if (cmdProgram(a.substr(partAt)) == nullptr) continue;
      start = t.s + partAt;
      if (partAt == 0 && quotedAt(line, t)) start = t.s - 1;
      break;
    }
    size_t before = out.size();
    cmdArgSpansDepth(line.substr(start), false, kMaxDepth, out);
    for (size_t k = before; k < out.size(); ++k) {
      out[k].s += ls + start;
      out[k].e += ls + start;
    }
  };
  if (!lines) {
    std::vector<physLine> own;
    for (const physLine& l : physicalLines(text, own)) readLine(l.s, l.e);
    return;
  }
  // Each given line is whole (from the text's start or a line feed to a line feed or its end):
  // the physical lines inside it are its parts between carriage returns.
  size_t p = 0;
  for (auto [a, b] : *lines) {
    bool program = true;
    if (programs) {
      while (p < programs->size() && (*programs)[p].second < a) ++p;
      program = p < programs->size() && (*programs)[p].first <= b;
    }
    for (size_t s = a; s < b;) {
      size_t e = text.substr(s, b - s).find('\r');
      e = e == std::string_view::npos ? b : s + e;
      if (e > s && (program || mayHoldProgramlessSecret(text.substr(s, e - s)))) readLine(s, e);
      s = e + 1;
    }
  }
}

}  // namespace halvarine::mask
