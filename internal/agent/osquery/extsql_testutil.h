// The agent's extension tables served to the osqueryd stand-in (testing/osqueryd) and queried
// through its SQL, as osqueryd runs a query: SQLite over virtual tables whose equality and LIKE
// constraints reach the tables' generate operations. The platform root is the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/osquery/exttables.h"
#include "internal/base/testing/testutil.h"
#include "internal/osqext/osqext.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/pipe.h"
#include "internal/platform/process.h"

namespace halvarine::agent::testutil {

class extensionSQL {
 public:
  explicit extensionSQL(std::vector<osqext::tablePlugin> tables = extensionTables()) {
    using namespace std::chrono_literals;
    const std::string pipe = R"(\\.\pipe\halvarine-ext-test)";
    std::filesystem::create_directories(dir_ / "osq");
    osqueryd_ = std::make_unique<platform::processCommand>(
        base::context::background(), std::string(HALVARINE_BINARY_DIR) + "/testing/osqueryd/osqueryd",
        std::vector<std::string>{"--pidfile=" + platform::testutil::onDriveC(dir_ / "osq/osqueryd.pid"),
                                 "--extensions_socket=" + pipe, "--extensions_require=kyv", "--extensions_timeout=60",
                                 "--extensions_interval=3600"});
    auto st = osqueryd_->start();
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    osqext::endpoint manager{platform::pipeSocketPath(pipe), 60s, osqueryd_->pid(), {}};
    for (int i = 0; i < 1200 && !server_; ++i) {
      if (auto s = osqext::extensionServer::create("kyv", "test", manager)) {
        server_ = std::move(*s);
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
    EXPECT_TRUE(server_) << "the osqueryd stand-in's manager socket never opened";
    if (!server_) return;
    server_->add(osqext::plugins{{}, std::move(tables), {}});
    serving_ = std::jthread([this] { (void)server_->run(); });
    auto c = osqext::managerClient::connect(manager);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (c) client_ = std::move(*c);
    for (int i = 0; i < 1200 && server_->socketPath().empty(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~extensionSQL() {
    if (server_) server_->shutdown();
    serving_ = {};
    if (osqueryd_ && osqueryd_->started()) {
      (void)osqueryd_->kill();
      (void)osqueryd_->wait();
    }
  }
  extensionSQL(const extensionSQL&) = delete;
  extensionSQL& operator=(const extensionSQL&) = delete;

  // The rows of a query, or osqueryd's refusal.
  base::Result<osqext::rowList> query(std::string_view sql) {
    if (!client_) return base::fail("no manager client");
    return client_->query(sql);
  }
  // The rows of a query that must succeed.
  osqext::rowList rows(std::string_view sql) {
    auto r = query(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : osqext::rowList{};
  }

 private:
  halvarine::testutil::tempDir dir_{"ext-sql"};
  std::unique_ptr<platform::processCommand> osqueryd_;
  std::unique_ptr<osqext::extensionServer> server_;
  std::unique_ptr<osqext::managerClient> client_;
  std::jthread serving_;
};

}  // namespace halvarine::agent::testutil
