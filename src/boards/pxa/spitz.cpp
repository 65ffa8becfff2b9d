// The Sharp SL-C1000, SL-C3000, SL-C3100 and SL-C3200 handhelds, one PXA270 board in four variants, and the board's
// own devices: the key matrix scanned through GPIO lines, the NAND flash controller, the LCD timing generator, the
// chip-select fan-out of the second SSP port, and the charger, LED and temperature-sensor signals.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "arm/cpu/cpu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/arm/pxa.h"
#include "hw/audio/wm8750.h"
#include "hw/block/ecc.h"
#include "hw/block/nand.h"
#include "hw/display/pxa2xx_lcd.h"
#include "hw/gpio/scoop.h"
#include "hw/i2c/i2c.h"
#include "hw/ide/microdrive.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "ui/input.h"

namespace zova {
namespace {

// ---- The NAND flash controller ----

constexpr char TYPE_SL_NAND[] = "sl-nand";

enum SlNandReg : hwaddr {
    FLASH_ECCLPLB = 0x00,   // line parity, 7 - 0 bit
    FLASH_ECCLPUB = 0x04,   // line parity, 15 - 8 bit
    FLASH_ECCCP = 0x08,     // column parity, 5 - 0 bit
    FLASH_ECCCNTR = 0x0c,   // ECC byte counter
    FLASH_ECCCLRR = 0x10,   // clear ECC
    FLASH_FLASHIO = 0x14,   // flash I/O
    FLASH_FLASHCTL = 0x18,  // flash control
};

constexpr uint8_t FLASHCTL_CE0 = 1 << 0;
constexpr uint8_t FLASHCTL_CLE = 1 << 1;
constexpr uint8_t FLASHCTL_ALE = 1 << 2;
constexpr uint8_t FLASHCTL_WP = 1 << 3;
constexpr uint8_t FLASHCTL_CE1 = 1 << 4;
constexpr uint8_t FLASHCTL_RYBY = 1 << 5;
constexpr uint8_t FLASHCTL_NCE = FLASHCTL_CE0 | FLASHCTL_CE1;

// Register block in front of one NAND chip. The control register sets the chip's pins, and each
// byte moved through the I/O register also feeds the running ECC, which the guest reads back from
// the parity registers. The two id bytes are properties and must be set before realize, which
// passes them to nand_init.
struct SlNandState : SysBusDevice {
    MemoryRegion iomem;
    Device* nand = nullptr;
    // Last value written to the control register, without the ready/busy bit, which sl_read takes
    // from the chip each time.
    uint8_t ctl = 0;
    uint8_t manf_id = 0;
    uint8_t chip_id = 0;
    EccState ecc;
};

// Bit `from` of `lp` to bit `to`.
uint32_t bit_to(uint16_t lp, int from, int to) { return uint32_t((lp >> from) & 1) << to; }

// The two line parities interleaved, from bit `first` of each.
uint32_t sl_line_parity(const EccState& ecc, int first) {
    // Bits first to first + 3 of lp[0] land on the even result bits and those of lp[1] on the odd
    // ones. With first = 4, lp[0] = 0x10 and lp[1] = 0x30, the result is 0x01 | 0x02 | 0x08 =
    // 0x0b.
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
        value |= bit_to(ecc.lp[0], first + i, 2 * i) | bit_to(ecc.lp[1], first + i, 2 * i + 1);
    }
    return value;
}

// Reading the I/O register has side effects: it takes the next byte from the chip and adds it to
// the ECC. The other registers only report state, and an unknown offset logs an error and reads as
// 0.
uint64_t sl_read(SlNandState* s, hwaddr addr, unsigned size) {
    switch (addr) {
    // The register at offset 0x00 is built from bits 4 to 7 of the two parities, and the one at
    // 0x04 from bits 0 to 3.
    case FLASH_ECCLPLB: return sl_line_parity(s->ecc, 4);
    case FLASH_ECCLPUB: return sl_line_parity(s->ecc, 0);
    case FLASH_ECCCP: return s->ecc.cp;
    // Just the low eight bits of the count are visible, so a count of 256 reads as 0.
    case FLASH_ECCCNTR: return s->ecc.count & 0xff;
    case FLASH_FLASHCTL: {
        int ryby = 0;
        nand_getpins(s->nand, &ryby);
        // The ready/busy bit is merged into the returned value and not stored, so s->ctl keeps
        // what the guest wrote.
        return ryby ? s->ctl | FLASHCTL_RYBY : s->ctl;
    }
    case FLASH_FLASHIO:
        // A 32-bit access takes two bytes from the chip and puts one in the low byte of each
        // half-word: 0x12 followed by 0x34 reads as 0x00340012. Other sizes take a single byte.
        if (size == 4) {
            // The first byte is fetched in a statement of its own because C++ does not fix the
            // evaluation order of the operands of |. In a single expression the two bytes could be
            // swapped, both in the result and in the ECC.
            const uint32_t low = ecc_digest(&s->ecc, uint8_t(nand_getio(s->nand)));
            return low | (uint32_t(ecc_digest(&s->ecc, uint8_t(nand_getio(s->nand)))) << 16);
        }
        return ecc_digest(&s->ecc, uint8_t(nand_getio(s->nand)));
    default: log_guest_error("sl_read: bad register offset 0x%02lx\n", uint64_t(addr)); return 0;
    }
}

void sl_write(SlNandState* s, hwaddr addr, uint64_t value, unsigned) {
    switch (addr) {
    case FLASH_ECCCLRR: ecc_reset(&s->ecc); break;  // the value does not matter
    case FLASH_FLASHIO:
        // One byte goes out whatever the access size. It enters the ECC as well, so the guest
        // clears the ECC before a block whose parity it wants.
        ecc_digest(&s->ecc, uint8_t(value));
        nand_setio(s->nand, uint8_t(value));
        break;
    case FLASH_FLASHCTL:
        // The ready/busy bit belongs to the chip, so a written one is dropped: writing 0x2a stores
        // 0x0a, which sets the CLE and WP pins and leaves ALE and chip enable at 0.
        s->ctl = uint8_t(value) & uint8_t(~FLASHCTL_RYBY);
        // The two chip-enable bits share the chip's one enable pin, which is high when either of
        // them is set.
        nand_setpins(s->nand, (s->ctl & FLASHCTL_CLE) != 0, (s->ctl & FLASHCTL_ALE) != 0, (s->ctl & FLASHCTL_NCE) != 0,
                     (s->ctl & FLASHCTL_WP) != 0, 0);
        break;
    default: log_guest_error("sl_write: bad register offset 0x%02lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps sl_ops{
    .read = hook<sl_read>,
    .write = hook<sl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void sl_nand_init(SlNandState* s) {
    // The window is 0x40 bytes while the last register is at 0x18, so the offsets above it reach
    // the default branches of sl_read and sl_write.
    memory_region_init_with_ops(&s->iomem, s, &sl_ops, s, "sl", 0x40);
    sysbus_init_mmio(s, &s->iomem);
}

void sl_nand_realize(SlNandState* s, Error**) {
    // The first MTD drive backs the flash. Without one, nand_init gets a null backend and the
    // board still comes up.
    DriveInfo* nand = drive_get(IF_MTD, 0, 0);
    s->nand = nand_init(nand ? blk_by_legacy_dinfo(nand) : nullptr, s->manf_id, s->chip_id);
}

// The id bytes are left out because they come from the board's properties, which the restoring
// side sets again itself.
constexpr VMStateField sl_nand_fields[] = {
    VMSTATE(SlNandState, ctl),
    VMSTATE_STRUCT(SlNandState, ecc, vmstate_ecc_state),
};
constexpr VMStateDescription vmstate_sl_nand_info{
    .name = TYPE_SL_NAND, .version_id = 0, .minimum_version_id = 0, .fields = sl_nand_fields};

constexpr Property sl_nand_properties[] = {
    PROPERTY(SlNandState, manf_id, "manf_id", uint8_t{0}),
    PROPERTY(SlNandState, chip_id, "chip_id", uint8_t{0}),
};

void sl_nand_class_init(DeviceClass* dc) {
    dc->vmsd = &vmstate_sl_nand_info;
    device_class_set_props(dc, sl_nand_properties);
    dc->realize = hook<sl_nand_realize>;
}

const TypeRegistration<SlNandState> sl_nand_type{{
    .name = TYPE_SL_NAND,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sl_nand_init>,
    .class_init = hook<sl_nand_class_init>,
}};

// ---- The keyboard ----

constexpr char TYPE_SPITZ_KEYBOARD[] = "spitz-keyboard";

constexpr int SPITZ_KEY_STROBE_NUM = 11;
// Each sense row is one bit of sense_state and one output line of the keyboard.
constexpr int SPITZ_KEY_SENSE_NUM = 7;
constexpr int SPITZ_EXTRA_KEYS = 5;

// Set-1 scancodes at each row and strobe column; row 7 holds the keys on their own GPIO lines.
constexpr int N = -1;
// Indexed as [row][strobe column], with N where no key sits. spitz_keyboard_init inverts it into
// matrix_pos, so a scancode may appear just once: a second entry would replace the first. All
// scancodes must stay below 0x80, the size of matrix_pos.
constexpr int spitz_keymap[SPITZ_KEY_SENSE_NUM + 1][SPITZ_KEY_STROBE_NUM] = {
    {0x1d, 0x02, 0x04, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0e, 0x3f, 0x40},
    {N, 0x03, 0x05, 0x13, 0x15, 0x09, 0x17, 0x18, 0x19, 0x41, 0x42},
    {0x0f, 0x10, 0x12, 0x14, 0x22, 0x16, 0x24, 0x25, N, N, N},
    {0x3c, 0x11, 0x1f, 0x21, 0x2f, 0x23, 0x32, 0x26, N, 0x36, N},
    {0x3b, 0x1e, 0x20, 0x2e, 0x30, 0x31, 0x34, N, 0x1c, 0x2a, N},
    {0x44, 0x2c, 0x2d, 0x0c, 0x39, 0x33, N, 0x48, N, N, 0x38},
    {0x37, 0x3d, N, 0x45, 0x57, 0x58, 0x4b, 0x50, 0x4d, N, N},
    {0x52, 0x43, 0x01, 0x47, 0x49, N, N, N, N, N, N},
};

// What the keyboard sends in place of a host key: the low seven bits are the key, the rest the modifiers it needs.
constexpr uint16_t SHIFT = 0x80;
// These flags sit above the low byte. SHIFT shares bit 7 with the release bit of a scancode, so a
// remap target has to be split into key and flags before it is queued.
constexpr uint16_t CTRL = 0x100;
constexpr uint16_t FN = 0x200;

// One translation from a host key to the key, with its modifiers, that has the same meaning on
// this keyboard.
struct KeyRemap {
    uint8_t from;  // with 0x80 added while a shift key is held
    uint16_t to;
};

// For example, 0x28 without shift becomes SHIFT | 0x08, and 0x03 with shift, looked up as 0x83,
// becomes SHIFT | 0x0c. No modifier key is listed, so these always pass through unchanged.
constexpr KeyRemap spitz_remap[] = {
    {0x0d, FN | 0x12},    {0x1a, FN | 0x14},    {0x1b, FN | 0x15},    {0x27, FN | 0x22}, {0x28, SHIFT | 0x08},
    {0x2b, FN | 0x25},    {0x35, SHIFT | 0x33}, {0x3a, FN | 0x0f},    {0x49, FN | 0x48}, {0x51, FN | 0x50},
    {0x83, SHIFT | 0x0c}, {0x87, FN | 0x11},    {0x88, SHIFT | 0x07}, {0x89, FN | 0x24}, {0x8a, SHIFT | 0x09},
    {0x8b, SHIFT | 0x0a}, {0x8c, FN | 0x30},    {0x8d, FN | 0x13},    {0x9a, FN | 0x16}, {0x9b, FN | 0x17},
    {0xa7, FN | 0x23},    {0xa8, SHIFT | 0x03}, {0xa9, SHIFT | 0x0b}, {0xab, FN | 0x26}, {0xb3, FN | 0x33},
    {0xb4, FN | 0x34},    {0xb5, SHIFT | 0x34}, {0xd3, FN | 0x0e},
};

// Host modifiers held (`held_mods`), and those the keyboard pressed or lifted by itself (`injected_mods`).
constexpr uint16_t MOD_SHIFT_L = 1 << 0;
constexpr uint16_t MOD_SHIFT_R = 1 << 1;
constexpr uint16_t MOD_CTRL = 1 << 2;
constexpr uint16_t MOD_FN = 1 << 3;
// The low four bits of injected_mods reuse the MOD_ values for modifiers pressed on the guest's
// behalf. These two bits record the opposite, a shift key the host still holds but the guest has
// been told is up.
constexpr uint16_t INJECTED_SHIFT_L_UP = 1 << 4;
constexpr uint16_t INJECTED_SHIFT_R_UP = 1 << 5;

// Must be a power of two, since the ring indices wrap by masking with QUEUE_SIZE - 1.
constexpr int QUEUE_SIZE = 16;

// Host keys pass through two stages. The host handler translates each event and queues scancodes,
// and the timer takes them out one at a time and updates the matrix, from which the sense lines
// follow.
struct SpitzKeyboardState : SysBusDevice {
    IRQ* sense[SPITZ_KEY_SENSE_NUM] = {};
    IRQ* extra_key_lines[SPITZ_EXTRA_KEYS] = {};
    // Scancode to matrix position, packed as (row << 4) | column, or -1 for a key this keyboard
    // lacks. Scancode 0x1e is in row 4, column 1, so its entry is 0x41.
    int matrix_pos[128] = {};
    uint16_t key_remap[256] = {};
    // Keys now down, one bit per strobe column in each row. Row 7 has no entry here because its
    // keys drive their own lines.
    uint16_t row_bits[SPITZ_KEY_SENSE_NUM] = {};
    uint16_t strobe_state = 0;
    // Level last sent on each sense line, kept so that spitz_keyboard_sense_update signals changes
    // alone.
    uint16_t sense_state = 0;
    uint16_t held_mods = 0;
    uint16_t injected_mods = 0;
    uint8_t queue[QUEUE_SIZE] = {};
    int queue_head = 0;
    int queue_count = 0;
    LegacyKbdEntry* host_keys = nullptr;
    Timer kbdtimer;
};

constexpr ObjectCast<SpitzKeyboardState> SPITZ_KEYBOARD{TYPE_SPITZ_KEYBOARD};

void spitz_keyboard_sense_update(SpitzKeyboardState* s) {
    uint16_t sense = 0;
    for (int i = 0; i < SPITZ_KEY_SENSE_NUM; i++) {
        const uint16_t bit = uint16_t(1u << i);
        if (s->row_bits[i] & s->strobe_state) {
            sense |= bit;
            // The lines are touched on a change of level only, so holding a key across repeated
            // updates gives the interrupt side no new edges.
            if (!(s->sense_state & bit)) {
                zova_irq_raise(s->sense[i]);
            }
        } else if (s->sense_state & bit) {
            zova_irq_lower(s->sense[i]);
        }
    }
    s->sense_state = sense;
}

void spitz_keyboard_strobe(SpitzKeyboardState* s, int line, int level) {
    // Several strobes may be high together. The guest can drive them all to learn whether a key is
    // down, then one by one to find its column.
    if (level) {
        s->strobe_state |= uint16_t(1u << line);
    } else {
        s->strobe_state &= uint16_t(~(1u << line));
    }
    spitz_keyboard_sense_update(s);
}

// Applies one queued scancode, with bit 7 set for a release, to the matrix. Scancodes without a
// position are ignored here, after they have used up their tick.
void spitz_keyboard_keydown(SpitzKeyboardState* s, int keycode) {
    const int spitz_keycode = s->matrix_pos[keycode & 0x7f];
    if (spitz_keycode == -1) {
        return;
    }
    const bool down = !(keycode & 0x80);
    // The keys of row 7 have GPIO lines of their own.
    if ((spitz_keycode >> 4) == SPITZ_KEY_SENSE_NUM) {
        zova_set_irq(s->extra_key_lines[spitz_keycode & 0xf], down);
        return;
    }
    uint16_t& row = s->row_bits[spitz_keycode >> 4];
    if (down) {
        row |= uint16_t(1u << (spitz_keycode & 0xf));
    } else {
        row &= uint16_t(~(1u << (spitz_keycode & 0xf)));
    }
    spitz_keyboard_sense_update(s);
}

// When full, the oldest code makes room: the guest sees the newest sixteen in order, each once.
void queue_code(SpitzKeyboardState* s, uint8_t code) {
    if (s->queue_count == QUEUE_SIZE) {
        s->queue_head = (s->queue_head + 1) & (QUEUE_SIZE - 1);
        s->queue_count--;
    }
    // The tail is derived from head and count. With head 14 and count 5 the code goes to slot 19 &
    // 15 = 3.
    s->queue[(s->queue_head + s->queue_count) & (QUEUE_SIZE - 1)] = code;
    s->queue_count++;
}

// Follows the host's modifiers, translates the key, and queues it together with the modifier
// changes the guest must see around it. Nothing reaches the matrix here; spitz_keyboard_tick does
// that later.
void spitz_keyboard_handler(SpitzKeyboardState* s, int keycode) {
    switch (keycode) {
    case 0x2a: s->held_mods |= MOD_SHIFT_L; break;
    case 0xaa: s->held_mods &= uint16_t(~MOD_SHIFT_L); break;
    case 0x36: s->held_mods |= MOD_SHIFT_R; break;
    case 0xb6: s->held_mods &= uint16_t(~MOD_SHIFT_R); break;
    case 0x1d: s->held_mods |= MOD_CTRL; break;
    case 0x9d: s->held_mods &= uint16_t(~MOD_CTRL); break;
    case 0x38: s->held_mods |= MOD_FN; break;
    case 0xb8: s->held_mods &= uint16_t(~MOD_FN); break;
    default: break;
    }

    // Taken after the switch, so the event of a shift key itself already counts. Pressing 0x2a
    // looks up 0xaa, which maps to itself and is queued as a plain 0x2a.
    const bool shifted = (s->held_mods & (MOD_SHIFT_L | MOD_SHIFT_R)) != 0;
    // In the lookup index bit 7 means shift, not release, so a press and a release find the same
    // entry as long as the shift state is the same.
    const int mapcode = shifted ? (keycode | 0x80) : (keycode & ~0x80);
    const uint16_t code = s->key_remap[mapcode & 0xff];

    // A difference means the key is remapped. Unshifted 0x28 gives SHIFT | 0x08: the press queues
    // 0x2a, 0x08 and the release queues 0xaa, 0x88. The test also keeps identity entries of 0x80
    // and above from being read as carrying the SHIFT flag.
    if (code != mapcode) {
        if (keycode & 0x80) {
            // The key goes up: undo what its press did to the modifiers.
            if ((s->injected_mods & MOD_SHIFT_L) && !(s->held_mods & MOD_SHIFT_L)) {
                queue_code(s, 0xaa);
            }
            // An injected modifier is released only if the host is not holding the real key by
            // now; otherwise it stays down on the host's behalf.
            if ((s->injected_mods & MOD_CTRL) && !(s->held_mods & MOD_CTRL)) {
                queue_code(s, 0x9d);
            }
            if ((s->injected_mods & MOD_FN) && !(s->held_mods & MOD_FN)) {
                queue_code(s, 0xb8);
            }
            // A shift key that was lifted goes down again only if the host still holds it. If the
            // host has let go, the guest's view is already right.
            if ((s->injected_mods & INJECTED_SHIFT_L_UP) && (s->held_mods & MOD_SHIFT_L)) {
                queue_code(s, 0x2a);
            }
            if ((s->injected_mods & INJECTED_SHIFT_R_UP) && (s->held_mods & MOD_SHIFT_R)) {
                queue_code(s, 0x36);
            }
            s->injected_mods = 0;
        } else {
            // The checks on injected_mods matter when the host repeats a held key: each repeat
            // arrives as another press and must not inject the modifier again.
            if ((code & SHIFT) && !shifted && !(s->injected_mods & MOD_SHIFT_L)) {
                queue_code(s, 0x2a);
                s->injected_mods |= MOD_SHIFT_L;
            }
            if ((code & CTRL) && !(s->held_mods & MOD_CTRL)) {
                queue_code(s, 0x1d);
                s->injected_mods |= MOD_CTRL;
            }
            // Left shift with 0x07 looks up 0x87 and gives FN | 0x11. The press queues 0x38, 0xaa,
            // 0x11, and the release, with shift still held, queues 0xb8, 0x2a, 0x91.
            if ((code & FN) && !(s->held_mods & MOD_FN)) {
                queue_code(s, 0x38);
                s->injected_mods |= MOD_FN;
            }
            // A key that needs the function modifier is not shifted: lift the shift keys that are down.
            if ((code & FN) && (s->held_mods & MOD_SHIFT_L) && !(s->injected_mods & INJECTED_SHIFT_L_UP)) {
                queue_code(s, 0xaa);
                s->injected_mods |= INJECTED_SHIFT_L_UP;
            }
            if ((code & FN) && (s->held_mods & MOD_SHIFT_R) && !(s->injected_mods & INJECTED_SHIFT_R_UP)) {
                queue_code(s, 0xb6);
                s->injected_mods |= INJECTED_SHIFT_R_UP;
            }
        }
    }

    // The modifier codes go into the queue before the key, so on a press the guest finds them in
    // place when the key appears. The release bit comes from the host's event and not from the
    // translated code, whose bit 7 is the SHIFT flag.
    queue_code(s, uint8_t((code & 0x7f) | (keycode & 0x80)));
}

// One queued code every 1/32 s, so that the guest's scan sees each press and release.
void spitz_keyboard_tick(SpitzKeyboardState* s) {
    // One code per tick spreads a translated press over time: with two modifier changes before it,
    // the key itself lands on the third tick.
    if (s->queue_count) {
        spitz_keyboard_keydown(s, s->queue[s->queue_head]);
        s->queue_head = (s->queue_head + 1) & (QUEUE_SIZE - 1);
        s->queue_count--;
    }
    // Armed again even when the queue is empty, since queue_code does not start the timer.
    timer_arm_ns(&s->kbdtimer, zova_clock_now_ns(ZovaClockType::Virtual) + NANOSECONDS_PER_SECOND / 32);
}

// Identity first, then the exceptions, so that spitz_keyboard_handler can recognise a remapped key
// by comparing the entry with its index.
void spitz_keyboard_pre_map(SpitzKeyboardState* s) {
    for (int i = 0; i < 0x100; i++) {
        s->key_remap[i] = uint16_t(i);
    }
    for (const KeyRemap& r : spitz_remap) {
        s->key_remap[r.from] = r.to;
    }
}

void spitz_keyboard_init(SpitzKeyboardState* s) {
    // Position 0 is a real key, row 0 and column 0, so the absent keys need -1 and the zeroes the
    // array starts with will not do.
    for (int& pos : s->matrix_pos) {
        pos = -1;
    }
    // The bound includes row 7, the row of keys with their own lines. The column fits in four bits
    // because there are 11 strobes.
    for (int i = 0; i < SPITZ_KEY_SENSE_NUM + 1; i++) {
        for (int j = 0; j < SPITZ_KEY_STROBE_NUM; j++) {
            if (spitz_keymap[i][j] != N) {
                s->matrix_pos[spitz_keymap[i][j]] = (i << 4) | j;
            }
        }
    }
    spitz_keyboard_pre_map(s);

    zdev_init_gpio_out(s, s->sense, SPITZ_KEY_SENSE_NUM);
    zdev_init_gpio_in(s, hook<spitz_keyboard_strobe>, SPITZ_KEY_STROBE_NUM);
}

// The keyboard takes the host's keys from the moment it exists, and starts its tick.
void spitz_keyboard_realize(SpitzKeyboardState* s, Error**) {
    timer_setup(&s->kbdtimer, ZovaClockType::Virtual, SCALE_NS, [s] { spitz_keyboard_tick(s); });
    timer_arm_ns(&s->kbdtimer, zova_clock_now_ns(ZovaClockType::Virtual));
    s->host_keys = zova_legacy_kbd_handler_add({spitz_keyboard_handler, s});
}

void spitz_keyboard_unrealize(SpitzKeyboardState* s) {
    // The host handler goes first so that no further key is queued, then the timer, whose callback
    // holds a pointer to this device.
    zova_legacy_kbd_handler_remove(std::exchange(s->host_keys, nullptr));
    timer_cancel(&s->kbdtimer);
}

// Keys held when the state was saved are released: the host's keyboard has moved on.
int spitz_keyboard_post_load(SpitzKeyboardState* s, int) {
    for (uint16_t& row : s->row_bits) {
        row = 0;
    }
    // Relies on the loaded sense_state: with all rows now empty, the update lowers exactly the
    // lines that were high when the state was saved.
    spitz_keyboard_sense_update(s);
    s->held_mods = 0;
    s->injected_mods = 0;
    s->queue_head = 0;
    s->queue_count = 0;
    return 0;
}

bool is_version_0(void*, int version_id) { return version_id == 0; }

// Version 0 streams carry five more bytes here, which are skipped; version 1 streams do not have
// them.
constexpr VMStateField spitz_kbd_fields[] = {
    VMSTATE(SpitzKeyboardState, sense_state),
    VMSTATE(SpitzKeyboardState, strobe_state),
    VMSTATE_UNUSED(5).when(is_version_0),
};
constexpr VMStateDescription vmstate_spitz_kbd{
    .name = TYPE_SPITZ_KEYBOARD,
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<spitz_keyboard_post_load>,
    .fields = spitz_kbd_fields,
};

void spitz_keyboard_class_init(DeviceClass* dc) {
    dc->vmsd = &vmstate_spitz_kbd;
    dc->realize = hook<spitz_keyboard_realize>;
    dc->unrealize = hook<spitz_keyboard_unrealize>;
}

const TypeRegistration<SpitzKeyboardState> spitz_keyboard_type{{
    .name = TYPE_SPITZ_KEYBOARD,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<spitz_keyboard_init>,
    .class_init = hook<spitz_keyboard_class_init>,
}};

// ---- The LCD timing generator ----

constexpr char TYPE_SPITZ_LCDTG[] = "spitz-lcdtg";

// The backlight level has six bits from two sources: bits 0 to 4 come from a duty word over SSI
// and bit 5 from the "bl_bit5" line. Power is a separate line, so the level can be changed while
// the light is off.
struct SpitzLcdtg : SSIPeripheral {
    uint32_t bl_intensity = 0;
    uint32_t bl_power = 0;
};

constexpr uint32_t LCDTG_RESCTL = 0x00;
constexpr uint32_t LCDTG_DUTYCTRL = 0x02;

// Only reports the state. The light counts as on when power is on and the level is not 0.
void spitz_bl_update(SpitzLcdtg* s) {
    if (s->bl_power && s->bl_intensity) {
        error_print_fmt("%s: LCD Backlight now at %u/63\n", "spitz_bl_update", s->bl_intensity);
    } else {
        error_print_fmt("%s: LCD Backlight now off\n", "spitz_bl_update");
    }
}

void spitz_bl_bit5(SpitzLcdtg* s, int, int level) {
    const uint32_t prev = s->bl_intensity;
    if (level) {
        // The line is inverted: high clears bit 5 and low sets it, which moves the level by 32.
        s->bl_intensity &= ~0x20u;
    } else {
        s->bl_intensity |= 0x20;
    }
    if (s->bl_power && prev != s->bl_intensity) {
        spitz_bl_update(s);
    }
}

void spitz_bl_power(SpitzLcdtg* s, int, int level) {
    s->bl_power = level != 0;
    spitz_bl_update(s);
}

// A word holds the register number above bit 4 and five bits of data below. 0x4a is register 2
// with data 10, so with bit 5 set the level becomes 32 + 10 = 42. Other registers are ignored and
// the reply is always 0.
uint32_t spitz_lcdtg_transfer(SpitzLcdtg* s, uint32_t value) {
    const uint32_t addr = value >> 5;
    value &= 0x1f;
    switch (addr) {
    case LCDTG_RESCTL:
        if (value) {
            error_print_fmt("%s: LCD in QVGA mode\n", "spitz_lcdtg_transfer");
        } else {
            error_print_fmt("%s: LCD in VGA mode\n", "spitz_lcdtg_transfer");
        }
        break;
    case LCDTG_DUTYCTRL:
        // Bit 5 is preserved because it belongs to the GPIO line, not to this register.
        s->bl_intensity = (s->bl_intensity & ~0x1fu) | value;
        if (s->bl_power) {
            spitz_bl_update(s);
        }
        break;
    default: break;
    }
    return 0;
}

void spitz_lcdtg_realize(SpitzLcdtg* s, Error**) {
    zdev_init_gpio_in_named(s, hook<spitz_bl_bit5>, "bl_bit5", 1);
    zdev_init_gpio_in_named(s, hook<spitz_bl_power>, "bl_power", 1);
    s->bl_power = 0;
    // Bit 5 starts set, which matches a low "bl_bit5" line.
    s->bl_intensity = 0x20;
}

constexpr VMStateField spitz_lcdtg_fields[] = {
    VMSTATE_PARENT(SpitzLcdtg, SSIPeripheral, vmstate_ssi_peripheral),
    VMSTATE(SpitzLcdtg, bl_intensity),
    VMSTATE(SpitzLcdtg, bl_power),
};
constexpr VMStateDescription vmstate_spitz_lcdtg_regs{
    .name = TYPE_SPITZ_LCDTG, .version_id = 1, .minimum_version_id = 1, .fields = spitz_lcdtg_fields};

void spitz_lcdtg_class_init(SSIPeripheralClass* k) {
    k->realize = hook<spitz_lcdtg_realize>;
    k->transfer = hook<spitz_lcdtg_transfer>;
    k->vmsd = &vmstate_spitz_lcdtg_regs;
}

const TypeRegistration<SpitzLcdtg, SSIPeripheralClass> spitz_lcdtg_type{{
    .name = TYPE_SPITZ_LCDTG,
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<spitz_lcdtg_class_init>,
}};

// ---- The SSP chip-select fan-out ----

constexpr char TYPE_CORGI_SSP[] = "corgi-ssp";

// Lets one SSP port serve three devices. Select line i, active low, guards bus i, so the order of
// the select lines has to match the order of the buses.
struct CorgiSspState : SSIPeripheral {
    SSIBus* bus[3] = {};
    // Nonzero while the bus is selected, the inverse of the line level. All start at 0, so no bus
    // is selected until a select line has been driven low.
    uint32_t enable[3] = {};
};

// The word goes to the first of the three buses whose chip select is low.
uint32_t corgi_ssp_transfer(CorgiSspState* s, uint32_t value) {
    for (int i = 0; i < 3; i++) {
        if (s->enable[i]) {
            return ssi_transfer(s->bus[i], value);
        }
    }
    // With no bus selected the word is dropped and the reply is 0.
    return 0;
}

void corgi_ssp_gpio_cs(CorgiSspState* s, int line, int level) {
    assert(line >= 0 && line < 3 && "line >= 0 && line < 3");
    s->enable[line] = !level;
}

void corgi_ssp_realize(CorgiSspState* s, Error**) {
    zdev_init_gpio_in(s, hook<corgi_ssp_gpio_cs>, 3);
    s->bus[0] = ssi_create_bus(s, "ssi0");
    s->bus[1] = ssi_create_bus(s, "ssi1");
    s->bus[2] = ssi_create_bus(s, "ssi2");
}

constexpr VMStateField corgi_ssp_fields[] = {
    VMSTATE_PARENT(CorgiSspState, SSIPeripheral, vmstate_ssi_peripheral),
    VMSTATE(CorgiSspState, enable),
};
constexpr VMStateDescription vmstate_corgi_ssp_regs{
    .name = TYPE_CORGI_SSP, .version_id = 2, .minimum_version_id = 2, .fields = corgi_ssp_fields};

void corgi_ssp_class_init(SSIPeripheralClass* k) {
    k->realize = hook<corgi_ssp_realize>;
    k->transfer = hook<corgi_ssp_transfer>;
    k->vmsd = &vmstate_corgi_ssp_regs;
}

const TypeRegistration<CorgiSspState, SSIPeripheralClass> corgi_ssp_type{{
    .name = TYPE_CORGI_SSP,
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<corgi_ssp_class_init>,
}};

// ---- Charger, LEDs and the battery temperature sensor ----

constexpr char TYPE_SPITZ_MISC_GPIO[] = "spitz-misc-gpio";

// Sink for the SCOOP outputs that have no device model of their own. Four of them are just
// reported, and the fifth switches the temperature reading fed to the converter.
struct SpitzMiscGpioState : SysBusDevice {
    IRQ* adc_value = nullptr;
};

// The lines are active low.
const char* off_on(int level) { return level ? "off" : "on"; }

void spitz_misc_charging(SpitzMiscGpioState*, int, int level) {
    error_print_fmt("%s: Charging %s.\n", "spitz_misc_charging", off_on(level));
}

void spitz_misc_discharging(SpitzMiscGpioState*, int, int level) {
    error_print_fmt("%s: Discharging %s.\n", "spitz_misc_discharging", off_on(level));
}

void spitz_misc_green_led(SpitzMiscGpioState*, int, int level) {
    error_print_fmt("%s: Green LED %s.\n", "spitz_misc_green_led", off_on(level));
}

void spitz_misc_orange_led(SpitzMiscGpioState*, int, int level) {
    error_print_fmt("%s: Orange LED %s.\n", "spitz_misc_orange_led", off_on(level));
}

// The sensor reads a fixed temperature while powered.
void spitz_adc_temp_on(SpitzMiscGpioState* s, int, int level) {
    constexpr int SPITZ_BATTERY_TEMP = 0xe0;
    // This line carries a value, not a level: the receiver gets 0xe0 or 0, so nothing between the
    // two may reduce it to 0 or 1.
    zova_set_irq(s->adc_value, level ? SPITZ_BATTERY_TEMP : 0);
}

void spitz_misc_gpio_init(SpitzMiscGpioState* s) {
    zdev_init_gpio_in_named(s, hook<spitz_misc_charging>, "charging", 1);
    zdev_init_gpio_in_named(s, hook<spitz_misc_discharging>, "discharging", 1);
    zdev_init_gpio_in_named(s, hook<spitz_misc_green_led>, "green-led", 1);
    zdev_init_gpio_in_named(s, hook<spitz_misc_orange_led>, "orange-led", 1);
    zdev_init_gpio_in_named(s, hook<spitz_adc_temp_on>, "adc-temp-on", 1);
    zdev_init_gpio_out_named(s, &s->adc_value, "adc-temp", 1);
}

const TypeRegistration<SpitzMiscGpioState> spitz_misc_gpio_type{{
    .name = TYPE_SPITZ_MISC_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<spitz_misc_gpio_init>,
}};

// ---- The board ----

constexpr char TYPE_SPITZ_MACHINE[] = "spitz-common";

// Selects the differences in spitz_common_init: the NAND chip id, the second SCOOP, the number of
// card sockets, the port expander and the microdrive's socket.
enum SpitzModel { spitz = 0, akita = 1, borzoi = 2, terrier = 3 };

// Per-model constants, filled in by the class init functions at the end and read by the shared
// spitz_common_init.
struct SpitzMachineClass : MachineClass {
    SpitzModel model = spitz;
    int arm_id = 0;
    ArmBootInfo spitz_binfo;
};

struct SpitzMachine : Machine {
    Pxa2xxPtr mpu;
    Device* mux = nullptr;
    Device* lcdtg = nullptr;
    Device* ads7846 = nullptr;
    Device* max1111 = nullptr;
    Device* scp0 = nullptr;
    // Stays null on the Akita, which has no second SCOOP; spitz_scoop_gpio_setup tests for that.
    Device* scp1 = nullptr;
    Device* misc_gpio = nullptr;
    MemoryRegion rom;
    ArmBootInfo binfo;
    // Level the next call of spitz_lcd_hsync_handler will put on the line.
    int hsync = 0;
};

constexpr ObjectCast<SpitzMachine> SPITZ_MACHINE{TYPE_SPITZ_MACHINE};

[[maybe_unused]] constexpr ClassCast<SpitzMachineClass> SPITZ_MACHINE_CLASS{TYPE_SPITZ_MACHINE};

constexpr ClassOf<SpitzMachineClass> SPITZ_MACHINE_GET_CLASS{TYPE_SPITZ_MACHINE};

constexpr hwaddr FLASH_BASE = 0x0c000000;
constexpr hwaddr SPITZ_SCP_BASE = 0x10800000;
constexpr hwaddr SPITZ_SCP2_BASE = 0x08800040;
// 64 MiB of RAM; the ROM below is 8 MiB.
constexpr uint32_t SPITZ_RAM = 0x04000000;
constexpr uint32_t SPITZ_ROM = 0x00800000;

// PXA270 GPIO lines of the board.
constexpr int spitz_gpio_key_sense[SPITZ_KEY_SENSE_NUM] = {12, 17, 91, 34, 36, 38, 39};
constexpr int spitz_gpio_key_strobe[SPITZ_KEY_STROBE_NUM] = {88, 23, 24, 25, 26, 27, 52, 103, 107, 108, 114};
// The order must match the columns of row 7 in spitz_keymap: the column number is the index into
// this array.
constexpr int spitz_gpio_extra_key[SPITZ_EXTRA_KEYS] = {13, 16, 95, 97, 96};  // AK_INT, SYNC, ON_KEY, SWA, SWB
constexpr int SPITZ_GPIO_SWB = 4;  // the extra key whose line is inverted unless the display is rotated
constexpr int SPITZ_GPIO_TP_INT = 11;
constexpr int SPITZ_GPIO_ADS7846_CS = 14;
constexpr int SPITZ_GPIO_MAX1111_CS = 20;
constexpr int SPITZ_GPIO_LCDCON_CS = 53;
constexpr int SPITZ_GPIO_SD_DETECT = 9;
constexpr int SPITZ_GPIO_SD_WP = 81;
constexpr int SPITZ_GPIO_BAT_COVER = 90;
constexpr int SPITZ_GPIO_ON_RESET = 89;
constexpr int SPITZ_GPIO_HSYNC = 22;
constexpr int SPITZ_GPIO_CF1_IRQ = 105;
constexpr int SPITZ_GPIO_CF1_CD = 94;
constexpr int SPITZ_GPIO_CF2_IRQ = 106;
constexpr int SPITZ_GPIO_CF2_CD = 93;
constexpr int SPITZ_GPIO_WM = 5;

// SCOOP outputs.
constexpr int SPITZ_SCP_LED_GREEN = 1;
constexpr int SPITZ_SCP_JK_B = 2;
constexpr int SPITZ_SCP_CHRG_ON = 3;
constexpr int SPITZ_SCP_LED_ORANGE = 7;
constexpr int SPITZ_SCP_ADC_TEMP_ON = 9;
constexpr int SPITZ_SCP2_BACKLIGHT_CONT = 7;
constexpr int SPITZ_SCP2_BACKLIGHT_ON = 8;

constexpr int CORGI_SSP_PORT = 2;
constexpr int MAX1111_BATT_TEMP = 2;  // the converter's input that the temperature sensor drives
// L and H stand for the level of the address line, not for the size of the address: a low line
// gives 0x1b, a high one 0x1a.
constexpr uint8_t SPITZ_WM_ADDRL = 0x1b;
constexpr uint8_t SPITZ_WM_ADDRH = 0x1a;
constexpr uint8_t AKITA_MAX_ADDR = 0x18;

// Wires the keyboard to the CPU's GPIO block in both directions: sense rows and extra keys go in
// as inputs, strobes come out as outputs.
void spitz_keyboard_register(Pxa2xxState* cpu) {
    Device* dev = sysbus_create_simple(TYPE_SPITZ_KEYBOARD, SYSBUS_UNMAPPED);
    SpitzKeyboardState* s = SPITZ_KEYBOARD(dev);

    for (int i = 0; i < SPITZ_KEY_SENSE_NUM; i++) {
        zdev_connect_gpio_out(dev, i, zdev_get_gpio_in(cpu->gpio, spitz_gpio_key_sense[i]));
    }
    for (int i = 0; i < SPITZ_EXTRA_KEYS; i++) {
        // Stored straight into the device, since the extra lines are not registered as GPIO
        // outputs of the keyboard. They are null until this loop has run.
        s->extra_key_lines[i] = zdev_get_gpio_in(cpu->gpio, spitz_gpio_extra_key[i]);
    }
    if (!graphic_rotate) {
        s->extra_key_lines[SPITZ_GPIO_SWB] = zova_irq_invert(s->extra_key_lines[SPITZ_GPIO_SWB]);
    }
    // Puts the extra keys in their released state. It must follow the inversion above: through the
    // inverter, lowering the SWB line drives its GPIO high.
    for (IRQ* line : s->extra_key_lines) {
        zova_irq_lower(line);
    }
    for (int i = 0; i < SPITZ_KEY_STROBE_NUM; i++) {
        zdev_connect_gpio_out(cpu->gpio, spitz_gpio_key_strobe[i], zdev_get_gpio_in(dev, i));
    }
}

// Every SSP slave sits behind the chip-select fan-out on the second port.
void spitz_ssp_attach(SpitzMachine* sms) {
    Pxa2xxState* cpu = sms->mpu.get();
    // Ports are numbered from 1 and the array from 0, so port 2 is ssp[1].
    sms->mux = ssi_create_peripheral(cpu->ssp[CORGI_SSP_PORT - 1], TYPE_CORGI_SSP);

    sms->lcdtg = ssi_create_peripheral(SSI_BUS(zdev_get_child_bus(sms->mux, "ssi0")), TYPE_SPITZ_LCDTG);

    sms->ads7846 = ssi_create_peripheral(SSI_BUS(zdev_get_child_bus(sms->mux, "ssi1")), "ads7846");
    zdev_connect_gpio_out(sms->ads7846, 0, zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_TP_INT));

    // Created in separate steps because the input values are properties, which have to be set
    // before the device is realized.
    sms->max1111 = zdev_new("max1111");
    zdev_prop_set_uint8(sms->max1111, "input1", 0xd0);  // battery voltage
    zdev_prop_set_uint8(sms->max1111, "input2", 0);     // battery temperature, until the sensor drives it
    zdev_prop_set_uint8(sms->max1111, "input3", 0x80);  // AC adapter
    ssi_realize_and_unref(sms->max1111, SSI_BUS(zdev_get_child_bus(sms->mux, "ssi2")), &error_fatal);

    // Mux input i selects bus "ssi" i, so these lines must follow the order in which the devices
    // were attached above: LCD timing generator, ads7846, max1111.
    zdev_connect_gpio_out(cpu->gpio, SPITZ_GPIO_LCDCON_CS, zdev_get_gpio_in(sms->mux, 0));
    zdev_connect_gpio_out(cpu->gpio, SPITZ_GPIO_ADS7846_CS, zdev_get_gpio_in(sms->mux, 1));
    zdev_connect_gpio_out(cpu->gpio, SPITZ_GPIO_MAX1111_CS, zdev_get_gpio_in(sms->mux, 2));
}

// Needs the max1111, the lcdtg and the SCOOPs to exist already, so spitz_common_init calls it
// after creating them.
void spitz_scoop_gpio_setup(SpitzMachine* sms) {
    sms->misc_gpio = sysbus_create_simple(TYPE_SPITZ_MISC_GPIO, SYSBUS_UNMAPPED);
    Device* misc = sms->misc_gpio;
    Device* scp0 = sms->scp0;

    zdev_connect_gpio_out(scp0, SPITZ_SCP_CHRG_ON, zdev_get_gpio_in_named(misc, "charging", 0));
    zdev_connect_gpio_out(scp0, SPITZ_SCP_JK_B, zdev_get_gpio_in_named(misc, "discharging", 0));
    zdev_connect_gpio_out(scp0, SPITZ_SCP_LED_GREEN, zdev_get_gpio_in_named(misc, "green-led", 0));
    zdev_connect_gpio_out(scp0, SPITZ_SCP_LED_ORANGE, zdev_get_gpio_in_named(misc, "orange-led", 0));
    zdev_connect_gpio_out(scp0, SPITZ_SCP_ADC_TEMP_ON, zdev_get_gpio_in_named(misc, "adc-temp-on", 0));
    zdev_connect_gpio_out_named(misc, "adc-temp", 0, zdev_get_gpio_in(sms->max1111, MAX1111_BATT_TEMP));

    // The backlight lines come from the second SCOOP, so on a board without it the two lcdtg
    // inputs stay unconnected.
    if (sms->scp1) {
        zdev_connect_gpio_out(sms->scp1, SPITZ_SCP2_BACKLIGHT_CONT, zdev_get_gpio_in_named(sms->lcdtg, "bl_bit5", 0));
        zdev_connect_gpio_out(sms->scp1, SPITZ_SCP2_BACKLIGHT_ON, zdev_get_gpio_in_named(sms->lcdtg, "bl_power", 0));
    }
}

// The horizontal sync line toggles at every frame and at every read of the GPIO levels, which is enough for the
// drivers that wait for an edge.
void spitz_lcd_hsync_handler(SpitzMachine* sms) {
    // The stored level goes out first and is flipped afterwards, so successive calls send 0, 1, 0,
    // 1 whatever triggers them.
    zova_set_irq(zdev_get_gpio_in(sms->mpu->gpio, SPITZ_GPIO_HSYNC), sms->hsync);
    sms->hsync ^= 1;
}

void spitz_gpio_setup(SpitzMachine* sms, int slots) {
    Pxa2xxState* cpu = sms->mpu.get();

    // The same line serves as read notifier and as vsync callback, so both advance one shared
    // toggle. The number and level passed in are ignored.
    IRQ* lcd_hsync = zova_allocate_irq([sms](int, int) { spitz_lcd_hsync_handler(sms); }, 0);
    pxa2xx_gpio_read_notifier(cpu->gpio, lcd_hsync);
    pxa2xx_lcdc_set_vsync_cb(cpu->lcd.get(), lcd_hsync);

    // MMC/SD host.
    pxa2xx_mmci_set_status_irqs(cpu->mmc, zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_SD_WP),
                                zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_SD_DETECT));

    // The battery cover is closed.
    zova_irq_raise(zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_BAT_COVER));

