// The 32-pin GPIO port of the nRF51: each pin's configuration word chooses direction, input buffer, pull and
// drive mode, and the port works out for every pin whether its driver is connected and what its input sees. The
// output lines carry 1, 0, or -1 for a pin that nothing drives. The port raises no interrupt.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Register writes and outside levels first store their bits and then run update_state, which goes
// over all 32 pins and settles whether each is connected, at what level, and what its input reads.
// update_output_irq compares that result with the last one recorded and signals only differences.
// The direction is held twice, in dir and in bit 0 of each configuration word, and whichever one
// the guest writes is copied to the other before the pins are settled.
constexpr int NRF51_GPIO_PINS = 32;

enum : hwaddr {
    NRF51_GPIO_REG_OUT = 0x504,
    NRF51_GPIO_REG_OUTSET = 0x508,
    NRF51_GPIO_REG_OUTCLR = 0x50c,
    NRF51_GPIO_REG_IN = 0x510,
    NRF51_GPIO_REG_DIR = 0x514,
    NRF51_GPIO_REG_DIRSET = 0x518,
    NRF51_GPIO_REG_DIRCLR = 0x51c,
    // One word per pin: (0x77c - 0x700) / 4 = 31, the last pin.
    NRF51_GPIO_REG_CNF_START = 0x700,
    NRF51_GPIO_REG_CNF_END = 0x77c,
};

constexpr uint32_t NRF51_GPIO_CNF_INPUT_DISCONNECTED = 1u << 1;
constexpr uint32_t NRF51_GPIO_CNF_RESET = NRF51_GPIO_CNF_INPUT_DISCONNECTED;
// The pull setting sits in bits 2 and 3 of the configuration word; its other two values mean no
// pull.
constexpr uint32_t NRF51_GPIO_PULLDOWN = 1;
constexpr uint32_t NRF51_GPIO_PULLUP = 3;

