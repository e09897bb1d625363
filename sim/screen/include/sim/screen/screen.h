// The simulated panel's screen outside the simulation: grey PNG files (through libpng) and the
// hexadecimal text form the control endpoint answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::screen {

// Writes `pixels` (width x height grey bytes, row after row) as an 8-bit grey PNG. False with
// `error` filled when the file cannot be written.
bool write_png(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
               uint32_t height, std::string* error);
// Reads an 8-bit grey PNG written by write_png (for tests).
bool read_png(const std::string& path, std::vector<uint8_t>& pixels, uint32_t& width,
              uint32_t& height, std::string* error);

// Reads any PNG (grey, palette, RGB, with or without alpha, any bit depth) as 8-bit grey.
bool read_png_grey(const std::string& path, std::vector<uint8_t>& pixels, uint32_t& width,
                   uint32_t& height, std::string* error);

// "W H HEX": the screen as one line of text.
std::string to_text(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);
// Parses to_text's form; false unless it is exactly that (the sizes at most 4096).
bool from_text(const std::string& text, std::vector<uint8_t>& pixels, uint32_t& width,
               uint32_t& height);

}  // namespace sim::screen
