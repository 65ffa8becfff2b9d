// Host memory behind a RAM region that a fixture makes from a pointer. The program's own RAM is always
// page-aligned, and some of its users rely on that (device assignment maps every RAM block for DMA), so a
// fixture's RAM is aligned in the same way.

#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "base/util/host_memory.h"

namespace zova {

class HostRam {
public:
    explicit HostRam(size_t size, uint8_t fill = 0)
        : bytes(static_cast<uint8_t*>(zova_memalign(zova_real_host_page_size(), size ? size : 1))), length(size) {
        std::memset(bytes.get(), fill, size);
    }

    uint8_t* data() { return bytes.get(); }
    const uint8_t* data() const { return bytes.get(); }
    size_t size() const { return length; }
    uint8_t& operator[](size_t index) { return bytes[index]; }
    const uint8_t& operator[](size_t index) const { return bytes[index]; }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + length; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + length; }
    operator std::span<uint8_t>() { return {data(), length}; }

private:
    AlignedBuffer bytes;
    size_t length;
};

}  // namespace zova
