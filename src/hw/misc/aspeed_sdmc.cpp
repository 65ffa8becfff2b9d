// The Aspeed SDRAM memory controller: configuration and training registers behind a protection key. The
// configuration register reports the RAM size, and the PHY training and ECC self-test registers report success
// at once so that firmware training loops finish.

#include <array>
#include <iterator>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the controller as an array of registers: reads return the stored word, while writes are
// filtered first. A guest write passes a bounds check, then goes through a class pointer to the
// handler of the model, which tests the lock held in the protection register and adjusts some
// values before storing them. Three concrete types share one abstract base and differ in a table
// row that gives the RAM sizes, configuration masks and write handler. The RAM size has to be set
// before reset, because reset computes the configuration register from it.
constexpr char TYPE_ASPEED_SDMC[] = "aspeed.sdmc";

ZOVA_TRACE_EVENT(aspeed_sdmc_read, "reg @0x%lx data: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_sdmc_write, "reg @0x%lx data: 0x%lx");

// Gives 320 words, the last at offset 0x4fc. The highest index named below is 0x47c / 4 = 287, so
// reset can store to all of them without a check.
constexpr int ASPEED_SDMC_NR_REGS = 0x500 / 4;

// Register indices.
constexpr int R_PROT = 0x00 / 4;
constexpr int R_CONF = 0x04 / 4;
constexpr int STATUS1 = 0x60 / 4;
constexpr int ECC_TEST_CTRL = 0x70 / 4;
constexpr int R_PHY_STATUS = 0x400 / 4;
constexpr int R_PHY_EYE_450 = 0x450 / 4;
constexpr int R_PHY_EYE_468 = 0x468 / 4;
constexpr int R_PHY_EYE_47C = 0x47c / 4;

constexpr uint32_t PROT_UNLOCK_KEY = 0xae516222;
constexpr uint32_t PROT_HARDLOCK_KEY = 0xbceafffe;
// The protection register holds one of these states instead of the key that was written, so a key
// never reads back. Zero means locked.
constexpr uint32_t PROT_UNLOCKED = 1;
constexpr uint32_t PROT_HARDLOCKED = 0x10;

constexpr uint32_t STATUS1_PHY_BUSY = 1u << 0;
constexpr uint32_t STATUS1_PLL_LOCKED = 1u << 4;
constexpr uint32_t ECC_TEST_FINISHED = 1u << 12;
constexpr uint32_t ECC_TEST_FAILED = 1u << 13;

struct AspeedSdmc : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[ASPEED_SDMC_NR_REGS] = {};
    uint64_t ram_size = 0;
    uint64_t max_ram_size = 0;
};

// What differs between the models. The base type leaves the pointers null, so a model's class init
// must fill them before a device is reset or written.
struct AspeedSdmcClass : SysBusDeviceClass {
    uint64_t max_ram_size = 0;
    const uint64_t* valid_ram_sizes = nullptr;  ///< Four sizes; the index is the size code.
    uint32_t fixed_conf = 0;
    // Mask of the bits in a written configuration value that survive; the others are dropped.
    uint32_t kept_conf = 0;
    uint32_t (*compute_conf)(AspeedSdmc* s, uint32_t data) = nullptr;
    void (*write)(AspeedSdmc* s, uint32_t reg, uint32_t data) = nullptr;
};

constexpr ObjectCast<AspeedSdmc> ASPEED_SDMC{TYPE_ASPEED_SDMC};
constexpr ClassCast<AspeedSdmcClass> ASPEED_SDMC_CLASS{TYPE_ASPEED_SDMC};
constexpr ClassOf<AspeedSdmcClass> ASPEED_SDMC_GET_CLASS{TYPE_ASPEED_SDMC};

constexpr int SDMC_NR_SIZES = 4;

