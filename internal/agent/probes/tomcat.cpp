/*
 * Reads one properties entry out of a jar on disk and turns it into the outcome of a probe run.
 * The reader opens the path, asks the caller's predicate about the final path, and checks type and
 * size before libzip gets the file. It then searches the entry names and reads the match into a
 * bounded buffer. Each failed step becomes a reason code with a text, which the run function
 * reports as an error; a success is recorded for its revision, parsed and masked.
 */
#include "internal/agent/probes/tomcat.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/probes/parsers.h"
#include "internal/agent/probes/runner.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

std::unexpected<tomcatRefusal> refuse(std::string reason, std::string text) {
  return std::unexpected(tomcatRefusal{std::move(reason), base::Error(std::move(text))});
}

std::string zipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

// zip_discard frees the archive without writing anything back and closes the descriptor libzip was
// given.
struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { (void)zip_fclose(f); }
};

}  // namespace

std::expected<tomcatServerInfo, tomcatRefusal> readTomcatServerInfo(
    std::string_view path, const std::function<bool(std::string_view)>& allowed) {
  auto f = openCanonical(path);
  if (!f) {
    return refuse(base::isNotExist(f.error()) ? "not_found" : "source_unreadable",
                  fmt::format("{}: {}", path, f.error().text()));
  }
  const std::string& fin = f->finalPath;
  // The predicate is asked about the final path, which can differ from the requested one, and
  // before anything is read from the file.
  if (!allowed(fin)) return refuse("permission_boundary", fin + " is outside the publisher's roots");
  struct stat st {};
  // fstat on the open descriptor describes the very file that is read below, even if the path is
  // replaced meanwhile.
  if (::fstat(f->file.fd(), &st) != 0) {
    return refuse("source_unreadable", fmt::format("{}: {}", fin, base::errnoText(errno)));
  }
  // A jar of exactly 67,108,864 bytes still passes.
  if (!S_ISREG(st.st_mode) || st.st_size > kMostJarBytes) {
    return refuse("source_unreadable", fmt::format("{}: not a regular file of at most {} bytes", fin, kMostJarBytes));
  }
  // libzip owns the descriptor it is given; the open file stays ours and closes with f.
  int fd = ::dup(f->file.fd());
  if (fd < 0) return refuse("source_unreadable", fmt::format("{}: {}", fin, base::errnoText(errno)));
  int zerr = 0;
  std::unique_ptr<zip_t, zipCloser> za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
  // When zip_fdopen fails, the duplicate still belongs to the caller and would leak without the
  // close.
  if (!za) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zipErrorText(&e);
    zip_error_fini(&e);
    return refuse("source_unreadable", fmt::format("{}: not a zip archive: {}", fin, why));
  }
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  zip_int64_t found = -1;
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw names are compared byte for byte, so case matters. A null name is skipped and the first
    // match wins.
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && std::string_view(name) == kServerInfoEntry) {
      found = i;
      break;
    }
  }
  if (found < 0) return refuse("not_found", fmt::format("{} has no {}", fin, kServerInfoEntry));
  // Declared after za and so destroyed before it: the entry must be closed while its archive still
  // exists.
  std::unique_ptr<zip_file_t, zipFileCloser> entry(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(found), 0));
  if (!entry) {
    return refuse("source_unreadable",
                  fmt::format("{}!{}: {}", fin, kServerInfoEntry, zipErrorText(zip_get_error(za.get()))));
  }
  // One byte past the bound tells an entry that is too large, whatever its header says.
  std::string content(kMostServerInfoBytes + 1, '\0');
  size_t got = 0;
  // zip_fread may return fewer bytes than asked for, so the loop runs until the end or a full
  // buffer. An entry of 65,536 bytes ends with got at 65,536 and passes; one of 65,537 fills the
  // buffer and is refused.
  while (got < content.size()) {
    zip_int64_t r = zip_fread(entry.get(), content.data() + got, content.size() - got);
    if (r < 0) {
      return refuse("source_unreadable",
                    fmt::format("{}!{}: {}", fin, kServerInfoEntry, zipErrorText(zip_file_get_error(entry.get()))));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > static_cast<size_t>(kMostServerInfoBytes)) {
    return refuse("source_unreadable",
                  fmt::format("{}!{}: larger than {} bytes", fin, kServerInfoEntry, kMostServerInfoBytes));
  }
  content.resize(got);
  // Replacing invalid bytes can lengthen the text, so it may exceed the bound that was checked on
  // the raw bytes.
  return tomcatServerInfo{base::toValidUTF8(content), fin};
}

void runTomcatServerInfo(probeRun& run) {
  std::string path;
  // Without a source or a string parameter the path stays empty and goes to the reader like any
  // other.
  if (auto p = run.item.source ? run.item.source->params.if_contains("path") : nullptr; p && p->is_string()) {
    path = std::string(p->get_string());
  }
  const grant::Grant* g = run.grants.find(run.item.publisher);
  // A publisher without a grant gives a null g, which refuses whatever path is asked about.
  auto r = readTomcatServerInfo(path, [g](std::string_view fin) { return g && g->WithinRoots(fin); });
  if (!r) {
    run.b.errorf(r.error().err.text());
    run.finishProbe("error", r.error().reason, std::nullopt);
    return;
  }
  run.host.log().info("probe reads tomcat server info", {{"item", run.item.id}, {"path", r->finalPath}});
  // The raw text goes to recordOutput, while the data carries only the masked rows.
  auto [revision, changedAt] = run.recordOutput(r->text);
  boost::json::object data{{"exit_code", 0},
                           {"revision", revision},
                           {"path", r->finalPath},
                           {"changed_at", changedAt},
                           {"rows", maskProbeRows(run.b, parseProperties(r->text))}};
  run.finishProbe("ok", "", std::move(data));
}

}  // namespace halvarine::agent
