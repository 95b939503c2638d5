// Rasterising a plot in a real headless browser: the browser found on the
// machine, the PNG it writes read back with libpng (QOR_HAVE_PNG), and the
// pixel tests of ink and red.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef QOR_HAVE_PNG
#include <png.h>
#endif

namespace qor::test {

// The first headless browser found, or "".
inline std::string browser() {
  for (const char* b : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
    const std::string cmd = std::string("command -v ") + b + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return b;
  }
  for (const char* path : {"/usr/lib/chromium/chromium-headless-shell", "/usr/lib/chromium/chromium"})
    if (std::filesystem::exists(path)) return path;
  return "";
}

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  bool dark(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const unsigned char* p = at(x, y);
    return p[0] + p[1] + p[2] < 3 * 170;  // ink, not the light grey grid
  }
  bool red(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const unsigned char* p = at(x, y);
    return p[0] > 150 && p[0] - p[1] > 60 && p[0] - p[2] > 60;  // red, or red blended with white
  }
};

#ifdef QOR_HAVE_PNG
inline bool read_png(const std::string& file, Image* img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return false;
  png.format = PNG_FORMAT_RGBA;
  img->width = static_cast<int>(png.width);
  img->height = static_cast<int>(png.height);
  img->rgba.resize(PNG_IMAGE_SIZE(png));
  const bool ok = png_image_finish_read(&png, nullptr, img->rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}
#endif

// Renders the SVG file into a PNG of 800 x 600 pixels; the browser keeps
// its profile under work. Returns the command (for a failure message).
inline std::string rasterise(const std::string& b, const std::filesystem::path& svg, const std::filesystem::path& png,
                             const std::filesystem::path& work) {
  std::filesystem::remove(png);
  const auto profile = work / "browser-profile";
  const std::string cmd = "HOME='" + work.string() + "' timeout 60 " + b +
                          " --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1"
                          " --user-data-dir='" + profile.string() + "' --window-size=800,600 --screenshot='" +
                          png.string() + "' 'file://" + svg.string() + "' >/dev/null 2>&1";
  std::system(cmd.c_str());
  return cmd;
}

}  // namespace qor::test
