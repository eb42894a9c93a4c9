/*
 * Finds version information in two stages: peImage goes from the headers through the section table
 * and the resource tree to the raw resource, and VerQueryValue then walks the nodes inside it.
 * Files and in-memory images share the first stage through an imageReader. Steps that meet an
 * inconsistency give none, and peVersionResource turns that into errNoVersionResource. loadHeaders
 * must succeed before versionResource is called, since it fills in the resource address and the
 * sections.
 */
#include "internal/platform/fileversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::platform {

namespace {

constexpr uint16_t kRTVersion = 16;
// VS_VERSIONINFO's length is a 16-bit field; a larger resource is not one.
constexpr uint32_t kMaxVersionResource = 0xFFFF;
// Keeps the section table to at most 96 * 40 = 3840 bytes.
constexpr uint16_t kMaxSections = 96;

struct section {
  uint32_t va = 0, virtualSize = 0, rawSize = 0, rawPointer = 0;
};

class peImage {
 public:
  peImage(uint64_t size, const imageReader& readAt) : size_(size), readAt_(readAt) {}

  std::optional<std::string> read(uint64_t offset, uint32_t length) const {
    // Written as a subtraction because offset + length could wrap around; the first test makes
    // sure size_ - offset does not.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    auto b = readAt_(offset, length);
    if (!b || b->size() != length) return std::nullopt;
    return b;
  }

  bool loadHeaders() {
    auto dos = read(0, 64);
    if (!dos || dos->substr(0, 2) != "MZ") return false;
    uint32_t pe = base::le32(*dos, 0x3C);
    // Four bytes of signature and the 20-byte COFF header.
    auto coff = read(pe, 24);
    if (!coff || coff->substr(0, 4) != std::string_view("PE\0\0", 4)) return false;
    uint16_t sections = base::le16(*coff, 6), optSize = base::le16(*coff, 20);
    if (sections > kMaxSections) return false;
    // Widened first, so a header offset near the 32-bit limit cannot wrap to a small one.
    uint64_t opt = uint64_t(pe) + 24;
    auto optional = read(opt, optSize);
    if (!optional || optSize < 2) return false;
    size_t countAt = 0, dirsAt = 0;
    // The magic tells PE32 from PE32+, whose wider fields move the directory count and the
    // directories by 16 bytes.
    switch (base::le16(*optional, 0)) {
      case 0x10B:
        countAt = 92, dirsAt = 96;
        break;
      case 0x20B:
        countAt = 108, dirsAt = 112;
        break;
      default:
        return false;
    }
    // The resource directory is entry 2 and each entry takes 8 bytes: offset 112 for PE32, 128 for
    // PE32+.
    const size_t resourceDir = dirsAt + 2 * 8;
    // The size test comes first: it also puts the count field inside the bytes that were read.
    if (optSize < resourceDir + 8 || base::le32(*optional, countAt) <= 2) return false;
    resourceRVA_ = base::le32(*optional, resourceDir);
    if (resourceRVA_ == 0 || base::le32(*optional, resourceDir + 4) == 0) return false;
    // The sections follow the optional header at its stated size, which may be larger than the
    // part used here.
    auto table = read(opt + optSize, uint32_t(sections) * 40);
    if (!table) return false;
    for (uint16_t i = 0; i < sections; ++i) {
      size_t at = size_t(i) * 40;
      // Read in the order of section's members, not of the file: the address at 12 comes before
      // the virtual size at 8.
      sections_.push_back({base::le32(*table, at + 12), base::le32(*table, at + 8), base::le32(*table, at + 16),
                           base::le32(*table, at + 20)});
    }
    return true;
  }

  // The file offset of length bytes at rva, all inside one section's raw data.
  std::optional<uint64_t> offsetOf(uint64_t rva, uint32_t length) const {
    for (const auto& s : sections_) {
      if (rva < s.va || rva - s.va >= std::max(s.virtualSize, s.rawSize)) continue;
      uint64_t into = rva - s.va;
      // Bytes past the raw size exist only in a loaded image, not in the file. With a raw size of
      // 0x200, 16 bytes at 0x1F8 would end at 0x208 and are refused.
      if (into + length > s.rawSize) return std::nullopt;
      return uint64_t(s.rawPointer) + into;
    }
    return std::nullopt;
  }
  std::optional<std::string> readRVA(uint64_t rva, uint32_t length) const {
    auto off = offsetOf(rva, length);
    if (!off) return std::nullopt;
    return read(*off, length);
  }

