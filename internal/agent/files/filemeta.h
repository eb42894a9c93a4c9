// The "file_meta" item: what each file or folder an item names is, without its content (size,
// time, owner, group, descriptor, type, flags, link target, a content digest and, for
// certificate, key and keystore files, a secret-free summary), in one observation per run; or,
// when its source lists, one page of entries of each folder it names (dirlist.h).
#pragma once

#include <cstdint>

#include "internal/agent/files/digest.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr int64_t kFileCapDefault = 256;
inline constexpr int64_t kFileCapMost = 5000;
inline constexpr int64_t kDigestCapDefault = 1'048'576;
// A certificate summary reads one byte past what it examines, to say the file was cut.
inline constexpr int64_t kCertReadMax = 2'097'153;

// The rows (or names per folder) a run reports: the source's max_files in 1..5000, else 256,
// lowered to the grant's max_files_per_source when that is smaller.
int64_t fileCapOf(const planItem& item, const grant::Set& grants);

// One run of a "file_meta" item; a listing item goes to runDirList. The context bounds only a
// listing: a metadata run always goes to its end.
void runFileMeta(fileHost& host, contentDigests& digests, const base::context& ctx, const planItem& item,
                 const grant::Set& grants);

}  // namespace halvarine::agent
