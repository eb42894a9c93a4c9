// Shared file and text helpers: atomic state-file writes, the guarded open of files that plans
// and tasks name, a capped output buffer for child programs, and decoding of file and console text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace halvarine::agent {

// The cause every refusal of openCanonical and its companions wraps.
const base::Error& errNotRegular();

// Data go to path + ".tmp" (created or truncated with perm), are flushed to disk and moved over
// path. A failed write, flush or close removes the temporary file; a failed move leaves it.
base::Status writeFileAtomic(std::string_view path, std::string_view data, mode_t perm);

// An output sink for one stream of a child program that never keeps more than max bytes and
// never fails the writer. No lock: one writer, read after the child has ended.
struct cappedBuffer {
  std::string buf;
  int64_t max = 0;  // 0 or less keeps nothing
  int64_t dropped = 0;

  // Always answers the chunk's full length.
  base::Result<size_t> Write(std::string_view chunk);
  std::string_view Bytes() const { return buf; }
  bool Cut() const { return dropped > 0; }
};

// An open file descriptor, closed when the handle goes.
class fileHandle {
 public:
  fileHandle() = default;
  explicit fileHandle(int fd) : fd_(fd) {}
  fileHandle(fileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fileHandle& operator=(fileHandle&& o) noexcept;
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() { close(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

struct canonicalFile {
  fileHandle file;
  std::string finalPath;  // Windows form, e.g. "C:\data\x.log" or "\\server\share\x"
  struct stat info {};    // fstat(2) of the handle as openCanonical read it (mode 0 when not)
};

// Opens a regular file or folder for reading (links followed) and answers its final path.
// Device and pipe namespaces and every other kind of file are refused with path errors whose
// cause wraps errNotRegular ("open <path>: not a regular file: fifo").
base::Result<canonicalFile> openCanonical(std::string_view path);
base::Result<std::string> canonicalPath(std::string_view path);
// At most limit bytes from the start. On a read error the bytes read so far go to *partial.
base::Result<std::string> readRegular(std::string_view path, int64_t limit, std::string* partial = nullptr);
// The final path of an open handle: drive-letter form, or "\\server\share\..." for a share.
base::Result<std::string> finalPathByHandle(int fd);
bool devicePath(std::string_view path);
base::Status statSpecial(std::string_view path);
base::Status refuseSpecial(std::string_view path, mode_t mode);

// The encoding names decodeText answers.
inline constexpr std::string_view kEncUTF8BOM = "utf-8-bom", kEncUTF16LE = "utf-16le", kEncUTF16BE = "utf-16be",
                                  kEncUTF8 = "utf-8", kEncBytes = "bytes";

struct decodedText {
  std::string text;
  std::string_view encoding;
};

enum class byteOrder { little, big };

// Names the encoding of file content and decodes it (BOMs, then a zero-byte count over the first
// 4096 bytes, then UTF-8 or raw bytes). Never fails.
decodedText decodeText(std::string_view data);
// The same, taking the bytes over (no copy of them unless they are UTF-16).
decodedText decodeText(std::string&& data);
// The encoding decodeText gives a text that begins with head, where its byte-order mark or the
// zero bytes of its first 4 KiB decide it; kEncUTF8 otherwise (kEncBytes if the whole text turns
// out not to be valid UTF-8).
std::string_view textEncoding(std::string_view head);
// UTF-16 in the given order to UTF-8; a last odd byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16Text(std::string_view data, byteOrder order);
// The output of a child program as text: decodeText, else the console code page, else the
// bytes with each invalid run replaced by U+FFFD.
std::string consoleText(std::string_view data);
// The console output code page, or the OEM code page when there is no console.
uint32_t consoleCodePage();
std::optional<std::string> decodeConsoleBytes(std::string_view data);
// nullopt when the conversion fails or yields nothing; the empty data give "".
std::optional<std::string> decodeCodePage(uint32_t codePage, std::string_view data);
// At most limit bytes cut at a whole UTF-8 prefix, followed by "…" when cut.
std::string boundText(std::string_view text, size_t limit);

}  // namespace halvarine::agent
