// The Zynq-7000 system-level control registers: a bank of plain words behind a lock, whose PLL and UART
// clock words set the two UART reference clocks, and whose soft-reset bit resets the system.

#include <array>
#include <utility>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Models a 4 KiB register window whose stored words feed a small clock calculation. A guest write
// passes a table of writable offsets, then the lock words, then the lock check, and only then is
// stored; a few offsets afterwards update the clocks or request a system reset. Clock values are
// handled as periods, with zero meaning stopped, and flow from ps_clk through three PLLs and a
// selector to the two UART outputs. Setting the outputs and propagating them are separate steps,
// done in that order.
constexpr char TYPE_ZYNQ_SLCR[] = "xilinx-zynq_slcr";

constexpr unsigned ZYNQ_SLCR_MMIO_SIZE = 0x1000;
constexpr unsigned ZYNQ_SLCR_NUM_REGS = ZYNQ_SLCR_MMIO_SIZE / 4;

// The keys of the lock and unlock words; the board-setup code and the Linux driver write the same ones.
constexpr uint32_t XILINX_LOCK_KEY = 0x767b;
constexpr uint32_t XILINX_UNLOCK_KEY = 0xdf0d;

// Word indices of the registers with behaviour.
constexpr unsigned SCL = 0x000 / 4;
constexpr unsigned LOCK = 0x004 / 4;
constexpr unsigned UNLOCK = 0x008 / 4;
// The lock state itself, 1 when locked. It resets to 1, and the writable table leaves it out, so
// the guest changes it only through the two key words.
constexpr unsigned LOCKSTA = 0x00c / 4;
constexpr unsigned ARM_PLL_CTRL = 0x100 / 4;
constexpr unsigned DDR_PLL_CTRL = 0x104 / 4;
constexpr unsigned IO_PLL_CTRL = 0x108 / 4;
constexpr unsigned UART_CLK_CTRL = 0x154 / 4;
constexpr unsigned PSS_RST_CTRL = 0x200 / 4;

constexpr uint32_t PLL_CTRL_RESET = 1u << 0;
constexpr uint32_t PLL_CTRL_PWRDWN = 1u << 1;
constexpr uint32_t PLL_CTRL_BYPASS_FORCE = 1u << 4;
constexpr uint32_t PSS_RST_CTRL_SOFT_RST = 1u << 0;

struct ZynqSlcr : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[ZYNQ_SLCR_NUM_REGS] = {};
    Clock* ps_clk = nullptr;
    Clock* uart0_ref_clk = nullptr;
    Clock* uart1_ref_clk = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<ZynqSlcr> ZYNQ_SLCR{TYPE_ZYNQ_SLCR};

using Range = std::pair<uint16_t, uint16_t>;  // byte offsets, both ends included

// A read outside these ranges is logged, but the stored word is still returned.
constexpr Range readable_words[] = {
    {0x000, 0x000}, {0x00c, 0x00c}, {0x100, 0x118}, {0x120, 0x1ac}, {0x1b8, 0x1b8}, {0x1c0, 0x1c4}, {0x200, 0x244},
    {0x24c, 0x250}, {0x258, 0x25c}, {0x300, 0x304}, {0x440, 0x448}, {0x530, 0x530}, {0x600, 0x600}, {0x618, 0x620},
    {0x700, 0x7d4}, {0x804, 0x80c}, {0x830, 0x834}, {0x900, 0x900}, {0x910, 0x910}, {0xa00, 0xa00}, {0xa30, 0xa30},
    {0xa50, 0xa50}, {0xa60, 0xa90}, {0xaa0, 0xaa0}, {0xab0, 0xab0}, {0xb00, 0xb0c}, {0xb14, 0xb18}, {0xb40, 0xb74},
};