  // The entry of a resource directory at `dir` (an offset into the resource section) whose id
  // is `id`, or the first entry when id is none: (is a subdirectory, offset).
  std::optional<std::pair<bool, uint32_t>> entry(uint32_t dir, std::optional<uint16_t> id) const {
    auto head = readRVA(uint64_t(resourceRVA_) + dir, 16);
    if (!head) return std::nullopt;
    // Named and numbered entries are counted separately and stored one after the other. Two 16-bit
    // counts times 8 stay well within 32 bits.
    uint32_t count = uint32_t(base::le16(*head, 12)) + base::le16(*head, 14);
    if (count == 0) return std::nullopt;
    auto entries = readRVA(uint64_t(resourceRVA_) + dir + 16, count * 8);
    if (!entries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t name = base::le32(*entries, i * 8), off = base::le32(*entries, i * 8 + 4);
      // The high bit marks an entry named by a string, which cannot match a number.
      if (id && ((name & 0x80000000u) || name != *id)) continue;
      // The high bit of the offset marks a subdirectory: 0x80000018 gives {true, 0x18}.
      return std::pair{(off & 0x80000000u) != 0, off & 0x7FFFFFFFu};
    }
    return std::nullopt;
  }

  // The tree has three levels: type, name and language. The first two must lead to subdirectories
  // and the third to a data entry; the first name and the first language are taken.
  std::optional<std::string> versionResource() const {
    auto type = entry(0, kRTVersion);
    if (!type || !type->first) return std::nullopt;
    auto name = entry(type->second, std::nullopt);
    if (!name || !name->first) return std::nullopt;
    auto lang = entry(name->second, std::nullopt);
    if (!lang || lang->first) return std::nullopt;
    auto data = readRVA(uint64_t(resourceRVA_) + lang->second, 16);
    if (!data) return std::nullopt;
    uint32_t rva = base::le32(*data, 0), size = base::le32(*data, 4);
    if (size == 0 || size > kMaxVersionResource) return std::nullopt;
    // The data entry holds an address relative to the image, so resourceRVA_ is not added here as
    // it is for directory offsets.
    return readRVA(rva, size);
  }

 private:
  uint64_t size_;
  // A reference, so the reader has to outlive this object; peVersionResource uses both within one
  // call.
  const imageReader& readAt_;
  uint32_t resourceRVA_ = 0;
  std::vector<section> sections_;
};

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// One node of the version information: key, value and the span of its children.
struct verNode {
  std::u16string key;
  size_t valueAt = 0, valueLen = 0;
  bool text = false;
  size_t childrenAt = 0, end = 0;
};

// A node starts with three 16-bit fields, length, value length and type, then a zero-ended key.
// Padding is counted from the start of b, so b must begin at the root. limit is the parent's end
// and must not exceed b's size.
std::optional<verNode> nodeAt(std::string_view b, size_t at, size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  size_t len = base::le16(b, at);
  // The minimum of 6 also guarantees that a walk over siblings moves forward.
  if (len < 6 || at + len > limit) return std::nullopt;
  verNode n;
  n.end = at + len;
  size_t valueUnits = base::le16(b, at + 2);
  n.text = base::le16(b, at + 4) == 1;
  size_t k = at + 6;
  for (;; k += 2) {
    if (k + 2 > n.end) return std::nullopt;
    char16_t c = base::le16(b, k);
    if (c == 0) break;
    n.key.push_back(c);
  }
  n.valueAt = std::min(align4(k + 2), n.end);
  // Text values count UTF-16 units and binary ones count bytes: a text length of 5 means 10 bytes.
  // A value that claims more than the node holds is cut at its end.
  n.valueLen = std::min(n.text ? valueUnits * 2 : valueUnits, n.end - n.valueAt);
  n.childrenAt = std::min(align4(n.valueAt + n.valueLen), n.end);
  return n;
}

// Folds ASCII letters only; other characters must match exactly.
bool keyIs(const std::u16string& key, std::string_view name) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  std::u16string want = base::toUTF16(name);
  return std::ranges::equal(key, want, [&](char16_t a, char16_t b) { return fold(a) == fold(b); });
}

}  // namespace

