#include "internal/agent/core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/codepage.h"
#include "internal/platform/fs.h"
#include "internal/platform/fsopen.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace {

// "open <path>: not a regular file: <word>", the cause wrapping errNotRegular.
base::Error refusal(std::string_view path, std::string_view word) {
  return base::Error::path("open", path,
                           base::Error(errNotRegular().text() + ": " + std::string(word), errNotRegular()));
}

}  // namespace

const base::Error& errNotRegular() {
  static const base::Error e("not a regular file");
  return e;
}

fileHandle& fileHandle::operator=(fileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void fileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status writeFileAtomic(std::string_view path, std::string_view data, mode_t perm) {
  auto host = platform::volumes().toHost(path);
  if (!host) return base::fail(base::Error::path("open", std::string(path) + ".tmp", ENOENT));
  return base::writeDurable(*host, data, base::writeMode::flushedMove, perm, path);
}

base::Result<size_t> cappedBuffer::Write(std::string_view chunk) {
  int64_t room = max - static_cast<int64_t>(buf.size());
  int64_t n = static_cast<int64_t>(chunk.size());
  if (room <= 0) {
    dropped += n;
  } else if (room < n) {
    buf.append(chunk.substr(0, static_cast<size_t>(room)));
    dropped += n - room;
  } else {
    buf.append(chunk);
  }
  return chunk.size();
}

bool devicePath(std::string_view path) { return platform::isDevicePath(path); }

base::Status refuseSpecial(std::string_view path, mode_t mode) {
  std::string_view word;
  if (S_ISREG(mode) || S_ISDIR(mode)) return base::ok();
  if (S_ISFIFO(mode))
    word = "fifo";
  else if (S_ISSOCK(mode))
    word = "socket";
  else if (S_ISCHR(mode))
    word = "char device";
  else if (S_ISBLK(mode))
    word = "block device";
  else if (S_ISLNK(mode))
    word = "symlink";
  else
    word = "irregular file";
  return base::fail(refusal(path, word));
}

base::Status statSpecial(std::string_view path) {
  auto st = platform::statPath(path, true);
  if (!st) return base::ok();  // the open reports its own error
  return refuseSpecial(path, st->st_mode);
}

base::Result<std::string> finalPathByHandle(int fd) {
  std::vector<char16_t> buf(260);
  uint32_t n = 0;
  while (true) {
    auto r = platform::getFinalPathNameByHandle(fd, buf.data(), static_cast<uint32_t>(buf.size()));
    if (!r) return base::fail(r.error());
    n = *r;
    if (n < buf.size()) break;
    buf.assign(static_cast<size_t>(n) + 1, u'\0');
  }
  std::string p = base::fromUTF16(std::u16string_view(buf.data(), n));
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (p.starts_with("\\\\?\\")) return p.substr(4);
  return p;
}

namespace {

// What finalPathByHandle makes of the real final-path query's answer for a handle whose Windows
// path is win: the query's "\\?\" form through UTF-16 and back, the prefix taken off again.
std::string finalFormOf(const std::string& win) {
  // Valid UTF-8 comes back from UTF-16 as it went.
  if (base::validUTF8(win)) return win;
  const std::string full = win.starts_with("\\\\") ? "\\\\?\\UNC\\" + win.substr(2) : "\\\\?\\" + win;
  std::string p = base::fromUTF16(base::toUTF16(full));
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (p.starts_with("\\\\?\\")) return p.substr(4);
  return p;
}

}  // namespace

base::Result<canonicalFile> openCanonical(std::string_view path) {
  if (devicePath(path)) return base::fail(refusal(path, "device or pipe"));
  // One mapping of the path serves the refusal of special files before the open and the open;
  // the Windows path that the open's access check read is the final path.
  std::string handleWin;
  auto fd = platform::openFileChecked(
      path, O_RDONLY, [&](const struct stat& st) { return refuseSpecial(path, st.st_mode); }, handleWin);
  if (!fd) return base::fail(fd.error());
  fileHandle file(*fd);
  auto st = platform::statHandle(file.fd());
  if (!st) return base::fail(st.error());
  if (auto s = refuseSpecial(path, st->st_mode); !s) return base::fail(s.error());
  if (!handleWin.empty() && !platform::finalPathQuerySet())
    return canonicalFile{std::move(file), finalFormOf(handleWin), *st};
  auto final = finalPathByHandle(file.fd());
  if (!final) return base::fail(final.error());
  return canonicalFile{std::move(file), std::move(*final), *st};
}

base::Result<std::string> canonicalPath(std::string_view path) {
  auto f = openCanonical(path);
  if (!f) return base::fail(f.error());
  return std::move(f->finalPath);
}

base::Result<std::string> readRegular(std::string_view path, int64_t limit, std::string* partial) {
  auto f = openCanonical(path);
  if (!f) return base::fail(f.error());
  std::string out;
  char chunk[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - static_cast<int64_t>(out.size()), sizeof chunk));
    ssize_t n = ::read(f->file.fd(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (partial) *partial = std::move(out);
      return base::fail(base::Error::path("read", path, e));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

std::string utf16Text(std::string_view data, byteOrder order) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
    units.push_back(static_cast<char16_t>(order == byteOrder::little ? (a | b << 8) : (a << 8 | b)));
  }
  return base::fromUTF16(units);
}

namespace {
// The encoding of a text by its byte-order mark or, without one, by where its zero bytes stand in
// its first 4 KiB; the mark's length. Without a mark or UTF-16's zero bytes: UTF-8 (kEncUTF8,
// which decodeText turns into kEncBytes when the bytes are not valid UTF-8).
std::pair<std::string_view, size_t> markedEncoding(std::string_view data) {
  if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") return {kEncUTF8BOM, 3};
  if (data.size() >= 2 && data.substr(0, 2) == "\xFF\xFE") return {kEncUTF16LE, 2};
  if (data.size() >= 2 && data.substr(0, 2) == "\xFE\xFF") return {kEncUTF16BE, 2};
  if (data.size() >= 4 && data.find('\0') != std::string_view::npos) {
    size_t n = std::min<size_t>(data.size() & ~size_t{1}, 4096);
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\0') ++(i % 2 == 0 ? even : odd);
    }
    size_t pairs = n / 2;
    if (2 * odd >= pairs && odd >= 16 * even) return {kEncUTF16LE, 0};
    if (2 * even >= pairs && even >= 16 * odd) return {kEncUTF16BE, 0};
  }
  return {kEncUTF8, 0};
}
}  // namespace

