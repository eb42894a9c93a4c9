// maskfile: masks a file or standard input through one of the engine's entry points and prints
// the masked text, the Summaries and the warnings as one JSON object. A developer tool for the
// benchmarks and the leak corpus; it is not part of the agent.
//
//   maskfile [-as fileas|blob|logline|cmdline] [-path P] [-catalog FILE] [-reuse-key HEX:VERSION] [FILE]
//
// fileas masks the text whole as the file at -path (the FILE argument's own path by default).
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/mask/catalog.h"
#include "internal/mask/engine.h"
#include "internal/mask/fileas.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"

namespace {

using halvarine::base::Error;
using halvarine::base::Result;
namespace mask = halvarine::mask;

// What the command line asked for. An empty optional means the flag was not given, which differs
// from a flag given an empty value. When parseArgs succeeds and as is "fileas", path is set; main
// relies on that.
struct options {
  std::string as = "fileas";
  std::optional<std::string> path;
  std::optional<std::string> catalog;
  std::optional<std::string> reuseKey;
  std::optional<std::string> input;
};

constexpr std::string_view kUsage =
    "usage: maskfile [-as fileas|blob|logline|cmdline] [-path P] [-catalog FILE] [-reuse-key HEX:VERSION] [FILE]";

// Reads the arguments left to right, then checks what can be judged only once all are known: the
// entry point's name and whether fileas has a path. A flag given twice keeps its last value, but a
// second input file is refused.
Result<options> parseArgs(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it again. The value is taken as it stands, even with a leading dash: "-path -x" sets the
    // path to "-x".
    auto value = [&](std::optional<std::string>& into) -> halvarine::base::Status {
      if (i + 1 >= argc) return std::unexpected(Error(std::string(a) + " needs a value"));
      into = argv[++i];
      return {};
    };
    halvarine::base::Status st;
    // as is a plain string with a default, so the value goes through a temporary optional and
    // replaces the default only when there was one.
    if (a == "-as" || a == "--as") {
      std::optional<std::string> v;
      st = value(v);
      if (st) o.as = *v;
    } else if (a == "-path" || a == "--path") {
      st = value(o.path);
    } else if (a == "-catalog" || a == "--catalog") {
      st = value(o.catalog);
    } else if (a == "-reuse-key" || a == "--reuse-key") {
      st = value(o.reuseKey);
    } else if (a.size() > 1 && a[0] == '-') {
      // The length test above lets a lone "-" through, which is then taken as the name of the
      // input file.
      return std::unexpected(Error("unknown flag " + std::string(a)));
    } else if (o.input) {
      return std::unexpected(Error("more than one input file"));
    } else {
      o.input = std::string(a);
    }
    // One check after the chain serves each flag that takes a value; in the other branches st
    // still holds success.
    if (!st) return std::unexpected(st.error());
  }
  if (o.as != "fileas" && o.as != "blob" && o.as != "logline" && o.as != "cmdline")
    return std::unexpected(Error("unknown entry point " + o.as));
  // Text from standard input has no name of its own, so fileas must be told which file to treat it
  // as. With a FILE argument, -path may still name another: "-path web.config copy.txt" reads
  // copy.txt and masks it as web.config.
  if (o.as == "fileas" && !o.path) {
    if (!o.input) return std::unexpected(Error("fileas on standard input needs -path"));
    o.path = o.input;
  }
  return o;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot read " + path));
  std::ostringstream s;
  s << in.rdbuf();
  // The stream turns bad when reading fails after a successful open; without this check a file
  // read in part would pass as whole. An empty file is no error and gives "".
  if (in.bad()) return std::unexpected(Error("cannot read " + path));
  return s.str();
}

// HEX:VERSION, the key 32 bytes in hex.
Result<std::shared_ptr<const mask::ReuseKey>> parseReuseKey(std::string_view arg) {
  // Splits at the last colon, so a further colon would fall in the key part.
  size_t colon = arg.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Error("reuse key is not HEX:VERSION"));
  std::optional<std::string> key = halvarine::base::hexDecode(arg.substr(0, colon));
  if (!key || key->size() != 32) return std::unexpected(Error("reuse key is not 32 bytes in hex"));
  std::string_view ver = arg.substr(colon + 1);
  int64_t version = 0;
  auto [end, ec] = std::from_chars(ver.data(), ver.data() + ver.size(), version);
  // The whole version text must be used up: "12x" stops at the x and is refused, and a number
  // beyond 64 bits sets ec. A leading minus is accepted, a leading plus is not.
  if (ec != std::errc() || end != ver.data() + ver.size() || ver.empty())
    return std::unexpected(Error("reuse key version is not an integer"));
  return std::make_shared<const mask::ReuseKey>(std::move(*key), version);
}

// Without -catalog or -reuse-key the matching pointer stays null and New is called with it so.
Result<std::shared_ptr<const mask::Engine>> buildEngine(const options& o) {
  std::shared_ptr<const mask::Catalog> cat;
  if (o.catalog) {
    auto bytes = readFile(*o.catalog);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = mask::ParseCatalog(*bytes);
    if (!parsed) return std::unexpected(halvarine::base::wrap("catalog " + *o.catalog, parsed.error()));
    cat = std::make_shared<const mask::Catalog>(std::move(*parsed));
  }
  std::shared_ptr<const mask::ReuseKey> reuse;
  if (o.reuseKey) {
    auto k = parseReuseKey(*o.reuseKey);
    if (!k) return std::unexpected(k.error());
    reuse = std::move(*k);
  }
  return mask::New(std::move(cat), std::move(reuse));
}

// Writes to standard error only, so standard output holds either one whole JSON object or nothing.
// The return value is the exit status for any refused argument or unreadable file.
int refuse(const Error& e) {
  std::cerr << "maskfile: " << e.text() << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  halvarine::base::sys::binaryStandardStreams();  // the same bytes out on both targets
  auto opts = parseArgs(argc, argv);
  if (!opts) return refuse(opts.error());
  // The engine is built before any input is read, so a bad catalog or key is reported without
  // first waiting for standard input to end.
  auto engine = buildEngine(*opts);
  if (!engine) return refuse(engine.error());

  std::string text;
  if (opts->input) {
    auto bytes = readFile(*opts->input);
    if (!bytes) return refuse(bytes.error());
    text = std::move(*bytes);
  } else {
    std::ostringstream s;
    s << std::cin.rdbuf();
    text = s.str();
  }

  // One Obs covers the whole input. The masking call below fills it, so its Summaries and Warnings
  // are read only afterwards.
  mask::Obs obs = (*engine)->Begin({});
  std::string masked;
  // parseArgs has already limited as to four names, which is why the last branch needs no test of
  // its own.
  if (opts->as == "fileas")
    masked = mask::FileAs(obs, std::nullopt, *opts->path, text, "", false).text;
  else if (opts->as == "blob")
    masked = mask::Blob(obs, text);
  else if (opts->as == "logline")
    masked = mask::LogLine(obs, text);
  else
    masked = mask::CommandLine(obs, text);

  boost::json::object out;
  out["text"] = masked;
  boost::json::array summaries;
  for (const mask::Summary& s : obs.Summaries()) summaries.push_back(mask::summaryJSON(s));
  out["masked"] = std::move(summaries);
  boost::json::array warnings;
  for (const std::string& w : obs.Warnings()) warnings.push_back(boost::json::string(w));
  out["warnings"] = std::move(warnings);
  std::cout << boost::json::serialize(out) << "\n";
  return 0;
}
