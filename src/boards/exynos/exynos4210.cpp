// The Samsung Exynos4210 SoC: two Cortex-A9 cores, the MPCore private block with its GIC, an external GIC, and
// the internal and external interrupt combiners. A peripheral interrupt enters the board interrupt table, and is
// split from there to the internal combiner (which feeds the MPCore GIC), to the external combiner and, for
// some sources, straight to the external GIC; both GICs reach each core through an OR gate.

#include "boards/exynos/exynos4210.h"

#include <cassert>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "hw/char/exynos4210_uart.h"
#include "hw/i2c/i2c.h"
#include "hw/sd/sd.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds the SoC in two stages. Instance init creates the OR gates, splitters, GICs and combiners
// as children; realize then sizes, realizes, maps and wires them and adds the remaining
// peripherals. The board interrupt table joins the two halves: it is filled once both GICs and
// both combiners are realized, and the peripherals created afterwards find their inputs in it
// through `table`. The routing tables below decide how many splitters are used, so changing a
// route can change the count that EXYNOS4210_NUM_SPLITTERS has to match.
constexpr hwaddr EXYNOS4210_CHIPID_ADDR = 0x10000000;
constexpr hwaddr EXYNOS4210_IROM_BASE_ADDR = 0x00000000;
constexpr hwaddr EXYNOS4210_IROM_MIRROR_BASE_ADDR = 0x02000000;
constexpr uint64_t EXYNOS4210_IROM_SIZE = 0x10000;
constexpr hwaddr EXYNOS4210_IRAM_BASE_ADDR = 0x02020000;
constexpr uint64_t EXYNOS4210_IRAM_SIZE = 0x20000;
constexpr hwaddr EXYNOS4210_SMP_PRIVATE_BASE_ADDR = 0x10500000;
constexpr hwaddr EXYNOS4210_L2X0_BASE_ADDR = 0x10502000;
constexpr hwaddr EXYNOS4210_EXT_GIC_CPU_BASE_ADDR = 0x10480000;
constexpr hwaddr EXYNOS4210_EXT_GIC_DIST_BASE_ADDR = 0x10490000;
constexpr hwaddr EXYNOS4210_INT_COMBINER_BASE_ADDR = 0x10448000;
constexpr hwaddr EXYNOS4210_EXT_COMBINER_BASE_ADDR = 0x10440000;
constexpr hwaddr EXYNOS4210_PMU_BASE_ADDR = 0x10020000;
constexpr hwaddr EXYNOS4210_CLK_BASE_ADDR = 0x10030000;
constexpr hwaddr EXYNOS4210_RNG_BASE_ADDR = 0x10830000;
constexpr hwaddr EXYNOS4210_PWM_BASE_ADDR = 0x139d0000;
constexpr hwaddr EXYNOS4210_RTC_BASE_ADDR = 0x10070000;
constexpr hwaddr EXYNOS4210_MCT_BASE_ADDR = 0x10050000;
constexpr hwaddr EXYNOS4210_I2C_BASE_ADDR = 0x13860000;
constexpr hwaddr EXYNOS4210_I2C_SHIFT = 0x10000;
constexpr hwaddr EXYNOS4210_UART_BASE_ADDR[] = {0x13800000, 0x13810000, 0x13820000, 0x13830000};
// Indexed by port together with EXYNOS4210_UART_BASE_ADDR, so both arrays need the same four
// entries in the same order.
constexpr int EXYNOS4210_UART_FIFO_SIZE[] = {256, 64, 16, 16};
constexpr hwaddr EXYNOS4210_SDHCI_BASE_ADDR = 0x12510000;
constexpr hwaddr EXYNOS4210_SDHCI_SHIFT = 0x10000;
constexpr uint64_t EXYNOS4210_SDHCI_CAPABILITIES = 0x05e80080;
constexpr hwaddr EXYNOS4210_FIMD0_BASE_ADDR = 0x11c00000;
constexpr hwaddr EXYNOS4210_EHCI_BASE_ADDR = 0x12580000;
constexpr hwaddr EXYNOS4210_PL330_BASE0_ADDR = 0x12680000;
constexpr hwaddr EXYNOS4210_PL330_BASE1_ADDR = 0x12690000;
constexpr hwaddr EXYNOS4210_PL330_BASE2_ADDR = 0x12850000;

