// The OMAP GPIO controllers. The OMAP1 MPU GPIO has 16 lines with edge interrupts; the OMAP2 interface has
// modules of 32 lines, each with two interrupt lines, level and edge detection and a wake-up line. A direction
// bit of 1 makes the line an input.

#include "hw/gpio/omap_gpio.h"

#include <array>
#include <bit>
#include <cassert>
#include <memory>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Models two generations of GPIO controller as sysbus devices. An input change enters through
// omap_gpio_set or omap2_gpio_set, which compare it with the stored levels, latch a status bit and
// signal an interrupt. A guest write enters through a register map, whose rows store the value and
// run hooks that drive output lines or recompute the interrupt from the stored state. The OMAP2
// device splits its lines over an array of modules, which have their own register windows and
// share one array of output handlers. Clocks must be attached through the setters before realize,
// which fails without them.
struct Omap1GpioState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    std::array<IRQ*, 16> handler{};
    OmapClk* clk = nullptr;
    int32_t mpu_model = 0;

    uint16_t inputs = 0;
    uint16_t outputs = 0;
    uint16_t dir = 0;
    // 1 selects the rising edge and 0 the falling edge.
    uint16_t edge = 0;
    // 1 blocks the line; in the OMAP2 module a 1 enables it.
    uint16_t mask = 0;
    uint16_t ints = 0;
    uint16_t pins = 0;
};

struct Omap2GpioState;

// A bank of 32 lines. The arrays of two are indexed by interrupt line in irq, mask and ints, but
// by polarity in level and edge.
struct Omap2GpioModule {
    MemoryRegion iomem;
    IRQ* irq[2] = {};
    IRQ* wkup = nullptr;
    // Points at this module's 32 entries inside the handler array that Omap2GpioState owns.
    IRQ** handler = nullptr;
    Omap2GpioState* owner = nullptr;

    uint8_t revision = 0;
    uint8_t config[2] = {};
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    uint32_t dir = 0;
    // Index 0 detects a low level and index 1 a high one; edge runs the other way, rising first.
    uint32_t level[2] = {};
    uint32_t edge[2] = {};
    uint32_t mask[2] = {};
    uint32_t wumask = 0;
    uint32_t ints[2] = {};
    uint32_t debounce = 0;
    uint8_t delay = 0;
};

// The interface as a whole. Realize sizes modules and handler from mpu_model; modulecount is 0
// until then, so a reset before realize touches no module.
struct Omap2GpioState : SysBusDevice {
    MemoryRegion iomem;
    OmapClk* iclk = nullptr;
    std::array<OmapClk*, 6> fclk{};
    int32_t mpu_model = 0;
    int modulecount = 0;
    std::unique_ptr<Omap2GpioModule[]> modules;
    std::unique_ptr<IRQ*[]> handler;
    int autoidle = 0;
    int gpo = 0;
};

namespace {

constexpr ObjectCast<Omap1GpioState> OMAP1_GPIO{TYPE_OMAP1_GPIO};
constexpr ObjectCast<Omap2GpioState> OMAP2_GPIO{TYPE_OMAP2_GPIO};

// ---- OMAP1 ----

void omap_gpio_set(Omap1GpioState* s, int line, int level) {
    const uint16_t prev = s->inputs;
    if (level) {
        s->inputs |= uint16_t(1u << line);
    } else {
        s->inputs &= uint16_t(~(1u << line));
    }
    if (((s->edge & s->inputs & ~prev) | (~s->edge & ~s->inputs & prev)) & (1u << line) & s->dir & ~s->mask) {
        s->ints |= uint16_t(1u << line);
        zova_irq_raise(s->irq);
    }
}

// ---- OMAP1 registers ----

uint32_t omap_gpio_data_input(Omap1GpioState* s, hwaddr, uint32_t) { return s->inputs & s->pins; }

// An output line follows the bits written while it is an output.
void omap_gpio_data_output_written(Omap1GpioState* s, hwaddr, uint32_t old, uint32_t value) {
    uint16_t diff = uint16_t((old ^ value) & ~s->dir);
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[size_t(ln)], (value >> ln) & 1);
        diff &= uint16_t(diff - 1);
    }
}

