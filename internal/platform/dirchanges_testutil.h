// A scripted directory-change source: each read completes with the next step the test pushed
// (records, an empty read, or an error); a read with no step waits, on the context's clock, until
// one is pushed or the read is cancelled. opener() installs it for every open, counting opens,
// and refuses opens with the error the test set.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/dirchanges.h"

namespace halvarine::platform::testutil {

class scriptedChanges {
 public:
  struct step {
    std::string bytes;
    std::optional<base::Error> err;
  };
  scriptedChanges() : previous_(setDirChangesOpener([this](std::string_view) { return open(); })) {}
  ~scriptedChanges() { setDirChangesOpener(previous_); }
  scriptedChanges(const scriptedChanges&) = delete;
  scriptedChanges& operator=(const scriptedChanges&) = delete;

  void push(step s) {
    {
      base::mutexLock g(mu_);
      steps_.push_back(std::move(s));
    }
    wake_.notify();
  }
  void records(const std::vector<std::pair<uint32_t, std::string>>& recs) { push({notifyRecords(recs), {}}); }
  void refuseOpens(std::optional<base::Error> err) {
    base::mutexLock g(mu_);
    refuse_ = std::move(err);
  }
  int opens() {
    base::mutexLock g(mu_);
    return opens_;
  }

 private:
  class source final : public dirChanges {
   public:
    explicit source(scriptedChanges& s) : s_(s) {}
    base::Status read(bool, uint32_t, size_t) override {
      cancelled_ = false;
      return base::ok();
    }
    bool wait(const base::context& ctx, base::duration d) override {
      if (ready()) return true;
      (void)s_.wake_.wait(ctx, d);
      return ready();
    }
    void cancel() override {
      cancelled_ = true;
      s_.wake_.notify();
    }
    base::Result<std::string> result(const base::context& ctx) override {
      while (!ready() && !ctx.done()) (void)s_.wake_.wait(ctx, std::chrono::hours(1));
      if (cancelled_ || !ready()) return base::fail(errOperationAborted());
      base::mutexLock g(s_.mu_);
      step st = std::move(s_.steps_.front());
      s_.steps_.pop_front();
      if (st.err) return base::fail(*st.err);
      return st.bytes;
    }

   private:
    bool ready() {
      if (cancelled_) return true;
      base::mutexLock g(s_.mu_);
      return !s_.steps_.empty();
    }
    scriptedChanges& s_;
    std::atomic<bool> cancelled_{false};
  };

  base::Result<std::unique_ptr<dirChanges>> open() {
    base::mutexLock g(mu_);
    opens_++;
    if (refuse_) return base::fail(*refuse_);
    return std::unique_ptr<dirChanges>(new source(*this));
  }

  base::Mutex mu_;
  std::deque<step> steps_ GUARDED_BY(mu_);
  std::optional<base::Error> refuse_ GUARDED_BY(mu_);
  int opens_ GUARDED_BY(mu_) = 0;
  base::wakeSignal wake_;
  dirChangesOpener previous_;
};

}  // namespace halvarine::platform::testutil