// The length of this array is also the size of the mapped region, so adding a byte widens what the
// guest can reach.
constexpr uint8_t chipid_and_omr[] = {0x11, 0x02, 0x21, 0x43, 0x09, 0x00, 0x00, 0x00};

/// Entry `group`.`bit` of the board interrupt table.
constexpr int EXYNOS4210_COMBINER_GET_IRQ_NUM(int grp, int bit) { return grp * 8 + bit; }

// Lines of table entries that share one splitter.
constexpr int combiner_grp_to_gic_id_lines[16][5] = {
    {4, 8},
    {5, 9},
    {6, 10},
    {7, 11},
    {20, 28},
    {21, 29},
    {22, 30},
    {23, 31},
    {92, 96},
    {93, 97},
    {94, 98},
    {95, 99},
    {12, 100, 284, 412, 428},
    {13, 101, 285, 413, 429},
    {14, 102, 286, 414, 430},
    {15, 103, 287, 415, 431},
};
// Used length of each row above. It cannot be read off the rows themselves: a short row is padded
// with 0, and 0 is also a valid table entry.
constexpr int combiner_line_len[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 5, 5};

// External GIC ids of combiner groups 16 to 63, bit by bit; 0 is none.
constexpr int combiner_grp_to_gic_id[64 - 16][8] = {
    /* 16 */ {},
    {},
    {},
    {},
    /* 20 */ {0, 66},
    {67, 68},
    {69, 70, 71, 72, 73},
    {76, 77},
    /* 24 */ {78, 79},
    {81, 82},
    {84, 85, 86, 87, 88},
    {90, 91, 92, 93, 94, 95, 96, 97},
    /* 28 */ {98, 99, 100, 102},
    {105, 106, 107, 108, 109},
    {110, 112},
    {111, 113},
    /* 32 */ {116, 117},
    {118, 119},
    {114, 83},
    {0, 0, 0, 80},
    /* 36 */ {123},
    {52, 53, 54, 55},
    {},
    {},
    /* 40 */ {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    /* 48 */ {},
    {},
    {},
    {74},
    {},
    {75},
    {},
    {},
    /* 56 */ {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};

// Returns one byte per call. An offset of 8 or more gives 0 instead of reading past the array.
uint64_t exynos4210_chipid_and_omr_read(void*, hwaddr offset, unsigned) {
    return offset < sizeof(chipid_and_omr) ? chipid_and_omr[offset] : 0;
}

// Guest writes are dropped, so the bytes stay constant.
void exynos4210_chipid_and_omr_write(void*, hwaddr, uint64_t, unsigned) {}

// The implemented access size is fixed at one byte, which lets the read callback return a single
// array element; a wider guest access is put together from several calls.
constexpr MemoryRegionOps exynos4210_chipid_and_omr_ops{
    .read = exynos4210_chipid_and_omr_read,
    .write = exynos4210_chipid_and_omr_write,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

/// Fills the board interrupt table, with the splitters taken in order.
void exynos4210_init_board_irqs(Exynos4210State* s) {
    // Inputs are taken from these three devices, so realize calls this function only after it has
    // realized them.
    Device* intcdev = s->int_combiner;
    Device* extcdev = s->ext_combiner;
    Device* extgicdev = s->ext_gic;
    // Next unused splitter, shared by both loops. The first loop takes 112: 16 rows cover 32 of
    // the 128 entries, and the other 96 entries take one each. The second takes 54, one for each
    // external GIC id it finds, which makes 166.
    int splitcount = 0;

    // Entries 0 to 127 go to both combiners. An entry may be filled before its turn: entry 28 is
    // set while n is 20, because they share a row.
    for (int n = 0; n < EXYNOS4210_MAX_EXT_COMBINER_IN_IRQ; n++) {
        if (s->board_irq_table[size_t(n)]) {
            continue;  // wired with its line
        }
        int irqline = -1;
        // Entries 12 and 13 also go straight to the external GIC, with ids 89 and 101; -1 means
        // there is no such extra output.
        int extra_id = n == EXYNOS4210_COMBINER_GET_IRQ_NUM(1, 4)   ? 89
                       : n == EXYNOS4210_COMBINER_GET_IRQ_NUM(1, 5) ? 101
                                                                    : -1;
        // Only the first element of a row is compared. That works because it is the lowest entry
        // of its row, so the ascending loop meets it before the others. A row in another order
        // would give its lower entries splitters of their own and then overwrite them.
        for (int line = 0; line < 16; line++) {
            if (combiner_grp_to_gic_id_lines[line][0] == n) {
                irqline = line;
                break;
            }
        }
        // An entry outside the rows counts as a row of one. Two outputs are needed per entry, one
        // for each combiner, plus the extra one: entry 12 has a row of five and id 89, so 2 * 5 +
        // 1 = 11 outputs, while a lone entry has 2.
        const int in_line = irqline >= 0 ? combiner_line_len[irqline] : 1;
        const int num_lines = 2 * in_line + (extra_id >= 0 ? 1 : 0);

        assert(splitcount < EXYNOS4210_NUM_SPLITTERS);
        Device* splitter = s->splitter[size_t(splitcount)];
        // The width is set before the splitter is realized, and its outputs are connected only
        // afterwards.
        zdev_prop_set_uint16(splitter, "num-lines", uint16_t(num_lines));
        zdev_realize(splitter, nullptr, &error_abort);
        splitcount++;

        int output = 0;
        for (int k = 0; k < in_line; k++) {
            const int e = irqline >= 0 ? combiner_grp_to_gic_id_lines[irqline][k] : n;
            // All entries of a row receive the same splitter input, so a peripheral on entry 4 and
            // one on entry 8 both drive inputs 4 and 8 of both combiners.
            s->board_irq_table[size_t(e)] = zdev_get_gpio_in(splitter, 0);
            zdev_connect_gpio_out(splitter, output++, zdev_get_gpio_in(intcdev, e));
            zdev_connect_gpio_out(splitter, output++, zdev_get_gpio_in(extcdev, e));
        }
        if (extra_id >= 0) {
            // The tables hold GIC interrupt ids, while the GPIO inputs start at the first shared
            // interrupt, id 32. Id 89 is therefore input 57.
            zdev_connect_gpio_out(splitter, output, zdev_get_gpio_in(extgicdev, extra_id - 32));
        }
    }

    // Entries 128 to 511 go to the internal combiner and, where an id is listed, directly to the
    // external GIC. Those already filled belong to the five-entry rows, such as 284, 412 and 428
    // from the row of entry 12.
    for (int n = EXYNOS4210_MAX_EXT_COMBINER_IN_IRQ; n < EXYNOS4210_MAX_INT_COMBINER_IN_IRQ; n++) {
        if (s->board_irq_table[size_t(n)]) {
            continue;
        }
        // Entry 297 is group 37, bit 1, which the table gives id 53; its splitter drives internal
        // combiner input 297 and external GIC input 21.
        const int grp = n / 8, bit = n % 8;
        const int id = grp >= 16 ? combiner_grp_to_gic_id[grp - 16][bit] : 0;
        if (id) {
            assert(splitcount < EXYNOS4210_NUM_SPLITTERS);
            Device* splitter = s->splitter[size_t(splitcount)];
            zdev_prop_set_uint16(splitter, "num-lines", 2);
            zdev_realize(splitter, nullptr, &error_abort);
            splitcount++;
            s->board_irq_table[size_t(n)] = zdev_get_gpio_in(splitter, 0);
            zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in(intcdev, n));
            zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in(extgicdev, id - 32));
        } else {
            // Without an external GIC id there is a single destination, so the table holds the
            // combiner's input itself and no splitter is used up. Entry 129, group 16 bit 1, is
            // such a case.
            s->board_irq_table[size_t(n)] = zdev_get_gpio_in(intcdev, n);
        }
    }
    // Only a wrong table can use another number of splitters.
    assert(splitcount == EXYNOS4210_NUM_SPLITTERS && "splitcount == EXYNOS4210_NUM_SPLITTERS");
}

// Usable only after exynos4210_init_board_irqs has run, as the entries are null until then.
// Nothing checks the range: a bit above 7 silently selects an entry of the next group.
IRQ* table(Exynos4210State* s, int grp, int bit) {
    return s->board_irq_table[size_t(EXYNOS4210_COMBINER_GET_IRQ_NUM(grp, bit))];
}

// Creates one DMA controller and merges its interrupt lines through `orgate` into the single board
// interrupt `irq`. The gate comes from instance init and is realized here, so each gate can serve
// only one call. The device is returned so that the caller can connect peripheral requests to its
// inputs.
SysBusDevice* create_pl330_with_orgate(Exynos4210State* s, hwaddr base, Device* orgate, IRQ* irq, int nreq, int nevents,
                                       int width) {
    SysBusDevice* dev = sysbus_new("pl330");
    // The link and all the sizes are set before the controller is realized.
    object_property_set_link(dev, "memory", get_system_memory_root(), &error_fatal);
    object_property_set_uint(dev, "num_events", uint64_t(nevents), &error_fatal);
    object_property_set_uint(dev, "num_chnls", 8, &error_fatal);
    object_property_set_uint(dev, "num_periph_req", uint64_t(nreq), &error_fatal);
    object_property_set_uint(dev, "wr_cap", 4, &error_fatal);
    object_property_set_uint(dev, "wr_q_dep", 8, &error_fatal);
    object_property_set_uint(dev, "rd_cap", 4, &error_fatal);
    object_property_set_uint(dev, "rd_q_dep", 8, &error_fatal);
    object_property_set_uint(dev, "data_width", uint64_t(width), &error_fatal);
    object_property_set_uint(dev, "data_buffer_dep", uint64_t(width), &error_fatal);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);

    // The controller has one interrupt line more than it has events, so 32 events need a gate with
    // 33 inputs and 31 events need 32. The gate's width has to be set before it is realized.
    zdev_prop_set_uint16(orgate, "num-lines", uint16_t(nevents + 1));
    zdev_realize(orgate, nullptr, &error_abort);
    for (int i = 0; i < nevents + 1; i++) {
        sysbus_connect_irq(dev, i, zdev_get_gpio_in(orgate, i));
    }
    zdev_connect_gpio_out(orgate, 0, irq);
    (void)s;
    return dev;
}