    IRQ* reset = zova_allocate_irq(
        [](int, int level) {
            // The reset is requested on a high level; driving the line low does nothing.
            if (level) {
                zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            }
        },
        0);
    zdev_connect_gpio_out(cpu->gpio, SPITZ_GPIO_ON_RESET, reset);

    // PCMCIA signals: card's IRQ and Card-Detect.
    pxa2xx_pcmcia_set_irq_cb(cpu->pcmcia[0], zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_CF1_IRQ),
                             zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_CF1_CD));
    // The Akita passes 1 here, which leaves the second socket's lines unconnected.
    if (slots >= 2) {
        pxa2xx_pcmcia_set_irq_cb(cpu->pcmcia[1], zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_CF2_IRQ),
                                 zdev_get_gpio_in(cpu->gpio, SPITZ_GPIO_CF2_CD));
    }
}

void spitz_i2c_setup(SpitzMachine* sms) {
    Pxa2xxState* cpu = sms->mpu.get();
    I2CBus* bus = pxa2xx_i2c_bus(cpu->i2c[0]);

    // Attach the codec, whose address pin the board drives from a GPIO line.
    I2CSlave* wm = i2c_slave_create_simple(bus, "wm8750", 0);
    // Starts at the address for a low line, in step with the callback below, which moves the codec
    // each time the guest drives the GPIO.
    i2c_slave_set_address(wm, SPITZ_WM_ADDRL);
    IRQ* address = zova_allocate_irq(
        [wm](int, int level) { i2c_slave_set_address(wm, level ? SPITZ_WM_ADDRH : SPITZ_WM_ADDRL); }, 0);
    zdev_connect_gpio_out(cpu->gpio, SPITZ_GPIO_WM, address);

    // Its samples go through the I2S port.
    cpu->i2s->to_codec = {wm8750_take_sample, wm};
    cpu->i2s->from_codec = {wm8750_give_sample, wm};
    wm8750_set_data_request_cb(wm, cpu->i2s->data_req);
}