void omap_gpio_direction_written(Omap1GpioState* s, hwaddr, uint32_t old, uint32_t value) {
    uint16_t diff = uint16_t(s->outputs & (old ^ value));
    const uint16_t levels = s->outputs & ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[size_t(ln)], (levels >> ln) & 1);
        diff &= uint16_t(diff - 1);
    }
}

// Runs after the written ones have cleared their bits. The 16 lines share the interrupt, so it
// drops once the last status bit is gone.
void omap_gpio_interrupt_status_written(Omap1GpioState* s, hwaddr, uint32_t, uint32_t) {
    if (!s->ints) {
        zova_irq_lower(s->irq);
    }
}

// The OMAP310 has no pin control register: it holds what is written, and each access is logged as to a bad
// register.
uint32_t omap_gpio_pin_control_read(Omap1GpioState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_gpio_read", offset, false);
    return value;
}

uint32_t omap_gpio_pin_control_write(Omap1GpioState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_gpio_write", offset, true);
    return value;
}

constexpr RegisterRow<Omap1GpioState> omap_gpio_rows[] = {
    {.offset = 0x00, .name = "DATA_INPUT", .ro = ~uint32_t{0}, .post_read = omap_gpio_data_input},
    {.offset = 0x04,
     .name = "DATA_OUTPUT",
     .field = register_field<&Omap1GpioState::outputs>,
     .post_write = omap_gpio_data_output_written},
    {.offset = 0x08,
     .name = "DIRECTION_CONTROL",
     .field = register_field<&Omap1GpioState::dir>,
     .post_write = omap_gpio_direction_written},
    {.offset = 0x0c, .name = "INTERRUPT_CONTROL", .field = register_field<&Omap1GpioState::edge>},
    {.offset = 0x10, .name = "INTERRUPT_MASK", .field = register_field<&Omap1GpioState::mask>},
    {.offset = 0x14,
     .name = "INTERRUPT_STATUS",
     .field = register_field<&Omap1GpioState::ints>,
     .w1c = ~uint32_t{0},
     .post_write = omap_gpio_interrupt_status_written},
    {.offset = 0x18,
     .name = "PIN_CONTROL",
     .field = register_field<&Omap1GpioState::pins>,
     .pre_write = omap_gpio_pin_control_write,
     .post_read = omap_gpio_pin_control_read},
};
static_assert(register_rows_valid(omap_gpio_rows));

// The registers repeat in the second half of the region.
constexpr RegisterMap<Omap1GpioState> omap_gpio_map{
    .rows = omap_gpio_rows,
    .read_prefix = "omap_gpio_read",
    .write_prefix = "omap_gpio_write",
    .window = 0x800,
};

constexpr MemoryRegionOps omap_gpio_ops = register_map_ops<omap_gpio_map, omap_access16>;

// Makes the lines masked inputs with rising-edge detection. The output latch becomes all ones,
// which stays unseen while dir makes the lines inputs, and pins of all ones lets the input levels
// through to the guest.
void omap_gpif_reset(Omap1GpioState* s) {
    s->inputs = 0;
    s->outputs = ~0;
    s->dir = ~0;
    s->edge = ~0;
    s->mask = ~0;
    s->ints = 0;
    s->pins = ~0;
}

