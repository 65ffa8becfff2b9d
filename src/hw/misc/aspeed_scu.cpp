// The Aspeed system control unit: a register file behind a protection key, with the silicon revision, the
// hardware straps, write-one-to-set and write-one-to-clear reset and clock controls, a random number register
// and the PLL formulas from which the APB clock follows.

#include "hw/misc/aspeed_scu.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(aspeed_scu_read, "To 0x%lx of size %u: 0x%x");
ZOVA_TRACE_EVENT(aspeed_scu_write, "To 0x%lx of size %u: 0x%x");

constexpr ObjectCast<AspeedScu> ASPEED_SCU{TYPE_ASPEED_SCU};

// AST2400 and AST2500 registers.
constexpr hwaddr PROT_KEY = 0x000;
constexpr hwaddr CLK_SEL = 0x008;
constexpr hwaddr HPLL_PARAM = 0x024;
constexpr hwaddr HW_STRAP1 = 0x070;
constexpr hwaddr RNG_DATA = 0x078;
constexpr hwaddr SILICON_REV = 0x07c;
constexpr hwaddr HW_STRAP1_CLR = 0x07c;
constexpr hwaddr HW_STRAP2 = 0x0d0;

// AST2600 and AST1030 registers.
constexpr hwaddr AST2600_SILICON_REV = 0x004;
constexpr hwaddr SILICON_REV2 = 0x014;
constexpr hwaddr SYS_RST_CTRL = 0x040;
constexpr hwaddr SYS_RST_CTRL_CLR = 0x044;
constexpr hwaddr SYS_RST_CTRL2 = 0x050;
constexpr hwaddr SYS_RST_CTRL2_CLR = 0x054;
constexpr hwaddr CLK_STOP_CTRL = 0x080;
constexpr hwaddr CLK_STOP_CTRL_CLR = 0x084;
constexpr hwaddr CLK_STOP_CTRL2 = 0x090;
constexpr hwaddr CLK_STOP_CTRL2_CLR = 0x094;
constexpr hwaddr AST2600_HPLL_PARAM = 0x200;
constexpr hwaddr AST2600_HPLL_EXT = 0x204;
constexpr hwaddr AST2600_MPLL_EXT = 0x224;
constexpr hwaddr AST2600_EPLL_EXT = 0x244;
constexpr hwaddr AST2600_CLK_SEL = 0x300;
constexpr hwaddr CLK_SEL4 = 0x310;
constexpr hwaddr AST2600_HW_STRAP1 = 0x500;
constexpr hwaddr AST2600_HW_STRAP1_CLR = 0x504;
constexpr hwaddr AST2600_HW_STRAP1_PROT = 0x508;
constexpr hwaddr AST2600_HW_STRAP2 = 0x510;
constexpr hwaddr AST2600_HW_STRAP2_CLR = 0x514;
constexpr hwaddr AST2600_HW_STRAP2_PROT = 0x518;
constexpr hwaddr AST2600_RNG_DATA = 0x540;
constexpr hwaddr CHIP_ID0 = 0x5b0;
constexpr hwaddr CHIP_ID1 = 0x5b4;

constexpr int ASPEED_AST2400_SCU_NR_REGS = 0x1a8 / 4;

constexpr uint32_t AST2600_A3_SILICON_REV = 0x05030303;
constexpr uint32_t AST1030_A1_SILICON_REV = 0x80010000;

constexpr uint32_t known_silicon_revs[] = {
    0x02000303, 0x02010303, 0x04000303, 0x04010303, 0x05000303,
    0x05010303, 0x05020303, 0x05030303, 0x80000000, 0x80010000,
};

using ScuResets = std::array<uint32_t, ASPEED_SCU_NR_REGS>;

constexpr ScuResets make_resets(std::initializer_list<std::pair<hwaddr, uint32_t>> entries) {
    ScuResets r{};
    for (const auto& [offset, value] : entries) {
        r[offset / 4] = value;
    }
    return r;
}