ZOVA_TRACE_EVENT(nrf51_gpio_read, "offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(nrf51_gpio_write, "offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(nrf51_gpio_set, "line %li value %li");
ZOVA_TRACE_EVENT(nrf51_gpio_update_output_irq, "line %li value %li");

constexpr const char* TYPE_NRF51_GPIO = "nrf51_soc.gpio";

struct NRF51GPIOState : SysBusDevice {
    MemoryRegion mmio;
    uint32_t out = 0;
    uint32_t in = 0;
    // A set bit marks a pin that is driven from outside.
    uint32_t in_mask = 0;
    uint32_t dir = 0;
    uint32_t cnf[NRF51_GPIO_PINS] = {};

    // The level and connection last recorded for each pin, against which update_output_irq looks
    // for changes.
    uint32_t old_out = 0;
    uint32_t old_out_connected = 0;
    IRQ* output[NRF51_GPIO_PINS] = {};
};

[[maybe_unused]] constexpr ObjectCast<NRF51GPIOState> NRF51_GPIO{TYPE_NRF51_GPIO};

// Whether the driver of a pin with drive mode `drive` is connected while it outputs `out`: the open-drain styles
// drive only one of the levels.
bool nrf51_gpio_is_driven(uint32_t drive, bool out) {
    // Modes 0 to 3 drive both levels, 4 and 5 only high, and the rest only low. The caller masks
    // the mode to three bits, so the rest are 6 and 7.
    switch (drive) {
    case 0:
    case 1:
    case 2:
    case 3: return true;
    case 4:
    case 5: return out;
    default: return !out;
    }
}

// -1 for none.
int pull_value(uint32_t cnf) {
    // A configuration of 0xc gives 3 and so a pull to 1; 0x4 gives 1 and a pull to 0.
    switch ((cnf >> 2) & 3) {
    case NRF51_GPIO_PULLDOWN: return 0;
    case NRF51_GPIO_PULLUP: return 1;
    default: return -1;
    }
}

// Connection and level are compared separately, because a pin can go from undriven to driven
// without its level bit changing. A level change on a pin that stays disconnected sends -1 again.
void update_output_irq(NRF51GPIOState* s, size_t i, bool connected, bool level) {
    const uint32_t mask = 1u << i;
    const bool was_connected = (s->old_out_connected & mask) != 0;
    const bool was_level = (s->old_out & mask) != 0;
    if (connected != was_connected || level != was_level) {
        const int irq_level = connected ? int(level) : -1;
        trace_nrf51_gpio_update_output_irq(long(i), long(irq_level));
        zova_set_irq(s->output[i], irq_level);
    }
    s->old_out = (s->old_out & ~mask) | (uint32_t(level) << i);
    s->old_out_connected = (s->old_out_connected & ~mask) | (uint32_t(connected) << i);
}

void update_state(NRF51GPIOState* s) {
    for (size_t i = 0; i < NRF51_GPIO_PINS; i++) {
        const uint32_t mask = 1u << i;
        const int pull = pull_value(s->cnf[i]);
        const uint32_t drive = (s->cnf[i] >> 8) & 7;
        // A local copy that a pull may replace below; s->out keeps what the guest wrote, so OUT
        // reads back unchanged.
        bool out = (s->out & mask) != 0;
        bool connected_out = (s->dir & mask) && nrf51_gpio_is_driven(drive, out);
        const bool connected_in = (s->in_mask & mask) != 0;
        const bool input_disconnected = (s->cnf[i] & NRF51_GPIO_CNF_INPUT_DISCONNECTED) != 0;

        if (input_disconnected) {
            // With the input buffer off, the input reads the pull's level, or keeps its last value
            // if there is no pull. The port's own driver still reaches the output line.
            if (pull >= 0) {
                s->in = (s->in & ~mask) | (uint32_t(pull) << i);
            }
        } else {
            // The conflict is only logged: the input keeps the outside level and the output line
            // carries the port's.
            if (connected_out && connected_in && out != ((s->in & mask) != 0)) {
                log_guest_error("GPIO pin %zu short circuited\n", i);
            }
            if (!connected_in) {
                // With nothing outside, a pull drives the pin as if the port did.
                if (!connected_out && pull >= 0) {
                    // A pin set as input with configuration 0xc and nothing outside ends up
                    // connected at 1: its output line gets 1 and its IN bit reads 1.
                    connected_out = true;
                    out = pull != 0;
                }
                // The input sees the port's own level when nothing outside drives the pin. If the
                // port does not drive it either, the IN bit keeps its last value.
                if (connected_out) {
                    s->in = (s->in & ~mask) | (uint32_t(out) << i);
                }
            }
        }
        update_output_irq(s, i, connected_out, out);
    }
}

// DIR and the direction bit of every configuration word say the same.
void reflect_dir_bit_in_cnf(NRF51GPIOState* s) {
    for (size_t i = 0; i < NRF51_GPIO_PINS; i++) {
        // Replaces bit 0 alone, so the pull, drive and input settings survive a write to DIR.
        s->cnf[i] = (s->cnf[i] & ~1u) | ((s->dir >> i) & 1);
    }
}

// The set and clear registers read back as the register they modify.
uint64_t nrf51_gpio_read(NRF51GPIOState* s, hwaddr offset, unsigned) {
    uint64_t r = 0;
    switch (offset) {
    case NRF51_GPIO_REG_OUT:
    case NRF51_GPIO_REG_OUTSET:
    case NRF51_GPIO_REG_OUTCLR: r = s->out; break;
    case NRF51_GPIO_REG_IN: r = s->in; break;
    case NRF51_GPIO_REG_DIR:
    case NRF51_GPIO_REG_DIRSET:
    case NRF51_GPIO_REG_DIRCLR: r = s->dir; break;
    default:
        if (offset >= NRF51_GPIO_REG_CNF_START && offset <= NRF51_GPIO_REG_CNF_END) {
            r = s->cnf[(offset - NRF51_GPIO_REG_CNF_START) / 4];
        } else {
            log_guest_error("nrf51_gpio_read: bad read offset 0x%lx\n", uint64_t(offset));
        }
        break;
    }
    trace_nrf51_gpio_read(uint64_t(offset), r);
    return r;
}

// IN has no case here, so a write to it is logged as a bad offset.
void nrf51_gpio_write(NRF51GPIOState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    trace_nrf51_gpio_write(uint64_t(offset), value64);
    switch (offset) {
    case NRF51_GPIO_REG_OUT: s->out = value; break;
    case NRF51_GPIO_REG_OUTSET: s->out |= value; break;
    case NRF51_GPIO_REG_OUTCLR: s->out &= ~value; break;
    case NRF51_GPIO_REG_DIR:
        s->dir = value;
        reflect_dir_bit_in_cnf(s);
        break;
    case NRF51_GPIO_REG_DIRSET:
        s->dir |= value;
        reflect_dir_bit_in_cnf(s);
        break;
    case NRF51_GPIO_REG_DIRCLR:
        s->dir &= ~value;
        reflect_dir_bit_in_cnf(s);
        break;
    default:
        if (offset >= NRF51_GPIO_REG_CNF_START && offset <= NRF51_GPIO_REG_CNF_END) {
            const size_t i = (offset - NRF51_GPIO_REG_CNF_START) / 4;
            s->cnf[i] = value;
            // Keeps dir in step with the new word. Writing 3 to offset 0x70c makes pin 3 an output
            // with its input buffer off.
            s->dir = (s->dir & ~(1u << i)) | ((value & 1) << i);
        } else {
            log_guest_error("nrf51_gpio_write: bad write offset 0x%lx\n", uint64_t(offset));
        }
        break;
    }
    update_state(s);
}

// A negative value means that the outside has let go of the pin.
void nrf51_gpio_set(NRF51GPIOState* s, int line, int value) {
    trace_nrf51_gpio_set(long(line), long(value));
    // Must precede the shifts below, which are undefined outside 0 to 31.
    if (line < 0 || line >= NRF51_GPIO_PINS) {
        return;
    }
    const uint32_t mask = 1u << line;
    s->in_mask = (s->in_mask & ~mask) | (uint32_t(value >= 0) << line);
    // On release the IN bit is left alone here; update_state then gives it the level of the port's
    // driver or the pull, if there is one.
    if (value >= 0) {
        s->in = (s->in & ~mask) | (uint32_t(value != 0) << line);
    }
    update_state(s);
}

void nrf51_gpio_reset(NRF51GPIOState* s) {
    s->out = 0;
    s->old_out = 0;
    s->old_out_connected = 0;
    s->in = 0;
    s->in_mask = 0;
    s->dir = 0;
    for (uint32_t& cnf : s->cnf) {
        // Bit 0 is clear in the reset value, which agrees with dir being 0.
        cnf = NRF51_GPIO_CNF_RESET;
    }
}

constexpr MemoryRegionOps nrf51_gpio_ops{
    .read = hook<nrf51_gpio_read>,
    .write = hook<nrf51_gpio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void nrf51_gpio_init(NRF51GPIOState* s) {
    // The window is far larger than the set of registers; the offsets in between are logged and
    // read as 0.
    memory_region_init_with_ops(&s->mmio, s, &nrf51_gpio_ops, s, TYPE_NRF51_GPIO, 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    zdev_init_gpio_in(s, hook<nrf51_gpio_set>, NRF51_GPIO_PINS);
    zdev_init_gpio_out(s, s->output, NRF51_GPIO_PINS);
}

// The last recorded levels and connections are saved too, because the first update after loading
// compares against them to decide which lines to signal.
constexpr VMStateField nrf51_gpio_fields[] = {
    VMSTATE(NRF51GPIOState, out),
    VMSTATE(NRF51GPIOState, in),
    VMSTATE(NRF51GPIOState, in_mask),
    VMSTATE(NRF51GPIOState, dir),
    VMSTATE(NRF51GPIOState, cnf),
    VMSTATE(NRF51GPIOState, old_out),
    VMSTATE(NRF51GPIOState, old_out_connected),
};
constexpr VMStateDescription nrf51_gpio_vmstate{
    .name = TYPE_NRF51_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = nrf51_gpio_fields,
};

void nrf51_gpio_class_init(DeviceClass* dc) {
    dc->desc = "nRF51 GPIO";
    dc->vmsd = &nrf51_gpio_vmstate;
    dc->reset = hook<nrf51_gpio_reset>;
}

const TypeRegistration<NRF51GPIOState> nrf51_gpio_type{{
    .name = TYPE_NRF51_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_gpio_init>,
    .class_init = hook<nrf51_gpio_class_init>,
}};

}  // namespace
}  // namespace zova