// Unlike the readable table this one blocks access: a write outside it is logged and dropped.
// Offsets 0x004 and 0x008 are writable but not readable, as the keys are never stored.
constexpr Range writable_words[] = {
    {0x000, 0x008}, {0x100, 0x108}, {0x110, 0x118}, {0x120, 0x178}, {0x180, 0x188}, {0x190, 0x198}, {0x1a0, 0x1a8},
    {0x1b8, 0x1b8}, {0x1c0, 0x1c4}, {0x200, 0x244}, {0x24c, 0x250}, {0x258, 0x258}, {0x300, 0x304}, {0x440, 0x448},
    {0x600, 0x600}, {0x60c, 0x60c}, {0x614, 0x614}, {0x61c, 0x61c}, {0x700, 0x7d4}, {0x804, 0x80c}, {0x830, 0x834},
    {0x900, 0x900}, {0x910, 0x910}, {0xa00, 0xa00}, {0xa30, 0xa30}, {0xa50, 0xa50}, {0xa60, 0xa90}, {0xaa0, 0xaa0},
    {0xab0, 0xab0}, {0xb00, 0xb0c}, {0xb14, 0xb18}, {0xb40, 0xb74},
};

struct ResetWords {
    uint16_t first, last;
    uint32_t value;
};

// Reset writes only the words named here. Ranges include both ends, so {0x100, 0x108} sets the
// three PLL control words.
constexpr ResetWords reset_words[] = {
    {0x00c, 0x00c, 0x1},        {0x100, 0x108, 0x1a008},    {0x10c, 0x10c, 0x3f},      {0x110, 0x118, 0x14000},
    {0x120, 0x120, 0x1f000400}, {0x124, 0x124, 0x18400003}, {0x128, 0x128, 0x1e03201}, {0x12c, 0x12c, 0x1ffcccd},
    {0x130, 0x134, 0x101941},   {0x138, 0x13c, 0x1},        {0x140, 0x148, 0x3c01},    {0x14c, 0x14c, 0x2821},
    {0x150, 0x150, 0x1e03},     {0x154, 0x158, 0x3f03},     {0x15c, 0x15c, 0x501903},  {0x164, 0x164, 0xf03},
    {0x168, 0x168, 0xf01},      {0x170, 0x170, 0x101800},   {0x17c, 0x17c, 0x10000},   {0x180, 0x180, 0x101800},
    {0x18c, 0x18c, 0x10000},    {0x190, 0x190, 0x101800},   {0x19c, 0x19c, 0x10000},   {0x1a0, 0x1a0, 0x101800},
    {0x1ac, 0x1ac, 0x10000},    {0x1b8, 0x1b8, 0x1f},       {0x1c0, 0x1c4, 0x1},       {0x240, 0x240, 0x1f33f0f},
    {0x250, 0x250, 0x40},       {0x25c, 0x25c, 0x1},        {0x700, 0x704, 0x1601},    {0x708, 0x720, 0x601},
    {0x724, 0x7d4, 0x1601},     {0x808, 0x80c, 0xffffffff}, {0xa00, 0xa04, 0x10101},   {0xa08, 0xa08, 0x1010101},
    {0xa0c, 0xa10, 0x10101},    {0xa14, 0xa14, 0x1010101},  {0xa18, 0xa18, 0x1},       {0xa1c, 0xa1c, 0x10101},
    {0xa30, 0xa3c, 0x9090909},  {0xa40, 0xa44, 0x90909},    {0xa48, 0xa48, 0x909},     {0xa50, 0xa50, 0x9},
    {0xa60, 0xa64, 0x9090909},  {0xa68, 0xa68, 0x909},      {0xa6c, 0xa70, 0x9090909}, {0xa74, 0xa74, 0x909},
    {0xa78, 0xa7c, 0x9090909},  {0xa80, 0xa80, 0x909},      {0xa84, 0xa88, 0x9090909}, {0xa8c, 0xa8c, 0x909},
    {0xa90, 0xa90, 0x1010101},  {0xa94, 0xa98, 0x9090909},  {0xaa0, 0xaa0, 0x909},     {0xab0, 0xab0, 0x1},
    {0xb40, 0xb58, 0xe00},      {0xb70, 0xb70, 0x21},
};

template <size_t N>
bool zynq_slcr_in(const Range (&table)[N], hwaddr offset) {
    for (const Range& r : table) {
        if (offset >= r.first && offset <= r.second) {
            return true;
        }
    }
    return false;
}

