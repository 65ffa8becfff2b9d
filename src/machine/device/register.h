// Register files described as tables: each register's address, reset value and bit masks, with optional hooks.
// The API does the masked read-modify-write, logs the guest's mistakes and routes MMIO to the register.
//
//     constexpr RegisterAccessInfo ctrl_regs[] = {
//         {.name = "STATUS", .ro = 0xff, .w1c = 0xff00, .addr = A_STATUS},
//         {.name = "IRQ_EN", .reset = 0x1, .post_write = hook<ctrl_irq_update>, .addr = A_IRQ_EN},
//     };
//     s->block = register_init_block32(s, ctrl_regs, s->regs_info, s->regs, &register_ops_le32, false, 0x100);
//
// The values live in the device's own array, so saved state and device code see plain members. The device
// resets its registers itself (`register_reset_all`). It holds the block in a member declared after its RegisterInfo
// array: the block releases the registers it made when it is destroyed, so it must go first. Main loop or vCPU thread,
// big lock.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct RegisterInfo;

inline constexpr char TYPE_REGISTER[] = "zova-register";

struct RegisterAccessInfo {
    const char* name = nullptr;  ///< A register without one is undefined.
    uint64_t ro = 0;
    uint64_t w1c = 0;  ///< Writing 1 clears the bit.
    uint64_t reset = 0;
    uint64_t cor = 0;    ///< Reading clears the bit.
    uint64_t rsvd = 0;   ///< Writes keep the old value, and a change is logged.
    uint64_t unimp = 0;  ///< Writing 1 is logged.
    /// May change the value about to be stored.
    uint64_t (*pre_write)(RegisterInfo* reg, uint64_t value) = nullptr;
    /// After the value was stored, and after a reset.
    void (*post_write)(RegisterInfo* reg, uint64_t value) = nullptr;
    /// May change the value returned.
    uint64_t (*post_read)(RegisterInfo* reg, uint64_t value) = nullptr;
    hwaddr addr = 0;  ///< In the block.
};

/// One register, in an array that the device holds. The hooks reach the device through `opaque`. The block that
/// initialised it holds its reference and drops it when the block goes.
struct RegisterInfo : Device {
    ~RegisterInfo();

    void* data = nullptr;  ///< The value, in the device's state.
    int data_size = 0;     ///< 1, 2, 4 or 8 bytes.
    const RegisterAccessInfo* access = nullptr;
    Device* opaque = nullptr;
};

/// The registers behind one memory region. Made by an init function and owned by the device; destroying it
/// unparents its region and finalizes its registers.
struct RegisterInfoArray {
    RegisterInfoArray() = default;
    RegisterInfoArray(const RegisterInfoArray&) = delete;
    RegisterInfoArray& operator=(const RegisterInfoArray&) = delete;
    ~RegisterInfoArray();

    MemoryRegion mem;
    int num_elements = 0;
    std::vector<RegisterInfo*> r;  ///< In the order of the description table.
    bool debug = false;            ///< Logs every access.
    std::string prefix;            ///< The owner's type name.
};

using RegisterBlockPtr = std::unique_ptr<RegisterInfoArray>;

/// Builds a block of 1, 4 or 8-byte registers. `info` and `data` have an entry for each register index, that is
/// address / width, up to the highest.
RegisterBlockPtr register_init_block8(Device* owner, std::span<const RegisterAccessInfo> rae,
                                      std::span<RegisterInfo> info, std::span<uint8_t> data, const MemoryRegionOps* ops,
                                      bool debug_enabled, uint64_t memory_size);
RegisterBlockPtr register_init_block32(Device* owner, std::span<const RegisterAccessInfo> rae,
                                       std::span<RegisterInfo> info, std::span<uint32_t> data,
                                       const MemoryRegionOps* ops, bool debug_enabled, uint64_t memory_size);
