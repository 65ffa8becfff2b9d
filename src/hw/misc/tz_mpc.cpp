// The TrustZone memory protection controller. Its upstream side is an IOMMU region that translates each block of
// the memory either to the memory itself or to a region that refuses the access, by whether the block's bit in the
// lookup table matches the access's security state. The first blocked access is recorded and raises "irq".

#include "hw/misc/tz_mpc.h"

#include <bit>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Works along two paths that meet in the lookup table. The guest programs the table through the
// register region, and each changed bit is announced to the IOMMU's users so that they drop old
// translations. Memory accesses enter through the upstream region, where mpc_translate sends a
// block either to the real memory or to the blocked region, whose handlers record the access and
// raise the interrupt. Realize must run first, since it fixes the block size and the table length
// that both paths divide and index by.
ZOVA_TRACE_EVENT(tz_mpc_reg_read, "TZ MPC regs read: offset 0x%x data 0x%lx size %u");
ZOVA_TRACE_EVENT(tz_mpc_reg_write, "TZ MPC regs write: offset 0x%x data 0x%lx size %u");
ZOVA_TRACE_EVENT(tz_mpc_mem_blocked_read, "TZ MPC blocked read: offset 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(tz_mpc_mem_blocked_write, "TZ MPC blocked write: offset 0x%lx data 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(tz_mpc_translate, "TZ MPC translate: addr 0x%lx flags 0x%x iommu_idx %s: %s");
ZOVA_TRACE_EVENT(tz_mpc_iommu_notify, "TZ MPC iommu: notifying UNMAP/MAP for 0x%lx");

enum Reg : uint32_t {
    CTRL = 0x000,
    BLK_MAX = 0x010,
    BLK_CFG = 0x014,
    BLK_IDX = 0x018,
    BLK_LUT = 0x01c,
    INT_STAT = 0x020,
    INT_CLEAR = 0x024,
    INT_EN = 0x028,
    INT_INFO1 = 0x02c,
    INT_INFO2 = 0x030,
    INT_SET = 0x034,
    PIDR4 = 0xfd0,
};

constexpr uint32_t CTRL_SEC_RESP = 1u << 4;
constexpr uint32_t CTRL_AUTOINC = 1u << 8;
constexpr uint32_t CTRL_LOCKDOWN = 1u << 31;
// The bits of CTRL that a write can change; the others read as zero.
constexpr uint32_t CTRL_MASK = CTRL_LOCKDOWN | CTRL_AUTOINC | CTRL_SEC_RESP;

constexpr CoreSightIds mpc_ids = sse_block_ids(0x60, 0x1b);

// The IOMMU keeps separate translations for secure and non-secure accesses, because the same block
// passes for one and is blocked for the other.
enum IommuIndex { IOMMU_IDX_S = 0, IOMMU_IDX_NS = 1, IOMMU_NUM_INDEXES = 2 };

// The output is a level that is high while both the status and the enable are set. Masking with
// INT_EN lowers it without losing the status.
void mpc_irq_update(TZMPC* s) { zova_set_irq(s->irq, int(s->int_stat && s->int_en)); }

/// The LUT bit of the block that holds `offset`.
bool tz_mpc_cfg_ns(const TZMPC* s, hwaddr offset) {
    // With 4096-byte blocks, offset 0x25000 is in block 37, which is bit 5 of word 1.
    const uint64_t block = offset / s->blocksize;
    const uint64_t word = block / 32;
    assert(word < s->blk_max && "blkword < s->blk_max");
    return (s->blk_lut[word] >> (block % 32)) & 1;
}

/// Tells the IOMMU's users that the blocks whose bits differ between `old` and `now`, of LUT word `word`, moved.
void mpc_iommu_notify(TZMPC* s, uint32_t word, uint32_t old, uint32_t now) {
    // XOR leaves the bits that differ, and changed & (changed - 1) removes the lowest one, so the
    // loop runs once for each changed block. Going from 0b0101 to 0b0110 notifies blocks 0 and 1
    // of the word. An unchanged word notifies nobody.
    for (uint32_t changed = old ^ now; changed; changed &= changed - 1) {
        const int i = std::countr_zero(changed);
        // The reverse of the lookup in tz_mpc_cfg_ns: word 1, bit 5 is block 37, at 0x25000 with
        // 4096-byte blocks. The 64-bit constant keeps the product from overflowing 32 bits.
        const hwaddr address = (uint64_t{32} * word + i) * s->blocksize;
        const bool ns = (now >> i) & 1;
        trace_tz_mpc_iommu_notify(uint64_t(address));
        IOMMUTLBEntry entry{.iova = address, .translated_addr = address, .addr_mask = s->blocksize - 1};
        // The old translation is removed for both indexes before the new ones are announced, as a
        // changed bit swaps the target for secure and non-secure accesses alike.
        memory_region_notify_iommu(&s->upstream, IOMMU_IDX_S, {IOMMU_NOTIFIER_UNMAP, entry});
        memory_region_notify_iommu(&s->upstream, IOMMU_IDX_NS, {IOMMU_NOTIFIER_UNMAP, entry});
        entry.perm = IOMMU_RW;
        // A set bit marks the block non-secure, so secure accesses go to the blocked region and
        // non-secure ones to the memory. These targets must agree with what mpc_translate returns.
        entry.target_as = ns ? &s->blocked_io_as : &s->downstream_as;
        memory_region_notify_iommu(&s->upstream, IOMMU_IDX_S, {IOMMU_NOTIFIER_MAP, entry});
        entry.target_as = ns ? &s->downstream_as : &s->blocked_io_as;
        memory_region_notify_iommu(&s->upstream, IOMMU_IDX_NS, {IOMMU_NOTIFIER_MAP, entry});
    }
}

// Only full-word accesses advance the index, so a guest can reach one table word by bytes without
// moving on. After the last word it wraps to 0.
void mpc_autoinc_idx(TZMPC* s, unsigned size) {
    if (size == 4 && (s->ctrl & CTRL_AUTOINC)) {
        s->blk_idx = (s->blk_idx + 1) % s->blk_max;
    }
}

// Refused and unknown reads still return MEMTX_OK with zero as data; the guest sees no bus error
// from the registers. The identification registers from PIDR4 up are open to non-secure reads too.
MemTxResult mpc_reg_read(TZMPC* s, hwaddr addr, uint64_t* pdata, unsigned size, MemTxAttrs attrs) {
    const uint32_t offset = uint32_t(addr) & ~3u;
    uint64_t r = 0;
    if (!attrs.secure && offset < PIDR4) {
        log_guest_error("TZ MPC register read: NS access to offset 0x%x\n", offset);
    } else {
        switch (offset) {
        case CTRL: r = s->ctrl; break;
        // Reports the highest index, not the count: 32 table words read as 31.
        case BLK_MAX: r = s->blk_max - 1; break;
        // The block size is encoded as a power of two above 32 bytes, so 4096 bytes reads as 12 -
        // 5 = 7.
        case BLK_CFG: r = std::countr_zero(s->blocksize) - 5; break;
        case BLK_IDX: r = s->blk_idx; break;
        case BLK_LUT:
            // The word is fetched before the index moves, so repeated full reads walk the table
            // from the current index.
            r = s->blk_lut[s->blk_idx];
            mpc_autoinc_idx(s, size);
            break;
        case INT_STAT: r = s->int_stat; break;
        case INT_EN: r = s->int_en; break;
        case INT_INFO1: r = s->int_info1; break;
        case INT_INFO2: r = s->int_info2; break;
        case INT_CLEAR:
        case INT_SET: log_guest_error("TZ MPC register read: write-only offset 0x%x\n", offset); break;
        default:
            if (CoreSightIds::holds_through_last(offset)) {
                r = mpc_ids.read(offset);
                break;
            }
            log_guest_error("TZ MPC register read: bad offset 0x%x\n", offset);
            break;
        }
        // Byte 2 of a register is the value shifted right by 16 and masked with 0xff.
        if (size != 4) {
            // The addressed part of the word.
            r = (r >> ((addr & 3) * 8)) & ((uint64_t{1} << (size * 8)) - 1);
        }
    }
    trace_tz_mpc_reg_read(uint32_t(addr), r, size);
    *pdata = r;
    return MEMTX_OK;
}

// The order of the steps matters: the security check comes first, then a narrow value is widened
// to a full word, then lockdown is tested, and only then does a register change. Refused writes
// are logged and still return MEMTX_OK.
MemTxResult mpc_reg_write(TZMPC* s, hwaddr addr, uint64_t value, unsigned size, MemTxAttrs attrs) {
    const uint32_t offset = uint32_t(addr) & ~3u;
    trace_tz_mpc_reg_write(uint32_t(addr), value, size);
    if (!attrs.secure && offset < PIDR4) {
        log_guest_error("TZ MPC register write: NS access to offset 0x%x\n", offset);
        return MEMTX_OK;
    }
    if (size != 4) {
        // A narrow write merges into the current value of the registers that keep one.
        uint32_t current = 0;
        switch (offset) {
        case CTRL: current = s->ctrl; break;
        case BLK_IDX: current = s->blk_idx; break;
        case BLK_LUT: current = s->blk_lut[s->blk_idx]; break;
        }
        const int shift = int(addr & 3) * 8;
        const uint32_t mask = uint32_t(((uint64_t{1} << (size * 8)) - 1) << shift);
        // Writing byte 0xaa at byte 1 of a table word 0x11223344 gives shift 8 and mask 0xff00, so
        // the result is 0x1122aa44. Registers not listed in the switch merge into zero.
        value = (current & ~mask) | ((uint32_t(value) << shift) & mask);
    }
    const uint32_t v = uint32_t(value);
    // CTRL is itself locked, so the guest cannot clear the lockdown bit by a write; it goes at
    // reset. The index and the interrupt clear and set registers stay writable.
    if ((s->ctrl & CTRL_LOCKDOWN) && (offset == CTRL || offset == BLK_LUT || offset == INT_EN)) {
        log_guest_error("TZ MPC register write to offset 0x%x while MPC is in lockdown mode\n", offset);
        return MEMTX_OK;
    }
    switch (offset) {
    case CTRL: s->ctrl = v & CTRL_MASK; break;
    // The modulo keeps the index inside the table, as the accesses to blk_lut do not check it.
    // With 32 words, writing 33 selects word 1.
    case BLK_IDX: s->blk_idx = v % s->blk_max; break;
    case BLK_LUT:
        // This has to come before the store, because it compares the old word with the new one.
        // The index must also advance last, so that the store hits the word that was notified.
        mpc_iommu_notify(s, s->blk_idx, s->blk_lut[s->blk_idx], v);
        s->blk_lut[s->blk_idx] = v;
        mpc_autoinc_idx(s, size);
        break;
    case INT_CLEAR:
        if (v & 1) {
            s->int_stat = 0;
            mpc_irq_update(s);
        }
        break;
    case INT_SET:
        if (v & 1) {
            // Sets the status without touching the info registers. While it is set, mpc_blocked
            // does not record a real blocked access.
            s->int_stat = 1;
            mpc_irq_update(s);
        }
        break;
    case INT_EN:
        s->int_en = v & 1;
        mpc_irq_update(s);
        break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            log_guest_error("TZ MPC register write: read-only offset 0x%x\n", offset);
            break;
        }
        log_guest_error("TZ MPC register write: bad offset 0x%x\n", offset);
        break;
    }
    return MEMTX_OK;
}

