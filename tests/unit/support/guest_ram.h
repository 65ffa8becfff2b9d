// Guest RAM at address 0 of the system address space, for the tests that drive a device's DMA through it, with
// typed accesses. The memory and its region are never freed: an address space lets go of its regions only after
// a grace period, which may end after the test.

#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {

class GuestRam {
public:
    GuestRam(size_t size, const char* name)
        : bytes_((new HostRam(size))->data()), size_(size), region_(*new MemoryRegion) {
        static const bool memory_ready = (target_page_bits_prefer(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&region_, nullptr, name, size, bytes_);
        memory_region_attach_subregion(system_address_space.root, 0, &region_);
    }
    GuestRam(const GuestRam&) = delete;
    GuestRam& operator=(const GuestRam&) = delete;
    ~GuestRam() { memory_region_del_subregion(system_address_space.root, &region_); }

    uint8_t* data() { return bytes_; }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t at) { return bytes_[at]; }

    template <class T>
    void put(uint64_t addr, T value) {
        std::memcpy(bytes_ + addr, &value, sizeof(T));
    }
    template <class T>
    T get(uint64_t addr) {
        T value;
        std::memcpy(&value, bytes_ + addr, sizeof(T));
        return value;
    }
    void put_bytes(uint64_t addr, const std::string& bytes) { std::memcpy(bytes_ + addr, bytes.data(), bytes.size()); }
    std::string bytes(uint64_t addr, size_t size) { return {reinterpret_cast<char*>(bytes_ + addr), size}; }

private:
    uint8_t* bytes_;
    size_t size_;
    MemoryRegion& region_;
};

}  // namespace zova