// Only creates the children; widths and CPU counts are set later, in realize. The array sizes
// decide how many there are, and the index in each name keeps the names distinct.
void exynos4210_init(Exynos4210State* s) {
    for (size_t i = 0; i < s->pl330_irq_orgate.size(); i++) {
        s->pl330_irq_orgate[i] = object_new_child<Device>(s, string_printf("pl330-irq-orgate%zu", i), TYPE_OR_IRQ);
    }
    for (size_t i = 0; i < s->cpu_irq_orgate.size(); i++) {
        s->cpu_irq_orgate[i] = object_new_child<Device>(s, string_printf("cpu-irq-orgate%zu", i), TYPE_OR_IRQ);
    }
    for (size_t i = 0; i < s->splitter.size(); i++) {
        s->splitter[i] = object_new_child<Device>(s, string_printf("irq-splitter%zu", i), TYPE_SPLIT_IRQ);
    }
    s->a9mpcore = object_new_child<SysBusDevice>(s, "a9mpcore", "a9mpcore_priv");
    s->ext_gic = object_new_child<SysBusDevice>(s, "ext-gic", "exynos4210.gic");
    s->int_combiner = object_new_child<SysBusDevice>(s, "int-combiner", "exynos4210.combiner");
    s->ext_combiner = object_new_child<SysBusDevice>(s, "ext-combiner", "exynos4210.combiner");
}

