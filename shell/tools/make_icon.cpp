// Build tool: draws the default window icon. A dark square, a green circle
// spanning pixels 64..448, and a euro sign in the background colour.
// usage: make_icon RAW_RGBA_OUTPUT [PNG_OUTPUT]

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kSize = 512;

void set_hex(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void draw(cairo_t* cr) {
  set_hex(cr, 0x0f1419);
  cairo_paint(cr);

  set_hex(cr, 0x4ade80);
  cairo_arc(cr, 256.0, 256.0, 192.0, 0, 2 * M_PI);
  cairo_fill(cr);

  // Euro sign, about 165 x 192 px: an open ring and two bars, drawn as
  // paths so the picture does not depend on installed fonts.
  set_hex(cr, 0x0f1419);
  const double cx = 276.0;
  const double cy = 256.0;
  const double stroke = 30.0;
  const double radius = 96.0 - stroke / 2;
  const double gap = 48.0 * M_PI / 180.0;
  cairo_set_line_width(cr, stroke);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, radius, gap, 2 * M_PI - gap);
  cairo_stroke(cr);
  const double bar_height = 20.0;
  const double bar_left = cx - 100.0;
  const double bar_right = cx + 28.0;
  for (double y : {cy - 30.0, cy + 30.0}) {
    cairo_rectangle(cr, bar_left, y - bar_height / 2, bar_right - bar_left, bar_height);
  }
  cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_icon RAW_RGBA_OUTPUT [PNG_OUTPUT]\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Cairo stores native-endian premultiplied ARGB; the icon is opaque, so
  // the channels only need reordering.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<uint8_t> rgba(static_cast<size_t>(kSize) * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < kSize; ++x) {
      const uint32_t pixel = row[x];
      uint8_t* out = &rgba[(static_cast<size_t>(y) * kSize + x) * 4];
      out[0] = (pixel >> 16) & 0xFF;
      out[1] = (pixel >> 8) & 0xFF;
      out[2] = pixel & 0xFF;
      out[3] = (pixel >> 24) & 0xFF;
    }
  }
  std::ofstream raw(argv[1], std::ios::binary | std::ios::trunc);
  raw.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
  if (!raw) return 1;
  if (argc == 3 && cairo_surface_write_to_png(surface, argv[2]) != CAIRO_STATUS_SUCCESS) return 1;
  cairo_surface_destroy(surface);
  return 0;
}
