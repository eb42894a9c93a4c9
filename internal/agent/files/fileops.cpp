/*
 * Supplies the file operations behind a metadata row: opening, stat and attributes, ownership,
 * bounded reads and building the row itself. openForMeta yields a handle with its final path,
 * statOpen and the descriptor form of fileOwnership read through an open handle, and metaRow joins
 * the outcome with a summary. fileStamp and fileHeadForClass start from a path instead and need no
 * handle from the caller.
 */
#include "internal/agent/files/fileops.h"

#include <unistd.h>

#include <algorithm>

#include <boost/json.hpp>

#include "internal/agent/core/access.h"
#include "internal/mask/fileas.h"
#include "internal/platform/fs.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// A missing identifier gives "", which fileMetadata::json then leaves out. The bytes are kept in a
// local because trusteeOf reads them through a raw pointer.
std::string accountOf(const std::optional<platform::securityId>& sid) {
  if (!sid) return "";
  std::string b = sid->bytes();
  return trusteeOf(reinterpret_cast<const uint8_t*>(b.data()));
}

void fillOwnership(const platform::securityDescriptor& sd, fileMetadata& md) {
  md.owner = accountOf(sd.owner);
  md.group = accountOf(sd.group);
  md.sddl = platform::toSDDL(ownerGroupDacl(sd));
  // Text at the full kSddlMax length may have been cut, so it need not parse as SDDL.
  if (md.sddl.size() > kSddlMax) md.sddl.resize(kSddlMax);
}

}  // namespace

// Clears the SACL's control bits along with the SACL; otherwise the descriptor would still claim
// to have one. It works on its own copy, so the caller's descriptor stays whole.
platform::securityDescriptor ownerGroupDacl(platform::securityDescriptor sd) {
  sd.sacl.reset();
  sd.control &=
      static_cast<uint16_t>(~(platform::kSeSaclPresent | platform::kSeSaclDefaulted | platform::kSeSaclAutoInheritReq |
                              platform::kSeSaclAutoInherited | platform::kSeSaclProtected));
  return sd;
}

// Falls back to an attributes-only open when the refusal was one of permission; other failures end
// here. After a fallback the first error travels with the handle, so the caller can report
// metadata and still say why there is no content. If the fallback fails too, that first error is
// returned, not the later one.
base::Result<metaFile> openForMeta(std::string_view path) {
  auto c = openCanonical(path);
  if (c) return metaFile{std::move(*c), std::nullopt};
  if (!base::isPermission(c.error())) return base::fail(c.error());
  auto fd = platform::openForAttributes(path, true);
  if (!fd) return base::fail(c.error());
  fileHandle h(*fd);
  auto final = finalPathByHandle(h.fd());
  if (!final) return base::fail(c.error());
  return metaFile{canonicalFile{std::move(h), std::move(*final)}, c.error()};
}

base::Result<fileStat> statOpen(int fd) {
  auto st = platform::statHandle(fd);
  if (!st) return base::fail(st.error());
  // Unavailable attributes do not fail the call; fileAttrFlags later returns nothing for them,
  // which keeps "unknown" apart from "not set".
  return fileStat{*st, platform::fileAttributes(fd)};
}

std::string fileType(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISLNK(st.st_mode)) return "symlink";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return "device";
  return "other";
}

std::optional<bj::object> fileAttrFlags(std::string_view, const fileStat& st) {
  if (!st.attributes) return std::nullopt;
  return bj::object{{"encrypted", (*st.attributes & platform::kFileAttributeEncrypted) != 0},
                    {"compressed", (*st.attributes & platform::kFileAttributeCompressed) != 0}};
}

// Empty values are left out, so a file of 0 bytes has no "size" here; metaRow still puts the 0 in
// bytes.
bj::object fileMetadata::json() const {
  bj::object o;
  if (size != 0) o["size"] = size;
  if (!mtime.empty()) o["mtime"] = mtime;
  if (!owner.empty()) o["owner"] = owner;
  if (!group.empty()) o["group"] = group;
  if (!sddl.empty()) o["sddl"] = sddl;
  return o;
}

observedFile metaRow(std::string path, std::string requestedAs, const fileMetadata& md, bj::object summary) {
  observedFile row;
  row.path = std::move(path);
  row.requestedAs = std::move(requestedAs);
  row.status = "ok";
  row.fileClass = "normal";
  row.bytes = md.size;
  row.metadata = md.json();
  row.summary = std::move(summary);
  return row;
}

base::Status fileOwnership(std::string_view path, fileMetadata& md) {
  auto fd = platform::openForAttributes(path, false);
  if (!fd) return base::fail(fd.error());
  fileHandle h(*fd);
  return fileOwnership(h.fd(), md);
}

base::Status fileOwnership(int fd, fileMetadata& md) {
  auto sd = platform::fileSecurityByHandle(fd);
  if (!sd) return base::fail(sd.error());
  fillOwnership(*sd, md);
  return base::ok();
}

std::string fileStamp(std::string_view path, const struct stat&, bool wanted) {
  if (!wanted) return "";
  auto sd = platform::fileSecurity(path);
  // A failure becomes part of the stamp, so losing or regaining access to the descriptor changes
  // it.
  if (!sd) return "err:" + sd.error().text();
  return platform::toSDDL(ownerGroupDacl(*sd));
}

// Returns nothing only when the open fails. A read error is dropped, and the head then holds what
// was read before it.
std::optional<std::string> fileHeadForClass(std::string_view path) {
  auto f = openCanonical(path);
  if (!f) return std::nullopt;
  std::string head;
  (void)readUpTo(f->file.fd(), head, mask::kHeadBytes);
  return head;
}

namespace {
// What a read without a size to go by asks for at first.
constexpr size_t kReadStep = 64 * 1024;
}  // namespace

// Reading less than want is no failure, and after an error buf still holds the bytes read so far.
// For a regular file of 300 bytes and a larger bound, the buffer starts at 301, the first read can
// bring 300, and the next one returns 0 and ends the loop.
base::Status readUpTo(int fd, std::string& buf, size_t want) {
  // The buffer grows with what the file holds, not to the bound: a bound of megabytes over a
  // file of a few hundred bytes would have every read allocate and clear megabytes, which the
  // allocator then keeps. A regular file's size is the first guess (one byte more shows its end
  // at once); a file that grows, or one without a size, doubles the buffer as it fills.
  size_t guess = kReadStep;
  if (auto st = platform::statHandle(fd); st && S_ISREG(st->st_mode) && st->st_size > 0)
    guess = size_t(st->st_size) + 1;
  buf.clear();
  buf.resize(std::min(want, guess));
  size_t got = 0;
  int err = 0;
  while (got < want) {
    // Grows at least to kReadStep, so a small first guess does not lead to many tiny steps: a full
    // 301 bytes go to 65536, then to 131072, but not past want.
    if (got == buf.size()) buf.resize(std::min(want, std::max(got * 2, kReadStep)));
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Saved at once, since the resize below may change errno.
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  if (err != 0) return base::fail(base::Error::sys(err, base::errnoText(err)));
  return base::ok();
}

}  // namespace halvarine::agent