std::string_view textEncoding(std::string_view head) { return markedEncoding(head).first; }

decodedText decodeText(std::string_view data) {
  auto [enc, mark] = markedEncoding(data);
  if (enc == kEncUTF16LE) return {utf16Text(data.substr(mark), byteOrder::little), enc};
  if (enc == kEncUTF16BE) return {utf16Text(data.substr(mark), byteOrder::big), enc};
  if (enc == kEncUTF8BOM) return {std::string(data.substr(mark)), enc};
  return {std::string(data), base::validUTF8(data) ? kEncUTF8 : kEncBytes};
}

decodedText decodeText(std::string&& data) {
  auto [enc, mark] = markedEncoding(data);
  if (enc == kEncUTF16LE || enc == kEncUTF16BE) return decodeText(std::string_view(data));
  // The bytes are the text: they move, and a file's content is never held twice.
  if (enc == kEncUTF8 && !base::validUTF8(data)) enc = kEncBytes;
  data.erase(0, mark);
  return {std::move(data), enc};
}

uint32_t consoleCodePage() {
  uint32_t cp = platform::consoleOutputCP();
  return cp != 0 ? cp : platform::oemCP();
}

std::optional<std::string> decodeCodePage(uint32_t codePage, std::string_view data) {
  if (data.empty()) return std::string();
  int n = platform::multiByteToWideChar(codePage, data, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::vector<char16_t> w(static_cast<size_t>(n));
  int m = platform::multiByteToWideChar(codePage, data, w.data(), n);
  if (m <= 0) return std::nullopt;
  return base::fromUTF16(std::u16string_view(w.data(), static_cast<size_t>(m)));
}

std::optional<std::string> decodeConsoleBytes(std::string_view data) { return decodeCodePage(consoleCodePage(), data); }

std::string consoleText(std::string_view data) {
  decodedText d = decodeText(data);
  if (d.encoding != kEncBytes) return std::move(d.text);
  if (auto t = decodeConsoleBytes(data)) return std::move(*t);
  return base::toValidUTF8(data);
}

std::string boundText(std::string_view text, size_t limit) {
  if (limit >= text.size()) return std::string(text);
  // The longest prefix of at most limit bytes that is valid UTF-8 throughout: it ends at the
  // first invalid sequence or at the first character that would cross the limit.
  size_t k = 0;
  while (k < limit) {
    auto [r, w] = base::decodeRune(text, k);
    if ((r == 0xFFFD && w == 1) || k + w > limit) break;
    k += w;
  }
  return std::string(text.substr(0, k)) + "\u2026";
}

}  // namespace halvarine::agent