// Takes and returns periods. Bypass is tested first, so it passes the input through even when
// reset or power-down is set. The reset value 0x1a008 has none of those bits and a multiplier
// field of 0x1a, so the output period is the input's divided by 26.
uint64_t zynq_slcr_compute_pll(uint64_t input, uint32_t ctrl_reg) {
    if (ctrl_reg & PLL_CTRL_BYPASS_FORCE) {
        return input;
    }
    if (ctrl_reg & (PLL_CTRL_RESET | PLL_CTRL_PWRDWN)) {
        return 0;
    }
    uint32_t mult = (ctrl_reg >> 12) & 0x7f;
    // A field of zero counts as 128, which also keeps the division below from dividing by zero.
    if (mult == 0) {
        mult = 128;
    }
    // The output frequency is the input's times the feedback divider, so its period is divided.
    return input / mult;
}

// Gives the period of one UART clock, where index picks its enable bit. For the reset value 0x3f03
// both enables are set, the source field is 0 and the divisor is 63, so the period is 63 times
// that of the first source.
uint64_t zynq_slcr_compute_clock(const uint64_t (&periods)[4], uint32_t ctrl_reg, unsigned index) {
    if (!(ctrl_reg & (1u << index))) {
        return 0;
    }
    const uint64_t source = periods[(ctrl_reg >> 4) & 3];
    uint32_t divisor = (ctrl_reg >> 8) & 0x3f;
    // Zero is taken as one; multiplying by zero would give a period that means stopped.
    if (divisor == 0) {
        divisor = 1;
    }
    return source * divisor;
}

// A ps_clk of zero stops both outputs whatever the registers hold, since bypass, division and
// multiplication keep it zero.
void zynq_slcr_compute_clocks_internal(ZynqSlcr* s, uint64_t ps_clk) {
    const uint64_t io_pll = zynq_slcr_compute_pll(ps_clk, s->regs[IO_PLL_CTRL]);
    const uint64_t arm_pll = zynq_slcr_compute_pll(ps_clk, s->regs[ARM_PLL_CTRL]);
    const uint64_t ddr_pll = zynq_slcr_compute_pll(ps_clk, s->regs[DDR_PLL_CTRL]);
    // Indexed by the two-bit source field; values 0 and 1 both choose the I/O PLL.
    const uint64_t uart_mux[4] = {io_pll, io_pll, arm_pll, ddr_pll};
    clock_set(s->uart0_ref_clk, zynq_slcr_compute_clock(uart_mux, s->regs[UART_CLK_CTRL], 0));
    clock_set(s->uart1_ref_clk, zynq_slcr_compute_clock(uart_mux, s->regs[UART_CLK_CTRL], 1));
}

void zynq_slcr_propagate_clocks(ZynqSlcr* s) {
    clock_propagate(s->uart0_ref_clk);
    clock_propagate(s->uart1_ref_clk);
}

void zynq_slcr_compute_clocks(ZynqSlcr* s) {
    // A block held in reset drives its outputs stopped.
    const uint64_t ps_clk = device_is_in_reset(s) ? 0 : clock_get(s->ps_clk);
    zynq_slcr_compute_clocks_internal(s, ps_clk);
}

void zynq_slcr_ps_clk_callback(ZynqSlcr* s) {
    zynq_slcr_compute_clocks(s);
    zynq_slcr_propagate_clocks(s);
}

void zynq_slcr_reset_init(ZynqSlcr* s, ResetType) {
    for (const ResetWords& w : reset_words) {
        for (unsigned offset = w.first; offset <= w.last; offset += 4) {
            s->regs[offset / 4] = w.value;
        }
    }
}

// Passes zero in place of the input clock, so the outputs stop while reset is held although the
// registers already have their reset values.
void zynq_slcr_reset_hold(ZynqSlcr* s) {
    zynq_slcr_compute_clocks_internal(s, 0);
    zynq_slcr_propagate_clocks(s);
}

// Reads the input clock directly instead of through zynq_slcr_compute_clocks, so the result does
// not depend on whether the device still counts as in reset during this phase.
void zynq_slcr_reset_exit(ZynqSlcr* s) {
    zynq_slcr_compute_clocks_internal(s, clock_get(s->ps_clk));
    zynq_slcr_propagate_clocks(s);
}