// Needs an exact match in the model's table, so one size has different codes: 512 MiB gives 3 on
// the AST2400, 2 on the AST2500 and 1 on the AST2600.
uint32_t aspeed_sdmc_size_code(AspeedSdmc* s) {
    const AspeedSdmcClass* asc = ASPEED_SDMC_GET_CLASS(s);
    for (int i = 0; i < SDMC_NR_SIZES; i++) {
        if (asc->valid_ram_sizes[i] == s->ram_size) {
            return uint32_t(i);
        }
    }
    // The SoC refuses any other size before it sets this one; report the smallest.
    return 0;
}

/// The size code and the model's fixed bits, with the bits of the written value that it keeps.
uint32_t aspeed_sdmc_model_conf(AspeedSdmc* s, uint32_t data) {
    const AspeedSdmcClass* asc = ASPEED_SDMC_GET_CLASS(s);
    // On an AST2400 with 128 MiB, writing 0x880 gives 1 | 0x40 | (0x880 & 0x7b3) = 0xc1: bit 11 is
    // outside the kept mask and is lost.
    return aspeed_sdmc_size_code(s) | asc->fixed_conf | (data & asc->kept_conf);
}

uint32_t aspeed_sdmc_compute_conf(AspeedSdmc* s, uint32_t data) {
    return ASPEED_SDMC_GET_CLASS(s)->compute_conf(s, data);
}

uint64_t aspeed_sdmc_read(AspeedSdmc* s, hwaddr addr, unsigned) {
    const hwaddr reg = addr >> 2;
    // The mapped region is 0x1000 bytes but the array ends at 0x500, so the guest can reach
    // offsets with no register behind them. They read as zero.
    if (reg >= ASPEED_SDMC_NR_REGS) {
        log_guest_error("aspeed_sdmc_read: Out-of-bounds read at offset 0x%lx\n", uint64_t(addr & ~hwaddr(3)));
        return 0;
    }
    trace_aspeed_sdmc_read(uint64_t(reg), uint64_t(s->regs[reg]));
    return s->regs[reg];
}

void aspeed_sdmc_write(AspeedSdmc* s, hwaddr addr, uint64_t data, unsigned) {
    const hwaddr reg = addr >> 2;
    if (reg >= ASPEED_SDMC_NR_REGS) {
        log_guest_error("aspeed_sdmc_write: Out-of-bounds write at offset 0x%lx\n", uint64_t(addr & ~hwaddr(3)));
        return;
    }
    trace_aspeed_sdmc_write(uint64_t(reg), data);
    // The model handlers index the array without a check of their own and rely on the bounds test
    // above. Narrowing the data loses nothing, as the ops admit 4-byte accesses only.
    ASPEED_SDMC_GET_CLASS(s)->write(s, uint32_t(reg), uint32_t(data));
}

void aspeed_2400_sdmc_write(AspeedSdmc* s, uint32_t reg, uint32_t data) {
    // Handled before the lock test, or a locked controller could never be unlocked. Any value
    // other than the key locks it again.
    if (reg == R_PROT) {
        s->regs[reg] = data == PROT_UNLOCK_KEY ? PROT_UNLOCKED : 0;
        return;
    }
    if (!s->regs[R_PROT]) {
        log_guest_error("aspeed_2400_sdmc_write: SDMC is locked!\n");
        return;
    }
    s->regs[reg] = reg == R_CONF ? aspeed_sdmc_compute_conf(s, data) : data;
}

void aspeed_2500_sdmc_write(AspeedSdmc* s, uint32_t reg, uint32_t data) {
    if (reg == R_PROT) {
        s->regs[reg] = data == PROT_UNLOCK_KEY ? PROT_UNLOCKED : 0;
        return;
    }
    // Reset clears the protection register, so firmware has to write the key before any other
    // write takes effect.
    if (!s->regs[R_PROT]) {
        log_guest_error("aspeed_2500_sdmc_write: SDMC is locked!\n");
        return;
    }
    switch (reg) {
    case R_CONF: data = aspeed_sdmc_compute_conf(s, data); break;
    case STATUS1: data &= ~STATUS1_PHY_BUSY; break;  // training is done at once
    // Writing 0x1 stores 0x1001: finished is set and failed is clear, so a poll of this register
    // succeeds on its first read.
    case ECC_TEST_CTRL: data = (data | ECC_TEST_FINISHED) & ~ECC_TEST_FAILED; break;
    default: break;
    }
    s->regs[reg] = data;
}

