// The file functions that the file sensors share: the open for metadata (content, else
// attributes only), the type word of a file's status, its encryption and compression flags, its
// ownership and descriptor, the security stamp that change polling compares, and the head by
// which the masking engine classifies a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/error.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

inline constexpr size_t kSddlMax = 8192;

// A file's status, with the Windows attributes of the handle it was read from (none when it was
// read by name).
struct fileStat {
  struct stat st {};
  std::optional<uint32_t> attributes;
};

// What openForMeta opened: the file and its final path, and the reason its content cannot be
// read when only its attributes could be opened.
struct metaFile {
  canonicalFile file;
  std::optional<base::Error> contentErr;
};
// openCanonical, and after a permission error an open for read-control and attributes only.
base::Result<metaFile> openForMeta(std::string_view path);

// The status of an open handle with its attributes.
base::Result<fileStat> statOpen(int fd);

// "dir", "file", "symlink", "socket", "fifo", "device" or "other".
std::string fileType(const struct stat& st);
// {encrypted, compressed} from the attributes; none when the status carries none.
std::optional<boost::json::object> fileAttrFlags(std::string_view path, const fileStat& st);

// The metadata of an observed file; written in this member order, empty members left out.
struct fileMetadata {
  int64_t size = 0;
  std::string mtime;
  std::string owner;
  std::string group;
  std::string sddl;
  boost::json::object json() const;
};
// The row of an object reported with its metadata: status "ok", class "normal" (a digest may say
// another), the metadata's size as its bytes.
observedFile metaRow(std::string path, std::string requestedAs, const fileMetadata& md, boost::json::object summary);

// The descriptor without its system list, as owner, group and DACL (security information 7) are
// asked for.
platform::securityDescriptor ownerGroupDacl(platform::securityDescriptor sd);

// Owner, group and the descriptor's SDDL (owner, group, DACL; cut at kSddlMax bytes) of the entry
// the path names (a link itself, not its target), or through an open handle; on failure the
// metadata is left as it was.
base::Status fileOwnership(std::string_view path, fileMetadata& md);
base::Status fileOwnership(int fd, fileMetadata& md);
// Empty unless wanted; then the SDDL of owner, group and DACL read by name, uncut, or "err:" and
// the error text.
std::string fileStamp(std::string_view path, const struct stat& st, bool wanted);
// The first bytes of the file by which the masking engine classifies it (mask::kHeadBytes, fewer
// when it is shorter); none when it cannot be opened.
std::optional<std::string> fileHeadForClass(std::string_view path);
// Reads until `want` bytes are in buf or the file ends; the error of a read that failed (buf
// then holds what was read before).
base::Status readUpTo(int fd, std::string& buf, size_t want);

}  // namespace halvarine::agent
