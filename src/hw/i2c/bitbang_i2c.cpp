// The bit-banged I2C engine, and the two devices built on it: a bridge from two GPIO lines, and the two-bit
// register block of the Versatile and MPS2 boards.

#include "hw/i2c/bitbang_i2c.h"

#include "base/util/log.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Turns level changes on SDA and SCL into starts, bytes, acknowledges and stops on an I2CBus. Both
// devices embed a BitbangI2CInterface, give it a bus through bitbang_i2c_init, then feed it one
// line at a time through bitbang_i2c_set; the SDA level it returns goes to a GPIO output or a
// readable register bit. SDA edges while SCL is high make starts and stops, and each rise of SCL
// moves the state machine one bit. The bus core sees whole bytes only: eight rises fill or drain
// the buffer and the ninth settles the acknowledge.
void bitbang_i2c_enter_stop(BitbangI2CInterface* i2c) {
    if (i2c->current_addr >= 0) {
        i2c_end_transfer(i2c->bus);
    }
    i2c->current_addr = -1;
    i2c->state = STOPPED;
}

/// Sets the level the targets drive, and returns what the master sees on SDA.
int bitbang_i2c_ret(BitbangI2CInterface* i2c, int level) {
    i2c->device_out = level;
    // SDA behaves as a wired AND, high only when both sides let it go. While a target drives 0 to
    // acknowledge, the master reads 0 even if last_data is 1.
    return level & i2c->last_data;
}

/// Leaves the levels alone.
int bitbang_i2c_nop(BitbangI2CInterface* i2c) { return i2c->device_out & i2c->last_data; }

}  // namespace

void bitbang_i2c_init(BitbangI2CInterface* i2c, I2CBus* bus) {
    i2c->bus = bus;
    i2c->last_data = 1;
    i2c->last_clock = 1;
    i2c->device_out = 1;
}

// Works on edges: a level equal to the stored one changes no state and just reports SDA. Callers
// must therefore pass every change, one line per call, in the order it happens.
int bitbang_i2c_set(BitbangI2CInterface* i2c, int line, int level) {
    level = level != 0;
    if (line == BITBANG_I2C_SDA) {
        if (level == i2c->last_data) {
            return bitbang_i2c_nop(i2c);
        }
        i2c->last_data = level;
        // With the clock low, a change of SDA only prepares the next bit, which is sampled from
        // last_data when SCL rises.
        if (i2c->last_clock == 0) {
            return bitbang_i2c_nop(i2c);
        }
        if (level == 0) {
            // A falling SDA while SCL is high starts a transfer.
            i2c->state = SENDING_BIT7;
            // The transfer is not ended here, so after a repeated start the bus still holds its
            // targets. The -1 makes the next full byte count as an address.
            i2c->current_addr = -1;
        } else {
            bitbang_i2c_enter_stop(i2c);
        }
        return bitbang_i2c_ret(i2c, 1);
    }

    if (level == i2c->last_clock) {
        return bitbang_i2c_nop(i2c);
    }
    i2c->last_clock = level;
    if (level == 0) {
        // The targets let go of SDA while the clock is low.
        return bitbang_i2c_ret(i2c, 1);
    }
    switch (i2c->state) {
    case STOPPED:
    case SENT_NACK: return bitbang_i2c_ret(i2c, 1);

    case SENDING_BIT7:
    case SENDING_BIT6:
    case SENDING_BIT5:
    case SENDING_BIT4:
    case SENDING_BIT3:
    case SENDING_BIT2:
    case SENDING_BIT1:
    case SENDING_BIT0:
        // Bits come highest first. Eight shifts push out whatever the buffer held before, so it
        // needs no clearing at a start.
        i2c->buffer = uint8_t((i2c->buffer << 1) | i2c->last_data);
        // Counts on the order of the enum: SENDING_BIT0 plus one is WAITING_FOR_ACK, just as
        // RECEIVING_BIT0 plus one is SENDING_ACK.
        i2c->state = BitbangI2CState(i2c->state + 1);
        return bitbang_i2c_ret(i2c, 1);

    case WAITING_FOR_ACK: {
        int ret;
        if (i2c->current_addr < 0) {
            i2c->current_addr = i2c->buffer;
            // The low bit is the direction: 0xA0 starts a write to 0x50, 0xA1 a read from 0x50.
            ret = i2c_start_transfer(i2c->bus, i2c->buffer >> 1, i2c->buffer & 1);
        } else {
            ret = i2c_send(i2c->bus, i2c->buffer);
        }
        if (ret) {
            // A NACK ends the transfer.
            bitbang_i2c_enter_stop(i2c);
            return bitbang_i2c_ret(i2c, 1);
        }
        // current_addr keeps the direction bit for the whole transfer, so each acknowledged data
        // byte of a write comes back here and returns to SENDING_BIT7.
        i2c->state = (i2c->current_addr & 1) ? RECEIVING_BIT7 : SENDING_BIT7;
        return bitbang_i2c_ret(i2c, 0);
    }
    // The byte is fetched only when its first bit is clocked, then falls through to be shifted out
    // like the rest.
    case RECEIVING_BIT7: i2c->buffer = i2c_recv(i2c->bus); [[fallthrough]];
    case RECEIVING_BIT6:
    case RECEIVING_BIT5:
    case RECEIVING_BIT4:
    case RECEIVING_BIT3:
    case RECEIVING_BIT2:
    case RECEIVING_BIT1:
    case RECEIVING_BIT0: {
        // The top bit goes out first: 0xA5 gives 1 and leaves 0x4A, which gives 0 on the next
        // rise.
        const int data = i2c->buffer >> 7;
        i2c->buffer <<= 1;
        i2c->state = BitbangI2CState(i2c->state + 1);
        return bitbang_i2c_ret(i2c, data);
    }
    case SENDING_ACK:
        if (i2c->last_data) {
            // After a NACK further clocks do nothing; the targets stay addressed until a stop, or
            // a new start, moves the engine on.
            i2c->state = SENT_NACK;
            i2c_nack(i2c->bus);
        } else {
            i2c->state = RECEIVING_BIT7;
        }
        return bitbang_i2c_ret(i2c, 1);
    }
    return bitbang_i2c_nop(i2c);
}

