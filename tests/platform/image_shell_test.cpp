// Decoding of the tray's PNG images (the system decoder on Windows).
#include "platform/rgba_image.h"

#include <gtest/gtest.h>

#include "../shell/test_data.h"

namespace nalfor::platform {
namespace {

TEST(ImageDecode, PngBecomesExactRgbaRowsTopDown) {
  const auto image = decode_image_file(testing::shell_data_dir() / "rgba-3x2.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  // Six pixels of four bytes, the upper row first. The third is 0, 0, 255, 0: it keeps its blue at
  // alpha 0, so the colours are not multiplied by alpha.
  const std::vector<std::uint8_t> expected{255, 0,  0,  255, 0,   255, 0,  128, 0, 0, 255, 0,
                                           10,  20, 30, 40,  200, 100, 50, 255, 1, 2, 3,   4};
  EXPECT_EQ(image->pixels, expected);
}

TEST(ImageDecode, DamagedOrMissingFilesGiveNothing) {
  EXPECT_FALSE(decode_image_file(testing::shell_data_dir() / "damaged.png"));
  EXPECT_FALSE(decode_image_file(testing::shell_data_dir() / "no-such.png"));
  // A folder exists but is no image file; it too must give an empty result.
  EXPECT_FALSE(decode_image_file(testing::shell_data_dir()));
}

}  // namespace
}  // namespace nalfor::platform