// The Error** is left unnamed and never filled: failures go to error_fatal or error_abort, not to
// the caller. The steps depend on their order, because each takes inputs from devices set up
// earlier: cores, their OR gates, the GICs, the combiners, the board interrupt table and then the
// peripherals.
void exynos4210_realize(Exynos4210State* s, Error**) {
    MemoryRegion* system_mem = get_system_memory_root();

    for (int n = 0; n < EXYNOS4210_NCPUS; n++) {
        Object* cpuobj = object_new(ARM_CPU_TYPE_NAME("cortex-a9"));
        // The firmware that would run Secure is not modelled: the cores start Non-secure.
        if (object_property_find(cpuobj, "has_el3")) {
            object_property_set_bool(cpuobj, "has_el3", false, &error_fatal);
        }
        s->cpu[size_t(n)] = ARM_CPU(cpuobj);
        // The affinity values are 0x900 for the first core and 0x901 for the second.
        object_property_set_int(cpuobj, "mp-affinity", int64_t(0x900 + n), &error_abort);
        // Has to name the address where the MPCore private block is mapped below, since this is
        // where the core reports that block to the guest.
        object_property_set_int(cpuobj, "reset-cbar", int64_t(EXYNOS4210_SMP_PRIVATE_BASE_ADDR), &error_abort);
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        // Drops the reference from object_new. The pointer kept in `cpu` is a plain one and holds
        // no reference of its own.
        object_unref(cpuobj);
    }

    // One gate per core with two inputs, 0 for the MPCore GIC and 1 for the external GIC, so
    // either can interrupt the core without overriding the other's level.
    for (int n = 0; n < EXYNOS4210_NCPUS; n++) {
        Device* orgate = s->cpu_irq_orgate[size_t(n)];
        zdev_prop_set_uint16(orgate, "num-lines", 2);
        zdev_realize(orgate, nullptr, &error_abort);
        zdev_connect_gpio_out(orgate, 0, zdev_get_gpio_in(s->cpu[size_t(n)], ARM_CPU_IRQ));
    }

    // The private peripherals and their GIC.
    zdev_prop_set_uint32(s->a9mpcore, "num-cpu", EXYNOS4210_NCPUS);
    sysbus_realize(s->a9mpcore, &error_fatal);
    sysbus_mmio_map(s->a9mpcore, 0, EXYNOS4210_SMP_PRIVATE_BASE_ADDR);
    for (int n = 0; n < EXYNOS4210_NCPUS; n++) {
        sysbus_connect_irq(s->a9mpcore, n, zdev_get_gpio_in(s->cpu_irq_orgate[size_t(n)], 0));
    }
    sysbus_create_simple("l2x0", EXYNOS4210_L2X0_BASE_ADDR);

    zdev_prop_set_uint32(s->ext_gic, "num-cpu", EXYNOS4210_NCPUS);
    sysbus_realize(s->ext_gic, &error_fatal);
    sysbus_mmio_map(s->ext_gic, 0, EXYNOS4210_EXT_GIC_CPU_BASE_ADDR);
    sysbus_mmio_map(s->ext_gic, 1, EXYNOS4210_EXT_GIC_DIST_BASE_ADDR);
    for (int n = 0; n < EXYNOS4210_NCPUS; n++) {
        sysbus_connect_irq(s->ext_gic, n, zdev_get_gpio_in(s->cpu_irq_orgate[size_t(n)], 1));
    }

    sysbus_realize(s->int_combiner, &error_fatal);
    // One output per group of eight inputs: 512 / 8 = 64. Output n goes to shared input n of the
    // MPCore GIC, which is interrupt id 32 + n.
    for (int n = 0; n < EXYNOS4210_MAX_INT_COMBINER_OUT_IRQ; n++) {
        sysbus_connect_irq(s->int_combiner, n, zdev_get_gpio_in(s->a9mpcore, n));
    }
    sysbus_mmio_map(s->int_combiner, 0, EXYNOS4210_INT_COMBINER_BASE_ADDR);

    // This property is what sets the external combiner apart from the internal one, which has the
    // same type; it is set before realize.
    zdev_prop_set_uint32(s->ext_combiner, "external", 1);
    sysbus_realize(s->ext_combiner, &error_fatal);
    for (int n = 0; n < EXYNOS4210_MAX_INT_COMBINER_OUT_IRQ; n++) {
        sysbus_connect_irq(s->ext_combiner, n, zdev_get_gpio_in(s->ext_gic, n));
    }
    sysbus_mmio_map(s->ext_combiner, 0, EXYNOS4210_EXT_COMBINER_BASE_ADDR);

    // Has to come after both combiners and GICs are realized and before the first call to `table`
    // below.
    exynos4210_init_board_irqs(s);

    // Chip id and operating mode.
    memory_region_init_with_ops(&s->chipid_mem, s, &exynos4210_chipid_and_omr_ops, nullptr, "exynos4210.chipid",
                                sizeof(chipid_and_omr));
    memory_region_attach_subregion(system_mem, EXYNOS4210_CHIPID_ADDR, &s->chipid_mem);

    memory_region_init_rom_migratable(&s->irom_mem, s, "exynos4210.irom", EXYNOS4210_IROM_SIZE, &error_fatal);
    memory_region_attach_subregion(system_mem, EXYNOS4210_IROM_BASE_ADDR, &s->irom_mem);
    // The alias shows the same memory at the second address, so whatever is loaded into the ROM at
    // 0 also appears at 0x02000000.
    memory_region_init_as_alias(&s->irom_alias_mem, s, "exynos4210.irom_alias", &s->irom_mem, 0, EXYNOS4210_IROM_SIZE);
    memory_region_attach_subregion(system_mem, EXYNOS4210_IROM_MIRROR_BASE_ADDR, &s->irom_alias_mem);
    memory_region_init_ram_migratable(&s->iram_mem, s, "exynos4210.iram", EXYNOS4210_IRAM_SIZE, &error_fatal);
    memory_region_attach_subregion(system_mem, EXYNOS4210_IRAM_BASE_ADDR, &s->iram_mem);

    sysbus_create_simple("exynos4210.pmu", EXYNOS4210_PMU_BASE_ADDR);
    sysbus_create_simple("exynos4210.clk", EXYNOS4210_CLK_BASE_ADDR);
    sysbus_create_simple("exynos4210.rng", EXYNOS4210_RNG_BASE_ADDR);

    // Group 22, bits 0 to 4, are entries 176 to 180, which also reach the external GIC as ids 69
    // to 73.
    sysbus_create_varargs("exynos4210.pwm", EXYNOS4210_PWM_BASE_ADDR,
                          {table(s, 22, 0), table(s, 22, 1), table(s, 22, 2), table(s, 22, 3), table(s, 22, 4)});
    sysbus_create_varargs("exynos4210.rtc", EXYNOS4210_RTC_BASE_ADDR, {table(s, 23, 0), table(s, 23, 1)});

    SysBusDevice* mct = sysbus_new("exynos4210.mct");
    sysbus_realize_and_unref(mct, &error_fatal);
    // The first four lines use entries 12 to 15. Each of these heads a five-entry row, so one
    // timer interrupt raises five inputs on each combiner; entries 12 and 13 also reach the
    // external GIC directly.
    for (int n = 0; n < 4; n++) {
        sysbus_connect_irq(mct, n, table(s, 1, 4 + n));
    }
    sysbus_connect_irq(mct, 4, table(s, 51, 0));
    sysbus_connect_irq(mct, 5, table(s, 35, 3));
    sysbus_mmio_map(mct, 0, EXYNOS4210_MCT_BASE_ADDR);

    for (int n = 0; n < EXYNOS4210_I2C_NUMBER; n++) {
        // Group 27 has eight bits for the first eight controllers, so the ninth takes group 16,
        // bit 1, which has no external GIC id and reaches only the internal combiner.
        IRQ* irq = n < 8 ? table(s, 27, n) : table(s, 16, 1);
        SysBusDevice* dev =
            sysbus_create_simple("exynos4210.i2c", EXYNOS4210_I2C_BASE_ADDR + n * EXYNOS4210_I2C_SHIFT, irq);
        s->i2c_if[size_t(n)] = static_cast<I2CBus*>(static_cast<Object*>(zdev_get_child_bus(dev, "i2c")));
    }

    SysBusDevice* uarts[4];
    for (int n = 0; n < 4; n++) {
        uarts[n] = exynos4210_uart_create(EXYNOS4210_UART_BASE_ADDR[n], EXYNOS4210_UART_FIFO_SIZE[n], n, serial_hd(n),
                                          table(s, 26, n));
    }

    // Slot n uses group 29, bit n, and the SD drive of unit n; the last slot is mapped at
    // 0x12510000 + 3 * 0x10000 = 0x12540000.
    for (int n = 0; n < EXYNOS4210_SDHCI_NUMBER; n++) {
        SysBusDevice* dev = sysbus_new("s3c-sdhci");
        zdev_prop_set_uint64(dev, "capareg", EXYNOS4210_SDHCI_CAPABILITIES);
        sysbus_realize_and_unref(dev, &error_fatal);
        sysbus_mmio_map(dev, 0, EXYNOS4210_SDHCI_BASE_ADDR + n * EXYNOS4210_SDHCI_SHIFT);
        sysbus_connect_irq(dev, 0, table(s, 29, n));

        sd_card_plug(zdev_get_child_bus(dev, "sd-bus"), drive_get(IF_SD, 0, n));
    }

    // Group 11 gives entries 88 to 90, which lie below 128 and so reach the external GIC through
    // the external combiner, not by a direct id.
    sysbus_create_varargs("exynos4210.fimd", EXYNOS4210_FIMD0_BASE_ADDR,
                          {table(s, 11, 0), table(s, 11, 1), table(s, 11, 2)});

    sysbus_create_simple("exynos4210-ehci-usb", EXYNOS4210_EHCI_BASE_ADDR, table(s, 28, 3));

    // The first two controllers take 32 requests and 32 events each. The third has one request, 31
    // events and twice the data width; its return value is dropped because nothing is connected to
    // its inputs here.
    SysBusDevice* dma0 =
        create_pl330_with_orgate(s, EXYNOS4210_PL330_BASE0_ADDR, s->pl330_irq_orgate[0], table(s, 21, 0), 32, 32, 32);
    SysBusDevice* dma1 =
        create_pl330_with_orgate(s, EXYNOS4210_PL330_BASE1_ADDR, s->pl330_irq_orgate[1], table(s, 21, 1), 32, 32, 32);
    create_pl330_with_orgate(s, EXYNOS4210_PL330_BASE2_ADDR, s->pl330_irq_orgate[2], table(s, 20, 1), 1, 31, 64);

    // The UARTs' receive DMA requests.
    sysbus_connect_irq(uarts[0], 1, zdev_get_gpio_in(dma0, 15));
    // Ports 0 and 2 use the first DMA controller and ports 1 and 3 the second, on requests 15 and
    // 17. Both numbers have to stay below the 32 requests configured above.
    sysbus_connect_irq(uarts[1], 1, zdev_get_gpio_in(dma1, 15));
    sysbus_connect_irq(uarts[2], 1, zdev_get_gpio_in(dma0, 17));
    sysbus_connect_irq(uarts[3], 1, zdev_get_gpio_in(dma1, 17));
}

void exynos4210_class_init(DeviceClass* dc) { dc->realize = hook<exynos4210_realize>; }

const TypeRegistration<Exynos4210State> exynos4210_type{{
    .name = TYPE_EXYNOS4210_SOC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_init>,
    .class_init = hook<exynos4210_class_init>,
}};

}  // namespace
}  // namespace zova
