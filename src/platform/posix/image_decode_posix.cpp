/*
 * Loads a PNG file into an RgbaImage through stb_image; a file that can't be read or decoded gives
 * nullopt instead of an exception.
 */
#include <memory>

#include "platform/rgba_image.h"

// Private copy of the decoder's functions, so that no other user of the header clashes.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_FAILURE_STRINGS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace nalfor::platform {

std::optional<RgbaImage> decode_image_file(const std::filesystem::path& file) {
  int width = 0, height = 0, channels = 0;
  // The 4 asks for RGBA whatever the file holds, while channels receives the file's own count.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load(file.c_str(), &width, &height, &channels, 4),
                                                   stbi_image_free);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  RgbaImage image;
  image.width = width;
  image.height = height;
  // The cast comes first so that the product is computed as size_t, not int. A 2 by 3 image takes
  // 24 bytes.
  image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
  return image;
}

}  // namespace nalfor::platform
