// Guest RAM at address 0 (or another) of the system address space, for the tests that drive a device's DMA through it,
// with typed accesses. An address space lets go of its regions only after a grace period, so the RAM is taken out of
// the space, the grace period is waited for, and only then are the region and its memory released.

#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/async/rcu.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {

class GuestRam {
public:
    /// RAM at `base` of the system address space, 0 unless a test needs memory elsewhere too.
    GuestRam(size_t size, const char* name, uint64_t base = 0) : host_(size) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&region_, nullptr, name, size, host_.data());
        memory_region_attach_subregion(system_address_space.root, base, &region_);
    }
    GuestRam(const GuestRam&) = delete;
    GuestRam& operator=(const GuestRam&) = delete;
    ~GuestRam() {
        memory_region_del_subregion(system_address_space.root, &region_);
        rcu_drain_callbacks();  // the last views of the space hold the region until then
        object_unparent(&region_);
    }

    uint8_t* data() { return host_.data(); }
    size_t size() const { return host_.size(); }
    uint8_t& operator[](size_t at) { return host_[at]; }

    template <class T>
    void put(uint64_t addr, T value) {
        std::memcpy(data() + addr, &value, sizeof(T));
    }
    template <class T>
    T get(uint64_t addr) {
        T value;
        std::memcpy(&value, data() + addr, sizeof(T));
        return value;
    }
    void put_bytes(uint64_t addr, const std::string& bytes) { std::memcpy(data() + addr, bytes.data(), bytes.size()); }
    std::string bytes(uint64_t addr, size_t size) { return {reinterpret_cast<char*>(data() + addr), size}; }

private:
    HostRam host_;
    MemoryRegion region_;
};

}  // namespace zova