void omap_gpio_init(Omap1GpioState* s) {
    zdev_init_gpio_in(s, hook<omap_gpio_set>, 16);
    zdev_init_gpio_out(s, s->handler.data(), 16);
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &omap_gpio_ops, s, "omap.gpio", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void omap_gpio_realize(Omap1GpioState* s, Error** errp) {
    if (!s->clk) {
        error_set_msg(errp, "omap-gpio: clk not connected");
    }
}

// ---- OMAP2 ----

constexpr BitField GPIO_SYSCONFIG_SOFTRESET{1};
constexpr BitField GPIO_SYSCONFIG_ENAWAKEUP{2};
constexpr BitField GPIO_SYSCONFIG_IDLEMODE{3, 2};
// 0x1d is bits 0, 2, 3 and 4. Bit 1, the soft reset, is left out, so it is acted on but not
// stored.
constexpr uint32_t GPIO_SYSCONFIG_KEPT = 0x1d;  // AUTOIDLE, ENAWAKEUP and IDLEMODE
constexpr uint32_t GPIO_CTRL_KEPT = 0x7;
constexpr BitField GPIF_SYSCONFIG_AUTOIDLE{0};
constexpr BitField GPIF_SYSCONFIG_SOFTRESET{1};
constexpr BitField GPIF_GPO{0};

// Here line is the interrupt line, 0 or 1, not a GPIO line. The level follows status AND enable,
// so a change to either word has to be followed by this call.
void omap2_gpio_module_int_update(Omap2GpioModule* s, int line) {
    zova_set_irq(s->irq[line], int(s->ints[line] & s->mask[line]));
}

void omap2_gpio_module_wake(Omap2GpioModule* s, int line) {
    if (!GPIO_SYSCONFIG_ENAWAKEUP.get(s->config[0])) {
        return;
    }
    if (!GPIO_SYSCONFIG_IDLEMODE.get(s->config[0])) {  // Force Idle
        return;
    }
    if (!(s->wumask & (1u << line))) {
        return;
    }
    zova_irq_raise(s->wkup);
}

// Takes the bits to toggle, not the new value, so the callers work out the difference first. The
// latch changes for input lines too, but just output lines reach a handler.
void omap2_gpio_module_out_update(Omap2GpioModule* s, uint32_t diff) {
    s->outputs ^= diff;
    diff &= ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[ln], (s->outputs >> ln) & 1);
        diff &= diff - 1;
    }
}

// Latches status for input lines at an enabled level. It only adds bits, so a status outlasts the
// level until the guest or a reset clears it. With dir and level[0] both 0x8 and inputs 0, bit 3
// is set.
void omap2_gpio_module_level_update(Omap2GpioModule* s, int line) {
    s->ints[line] |= s->dir & ((s->inputs & s->level[1]) | (~s->inputs & s->level[0]));
    omap2_gpio_module_int_update(s, line);
}

// An event is latched for both interrupt lines, and mask then decides which of them signals it.
// The wake-up has its own enable and doesn't depend on mask.
void omap2_gpio_module_int(Omap2GpioModule* s, int line) {
    s->ints[0] |= 1u << line;
    omap2_gpio_module_int_update(s, 0);
    s->ints[1] |= 1u << line;
    omap2_gpio_module_int_update(s, 1);
    omap2_gpio_module_wake(s, line);
}

void omap2_gpio_set(Omap2GpioState* p, int line, int level) {
    Omap2GpioModule* s = &p->modules[size_t(line >> 5)];
    line &= 31;
    const uint32_t bit = 1u << line;
    if (level) {
        // Tested before inputs is updated, as a rising edge needs the old level to be 0. A
        // high-level detector fires without a change.
        if (s->dir & bit & ((~s->inputs & s->edge[0]) | s->level[1])) {
            omap2_gpio_module_int(s, line);
        }
        s->inputs |= bit;
    } else {
        if (s->dir & bit & ((s->inputs & s->edge[1]) | s->level[0])) {
            omap2_gpio_module_int(s, line);
        }
        s->inputs &= ~bit;
    }
}

// ---- OMAP2 module registers ----

void omap2_gpio_module_reset(Omap2GpioModule* s);

uint32_t omap2_gpio_revision(Omap2GpioModule* s, hwaddr, uint32_t) { return s->revision; }

// Runs before the value is stored, so after a soft reset the idle and wake-up bits of the same
// write still take effect. An illegal idle mode is logged but not rejected.
uint32_t omap2_gpio_sysconfig_write(Omap2GpioModule* s, hwaddr, uint32_t value) {
    if (GPIO_SYSCONFIG_IDLEMODE.get(value) == 3) {
        log_guest_error("omap2_gpio_module_write: Illegal IDLEMODE value: 3\n");
    }
    if (GPIO_SYSCONFIG_SOFTRESET.get(value)) {
        omap2_gpio_module_reset(s);
    }
    return value;
}

// Clearing a status bit runs the level detection again, which may set it at once.
template <int Line>
void omap2_gpio_irqstatus_written(Omap2GpioModule* s, hwaddr, uint32_t old, uint32_t value) {
    if (old & value) {
        omap2_gpio_module_level_update(s, Line);
    }
}

// Shared by the plain, set and clear enable registers, which change the same mask word; the
// interrupt is recomputed from the result.
template <int Line>
void omap2_gpio_irqenable_written(Omap2GpioModule* s, hwaddr, uint32_t, uint32_t) {
    omap2_gpio_module_int_update(s, Line);
}