constexpr ScuResets ast2400_resets = make_resets({
    {0x004, 0xffcffedc}, {0x008, 0xf3f40000}, {0x00c, 0x19fc3e8b}, {0x01c, 0x00026108}, {0x020, 0x00030291},
    {0x024, 0x00000291}, {0x02c, 0x00000010}, {0x030, 0x20001a03}, {0x034, 0x20001a03}, {0x038, 0x04000030},
    {0x03c, 0x00000001}, {0x040, 0x000000c0}, {0x04c, 0x00000023}, {0x074, 0x0000000e}, {0x084, 0x0000f000},
    {0x088, 0x01000000}, {0x08c, 0x000000ff}, {0x090, 0x0000a000}, {0x09c, 0x003ffff3}, {0x0a4, 0xffff0000},
    {0x0a8, 0x000fffff}, {0x0e0, 0x000000ff}, {0x0e4, 0x000000ff}, {0x104, 0x80000000}, {0x110, 0x1e600000},
    {0x114, 0xc0000000}, {0x160, 0x00001903}, {0x180, 0x0000007b}, {0x1a4, 0x00002402},
});

constexpr ScuResets ast2500_resets = make_resets({
    {0x004, 0xffcffedc}, {0x008, 0xf3f40000}, {0x00c, 0x19fc3e8b}, {0x01c, 0x00026108}, {0x020, 0x00030291},
    {0x024, 0x93000400}, {0x02c, 0x00000010}, {0x030, 0x20001a03}, {0x034, 0x20001a03}, {0x038, 0x04000030},
    {0x03c, 0x00000001}, {0x040, 0x000000c0}, {0x04c, 0x00000023}, {0x074, 0x0000000e}, {0x084, 0x0000f000},
    {0x088, 0x03000000}, {0x090, 0x0000a000}, {0x09c, 0x023ffff3}, {0x0a4, 0xffff0000}, {0x0a8, 0x000fffff},
    {0x0e0, 0x000000ff}, {0x0e4, 0x000000ff}, {0x104, 0x80000000}, {0x110, 0x1e600000}, {0x114, 0xc0000000},
    {0x150, 0x1234abcd}, {0x154, 0x88884444}, {0x160, 0x00001903}, {0x180, 0x0000007b}, {0x1a4, 0x00002402},
});

constexpr ScuResets ast2600_resets = make_resets({
    {0x040, 0xf7c3fed8}, {0x050, 0x0dfffffc}, {0x080, 0xffff7f8a}, {0x090, 0xfff0fff0}, {0x0c8, 0x00000fff},
    {0x0d8, 0x000000ff}, {0x200, 0x1000408f}, {0x210, 0x1000405f}, {0x220, 0x1008405f}, {0x240, 0x1004077f},
    {0x260, 0x1078405f}, {0x300, 0xf3940000}, {0x304, 0x00700000}, {0x310, 0xf3f40000}, {0x314, 0x30000000},
    {0x338, 0x00014506}, {0x33c, 0x000145c0}, {0x5b0, 0x1234abcd}, {0x5b4, 0x88884444},
});

constexpr ScuResets ast1030_resets = make_resets({
    {0x040, 0xffc3fed8},
    {0x050, 0x09fffffc},
    {0x080, 0xffff7f8a},
    {0x090, 0xfff0fff0},
    {0x200, 0x10004077},
    {0x204, 0x00000031},
    {0x310, 0x43f90900},
    {0x314, 0x40000000},
    {0x5b0, 0xdeadbeef},
    {0x5b4, 0x0badcafe},
});

struct AspeedScuClass : SysBusDeviceClass {
    const uint32_t* resets = nullptr;
    uint32_t (*calc_hpll)(AspeedScu* s, uint32_t hpll_reg) = nullptr;
    uint32_t (*get_apb)(AspeedScu* s) = nullptr;
    uint32_t apb_divider = 0;
    uint32_t nr_regs = 0;
    bool clkin_25Mhz = false;
    const MemoryRegionOps* ops = nullptr;
    /// Sets the registers that follow the properties after the reset table is copied.
    void (*reset_fixup)(AspeedScu* s) = nullptr;
};

