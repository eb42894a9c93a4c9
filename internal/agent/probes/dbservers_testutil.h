// The database servers of testing/dbservers started on loopback for a test (PostgreSQL 15,
// MariaDB 10.11, Redis 7.0; stopped and removed when the object goes), and a ProgramFiles tree on
// a test drive whose client programs are Debian's real psql and mariadb.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/probes/dbquery.h"
#include "internal/base/mutex.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent::testutil {

// The accounts a test holds, and the refusals noted.
struct heldAccounts final : dbAccountSource {
  base::Result<dbAccount> account(std::string_view name) override {
    base::mutexLock g(mu);
    auto it = held.find(std::string(name));
    if (it == held.end()) return dbAccount{};
    return it->second;
  }
  void noteRefused(std::string_view name) override {
    base::mutexLock g(mu);
    refused.emplace_back(name);
  }
  void put(const std::string& name, std::string user, std::string password) {
    base::mutexLock g(mu);
    held[name] = dbAccount{std::move(user), std::move(password), true};
  }
  std::vector<std::string> noted() {
    base::mutexLock g(mu);
    return refused;
  }
  base::Mutex mu;
  std::map<std::string, dbAccount> held GUARDED_BY(mu);
  std::vector<std::string> refused GUARDED_BY(mu);
};

class loopbackDB {
 public:
  // kind "postgres", "mariadb" or "redis" (mode "plain", "auth" or "acl").
  explicit loopbackDB(const std::string& kind, const std::string& mode = "") {
    char tmpl[] = "/tmp/kyv-db-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    folder_ = tmpl;
    std::string cmd = "cd '" + std::string(HALVARINE_SOURCE_DIR) + "' && /usr/bin/python3 -m testing.dbservers start " +
                      kind + " " + folder_ + (mode.empty() ? "" : " " + mode);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && ::fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? ::pclose(p) : -1;
    if (rc != 0) throw std::runtime_error("could not start " + kind + ": " + out);
    info = boost::json::parse(out).as_object();
    port = std::to_string(info.at("port").as_int64());
  }
  ~loopbackDB() {
    std::string cmd =
        "cd '" + std::string(HALVARINE_SOURCE_DIR) + "' && /usr/bin/python3 -m testing.dbservers stop " + folder_;
    (void)std::system(cmd.c_str());
  }
  loopbackDB(const loopbackDB&) = delete;
  loopbackDB& operator=(const loopbackDB&) = delete;

  std::string text(const char* key) const { return std::string(info.at(key).as_string()); }

  boost::json::object info;
  std::string port;

 private:
  std::string folder_;
};

// %ProgramFiles% on the drive, as "<drive>:\Program Files" with PostgreSQL\15\bin\psql.exe and
// MariaDB 10.11\bin\mariadb.exe leading to Debian's clients; put back when the object goes.
class programFilesTree {
 public:
  explicit programFilesTree(const platform::testutil::mappedDir& drive) {
    if (const char* old = std::getenv("ProgramFiles")) old_ = old;
    link(drive, "Program Files/PostgreSQL/15/bin/psql.exe", "/usr/lib/postgresql/15/bin/psql");
    link(drive, "Program Files/MariaDB 10.11/bin/mariadb.exe", "/usr/bin/mariadb");
    ::setenv("ProgramFiles", drive.win("Program Files").c_str(), 1);
  }
  ~programFilesTree() {
    if (old_) {
      ::setenv("ProgramFiles", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramFiles");
    }
  }
  programFilesTree(const programFilesTree&) = delete;
  programFilesTree& operator=(const programFilesTree&) = delete;

  static void link(const platform::testutil::mappedDir& drive, const std::string& rel, const std::string& to) {
    std::filesystem::path at = drive.host(rel);
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(to, at);
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace halvarine::agent::testutil
