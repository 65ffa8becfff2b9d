// The 32-line GPIO block of the i.MX SoCs: lines are inputs or outputs, inputs latch their pad level and raise
// their status by level or edge, and some versions split the interrupt into one for pins 0-15 and one for 16-31.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Pad changes enter through imx_gpio_set and register writes through the post_write hooks of the
// register map. Both lead to imx_gpio_set_int_line, which latches events into isr, and then to
// imx_gpio_update_int, which works out the interrupt outputs from isr and imr. Driven levels take
// a separate path, from dr and gdir through imx_gpio_drive_outputs to the output lines. psr links
// the two halves of edge detection: it holds the previous pad level, so it has to be updated after
// the event check and not before.
constexpr int IMX_GPIO_PIN_COUNT = 32;

enum : hwaddr {
    DR_ADDR = 0x00,
    GDIR_ADDR = 0x04,
    PSR_ADDR = 0x08,
    ICR1_ADDR = 0x0c,
    ICR2_ADDR = 0x10,
    IMR_ADDR = 0x14,
    ISR_ADDR = 0x18,
    EDGE_SEL_ADDR = 0x1c,
};

// The two bits of ICR for a line.
enum IMXGPIOLevel : uint32_t {
    // The low bit of a level setting is the level that triggers it, and imx_gpio_set_int_line
    // compares against that bit directly, so these values cannot be renumbered freely.
    IMX_GPIO_LOW_LEVEL = 0,
    IMX_GPIO_HIGH_LEVEL = 1,
    IMX_GPIO_RISING_EDGE = 2,
    IMX_GPIO_FALLING_EDGE = 3,
};

constexpr const char* TYPE_IMX_GPIO = "imx.gpio";

struct IMXGPIOState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t dr = 0;
    uint32_t gdir = 0;
    uint32_t psr = 0;
    // Two bits for each line, with line n at bits 2n and 2n+1. ICR1 and ICR2 each expose one half
    // of this word.
    uint64_t icr = 0;
    uint32_t imr = 0;
    uint32_t isr = 0;
    bool has_edge_sel = true;
    uint32_t edge_sel = 0;
    bool has_upper_pin_irq = false;
    // The second entry is driven only when has_upper_pin_irq is set; otherwise the first one
    // carries the pins of both halves.
    IRQ* irq[2] = {};

    IRQ* output[IMX_GPIO_PIN_COUNT] = {};
};

[[maybe_unused]] constexpr ObjectCast<IMXGPIOState> IMX_GPIO{TYPE_IMX_GPIO};

uint32_t imx_gpio_bit(uint32_t word, int line) { return (word >> line) & 1; }

// Recomputes the outputs from scratch, so it can be called after any change to isr or imr. With
// isr and imr both 0x00010000, a split device sets irq[0] to 0 and irq[1] to 1, while an unsplit
// one sets irq[0] to 1.
void imx_gpio_update_int(IMXGPIOState* s) {
    const uint32_t pending = s->isr & s->imr;
    if (s->has_upper_pin_irq) {
        zova_set_irq(s->irq[0], (pending & 0xffff) != 0);
        zova_set_irq(s->irq[1], (pending & 0xffff0000) != 0);
    } else {
        zova_set_irq(s->irq[0], pending != 0);
    }
}

// Only ever sets bits in isr; clearing is left to guest writes and reset. `level` must be 0 or 1,
// and psr must still hold the old level when this runs, or no edge is seen.
void imx_gpio_set_int_line(IMXGPIOState* s, int line, uint32_t level) {
    // An output line raises nothing.
    if (imx_gpio_bit(s->gdir, line)) {
        return;
    }
    const uint32_t mask = 1u << line;
    const uint32_t changed = level != imx_gpio_bit(s->psr, line);
    const uint32_t field = uint32_t(s->icr >> (2 * line)) & 3;
    // A set edge_sel bit overrides the line's ICR setting: either edge latches and a steady level
    // does not.
    if (imx_gpio_bit(s->edge_sel, line)) {
        if (changed) {
            s->isr |= mask;
        }
    } else if (field == IMX_GPIO_RISING_EDGE || field == IMX_GPIO_FALLING_EDGE) {
        // Rising is 2 and falling 3: the edge ends at the level opposite the field's low bit.
        if (changed && level != (field & 1)) {
            s->isr |= mask;
        }
    } else if (level == (field & 1)) {
        // A level setting latches whether or not the pad has changed, so an active level comes
        // back on each rescan.
        s->isr |= mask;
    }
}

