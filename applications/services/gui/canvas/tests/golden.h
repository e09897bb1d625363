// Golden images: a rendered frame is compared with a reference PGM file under tests/golden/.
// A missing reference or any differing pixel fails the test and writes the frame beside the
// reference as <name>.actual.pgm. GUI_GOLDEN_UPDATE=1 in the environment (re)writes the
// references instead; review them before committing.
#pragma once

#include <cstdint>
#include <string>

void expect_golden(const std::string& name, const uint8_t* pixels, uint32_t width, uint32_t height);