constexpr ClassCast<AspeedScuClass> ASPEED_SCU_CLASS{TYPE_ASPEED_SCU};
constexpr ClassOf<AspeedScuClass> ASPEED_SCU_GET_CLASS{TYPE_ASPEED_SCU};

uint32_t aspeed_scu_random() {
    uint32_t value = 0;
    zova_guest_random_bytes_fatal(std::span(reinterpret_cast<uint8_t*>(&value), sizeof(value)));
    return value;
}

uint32_t aspeed_scu_get_clkin(AspeedScu* s) {
    if ((s->hw_strap1 & (1u << 23)) || ASPEED_SCU_GET_CLASS(s)->clkin_25Mhz) {
        return 25000000;
    }
    if (s->hw_strap1 & (1u << 18)) {
        return 48000000;
    }
    return 24000000;
}

uint32_t aspeed_2400_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    static constexpr uint32_t hpll_strap_mhz[] = {384, 360, 336, 408, 400, 375, 350, 425};
    if (hpll_reg & (1u << 16)) {  // off
        return 0;
    }
    if (!(hpll_reg & (1u << 18))) {  // not programmed: the straps choose
        const uint32_t index = ((s->hw_strap1 >> 23) & 1) * 4 + ((s->hw_strap1 >> 8) & 3);
        return hpll_strap_mhz[index] * 1000000;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 17)) {  // bypass
        return clkin;
    }
    const uint32_t n = (hpll_reg >> 5) & 0x3f;
    const uint32_t od = (hpll_reg >> 4) & 1;
    const uint32_t d = hpll_reg & 0xf;
    return clkin * ((n + 2) / (d + 1)) * (2 - od);
}

uint32_t aspeed_2500_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    if (hpll_reg & (1u << 19)) {
        return 0;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 20)) {
        return clkin;
    }
    const uint32_t p = (hpll_reg >> 13) & 0x3f;
    const uint32_t m = (hpll_reg >> 5) & 0xff;
    const uint32_t n = hpll_reg & 0x1f;
    return clkin * (((m + 1) / (n + 1)) / (p + 1));
}

uint32_t aspeed_2600_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    if (hpll_reg & (1u << 23)) {
        return 0;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 24)) {
        return clkin;
    }
    const uint32_t p = (hpll_reg >> 19) & 0xf;
    const uint32_t n = (hpll_reg >> 13) & 0x3f;
    const uint32_t m = hpll_reg & 0x1fff;
    return clkin * (((m + 1) / (n + 1)) / (p + 1));
}

uint32_t aspeed_2400_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[HPLL_PARAM / 4]);
    return hpll / (((s->regs[CLK_SEL / 4] >> 23) & 7) + 1) / asc->apb_divider;
}

uint32_t aspeed_2600_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[AST2600_HPLL_PARAM / 4]);
    return hpll / (((s->regs[AST2600_CLK_SEL / 4] >> 23) & 7) + 1) / asc->apb_divider;
}

uint32_t aspeed_1030_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[AST2600_HPLL_PARAM / 4]);
    return hpll / (((s->regs[CLK_SEL4 / 4] >> 8) & 0xf) + 1) / asc->apb_divider;
}

uint64_t aspeed_scu_read(AspeedScu* s, hwaddr offset, unsigned size) {
    const hwaddr reg = offset / 4;
    if (reg >= ASPEED_AST2400_SCU_NR_REGS) {
        log_guest_error("%s: Out-of-bounds read at offset 0x%lx\n", "aspeed_scu_read", uint64_t(offset));
        return 0;
    }
    switch (offset & ~hwaddr(3)) {
    case RNG_DATA: s->regs[reg] = aspeed_scu_random(); break;
    case 0x0c0: log_guest_error("%s: Read of write-only offset 0x%lx\n", "aspeed_scu_read", uint64_t(offset)); break;
    default: break;
    }
    trace_aspeed_scu_read(uint64_t(offset), size, s->regs[reg]);
    return s->regs[reg];
}

