// The GPIO controller of the Aspeed BMC SoCs. Pins come in sets of 32, four lettered groups of eight each, and
// every set has the same kinds of register at fixed but irregular offsets. Pins are driven from outside through
// one boolean property each; output pins drive one line each, and one combined interrupt serves every set.

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a GPIO block as eight sets of 32-bit registers, where bit n of a register belongs to pin
// n of its set. A guest write is decoded through a table from offset to set and register or, at
// the index register, from fields packed into the data, and both ways change the same per-set
// state. Level changes from the guest and from the pin properties go through aspeed_gpio_update,
// which drives output lines, latches interrupt status for inputs and recomputes the combined line.
// The models differ in class data: pin masks, group labels, set count and register table, which
// must be in place before instance init reads them.
constexpr char TYPE_ASPEED_GPIO[] = "aspeed.gpio";

constexpr int ASPEED_GPIO_MAX_NR_SETS = 8;
constexpr int ASPEED_GPIOS_PER_SET = 32;
constexpr int ASPEED_GPIO_NR_DEBOUNCE_REGS = 3;

ZOVA_TRACE_EVENT(aspeed_gpio_read, "offset: 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(aspeed_gpio_write, "offset: 0x%lx value 0x%lx");

constexpr hwaddr GPIO_DEBOUNCE_TIME_1 = 0x050;
constexpr hwaddr GPIO_DEBOUNCE_TIME_2 = 0x054;
constexpr hwaddr GPIO_DEBOUNCE_TIME_3 = 0x058;
// Lies beyond the register tables: 0x2ac >> 2 is 171 and the longer table has 124 slots. The write
// handler therefore has to catch it before the table lookup.
constexpr hwaddr GPIO_INDEX_REG = 0x2ac;

// gpio_not_a_reg must stay first, with value 0: make_reg_table starts from a zeroed table, and the
// slots it doesn't fill count as gaps because of that value.
enum GPIORegType : uint8_t {
    gpio_not_a_reg,
    gpio_reg_data_value,
    gpio_reg_direction,
    gpio_reg_int_enable,
    gpio_reg_int_sens_0,
    gpio_reg_int_sens_1,
    gpio_reg_int_sens_2,
    gpio_reg_int_status,
    gpio_reg_reset_tolerant,
    gpio_reg_debounce_1,
    gpio_reg_debounce_2,
    gpio_reg_cmd_source_0,
    gpio_reg_cmd_source_1,
    gpio_reg_data_read,
    gpio_reg_input_mask,
};

// These are the values of the four-bit type field in an index register write, so their order is
// part of the register format. The values 7 to 15 have no name here and end in the error branch.
enum GPIOIndexType : uint32_t {
    gpio_index_data,
    gpio_index_direction,
    gpio_index_interrupt,
    gpio_index_debounce,
    gpio_index_tolerance,
    gpio_index_cmd_src,
    gpio_index_input_mask,
};

// The registers of one set. The default values double as the reset state, since reset assigns a
// fresh GPIOSets.
struct GPIOSets {
    // The current level of the pins: what outputs drive and what inputs last followed.
    uint32_t data_value = 0;
    // The last value written to the data register, kept apart from the levels. With direction 0x1
    // and all levels 0, writing 0x3 leaves 0x3 here but 0x1 in data_value, because pin 1 is an
    // input.
    uint32_t data_read = 0;
    // A set bit makes the pin an output, a clear bit an input.
    uint32_t direction = 0;
    uint32_t int_enable = 0;
    uint32_t int_sens_0 = 0;
    uint32_t int_sens_1 = 0;
    uint32_t int_sens_2 = 0;
    uint32_t int_status = 0;
    uint32_t reset_tol = 0;
    // Bits 0, 8, 16 and 24 hold the low half of a two-bit source number for the four groups;
    // cmd_source_1 holds the high half at the same positions.
    uint32_t cmd_source_0 = 0;
    uint32_t cmd_source_1 = 0;
    uint32_t debounce_1 = 0;
    uint32_t debounce_2 = 0;
    // A set bit freezes an input: its level stays as it is and no interrupt is latched for it.
    uint32_t input_mask = 0;
};

// The masks say which pins can be inputs and which can be outputs; a pin in neither mask does not
// exist on the model. A label has room for three characters and the terminating zero, as in "18A".
struct GPIOSetProperties {
    uint32_t input;
    uint32_t output;
    char group_label[4][4];
};

// One slot of the offset table, indexed by offset / 4. An empty slot also has set_idx 0, so the
// type has to be checked to tell it from a register of set 0.
struct AspeedGPIOReg {
    uint16_t set_idx;
    GPIORegType type;
};

using RegTable = std::array<AspeedGPIOReg, 124>;

struct AspeedGPIOState : SysBusDevice {
    MemoryRegion iomem;
    // The number of status bits set over all sets, recomputed by aspeed_gpio_update_irq and never
    // adjusted in place.
    int pending = 0;
    IRQ* irq = nullptr;
    // Indexed by set and pin. Entries of pins that the model lacks stay null, as realize registers
    // no line for them.
    IRQ* gpios[ASPEED_GPIO_MAX_NR_SETS][ASPEED_GPIOS_PER_SET] = {};
    uint32_t debounce_regs[ASPEED_GPIO_NR_DEBOUNCE_REGS] = {};
    std::array<GPIOSets, ASPEED_GPIO_MAX_NR_SETS> sets;
};

// Filled in by the concrete models. props must point to ASPEED_GPIO_MAX_NR_SETS entries even when
// nr_gpio_sets is smaller, because init and realize walk all eight.
struct AspeedGPIOClass : SysBusDeviceClass {
    const GPIOSetProperties* props = nullptr;
    uint32_t nr_gpio_pins = 0;
    uint32_t nr_gpio_sets = 0;
    const AspeedGPIOReg* reg_table = nullptr;
    uint32_t reg_table_size = 0;
};

constexpr ObjectCast<AspeedGPIOState> ASPEED_GPIO{TYPE_ASPEED_GPIO};
constexpr ClassCast<AspeedGPIOClass> ASPEED_GPIO_CLASS{TYPE_ASPEED_GPIO};
constexpr ClassOf<AspeedGPIOClass> ASPEED_GPIO_GET_CLASS{TYPE_ASPEED_GPIO};

struct SetOffsets {
    hwaddr data, direction, cmd_source_0, cmd_source_1, int_enable, debounce_1, debounce_2, data_read, input_mask;
};

// int_enable is followed, 4 bytes apart, by sens_0, sens_1, sens_2, status and reset_tol.
constexpr SetOffsets set_offsets[ASPEED_GPIO_MAX_NR_SETS] = {
    {0x000, 0x004, 0x060, 0x064, 0x008, 0x040, 0x044, 0x0c0, 0x1d0},
    {0x020, 0x024, 0x068, 0x06c, 0x028, 0x048, 0x04c, 0x0c4, 0x1d4},
    {0x070, 0x074, 0x090, 0x094, 0x098, 0x0b0, 0x0b4, 0x0c8, 0x0b8},
    {0x078, 0x07c, 0x0e0, 0x0e4, 0x0e8, 0x100, 0x104, 0x0cc, 0x108},
    {0x080, 0x084, 0x110, 0x114, 0x118, 0x130, 0x134, 0x0d0, 0x138},
    {0x088, 0x08c, 0x140, 0x144, 0x148, 0x160, 0x164, 0x0d4, 0x168},
    {0x1e0, 0x1e4, 0x170, 0x174, 0x178, 0x190, 0x194, 0x0d8, 0x198},
    {0x1e8, 0x1ec, 0x1a0, 0x1a4, 0x1a8, 0x1c0, 0x1c4, 0x0dc, 0x1c8},
};

// Turns the irregular offsets into an array that is indexed directly. It runs at compile time, so
// an offset past the end of the array would stop the build instead of corrupting memory.
constexpr RegTable make_reg_table(int nr_sets) {
    RegTable t{};
    for (int i = 0; i < nr_sets; i++) {
        const SetOffsets& o = set_offsets[i];
        const uint16_t set = uint16_t(i);
        t[o.data / 4] = {set, gpio_reg_data_value};
        t[o.direction / 4] = {set, gpio_reg_direction};
        t[o.cmd_source_0 / 4] = {set, gpio_reg_cmd_source_0};
        t[o.cmd_source_1 / 4] = {set, gpio_reg_cmd_source_1};
        const GPIORegType irqs[] = {gpio_reg_int_enable, gpio_reg_int_sens_0, gpio_reg_int_sens_1,
                                    gpio_reg_int_sens_2, gpio_reg_int_status, gpio_reg_reset_tolerant};
        for (int k = 0; k < 6; k++) {
            // The six interrupt registers follow one another, so irqs must keep the hardware
            // order. For set 2, int_enable is at 0x098, slot 38, and k = 4 puts int_status in slot
            // 42, offset 0x0a8.
            t[o.int_enable / 4 + size_t(k)] = {set, irqs[k]};
        }
        t[o.debounce_1 / 4] = {set, gpio_reg_debounce_1};
        t[o.debounce_2 / 4] = {set, gpio_reg_debounce_2};
        t[o.data_read / 4] = {set, gpio_reg_data_read};
        t[o.input_mask / 4] = {set, gpio_reg_input_mask};
    }
    return t;
}
constexpr RegTable aspeed_3_3v_gpios = make_reg_table(8);
constexpr RegTable aspeed_1_8v_gpios = make_reg_table(2);
// One more than the slot of the highest register, the direction of set 7: 0x1ec / 4 + 1 = 124.
// RegTable has the same length, so a higher offset needs both raised.
constexpr uint32_t ASPEED_3_3V_TABLE_SIZE = 124;
// With two sets the highest register is the input mask of set 1: 0x1d4 / 4 + 1 = 118. The
// remaining slots of the array are empty.
constexpr uint32_t ASPEED_1_8V_TABLE_SIZE = 118;

// Maps a register type to its storage, so that plain reads and gated writes need no case for each
// register. It returns null for gpio_not_a_reg, which aspeed_gpio_lookup has already refused
// before the callers dereference the result.
uint32_t* gpio_reg(GPIOSets* set, GPIORegType type) {
    switch (type) {
    case gpio_reg_data_value: return &set->data_value;
    case gpio_reg_direction: return &set->direction;
    case gpio_reg_int_enable: return &set->int_enable;
    case gpio_reg_int_sens_0: return &set->int_sens_0;
    case gpio_reg_int_sens_1: return &set->int_sens_1;
    case gpio_reg_int_sens_2: return &set->int_sens_2;
    case gpio_reg_int_status: return &set->int_status;
    case gpio_reg_reset_tolerant: return &set->reset_tol;
    case gpio_reg_debounce_1: return &set->debounce_1;
    case gpio_reg_debounce_2: return &set->debounce_2;
    case gpio_reg_cmd_source_0: return &set->cmd_source_0;
    case gpio_reg_cmd_source_1: return &set->cmd_source_1;
    case gpio_reg_data_read: return &set->data_read;
    case gpio_reg_input_mask: return &set->input_mask;
    default: return nullptr;
    }
}

/// The lanes whose command source is the ARM core take the new value; the others keep the old one.
uint32_t update_value_control_source(const GPIOSets* regs, uint32_t old_value, uint32_t value) {
    uint32_t new_value = 0;
    for (int i = 0; i < 4; i++) {
        const uint32_t lane_mask = 0xffu << (8 * i);
        // Source 0 is the ARM core. With cmd_source_0 = 0x100 and cmd_source_1 = 0, lane 1 has
        // source 1 and is kept, so an old value of 0x1111 and a new one of 0xffff give 0x11ff.
        const uint32_t source = ((regs->cmd_source_1 >> (8 * i)) & 1) * 2 + ((regs->cmd_source_0 >> (8 * i)) & 1);
        new_value |= (source == 0 ? value : old_value) & lane_mask;
    }
    return new_value;
}

// Decides whether a level change latches an interrupt. It reads the new level from data_value, so
// the caller must store that first and pass the old level separately.
bool aspeed_evaluate_irq(const GPIOSets* regs, int gpio_prev_high, int gpio) {
    const uint32_t falling_edge = 0, rising_edge = 1, level_low = 2, level_high = 3;
    const uint32_t sens0 = (regs->int_sens_0 >> gpio) & 1;
    const uint32_t sens1 = (regs->int_sens_1 >> gpio) & 1;
    const uint32_t sens2 = (regs->int_sens_2 >> gpio) & 1;
    const int gpio_curr_high = (regs->data_value >> gpio) & 1;
    // The three sensitivity bits form a number from 0 to 7. Bits 0, 1, 0 for sens2, sens1, sens0
    // give 2, level low; with sens2 set the number is at least 4 and falls through to the last
    // return, whatever the other two are.
    const uint32_t trigger = (sens2 << 2) | (sens1 << 1) | sens0;
    if (!((regs->int_enable >> gpio) & 1)) {
        return false;
    }
    if (trigger == falling_edge) {
        return gpio_prev_high && !gpio_curr_high;
    }
    if (trigger == rising_edge) {
        return !gpio_prev_high && gpio_curr_high;
    }
    if (trigger == level_low) {
        return !gpio_curr_high;
    }
    if (trigger == level_high) {
        return gpio_curr_high;
    }
    return gpio_prev_high != gpio_curr_high;  // both edges
}

// The line is high while any set has an interrupt status bit: the events pending are the bits set.
void aspeed_gpio_update_irq(AspeedGPIOState* s) {
    int pending = 0;
    for (const GPIOSets& set : s->sets) {
        pending += std::popcount(set.int_status);
    }
    s->pending = pending;
    zova_set_irq(s->irq, pending != 0);
}

// Applies new levels to the pins in mode_mask. Guest writes pass the direction register, so
// outputs alone change; the pin properties pass its complement, so inputs alone change. regs must
// point into s->sets, because the set number comes from the pointer difference.
void aspeed_gpio_update(AspeedGPIOState* s, GPIOSets* regs, uint32_t value, uint32_t mode_mask) {
    const int set = int(regs - s->sets.data());
    // Pins whose level stays the same are left out, so they neither drive a line nor latch an
    // interrupt. With data_value 0x0f, value 0x3c and mode_mask 0xf0 the result is 0x30: pins 4
    // and 5 change, while pins 0 and 1 differ but are outside the mask.
    const uint32_t diff = (regs->data_value ^ value) & mode_mask;
    for (int gpio = 0; gpio < ASPEED_GPIOS_PER_SET; gpio++) {
        const uint32_t mask = 1u << gpio;
        if (!(diff & mask)) {
            continue;
        }
        const bool is_input = !(regs->direction & mask);
        // A masked input does not follow its pin.
        if (is_input && (regs->input_mask & mask)) {
            continue;
        }
        // Has to be taken before the next statement overwrites the level, or the edge checks would
        // see no change.
        const int gpio_prev_high = (regs->data_value >> gpio) & 1;
        regs->data_value = (regs->data_value & ~mask) | (value & mask);
        if (!is_input) {
            // Both ways of writing the direction register mask it with props->output, so a pin
            // that counts as an output here has a line registered by realize.
            zova_set_irq(s->gpios[set][gpio], (value & mask) != 0);
        } else if (aspeed_evaluate_irq(regs, gpio_prev_high, gpio)) {
            // The bit is latched: it stays after the pin returns to its old level, until a status
            // write or a reset clears it.
            regs->int_status |= mask;
        }
    }
    // Done once after the loop, so several pins that change together raise the combined line in a
    // single step.
    aspeed_gpio_update_irq(s);
}

// The value passed is the one already held, so the difference is zero: no pin changes, no line is
// driven and no status bit is latched. What remains is the recount of pending interrupts and the
// setting of the combined line.
void aspeed_gpio_evaluate(AspeedGPIOState* s, GPIOSets* regs) { aspeed_gpio_update(s, regs, regs->data_value, ~0u); }

// Write one to clear: status 0x6 with bits 0x2 leaves 0x4. The combined line then drops only if no
// set has a status bit left.
uint32_t aspeed_gpio_clear_status(AspeedGPIOState* s, GPIOSets* regs, uint32_t bits) {
    const uint32_t cleared = uint32_t(std::popcount(bits & regs->int_status));
    regs->int_status &= ~bits;
    aspeed_gpio_update_irq(s);
    return cleared;
}

// Returns null for offsets past the table, for gaps and for registers of sets that the model
// lacks. The caller reports the error, since reads and writes word it differently.
const AspeedGPIOReg* aspeed_gpio_lookup(const AspeedGPIOClass* agc, hwaddr offset) {
    const uint32_t idx = uint32_t(offset >> 2);
    if (idx >= agc->reg_table_size) {
        return nullptr;
    }
    const AspeedGPIOReg* reg = &agc->reg_table[idx];
    // The set check is needed because models share a table built for eight sets. The AST2400 has
    // seven, so offset 0x1e8, the data register of set 7, is found in the table but refused here.
    if (reg->type == gpio_not_a_reg || reg->set_idx >= agc->nr_gpio_sets) {
        return nullptr;
    }
    return reg;
}

uint64_t aspeed_gpio_read(AspeedGPIOState* s, hwaddr offset, unsigned) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    uint64_t value = 0;
    // The debounce timers belong to the whole controller and not to a set. Their offsets are gaps
    // in the table, so the lookup would refuse them.
    switch (offset) {
    case GPIO_DEBOUNCE_TIME_1: value = s->debounce_regs[0]; break;
    case GPIO_DEBOUNCE_TIME_2: value = s->debounce_regs[1]; break;
    case GPIO_DEBOUNCE_TIME_3: value = s->debounce_regs[2]; break;
    default: {
        const AspeedGPIOReg* reg = aspeed_gpio_lookup(agc, offset);
        if (!reg) {
            log_guest_error("aspeed_gpio_read: no getter for offset 0x%lx\n", uint64_t(offset));
            return 0;
        }
        value = *gpio_reg(&s->sets[reg->set_idx], reg->type);
        break;
    }
    }
    trace_aspeed_gpio_read(uint64_t(offset), value);
    return value;
}

