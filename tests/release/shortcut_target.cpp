// Prints the target of a shell link (.lnk) as the shell resolves it, in UTF-8:
//   shortcut_target.exe "C:\...\Nalfor.lnk"
// The release tests use it to check the Start menu shortcut.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

// Holds one COM reference and releases it at the end of the scope. It must not be copied, or both
// copies would release the same pointer.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

// With length -1 the size includes the final zero: "abc" gives 4, so the string gets 3 characters.
// Empty text gives 1 and a failure 0, and both return an empty string.
std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

// Exits with 0 when the target was printed, 1 when COM or the link failed, and 2 on wrong usage.
int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fputs("usage: shortcut_target LINK.lnk\n", stderr);
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int code = 1;
  {
    // The inner block releases both interfaces before CoUninitialize, after which they must not be
    // used.
    Released<IShellLinkW> link;
    Released<IPersistFile> file;
    wchar_t target[MAX_PATH] = {};
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link.p))) &&
        SUCCEEDED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))) &&
        SUCCEEDED(file.p->Load(argv[1], STGM_READ)) &&
        SUCCEEDED(link.p->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH))) {
      std::printf("%s\n", utf8(target).c_str());
      code = 0;
    } else {
      std::fputs("cannot read the shortcut\n", stderr);
    }
  }
  CoUninitialize();
  LocalFree(argv);
  return code;
}
