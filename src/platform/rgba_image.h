#pragma once
// An image as 8-bit RGBA pixels, and the decoding of image files into one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace nalfor::platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  // Rows top to bottom, four bytes per pixel: red, green, blue, alpha.
  std::vector<std::uint8_t> pixels;
};

// Decodes a PNG (or any image the system can read) into RGBA; nothing when the
// file is missing, unreadable or damaged.
std::optional<RgbaImage> decode_image_file(const std::filesystem::path& file);

}  // namespace nalfor::platform