void spitz_akita_i2c_setup(SpitzMachine* sms) {
    // The port expander that drives the Akita's keyboard, LEDs and power lines.
    i2c_slave_create_simple(pxa2xx_i2c_bus(sms->mpu->i2c[0]), "max7310", AKITA_MAX_ADDR);
}

// A hard disk, not a CD-ROM, on the first IDE drive goes into the socket as a microdrive.
void spitz_microdrive_attach(SpitzMachine* sms, int slot) {
    DriveInfo* dinfo = drive_get(IF_IDE, 0, 0);
    // Without a usable drive the socket is simply left empty.
    if (!dinfo || dinfo->media_cd) {
        return;
    }
    pcmcia_socket_attach(sms->mpu->pcmcia[slot], dscm1xxxx_create(dinfo));
}

// Builds any of the four models, in dependency order: the CPU comes first because the rest hangs
// off its GPIO, SSP, I2C and PCMCIA blocks, and the kernel is loaded once the hardware stands.
void spitz_common_init(Machine* machine) {
    SpitzMachineClass* smc = SPITZ_MACHINE_GET_CLASS(machine);
    SpitzMachine* sms = SPITZ_MACHINE(machine);
    const SpitzModel model = smc->model;
    MemoryRegion* sysmem = get_system_memory_root();

    // Set up the CPU; the RAM size is the board's, whatever the machine was given.
    sms->mpu = pxa270_init(sysmem, SPITZ_RAM, machine->cpu_type.c_str());
    Pxa2xxState* mpu = sms->mpu.get();

    // The ids are set between creation and realize, because realize is where the chip is set up
    // from them.
    Device* nand = zdev_new(TYPE_SL_NAND);
    zdev_prop_set_uint8(nand, "manf_id", 0xec);                          // Samsung
    zdev_prop_set_uint8(nand, "chip_id", model == spitz ? 0x73 : 0xf1);  // 16 MiB or 128 MiB
    sysbus_realize_and_unref(SYS_BUS_DEVICE(nand), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(nand), 0, FLASH_BASE);

    memory_region_init_rom_migratable(&sms->rom, nullptr, "spitz.rom", SPITZ_ROM, &error_fatal);
    memory_region_attach_subregion(sysmem, 0, &sms->rom);

    // Set up the keyboard, the SPI devices and the SCOOPs.
    spitz_keyboard_register(mpu);
    // Has to come before spitz_scoop_gpio_setup, which connects lines to the max1111 and lcdtg
    // made here.
    spitz_ssp_attach(sms);

    sms->scp0 = sysbus_create_simple(TYPE_SCOOP, SPITZ_SCP_BASE);
    if (model != akita) {
        sms->scp1 = sysbus_create_simple(TYPE_SCOOP, SPITZ_SCP2_BASE);
    }
    spitz_scoop_gpio_setup(sms);

    spitz_gpio_setup(sms, model == akita ? 1 : 2);

    spitz_i2c_setup(sms);
    if (model == akita) {
        spitz_akita_i2c_setup(sms);
    } else {
        // The microdrive is in the second socket on the Terrier, in the first on the others.
        spitz_microdrive_attach(sms, model == terrier ? 1 : 0);
    }

    sms->binfo.ram_size = SPITZ_RAM;
    sms->binfo.loader_start = 0xa0000000;
    // The number that tells the kernel which board it runs on; it comes from the class, so the
    // shared code needs no case per model.
    sms->binfo.board_id = smc->arm_id;
    arm_load_kernel(mpu->cpu, machine, &sms->binfo);
    // The block goes 0xa00 bytes above loader_start, inside the board's RAM.
    scoop_param_block_write(0xa0000a00);
}

