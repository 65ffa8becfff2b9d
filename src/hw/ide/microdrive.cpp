// The IBM microdrive ("dscm1xxxx"): a CompactFlash card whose one IDE drive answers in common memory or in one
// of three I/O decodings that the guest chooses through the Configuration Option Register.

#include "hw/ide/microdrive.h"

#include <array>
#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/drive.h"

namespace zova {
namespace {

// Configuration registers, from the attribute base.
constexpr uint32_t MD_ATTR_OPT = 0x00;
constexpr uint32_t MD_ATTR_STAT = 0x02;
constexpr uint32_t MD_ATTR_PINS = 0x04;
constexpr uint32_t MD_ATTR_COPY = 0x06;

constexpr uint8_t OPT_MODE = 0x3f;
constexpr uint8_t OPT_MODE_MMAP = 0;
constexpr uint8_t OPT_MODE_IOMAP16 = 1;
constexpr uint8_t OPT_MODE_IOMAP1 = 2;
constexpr uint8_t OPT_MODE_IOMAP2 = 3;
constexpr uint8_t OPT_SRESET = 0x80;
constexpr uint8_t STAT_INT = 0x02;
constexpr uint8_t STAT_PWRDWN = 0x04;
constexpr uint8_t STAT_XE = 0x10;
constexpr uint8_t STAT_IOIS8 = 0x20;
constexpr uint8_t STAT_SIGCHG = 0x40;
constexpr uint8_t STAT_CHANGED = 0x80;
constexpr uint8_t PINS_MRDY = 0x02;
constexpr uint8_t PINS_CRDY = 0x20;
constexpr uint8_t CTRL_IEN = 0x02;
constexpr uint8_t CTRL_SRST = 0x04;

// The card's own registers in its I/O decodings, beside the task file's, which it passes to the drive.
enum CfRegister : uint32_t {
    CF_DATA = 0x0,
    CF_DATA_EVEN = 0x8,   // the data register again
    CF_DATA_ODD = 0x9,    // the odd byte of the data register
    CF_ERROR_DUP = 0xd,   // the error and features register again
    CF_ALT_STATUS = 0xe,  // alternate status; written, the device control
    CF_DRIVE_ADDRESS = 0xf,
};
constexpr uint32_t TASK_FILE_ERROR = 0x1;  // the task file's error and features register
// The drive address register: its fixed bits, and the head select lines, active low.
constexpr uint16_t DRIVE_ADDRESS_FIXED = 0xc2;
constexpr BitField DRIVE_ADDRESS_HEAD{2, 4};

constexpr uint8_t dscm1xxxx_cis[] = {
    0x01, 0x03, 0xdb, 0x01, 0xff,                                                  // Device.
    0x1c, 0x04, 0x03, 0xdb, 0x01, 0xff,                                            // Other conditions device.
    0x18, 0x02, 0xdf, 0x01,                                                        // JEDEC.
    0x20, 0x04, 0xa4, 0x00, 0x00, 0x00,                                            // Manufacturer id.
    0x15, 0x12, 0x04, 0x01, 'I',  'B',  'M',  0x00, 'm',  'i',  'c',  'r',         // Version 1.
    'o',  'd',  'r',  'i',  'v',  'e',  0x00, 0xff,                                //
    0x21, 0x02, 0x04, 0x01,                                                        // Function id: fixed disk.
    0x22, 0x02, 0x01, 0x01,                                                        // Function extension.
    0x22, 0x03, 0x02, 0x08, 0x0f,                                                  // Function extension.
    0x1a, 0x05, 0x01, 0x07, 0x00, 0x02, 0x0f,                                      // Configuration: registers at 0x200.
    0x1b, 0x0b, 0xc0, 0xc0, 0xa1, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0x08, 0x00, 0x20,  // Memory mapped.
    0x1b, 0x06, 0x00, 0x01, 0x21, 0xb5, 0x1e, 0x3e,                                //
    0x1b, 0x0d, 0xc1, 0x41, 0x99, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0x64, 0xf0, 0xff, 0xff, 0x20,  // Contiguous I/O.
    0x1b, 0x06, 0x01, 0x01, 0x21, 0xb5, 0x1e, 0x3e,                                            //
    0x1b, 0x12, 0xc2, 0x41, 0x99, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0xea, 0x61, 0xf0, 0x01, 0x07,
    0xf6, 0x03, 0x01, 0xee, 0x20,                    // Primary I/O.
    0x1b, 0x06, 0x02, 0x01, 0x21, 0xb5, 0x1e, 0x3e,  //
    0x1b, 0x12, 0xc3, 0x41, 0x99, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0xea, 0x61, 0x70, 0x01, 0x07,
    0x76, 0x03, 0x01, 0xee, 0x20,                    // Secondary I/O.
    0x1b, 0x06, 0x03, 0x01, 0x21, 0xb5, 0x1e, 0x3e,  //
    0x14, 0x00,                                      // No link.
    0xff,                                            // End.
};
static_assert(sizeof(dscm1xxxx_cis) == 164);

/// The attribute bytes that the CIS spans: the tuple bytes sit at the even addresses, and what follows the end
/// tuple reads 0. This is the card's CIS as its class gives it.
constexpr uint32_t MD_CIS_LEN = 330;
static_assert(2 * sizeof(dscm1xxxx_cis) <= MD_CIS_LEN);

// Spread out at compile time, with byte k of the table at address 2k: the last of the 164 bytes
// lands at 326. md_attribute_read serves from this array, and the card class publishes the same
// one.
constexpr std::array<uint8_t, MD_CIS_LEN> dscm1xxxx_cis_attribute = [] {
    std::array<uint8_t, MD_CIS_LEN> bytes{};
    for (size_t i = 0; i < sizeof(dscm1xxxx_cis); i++) {
        bytes[2 * i] = dscm1xxxx_cis[i];
    }
    return bytes;
}();

// Recomputes the slot's line from the current state, so each change to stat, ctrl or opt has to be
// followed by a call. The level is inverted: a pending STAT_INT drives it to 0. A card outside a
// slot has no line to drive, and the call does nothing.
void md_interrupt_update(MicrodriveState* s) {
    if (!s->slot) {
        return;
    }
    zova_set_irq(s->slot->irq, !(s->stat & STAT_INT) && !(s->ctrl & (CTRL_IEN | CTRL_SRST)) && !(s->opt & OPT_SRESET));
}

// Keeps the drive's interrupt level in STAT_INT, so that it isn't lost while the guest has
// interrupts masked.
void md_ide_irq(MicrodriveState* s, int, int level) {
    if (level) {
        s->stat |= STAT_INT;
    } else {
        s->stat &= uint8_t(~STAT_INT);
    }
    md_interrupt_update(s);
}

// Returns the registers to their power-on values, which selects the memory mapped decoding. The
// attribute and window bases are left alone, as they are set when the card is attached.
void md_reset(MicrodriveState* s) {
    s->opt = OPT_MODE_MMAP;
    s->stat = 0;
    s->pins = 0;
    s->cycle = 0;
    s->ctrl = 0;
    ide_reset_bus(&s->bus);
}

void md_device_reset(Device* dev) { md_reset(MICRODRIVE(dev)); }

// Turns a guest address into a register number from 0 to 0xf, according to the mode in opt. In
// primary I/O mode 0x1f7 becomes 7 and 0x3f6 becomes 0xe, the alternate status; in secondary mode
// 0x177 and 0x376 give the same two. An address that matches no range of its mode passes through
// unchanged.
uint32_t md_decode(MicrodriveState* s, uint32_t at) {
    at -= s->io_window_base;
    switch (s->opt & OPT_MODE) {
    case OPT_MODE_MMAP:
        // Addresses 0x400 to 0x7ff are one window onto the data register, so a guest can copy a
        // block with rising addresses.
        if ((at & ~0x3ffu) == 0x400) {
            at = 0;
        }
        break;
    case OPT_MODE_IOMAP16: at &= 0xf; break;
    case OPT_MODE_IOMAP1:
        if ((at & ~0xfu) == 0x3f0) {
            at -= 0x3e8;
        } else if ((at & ~0xfu) == 0x1f0) {
            at -= 0x1f0;
        }
        break;
    case OPT_MODE_IOMAP2:
        if ((at & ~0xfu) == 0x370) {
            at -= 0x368;
        } else if ((at & ~0xfu) == 0x170) {
            at -= 0x170;
        }
        break;
    default: break;
    }
    return at;
}

// The interrupt line must exist before the drives are set up, because they are given it here.
void md_realize(Device* dev, Error**) {
    auto* md = MICRODRIVE(dev);
    md->ide_irq = zova_allocate_irq(IRQHandler(md_ide_irq, md), 0);
    ide_bus_init_drives(&md->bus, md->ide_irq);
}

void md_unrealize(Device* dev) {
    auto* md = MICRODRIVE(dev);
    // The drives are released before the interrupt line they were given is freed.
    for (IDEState& s : md->bus.ifs) {
        ide_release_drive(&s);
    }
    zova_free_irq(md->ide_irq);
    md->ide_irq = nullptr;
}

void md_init(MicrodriveState* md) { ide_bus_create(&md->bus, sizeof(md->bus), md, 0, 1); }

// The bus and drive entries join the stream from versions 1 and 3. The two base addresses aren't
// saved, since dscm1xxxx_card_attach derives them from constants.
constexpr VMStateField md_fields[] = {
    VMSTATE(MicrodriveState, opt),
    VMSTATE(MicrodriveState, stat),
    VMSTATE(MicrodriveState, pins),
    VMSTATE(MicrodriveState, ctrl),
    VMSTATE(MicrodriveState, io),
    VMSTATE(MicrodriveState, cycle),
    VMSTATE_STRUCT(MicrodriveState, bus, vmstate_ide_bus).since(1),
    VMSTATE_STRUCT(MicrodriveState, bus.ifs, vmstate_ide_drive).since(3),
};
constexpr VMStateDescription vmstate_microdrive{
    .name = "microdrive", .version_id = 3, .minimum_version_id = 0, .fields = md_fields};

void md_class_init(PCMCIACardClass* pcc) {
    pcc->realize = md_realize;
    pcc->unrealize = md_unrealize;
    pcc->reset = md_device_reset;
    pcc->vmsd = &vmstate_microdrive;
    pcc->attr_read = hook<md_attribute_read>;
    pcc->attr_write = hook<md_attr_write>;
    // Common memory and I/O space share one pair of handlers; the mode in opt, and not the space
    // used, decides how md_decode reads the address.
    pcc->common_read = hook<md_io_read>;
    pcc->common_write = hook<md_io_write>;
    pcc->io_read = hook<md_io_read>;
    pcc->io_write = hook<md_io_write>;
}

void dscm1xxxx_class_init(PCMCIACardClass* pcc) {
    pcc->user_creatable = false;  // only boards make it
    pcc->cis = dscm1xxxx_cis_attribute.data();
    pcc->cis_len = int(MD_CIS_LEN);
    pcc->attach = hook<dscm1xxxx_card_attach>;
    pcc->detach = hook<dscm1xxxx_card_detach>;
}

const TypeRegistration<MicrodriveState, PCMCIACardClass> microdrive_type{{
    .name = TYPE_MICRODRIVE,
    .parent = TYPE_PCMCIA_CARD,
    .instance_init = hook<md_init>,
    .abstract = true,
    .class_init = hook<md_class_init>,
}};

const TypeRegistration<MicrodriveState, PCMCIACardClass> dscm1xxxx_type{{
    .name = TYPE_DSCM1XXXX,
    .parent = TYPE_MICRODRIVE,
    .class_init = hook<dscm1xxxx_class_init>,
}};

}  // namespace

// Below the attribute base lies the CIS, with 0 for addresses past its end; the configuration
// registers start at the base.
uint8_t md_attribute_read(MicrodriveState* s, uint32_t at) {
    if (at < s->attribute_base) {
        return at < MD_CIS_LEN ? dscm1xxxx_cis_attribute[at] : 0;
    }
    switch (at - s->attribute_base) {
    case MD_ATTR_OPT: return s->opt;
    // While CTRL_IEN is set the pending interrupt is hidden from the guest, but it stays in stat
    // and shows again once the bit is cleared.
    case MD_ATTR_STAT: return (s->ctrl & CTRL_IEN) ? uint8_t(s->stat & ~STAT_INT) : s->stat;
    case MD_ATTR_PINS: return uint8_t((s->pins & PINS_CRDY) | 0x0c);
    case MD_ATTR_COPY: return 0x00;
    default: return 0;
    }
}

void md_attr_write(MicrodriveState* s, uint32_t at, uint8_t value) {
    // An address below the base wraps to a large number, matches no register and is logged, so the
    // CIS can't be written.
    at -= s->attribute_base;
    switch (at) {
    case MD_ATTR_OPT:
        // Bits 4 and 5 are dropped: a write of 0x71 is stored as 0x41, which selects mode 1.
        s->opt = value & 0xcf;
        // The reset also puts opt back to its initial value, so neither the reset bit nor the mode
        // written with it remains.
        if (value & OPT_SRESET) {
            device_cold_reset(s);
        }
        md_interrupt_update(s);
        break;
    case MD_ATTR_STAT:
        // A change of the power-down bit in either direction is recorded as CRDY in the pins
        // register.
        if ((s->stat ^ value) & STAT_PWRDWN) {
            s->pins |= PINS_CRDY;
        }
        // STAT_CHANGED and STAT_INT belong to the card and keep their values; the guest sets only
        // the other four bits.
        s->stat = uint8_t((s->stat & (STAT_CHANGED | STAT_INT)) |
                          (value & (STAT_SIGCHG | STAT_IOIS8 | STAT_XE | STAT_PWRDWN)));
        md_interrupt_update(s);
        break;
    // The guest can change MRDY only; CRDY is kept as the card set it.
    case MD_ATTR_PINS: s->pins = uint8_t((s->pins & PINS_CRDY) | (value & PINS_MRDY)); break;
    case MD_ATTR_COPY: break;
    default: log_guest_error("md_attr_write: Bad attribute space register %02x\n", at); break;
    }
}

uint16_t md_io_read(MicrodriveState* s, uint32_t at) {
    at = md_decode(s, at);
    IDEState* ifs = idebus_active_if(&s->bus);
    switch (at) {
    case CF_DATA:
    case CF_DATA_EVEN: return uint16_t(ide_data_readw(&s->bus, 0));
    case CF_DATA_ODD: return uint16_t(s->io >> 8);
    case CF_ERROR_DUP: return uint16_t(ide_ioport_read(&s->bus, TASK_FILE_ERROR));
    // Read straight from the drive's status field. A slot without a backend reads 0.
    case CF_ALT_STATUS: return ifs->backend ? ifs->status : 0;
    // The head number is inverted because the lines are active low: head 0 sets all four, which
    // gives 0xfe with the fixed bits.
    case CF_DRIVE_ADDRESS: return uint16_t(DRIVE_ADDRESS_FIXED | DRIVE_ADDRESS_HEAD.make(~unsigned(ifs->select)));
    default: return uint16_t(ide_ioport_read(&s->bus, at));
    }
}

void md_io_write(MicrodriveState* s, uint32_t at, uint16_t value) {
    at = md_decode(s, at);
    switch (at) {
    case CF_DATA:
    case CF_DATA_EVEN: ide_data_writew(&s->bus, 0, value); break;
    case CF_DATA_ODD:
        s->io = value & 0xff;
        s->cycle = !s->cycle;
        break;
    case CF_ERROR_DUP: ide_ioport_write(&s->bus, TASK_FILE_ERROR, value); break;
    case CF_ALT_STATUS:
        s->ctrl = uint8_t(value);
        // The reset clears ctrl again, so the bit works as a trigger and the guest needn't clear
        // it to leave reset.
        if (value & CTRL_SRST) {
            device_cold_reset(s);
        }
        md_interrupt_update(s);
        break;
    default:
        // A write to an ordinary task file register wakes a powered-down card before the drive
        // sees the value. Writes to the data and control registers above don't.
        if (s->stat & STAT_PWRDWN) {
            s->pins |= PINS_CRDY;
            s->stat &= uint8_t(~STAT_PWRDWN);
        }
        ide_ioport_write(&s->bus, at, value);
        break;
    }
}

int dscm1xxxx_card_attach(MicrodriveState* md) {
    // Attribute addresses 0x74 and 0x76 are table bytes 58 and 59, in the configuration tuple.
    // They hold 0x00 and 0x02, so the base is 0x200; a change to the tuples before them would
    // shift these offsets.
    md->attribute_base = uint32_t(dscm1xxxx_cis[0x74 / 2]) | (uint32_t(dscm1xxxx_cis[0x76 / 2]) << 8);
    md->io_window_base = 0;
    device_cold_reset(md);
    // Comes after the reset, so that the line takes the level of the fresh state.
    md_interrupt_update(md);
    return 0;
}

int dscm1xxxx_card_detach(MicrodriveState* md) {
    device_cold_reset(md);
    return 0;
}

// Builds a realized card, with the given drive in position 0 or with none when drive is null. The
// device has to be realized first, since that step sets up the bus's drives.
MicrodriveState* dscm1xxxx_create(DriveInfo* drive) {
    Device* dev = zdev_new(TYPE_DSCM1XXXX);
    zdev_realize_and_unref(dev, nullptr, &error_fatal);
    auto* md = MICRODRIVE(dev);
    if (drive) {
        ide_bus_add_drive(&md->bus, 0, drive);
    }
    IDEState* s = &md->bus.ifs[0];
    // Set after the drive has been added, so these values replace what that step left in the
    // drive. The metadata area is 32 zero bytes and must match metadata_size.
    s->drive_kind = IDE_CFATA;
    s->metadata_size = 32;
    s->metadata.assign(32, '\0');
    s->mult_sectors = 0;
    return md;
}

}  // namespace zova
