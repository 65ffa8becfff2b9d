// The PXA27x keypad interface: a matrix scanner of up to 8 x 8 keys that reports the count, the single pressed key
// and a bitmap of all of them. Host keys arrive as set-1 scancode bytes and a board's map places each on the
// matrix. The direct keys and rotary encoders are registers only.

#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/async/rcu.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"
#include "ui/input.h"

namespace zova {

struct PXA2xxKeypadState {
    ~PXA2xxKeypadState() { memory_region_release(&iomem); }

    MemoryRegion iomem;
    LegacyKbdEntry* kbd = nullptr;
    IRQ* irq = nullptr;
    std::span<const Keymap> map;
    int pressed_cnt = 0;
    int alt_code = 0;

    uint32_t kpc = 0;
    uint32_t kpdk = 0;
    uint32_t kprec = 0;
    uint32_t kpmk = 0;
    uint32_t kpas = 0;
    uint32_t kpasmkp[4] = {};
    uint32_t kpkdi = 0;
};

namespace {

enum Reg : hwaddr {
    KPC = 0x00,       // control
    KPDK = 0x08,      // direct key
    KPREC = 0x10,     // rotary encoder count
    KPMK = 0x18,      // matrix key
    KPAS = 0x20,      // automatic scan
    KPASMKP0 = 0x28,  // automatic scan, multiple keys pressed
    KPASMKP1 = 0x30,
    KPASMKP2 = 0x38,
    KPASMKP3 = 0x40,
    KPKDI = 0x48,  // key debounce interval
};

constexpr uint32_t KPC_AS = 1u << 30;
constexpr uint32_t KPC_ASACT = 1u << 29;
constexpr uint32_t KPC_MI = 1u << 22;
constexpr uint32_t KPC_ME = 1u << 12;
constexpr uint32_t KPC_MIE = 1u << 11;
constexpr uint32_t KPC_DI = 1u << 5;
constexpr uint32_t KPMK_MKP = 1u << 31;
constexpr uint32_t KPREC_OF1 = 1u << 31, KPREC_UF1 = 1u << 30, KPREC_OF0 = 1u << 15, KPREC_UF0 = 1u << 14;

// The position fields of KPAS: the one key held, found in the bitmap.
uint32_t pxa27x_single_key(const PXA2xxKeypadState* kp) {
    for (int i = 0; i < 4; i++) {
        for (int half = 0; half < 2; half++) {
            const uint32_t bits = (kp->kpasmkp[i] >> (16 * half)) & 0xff;
            if (bits) {
                const uint32_t row = uint32_t(__builtin_ctz(bits));
                const uint32_t col = uint32_t(2 * i + half);
                return (row << 4) | col;
            }
        }
    }
    return 0x87;  // row 8, column 7: the bitmap was empty
}

void pxa27x_keyboard_event(PXA2xxKeypadState* kp, int keycode) {
    if (keycode == 0xe0) {
        kp->alt_code = 1;
        return;
    }
    if (!(kp->kpc & KPC_ME)) {  // matrix disabled
        return;
    }

    const bool rel = keycode & 0x80;
    int code = keycode & 0x7f;
    if (kp->alt_code) {
        code |= 0x80;
        kp->alt_code = 0;
    }
    // A code past the end of the board's map is no key of the matrix.
    if (size_t(code) >= kp->map.size()) {
        return;
    }
    const int col = kp->map[size_t(code)].column;
    const int row = kp->map[size_t(code)].row;
    if (col == -1 || row == -1) {
        return;
    }

    const uint32_t bit = 1u << (row + 16 * (col % 2));
    uint32_t& word = kp->kpasmkp[col / 2];
    bool assert_irq = false;
    if (rel) {
        if (word & bit) {
            word &= ~bit;
            kp->pressed_cnt--;
            assert_irq = true;
        }
    } else if (!(word & bit)) {
        word |= bit;
        kp->pressed_cnt++;
        assert_irq = true;
    }

    kp->kpas = (uint32_t(kp->pressed_cnt & 0x1f) << 26) | 0xff;
    if (kp->pressed_cnt == 1) {
        kp->kpas &= ~0xffu;
        kp->kpas |= rel ? pxa27x_single_key(kp) : uint32_t(row << 4 | col);
    }

    if (!(kp->kpc & (KPC_AS | KPC_ASACT))) {
        assert_irq = false;
    }
    if (assert_irq && (kp->kpc & KPC_MIE)) {
        kp->kpc |= KPC_MI;
        zova_irq_raise(kp->irq);
    }
}

uint64_t pxa2xx_keypad_read(PXA2xxKeypadState* s, hwaddr offset, unsigned) {
    uint32_t tmp;
    switch (offset) {
    case KPC:
        tmp = s->kpc;
        if (tmp & KPC_MI) {
            s->kpc &= ~KPC_MI;
        }
        if (tmp & KPC_DI) {
            s->kpc &= ~KPC_DI;
        }
        zova_irq_lower(s->irq);
        return tmp;
    case KPDK: return s->kpdk;
    case KPREC:
        tmp = s->kprec;
        s->kprec &= ~(KPREC_OF1 | KPREC_UF1 | KPREC_OF0 | KPREC_UF0);
        return tmp;
    case KPMK:
        tmp = s->kpmk;
        s->kpmk &= ~KPMK_MKP;
        return tmp;
    case KPAS: return s->kpas;
    case KPASMKP0: return s->kpasmkp[0];
    case KPASMKP1: return s->kpasmkp[1];
    case KPASMKP2: return s->kpasmkp[2];
    case KPASMKP3: return s->kpasmkp[3];
    case KPKDI: return s->kpkdi;
    default: log_guest_error("pxa2xx_keypad_read: Bad read offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void pxa2xx_keypad_write(PXA2xxKeypadState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case KPC:
        s->kpc = value;
        // Automatic scan is a one-shot request: it reads back clear.
        s->kpc &= ~KPC_AS;
        break;
    case KPDK: s->kpdk = value; break;
    case KPREC: s->kprec = value; break;
    case KPMK: s->kpmk = value; break;
    case KPAS: s->kpas = value; break;
    case KPASMKP0: s->kpasmkp[0] = value; break;
    case KPASMKP1: s->kpasmkp[1] = value; break;
    case KPASMKP2: s->kpasmkp[2] = value; break;
    case KPASMKP3: s->kpasmkp[3] = value; break;
    case KPKDI: s->kpkdi = value; break;
    default: log_guest_error("pxa2xx_keypad_write: Bad write offset 0x%lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_keypad_ops{
    .read = hook<pxa2xx_keypad_read>,
    .write = hook<pxa2xx_keypad_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr VMStateField pxa2xx_keypad_fields[] = {
    VMSTATE(PXA2xxKeypadState, kpc),   VMSTATE(PXA2xxKeypadState, kpdk), VMSTATE(PXA2xxKeypadState, kprec),
    VMSTATE(PXA2xxKeypadState, kpmk),  VMSTATE(PXA2xxKeypadState, kpas), VMSTATE(PXA2xxKeypadState, kpasmkp),
    VMSTATE(PXA2xxKeypadState, kpkdi),
};
constexpr VMStateDescription vmstate_pxa2xx_keypad{
    .name = "pxa2xx_keypad", .version_id = 0, .minimum_version_id = 0, .fields = pxa2xx_keypad_fields};

}  // namespace

void PXA2xxKeypadDeleter::operator()(PXA2xxKeypadState* kp) const {
    zova_legacy_kbd_handler_remove(kp->kbd);
    vmstate_deregister(nullptr, &vmstate_pxa2xx_keypad, kp);
    memory_region_del_subregion(kp->iomem.container, &kp->iomem);
    rcu_delete(kp);  // the flat views of a moment ago may still lead to it; the destructor releases the region
}

PXA2xxKeypadPtr pxa27x_keypad_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq) {
    PXA2xxKeypadPtr s(new PXA2xxKeypadState);
    s->irq = irq;
    memory_region_init_with_ops(&s->iomem, nullptr, &pxa2xx_keypad_ops, s.get(), "pxa2xx-keypad", 0x00100000);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    vmstate_register(nullptr, 0, &vmstate_pxa2xx_keypad, s.get());
    return s;
}

void pxa27x_register_keypad(PXA2xxKeypadState* kp, const Keymap* map, int size) {
    if (!map || size < 0x80) {
        error_print_fmt("%s - No PXA keypad map defined\n", "pxa27x_register_keypad");
        exit(-1);
    }
    kp->map = std::span<const Keymap>(map, size_t(size));
    zova_legacy_kbd_handler_remove(kp->kbd);
    kp->kbd = zova_legacy_kbd_handler_add({pxa27x_keyboard_event, kp});
}

}  // namespace zova