bool aspeed_scu_is_read_only(hwaddr offset) {
    return offset == 0x014 || (offset >= 0x050 && offset <= 0x06c) || offset == RNG_DATA || offset == 0x0e0 ||
           offset == 0x0e4;
}

void aspeed_ast2400_scu_write(AspeedScu* s, hwaddr offset, uint64_t data, unsigned size) {
    const hwaddr reg = offset / 4;
    if (reg >= ASPEED_AST2400_SCU_NR_REGS) {
        log_guest_error("%s: Out-of-bounds write at offset 0x%lx\n", "aspeed_ast2400_scu_write", uint64_t(offset));
        return;
    }
    offset &= ~hwaddr(3);
    if (offset > PROT_KEY && offset < 0x104 && s->regs[PROT_KEY / 4] == 0) {
        log_guest_error("%s: SCU is locked!\n", "aspeed_ast2400_scu_write");
    }
    trace_aspeed_scu_write(uint64_t(offset), size, uint32_t(data));
    if (offset == PROT_KEY) {
        s->regs[reg] = data == ASPEED_SCU_PROT_KEY ? 1 : 0;
        return;
    }
    if (aspeed_scu_is_read_only(offset) || offset == SILICON_REV) {
        log_guest_error("%s: Write to read-only offset 0x%lx\n", "aspeed_ast2400_scu_write", uint64_t(offset));
        return;
    }
    s->regs[reg] = uint32_t(data);
}

void aspeed_ast2500_scu_write(AspeedScu* s, hwaddr offset, uint64_t data, unsigned size) {
    const hwaddr reg = offset / 4;
    if (reg >= ASPEED_AST2400_SCU_NR_REGS) {
        log_guest_error("%s: Out-of-bounds write at offset 0x%lx\n", "aspeed_ast2500_scu_write", uint64_t(offset));
        return;
    }
    if (offset > PROT_KEY && offset < 0x104 && s->regs[PROT_KEY / 4] == 0) {
        log_guest_error("%s: SCU is locked!\n", "aspeed_ast2500_scu_write");
        return;
    }
    trace_aspeed_scu_write(uint64_t(offset), size, uint32_t(data));
    switch (offset) {
    case PROT_KEY: s->regs[reg] = data == ASPEED_SCU_PROT_KEY ? 1 : 0; return;
    case HW_STRAP1: s->regs[HW_STRAP1 / 4] |= uint32_t(data); return;
    case HW_STRAP1_CLR: s->regs[HW_STRAP1 / 4] &= ~uint32_t(data); return;
    default: break;
    }
    if (aspeed_scu_is_read_only(offset) || offset == 0x150 || offset == 0x154) {
        log_guest_error("%s: Write to read-only offset 0x%lx\n", "aspeed_ast2500_scu_write", uint64_t(offset));
        return;
    }
    s->regs[reg] = uint32_t(data);
}

uint64_t aspeed_ast2600_scu_read(AspeedScu* s, hwaddr offset, unsigned size) {
    const hwaddr reg = offset / 4;
    if (reg >= ASPEED_SCU_NR_REGS) {
        log_guest_error("%s: Out-of-bounds read at offset 0x%lx\n", "aspeed_ast2600_scu_read", uint64_t(offset));
        return 0;
    }
    switch (offset) {
    case AST2600_HPLL_EXT:
    case AST2600_MPLL_EXT:
    case AST2600_EPLL_EXT: return s->regs[reg] | (1u << 31);  // the PLLs are always locked
    case AST2600_RNG_DATA: s->regs[reg] = aspeed_scu_random(); break;
    default: break;
    }
    trace_aspeed_scu_read(uint64_t(offset), size, s->regs[reg]);
    return s->regs[reg];
}

