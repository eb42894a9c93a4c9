// The few calls of base that differ between the two targets, Linux and Windows, each with one
// implementation per platform (sys_posix.cpp, sys_windows.cpp; files_posix.cpp and
// files_windows.cpp hold the durable writer and the bounded reader). Nothing else in the tree asks
// which system it is built for: code that would goes behind a function here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvarine::base::sys {

// Hands p to the calling thread: destroy(p) runs when the thread ends, after the objects handed
// over later (base::perThread is the way to use it).
void ownByThread(void* p, void (*destroy)(void*));

// Standard input and output carry bytes as they are, without the line-end translation the
// Windows run time applies to them by default.
void binaryStandardStreams();

// The system's text for an errno value, as strerror words it; "unknown error" when it has none.
std::string errnoDescription(int errnum);

// A descriptor that appends to the host path, created owner-only where the system has file modes
// and emptied first when truncate is set; -1 with errno set when it cannot be opened. Bytes are
// written as they are (no line-end translation).
int openAppend(const std::string& path, bool truncate);

// Moves from to to, replacing a file there; 0 or the errno of the failure.
int moveReplace(const std::string& from, const std::string& to);

// Makes the descriptor the process's standard error (descriptor 2).
void redirectStandardError(int fd);

// The offset of local time from UTC at the Unix time sec, in seconds east of UTC; 0 when the
// system cannot say.
int localOffset(int64_t sec);

// Sets the TZ variable (absent: removes it) and makes the run time read the local zone again.
void setZoneVariable(const std::optional<std::string>& tz);

// A new, empty folder under the system's temporary folder, its name starting with prefix; empty
// when none could be made (errno set).
std::string makeTempFolder(std::string_view prefix);

// The permission bits of the file; absent where the system has none (or the file cannot be read).
std::optional<unsigned> fileMode(const std::string& path);

// Sets the permission bits of the file where the system has them (elsewhere nothing to do); false
// on a failure.
bool setFileMode(const std::string& path, unsigned mode);

}  // namespace halvarine::base::sys
