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
class pipeConn {
 public:
  explicit pipeConn(int fd) : fd_(fd) {}
  ~pipeConn();
  pipeConn(const pipeConn&) = delete;
  pipeConn& operator=(const pipeConn&) = delete;
  // Deadline for reads and writes, from now.
  void setDeadline(base::duration d);
  base::Result<size_t> read(char* buf, size_t n);
  base::Status writeAll(std::string_view data);
  int fd() const { return fd_; }

 private:
  int fd_;
};

const base::Error& errAccessDenied();  // "Access is denied."
const base::Error& errPipeClosed();    // the listener was closed

class pipeListener {
 public:
  // name is "\\.\pipe\NAME"; sddl the pipe's security descriptor.
  static base::Result<std::unique_ptr<pipeListener>> create(std::string_view name, std::string_view sddl,
                                                            size_t inBuffer, size_t outBuffer);
  ~pipeListener();
  // The next client that the descriptor admits; refused clients are answered and dropped here.
  base::Result<std::unique_ptr<pipeConn>> accept();
  // Ends a pending accept; later accepts fail with errPipeClosed.
  void close();

 private:
  pipeListener() = default;
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Opens the client end; fails at once when no such pipe exists or access is denied.
base::Result<std::unique_ptr<pipeConn>> dialPipe(const base::context& ctx, std::string_view name);

// The host path of a pipe's socket (through this process's handle on the pipes folder when the
// whole path would not fit a Unix-domain socket's with room for a suffix).
std::string pipeSocketPath(std::string_view name);

// Tests: the credentials the listener sees for every peer (nullopt: the real ones).
struct peerCred {
  uid_t uid;
  gid_t gid;
};
void setPeerOverride(std::optional<peerCred> cred);

}  // namespace halvarine::platform
