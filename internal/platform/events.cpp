#include "internal/platform/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "internal/base/mutex.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {
namespace json = boost::json;

namespace {

base::Mutex recMu;
std::shared_ptr<eventRecorder> recorder GUARDED_BY(recMu);

std::shared_ptr<eventRecorder> currentRecorder() {
  base::mutexLock g(recMu);
  return recorder;
}

std::string eventFile() { return platformFile("eventlog/Application.jsonl"); }

int syslogLevel(eventType t) {
  switch (t) {
    case eventType::error:
      return LOG_ERR;
    case eventType::warning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

class syslogSource : public eventLogSource {
 public:
  explicit syslogSource(std::string name) : name_(std::move(name)) {}
  base::Status report(eventType type, uint16_t category, uint32_t id,
                      const std::vector<std::string>& strings) override {
    reportedEvent e{name_, type, category, id, strings};
    if (auto r = currentRecorder()) r->record(e);
    std::string text;
    for (auto& s : strings) text += (text.empty() ? "" : " ") + s;
    ::syslog(LOG_USER | syslogLevel(type), "%s[%u]: %s", name_.c_str(), id, text.c_str());
    std::string dir = platformFile("eventlog");
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      json::array a;
      for (auto& s : strings) a.emplace_back(s);
      std::string line =
          json::serialize(json::object{
              {"source", name_}, {"type", int(type)}, {"category", category}, {"id", id}, {"strings", a}}) +
          "\n";
      int fd = ::open(eventFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return base::fail(base::Error::path("open", eventFile(), errno));
      bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
      ::close(fd);
      if (!ok) return base::fail("ReportEvent: short write");
    }
    return base::ok();
  }

 private:
  std::string name_;
};

}  // namespace

void eventRecorder::record(const reportedEvent& e) {
  base::mutexLock g(mu_);
  events_.push_back(e);
}

std::vector<reportedEvent> eventRecorder::events() {
  base::mutexLock g(mu_);
  return events_;
}

void installEventRecorder(std::shared_ptr<eventRecorder> r) {
  base::mutexLock g(recMu);
  recorder = std::move(r);
}

base::Result<std::shared_ptr<eventLogSource>> registerEventSource(const std::string& name) {
  if (auto r = currentRecorder(); r && r->refuseOpen) return base::fail("RegisterEventSource: access is denied");
  return std::shared_ptr<eventLogSource>(std::make_shared<syslogSource>(name));
}

std::vector<reportedEvent> recordedApplicationEvents() {
  std::vector<reportedEvent> out;
  if (eventFile().empty()) return out;
  std::ifstream f(eventFile());
  std::string line;
  while (std::getline(f, line)) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    reportedEvent e;
    if (auto* p = o.if_contains("source"); p && p->is_string()) e.source = std::string(p->as_string());
    if (auto* p = o.if_contains("type"); p && p->is_int64()) e.type = eventType(p->as_int64());
    if (auto* p = o.if_contains("category"); p && p->is_int64()) e.category = uint16_t(p->as_int64());
    if (auto* p = o.if_contains("id"); p && p->is_int64()) e.id = uint32_t(p->as_int64());
    if (auto* p = o.if_contains("strings"); p && p->is_array())
      for (auto& s : p->as_array())
        if (s.is_string()) e.strings.emplace_back(s.as_string());
    out.push_back(e);
  }
  return out;
}

}  // namespace halvarine::platform
