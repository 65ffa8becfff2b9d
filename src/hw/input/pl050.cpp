// The PL050 keyboard/mouse interface: one PS/2 port on the system bus, with its keyboard or mouse as a child.
// A byte the guest writes goes to the device at once, so the transmit side is always empty.

#include <array>
#include <bit>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/ps2.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Maps a PS/2 port's registers into a page of guest memory and passes bytes between the guest and
// a child device. The child's interrupt output is wired to pl050_set_irq, so `pending` mirrors
// that line, and pl050_update_irq combines it with the enable bits in `cr`. An abstract base holds
// the registers and the wiring. The two concrete types embed a keyboard or a mouse, realize it
// first and then run the base's realize through the class.
constexpr char TYPE_PL050[] = "pl050";
constexpr char TYPE_PL050_KBD_DEVICE[] = "pl050_keyboard";
constexpr char TYPE_PL050_MOUSE_DEVICE[] = "pl050_mouse";

// Registers, by word.
enum Reg : hwaddr { KMICR = 0, KMISTAT = 1, KMIDATA = 2, KMICLKDIV = 3, KMIIR = 4 };

constexpr uint32_t CR_TXINTREN = 1u << 3;
constexpr uint32_t CR_RXINTREN = 1u << 4;

constexpr uint32_t STAT_RXPARITY = 1u << 2;
constexpr uint32_t STAT_RXFULL = 1u << 4;
constexpr uint32_t STAT_TXEMPTY = 1u << 6;

constexpr uint32_t IR_TXINTR = 1u << 1;

