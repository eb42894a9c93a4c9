// libFuzzer target: the FastCGI reader reads what a pool (or whatever listens on its port) sends.
// Any stream of records must end in a page or a reason, never past 65,536 bytes of output.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/agent/probes/samplesource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // The peer: reads the request, sends the input, and closes.
  std::thread peer([&] {
    char buf[4096];
    (void)::recv(sv[1], buf, sizeof buf, 0);
    size_t off = 0;
    while (off < in.size()) {
      ssize_t n = ::send(sv[1], in.data() + off, in.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  {
    localConn conn(sv[0]);
    auto ctx = halvarine::base::context::background();
    auto f = fcgiGet(ctx, conn, "/status?full", ioClock::now() + std::chrono::seconds(5));
    if (f.page.size() > 65'536 || (f.page.empty() == false && !f.reason.empty())) __builtin_trap();
  }
  ::shutdown(sv[1], SHUT_RDWR);
  peer.join();
  ::close(sv[1]);
  return 0;
}