// Works like omap_gpio_direction_written, then runs the level detection for both interrupt lines,
// as a line that has just become an input may already be at an enabled level.
void omap2_gpio_oe_written(Omap2GpioModule* s, hwaddr, uint32_t old, uint32_t) {
    uint32_t diff = s->outputs & (old ^ s->dir);
    const uint32_t levels = s->outputs & ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[ln], (levels >> ln) & 1);
        diff &= diff - 1;
    }
    omap2_gpio_module_level_update(s, 0);
    omap2_gpio_module_level_update(s, 1);
}

uint32_t omap2_gpio_datain(Omap2GpioModule* s, hwaddr, uint32_t) { return s->inputs; }

// The line levels and the outputs stay as they are over a reset, so their registers have no field of the map.
uint32_t omap2_gpio_dataout(Omap2GpioModule* s, hwaddr, uint32_t) { return s->outputs; }

void omap2_gpio_dataout_written(Omap2GpioModule* s, hwaddr, uint32_t, uint32_t value) {
    omap2_gpio_module_out_update(s, s->outputs ^ value);
}

// Bits already 0 are left out, or the toggle would set them. With outputs = 0x0c and value 0x05
// the diff is 0x04, leaving 0x08.
void omap2_gpio_cleardataout_written(Omap2GpioModule* s, hwaddr, uint32_t, uint32_t value) {
    omap2_gpio_module_out_update(s, s->outputs & value);
}

// The reverse case: with outputs = 0x0c and value 0x05 the diff is 0x01, giving 0x0d.
void omap2_gpio_setdataout_written(Omap2GpioModule* s, hwaddr, uint32_t, uint32_t value) {
    omap2_gpio_module_out_update(s, ~s->outputs & value);
}

// A line already at the newly enabled level is latched here, without waiting for a change on it.
void omap2_gpio_leveldetect_written(Omap2GpioModule* s, hwaddr, uint32_t, uint32_t) {
    omap2_gpio_module_level_update(s, 0);
    omap2_gpio_module_level_update(s, 1);
}

constexpr uint32_t RO = ~uint32_t{0};

