// The register API: masked read-modify-write of table-described registers, and their MMIO dispatch.

#include "machine/device/register.h"

#include <algorithm>
#include <cassert>
#include <memory>

#include "base/util/log.h"

namespace zova {
namespace {

// Stores the low `data_size` bytes of the value and drops the rest: 0x1ff written to a 1-byte
// register leaves 0xff.
void register_write_val(RegisterInfo* reg, uint64_t value) {
    assert(reg->data);
    switch (reg->data_size) {
    case 1: *static_cast<uint8_t*>(reg->data) = value; break;
    case 2: *static_cast<uint16_t*>(reg->data) = value; break;
    case 4: *static_cast<uint32_t*>(reg->data) = value; break;
    case 8: *static_cast<uint64_t*>(reg->data) = value; break;
    default: assert(!"a register is 1, 2, 4 or 8 bytes wide");
    }
}

// Zero-extends to 64 bits, so the masks above the register's width meet zeros. It does not check
// `data` itself; that is left to the callers.
uint64_t register_read_val(const RegisterInfo* reg) {
    switch (reg->data_size) {
    case 1: return *static_cast<const uint8_t*>(reg->data);
    case 2: return *static_cast<const uint16_t*>(reg->data);
    case 4: return *static_cast<const uint32_t*>(reg->data);
    case 8: return *static_cast<const uint64_t*>(reg->data);
    default: assert(!"a register is 1, 2, 4 or 8 bytes wide"); return 0;
    }
}

/// The bits of an access of `bytes`, up to all 64.
uint64_t register_enabled_mask(unsigned bytes) { return bytes >= 8 ? UINT64_MAX : (uint64_t{1} << bytes * 8) - 1; }

// The block keeps pointers into `rae`, `info` and `data` and copies none of them, so all three
// must outlive it.
template <class Word>
RegisterBlockPtr register_init_block(Device* owner, std::span<const RegisterAccessInfo> rae,
                                     std::span<RegisterInfo> info, std::span<Word> data, const MemoryRegionOps* ops,
                                     bool debug_enabled, uint64_t memory_size) {
    auto block = std::make_unique<RegisterInfoArray>();
    block->prefix = object_get_typename(owner);
    block->num_elements = int(rae.size());
    block->debug = debug_enabled;
    block->r.reserve(rae.size());
    for (const RegisterAccessInfo& access : rae) {
        // The index comes from the address by whole words: with 4-byte words 0x0c gives 3, and so
        // does 0x0d.
        const size_t index = access.addr / sizeof(Word);
        assert(index < info.size() && index < data.size());
        RegisterInfo* reg = &info[index];
        // Descriptions of one index share its record; the later one wins.
        if (std::find(block->r.begin(), block->r.end(), reg) == block->r.end()) {
            object_initialize(reg, TYPE_REGISTER);
        }
        reg->data = &data[index];
        reg->data_size = sizeof(Word);
        // This is also where MMIO dispatch finds the register's address, so of several
        // descriptions of one index only the last one's address is matched.
        reg->access = &access;
        reg->opaque = owner;
        // Pushed once for each description, so a shared record appears here more than once and the
        // destructor has to skip the repeats.
        block->r.push_back(reg);
    }
    // The region's handlers get the block's heap address as their opaque pointer. It stays the
    // same when the `RegisterBlockPtr` is moved into the device.
    memory_region_init_with_ops(&block->mem, owner, ops, block.get(), block->prefix, memory_size);
    return block;
}

void register_class_init(DeviceClass* dc, void*) { dc->user_creatable = false; }

const TypeRegistration<RegisterInfo> register_type{{
    .name = TYPE_REGISTER,
    .parent = TYPE_DEVICE,
    .class_init = hook<register_class_init>,
}};

}  // namespace

// The three public variants differ only in the element type of `data`, from which the template
// takes the register width and the divisor of the addresses.
RegisterBlockPtr register_init_block8(Device* owner, std::span<const RegisterAccessInfo> rae,
                                      std::span<RegisterInfo> info, std::span<uint8_t> data, const MemoryRegionOps* ops,
                                      bool debug_enabled, uint64_t memory_size) {
    return register_init_block(owner, rae, info, data, ops, debug_enabled, memory_size);
}

RegisterBlockPtr register_init_block32(Device* owner, std::span<const RegisterAccessInfo> rae,
                                       std::span<RegisterInfo> info, std::span<uint32_t> data,
                                       const MemoryRegionOps* ops, bool debug_enabled, uint64_t memory_size) {
    return register_init_block(owner, rae, info, data, ops, debug_enabled, memory_size);
}

RegisterBlockPtr register_init_block64(Device* owner, std::span<const RegisterAccessInfo> rae,
                                       std::span<RegisterInfo> info, std::span<uint64_t> data,
                                       const MemoryRegionOps* ops, bool debug_enabled, uint64_t memory_size) {
    return register_init_block(owner, rae, info, data, ops, debug_enabled, memory_size);
}

RegisterInfo::~RegisterInfo() {
    // The block that made the register goes first, so a device declares it after its RegisterInfo array.
    assert(!klass || ref == 0);
}

RegisterInfoArray::~RegisterInfoArray() {
    // The region goes first, since its handlers reach the registers through this block.
    object_unparent(&mem);
    // Descriptions of one index share a record, which holds one reference.
    std::vector<RegisterInfo*> released;
    for (RegisterInfo* reg : r) {
        // Without this check a record with two descriptions, initialised once, would lose two
        // references.
        if (std::find(released.begin(), released.end(), reg) == released.end()) {
            released.push_back(reg);
            object_unref(reg);
        }
    }
}

// Takes the pointer by value, so the device has to move its member in. The member is then null,
// and its own destruction later releases nothing.
void register_finalize_block(RegisterBlockPtr block) { block.reset(); }

void register_write(RegisterInfo* reg, uint64_t value, uint64_t we, const char* prefix, bool debug) {
    assert(reg);
    const RegisterAccessInfo* ac = reg->access;
    if (!ac || !ac->name) {
        log_guest_error("%s: write to undefined device state (written value: 0x%lx)\n", prefix, value);
        return;
    }
    const uint64_t old = reg->data ? register_read_val(reg) : ac->reset;

    // For example, old 0x30 and value 0x10 with `rsvd` 0x20 give 0x20, which is logged. The write
    // still goes on, with the reserved bits kept below.
    const uint64_t reserved_change = (old ^ value) & ac->rsvd;
    if (reserved_change) {
        log_guest_error("%s: change of value in reserved bitfields: 0x%lx)\n", prefix, reserved_change);
    }
    if (value & ac->unimp) {
        log_unimp("%s:%s writing 0x%lx to unimplemented bits: 0x%lx\n", prefix, ac->name, value, ac->unimp);
    }

    // Write-1-to-clear bits are first kept, then cleared where a 1 was written. With `ro` 0xff,
    // `w1c` 0xff00, old 0x0305 and a full write of 0x01ff, the kept value is 0x0305 and clearing
    // 0x0100 leaves 0x0205.
    const uint64_t keep = ac->ro | ac->w1c | ac->rsvd | ~we;
    uint64_t new_value = (value & ~keep) | (old & keep);
    new_value &= ~(value & ac->w1c);
    // The hook sees the merged value, not the one the guest wrote, and its result is stored
    // without being masked again, so it can change read-only bits too.
    if (ac->pre_write) {
        new_value = ac->pre_write(reg, new_value);
    }
    if (debug) {
        log_print("%s:%s: write of value 0x%lx\n", prefix, ac->name, new_value);
    }
    register_write_val(reg, new_value);
    // Runs after the store, so a hook that works out an interrupt line from the device's registers
    // sees the new value.
    if (ac->post_write) {
        ac->post_write(reg, new_value);
    }
}

uint64_t register_read(RegisterInfo* reg, uint64_t re, const char* prefix, bool debug) {
    assert(reg);
    const RegisterAccessInfo* ac = reg->access;
    if (!ac || !ac->name) {
        log_guest_error("%s: read from undefined device state\n", prefix);
        return 0;
    }
    assert(reg->data);
    uint64_t value = register_read_val(reg);
    // Clears only the bits this access reads, after the value was taken, so the reader still gets
    // them: 0xff with `cor` 0x0f returns 0xff and leaves 0xf0. A one-byte read leaves
    // clear-on-read bits above bit 7 alone.
    register_write_val(reg, value & ~(ac->cor & re));
    value &= re;
    // By now the stored value has lost its clear-on-read bits; the hook finds them only in its
    // argument.
    if (ac->post_read) {
        value = ac->post_read(reg, value);
    }
    if (debug) {
        log_print("%s:%s: read of value 0x%lx\n", prefix, ac->name, value);
    }
    return value;
}

void register_reset(RegisterInfo* reg) {
    assert(reg);
    const RegisterAccessInfo* ac = reg->access;
    // Array entries that no description took have neither pointer set and are passed over.
    if (!reg->data || !ac) {
        return;
    }
    // Stores the reset value past the masks and `pre_write`, so read-only and reserved bits are
    // set as well.
    register_write_val(reg, ac->reset);
    if (ac->post_write) {
        ac->post_write(reg, ac->reset);
    }
}

void register_reset_all(std::span<RegisterInfo> info) {
    // Goes in array order, and each `post_write` runs at once, so a hook that looks at a later
    // register still finds its value from before the reset.
    for (RegisterInfo& reg : info) {
        register_reset(&reg);
    }
}

void register_write_memory(RegisterInfoArray* block, hwaddr addr, uint64_t value, unsigned size) {
    // Only the exact start address matches: an access at 0x06 does not reach a 4-byte register at
    // 0x04 and is logged as unimplemented.
    const auto found = std::find_if(block->r.begin(), block->r.end(),
                                    [addr](const RegisterInfo* reg) { return reg->access->addr == addr; });
    if (found == block->r.end()) {
        log_guest_error("%s: write to unimplemented register at address: 0x%lx\n", block->prefix.c_str(), addr);
        return;
    }
    RegisterInfo* reg = *found;
    // The mask is the narrower of access and register: one byte into a 4-byte register enables
    // 0xff, and the other three bytes keep their value.
    const uint64_t we = register_enabled_mask(std::min<unsigned>(size, reg->data_size));
    register_write(reg, value, we, block->prefix.c_str(), block->debug);
}

uint64_t register_read_memory(RegisterInfoArray* block, hwaddr addr, unsigned size) {
    assert(size >= 1 && size <= 8);
    const auto found = std::find_if(block->r.begin(), block->r.end(),
                                    [addr](const RegisterInfo* reg) { return reg->access->addr == addr; });
    if (found == block->r.end()) {
        log_guest_error("%s:  read to unimplemented register at address: 0x%lx\n", block->prefix.c_str(), addr);
        return 0;
    }
    RegisterInfo* reg = *found;
    const uint64_t re = register_enabled_mask(std::min<unsigned>(size, reg->data_size));
    // Masked again by the access size because `post_read` may return wider bits: 0x1ff from a hook
    // on a one-byte read becomes 0xff.
    return register_read(reg, re, block->prefix.c_str(), block->debug) & register_enabled_mask(size);
}

}  // namespace zova