// Names the AST2600 registers that stay writable in both locked states. The argument is a word
// index; multiplying by 4 lets the cases be byte offsets.
bool aspeed_2600_sdmc_unprotected(uint32_t reg) {
    switch (reg * 4) {
    case 0x50:
    case 0x6c:
    case 0x74:
    case 0x78:
    case 0x7c:
    case 0x88:
    case 0x8c:
    case 0xb4: return true;
    default: return false;
    }
}

void aspeed_2600_sdmc_write(AspeedSdmc* s, uint32_t reg, uint32_t data) {
    if (aspeed_2600_sdmc_unprotected(reg)) {
        s->regs[reg] = data;
        return;
    }
    // Comes before the protection register is handled, so in this state even the unlock key is
    // refused. Only reset, which zeroes the register, leads out.
    if (s->regs[R_PROT] == PROT_HARDLOCKED) {
        log_guest_error("aspeed_2600_sdmc_write: SDMC is locked until system reset!\n");
        return;
    }
    // The soft lock lets the protection register through, so from here the guest can either unlock
    // or go straight to the hard lock.
    if (reg != R_PROT && s->regs[R_PROT] == 0) {
        log_guest_error("aspeed_2600_sdmc_write: SDMC is locked! (write to MCR%02x blocked)\n", reg * 4);
        return;
    }
    switch (reg) {
    case R_PROT:
        data = data == PROT_UNLOCK_KEY ? PROT_UNLOCKED : data == PROT_HARDLOCK_KEY ? PROT_HARDLOCKED : 0;
        break;
    case R_CONF: data = aspeed_sdmc_compute_conf(s, data); break;
    // Unlike the AST2500, this model also reports the PLL as locked: writing 0x1 stores 0x10.
    case STATUS1: data = (data & ~STATUS1_PHY_BUSY) | STATUS1_PLL_LOCKED; break;
    case ECC_TEST_CTRL: data = (data | ECC_TEST_FINISHED) & ~ECC_TEST_FAILED; break;
    default: break;
    }
    s->regs[reg] = data;
}

constexpr MemoryRegionOps aspeed_sdmc_ops{
    .read = hook<aspeed_sdmc_read>,
    .write = hook<aspeed_sdmc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void aspeed_sdmc_reset(AspeedSdmc* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    // Must follow the fill, which would wipe it. With no written bits to keep, the result is the
    // size code and fixed bits: 0x1008000e for an AST2500 with 512 MiB (code 2).
    s->regs[R_CONF] = aspeed_sdmc_compute_conf(s, 0);
    // The PHY reports itself ready, its calibrations passed and every eye window open.
    s->regs[R_PHY_STATUS] = 0x2;
    // No write handler treats these PHY registers specially, so a write to an unlocked controller
    // replaces the values until the next reset.
    s->regs[R_PHY_EYE_468] = 0xff;
    s->regs[R_PHY_EYE_47C] = 0xff;
    s->regs[R_PHY_EYE_450] = 0x0fffffff;
}

void aspeed_sdmc_get_ram_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    int64_t value = int64_t(ASPEED_SDMC(obj)->ram_size);
    visit_type_int(v, name, &value, errp);
}

// Accepts only a size from the model's table, so 64 MiB works on the AST2400 alone while 256 MiB
// suits all three. On failure the old size stays. The configuration register is not touched here;
// it picks up the new size when it is next computed.
void aspeed_sdmc_set_ram_size(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    AspeedSdmc* s = ASPEED_SDMC(obj);
    const AspeedSdmcClass* asc = ASPEED_SDMC_GET_CLASS(s);
    int64_t value = 0;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    for (int i = 0; i < SDMC_NR_SIZES; i++) {
        if (int64_t(asc->valid_ram_sizes[i]) == value) {
            s->ram_size = uint64_t(value);
            return;
        }
    }
    error_set_msg(errp, "Invalid RAM size %s", format_size_iec(uint64_t(value)).c_str());
}