// Changes one pin through a single write that names the pin, the register type and the new bits.
// For example, 0x00110025 has pin number 0x25 = 37, so set 1, pin 5; type 1, direction; and bit 20
// set: it makes E5 an output if the ARM core controls that group.
void aspeed_gpio_write_index_mode(AspeedGPIOState* s, hwaddr offset, uint64_t data) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    const uint32_t reg_idx_number = uint32_t(data) & 0xff;
    const uint32_t reg_idx_command = (uint32_t(data) >> 12) & 1;
    const uint32_t reg_idx_type = (uint32_t(data) >> 16) & 0xf;
    // The pin number has eight bits, so the set is at most 255 / 32 = 7, which stays within both
    // the sets and the props array.
    const uint32_t set_idx = reg_idx_number / ASPEED_GPIOS_PER_SET;
    const uint32_t pin_idx = reg_idx_number % ASPEED_GPIOS_PER_SET;
    const uint32_t group_idx = pin_idx / 8;
    const uint32_t pin_mask = 1u << pin_idx;
    const auto field = [&](int bit) { return (uint32_t(data) >> bit) & 1; };
    // Replaces the addressed pin's bit and keeps the other 31, so a whole-register value can go
    // through the same masking and gating as a direct write.
    const auto with_bit = [&](uint32_t reg, uint32_t bit) { return (reg & ~pin_mask) | (bit << pin_idx); };
    GPIOSets* set = &s->sets[set_idx];
    const GPIOSetProperties* props = &agc->props[set_idx];

    if (reg_idx_command) {
        log_guest_error("aspeed_gpio_write_index_mode: offset 0x%lxdata 0x%lxindex mode wrong command 0x%x\n",
                        uint64_t(offset), data, reg_idx_command);
    }

    switch (reg_idx_type) {
    case gpio_index_data: {
        // Starts from data_read and not from the levels, so that bits written earlier for pins
        // that are now inputs are not lost.
        uint32_t value = with_bit(set->data_read, field(20)) & props->output;
        value = update_value_control_source(set, set->data_value, value);
        set->data_read = value;
        aspeed_gpio_update(s, set, value, set->direction);
        return;
    }
    case gpio_index_direction: {
        uint32_t value = (with_bit(set->direction, field(20)) | ~props->input) & props->output;
        set->direction = update_value_control_source(set, set->direction, value);
        break;
    }
    case gpio_index_interrupt:
        set->int_enable = update_value_control_source(set, set->int_enable, with_bit(set->int_enable, field(20)));
        set->int_sens_0 = update_value_control_source(set, set->int_sens_0, with_bit(set->int_sens_0, field(21)));
        set->int_sens_1 = update_value_control_source(set, set->int_sens_1, with_bit(set->int_sens_1, field(22)));
        set->int_sens_2 = update_value_control_source(set, set->int_sens_2, with_bit(set->int_sens_2, field(23)));
        // Clearing is a request bit and not a value: a 0 here leaves the status alone.
        if (field(24)) {
            aspeed_gpio_clear_status(s, set, pin_mask);
        }
        break;
    case gpio_index_debounce:
        set->debounce_1 = update_value_control_source(set, set->debounce_1, with_bit(set->debounce_1, field(20)));
        set->debounce_2 = update_value_control_source(set, set->debounce_2, with_bit(set->debounce_2, field(21)));
        return;
    case gpio_index_tolerance:
        set->reset_tol = update_value_control_source(set, set->reset_tol, with_bit(set->reset_tol, field(20)));
        return;
    case gpio_index_cmd_src: {
        // The source is chosen per group of eight and not per pin. Pin 13 is in group 1, so its
        // bits are at position 8, and the change applies to pins 8 to 15 together.
        const uint32_t bit = group_idx * 8;
        set->cmd_source_0 = ((set->cmd_source_0 & ~(1u << bit)) | (field(20) << bit)) & 0x01010101;
        set->cmd_source_1 = ((set->cmd_source_1 & ~(1u << bit)) | (field(21) << bit)) & 0x01010101;
        return;
    }
    case gpio_index_input_mask: set->input_mask = with_bit(set->input_mask, field(20)) & props->input; break;
    default:
        log_guest_error("aspeed_gpio_write_index_mode: offset 0x%lxdata 0x%lxindex mode wrong type 0x%x\n",
                        uint64_t(offset), data, reg_idx_type);
        return;
    }
    aspeed_gpio_evaluate(s, set);
}