// The enable and wake-up rows marked Set and Clear point at the same field as the plain register,
// so the guest can change single bits without reading first. GPIO_CLEARDATAOUT and GPIO_SETDATAOUT
// have no field: their hooks change outputs, and reading either gives the whole latch.
constexpr RegisterRow<Omap2GpioModule> omap2_gpio_module_rows[] = {
    {.offset = 0x00, .name = "GPIO_REVISION", .ro = RO, .post_read = omap2_gpio_revision},
    {.offset = 0x10,
     .name = "GPIO_SYSCONFIG",
     .field = register_field<&Omap2GpioModule::config, 0>,
     .ro = ~GPIO_SYSCONFIG_KEPT,
     .pre_write = omap2_gpio_sysconfig_write},
    {.offset = 0x14, .name = "GPIO_SYSSTATUS", .reset = 0x01, .ro = RO},  // reset done
    {.offset = 0x18,
     .name = "GPIO_IRQSTATUS1",
     .field = register_field<&Omap2GpioModule::ints, 0>,
     .w1c = ~uint32_t{0},
     .post_write = omap2_gpio_irqstatus_written<0>},
    {.offset = 0x1c,
     .name = "GPIO_IRQENABLE1",
     .field = register_field<&Omap2GpioModule::mask, 0>,
     .post_write = omap2_gpio_irqenable_written<0>},
    {.offset = 0x20, .name = "GPIO_WAKEUPENABLE", .field = register_field<&Omap2GpioModule::wumask>},
    {.offset = 0x28,
     .name = "GPIO_IRQSTATUS2",
     .field = register_field<&Omap2GpioModule::ints, 1>,
     .w1c = ~uint32_t{0},
     .post_write = omap2_gpio_irqstatus_written<1>},
    {.offset = 0x2c,
     .name = "GPIO_IRQENABLE2",
     .field = register_field<&Omap2GpioModule::mask, 1>,
     .post_write = omap2_gpio_irqenable_written<1>},
    {.offset = 0x30,
     .name = "GPIO_CTRL",
     .field = register_field<&Omap2GpioModule::config, 1>,
     .reset = 2,
     .ro = ~GPIO_CTRL_KEPT},
    {.offset = 0x34,
     .name = "GPIO_OE",
     .field = register_field<&Omap2GpioModule::dir>,
     .reset = ~uint32_t{0},
     .post_write = omap2_gpio_oe_written},
    {.offset = 0x38, .name = "GPIO_DATAIN", .ro = RO, .post_read = omap2_gpio_datain},
    {.offset = 0x3c, .name = "GPIO_DATAOUT", .post_write = omap2_gpio_dataout_written, .post_read = omap2_gpio_dataout},
    {.offset = 0x40,
     .name = "GPIO_LEVELDETECT0",
     .field = register_field<&Omap2GpioModule::level, 0>,
     .post_write = omap2_gpio_leveldetect_written},
    {.offset = 0x44,
     .name = "GPIO_LEVELDETECT1",
     .field = register_field<&Omap2GpioModule::level, 1>,
     .post_write = omap2_gpio_leveldetect_written},
    {.offset = 0x48, .name = "GPIO_RISINGDETECT", .field = register_field<&Omap2GpioModule::edge, 0>},
    {.offset = 0x4c, .name = "GPIO_FALLINGDETECT", .field = register_field<&Omap2GpioModule::edge, 1>},
    {.offset = 0x50, .name = "GPIO_DEBOUNCENABLE", .field = register_field<&Omap2GpioModule::debounce>},
    {.offset = 0x54, .name = "GPIO_DEBOUNCINGTIME", .field = register_field<&Omap2GpioModule::delay>},
    {.offset = 0x60,
     .name = "GPIO_CLEARIRQENABLE1",
     .field = register_field<&Omap2GpioModule::mask, 0>,
     .alias = RegisterAlias::Clear,
     .post_write = omap2_gpio_irqenable_written<0>},
    {.offset = 0x64,
     .name = "GPIO_SETIRQENABLE1",
     .field = register_field<&Omap2GpioModule::mask, 0>,
     .alias = RegisterAlias::Set,
     .post_write = omap2_gpio_irqenable_written<0>},
    {.offset = 0x70,
     .name = "GPIO_CLEARIRQENABLE2",
     .field = register_field<&Omap2GpioModule::mask, 1>,
     .alias = RegisterAlias::Clear,
     .post_write = omap2_gpio_irqenable_written<1>},
    {.offset = 0x74,
     .name = "GPIO_SETIRQENABLE2",
     .field = register_field<&Omap2GpioModule::mask, 1>,
     .alias = RegisterAlias::Set,
     .post_write = omap2_gpio_irqenable_written<1>},
    {.offset = 0x80,
     .name = "GPIO_CLEARWKUENA",
     .field = register_field<&Omap2GpioModule::wumask>,
     .alias = RegisterAlias::Clear},
    {.offset = 0x84,
     .name = "GPIO_SETWKUENA",
     .field = register_field<&Omap2GpioModule::wumask>,
     .alias = RegisterAlias::Set},
    {.offset = 0x90,
     .name = "GPIO_CLEARDATAOUT",
     .alias = RegisterAlias::Clear,
     .post_write = omap2_gpio_cleardataout_written,
     .post_read = omap2_gpio_dataout},
    {.offset = 0x94,
     .name = "GPIO_SETDATAOUT",
     .alias = RegisterAlias::Set,
     .post_write = omap2_gpio_setdataout_written,
     .post_read = omap2_gpio_dataout},
};
static_assert(register_rows_valid(omap2_gpio_module_rows));

constexpr RegisterMap<Omap2GpioModule> omap2_gpio_module_map{
    .rows = omap2_gpio_module_rows,
    .read_prefix = "omap2_gpio_module_read",
    .write_prefix = "omap2_gpio_module_write",
};

// Defined down here because it needs the map, whose rows need omap2_gpio_sysconfig_write, which in
// turn calls it.
void omap2_gpio_module_reset(Omap2GpioModule* s) { register_map_reset(omap2_gpio_module_map, s, RegisterReset::Cold); }

