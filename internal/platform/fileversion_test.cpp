// The version-resource reader over PE images linked at test time, and over damaged ones.
#include "internal/platform/fileversion.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/fileversion_testutil.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::platform {
namespace {

// A missing or binary value gives a marker rather than "", so it cannot pass for an empty string.
std::string textOf(const std::optional<verValue>& v) {
  if (!v || !v->text) return "<none>";
  return base::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2));
}

class FileVersionTest : public ::testing::Test {
 protected:
  // Returns the host path for reading the file directly; tests reach the same file through
  // drive_.win with the same name.
  std::string image(std::string_view name, std::string_view script) {
    std::string host = drive_.host(name);
    EXPECT_TRUE(testutil::buildPE(host, script)) << "windres or ld failed";
    return host;
  }
  testutil::mappedDir drive_;
};

TEST_F(FileVersionTest, ReadsFixedBlockTranslationAndStrings) {
  image("app.exe", testutil::versionScript("10,0,19041,3636", "040904b0",
                                           R"(VALUE "FileVersion", "  6.1 (string) "
VALUE "ProductName", "Halvarine Test"
VALUE "CompanyName", "Example Ltd")"));
  auto size = GetFileVersionInfoSize(drive_.win("app.exe"));
  ASSERT_TRUE(size) << size.error().text();
  ASSERT_GT(*size, 0u);
  auto info = GetFileVersionInfo(drive_.win("app.exe"), *size);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size(), *size);

  auto fixed = VerQueryValue(*info, "\\");
  ASSERT_TRUE(fixed);
  // The fixed block is thirteen 32-bit fields, 52 bytes; the lambda below indexes it unchecked, so
  // the size must hold first.
  ASSERT_GE(fixed->data.size(), 52u);
  // Each byte goes through uint8_t, since a plain char of 0x80 or more could be sign-extended and
  // spoil the higher bits.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(fixed->data[at])) | uint32_t(uint8_t(fixed->data[at + 1])) << 8 |
           uint32_t(uint8_t(fixed->data[at + 2])) << 16 | uint32_t(uint8_t(fixed->data[at + 3])) << 24;
  };
  EXPECT_EQ(u32(0), 0xFEEF04BDu);
  // The file version is two fields of two 16-bit parts each: 10 and 0 here, 19041 and 3636 in the
  // next.
  EXPECT_EQ(u32(8), (10u << 16) | 0u);
  EXPECT_EQ(u32(12), (19041u << 16) | 3636u);

  auto tr = VerQueryValue(*info, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(tr);
  // The pair 0x0409 and 0x04B0 in little-endian order, the same numbers that name the string
  // table. The length is given because the data is binary.
  EXPECT_EQ(tr->data, std::string("\x09\x04\xb0\x04", 4));
  EXPECT_EQ(textOf(VerQueryValue(*info, "\\StringFileInfo\\040904b0\\FileVersion")), "  6.1 (string) ");
  EXPECT_EQ(textOf(VerQueryValue(*info, "\\stringfileinfo\\040904B0\\productname")), "Halvarine Test");
  // A missing string in a table that exists, and then a missing table: both must end in none, not
  // in a neighbouring value.
  EXPECT_FALSE(VerQueryValue(*info, "\\StringFileInfo\\040904b0\\OriginalFilename"));
  EXPECT_FALSE(VerQueryValue(*info, "\\StringFileInfo\\040704b0\\FileVersion"));
}

TEST_F(FileVersionTest, FilesWithoutAVersionResource) {
  // The right first two bytes, but 19 in all, fewer than the 64 of a DOS header.
  drive_.write("notes.txt", "MZ but nothing else");
  // Writing a file inside it is what makes "dir" a folder.
  drive_.write("dir/x", "");
  image("bare.exe", testutil::versionScript("1,2,3,4", "040904b0", R"(VALUE "FileVersion", "1")", ""));
  for (std::string_view p : {"notes.txt", "dir"}) {
    SCOPED_TRACE(p);
    auto size = GetFileVersionInfoSize(drive_.win(p));
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().text(), "no version resource");
  }
  EXPECT_FALSE(GetFileVersionInfoSize(drive_.win("missing.exe")));
  // No size comes from a missing file, so any number will do here; the open fails before it
  // matters.
  EXPECT_FALSE(GetFileVersionInfo(drive_.win("missing.exe"), 100));
  // A version resource without the translation block still reads.
  auto info = GetFileVersionInfo(drive_.win("bare.exe"), 0xFFFF);
  ASSERT_TRUE(info);
  EXPECT_FALSE(VerQueryValue(*info, "\\VarFileInfo\\Translation"));
  EXPECT_EQ(textOf(VerQueryValue(*info, "\\StringFileInfo\\040904b0\\FileVersion")), "1");
}

TEST_F(FileVersionTest, DamagedImagesHaveNoVersionResource) {
  std::string whole = halvarine::testutil::readFile(
      image("app.exe", testutil::versionScript("1,2,3,4", "040904b0", R"(VALUE "FileVersion", "1.2")")));
  ASSERT_TRUE(peVersionResource(whole));
  // Cut anywhere before the resource's end: never a read past the bytes, never a resource.
  auto res = *peVersionResource(whole);
  // The resource is located by its own bytes, so the loop stops short of its end; a cut from there
  // on could leave it readable.
  size_t resEnd = whole.rfind(res) + res.size();
  // A step of 7 keeps the run short and still falls on every alignment to four bytes in turn.
  for (size_t cut = 0; cut < resEnd; cut += 7) {
    auto r = peVersionResource(std::string_view(whole).substr(0, cut));
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().text(), "no version resource");
  }
  // The PE header's offset past the file; an optional header longer than the file.
  uint32_t pe = uint8_t(whole[0x3C]) | uint8_t(whole[0x3D]) << 8;
  // Works on a copy, so each patch damages an otherwise whole image.
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string s = whole;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Little-endian 0x7FFFFFFF as the header offset; the read of the PE signature is refused.
  EXPECT_FALSE(peVersionResource(patched(0x3C, "\xff\xff\xff\x7f")));
  // The optional header's size sits 16 bytes into the COFF header, after the 4-byte signature,
  // hence 20.
  EXPECT_FALSE(peVersionResource(patched(pe + 20, "\xff\xff")));
}

TEST(VerQueryValueTest, NodesThatRunPastTheirParent) {
  EXPECT_FALSE(VerQueryValue("", "\\"));
  EXPECT_FALSE(VerQueryValue(std::string("\x40\x00\x00\x00\x00\x00", 6), "\\"));        // longer than the block
  // Six bytes of fields and the key's closing zero fill all 8 bytes, so value and children both
  // start at the node's end.
  auto root = VerQueryValue(std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8), "\\");  // empty key, no value
  ASSERT_TRUE(root);
  EXPECT_EQ(root->data, "");
  // The same node has no room for children, so the lookup finds nothing instead of reading on.
  EXPECT_FALSE(VerQueryValue(std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8), "\\VarFileInfo"));
}

}  // namespace
}  // namespace halvarine::platform