// Handles the controller-wide registers first, then finds the set and register in the table. Cases
// that break recompute the combined interrupt at the end; those that return either did so already
// through aspeed_gpio_update or store a value that does not enter into it.
void aspeed_gpio_write(AspeedGPIOState* s, hwaddr offset, uint64_t data, unsigned) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    trace_aspeed_gpio_write(uint64_t(offset), data);
    const uint32_t value = uint32_t(data);
    switch (offset) {
    case GPIO_DEBOUNCE_TIME_1: s->debounce_regs[0] = value; return;
    case GPIO_DEBOUNCE_TIME_2: s->debounce_regs[1] = value; return;
    case GPIO_DEBOUNCE_TIME_3: s->debounce_regs[2] = value; return;
    case GPIO_INDEX_REG: aspeed_gpio_write_index_mode(s, offset, data); return;
    default: break;
    }
    const AspeedGPIOReg* reg = aspeed_gpio_lookup(agc, offset);
    if (!reg) {
        log_guest_error("aspeed_gpio_write: no setter for offset 0x%lx\n", uint64_t(offset));
        return;
    }
    GPIOSets* set = &s->sets[reg->set_idx];
    const GPIOSetProperties* props = &agc->props[reg->set_idx];
    switch (reg->type) {
    case gpio_reg_data_value: {
        // The mask drops bits of pins that cannot be outputs, and the gating then restores the
        // current levels in groups that the ARM core does not control. Both data_read and the pins
        // get this result.
        const uint32_t v = update_value_control_source(set, set->data_value, value & props->output);
        set->data_read = v;
        aspeed_gpio_update(s, set, v, set->direction);
        return;
    }
    case gpio_reg_direction: {
        // Input-only pins read 0 and output-only pins 1, whatever is written.
        const uint32_t wanted = (value | ~props->input) & props->output;
        set->direction = update_value_control_source(set, set->direction, wanted);
        break;
    }
    case gpio_reg_int_enable:
    case gpio_reg_int_sens_0:
    case gpio_reg_int_sens_1:
    case gpio_reg_int_sens_2: {
        uint32_t* r = gpio_reg(set, reg->type);
        *r = update_value_control_source(set, *r, value);
        break;
    }
    // Not gated by the command source, unlike the enable and sensitivity registers above: any
    // status bit can be acknowledged.
    case gpio_reg_int_status: aspeed_gpio_clear_status(s, set, value); break;
    case gpio_reg_reset_tolerant:
    case gpio_reg_debounce_1:
    case gpio_reg_debounce_2: {
        uint32_t* r = gpio_reg(set, reg->type);
        *r = update_value_control_source(set, *r, value);
        return;
    }
    case gpio_reg_cmd_source_0:
    // Written without gating by the command source. If it were gated, a group handed to another
    // source could not be taken back by a write. The mask keeps the one meaningful bit in each
    // byte.
    case gpio_reg_cmd_source_1: *gpio_reg(set, reg->type) = value & 0x01010101; return;
    case gpio_reg_data_read: return;  // read-only
    case gpio_reg_input_mask: set->input_mask = value & props->input; break;
    default: return;
    }
    aspeed_gpio_evaluate(s, set);
}