void spitz_common_class_init(MachineClass* mc) {
    // A drive given without an interface becomes an IDE drive, which is the kind
    // spitz_microdrive_attach looks for.
    mc->block_default_type = IF_IDE;
    mc->ignore_memory_transaction_failures = true;
    mc->init = spitz_common_init;
}

// Abstract, so it cannot be chosen as a machine itself; it gives the four models their common
// state, class layout and init.
const TypeRegistration<SpitzMachine, SpitzMachineClass> spitz_common_type{{
    .name = TYPE_SPITZ_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<spitz_common_class_init>,
}};

// The model and board number are template arguments, fixed for each instantiation, while the texts
// are ordinary parameters.
template <SpitzModel Model, int ArmId>
void spitz_model_class_init(SpitzMachineClass* smc, const char* desc, const char* cpu_type) {
    smc->desc = desc;
    smc->default_cpu_type = cpu_type;
    smc->model = Model;
    smc->arm_id = ArmId;
}

void spitzpda_class_init(SpitzMachineClass* smc) {
    spitz_model_class_init<spitz, 0x2c9>(smc, "Sharp SL-C3000 (Spitz) PDA (PXA270)", ARM_CPU_TYPE_NAME("pxa270-c0"));
}

void akitapda_class_init(SpitzMachineClass* smc) {
    spitz_model_class_init<akita, 0x2e8>(smc, "Sharp SL-C1000 (Akita) PDA (PXA270)", ARM_CPU_TYPE_NAME("pxa270-c0"));
}

