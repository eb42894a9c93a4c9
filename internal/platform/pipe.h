// Local named pipes (\\.\pipe\NAME) in byte mode, created with a security descriptor that decides who may open them.
// Stand-in: a Unix-domain socket "pipes/NAME" under the platform root; the peer's SO_PEERCRED uid and groups are
// checked against the descriptor's access list and a refused client's open fails as access denied. Tests set the
// platform root and may dial as another uid with setPeerOverride.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::platform {

// One open pipe end. Reads and writes answer the count or an error (a timeout included).
class PipeConn {
 public:
  explicit PipeConn(int fd) : fd_(fd) {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;
  // Deadline for reads and writes, from now.
  void setDeadline(base::Duration d);
  base::Result<size_t> read(char* buf, size_t n);
  base::Status writeAll(std::string_view data);
  int fd() const { return fd_; }

 private:
  int fd_;
};

const base::Error& errAccessDenied();  // "Access is denied."
const base::Error& errPipeClosed();    // the listener was closed

class PipeListener {
 public:
  // name is "\\.\pipe\NAME"; sddl the pipe's security descriptor.
  static base::Result<std::unique_ptr<PipeListener>> create(std::string_view name, std::string_view sddl,
                                                            size_t inBuffer, size_t outBuffer);
  ~PipeListener();
  // The next client that the descriptor admits; refused clients are answered and dropped here.
  base::Result<std::unique_ptr<PipeConn>> accept();
  // Ends a pending accept; later accepts fail with errPipeClosed.
  void close();

 private:
  PipeListener() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens the client end; fails at once when no such pipe exists or access is denied.
base::Result<std::unique_ptr<PipeConn>> dialPipe(const base::Ctx& ctx, std::string_view name);

// The host path of a pipe's socket.
std::string pipeSocketPath(std::string_view name);

// Tests: the credentials the listener sees for every peer (nullopt: the real ones).
struct PeerCred {
  uid_t uid;
  gid_t gid;
};
void setPeerOverride(std::optional<PeerCred> cred);

}  // namespace halvarine::platform