// Accesses are limited to four bytes because the handlers ignore the size they are given and treat
// the data as a full 32-bit register.
constexpr MemoryRegionOps aspeed_gpio_ops{
    .read = hook<aspeed_gpio_read>,
    .write = hook<aspeed_gpio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

/// The set and pin that a property name gives, or false with the error set.
bool aspeed_gpio_pin(AspeedGPIOState* s, const char* name, const char* func, int* set_idx, int* pin, Error** errp) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    char group[4] = {};
    int number = 0;
    // The first pattern takes labels of one or two letters, the second the 18A to 18E labels. The
    // width of 3 matters there: in "gpio18A1" the digit 1 also belongs to the accepted characters,
    // and without the limit it would be read as part of the label.
    if (sscanf(name, "gpio%2[A-Z]%1d", group, &number) != 2 && sscanf(name, "gpio%3[18A-E]%1d", group, &number) != 2) {
        error_set_msg(errp, "%s: error reading %s", func, name);
        return false;
    }
    for (uint32_t i = 0; i < agc->nr_gpio_sets; i++) {
        for (int j = 0; j < 4; j++) {
            // Compares as many characters as the name gave, so "A" would also match "AA". The
            // search order settles it: the single-letter label is in an earlier set and is found
            // first.
            if (!strncmp(agc->props[i].group_label[j], group, strlen(group))) {
                *set_idx = int(i);
                *pin = j * 8 + number;
                return true;
            }
        }
    }
    error_set_msg(errp, "%s: invalid group %s", func, group);
    return false;
}