constexpr std::array<uint8_t, 8> pl050_id = {0x50, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

struct PL050State : SysBusDevice {
    MemoryRegion iomem;
    PS2State* ps2dev = nullptr;
    uint32_t cr = 0;
    uint32_t clk = 0;
    uint32_t last = 0;
    int32_t pending = 0;
    IRQ* irq = nullptr;
    bool is_mouse = false;
};

// Keeps the base realize that a concrete type replaces with its own, so that the replacement can
// still call it.
struct PL050Class : SysBusDeviceClass {
    DeviceRealize parent_realize = nullptr;
};

struct PL050KbdState : PL050State {
    PS2KbdState kbd;
};

struct PL050MouseState : PL050State {
    PS2MouseState mouse;
};

[[maybe_unused]] constexpr ObjectCast<PL050State> PL050{TYPE_PL050};

constexpr ClassCast<PL050Class> PL050_CLASS{TYPE_PL050};
constexpr ClassOf<PL050Class> PL050_GET_CLASS{TYPE_PL050};

[[maybe_unused]] constexpr ObjectCast<PL050KbdState> PL050_KBD_DEVICE{TYPE_PL050_KBD_DEVICE};
[[maybe_unused]] constexpr ObjectCast<PL050MouseState> PL050_MOUSE_DEVICE{TYPE_PL050_MOUSE_DEVICE};

// Nothing ever waits to be sent, so the transmit enable asserts the line by itself, while the
// receive enable also needs a pending byte.
void pl050_update_irq(PL050State* s) {
    const bool level = (s->pending && (s->cr & CR_RXINTREN)) || (s->cr & CR_TXINTREN);
    zova_set_irq(s->irq, level);
}

// Runs whenever the child moves its line, also from inside ps2_read_data, so `pending` already
// tells about the next byte when that call returns.
void pl050_set_irq(PL050State* s, int, int level) {
    s->pending = level;
    pl050_update_irq(s);
}

uint64_t pl050_read(PL050State* s, hwaddr offset, unsigned) {
    if (offset >= 0xfe0 && offset < 0x1000) {
        // The ID bytes sit one to a word at the end of the page: offset 0xff0 gives index 4, which
        // holds 0x0d. The range test keeps the index within 0 to 7.
        return pl050_id[(offset - 0xfe0) >> 2];
    }
    switch (offset >> 2) {
    case KMICR: return s->cr;
    case KMISTAT: {
        uint32_t stat = STAT_TXEMPTY;
        // The bit describes the last byte read, not the one waiting, and is set for an odd number
        // of ones: 0xab has five and sets it, 0xfa has six and does not.
        if (std::popcount(s->last & 0xff) & 1) {
            stat |= STAT_RXPARITY;
        }
        if (s->pending) {
            stat |= STAT_RXFULL;
        }
        return stat;
    }
    case KMIDATA:
        // With no byte pending the device is not asked, and the last byte is returned again.
        if (s->pending) {
            s->last = ps2_read_data(s->ps2dev);
        }
        return s->last;
    case KMICLKDIV: return s->clk;
    // The causes are shown unmasked by the enable bits. `pending` is the input's level, so a level
    // of 1 lands in bit 0.
    case KMIIR: return s->pending | IR_TXINTR;
    default: log_guest_error("pl050_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void pl050_write(PL050State* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset >> 2) {
    case KMICR:
        s->cr = uint32_t(value);
        // A changed enable bit can assert or drop the line at once, without a new byte arriving.
        pl050_update_irq(s);
        break;
    case KMIDATA:
        // Set by the concrete type's instance init. It has to agree with the child behind
        // `ps2dev`, since it chooses the cast.
        if (s->is_mouse) {
            ps2_write_mouse(PS2_MOUSE_DEVICE(s->ps2dev), int(value & 0xff));
        } else {
            ps2_write_keyboard(PS2_KBD_DEVICE(s->ps2dev), int(value & 0xff));
        }
        break;
    case KMICLKDIV: s->clk = uint32_t(value); break;
    default: log_guest_error("pl050_write: Bad offset %x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps pl050_ops{
    .read = hook<pl050_read>,
    .write = hook<pl050_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl050_realize(PL050State* s, Error**) {
    zdev_connect_gpio_out(s->ps2dev, 0, zdev_get_gpio_in_named(s, "ps2-input-irq", 0));
}

// The child lives on the system bus, so it is taken down with this device rather than left taking input.
void pl050_unrealize(PL050State* s) {
    // The pointer is still null if the child's realize failed, and the flag keeps a child that is
    // already down from being unrealized again.
    if (s->ps2dev && s->ps2dev->realized) {
        zdev_unrealize(s->ps2dev);
    }
    s->ps2dev = nullptr;
}

// The child must be realized and `ps2dev` set before the base realize runs, because that one
// connects the child's line through the pointer. If the child fails, the error stays in `errp` and
// the base is not realized.
void pl050_kbd_realize(PL050KbdState* s, Error** errp) {
    if (!sysbus_realize(&s->kbd, errp)) {
        return;
    }
    s->ps2dev = &s->kbd;
    PL050_GET_CLASS(s)->parent_realize(s, errp);
}

void pl050_mouse_realize(PL050MouseState* s, Error** errp) {
    if (!sysbus_realize(&s->mouse, errp)) {
        return;
    }
    s->ps2dev = &s->mouse;
    PL050_GET_CLASS(s)->parent_realize(s, errp);
}

void pl050_instance_init(PL050State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl050_ops, s, "pl050", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in_named(s, hook<pl050_set_irq>, "ps2-input-irq", 1);
}

void pl050_keyboard_instance_init(PL050KbdState* s) {
    s->is_mouse = false;
    object_initialize_child(s, "kbd", &s->kbd, TYPE_PS2_KBD_DEVICE);
}

void pl050_mouse_instance_init(PL050MouseState* s) {
    s->is_mouse = true;
    object_initialize_child(s, "mouse", &s->mouse, TYPE_PS2_MOUSE_DEVICE);
}

constexpr VMStateField pl050_fields[] = {
    VMSTATE(PL050State, cr),
    VMSTATE(PL050State, clk),
    VMSTATE(PL050State, last),
    VMSTATE(PL050State, pending),
};
constexpr VMStateDescription pl050_vmstate{
    .name = "pl050",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = pl050_fields,
};

void pl050_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    dc->realize = hook<pl050_realize>;
    dc->unrealize = hook<pl050_unrealize>;
    dc->vmsd = &pl050_vmstate;
}

void pl050_kbd_class_init(ObjectClass* klass) {
    device_class_set_parent_realize(DEVICE_CLASS(klass), hook<pl050_kbd_realize>, &PL050_CLASS(klass)->parent_realize);
}

void pl050_mouse_class_init(ObjectClass* klass) {
    device_class_set_parent_realize(DEVICE_CLASS(klass), hook<pl050_mouse_realize>,
                                    &PL050_CLASS(klass)->parent_realize);
}

const TypeRegistration<PL050State, PL050Class> pl050_type{{
    .name = TYPE_PL050,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl050_instance_init>,
    .abstract = true,
    .class_init = hook<pl050_class_init>,
}};

const TypeRegistration<PL050KbdState> pl050_kbd_type{{
    .name = TYPE_PL050_KBD_DEVICE,
    .parent = TYPE_PL050,
    .instance_init = hook<pl050_keyboard_instance_init>,
    .class_init = hook<pl050_kbd_class_init>,
}};

const TypeRegistration<PL050MouseState> pl050_mouse_type{{
    .name = TYPE_PL050_MOUSE_DEVICE,
    .parent = TYPE_PL050,
    .instance_init = hook<pl050_mouse_instance_init>,
    .class_init = hook<pl050_mouse_class_init>,
}};

}  // namespace
}  // namespace zova