namespace {

constexpr char TYPE_GPIO_I2C[] = "gpio_i2c";

struct GPIOI2CState : SysBusDevice {
    MemoryRegion dummy_iomem;
    BitbangI2CInterface bitbang;
    int last_level = 0;
    IRQ* out = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<GPIOI2CState> GPIO_I2C{TYPE_GPIO_I2C};

void gpio_i2c_set(GPIOI2CState* s, int line, int level) {
    // Only 0 and 1 mean anything to the lines; any other level counts as 1.
    const int sda = bitbang_i2c_set(&s->bitbang, line, level != 0);
    // The output is set only when SDA as the master sees it changes. last_level starts at 0 while
    // an idle line is 1, so the first input event normally raises it.
    if (sda != s->last_level) {
        s->last_level = sda;
        zova_set_irq(s->out, sda);
    }
}

void gpio_i2c_init(GPIOI2CState* s) {
    memory_region_init_with_ops(&s->dummy_iomem, s, nullptr, nullptr, "gpio_i2c", 0);
    sysbus_init_mmio(s, &s->dummy_iomem);
    bitbang_i2c_init(&s->bitbang, i2c_init_bus(s, "i2c"));
    // The input numbers are passed straight on as the line argument, so input 0 is BITBANG_I2C_SDA
    // and input 1 BITBANG_I2C_SCL.
    zdev_init_gpio_in(s, hook<gpio_i2c_set>, 2);
    zdev_init_gpio_out(s, &s->out, 1);
}

void gpio_i2c_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_BRIDGE;
    dc->desc = "Virtual GPIO to I2C bridge";
}

const TypeRegistration<GPIOI2CState> gpio_i2c_type{{
    .name = TYPE_GPIO_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<gpio_i2c_init>,
    .class_init = hook<gpio_i2c_class_init>,
}};

constexpr char TYPE_VERSATILE_I2C[] = "versatile_i2c";

struct VersatileI2CState : SysBusDevice {
    MemoryRegion iomem;
    BitbangI2CInterface bitbang;
    int out = 0;  ///< Bit 0 drives SCL, bit 1 SDA.
    int in = 0;   ///< SDA as read back.
};

[[maybe_unused]] constexpr ObjectCast<VersatileI2CState> VERSATILE_I2C{TYPE_VERSATILE_I2C};

enum : hwaddr { SB_CONTROL = 0x00, SB_CONTROLS = 0x00, SB_CONTROLC = 0x04 };

uint64_t versatile_i2c_read(VersatileI2CState* s, hwaddr offset, unsigned) {
    if (offset == SB_CONTROL) {
        // Bit 0 is the clock as last written, bit 1 the SDA level on the bus. With out at 3 and a
        // target acknowledging, in is 0 and the guest reads 1.
        return uint64_t((s->out & 1) | (s->in << 1));
    }
    log_guest_error("versatile_i2c_read: Bad offset 0x%x\n", unsigned(offset));
    return UINT64_MAX;
}

void versatile_i2c_write(VersatileI2CState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case SB_CONTROLS: s->out |= int(value & 3); break;
    case SB_CONTROLC: s->out &= ~int(value); break;
    default: log_guest_error("versatile_i2c_write: Bad offset 0x%x\n", unsigned(offset)); break;
    }
    // SCL goes first, which matters when one write changes both lines. Setting both from 0 raises
    // the clock and then SDA, a stop; clearing both drops the clock first, so the fall of SDA is
    // no start.
    bitbang_i2c_set(&s->bitbang, BITBANG_I2C_SCL, s->out & 1);
    s->in = bitbang_i2c_set(&s->bitbang, BITBANG_I2C_SDA, (s->out & 2) != 0);
}

constexpr MemoryRegionOps versatile_i2c_ops{
    .read = hook<versatile_i2c_read>,
    .write = hook<versatile_i2c_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void versatile_i2c_init(VersatileI2CState* s) {
    bitbang_i2c_init(&s->bitbang, i2c_init_bus(s, "i2c"));
    memory_region_init_with_ops(&s->iomem, s, &versatile_i2c_ops, s, "arm_sbcon_i2c", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

const TypeRegistration<VersatileI2CState> versatile_i2c_type{{
    .name = TYPE_VERSATILE_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<versatile_i2c_init>,
}};

}  // namespace
}  // namespace zova