void aspeed_gpio_get_pin(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    AspeedGPIOState* s = ASPEED_GPIO(obj);
    int set_idx = 0, pin = 0;
    if (!aspeed_gpio_pin(s, name, "aspeed_gpio_get_pin", &set_idx, &pin, errp)) {
        return;
    }
    bool level = (s->sets[size_t(set_idx)].data_value >> pin) & 1;
    visit_type_bool(v, name, &level, errp);
}

// Sets a pin from outside. The value is read and the name resolved before any state changes, so a
// failure in either leaves the pins alone.
void aspeed_gpio_set_pin(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    AspeedGPIOState* s = ASPEED_GPIO(obj);
    bool level = false;
    if (!visit_type_bool(v, name, &level, errp)) {
        return;
    }
    int set_idx = 0, pin = 0;
    if (!aspeed_gpio_pin(s, name, "aspeed_gpio_set_pin", &set_idx, &pin, errp)) {
        return;
    }
    GPIOSets* set = &s->sets[size_t(set_idx)];
    const uint32_t mask = 1u << pin;
    // Built from the current levels so that the other 31 pins show no difference in
    // aspeed_gpio_update.
    const uint32_t value = level ? set->data_value | mask : set->data_value & ~mask;
    // Only inputs follow the outside.
    aspeed_gpio_update(s, set, value, ~set->direction);
}

