/*
 * Moves grey images, one byte per pixel and row after row, between memory and two outer forms: PNG
 * files and a line of hex text. The PNG functions share one course: open the file, create the
 * libpng structs, set the point libpng errors jump back to, then transfer row by row. From the
 * creation of the structs on, each way out destroys them. Failure is a false result, and the PNG
 * functions also write a message through the error pointer, which must not be null.
 */
#include <sim/screen/screen.h>

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace sim::screen {
namespace {

// Closes the file on whichever return is taken. Its users create it before calling setjmp, so a
// jump back from libpng lands where it is still in scope.
struct File {
    FILE* f = nullptr;
    ~File() {
        if (f) {
            fclose(f);
        }
    }
};

// Gives -1 for anything but a hex digit; upper case is accepted although to_text writes lower
// case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool write_png(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
               uint32_t height, std::string* error) {
    // Checked before fopen, since "wb" empties an existing file. The widening to size_t keeps the
    // product from wrapping at 32 bits.
    if (pixels.size() != size_t(width) * height || width == 0 || height == 0) {
        *error = "the pixels do not make a " + std::to_string(width) + "x" +
                 std::to_string(height) + " image";
        return false;
    }
    File file{fopen(path.c_str(), "wb")};
    if (!file.f) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        *error = "libpng could not start";
        return false;
    }
    // The first pass returns 0 and goes on; an error in a later libpng call comes back here with a
    // nonzero value.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++) {
        png_write_row(png, const_cast<png_bytep>(&pixels[size_t(y) * width]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // stdio may still hold the last bytes, so a full disk can show up only at this flush.
    if (fflush(file.f) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool read_png(const std::string& path, std::vector<uint8_t>& pixels, uint32_t& width,
              uint32_t& height, std::string* error) {
    File file{fopen(path.c_str(), "rb")};
    if (!file.f) {
        *error = "cannot read " + path;
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "libpng could not start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "not a PNG: " + path;
        return false;
    }
    png_init_io(png, file.f);
    png_read_info(png, info);
    // The caller's sizes are set before they are checked, so they mean nothing after a false
    // result.
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    // One 8-bit channel makes a row exactly width bytes, which is what the row reads below rely
    // on. The limit keeps the buffer to 4096 x 4096 = 16777216 bytes.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(png, info) != 8 ||
        width > 4096 || height > 4096) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "not an 8-bit grey PNG: " + path;
        return false;
    }
    pixels.assign(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; y++) {
        png_read_row(png, &pixels[size_t(y) * width], nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool read_png_grey(const std::string& path, std::vector<uint8_t>& pixels, uint32_t& width,
                   uint32_t& height, std::string* error) {
    File file{fopen(path.c_str(), "rb")};
    if (!file.f) {
        *error = "cannot read " + path;
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "libpng could not start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "not a PNG: " + path;
        return false;
    }
    png_init_io(png, file.f);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (width == 0 || height == 0 || width > 4096 || height > 4096) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "PNG too large: " + path;
        return false;
    }
    // Read before png_read_update_info, which changes the reported type to that of the output.
    // Palette images carry the colour bit too, so they also go through the grey conversion once
    // expanded.
    const png_byte type = png_get_color_type(png, info);
    png_set_expand(png);  // palette, low bit depths and tRNS to 8-bit channels
    png_set_strip_16(png);
    if (type & PNG_COLOR_MASK_COLOR) {
        // The 1 asks for a silent conversion, and the negative weights select libpng's defaults.
        png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    }
    // Alpha is dropped, not blended, so a transparent pixel keeps its stored colour.
    png_set_strip_alpha(png);
    png_read_update_info(png, info);
    // Confirms that the conversions left one byte per pixel; a longer row would run past its place
    // in the buffer.
    if (png_get_rowbytes(png, info) != width) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "unsupported PNG layout: " + path;
        return false;
    }
    pixels.assign(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; y++) {
        png_read_row(png, &pixels[size_t(y) * width], nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// A 2x1 screen with the bytes 10 and 255 becomes "2 1 0aff".
std::string to_text(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
    static const char digits[] = "0123456789abcdef";
    std::string out = std::to_string(width) + " " + std::to_string(height) + " ";
    out.reserve(out.size() + pixels.size() * 2);
    for (uint8_t b : pixels) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool from_text(const std::string& text, std::vector<uint8_t>& pixels, uint32_t& width,
               uint32_t& height) {
    const size_t a = text.find(' ');
    // If the first space is missing, b becomes npos as well, so one test covers both.
    const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    if (b == std::string::npos) {
        return false;
    }
    auto number = [](const std::string& s, uint32_t& v) {
        // With one to four digits and nothing else, stoul can neither throw nor overflow.
        if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        v = uint32_t(std::stoul(s));
        return v > 0 && v <= 4096;
    };
    if (!number(text.substr(0, a), width) || !number(text.substr(a + 1, b - a - 1), height)) {
        return false;
    }
    const size_t n = size_t(width) * height;
    // An exact length keeps each index in the loop within the text. For "2 1 0aff", b is 3 and 8 -
    // 3 - 1 = 4 digits match 2 pixels.
    if (text.size() - b - 1 != n * 2) {
        return false;
    }
    pixels.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        const int hi = hex_value(text[b + 1 + 2 * i]), lo = hex_value(text[b + 2 + 2 * i]);
        // A bad digit can leave the pixels partly filled, so they count only when the result is
        // true.
        if (hi < 0 || lo < 0) {
            return false;
        }
        pixels[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

}  // namespace sim::screen
