// The agent's logfmt logger: "time=... level=... msg=... key=value", quoted where a value
// needs it, written to any number of sinks (the rotating agent.log, standard error, a capture).
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::base {

enum class Level { debug, info, warn, error };
std::string_view levelName(Level l);  // DEBUG, INFO, WARN, ERROR

// One key=value pair; the value is turned into text when the field is made.
struct Field {
  std::string key;
  std::string value;
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Field(std::string_view k, duration d);
};

// The logfmt form of one key or value: as it is, or in double quotes with backslash escapes
// when it is empty or holds a blank, '=', '"', a control or other non-printable character,
// other white space, or invalid UTF-8.
std::string logfmtValue(std::string_view v);
// A whole line without the time prefix's clock: exposed for tests and for the one place
// (the account refusal) that writes a line outside the logger.
std::string formatLine(Time t, Level l, std::string_view msg, const std::vector<Field>& fields);

class logSink {
 public:
  virtual ~logSink() = default;
  // One whole line, ending in "\n".
  virtual void writeLine(std::string_view line) = 0;
};

class logger {
 public:
  explicit logger(clockSource& clock = clockSource::real());
  void addSink(std::shared_ptr<logSink> s);
  void log(Level l, std::string_view msg, std::initializer_list<Field> fields = {});
  void log(Level l, std::string_view msg, const std::vector<Field>& fields);
  void debug(std::string_view msg, std::initializer_list<Field> f = {}) { log(Level::debug, msg, f); }
  void info(std::string_view msg, std::initializer_list<Field> f = {}) { log(Level::info, msg, f); }
  void warn(std::string_view msg, std::initializer_list<Field> f = {}) { log(Level::warn, msg, f); }
  void error(std::string_view msg, std::initializer_list<Field> f = {}) { log(Level::error, msg, f); }
  // A logger with no sinks.
  static logger& discard();

 private:
  clockSource* clock_;
  // Lock order: a logger's mu_, then the mutex of a sink it writes to (a sink never logs).
  base::Mutex mu_;
  std::vector<std::shared_ptr<logSink>> sinks_ GUARDED_BY(mu_);
};

// agent.log with its rotation: at most `max` bytes a file (a line that alone is larger goes
// whole into an empty file), `keep` old files path.1 .. path.keep, files created 0600.
class rotatingFile : public logSink {
 public:
  static Result<std::shared_ptr<rotatingFile>> open(std::string path, int64_t max, int keep);
  ~rotatingFile() override;
  // Rotates first when the file is not empty and the bytes would take it past max; answers the
  // count written. After a failed reopen the bytes go to the null device until the next rotation.
  Result<size_t> Write(std::string_view bytes);
  // Without an open file (closed already): the invalid-argument error.
  Status Close();
  void writeLine(std::string_view line) override { (void)Write(line); }

 private:
  rotatingFile(std::string path, int64_t max, int keep, int fd, int64_t size)
      : path_(std::move(path)), max_(max), keep_(keep), fd_(fd), size_(size) {}
  void rotate() REQUIRES(mu_);
  base::Mutex mu_;
  std::string path_;
  int64_t max_;
  int keep_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool null_ GUARDED_BY(mu_) = false;  // the null device stands in for a file that could not be reopened
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// The name the service start-up uses: agent.log is opened with 10 MiB and 3.
inline Result<std::shared_ptr<rotatingFile>> openRotating(std::string path, int64_t max, int keep) {
  return rotatingFile::open(std::move(path), max, keep);
}

// Points the process's fatal-fault output at path (crash.log): a file over 1 MiB is removed
// first; the file is opened for appending (0600) and becomes standard error. A failure leaves
// standard error as it is.
void crashOutput(const std::string& path);
inline constexpr int64_t kCrashLogMax = 1'048'576;

// Standard error, line by line.
class consoleSink : public logSink {
 public:
  void writeLine(std::string_view line) override;
};

// Keeps every line, for tests that assert on a logged event.
class captureSink : public logSink {
 public:
  void writeLine(std::string_view line) override;
  std::vector<std::string> lines();
  // Lines holding `needle`.
  std::vector<std::string> grep(std::string_view needle);
  void clear();
  // Waits (real time, bounded) until a line holding `needle` has been written.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace halvarine::base