// Zeroed registers make all pins inputs with interrupts off and give the ARM core control of all
// groups. The interrupt update must follow, as it lowers the combined line once the status bits
// are gone.
void aspeed_gpio_reset(AspeedGPIOState* s) {
    for (GPIOSets& set : s->sets) {
        set = GPIOSets{};
    }
    aspeed_gpio_update_irq(s);
}

// Adds a property for each pin that exists, named by group and number: pin 9 of set 0 is "gpioB1".
void aspeed_gpio_init(AspeedGPIOState* s) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    for (int i = 0; i < ASPEED_GPIO_MAX_NR_SETS; i++) {
        const GPIOSetProperties* props = &agc->props[i];
        // Unused entries of props are zero, so all 32 of their pins are skipped and the loop can
        // run over eight sets on any model. On set 6 of the AST2400 this is 0xf00000f0, which
        // leaves out Y4 to Y7 and AB4 to AB7.
        const uint32_t skip = ~(props->input | props->output);
        for (int j = 0; j < ASPEED_GPIOS_PER_SET; j++) {
            if (skip & (1u << j)) {
                continue;
            }
            const std::string name = string_printf("gpio%s%d", props->group_label[j / 8], j % 8);
            object_property_add(s, name, "bool", aspeed_gpio_get_pin, aspeed_gpio_set_pin);
        }
    }
}