void aspeed_sdmc_realize(AspeedSdmc* s, Error**) {
    s->max_ram_size = ASPEED_SDMC_GET_CLASS(s)->max_ram_size;
    memory_region_init_with_ops(&s->iomem, s, &aspeed_sdmc_ops, s, "aspeed.sdmc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The lock state is part of this array, so it is saved and restored along with the other
// registers.
constexpr VMStateField aspeed_sdmc_fields[] = {VMSTATE(AspeedSdmc, regs)};
constexpr VMStateDescription aspeed_sdmc_vmstate{
    .name = "aspeed.sdmc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_sdmc_fields,
};

constexpr Property aspeed_sdmc_properties[] = {
    PROPERTY(AspeedSdmc, max_ram_size, "max-ram-size", uint64_t(0)),
};

void aspeed_sdmc_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_sdmc_realize>;
    dc->reset = hook<aspeed_sdmc_reset>;
    dc->desc = "ASPEED SDRAM Memory Controller";
    dc->vmsd = &aspeed_sdmc_vmstate;
    device_class_set_props(dc, aspeed_sdmc_properties);
    object_class_property_add(dc, "ram-size", "int", aspeed_sdmc_get_ram_size, aspeed_sdmc_set_ram_size);
}

// The position in each table is the size code, so reordering entries would change what the guest
// reads. Each table must have exactly four, since the lookups always scan that many.
constexpr uint64_t ast2400_rambits[SDMC_NR_SIZES] = {64 * MiB, 128 * MiB, 256 * MiB, 512 * MiB};
constexpr uint64_t ast2500_rambits[SDMC_NR_SIZES] = {128 * MiB, 256 * MiB, 512 * MiB, 1024 * MiB};
constexpr uint64_t ast2600_rambits[SDMC_NR_SIZES] = {256 * MiB, 512 * MiB, 1024 * MiB, 2048 * MiB};

struct SdmcModel {
    const char* name;
    const char* desc;
    uint64_t max_ram_size;
    const uint64_t* valid_ram_sizes;
    uint32_t fixed_conf;
    uint32_t kept_conf;
    void (*write)(AspeedSdmc*, uint32_t, uint32_t);
};

constexpr SdmcModel sdmc_models[] = {
    {"aspeed.sdmc-ast2400", "ASPEED 2400 SDRAM Memory Controller", 512 * MiB, ast2400_rambits, 0x40, 0x7b3,
     aspeed_2400_sdmc_write},
    {"aspeed.sdmc-ast2500", "ASPEED 2500 SDRAM Memory Controller", 1024 * MiB, ast2500_rambits, 0x1008000c, 0x0ff03fb3,
     aspeed_2500_sdmc_write},
    {"aspeed.sdmc-ast2600", "ASPEED 2600 SDRAM Memory Controller", 2048 * MiB, ast2600_rambits, 0x3000000c, 0x0ff03fb3,
     aspeed_2600_sdmc_write},
};

// Runs once per model with its table row. The function that computes the configuration is the same
// for all; only the masks and sizes it reads differ.
void aspeed_sdmc_model_class_init(ObjectClass* oc, const SdmcModel* m) {
    AspeedSdmcClass* asc = ASPEED_SDMC_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    asc->max_ram_size = m->max_ram_size;
    asc->valid_ram_sizes = m->valid_ram_sizes;
    asc->fixed_conf = m->fixed_conf;
    asc->kept_conf = m->kept_conf;
    asc->write = m->write;
    asc->compute_conf = aspeed_sdmc_model_conf;
}

// Abstract because its class has no size table or write handler; only the models below can be
// created.
const TypeRegistration<AspeedSdmc, AspeedSdmcClass> aspeed_sdmc_type{{
    .name = TYPE_ASPEED_SDMC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_sdmc_class_init>,
}};

// Each type keeps a pointer to its row as class data, so the table must have static lifetime.
const TypeFamilyRegistration aspeed_sdmc_models{[] {
    for (const SdmcModel& m : sdmc_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_SDMC,
                       .class_init = hook<aspeed_sdmc_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
