// The secure boot controller of the Aspeed SoCs: register storage with a status word and the QSR register that
// report the boot settings, both read-only for the guest.

#include <algorithm>
#include <iterator>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// The guest sees a register file that is plain storage apart from two words, the status and QSR,
// whose writes are logged and dropped. Both are computed at reset from the two properties, so a
// property change shows up only after the next reset. The base type carries all the behaviour, and
// the AST2600 type adds just its description.
constexpr char TYPE_ASPEED_SBC[] = "aspeed.sbc";
// 0x93c bytes make 591 words, fewer than the 0x1000 byte region maps, hence the bounds checks in
// the access hooks.
constexpr int ASPEED_SBC_NR_REGS = 0x93c >> 2;

constexpr int R_STATUS = 0x014 / 4;
constexpr int R_QSR = 0x040 / 4;

// The status word.
constexpr uint32_t OTP_IDLE = 1u << 1;
constexpr uint32_t OTP_MEMORY_IDLE = 1u << 2;
constexpr uint32_t SECURE_BOOT_EN = 1u << 6;
constexpr uint32_t ABR_EN = 1u << 14;

struct AspeedSbc : SysBusDevice {
    MemoryRegion iomem;
    // Board setting that appears to the guest as the ABR_EN bit of the status word.
    bool emmc_abr = false;
    // Copied whole into QSR; any nonzero value also sets SECURE_BOOT_EN in the status word.
    uint32_t signing_settings = 0;
    uint32_t regs[ASPEED_SBC_NR_REGS] = {};
};

[[maybe_unused]] constexpr ObjectCast<AspeedSbc> ASPEED_SBC{TYPE_ASPEED_SBC};

uint64_t aspeed_sbc_read(AspeedSbc* s, hwaddr addr, unsigned) {
    const hwaddr reg = addr >> 2;
    if (reg >= ASPEED_SBC_NR_REGS) {
        log_guest_error("aspeed_sbc_read: Out-of-bounds read at offset 0x%lx\n", uint64_t(addr));
        return 0;
    }
    return s->regs[reg];
}

void aspeed_sbc_write(AspeedSbc* s, hwaddr addr, uint64_t data, unsigned) {
    // The check for read-only registers works on the word index, so an access to any byte of such
    // a word, for example 0x015 in the status word, is refused as well.
    const hwaddr reg = addr >> 2;
    if (reg >= ASPEED_SBC_NR_REGS) {
        log_guest_error("aspeed_sbc_write: Out-of-bounds write at offset 0x%lx\n", uint64_t(addr));
        return;
    }
    switch (reg) {
    case R_STATUS:
    case R_QSR: log_guest_error("aspeed_sbc_write: write to read only register 0x%lx\n", uint64_t(addr)); return;
    default: s->regs[reg] = uint32_t(data); break;
    }
}

constexpr MemoryRegionOps aspeed_sbc_ops{
    .read = hook<aspeed_sbc_read>,
    .write = hook<aspeed_sbc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void aspeed_sbc_reset(AspeedSbc* s) {
    // The fill comes first because the two computed registers are written into the same array.
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    // The OTP is idle; the status also reports the boot settings that the board chose.
    uint32_t status = OTP_IDLE | OTP_MEMORY_IDLE;
    // With neither setting the status is 0x0006; `emmc_abr` makes it 0x4006, nonzero signing
    // settings make it 0x0046, and both together give 0x4046.
    if (s->emmc_abr) {
        status |= ABR_EN;
    }
    if (s->signing_settings) {
        status |= SECURE_BOOT_EN;
    }
    s->regs[R_STATUS] = status;
    s->regs[R_QSR] = s->signing_settings;
}

void aspeed_sbc_realize(AspeedSbc* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &aspeed_sbc_ops, s, TYPE_ASPEED_SBC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The properties are not saved themselves; their effect on the guest travels in the status and QSR
// words of `regs`.
constexpr VMStateField aspeed_sbc_fields[] = {VMSTATE(AspeedSbc, regs)};
constexpr VMStateDescription aspeed_sbc_vmstate{
    .name = TYPE_ASPEED_SBC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_sbc_fields,
};

// Both default to off, which gives an idle controller with no boot feature reported.
constexpr Property aspeed_sbc_properties[] = {
    PROPERTY(AspeedSbc, emmc_abr, "emmc-abr", false),
    PROPERTY(AspeedSbc, signing_settings, "signing-settings", 0u),
};

void aspeed_sbc_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_sbc_realize>;
    dc->reset = hook<aspeed_sbc_reset>;
    dc->vmsd = &aspeed_sbc_vmstate;
    device_class_set_props(dc, aspeed_sbc_properties);
}

// Realize, reset, properties and migration state come from the parent type, so only the
// description is set here.
void aspeed_ast2600_sbc_class_init(DeviceClass* dc) { dc->desc = "AST2600 Secure Boot Controller"; }

const TypeRegistration<AspeedSbc> aspeed_sbc_type{{
    .name = TYPE_ASPEED_SBC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_sbc_class_init>,
}};

const TypeRegistration<> aspeed_ast2600_sbc_type{{
    .name = "aspeed.sbc-ast2600",
    .parent = TYPE_ASPEED_SBC,
    .class_init = hook<aspeed_ast2600_sbc_class_init>,
}};

}  // namespace
}  // namespace zova
