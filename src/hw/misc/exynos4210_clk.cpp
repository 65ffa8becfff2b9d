// The clock controller of the Exynos4210, as far as guest clock drivers read it: the lock and configuration
// registers of its four PLLs, which keep what is written.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a sparse register block as a table of known offsets beside an array of current values.
// Reads and writes look up the offset in the table and use the row number as index into the array.
// Offsets without a row are logged, read as 0 and ignore writes. Reset copies the table's initial
// values into the array, which is also all that migration saves.
constexpr char TYPE_EXYNOS4210_CLK[] = "exynos4210.clk";
// Spans far more than the listed registers, so accesses to the gaps still reach the handlers and
// get logged.
constexpr hwaddr EXYNOS4210_CLK_REGS_MEM_SIZE = 0x15104;

struct Exynos4210Reg {
    const char* name;
    hwaddr offset;
    uint32_t reset_value;
};

// Row order matters beyond lookup: the saved array has no offsets in it, so moving a row would
// make older saved state load into the wrong register.
constexpr Exynos4210Reg exynos4210_clk_regs[] = {
    {"EPLL_LOCK", 0x0c010, 0x00000fff}, {"VPLL_LOCK", 0x0c020, 0x00000fff}, {"EPLL_CON0", 0x0c110, 0x20300301},
    {"EPLL_CON1", 0x0c114, 0x00000000}, {"VPLL_CON0", 0x0c120, 0x20240201}, {"VPLL_CON1", 0x0c124, 0x66010464},
    {"APLL_LOCK", 0x14000, 0x00000fff}, {"MPLL_LOCK", 0x14004, 0x00000fff}, {"APLL_CON0", 0x14100, 0x20c80601},
    {"APLL_CON1", 0x14104, 0x0000001c}, {"MPLL_CON0", 0x14108, 0x20c80601}, {"MPLL_CON1", 0x1410c, 0x0000001c},
};

constexpr size_t EXYNOS4210_REGS_NUM = std::size(exynos4210_clk_regs);

struct Exynos4210ClkState : SysBusDevice {
    MemoryRegion iomem;
    // Entry i belongs to row i of the table; the values are 0 until the first reset.
    std::array<uint32_t, EXYNOS4210_REGS_NUM> reg = {};
};

// Matches exact offsets only: 0x14104 gives 9, while 0x14110 has no row and gives -1. Callers must
// check for the negative result before indexing.
int exynos4210_clk_index(hwaddr offset) {
    for (size_t i = 0; i < EXYNOS4210_REGS_NUM; i++) {
        if (exynos4210_clk_regs[i].offset == offset) {
            return int(i);
        }
    }
    return -1;
}

uint64_t exynos4210_clk_read(Exynos4210ClkState* s, hwaddr offset, unsigned) {
    const int i = exynos4210_clk_index(offset);
    if (i < 0) {
        log_guest_error("exynos4210_clk_read: bad read offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    return s->reg[size_t(i)];
}

void exynos4210_clk_write(Exynos4210ClkState* s, hwaddr offset, uint64_t val, unsigned) {
    const int i = exynos4210_clk_index(offset);
    if (i < 0) {
        log_guest_error("exynos4210_clk_write: bad write offset 0x%04x\n", unsigned(offset));
        return;
    }
    // The whole word is stored with no read-only bits and no side effects, so a PLL setting reads
    // back exactly as written.
    s->reg[size_t(i)] = uint32_t(val);
}

constexpr MemoryRegionOps exynos4210_clk_ops{
    .read = hook<exynos4210_clk_read>,
    .write = hook<exynos4210_clk_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// The initial values come from the table, so a new row needs no change here.
void exynos4210_clk_reset(Exynos4210ClkState* s) {
    for (size_t i = 0; i < EXYNOS4210_REGS_NUM; i++) {
        s->reg[i] = exynos4210_clk_regs[i].reset_value;
    }
}

void exynos4210_clk_init(Exynos4210ClkState* s) {
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_clk_ops, s, TYPE_EXYNOS4210_CLK,
                                EXYNOS4210_CLK_REGS_MEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

// The array's length follows the table, so adding or removing a row also changes the layout of the
// saved state.
constexpr VMStateField exynos4210_clk_fields[] = {VMSTATE(Exynos4210ClkState, reg)};
constexpr VMStateDescription exynos4210_clk_vmstate{
    .name = TYPE_EXYNOS4210_CLK,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_clk_fields,
};

void exynos4210_clk_class_init(DeviceClass* dc) {
    log_guest_error("Clock init\n");
    dc->reset = hook<exynos4210_clk_reset>;
    dc->vmsd = &exynos4210_clk_vmstate;
}

const TypeRegistration<Exynos4210ClkState> exynos4210_clk_type{{
    .name = TYPE_EXYNOS4210_CLK,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_clk_init>,
    .class_init = hook<exynos4210_clk_class_init>,
}};

}  // namespace
}  // namespace zova
