// Image files through the Windows Imaging Component.
#include <windows.h>
#include <wincodec.h>

#include <optional>

#include "platform/rgba_image.h"

namespace nalfor::platform {
namespace {

// Owns one COM reference. out() does not release an earlier pointer, so it is meant to be filled
// once.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct ComScope {
  HRESULT hr;
  // A thread that already chose another apartment model keeps it.
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Only a successful initialization may be balanced; S_FALSE, for COM already initialized on
    // this thread, counts as one.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

std::optional<RgbaImage> decode_image_file(const std::filesystem::path& file) {
  // Declared first so that it is destroyed last: the interfaces below must be released before COM
  // is shut down.
  ComScope com;
  // RPC_E_CHANGED_MODE means COM is already running here in another model, which will do.
  if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return std::nullopt;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.out())))) {
    return std::nullopt;
  }
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(file.wstring().c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, decoder.out()))) {
    return std::nullopt;
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;
  ComPtr<IWICBitmapSource> rgba;
  if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, rgba.out()))) return std::nullopt;
  UINT width = 0, height = 0;
  // The cap also keeps the sizes below within a UINT: 16384 x 16384 x 4 is 1 GiB.
  if (FAILED(rgba->GetSize(&width, &height)) || width == 0 || height == 0 || width > 16384 || height > 16384) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // Rows are packed without padding: a 100 x 50 image has a stride of 400 and 20000 bytes.
  if (FAILED(rgba->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data()))) {
    return std::nullopt;
  }
  return image;
}

}  // namespace nalfor::platform
