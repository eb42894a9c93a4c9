// c05tool: the agent's canonical JSON and signing inputs from the command line, so that the
// Python tests and the test centre can hold them against their own implementation.
//
//   c05tool canonical                  stdin: one document; stdout: its canonical JSON
//   c05tool document-input TAG         stdin: a signed document; stdout: its signing input
//                                      (top-level "signature" removed) under TAG
//   c05tool enroll-input CHALLENGE     stdin: the enrolment core; stdout: its signing input
//                                      under "kyvorb.enroll.v1" with the challenge (base64url,
//                                      no padding, 32 bytes)
//   c05tool keyid                      stdin: DER public key; stdout: key id and "\n"
//   c05tool verify PUBKEY_B64 SIG_B64  stdin: the message; stdout: "true\n" or "false\n";
//                                      PUBKEY_B64 is the raw key in standard base64, SIG_B64
//                                      is passed on as it stands
//   c05tool canonical-batch            stdin: records "<decimal length>\n<document bytes>";
//                                      stdout, per record in order: "ok <n>\n<canonical>\n"
//                                      or "error <n>\n<error text>\n" (n = payload length)
//
// Outputs are raw bytes without a trailing newline unless said above. A refused document
// (single mode) prints the error text and "\n" on stderr and exits 1; a usage error or a
// malformed batch exits 2. verify answers false with exit 0.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace c05 = halvarine::c05;

namespace {

std::string readAll(std::FILE* f) {
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

int usage() {
  std::fputs(
      "usage: c05tool canonical | document-input TAG | enroll-input CHALLENGE | keyid |\n"
      "               verify PUBKEY_B64 SIG_B64 | canonical-batch\n",
      stderr);
  return 2;
}

int emit(const halvarine::base::Result<std::string>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  put(*r);
  return 0;
}

int batch() {
  const std::string in = readAll(stdin);
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos || nl == pos || nl - pos > 12) {
      std::fputs("c05tool: malformed batch record header\n", stderr);
      return 2;
    }
    size_t len = 0;
    for (size_t i = pos; i < nl; ++i) {
      if (in[i] < '0' || in[i] > '9') {
        std::fputs("c05tool: malformed batch record header\n", stderr);
        return 2;
      }
      len = len * 10 + static_cast<size_t>(in[i] - '0');
    }
    if (len > in.size() - nl - 1) {
      std::fputs("c05tool: batch record cut short\n", stderr);
      return 2;
    }
    std::string_view doc(in.data() + nl + 1, len);
    pos = nl + 1 + len;
    auto v = c05::Decode(doc);
    auto r = v ? c05::Canonical(*v) : halvarine::base::Result<std::string>(std::unexpected(v.error()));
    const std::string& payload = r ? *r : r.error().text();
    out += r ? "ok " : "error ";
    out += std::to_string(payload.size());
    out += '\n';
    out += payload;
    out += '\n';
  }
  put(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "canonical" && argc == 2) {
    auto v = c05::Decode(readAll(stdin));
    if (!v) return emit(std::unexpected(v.error()));
    return emit(c05::Canonical(*v));
  }
  if (cmd == "document-input" && argc == 3) return emit(c05::DocumentInput(argv[2], readAll(stdin)));
  if (cmd == "enroll-input" && argc == 3) return emit(c05::EnrollInput(readAll(stdin), argv[2]));
  if (cmd == "keyid" && argc == 2) {
    put(c05::KeyID(readAll(stdin)) + "\n");
    return 0;
  }
  if (cmd == "verify" && argc == 4) {
    auto pub = halvarine::base::decodeBase64Std(argv[2]);
    if (!pub) {
      std::fputs("c05tool: PUBKEY_B64 is not standard base64\n", stderr);
      return 2;
    }
    put(c05::VerifyEd25519(*pub, readAll(stdin), argv[3]) ? "true\n" : "false\n");
    return 0;
  }
  if (cmd == "canonical-batch" && argc == 2) return batch();
  return usage();
}