RegisterBlockPtr register_init_block64(Device* owner, std::span<const RegisterAccessInfo> rae,
                                       std::span<RegisterInfo> info, std::span<uint64_t> data,
                                       const MemoryRegionOps* ops, bool debug_enabled, uint64_t memory_size);
/// Releases a block before its device goes, as destroying it would.
void register_finalize_block(RegisterBlockPtr block);

/// `we` has the bits that the access writes.
void register_write(RegisterInfo* reg, uint64_t value, uint64_t we, const char* prefix, bool debug);
/// `re` has the bits that the access reads.
uint64_t register_read(RegisterInfo* reg, uint64_t re, const char* prefix, bool debug);
void register_reset(RegisterInfo* reg);
/// Resets every register of an array that a block was built on; the entries that no register took are left as
/// they are.
void register_reset_all(std::span<RegisterInfo> info);

/// For the block's MemoryRegionOps: `.read = hook<register_read_memory>`.
void register_write_memory(RegisterInfoArray* block, hwaddr addr, uint64_t value, unsigned size);
uint64_t register_read_memory(RegisterInfoArray* block, hwaddr addr, unsigned size);

/// The operations of a block of little-endian 32-bit registers that are only accessed whole, as most are.
inline constexpr MemoryRegionOps register_ops_le32{
    .read = hook<register_read_memory>,
    .write = hook<register_write_memory>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

/// Pre-write hooks for the enable and disable registers of an interrupt group, which keep nothing and read as 0:
/// each 1 written clears (`register_irq_mask_clear`) or sets (`register_irq_mask_set`) that bit of the 32-bit mask
/// register at `Mask` in the device's `regs`, indexed by address / 4. `Of` finds the device from the register and
/// `Update` sets its interrupt line again. Whether a set mask bit blocks its interrupt or lets it through is the
/// device's to say, in `Update`.
///
///     {.name = "IER", .pre_write = register_irq_mask_clear<ctrl_of, A_IMR, ctrl_update_irq>, .addr = A_IER},
template <auto Of, hwaddr Mask, auto Update>
uint64_t register_irq_mask_clear(RegisterInfo* reg, uint64_t value) {
    auto* s = Of(reg);
    s->regs[Mask / 4] &= ~uint32_t(value);
    Update(s);
    return 0;
}

template <auto Of, hwaddr Mask, auto Update>
uint64_t register_irq_mask_set(RegisterInfo* reg, uint64_t value) {
    auto* s = Of(reg);
    s->regs[Mask / 4] |= uint32_t(value);
    Update(s);
    return 0;
}

namespace register_detail {
template <typename Member>
struct MemberOwner;
template <typename Owner, typename T>
struct MemberOwner<T Owner::*> {
    using type = Owner;
};
}  // namespace register_detail

/// The line of an interrupt group: up while a bit of the 32-bit status register at `Status` is set that the mask
/// register at `Mask` does not mask, both in the device's `regs`, indexed by address / 4. `Line` is the device's
/// member that holds the line.
///
///     constexpr auto ctrl_update_irq = register_irq_group_update<&Ctrl::irq, A_ISR, A_IMR>;
template <auto Line, hwaddr Status, hwaddr Mask>
void register_irq_group_update(typename register_detail::MemberOwner<decltype(Line)>::type* s) {
    zova_set_irq(s->*Line, (s->regs[Status / 4] & ~s->regs[Mask / 4]) != 0);
}

/// A post-write hook that sets the interrupt line again once the register has taken the write, as a status
/// register's does: `Of` finds the device from the register and `Update` sets the line.
template <auto Of, auto Update>
void register_post_write_update(RegisterInfo* reg, uint64_t) {
    Update(Of(reg));
}

/// The enter phase of a device whose registers are all in one block on its `regs_info` array: each register back
/// to its reset value. `rc->phases.enter = hook<register_reset_enter<Ctrl>>`.
template <typename Owner>
void register_reset_enter(Owner* s, ResetType) {
    register_reset_all(s->regs_info);
}

}  // namespace zova
