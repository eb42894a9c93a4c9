/*
 * Exercises the service host against a temporary platform root set by the fixture. One test drives
 * a handler in-process through a queue filled beforehand; others check the dispatcher's refusal,
 * what the manager records on disk, and that an event reaches both the recorder and the file. The
 * installed service has an empty binary, so no process is launched.
 */
#include "internal/platform/service.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/paths.h"

#include "internal/platform/events.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::platform {
namespace {

class ServiceHost : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"svc-test"};
  void SetUp() override {
    root_ = tmp_.path();
    ::setenv("HALVARINE_PLATFORM_ROOT", root_.c_str(), 1);
    setPlatformRoot(root_.string());
  }
  void TearDown() override {
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
    setPlatformRoot("");
  }
  std::filesystem::path root_;
};

// Reports start pending and running, then stops on request.
struct echoHandler : serviceHandler {
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, base::Queue<changeRequest>& requests,
                                    statusSink& changes) override {
    changes.report({serviceState::startPending});
    changes.report({serviceState::running, kAcceptStop | kAcceptShutdown});
    for (;;) {
      // Waits on a background context, so a test must queue a stop or shutdown beforehand or
      // Execute does not return.
      auto r = requests.pop(base::context::background());
      if (r->cmd == Control::interrogate) {
        changes.report(r->current);
        continue;
      }
      changes.report({serviceState::stopPending});
      return {true, 7};
    }
  }
};

// Keeps the reports in memory, in order, so a test can index them.
struct fileSink : statusSink {
  std::vector<serviceStatus> seen;
  void report(const serviceStatus& s) override { seen.push_back(s); }
};

TEST_F(ServiceHost, HandlerReportsAndExitCodes) {
  echoHandler h;
  base::Queue<changeRequest> q(4);
  fileSink sink;
  serviceStatus cur{serviceState::running, kAcceptStop};
  q.tryPush({Control::interrogate, cur});
  q.tryPush({Control::stop, cur});
  auto end = runHandler(h, {}, q, sink);
  // Start pending, running, the interrogation's answer, stop pending, and the stopped report that
  // runHandler adds.
  ASSERT_EQ(sink.seen.size(), 5u);
  EXPECT_EQ(sink.seen[2].state, serviceState::running);  // the interrogation's answer
  EXPECT_EQ(sink.seen[3].state, serviceState::stopPending);
  EXPECT_EQ(end.state, serviceState::stopped);
  // echoHandler returns {true, 7}, so the win32 code is the fixed 1066 and the 7 moves to the
  // service-specific field.
  EXPECT_EQ(end.win32ExitCode, kErrorServiceSpecific);
  EXPECT_EQ(end.serviceSpecificExitCode, 7u);
}

TEST_F(ServiceHost, DispatcherNeedsTheHost) {
  echoHandler h;
  // Relies on HALVARINE_SERVICE_NAME not holding this name in the test's environment; runService
  // then returns before it blocks signals or calls the handler.
  auto r = runService("KYVHalvarineAgent", h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), 1063);
}

TEST_F(ServiceHost, ManagerRecordsConfigurationAndRequests) {
  auto scm = serviceManager::connect();
  ASSERT_TRUE(scm);
  EXPECT_EQ((*scm)->open("Nope").error().errnum(), 1060);
  ASSERT_TRUE(installService("Svc", "", {}));
  auto svc = (*scm)->open("Svc");
  ASSERT_TRUE(svc);
  serviceFailureActions fa{86400, "", "", {{"restart", 5000}, {"restart", 60000}}};
  ASSERT_TRUE((*svc)->setFailureActions(fa));
  ASSERT_TRUE((*svc)->setFailureActionsFlag(true));
  auto back = (*svc)->failureActions();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->resetPeriodS, 86400u);
  ASSERT_EQ(back->actions.size(), 2u);
  EXPECT_EQ(back->actions[1].delayMs, 60000u);
  EXPECT_TRUE(*(*svc)->failureActionsFlag());

  // The NULs are added as single characters because a literal converted to a string would stop at
  // the first one.
  std::u16string multi = std::u16string(u"SeA") + u'\0' + u"SeB" + u'\0' + u'\0';
  ASSERT_TRUE((*svc)->setRequiredPrivileges(multi));
  EXPECT_EQ(*(*svc)->requiredPrivileges(), multi);

  EXPECT_EQ((*svc)->query()->state, serviceState::stopped);
  EXPECT_FALSE((*svc)->control(Control::stop));  // not started
  ASSERT_TRUE((*svc)->start({}));
  // The pending record has pid 0, so query does not probe for a process and the state holds.
  EXPECT_EQ((*svc)->query()->state, serviceState::startPending);
  EXPECT_FALSE((*svc)->start({}));  // already running
  // control logs before it checks the state, so the refused stop is there; start checks first, so
  // the second start is not.
  EXPECT_EQ(controlLog("Svc"), (std::vector<std::string>{"stop", "start"}));
}

TEST_F(ServiceHost, EventsGoToTheRecorderAndTheFile) {
  std::filesystem::create_directories(root_ / "eventlog");
  auto rec = std::make_shared<eventRecorder>();
  installEventRecorder(rec);
  auto src = registerEventSource("KYVHalvarineAgent");
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->report(eventType::error, 0, 1, {"refused"}));
  ASSERT_EQ(rec->events().size(), 1u);
  EXPECT_EQ(rec->events()[0].id, 1u);
  auto file = recordedApplicationEvents();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].type, eventType::error);
  EXPECT_EQ(file[0].strings, std::vector<std::string>{"refused"});
  rec->refuseOpen = true;
  EXPECT_FALSE(registerEventSource("KYVHalvarineAgent"));
  // Takes the recorder out so that it does not stay installed for tests that follow.
  installEventRecorder(nullptr);
}

}  // namespace
}  // namespace halvarine::platform