constexpr MemoryRegionOps mpc_reg_ops{
    .read_with_attrs = hook<mpc_reg_read>,
    .write_with_attrs = hook<mpc_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

/// Records the first blocked access, and says how it ends.
MemTxResult mpc_blocked(TZMPC* s, hwaddr offset, MemTxAttrs attrs) {
    // Later blocked accesses leave the info registers alone until the guest clears the status, so
    // they keep describing the access that raised the interrupt.
    if (!s->int_stat) {
        s->int_info1 = uint32_t(offset);
        // The low 16 bits hold the requester, bit 16 is set for a non-secure access and bit 17 is
        // the block's table bit. Requester 3 making a non-secure access to a secure block gives
        // 0x10003.
        s->int_info2 =
            uint32_t(attrs.requester_id) | uint32_t(!attrs.secure) << 16 | uint32_t(tz_mpc_cfg_ns(s, offset)) << 17;
        s->int_stat = 1;
        mpc_irq_update(s);
    }
    // CTRL_SEC_RESP chooses between a bus error and a quiet end, where a read gives zero and a
    // write is lost. It applies to each blocked access, recorded or not.
    return (s->ctrl & CTRL_SEC_RESP) ? MEMTX_ERROR : MEMTX_OK;
}

// The data is zeroed whichever response is chosen, so the protected contents do not reach the
// requester.
MemTxResult mpc_mem_blocked_read(TZMPC* s, hwaddr offset, uint64_t* pdata, unsigned size, MemTxAttrs attrs) {
    trace_tz_mpc_mem_blocked_read(uint64_t(offset), size, int(attrs.secure));
    *pdata = 0;
    return mpc_blocked(s, offset, attrs);
}

MemTxResult mpc_mem_blocked_write(TZMPC* s, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs attrs) {
    trace_tz_mpc_mem_blocked_write(uint64_t(offset), value, size, int(attrs.secure));
    return mpc_blocked(s, offset, attrs);
}

constexpr MemoryRegionOps mpc_mem_blocked_ops{
    .read_with_attrs = hook<mpc_mem_blocked_read>,
    .write_with_attrs = hook<mpc_mem_blocked_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

// A pure lookup without side effects: a blocked access is recorded when it reaches the blocked
// region, not when it is translated.
IOMMUTLBEntry mpc_translate(IOMMUMemoryRegion* iommu, hwaddr addr, IOMMUAccessFlags flags, int iommu_idx) {
    TZMPC* s = TZ_MPC(iommu->owner);
    // Passes when the table bit equals the access's state: bit 0 with the secure index or bit 1
    // with the non-secure one.
    const bool ok = tz_mpc_cfg_ns(s, addr) == (iommu_idx == IOMMU_IDX_NS);
    trace_tz_mpc_translate(uint64_t(addr), unsigned(flags), iommu_idx == IOMMU_IDX_S ? "S" : "NS",
                           ok ? "pass" : "block");
    // The entry covers a whole block and leaves the address unchanged, so an offset in the blocked
    // region equals the offset in the memory, as mpc_blocked needs for its lookup. Permission is
    // read and write even for a blocked block, because its target region does the refusing.
    return {
        .target_as = ok ? &s->downstream_as : &s->blocked_io_as,
        .iova = addr & ~(s->blocksize - 1),
        .translated_addr = addr & ~(s->blocksize - 1),
        .addr_mask = s->blocksize - 1,
        .perm = IOMMU_RW,
    };
}

/// Unspecified attributes count as secure.
int mpc_attrs_to_index(IOMMUMemoryRegion*, MemTxAttrs attrs) {
    return (attrs.unspecified || attrs.secure) ? IOMMU_IDX_S : IOMMU_IDX_NS;
}

int mpc_num_indexes(IOMMUMemoryRegion*) { return IOMMU_NUM_INDEXES; }

// A zeroed table makes the blocks secure, so non-secure accesses are blocked until the firmware
// opens some. Auto-increment and the interrupt enable start on, and overwriting ctrl ends
// lockdown.
void mpc_reset(TZMPC* s) {
    s->ctrl = CTRL_AUTOINC;
    s->blk_idx = 0;
    s->int_stat = 0;
    s->int_en = 1;
    s->int_info1 = 0;
    s->int_info2 = 0;
    std::fill(s->blk_lut.begin(), s->blk_lut.end(), 0);
}

void mpc_init(TZMPC* s) { zdev_init_gpio_out_named(s, &s->irq, "irq", 1); }

// Needs the downstream link, from whose size the table length and both regions follow. The checks
// that can fail come before the address spaces are set up, so the error paths have little to undo.
void tz_mpc_realize(TZMPC* s, Error** errp) {
    if (!s->downstream) {
        error_set_msg(errp, "MPC 'downstream' link not set");
        return;
    }
    const uint64_t size = memory_region_size(s->downstream);
    // This comes before the size check because the block size is asked of the region itself. If
    // that check fails, the region is unparented again.
    memory_region_init_iommu_region(&s->upstream, TYPE_TZ_MPC_IOMMU_MEMORY_REGION, s, "tz-mpc-upstream", size);
    // Blocks are as large as the guest's pages.
    s->blocksize = memory_region_iommu_min_page_size(&s->upstream);
    if (size % s->blocksize) {
        object_unparent(&s->upstream);
        error_set_msg(errp, "MPC 'downstream' size %ld is not a multiple of %lx bytes", long(size),
                      (unsigned long)s->blocksize);
        return;
    }
    // Rounds up to whole 32-bit words: 1024 blocks need 32 words, and 33 blocks need 2.
    s->blk_max = uint32_t((size / s->blocksize + 31) / 32);
    memory_region_init_with_ops(&s->regmr, s, &mpc_reg_ops, s, "tz-mpc-regs", 0x1000);
    // The order fixes the numbering that the board maps by: the registers are region 0 and the
    // upstream view is region 1.
    sysbus_init_mmio(s, &s->regmr);
    sysbus_init_mmio(s, &s->upstream);
    // Has the same size as the memory, so each address that is redirected here has a matching
    // offset.
    memory_region_init_with_ops(&s->blocked_io, s, &mpc_mem_blocked_ops, s, "tz-mpc-blocked-io", size);
    address_space_setup(&s->downstream_as, s->downstream, "tz-mpc-downstream");
    address_space_setup(&s->blocked_io_as, &s->blocked_io, "tz-mpc-blocked-io");
    s->blk_lut.assign(s->blk_max, 0);
}

// A loaded index skips the modulo of the register write, so one beyond the table is refused here
// before it can be used on blk_lut.
int mpc_post_load(TZMPC* s, int) { return s->blk_idx < s->blk_max ? 0 : -EINVAL; }

// The table's length is not saved: blk_max comes from realize, so both sides need the same memory
// and block size.
constexpr VMStateField mpc_fields[] = {
    VMSTATE(TZMPC, ctrl),
    VMSTATE(TZMPC, blk_idx),
    VMSTATE(TZMPC, int_stat),
    VMSTATE(TZMPC, int_en),
    VMSTATE(TZMPC, int_info1),
    VMSTATE(TZMPC, int_info2),
    VMSTATE_VARRAY(TZMPC, blk_lut, blk_max),
};
constexpr VMStateDescription mpc_vmstate{
    .name = "tz-mpc",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<mpc_post_load>,
    .fields = mpc_fields,
};

constexpr Property mpc_properties[] = {
    PROPERTY_LINK(TZMPC, downstream, "downstream", TYPE_MEMORY_REGION),
};

// The views of the protected memory hold it; they go with the controller.
void tz_mpc_unrealize(TZMPC* s) {
    address_space_teardown(&s->downstream_as);
    address_space_teardown(&s->blocked_io_as);
}

void mpc_class_init(DeviceClass* dc) {
    dc->realize = hook<tz_mpc_realize>;
    dc->unrealize = hook<tz_mpc_unrealize>;
    dc->reset = hook<mpc_reset>;
    dc->vmsd = &mpc_vmstate;
    device_class_set_props(dc, mpc_properties);
}

const TypeRegistration<TZMPC> mpc_type{{
    .name = TYPE_TZ_MPC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mpc_init>,
    .class_init = hook<mpc_class_init>,
}};

// These callbacks belong to the region type that realize names for the upstream region. They
// receive the region, and translate finds the controller through its owner.
void mpc_iommu_class_init(IOMMUMemoryRegionClass* imrc) {
    imrc->translate = mpc_translate;
    imrc->attrs_to_index = mpc_attrs_to_index;
    imrc->num_indexes = mpc_num_indexes;
}

const TypeRegistration<IOMMUMemoryRegion, IOMMUMemoryRegionClass> mpc_iommu_type{{
    .name = TYPE_TZ_MPC_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<mpc_iommu_class_init>,
}};

}  // namespace
}  // namespace zova