void aspeed_gpio_realize(AspeedGPIOState* s, Error**) {
    const AspeedGPIOClass* agc = ASPEED_GPIO_GET_CLASS(s);
    // The combined interrupt is registered first and the pin lines after it in set and pin order.
    // Absent pins take no place: on the AST2400, Y3 is directly followed by Z0. Changing the order
    // or a pin mask shifts the lines that come later.
    sysbus_init_irq(s, &s->irq);
    for (int i = 0; i < ASPEED_GPIO_MAX_NR_SETS; i++) {
        const GPIOSetProperties* props = &agc->props[i];
        const uint32_t skip = ~(props->input | props->output);
        for (int j = 0; j < ASPEED_GPIOS_PER_SET; j++) {
            if (!(skip & (1u << j))) {
                sysbus_init_irq(s, &s->gpios[i][j]);
            }
        }
    }
    memory_region_init_with_ops(&s->iomem, s, &aspeed_gpio_ops, s, TYPE_ASPEED_GPIO, 0x800);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField aspeed_gpio_set_fields[] = {
    VMSTATE(GPIOSets, data_value),   VMSTATE(GPIOSets, data_read),    VMSTATE(GPIOSets, direction),
    VMSTATE(GPIOSets, int_enable),   VMSTATE(GPIOSets, int_sens_0),   VMSTATE(GPIOSets, int_sens_1),
    VMSTATE(GPIOSets, int_sens_2),   VMSTATE(GPIOSets, int_status),   VMSTATE(GPIOSets, reset_tol),
    VMSTATE(GPIOSets, cmd_source_0), VMSTATE(GPIOSets, cmd_source_1), VMSTATE(GPIOSets, debounce_1),
    VMSTATE(GPIOSets, debounce_2),   VMSTATE(GPIOSets, input_mask),
};
constexpr VMStateDescription aspeed_gpio_set_vmstate{
    .name = "aspeed.gpio/regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_gpio_set_fields,
};

// pending is not among the saved fields, since it can be recounted from the int_status of the
// sets.
constexpr VMStateField aspeed_gpio_fields[] = {
    VMSTATE_STRUCT(AspeedGPIOState, sets, aspeed_gpio_set_vmstate),
    VMSTATE(AspeedGPIOState, debounce_regs),
};
constexpr VMStateDescription aspeed_gpio_vmstate{
    .name = TYPE_ASPEED_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_gpio_fields,
};

void aspeed_gpio_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed GPIO Controller";
    dc->realize = hook<aspeed_gpio_realize>;
    dc->reset = hook<aspeed_gpio_reset>;
    dc->vmsd = &aspeed_gpio_vmstate;
}

// Abstract because this type has no props of its own, and init reads them through the class.
// Instances come from the models registered at the end.
const TypeRegistration<AspeedGPIOState, AspeedGPIOClass> aspeed_gpio_type{{
    .name = TYPE_ASPEED_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aspeed_gpio_init>,
    .abstract = true,
    .class_init = hook<aspeed_gpio_class_init>,
}};

// W and X are input-only, and so are missing from the output mask. In set 6, Y0 to Y3 work both
// ways, while Z, AA and AB0 to AB3 are output-only.
constexpr GPIOSetProperties ast2400_set_props[ASPEED_GPIO_MAX_NR_SETS] = {
    {0xffffffff, 0xffffffff, {"A", "B", "C", "D"}},   {0xffffffff, 0xffffffff, {"E", "F", "G", "H"}},
    {0xffffffff, 0xffffffff, {"I", "J", "K", "L"}},   {0xffffffff, 0xffffffff, {"M", "N", "O", "P"}},
    {0xffffffff, 0xffffffff, {"Q", "R", "S", "T"}},   {0xffffffff, 0x0000ffff, {"U", "V", "W", "X"}},
    {0x0000000f, 0x0fffff0f, {"Y", "Z", "AA", "AB"}}, {},
};