// A read of any width gives the bytes of the word that holds it.
uint64_t omap2_gpio_module_readp(Omap2GpioModule* s, hwaddr addr, unsigned) {
    // A read at 0x36 fetches the word at 0x34 and shifts it right by 16.
    return register_map_read(omap2_gpio_module_map, s, addr & ~hwaddr(3), 4) >> ((addr & 3) << 3);
}

// Turns a narrow write into a full-word write, so the row hooks see one width. A byte 0x5a written
// at 0x35 gives shift 8, value 0x5a00, mask 0xff00 and reg 0x34.
void omap2_gpio_module_writep(Omap2GpioModule* s, hwaddr addr, uint64_t value64, unsigned size) {
    if (size == 4) {
        register_map_write(omap2_gpio_module_map, s, addr, uint32_t(value64), 4);
        return;
    }
    // A narrow write changes only the bytes it covers.
    const int shift = int(addr & 3) << 3;
    const uint32_t width = size == 1 ? 0xffu : 0xffffu;
    const uint32_t value = (uint32_t(value64) & width) << shift;
    const uint32_t mask = width << shift;
    const hwaddr reg = addr & ~hwaddr(3);
    unsigned index = 0;
    const RegisterRow<Omap2GpioModule>* row = register_map_find(omap2_gpio_module_map, reg, &index);
    if (!row) {
        register_map_log_bad_offset("omap2_gpio_module_writep", addr, true);
        return;
    }
    if (row->ro == RO) {
        register_map_log_read_only("omap2_gpio_module_writep", addr);
        return;
    }
    // The status, set and clear registers take the bits alone.
    uint32_t word = value;
    // For a plain register the untouched bytes are read back and merged in. Doing that for a
    // status register would write its set bits back as ones and clear them, and for a clear
    // register it would clear set bits outside the bytes written.
    if (!row->w1c && row->alias == RegisterAlias::None) {
        word |= register_map_read(omap2_gpio_module_map, s, reg, 4) & ~mask;
    }
    register_map_write(omap2_gpio_module_map, s, reg, word, 4);
}