// Any nonzero level counts as high. It is reduced to 1 first, because the shift into psr must
// touch a single bit.
void imx_gpio_set(IMXGPIOState* s, int line, int level) {
    const uint32_t l = level != 0;
    imx_gpio_set_int_line(s, line, l);
    // The pad level is recorded for output lines too, although they latch no event, so a line
    // later switched to input starts from its current pad level.
    s->psr = (s->psr & ~(1u << line)) | (l << line);
    imx_gpio_update_int(s);
}

// Checks every line again with its stored level. Nothing counts as changed then, so edge settings
// latch nothing and only active level settings do.
void imx_gpio_reset_all_lines(IMXGPIOState* s) {
    for (int i = 0; i < IMX_GPIO_PIN_COUNT; i++) {
        imx_gpio_set_int_line(s, i, imx_gpio_bit(s->psr, i));
    }
    imx_gpio_update_int(s);
}

// Lines configured as inputs are skipped, so their output keeps the level last sent.
void imx_gpio_drive_outputs(IMXGPIOState* s) {
    for (int i = 0; i < IMX_GPIO_PIN_COUNT; i++) {
        if (imx_gpio_bit(s->gdir, i)) {
            zova_set_irq(s->output[i], int(imx_gpio_bit(s->dr, i)));
        }
    }
}

// ---- Registers ----

// An output reads what it drives, an input its pad.
uint32_t imx_gpio_dr_read(IMXGPIOState* s, hwaddr, uint32_t) { return (s->dr & s->gdir) | (s->psr & ~s->gdir); }

// Output lines read as 0 here even if psr holds a level for them: psr 0x3 with gdir 0x1 reads as
// 0x2.
uint32_t imx_gpio_psr_read(IMXGPIOState* s, hwaddr, uint32_t) { return s->psr & ~s->gdir; }

void imx_gpio_dr_written(IMXGPIOState* s, hwaddr, uint32_t, uint32_t) { imx_gpio_drive_outputs(s); }

// A line that has just become an output needs its dr level sent, and one that has just become an
// input may already be at its active level, so both passes run.
void imx_gpio_gdir_written(IMXGPIOState* s, hwaddr, uint32_t, uint32_t) {
    imx_gpio_drive_outputs(s);
    imx_gpio_reset_all_lines(s);
}

// Serves ICR1, ICR2 and ISR. After a guest clears a status bit, the rescan sets it again if the
// line's level condition still holds.
void imx_gpio_lines_written(IMXGPIOState* s, hwaddr, uint32_t, uint32_t) { imx_gpio_reset_all_lines(s); }

// The mask does not affect what is latched, so no rescan is needed; unmasking a bit already set in
// isr raises the interrupt at once.
void imx_gpio_imr_written(IMXGPIOState* s, hwaddr, uint32_t, uint32_t) { imx_gpio_update_int(s); }

void imx_gpio_log_no_edge_sel(const char* side) {
    log_guest_error("[imx.gpio]%s: EDGE_SEL register not present on this version of GPIO device\n", side);
}

uint32_t imx_gpio_edge_sel_read(IMXGPIOState* s, hwaddr, uint32_t value) {
    if (!s->has_edge_sel) {
        imx_gpio_log_no_edge_sel("imx_gpio_read");
        return 0;
    }
    return value;
}

// Returns the value to store. Without the register it hands back the current one, so the write
// changes nothing.
uint32_t imx_gpio_edge_sel_write(IMXGPIOState* s, hwaddr, uint32_t value) {
    if (!s->has_edge_sel) {
        imx_gpio_log_no_edge_sel("imx_gpio_write");
        return s->edge_sel;
    }
    return value;
}

void imx_gpio_edge_sel_written(IMXGPIOState* s, hwaddr, uint32_t, uint32_t) {
    if (s->has_edge_sel) {
        imx_gpio_reset_all_lines(s);
    }
}