void aspeed_ast2600_scu_write(AspeedScu* s, hwaddr offset, uint64_t data64, unsigned size) {
    const hwaddr reg = offset / 4;
    const uint32_t data = uint32_t(data64);
    if (reg >= ASPEED_SCU_NR_REGS) {
        log_guest_error("%s: Out-of-bounds write at offset 0x%lx\n", "aspeed_ast2600_scu_write", uint64_t(offset));
        return;
    }
    if (offset != PROT_KEY && s->regs[PROT_KEY / 4] == 0) {
        log_guest_error("%s: SCU is locked!\n", "aspeed_ast2600_scu_write");
    }
    trace_aspeed_scu_write(uint64_t(offset), size, data);
    switch (offset) {
    case PROT_KEY: s->regs[reg] = data == ASPEED_SCU_PROT_KEY ? 1 : 0; return;
    case AST2600_HW_STRAP1:
    case AST2600_HW_STRAP2:
        if (s->regs[reg + 2]) {  // the strap protection register
            return;
        }
        s->regs[reg] |= data;
        return;
    case SYS_RST_CTRL:
    case SYS_RST_CTRL2:
    case CLK_STOP_CTRL:
    case CLK_STOP_CTRL2: s->regs[reg] |= data; return;  // write 1 to set
    case SYS_RST_CTRL_CLR:
    case SYS_RST_CTRL2_CLR:
    case CLK_STOP_CTRL_CLR:
    case CLK_STOP_CTRL2_CLR:
    case AST2600_HW_STRAP1_CLR:
    case AST2600_HW_STRAP2_CLR: s->regs[reg - 1] &= ~data; return;  // write 1 to clear
    case AST2600_SILICON_REV:
    case SILICON_REV2:
    case AST2600_RNG_DATA:
    case CHIP_ID0:
    case CHIP_ID1:
        log_guest_error("%s: Write to read-only offset 0x%lx\n", "aspeed_ast2600_scu_write", uint64_t(offset));
        return;
    default: s->regs[reg] = data; return;
    }
}

