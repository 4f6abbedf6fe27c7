// What Windows itself reads from Nalfor.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/child_process.h"
#include "support/files.h"

namespace {

// The result is a copy because VerQueryValueW returns a pointer into the block. In the path, 0409
// is US English and 04B0 is code page 1200, Unicode; strings filed under another pair come back as
// "(missing)".
std::wstring query_string(const std::vector<char>& block, const wchar_t* key) {
  std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || value == nullptr) return L"(missing)";
  // For strings the length counts characters with the closing null, so "Nalfor" gives 7 and 6 are
  // kept. The zero check keeps the unsigned subtraction from wrapping.
  return std::wstring(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
}

}  // namespace

TEST(NalforExe, VersionResourceReadsBackThroughTheVersionApi) {
  std::wstring exe = nalfor::test_support::build_file(NALFOR_EXE_NAME).wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The major number sits in the high word and the minor in the low one: 2.72 is 0x00020048.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 72u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 72u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Key {
    const wchar_t* name;
    const wchar_t* value;
  };
  for (const Key& key :
       {Key{L"CompanyName", L"Nalfor"}, Key{L"FileDescription", L"Nalfor - voice to text"},
        Key{L"FileVersion", L"2.72.0.0"}, Key{L"InternalName", L"Nalfor"}, Key{L"OriginalFilename", L"Nalfor.exe"},
        Key{L"ProductName", L"Nalfor"}, Key{L"ProductVersion", L"2.72.0.0"}}) {
    EXPECT_EQ(query_string(block, key.name), key.value) << static_cast<const void*>(key.name);
  }

  // Loaded as data, the program's resources can be searched without running its code.
  HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  FreeLibrary(image);
}

TEST(NalforExe, IsAWindowedProgram) {
  std::string bytes = nalfor::test_support::read_file(nalfor::test_support::build_file(NALFOR_EXE_NAME));
  ASSERT_GT(bytes.size(), 0x200u);
  // Reads a little-endian value; the step through unsigned char keeps bytes from 0x80 up from
  // sign-extending over the higher ones.
  auto u32 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // The DOS header keeps the offset of the PE signature at 0x3C.
  std::size_t nt = u32(0x3C);
  ASSERT_EQ(bytes.substr(nt, 4), std::string("PE\0\0", 4));
  // The signature (4 bytes) and file header (20) come before the optional header, where Subsystem
  // lies at 68. It is 16 bits wide, so the mask drops the field after it.
  unsigned subsystem = u32(nt + 24 + 68) & 0xFFFF;
  EXPECT_EQ(subsystem, static_cast<unsigned>(IMAGE_SUBSYSTEM_WINDOWS_GUI));
}
