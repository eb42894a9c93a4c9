// What the benchmarks that run a real agent share: an agent over a fresh data folder and platform
// root of its own, the grant of publisher "kyv" over one root, and the spool emptied between runs
// so that its size stays that of one run.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "internal/agent/core/agent.h"
#include "internal/agent/spool/spool.h"
#include "internal/grant/grant.h"
#include "internal/mask/catalog.h"
#include "internal/platform/paths.h"

namespace halvarine::agent::bench {

// The Windows form of a host path while the volume map is left as it starts (C: is /).
inline std::string win(const std::filesystem::path& p) {
  std::string s = "C:" + p.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The whole file p holds data; false when it could not be written.
inline bool writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
  return bool(f);
}

struct benchAgent {
  base::logger log;
  std::unique_ptr<Agent> a;
  grant::Set grants;
  std::string err;

  // The agent's data and platform root are made anew under work; root is what the grant admits.
  bool setUp(const std::filesystem::path& work, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::remove_all(work / "data");
    fs::create_directories(work / "data");
    fs::create_directories(work / "platform");
    platform::setPlatformRoot((work / "platform").string());
    auto made = New(log, (work / "data").string(), "1.0.0");
    if (!made) return fail(made.error().text());
    a = std::move(*made);
    grant::Grant g;
    g.publisher = "kyv";
    g.roots = {win(root)};
    grants = grant::Set(std::map<std::string, grant::Grant>{{"kyv", g}});
    return true;
  }
  // A catalog in force, as a centre installs one: ordinary files are of the class "normal".
  bool installEmptyCatalog() {
    auto cat = mask::ParseCatalog(R"({"schema": "kyv.mask-rules.v1", "version": 1})");
    if (!cat) return fail(cat.error().text());
    a->msk.store(mask::New(std::make_shared<const mask::Catalog>(std::move(*cat)), nullptr));
    return true;
  }
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }
  void drain() {
    a->obs->flushConfirms();
    for (;;) {
      auto batch = a->chan.spool->NextN(1000, 0, nullptr);
      if (batch.segs.empty()) break;
      for (auto& s : batch.segs) std::filesystem::remove(s.Path);
    }
  }
  ~benchAgent() {
    a.reset();
    platform::setPlatformRoot("");
  }
};

}  // namespace halvarine::agent::bench