constexpr GPIOSetProperties ast2500_set_props[ASPEED_GPIO_MAX_NR_SETS] = {
    {0xffffffff, 0xffffffff, {"A", "B", "C", "D"}},   {0xffffffff, 0xffffffff, {"E", "F", "G", "H"}},
    {0xffffffff, 0xffffffff, {"I", "J", "K", "L"}},   {0xffffffff, 0xffffffff, {"M", "N", "O", "P"}},
    {0xffffffff, 0xffffffff, {"Q", "R", "S", "T"}},   {0xffffffff, 0x0000ffff, {"U", "V", "W", "X"}},
    {0x0fffffff, 0x0fffffff, {"Y", "Z", "AA", "AB"}}, {0x000000ff, 0x000000ff, {"AC"}},
};

// T and U are input-only here: the top byte of set 4 and the bottom byte of set 5 are clear in the
// output masks.
constexpr GPIOSetProperties ast2600_3_3v_set_props[ASPEED_GPIO_MAX_NR_SETS] = {
    {0xffffffff, 0xffffffff, {"A", "B", "C", "D"}}, {0xffffffff, 0xffffffff, {"E", "F", "G", "H"}},
    {0xffffffff, 0xffffffff, {"I", "J", "K", "L"}}, {0xffffffff, 0xffffffff, {"M", "N", "O", "P"}},
    {0xffffffff, 0x00ffffff, {"Q", "R", "S", "T"}}, {0xffffffff, 0xffffff00, {"U", "V", "W", "X"}},
    {0x0000ffff, 0x0000ffff, {"Y", "Z"}},           {},
};

constexpr GPIOSetProperties ast2600_1_8v_set_props[ASPEED_GPIO_MAX_NR_SETS] = {
    {0xffffffff, 0xffffffff, {"18A", "18B", "18C", "18D"}},
    {0x0000000f, 0x0000000f, {"18E"}},
};

// M6 and M7 do not exist, hence 0x3f in the low byte of set 3. Groups Q, R and S have gaps, and T
// and U are input-only.
constexpr GPIOSetProperties ast1030_set_props[ASPEED_GPIO_MAX_NR_SETS] = {
    {0xffffffff, 0xffffffff, {"A", "B", "C", "D"}}, {0xffffffff, 0xffffffff, {"E", "F", "G", "H"}},
    {0xffffffff, 0xffffffff, {"I", "J", "K", "L"}}, {0xffffff3f, 0xffffff3f, {"M", "N", "O", "P"}},
    {0xff060c1f, 0x00060c1f, {"Q", "R", "S", "T"}}, {0x000000ff, 0x00000000, {"U"}},
};

// The class data of one model. nr_gpio_pins matches the bits set in input | output over its sets:
// for the AST2400, 6 * 32 + 24 = 216.
struct GpioModel {
    const char* name;
    const GPIOSetProperties* props;
    uint32_t nr_gpio_pins;
    uint32_t nr_gpio_sets;
    const AspeedGPIOReg* reg_table;
    uint32_t reg_table_size;
};

constexpr GpioModel gpio_models[] = {
    {"aspeed.gpio-ast2400", ast2400_set_props, 216, 7, aspeed_3_3v_gpios.data(), ASPEED_3_3V_TABLE_SIZE},
    {"aspeed.gpio-ast2500", ast2500_set_props, 228, 8, aspeed_3_3v_gpios.data(), ASPEED_3_3V_TABLE_SIZE},
    {"aspeed.gpio-ast2600", ast2600_3_3v_set_props, 208, 7, aspeed_3_3v_gpios.data(), ASPEED_3_3V_TABLE_SIZE},
    {"aspeed.gpio-ast2600-1_8v", ast2600_1_8v_set_props, 36, 2, aspeed_1_8v_gpios.data(), ASPEED_1_8V_TABLE_SIZE},
    {"aspeed.gpio-ast1030", ast1030_set_props, 151, 6, aspeed_3_3v_gpios.data(), ASPEED_3_3V_TABLE_SIZE},
};

void aspeed_gpio_model_class_init(ObjectClass* oc, const GpioModel* m) {
    AspeedGPIOClass* agc = ASPEED_GPIO_CLASS(oc);
    agc->props = m->props;
    agc->nr_gpio_pins = m->nr_gpio_pins;
    agc->nr_gpio_sets = m->nr_gpio_sets;
    agc->reg_table = m->reg_table;
    agc->reg_table_size = m->reg_table_size;
}

const TypeFamilyRegistration aspeed_gpio_models{[] {
    // The loop variable must be a reference: class_data keeps the address of the entry, which has
    // to be that of the static array and not of a copy that ends with the iteration.
    for (const GpioModel& m : gpio_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_GPIO,
                       .class_init = hook<aspeed_gpio_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
