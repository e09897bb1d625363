/*
 * Maps 16-bit registers onto byte messages for whichever Transport is given. The register address
 * goes out high byte first, the values low byte first.
 */
#include <tern_ap/transport.h>

namespace tern_ap {

// The address write and the read share one transfer. Bytes 34 12 become 0x1234. On failure values
// keeps its old content, because it is cleared only after the length check.
bool read_registers(Transport& t, uint8_t address, uint16_t reg, size_t count,
                    std::vector<uint16_t>& values, std::string& error) {
    std::vector<Message> m(2);
    m[0].data = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    m[1].read = true;
    m[1].length = 2 * count;
    if (!t.transfer(address, m, error)) {
        return false;
    }
    if (m[1].data.size() != 2 * count) {
        error = "short read";
        return false;
    }
    values.clear();
    for (size_t i = 0; i < count; i++) {
        values.push_back(static_cast<uint16_t>(m[1].data[2 * i] | m[1].data[2 * i + 1] << 8));
    }
    return true;
}

bool write_registers(Transport& t, uint8_t address, uint16_t reg,
                     const std::vector<uint16_t>& values, std::string& error) {
    std::vector<Message> m(1);
    m[0].data = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    for (uint16_t v : values) {
        m[0].data.push_back(static_cast<uint8_t>(v));  // low byte first: the high byte commits
        m[0].data.push_back(static_cast<uint8_t>(v >> 8));
    }
    return t.transfer(address, m, error);
}

}  // namespace tern_ap