constexpr MemoryRegionOps omap2_gpio_module_ops{
    .read = hook<omap2_gpio_module_readp>,
    .write = hook<omap2_gpio_module_writep>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// ---- OMAP2 interface window ----

void omap2_gpif_reset(Omap2GpioState* s);

// The reset comes before the store, so the AUTOIDLE bit of the same write survives it.
uint32_t omap2_gpif_sysconfig_write(Omap2GpioState* s, hwaddr, uint32_t value) {
    if (GPIF_SYSCONFIG_SOFTRESET.get(value)) {
        omap2_gpif_reset(s);
    }
    return value;
}

constexpr RegisterRow<Omap2GpioState> omap2_gpif_top_rows[] = {
    {.offset = 0x00, .name = "IPGENERICOCPSPL_REVISION", .reset = 0x18, .ro = RO},
    {.offset = 0x10,
     .name = "IPGENERICOCPSPL_SYSCONFIG",
     .field = register_field<&Omap2GpioState::autoidle>,
     .ro = ~uint32_t(GPIF_SYSCONFIG_AUTOIDLE.mask()),
     .pre_write = omap2_gpif_sysconfig_write},
    {.offset = 0x14, .name = "IPGENERICOCPSPL_SYSSTATUS", .reset = 0x01, .ro = RO},  // reset done
    {.offset = 0x18, .name = "IPGENERICOCPSPL_IRQSTATUS", .ro = RO},
    {.offset = 0x40,
     .name = "IPGENERICOCPSPL_GPO",
     .field = register_field<&Omap2GpioState::gpo>,
     .ro = ~uint32_t(GPIF_GPO.mask())},
    {.offset = 0x50, .name = "IPGENERICOCPSPL_GPI", .ro = RO},
};
static_assert(register_rows_valid(omap2_gpif_top_rows));

constexpr RegisterMap<Omap2GpioState> omap2_gpif_top_map{
    .rows = omap2_gpif_top_rows,
    .read_prefix = "omap2_gpif_top_read",
    .write_prefix = "omap2_gpif_top_write",
};

void omap2_gpif_reset(Omap2GpioState* s) {
    for (int i = 0; i < s->modulecount; i++) {
        omap2_gpio_module_reset(&s->modules[size_t(i)]);
    }
    register_map_reset(omap2_gpif_top_map, s, RegisterReset::Cold);
}

constexpr MemoryRegionOps omap2_gpif_top_ops = register_map_ops<omap2_gpif_top_map>;

// Lines and windows are created here and not with the instance, since their number depends on the
// mpu_model property.
void omap2_gpio_realize(Omap2GpioState* s, Error** errp) {
    if (!s->iclk) {
        error_set_msg(errp, "omap2-gpio: iclk not connected");
        return;
    }
    // Relies on the model numbers being ordered: below omap3430 there are 4 modules, for omap3430
    // itself 5 and above it 6.
    s->modulecount = s->mpu_model < omap3430 ? 4 : s->mpu_model == omap3430 ? 5 : 6;
    if (s->mpu_model <= omap3430) {
        memory_region_init_with_ops(&s->iomem, s, &omap2_gpif_top_ops, s, "omap2.gpio", 0x1000);
        sysbus_init_mmio(s, &s->iomem);
    }
    // Both arrays must be in place before the loop below, as the modules keep pointers into
    // handler and their memory regions live inside modules.
    s->modules = std::make_unique<Omap2GpioModule[]>(size_t(s->modulecount));
    s->handler = std::make_unique<IRQ*[]>(size_t(s->modulecount) * 32);
    zdev_init_gpio_in(s, hook<omap2_gpio_set>, s->modulecount * 32);
    zdev_init_gpio_out(s, s->handler.get(), s->modulecount * 32);
    for (int i = 0; i < s->modulecount; i++) {
        Omap2GpioModule* m = &s->modules[size_t(i)];
        // Just the clocks of existing modules are needed: a model with 4 modules can leave fclk 4
        // and 5 unset.
        if (!s->fclk[size_t(i)]) {
            error_set_msg(errp, "omap2-gpio: fclk%d not connected", i);
            return;
        }
        m->owner = s;
        m->revision = s->mpu_model > omap3430 ? 0x25 : 0x18;
        m->handler = &s->handler[size_t(i) * 32];
        // Interrupts are registered in threes, module by module: the two interrupt lines, then the
        // wake-up line. Boards that connect them by index depend on this order.
        sysbus_init_irq(s, &m->irq[0]);
        sysbus_init_irq(s, &m->irq[1]);
        sysbus_init_irq(s, &m->wkup);
        memory_region_init_with_ops(&m->iomem, s, &omap2_gpio_module_ops, m, "omap.gpio-module", 0x1000);
        sysbus_init_mmio(s, &m->iomem);
    }
}

constexpr Property omap_gpio_properties[] = {PROPERTY(Omap1GpioState, mpu_model, "mpu_model", 0)};
constexpr Property omap2_gpio_properties[] = {PROPERTY(Omap2GpioState, mpu_model, "mpu_model", 0)};

void omap_gpio_class_init(DeviceClass* dc) {
    dc->realize = hook<omap_gpio_realize>;
    dc->reset = hook<omap_gpif_reset>;
    device_class_set_props(dc, omap_gpio_properties);
    // The clock is a pointer that code attaches through omap_gpio_set_clk, and realize fails
    // without it.
    dc->user_creatable = false;
}

void omap2_gpio_class_init(DeviceClass* dc) {
    dc->realize = hook<omap2_gpio_realize>;
    dc->reset = hook<omap2_gpif_reset>;
    device_class_set_props(dc, omap2_gpio_properties);
    dc->user_creatable = false;
}

const TypeRegistration<Omap1GpioState> omap_gpio_type{{
    .name = TYPE_OMAP1_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<omap_gpio_init>,
    .class_init = hook<omap_gpio_class_init>,
}};

const TypeRegistration<Omap2GpioState> omap2_gpio_type{{
    .name = TYPE_OMAP2_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<omap2_gpio_class_init>,
}};

}  // namespace

void omap_gpio_set_clk(Device* gpio, OmapClk* clk) { OMAP1_GPIO(gpio)->clk = clk; }
void omap2_gpio_set_iclk(Device* gpio, OmapClk* clk) { OMAP2_GPIO(gpio)->iclk = clk; }
void omap2_gpio_set_fclk(Device* gpio, int i, OmapClk* clk) {
    assert(i >= 0 && i <= 5);
    OMAP2_GPIO(gpio)->fclk[size_t(i)] = clk;
}

}  // namespace zova