// The pad status takes no writes; writing 1 to an interrupt status bit clears it.
constexpr RegisterRow<IMXGPIOState> imx_gpio_rows[] = {
    {.offset = DR_ADDR,
     .name = "DR",
     .field = register_field<&IMXGPIOState::dr>,
     .post_write = imx_gpio_dr_written,
     .post_read = imx_gpio_dr_read},
    {.offset = GDIR_ADDR,
     .name = "GDIR",
     .field = register_field<&IMXGPIOState::gdir>,
     .post_write = imx_gpio_gdir_written},
    {.offset = PSR_ADDR, .name = "PSR", .no_write = true, .post_read = imx_gpio_psr_read},
    {.offset = ICR1_ADDR,
     .name = "ICR1",
     .field = register_half_field<&IMXGPIOState::icr, 0>,
     .post_write = imx_gpio_lines_written},
    {.offset = ICR2_ADDR,
     .name = "ICR2",
     .field = register_half_field<&IMXGPIOState::icr, 1>,
     .post_write = imx_gpio_lines_written},
    {.offset = IMR_ADDR,
     .name = "IMR",
     .field = register_field<&IMXGPIOState::imr>,
     .post_write = imx_gpio_imr_written},
    {.offset = ISR_ADDR,
     .name = "ISR",
     .field = register_field<&IMXGPIOState::isr>,
     .w1c = ~uint32_t{0},
     .post_write = imx_gpio_lines_written},
    {.offset = EDGE_SEL_ADDR,
     .name = "EDGE_SEL",
     .field = register_field<&IMXGPIOState::edge_sel>,
     .pre_write = imx_gpio_edge_sel_write,
     .post_write = imx_gpio_edge_sel_written,
     .post_read = imx_gpio_edge_sel_read},
};
static_assert(register_rows_valid(imx_gpio_rows));

void imx_gpio_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("[imx.gpio]%s: Bad register at offset 0x%lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<IMXGPIOState> imx_gpio_map{
    .rows = imx_gpio_rows,
    .read_prefix = "imx_gpio_read",
    .write_prefix = "imx_gpio_write",
    .log_bad_offset = imx_gpio_log_bad_offset,
};

constexpr RegisterAccess imx_gpio_access{.valid = {.min_access_size = 4, .max_access_size = 4}};
constexpr MemoryRegionOps imx_gpio_ops = register_map_ops<imx_gpio_map, imx_gpio_access>;

void imx_gpio_realize(IMXGPIOState* s, Error**) {
    // The 0x20 bytes hold eight 4-byte registers, the last at 0x1c.
    memory_region_init_with_ops(&s->iomem, s, &imx_gpio_ops, s, TYPE_IMX_GPIO, 0x20);
    zdev_init_gpio_in(s, hook<imx_gpio_set>, IMX_GPIO_PIN_COUNT);
    zdev_init_gpio_out(s, s->output, IMX_GPIO_PIN_COUNT);
    // Both interrupts are registered whatever the properties say, the lower or combined one first.
    sysbus_init_irq(s, &s->irq[0]);
    sysbus_init_irq(s, &s->irq[1]);
    sysbus_init_mmio(s, &s->iomem);
}

void imx_gpio_reset(IMXGPIOState* s) {
    s->dr = 0;
    s->gdir = 0;
    s->psr = 0;
    s->icr = 0;
    s->imr = 0;
    s->isr = 0;
    s->edge_sel = 0;
    imx_gpio_drive_outputs(s);
    // A full rescan here would undo the clearing of isr: with icr and psr at 0, every line is a
    // low-level input at low, and all 32 bits would latch.
    imx_gpio_update_int(s);
}

constexpr VMStateField imx_gpio_fields[] = {
    VMSTATE(IMXGPIOState, dr),           VMSTATE(IMXGPIOState, gdir),     VMSTATE(IMXGPIOState, psr),
    VMSTATE(IMXGPIOState, icr),          VMSTATE(IMXGPIOState, imr),      VMSTATE(IMXGPIOState, isr),
    VMSTATE(IMXGPIOState, has_edge_sel), VMSTATE(IMXGPIOState, edge_sel),
};
constexpr VMStateDescription imx_gpio_vmstate{
    .name = TYPE_IMX_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx_gpio_fields,
};

// The defaults describe a version with EDGE_SEL and a single combined interrupt.
constexpr Property imx_gpio_properties[] = {
    PROPERTY(IMXGPIOState, has_edge_sel, "has-edge-sel", true),
    PROPERTY(IMXGPIOState, has_upper_pin_irq, "has-upper-pin-irq", false),
};

void imx_gpio_class_init(DeviceClass* dc) {
    dc->desc = "i.MX GPIO controller";
    dc->vmsd = &imx_gpio_vmstate;
    dc->realize = hook<imx_gpio_realize>;
    dc->reset = hook<imx_gpio_reset>;
    device_class_set_props(dc, imx_gpio_properties);
}

const TypeRegistration<IMXGPIOState> imx_gpio_type{{
    .name = TYPE_IMX_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_gpio_class_init>,
}};

}  // namespace
}  // namespace zova
