/*
 * Compares a grey frame with a stored binary PGM image, or replaces that image when the
 * environment asks for it. A mismatch, a size difference or an unreadable reference leaves the
 * frame beside the reference as an .actual.pgm file, and a later match or update removes it again.
 * The reader accepts just what the writer produces: a P5 header with maximum 255, then one byte
 * per pixel.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

bool write_pgm(const std::string& path, const uint8_t* pixels, uint32_t w, uint32_t h) {
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w << " " << h << "\n255\n";
    f.write(reinterpret_cast<const char*>(pixels), std::streamsize(size_t(w) * h));
    return bool(f);
}

bool read_pgm(const std::string& path, std::vector<uint8_t>& pixels, uint32_t& w, uint32_t& h) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string magic;
    unsigned max = 0;
    f >> magic >> w >> h >> max;
    // Skips the single whitespace byte after the maximum; without this the pixels would be read
    // shifted by one.
    f.get();
    if (magic != "P5" || max != 255) return false;
    pixels.resize(size_t(w) * h);
    // A file with too few pixel bytes puts the stream in a failed state, so the function returns
    // false.
    f.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
    return bool(f);
}

}  // namespace

void expect_golden(const std::string& name, const uint8_t* pixels, uint32_t width, uint32_t height) {
    const std::string expected_path = std::string(GUI_GOLDEN_DIR) + "/" + name + ".pgm";
    const std::string actual_path = std::string(GUI_GOLDEN_DIR) + "/" + name + ".actual.pgm";
    const char* update = std::getenv("GUI_GOLDEN_UPDATE");
    if (update && std::string(update) == "1") {
        ASSERT_TRUE(write_pgm(expected_path, pixels, width, height)) << expected_path;
        std::remove(actual_path.c_str());
        std::printf("golden image written: %s\n", expected_path.c_str());
        return;
    }
    std::vector<uint8_t> expected;
    uint32_t w = 0, h = 0;
    if (!read_pgm(expected_path, expected, w, h)) {
        write_pgm(actual_path, pixels, width, height);
        ADD_FAILURE() << "no golden image " << expected_path << "; the frame was written to " << actual_path
                      << " (review it, then run with GUI_GOLDEN_UPDATE=1 to accept)";
        return;
    }
    // The sizes must agree before the loop below, which indexes both images by the length of the
    // reference.
    if (w != width || h != height) {
        write_pgm(actual_path, pixels, width, height);
        ADD_FAILURE() << name << ": golden is " << w << "x" << h << ", frame is " << width << "x" << height;
        return;
    }
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != pixels[i]) {
            // The index is kept for the first difference alone; with width 100, index 250 is
            // reported as (50, 2).
            if (differing++ == 0) first = i;
        }
    }
    if (differing) {
        write_pgm(actual_path, pixels, width, height);
        ADD_FAILURE() << name << ": " << differing << " pixels differ, the first at (" << first % width << ", "
                      << first / width << "): expected " << int(expected[first]) << ", got " << int(pixels[first])
                      << "; the frame was written to " << actual_path;
        return;
    }
    std::remove(actual_path.c_str());
}
