// What is compiled into the program: the splash page and the window icon.

#include <cairo.h>
#include <gtest/gtest.h>

#include "embedded_assets.hpp"
#include "support/test_process.hpp"
#include "webshell/assets.hpp"

namespace {

// The page is stored compressed; decompressing must give back the source file byte for byte, and
// the stored copy must be smaller than the file.
TEST(Embedded, SplashPageRoundTripsAndIsTheOnlyAsset) {
  const std::string original = bvtest::read_file(std::string(BV_SOURCE_DIR) + "/dist/splash.html");
  ASSERT_FALSE(original.empty());
  const auto table = embedded::assets();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_LT(table[0].compressed.size(), original.size());

  // Lookup accepts the path with or without a single leading slash.
  for (const char* path : {"/splash.html", "splash.html"}) {
    auto asset = webshell::find_asset(table, path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->bytes, original) << path;
    EXPECT_EQ(asset->mime_type, "text/html; charset=utf-8");
  }
  // Every other form misses: the root, an empty path, another name, different letter case, a
  // trailing space and a doubled slash. There is no index fallback and no path normalising.
  for (const char* path : {"/", "", "/index.html", "/Splash.html", "/splash.html ", "//splash.html"}) {
    EXPECT_FALSE(webshell::find_asset(table, path).has_value()) << path;
  }
}

TEST(Embedded, CorruptBrotliIsRejected) {
  const auto good = embedded::assets()[0].compressed;
  // Cutting the last 5 bytes leaves an incomplete stream, which must fail to decode.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 5);
  EXPECT_FALSE(webshell::brotli_decompress(truncated).has_value());
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  // One byte after a complete stream must also fail, so the stream has to end exactly where the
  // buffer ends.
  trailing.push_back(0x42);
  EXPECT_FALSE(webshell::brotli_decompress(trailing).has_value());
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Reads pixel (x, y) from a 512-wide buffer with 4 bytes per pixel; for example, (1, 2) starts at
// byte (2*512+1)*4 = 4100. Callers keep x and y within 0..511.
Rgba pixel(std::span<const std::uint8_t> rgba, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * 512 + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

TEST(Embedded, WindowIconAndBundleIconShowTheSamePicture) {
  const webshell::Icon icon = embedded::icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  // 512 * 512 pixels * 4 bytes = 1048576.
  ASSERT_EQ(icon.rgba.size(), 1048576u);

  const Rgba dark{0x0f, 0x14, 0x19, 255};
  const Rgba green{0x4a, 0xde, 0x80, 255};
  EXPECT_EQ(pixel(icon.rgba, 0, 0), dark);
  EXPECT_EQ(pixel(icon.rgba, 511, 511), dark);
  EXPECT_EQ(pixel(icon.rgba, 60, 256), dark);   // just outside the circle
  EXPECT_EQ(pixel(icon.rgba, 70, 256), green);  // just inside
  EXPECT_EQ(pixel(icon.rgba, 256, 70), green);
  EXPECT_EQ(pixel(icon.rgba, 445, 256), green);
  EXPECT_EQ(pixel(icon.rgba, 256, 452), dark);
  EXPECT_EQ(pixel(icon.rgba, 256, 226), dark);   // upper bar of the euro sign
  EXPECT_EQ(pixel(icon.rgba, 196, 256), dark);   // left of the ring
  EXPECT_EQ(pixel(icon.rgba, 345, 256), green);  // the ring's opening
  // Between x = 60 (background) and x = 70 (circle) on row 256, at least one pixel must be a blend
  // of the two, so the edge is smoothed.
  bool anti_aliased = false;
  for (int x = 60; x < 70; ++x) {
    const Rgba p = pixel(icon.rgba, x, 256);
    if (p != dark && p != green) anti_aliased = true;
  }
  EXPECT_TRUE(anti_aliased);
  // Every alpha byte, at offsets 3, 7, 11 and so on, must be 255; the PNG comparison below relies
  // on this.
  for (size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << "not opaque at " << i / 4;

  // The committed icons/icon.png is this very picture.
  const std::string png = std::string(BV_SOURCE_DIR) + "/shell/icons/icon.png";
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(surface), 512);
  ASSERT_EQ(cairo_image_surface_get_height(surface), 512);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int differing = 0;
  for (int y = 0; y < 512; ++y) {
    // Cairo places rows stride bytes apart, which can exceed 512*4, so each row is found by
    // y*stride.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < 512; ++x) {
      // Each pixel is a native 32-bit word holding alpha, red, green and blue from the high byte
      // to the low byte. Cairo premultiplies the colours by alpha, but the icon was shown fully
      // opaque above, so matching pixels need no correction.
      const Rgba from_png{static_cast<int>((row[x] >> 16) & 0xFF), static_cast<int>((row[x] >> 8) & 0xFF),
                          static_cast<int>(row[x] & 0xFF), static_cast<int>(row[x] >> 24)};
      if (from_png != pixel(icon.rgba, x, y)) ++differing;
    }
  }
  cairo_surface_destroy(surface);
  EXPECT_EQ(differing, 0);
}

}  // namespace
