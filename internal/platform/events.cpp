/*
 * Passes each reported event on in a fixed order: to the installed recorder, to syslog, and then
 * to the Application channel if the event-log directory is there. The recorder is one pointer for
 * the whole process, guarded by recMu. recordedApplicationEvents goes the other way, parsing the
 * channel's XML and mapping levels back to event types.
 */
#include "internal/platform/events.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include <pugixml.hpp>

#include "internal/base/mutex.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

base::Mutex recMu;
std::shared_ptr<eventRecorder> recorder GUARDED_BY(recMu);

// Hands out a shared copy, so the recorder stays alive after the lock is released even if another
// thread replaces it. It also means recMu is not held while record takes the recorder's own lock.
std::shared_ptr<eventRecorder> currentRecorder() {
  base::mutexLock g(recMu);
  return recorder;
}

// The level ReportEvent's type is written with.
uint8_t levelOf(eventType t) {
  switch (t) {
    case eventType::error:
      return 2;
    case eventType::warning:
      return 3;
    default:
      return 4;
  }
}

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
    // The space depends on the text so far, not on the index: {"", "a", "b"} gives "a b" without a
    // leading space.
    for (auto& s : strings) text += (text.empty() ? "" : " ") + s;
    ::syslog(LOG_USER | syslogLevel(type), "%s[%u]: %s", name_.c_str(), id, text.c_str());
    std::string dir = platformFile("eventlog");
    struct stat st {};
    // Looked up on every report, so a directory created later takes effect at once. Without one
    // the report still succeeds.
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      eventRecord rec;
      rec.provider = name_;
      rec.eventId = id;
      rec.level = levelOf(type);
      rec.task = category;
      rec.processId = uint32_t(::getpid());
      for (auto& s : strings) rec.data.emplace_back("", s);
      // Only this append can make report fail. The recorder and syslog already have the event by
      // then, so a repeated call would give them a second copy.
      if (auto r = appendEvent("Application", rec); !r) return base::fail(r.error());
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
  // Refusal is checked at opening only; a source that is already open goes on reporting.
  if (auto r = currentRecorder(); r && r->refuseOpen) return base::fail("RegisterEventSource: access is denied");
  return std::shared_ptr<eventLogSource>(std::make_shared<syslogSource>(name));
}

std::vector<reportedEvent> recordedApplicationEvents() {
  std::vector<reportedEvent> out;
  for (const auto& [id, xml] : channelRecords("Application")) {
    pugi::xml_document doc;
    // A record that does not parse is left out. Elements missing from one that does parse read as
    // empty text or 0 in pugixml, so a missing level ends up as information.
    if (!doc.load_string(xml.c_str())) continue;
    auto sys = doc.child("Event").child("System");
    reportedEvent e;
    e.source = sys.child("Provider").attribute("Name").as_string();
    switch (sys.child("Level").text().as_int()) {
      case 2:
        e.type = eventType::error;
        break;
      case 3:
        e.type = eventType::warning;
        break;
      default:
        e.type = eventType::information;
    }
    e.category = uint16_t(sys.child("Task").text().as_uint());
    e.id = sys.child("EventID").text().as_uint();
    for (auto d : doc.child("Event").child("EventData").children("Data")) e.strings.emplace_back(d.text().as_string());
    out.push_back(e);
  }
  return out;
}

}  // namespace halvarine::platform
