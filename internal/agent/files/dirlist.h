// The folder listing of a "file_meta" item whose source lists: for each folder it names, one page
// of entry names in byte order after the centre's cursor, each with its metadata, so that the
// centre walks a large folder page by page. A folder is read a batch of names at a time with
// bounded memory, and never past the scan bound; a listing that runs out of time reports what it
// gathered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr size_t kListBatchNames = 1024;
inline constexpr int64_t kListScanBound = 200'000;

// "outside the publisher's roots": a folder outside the grant, or replaced between its two opens.
const base::Error& errOutsideRoots();

// One folder reached by a listing.
struct dirListing {
  std::string path;       // the final path once known, else the matched path
  std::string after;      // the cursor, as given
  std::string nextAfter;  // the last name returned when the page is incomplete
  bool complete = false;
  int64_t scanned = 0;
  int64_t returned = 0;
  std::string status = "ok";
  std::string reasonCode;
  boost::json::object json() const;
};

struct dirPage {
  std::vector<std::string> names;  // sorted in byte order
  std::string finalPath;           // empty when the open failed
  std::optional<base::Error> err;
};

// One page of the folder after the cursor, at most pageSize names; fills scanned, complete and
// next_after of the listing. grant is the publisher's (none: no path is admitted).
dirPage listDir(const base::context& ctx, const std::string& path, const std::string& cursor, int64_t pageSize,
                dirListing& listing, const grant::Grant* grant);

// One run of a listing item: one observation.
void runDirList(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants);

}  // namespace halvarine::agent