void borzoipda_class_init(SpitzMachineClass* smc) {
    spitz_model_class_init<borzoi, 0x33f>(smc, "Sharp SL-C3100 (Borzoi) PDA (PXA270)", ARM_CPU_TYPE_NAME("pxa270-c0"));
}

void terrierpda_class_init(SpitzMachineClass* smc) {
    // Shares board number 0x33f with the Borzoi, so code that has to tell the two apart must test
    // the model, as the choice of microdrive socket does. It is also the one model with the c5
    // CPU.
    spitz_model_class_init<terrier, 0x33f>(smc, "Sharp SL-C3200 (Terrier) PDA (PXA270)",
                                           ARM_CPU_TYPE_NAME("pxa270-c5"));
}

const TypeRegistration<> spitz_type{
    {.name = "spitz-machine", .parent = TYPE_SPITZ_MACHINE, .class_init = hook<spitzpda_class_init>}};
const TypeRegistration<> akita_type{
    {.name = "akita-machine", .parent = TYPE_SPITZ_MACHINE, .class_init = hook<akitapda_class_init>}};
const TypeRegistration<> borzoi_type{
    {.name = "borzoi-machine", .parent = TYPE_SPITZ_MACHINE, .class_init = hook<borzoipda_class_init>}};
const TypeRegistration<> terrier_type{
    {.name = "terrier-machine", .parent = TYPE_SPITZ_MACHINE, .class_init = hook<terrierpda_class_init>}};

}  // namespace
}  // namespace zova
