// The table of a CPU's system registers, by key. It owns its copies of the descriptions, names included.
//
// It is filled only while the CPU is realized, and is read-only afterwards, when any vCPU thread may read it.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "arm/sysregs/cpreg.h"

namespace zova {

class ARMCPRegTable {
public:
    /// Null if there is no such register.
    ARMCPRegInfo* find(uint32_t key) const;
    /// Adds or replaces the register under `key`; the copy takes its own `name`. Returns the stored copy.
    ARMCPRegInfo* insert(uint32_t key, const ARMCPRegInfo& reg, std::string name);
    /// Adds only if the key is free. Returns null if it was not.
    ARMCPRegInfo* insert_new(uint32_t key, const ARMCPRegInfo& reg, std::string name);
    void remove(uint32_t key);

    size_t size() const { return entries_.size(); }
    /// In no particular order.
    std::vector<uint32_t> keys() const;

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, entry] : entries_) {
            f(key, &entry->info);
        }
    }

private:
    struct Entry {
        ARMCPRegInfo info;
        std::string name;
    };
    std::unordered_map<uint32_t, std::unique_ptr<Entry>> entries_;
};

}  // namespace zova