uint64_t zynq_slcr_read(ZynqSlcr* s, hwaddr offset, unsigned) {
    // Narrow reads are rounded down to their word: an access at 0x102 returns the value of word
    // 0x100.
    offset &= ~hwaddr(3);
    if (!zynq_slcr_in(readable_words, offset)) {
        log_guest_error("zynq_slcr: Invalid read access to  addr %lx\n", uint64_t(offset));
    }
    return s->regs[(offset / 4) % ZYNQ_SLCR_NUM_REGS];
}

void zynq_slcr_write(ZynqSlcr* s, hwaddr offset, uint64_t val, unsigned) {
    offset &= ~hwaddr(3);
    if (!zynq_slcr_in(writable_words, offset)) {
        log_guest_error("zynq_slcr: Invalid write access to addr %lx\n", uint64_t(offset));
        return;
    }
    const unsigned index = unsigned(offset / 4) % ZYNQ_SLCR_NUM_REGS;
    // These words are handled ahead of the lock check; otherwise a locked device could never be
    // unlocked.
    switch (index) {
    case SCL: s->regs[SCL] = uint32_t(val) & 0x1; return;
    case LOCK:
        // Only the low 16 bits are compared, and a wrong key is ignored without a log message.
        if ((val & 0xffff) == XILINX_LOCK_KEY) {
            s->regs[LOCKSTA] = 1;
        }
        return;
    case UNLOCK:
        if ((val & 0xffff) == XILINX_UNLOCK_KEY) {
            s->regs[LOCKSTA] = 0;
        }
        return;
    default: break;
    }

    if (s->regs[LOCKSTA]) {
        log_guest_error("SCLR registers are locked. Unlock them first\n");
        return;
    }
    // Stored before the second switch because the clock calculation reads regs, not val.
    s->regs[index] = uint32_t(val);

    switch (index) {
    case PSS_RST_CTRL:
        if (val & PSS_RST_CTRL_SOFT_RST) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        break;
    // A change to any of these recomputes both outputs, even if the selector does not currently
    // use that PLL.
    case IO_PLL_CTRL:
    case ARM_PLL_CTRL:
    case DDR_PLL_CTRL:
    case UART_CLK_CTRL:
        zynq_slcr_compute_clocks(s);
        zynq_slcr_propagate_clocks(s);
        break;
    default: break;
    }
}

constexpr MemoryRegionOps slcr_ops{
    .read = hook<zynq_slcr_read>,
    .write = hook<zynq_slcr_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void zynq_slcr_init(ZynqSlcr* s) {
    memory_region_init_with_ops(&s->iomem, s, &slcr_ops, s, "slcr", ZYNQ_SLCR_MMIO_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    s->ps_clk = zdev_init_clock_in(
        s, "ps_clk", [s](ClockEvent) { zynq_slcr_ps_clk_callback(s); }, ClockUpdate);
    s->uart0_ref_clk = zdev_init_clock_out(s, "uart0_ref_clk");
    s->uart1_ref_clk = zdev_init_clock_out(s, "uart1_ref_clk");
}

// The ps_clk field is present only in streams of version 3 or later; version 2 is still accepted
// without it.
constexpr VMStateField zynq_slcr_fields[] = {
    VMSTATE(ZynqSlcr, regs),
    VMSTATE(ZynqSlcr, ps_clk).since(3),
};
constexpr VMStateDescription zynq_slcr_vmstate{
    .name = "zynq_slcr",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = zynq_slcr_fields,
};

void zynq_slcr_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.enter = hook<zynq_slcr_reset_init>;
    rc->phases.hold = hook<zynq_slcr_reset_hold>;
    rc->phases.exit = hook<zynq_slcr_reset_exit>;
    dc->vmsd = &zynq_slcr_vmstate;
}

const TypeRegistration<ZynqSlcr> zynq_slcr_type{{
    .name = TYPE_ZYNQ_SLCR,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<zynq_slcr_init>,
    .class_init = hook<zynq_slcr_class_init>,
}};

}  // namespace
}  // namespace zova