constexpr MemoryRegionOps aspeed_ast2400_scu_ops{
    .read = hook<aspeed_scu_read>,
    .write = hook<aspeed_ast2400_scu_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps aspeed_ast2500_scu_ops{
    .read = hook<aspeed_scu_read>,
    .write = hook<aspeed_ast2500_scu_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps aspeed_ast2600_scu_ops{
    .read = hook<aspeed_ast2600_scu_read>,
    .write = hook<aspeed_ast2600_scu_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void aspeed_2400_scu_reset_fixup(AspeedScu* s) {
    s->regs[SILICON_REV / 4] = s->silicon_revision;
    s->regs[HW_STRAP1 / 4] = s->hw_strap1;
    s->regs[HW_STRAP2 / 4] = s->hw_strap2;
    s->regs[PROT_KEY / 4] = s->hw_prot_key;
}

template <uint32_t Revision>
void aspeed_2600_scu_reset_fixup(AspeedScu* s) {
    // The first revision register always reads the newest stepping; the second holds the one configured.
    s->regs[AST2600_SILICON_REV / 4] = Revision;
    s->regs[SILICON_REV2 / 4] = s->silicon_revision;
    s->regs[AST2600_HW_STRAP1 / 4] = s->hw_strap1;
    s->regs[AST2600_HW_STRAP2 / 4] = s->hw_strap2;
    s->regs[PROT_KEY / 4] = s->hw_prot_key;
}

void aspeed_scu_reset(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    for (uint32_t i = 0; i < asc->nr_regs; i++) {
        s->regs[i] = asc->resets[i];
    }
    asc->reset_fixup(s);
}

bool is_supported_silicon_rev(uint32_t revision) {
    for (uint32_t known : known_silicon_revs) {
        if (known == revision) {
            return true;
        }
    }
    return false;
}

void aspeed_scu_realize(AspeedScu* s, Error** errp) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    if (!is_supported_silicon_rev(s->silicon_revision)) {
        error_set_msg(errp, "Unknown silicon revision: 0x%x", s->silicon_revision);
        return;
    }
    memory_region_init_with_ops(&s->iomem, s, asc->ops, s, TYPE_ASPEED_SCU, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField aspeed_scu_fields[] = {VMSTATE(AspeedScu, regs)};
constexpr VMStateDescription aspeed_scu_vmstate{
    .name = "aspeed.scu",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_scu_fields,
};

constexpr Property aspeed_scu_properties[] = {
    PROPERTY(AspeedScu, silicon_revision, "silicon-rev", 0u),
    PROPERTY(AspeedScu, hw_strap1, "hw-strap1", 0u),
    PROPERTY(AspeedScu, hw_strap2, "hw-strap2", 0u),
    PROPERTY(AspeedScu, hw_prot_key, "hw-prot-key", 0u),
};

void aspeed_scu_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_scu_realize>;
    dc->reset = hook<aspeed_scu_reset>;
    dc->desc = "ASPEED System Control Unit";
    dc->vmsd = &aspeed_scu_vmstate;
    device_class_set_props(dc, aspeed_scu_properties);
}

struct ScuModel {
    const char* name;
    const char* desc;
    const ScuResets* resets;
    uint32_t (*calc_hpll)(AspeedScu*, uint32_t);
    uint32_t (*get_apb)(AspeedScu*);
    uint32_t apb_divider;
    uint32_t nr_regs;
    bool clkin_25Mhz;
    const MemoryRegionOps* ops;
    void (*reset_fixup)(AspeedScu*);
};

constexpr ScuModel scu_models[] = {
    {TYPE_ASPEED_2400_SCU, "ASPEED 2400 System Control Unit", &ast2400_resets, aspeed_2400_scu_calc_hpll,
     aspeed_2400_scu_get_apb_freq, 2, ASPEED_AST2400_SCU_NR_REGS, false, &aspeed_ast2400_scu_ops,
     aspeed_2400_scu_reset_fixup},
    {TYPE_ASPEED_2500_SCU, "ASPEED 2500 System Control Unit", &ast2500_resets, aspeed_2500_scu_calc_hpll,
     aspeed_2400_scu_get_apb_freq, 4, ASPEED_AST2400_SCU_NR_REGS, false, &aspeed_ast2500_scu_ops,
     aspeed_2400_scu_reset_fixup},
    {TYPE_ASPEED_2600_SCU, "ASPEED 2600 System Control Unit", &ast2600_resets, aspeed_2600_scu_calc_hpll,
     aspeed_2600_scu_get_apb_freq, 4, ASPEED_SCU_NR_REGS, true, &aspeed_ast2600_scu_ops,
     aspeed_2600_scu_reset_fixup<AST2600_A3_SILICON_REV>},
    {TYPE_ASPEED_1030_SCU, "ASPEED 1030 System Control Unit", &ast1030_resets, aspeed_2600_scu_calc_hpll,
     aspeed_1030_scu_get_apb_freq, 2, ASPEED_SCU_NR_REGS, true, &aspeed_ast2600_scu_ops,
     aspeed_2600_scu_reset_fixup<AST1030_A1_SILICON_REV>},
};

void aspeed_scu_model_class_init(ObjectClass* oc, void* data) {
    const auto* m = static_cast<const ScuModel*>(data);
    AspeedScuClass* asc = ASPEED_SCU_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    asc->resets = m->resets->data();
    asc->calc_hpll = m->calc_hpll;
    asc->get_apb = m->get_apb;
    asc->apb_divider = m->apb_divider;
    asc->nr_regs = m->nr_regs;
    asc->clkin_25Mhz = m->clkin_25Mhz;
    asc->ops = m->ops;
    asc->reset_fixup = m->reset_fixup;
}

const TypeRegistration<AspeedScu, AspeedScuClass> aspeed_scu_type{{
    .name = TYPE_ASPEED_SCU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_scu_class_init>,
}};

const TypeFamilyRegistration aspeed_scu_models{[] {
    for (const ScuModel& m : scu_models) {
        type_register(
            {.name = m.name, .parent = TYPE_ASPEED_SCU, .class_init = aspeed_scu_model_class_init, .class_data = &m});
    }
}};

}  // namespace

uint32_t aspeed_scu_get_class_clock(AspeedScu* s) { return ASPEED_SCU_GET_CLASS(s)->get_apb(s); }

}  // namespace zova