const base::Error& errNoVersionResource() {
  static const base::Error e("no version resource");
  return e;
}

base::Result<std::string> peVersionResource(uint64_t size, const imageReader& readAt) {
  peImage img(size, readAt);
  if (!img.loadHeaders()) return base::fail(errNoVersionResource());
  auto r = img.versionResource();
  if (!r) return base::fail(errNoVersionResource());
  return std::move(*r);
}

base::Result<std::string> peVersionResource(std::string_view image) {
  return peVersionResource(image.size(), [image](uint64_t off, uint32_t len) -> std::optional<std::string> {
    if (off > image.size() || len > image.size() - off) return std::nullopt;
    return std::string(image.substr(off, len));
  });
}

namespace {

base::Result<std::string> versionResourceOf(std::string_view winPath) {
  auto fd = openFile(winPath, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  struct stat st {};
  // A folder can be opened for reading too, so the file type is checked before any bytes are read.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return base::fail(errNoVersionResource());
  }
  int f = *fd;
  auto r = peVersionResource(uint64_t(st.st_size), [f](uint64_t off, uint32_t len) -> std::optional<std::string> {
    std::string buf(len, '\0');
    size_t got = 0;
    // pread may return less than asked. An error, or the end of a file that shrank after fstat,
    // gives none.
    while (got < len) {
      ssize_t n = ::pread(f, buf.data() + got, len - got, off_t(off + got));
      if (n <= 0) return std::nullopt;
      got += size_t(n);
    }
    return buf;
  });
  ::close(f);
  return r;
}

}  // namespace

base::Result<uint32_t> GetFileVersionInfoSize(std::string_view winPath) {
  auto r = versionResourceOf(winPath);
  // The open's own error is replaced here, while GetFileVersionInfo passes it on.
  if (!r) return base::fail(errNoVersionResource());
  return uint32_t(r->size());
}

base::Result<std::string> GetFileVersionInfo(std::string_view winPath, uint32_t size) {
  auto r = versionResourceOf(winPath);
  if (!r) return base::fail(r.error());
  if (r->size() > size) r->resize(size);
  return std::move(*r);
}

std::optional<verValue> VerQueryValue(std::string_view info, std::string_view subBlock) {
  auto node = nodeAt(info, 0, info.size());
  if (!node) return std::nullopt;
  size_t start = 0;
  while (start <= subBlock.size()) {
    size_t end = subBlock.find('\\', start);
    if (end == std::string_view::npos) end = subBlock.size();
    std::string_view name = subBlock.substr(start, end - start);
    start = end + 1;
    // Skipping empty names makes "\" answer with the root itself and ignores the leading separator
    // of longer paths.
    if (name.empty()) continue;
    std::optional<verNode> found;
    for (size_t at = node->childrenAt; at < node->end;) {
      auto child = nodeAt(info, at, node->end);
      // Without a valid length the next sibling cannot be found, so a damaged child ends the
      // search.
      if (!child) break;
      if (keyIs(child->key, name)) {
        found = std::move(child);
        break;
      }
      at = align4(child->end);
    }
    if (!found) return std::nullopt;
    node = std::move(found);
  }
  verValue v{std::string(info.substr(node->valueAt, node->valueLen)), node->text};
  if (v.text) {
    // An odd last byte goes first, so that the zeros after it are removed as whole units.
    if (v.data.size() % 2) v.data.pop_back();
    while (v.data.size() >= 2 && v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0)
      v.data.resize(v.data.size() - 2);
  }
  return v;
}

}  // namespace halvarine::platform
