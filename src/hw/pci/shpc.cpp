// The standard hot-plug controller: its register set, the commands that power and enable slots, its interrupt,
// and the plug and unplug steps of the bridge's secondary bus. Slot i holds device i + 1 of that bus.

#include "hw/pci/shpc.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/range.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "machine/device/bus.h"

namespace zova {
namespace {

// The register set.
enum ShpcReg : unsigned {
    // Byte offsets from the start of the register set. The guest reaches them through the memory
    // BAR or through the dword window in configuration space, and both paths end in shpc_read and
    // shpc_write. The slot registers follow from SHPC_SLOT_REG_BASE.
    SHPC_BASE_OFFSET = 0x00,
    SHPC_SLOTS_33 = 0x04,
    SHPC_SLOTS_66 = 0x08,
    SHPC_NSLOTS = 0x0c,
    SHPC_FIRST_DEV = 0x0d,
    SHPC_PHYS_SLOT = 0x0e,
    SHPC_SEC_BUS = 0x10,
    SHPC_MSI_CTL = 0x12,
    SHPC_PROG_IFC = 0x13,
    SHPC_CMD_CODE = 0x14,
    SHPC_CMD_TRGT = 0x15,
    SHPC_CMD_STATUS = 0x16,
    SHPC_INT_LOCATOR = 0x18,
    SHPC_SERR_LOCATOR = 0x1c,
    SHPC_SERR_INT = 0x20,
};

constexpr uint16_t SHPC_PHYS_NUM_UP = 0x2000;
constexpr uint16_t SHPC_PHYS_MRL = 0x4000;
constexpr uint16_t SHPC_PHYS_BUTTON = 0x8000;
constexpr uint8_t SHPC_PROG_IFC_1_0 = 0x1;
// Five bits, 0 to 31. Slots are numbered from 1 in commands, so 31 reaches the last of the
// SHPC_MAX_SLOTS slots and 0 names none.
constexpr uint8_t SHPC_CMD_TRGT_MAX = 0x1f;

constexpr uint16_t SHPC_CMD_STATUS_BUSY = 0x1;
constexpr uint16_t SHPC_CMD_STATUS_MRL_OPEN = 0x2;
constexpr uint16_t SHPC_CMD_STATUS_INVALID_CMD = 0x4;
constexpr uint16_t SHPC_CMD_STATUS_INVALID_MODE = 0x8;

constexpr uint32_t SHPC_INT_COMMAND = 0x1;
constexpr uint32_t SHPC_SERR_INT_MASK_ALL = 0xf;
// A set bit here disables: SHPC_INT_DIS silences the whole controller, SHPC_CMD_INT_DIS only the
// command-completed cause.
constexpr uint32_t SHPC_INT_DIS = 0x1;
constexpr uint32_t SHPC_CMD_INT_DIS = 0x4;
constexpr uint32_t SHPC_CMD_DETECTED = 0x10000;
constexpr uint32_t SHPC_ARB_DETECTED = 0x20000;

// The registers of slot i, after SHPC_SLOT_REG_BASE + 4 * i.
constexpr unsigned SHPC_SLOT_STATUS = 0;
// The status word takes bytes 0 and 1 of a slot's four, the latch byte 2 and the disable bits byte
// 3.
constexpr unsigned SHPC_SLOT_EVENT_LATCH = 2;
constexpr unsigned SHPC_SLOT_EVENT_SERR_INT_DIS = 3;

constexpr uint16_t SHPC_SLOT_STATE_MASK = 0x03;
constexpr uint16_t SHPC_SLOT_PWR_LED_MASK = 0x0c;
constexpr uint16_t SHPC_SLOT_ATTN_LED_MASK = 0x30;
constexpr uint16_t SHPC_SLOT_STATUS_MRL_OPEN = 0x100;
constexpr uint16_t SHPC_SLOT_STATUS_66 = 0x200;
constexpr uint16_t SHPC_SLOT_STATUS_PRSNT_MASK = 0xc00;

constexpr uint8_t SHPC_SLOT_EVENT_PRESENCE = 0x01;
constexpr uint8_t SHPC_SLOT_EVENT_ISOLATED_FAULT = 0x02;
constexpr uint8_t SHPC_SLOT_EVENT_BUTTON = 0x04;
constexpr uint8_t SHPC_SLOT_EVENT_MRL = 0x08;
constexpr uint8_t SHPC_SLOT_EVENT_CONNECTED_FAULT = 0x10;
constexpr uint8_t SHPC_SLOT_EVENT_MRL_SERR_DIS = 0x20;
constexpr uint8_t SHPC_SLOT_EVENT_CONNECTED_FAULT_SERR_DIS = 0x40;
// These five causes make up 0x1f. They can be latched, and the same bit positions in the disable
// byte mask them.
constexpr uint8_t SHPC_SLOT_EVENTS = SHPC_SLOT_EVENT_PRESENCE | SHPC_SLOT_EVENT_ISOLATED_FAULT |
                                     SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_CONNECTED_FAULT;
// The disable byte has two more bits than the latch, for system errors, which gives 0x7f.
constexpr uint8_t SHPC_SLOT_EVENT_MASKS =
    SHPC_SLOT_EVENTS | SHPC_SLOT_EVENT_MRL_SERR_DIS | SHPC_SLOT_EVENT_CONNECTED_FAULT_SERR_DIS;

// Slot states, LED states and presence values as the fields hold them.
enum : uint8_t { SHPC_STATE_NO = 0, SHPC_STATE_PWRONLY = 1, SHPC_STATE_ENABLED = 2, SHPC_STATE_DISABLED = 3 };
// SHPC_LED_NO and SHPC_STATE_NO mean "leave as it is" in a command, which is why shpc_slot_command
// skips an LED whose value is 0.
enum : uint8_t { SHPC_LED_NO = 0, SHPC_LED_ON = 1, SHPC_LED_BLINK = 2, SHPC_LED_OFF = 3 };
enum : uint8_t { SHPC_PRSNT_7_5W = 0, SHPC_PRSNT_25W = 1, SHPC_PRSNT_15W = 2, SHPC_PRSNT_EMPTY = 3 };

// Commands.
constexpr uint8_t SHPC_CMD_SLOT_MAX = 0x3f;
// The speed is in the low three bits, so 0x40 to 0x47 ask for speeds 0 to 7.
constexpr uint8_t SHPC_CMD_BUS_SPEED_FIRST = 0x40;
constexpr uint8_t SHPC_CMD_BUS_SPEED_LAST = 0x47;
constexpr uint8_t SHPC_CMD_POWER_ONLY_ALL = 0x48;
constexpr uint8_t SHPC_CMD_ENABLE_ALL = 0x49;
constexpr uint8_t SHPC_SEC_BUS_33 = 0;
constexpr uint16_t SHPC_SEC_BUS_MASK = 0x7;

constexpr uint8_t PCI_CAP_ID_SHPC = 0x0c;
constexpr uint8_t SHPC_CAP_LENGTH = 8;
constexpr unsigned SHPC_CAP_DWORD_SELECT = 2;
constexpr unsigned SHPC_CAP_CSP = 3;
constexpr unsigned SHPC_CAP_DWORD_DATA = 4;

ZOVA_TRACE_EVENT(shpc_command, "slot %d state %u power %u attention %u");

// Slot 0 is at 0x24 and slot 30, the last, at 0x9c, which ends exactly at SHPC_SIZEOF (0xa0).
unsigned slot_reg(int slot) { return SHPC_SLOT_REG_BASE + 4 * unsigned(slot); }

SHPCDevice* shpc_of(PCIDevice* d) { return d->shpc.get(); }

uint16_t slot_status(SHPCDevice* shpc, int slot) {
    return pci_get_word(&shpc->config[slot_reg(slot) + SHPC_SLOT_STATUS]);
}

// A field of a slot's status word, by its mask.
uint8_t shpc_get_status(SHPCDevice* shpc, int slot, uint16_t mask) {
    return uint8_t((slot_status(shpc, slot) & mask) >> std::countr_zero(mask));
}

// Takes the value unshifted and moves it to the lowest bit of the mask. SHPC_PRSNT_EMPTY (3) with
// mask 0xc00 is shifted by 10 and sets 0xc00; the other fields keep their bits. It writes the
// register directly, past wmask, since the guest may not change the status itself.
void shpc_set_status(SHPCDevice* shpc, int slot, uint8_t value, uint16_t mask) {
    uint8_t* status = &shpc->config[slot_reg(slot) + SHPC_SLOT_STATUS];
    pci_set_word(status, uint16_t((pci_get_word(status) & ~mask) | ((value << std::countr_zero(mask)) & mask)));
}

// Returns a reference, so that callers can or events in. The guest clears them by writing ones,
// and whoever latches an event relies on a later shpc_interrupt_update to signal it.
uint8_t& event_latch(SHPCDevice* shpc, int slot) { return shpc->config[slot_reg(slot) + SHPC_SLOT_EVENT_LATCH]; }

// Works out the interrupt afresh from the registers instead of tracking single events, so it may
// be called after any change. It must be called once the latches, disable bits or command status
// have changed, or the locator and the interrupt go stale.
void shpc_interrupt_update(PCIDevice* d) {
    SHPCDevice* shpc = shpc_of(d);
    uint32_t locator = 0;
    for (int slot = 0; slot < shpc->nslots; ++slot) {
        const unsigned reg = slot_reg(slot);
        const uint8_t event = shpc->config[reg + SHPC_SLOT_EVENT_LATCH];
        const uint8_t disable = shpc->config[reg + SHPC_SLOT_EVENT_SERR_INT_DIS];
        if (event & ~disable & SHPC_SLOT_EVENTS) {
            // Bit 0 of the locator belongs to command completion, so slot 0 reports in bit 1 and
            // slot 30 in bit 31.
            locator |= 1u << (slot + 1);
        }
    }
    const uint32_t serr_int = pci_get_long(&shpc->config[SHPC_SERR_INT]);
    if ((serr_int & SHPC_CMD_DETECTED) && !(serr_int & SHPC_CMD_INT_DIS)) {
        locator |= SHPC_INT_COMMAND;
    }
    pci_set_long(&shpc->config[SHPC_INT_LOCATOR], locator);
    // The global disable bit holds back the interrupt but not the locator, which the guest can
    // still poll.
    const int level = (!(serr_int & SHPC_INT_DIS) && locator) ? 1 : 0;
    // An MSI is a message and not a level, so an unchanged condition must not send another.
    // msi_requested holds the condition as of the previous call for this comparison.
    if (msi_enabled(d) && shpc->msi_requested != level) {
        msi_notify(d, 0);
    } else {
        pci_set_irq(d, level);
    }
    shpc->msi_requested = level;
}

// Only 33 MHz is accepted. Command 0x40 gives speed 0 and succeeds; 0x41 to 0x47 leave the bus
// register alone and report an invalid mode.
void shpc_set_sec_bus_speed(SHPCDevice* shpc, uint8_t speed) {
    if (speed != SHPC_SEC_BUS_33) {
        pci_word_test_and_set_mask(&shpc->config[SHPC_CMD_STATUS], SHPC_CMD_STATUS_INVALID_MODE);
        return;
    }
    uint8_t* bus = &shpc->config[SHPC_SEC_BUS];
    pci_set_word(bus, uint16_t((pci_get_word(bus) & ~SHPC_SEC_BUS_MASK) | speed));
}

void shpc_invalid_command(SHPCDevice* shpc) {
    pci_word_test_and_set_mask(&shpc->config[SHPC_CMD_STATUS], SHPC_CMD_STATUS_INVALID_CMD);
}

// Removes what the guest has switched off. A function whose handler refuses stays, and so does its slot's
// presence; the guest sees a slot that is disabled but not empty.
void shpc_free_devices_in_slot(SHPCDevice* shpc, int slot) {
    // Slot 0 covers device 1, so its eight functions are devfn 8 to 15.
    const int devfn_first = PCI_DEVFN(slot + 1, 0);
    bool kept = false;
    for (int devfn = devfn_first; devfn < devfn_first + 8; ++devfn) {
        if (PCIDevice* affected = shpc->sec_bus->devices[devfn]) {
            // The compound assignment always makes the call, so one function that refuses does not
            // keep the others from being removed.
            kept |= !pci_hotplug_remove_function(affected, "standard hotplug controller");
        }
    }
    if (kept) {
        return;
    }
    // An open latch together with an empty slot is what shpc_device_plug_cb later takes as room
    // for a new device. The caller must update the interrupt for the two events latched below.
    shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
    shpc_set_status(shpc, slot, SHPC_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
    event_latch(shpc, slot) |= SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE;
}

// Carries out one slot command, also on behalf of the commands for all slots. Target and state are
// checked before anything is written, so a refused command leaves the slot as it was. A value of 0
// for the state or an LED changes nothing.
void shpc_slot_command(SHPCDevice* shpc, uint8_t target, uint8_t state, uint8_t power, uint8_t attn) {
    const int slot = int(target) - 1;
    // Target 0 would give slot -1 and index the registers before the first slot, so it is refused
    // along with targets beyond the last slot.
    if (!target || slot >= shpc->nslots) {
        shpc_invalid_command(shpc);
        return;
    }
    trace_shpc_command(slot, state, power, attn);
    const uint8_t old_state = shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    // An enabled slot cannot step back to power only; it has to be disabled first.
    if (old_state == SHPC_STATE_ENABLED && state == SHPC_STATE_PWRONLY) {
        shpc_invalid_command(shpc);
        return;
    }
    // The LEDs are written before the state, because the removal check below reads the power LED
    // as this same command leaves it.
    if (power != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, power, SHPC_SLOT_PWR_LED_MASK);
    }
    if (attn != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, attn, SHPC_SLOT_ATTN_LED_MASK);
    }
    // Power only and enabled can be entered only from disabled. Other combinations, such as
    // enabled to enabled, fall through without an error and have changed at most the LEDs.
    if ((old_state == SHPC_STATE_DISABLED && (state == SHPC_STATE_PWRONLY || state == SHPC_STATE_ENABLED))) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
    } else if ((old_state == SHPC_STATE_ENABLED || old_state == SHPC_STATE_PWRONLY) && state == SHPC_STATE_DISABLED) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
        // Disabling alone does not remove anything. The functions go only when the power LED is
        // off as well, the sign that the guest has finished with the slot.
        if (shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK) == SHPC_LED_OFF) {
            shpc_free_devices_in_slot(shpc, slot);
        }
    }
}

// Runs the command in the code and target registers to its end, within the guest's write. Errors
// show in the status register, while completion is recorded for failed commands too, so a guest
// waiting for it does not hang.
void shpc_command(SHPCDevice* shpc) {
    const uint8_t code = shpc->config[SHPC_CMD_CODE];
    // Results of the previous command go first, so that what is set afterwards belongs to this
    // one.
    pci_word_test_and_clear_mask(&shpc->config[SHPC_CMD_STATUS], SHPC_CMD_STATUS_BUSY | SHPC_CMD_STATUS_MRL_OPEN |
                                                                     SHPC_CMD_STATUS_INVALID_CMD |
                                                                     SHPC_CMD_STATUS_INVALID_MODE);
    if (code <= SHPC_CMD_SLOT_MAX) {
        const uint8_t target = shpc->config[SHPC_CMD_TRGT] & SHPC_CMD_TRGT_MAX;
        // Bits 0-1 are the state, 2-3 the power LED and 4-5 the attention LED. Code 0x36 is state
        // 2 (enabled), power 1 (on) and attention 3 (off). The last shift needs no mask, as the
        // code is at most 0x3f here.
        shpc_slot_command(shpc, target, code & 3, (code >> 2) & 3, code >> 4);
    } else if (code >= SHPC_CMD_BUS_SPEED_FIRST && code <= SHPC_CMD_BUS_SPEED_LAST) {
        shpc_set_sec_bus_speed(shpc, code & 7);
    } else if (code == SHPC_CMD_POWER_ONLY_ALL || code == SHPC_CMD_ENABLE_ALL) {
        // The commands for all slots are refused as a whole if a single slot is enabled, so this
        // is settled before any slot is touched.
        bool any_enabled = false;
        for (int slot = 0; slot < shpc->nslots; ++slot) {
            any_enabled |= shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK) == SHPC_STATE_ENABLED;
        }
        if (any_enabled) {
            shpc_invalid_command(shpc);
        } else {
            const uint8_t state = code == SHPC_CMD_POWER_ONLY_ALL ? SHPC_STATE_PWRONLY : SHPC_STATE_ENABLED;
            for (int slot = 0; slot < shpc->nslots; ++slot) {
                if (!shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
                    shpc_slot_command(shpc, uint8_t(slot + 1), state, SHPC_LED_ON, SHPC_LED_NO);
                } else {
                    // An open latch means nothing to power, so the state stays as it is and only
                    // the power LED is turned off.
                    shpc_slot_command(shpc, uint8_t(slot + 1), SHPC_STATE_NO, SHPC_LED_OFF, SHPC_LED_NO);
                }
            }
        }
    } else {
        log_guest_error("shpc: invalid command 0x%x\n", code);
        shpc_invalid_command(shpc);
    }
    // Only recorded here; shpc_write raises the interrupt once the command is done.
    pci_long_test_and_set_mask(&shpc->config[SHPC_SERR_INT], SHPC_CMD_DETECTED);
}

// Builds the value with the lowest address in the lowest byte, whatever the host's byte order.
// Reads past the end give 0, and one that straddles it is cut short: four bytes at 0x9e return
// two, with zeros above.
uint64_t shpc_read(PCIDevice* d, hwaddr addr, unsigned len) {
    SHPCDevice* shpc = shpc_of(d);
    if (addr >= SHPC_SIZEOF) {
        return 0;
    }
    len = std::min<unsigned>(len, unsigned(SHPC_SIZEOF - addr));
    uint64_t value = 0;
    for (unsigned i = 0; i < len; ++i) {
        value |= uint64_t(shpc->config[addr + i]) << (i * 8);
    }
    return value;
}

// All guest writes come through here, from the BAR and from the configuration window. The masks
// decide bit by bit what changes: wmask bits take the new value, w1cmask bits are cleared where a
// one is written, and the rest are read-only. Commands run after all bytes are stored, and the
// interrupt is worked out last.
void shpc_write(PCIDevice* d, hwaddr addr, uint64_t value, unsigned len) {
    SHPCDevice* shpc = shpc_of(d);
    if (addr >= SHPC_SIZEOF) {
        return;
    }
    len = std::min<unsigned>(len, unsigned(SHPC_SIZEOF - addr));
    for (unsigned i = 0; i < len; ++i, value >>= 8) {
        const unsigned a = unsigned(addr) + i;
        const uint8_t wmask = shpc->wmask[a];
        const uint8_t w1cmask = shpc->w1cmask[a];
        // A bit in both masks would be stored and then cleared by the same one, so it could never
        // be set.
        assert(!(wmask & w1cmask));
        shpc->config[a] = uint8_t((shpc->config[a] & ~wmask) | (value & wmask));
        shpc->config[a] &= uint8_t(~(value & w1cmask));
    }
    // Code and target are neighbouring bytes, and a write that touches either runs a command. A
    // two-byte write at 0x14 sets both and runs just one.
    if (ranges_overlap(addr, len, SHPC_CMD_CODE, 2)) {
        shpc_command(shpc);
    }
    shpc_interrupt_update(d);
}

constexpr MemoryRegionOps shpc_mmio_ops{
    .read = hook<shpc_read>,
    .write = hook<shpc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Copies the selected register dword into the window, as configuration reads return stored bytes
// and do not call in here. A selector past the register set, from 40 on (byte 160), shows 0.
void shpc_cap_update_dword(PCIDevice* d) {
    SHPCDevice* shpc = shpc_of(d);
    const unsigned word = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
    pci_set_long(&d->config[shpc->cap + SHPC_CAP_DWORD_DATA], uint32_t(shpc_read(d, word * 4, 4)));
}

// Needs d->shpc to exist already, since it stores the capability's offset there. The data dword
// starts as zero and is filled by shpc_init once the registers have values.
int shpc_cap_add_config(PCIDevice* d, Error** errp) {
    const int offset = pci_add_capability(d, PCI_CAP_ID_SHPC, 0, SHPC_CAP_LENGTH, errp);
    if (offset < 0) {
        return offset;
    }
    uint8_t* config = &d->config[offset];
    config[SHPC_CAP_DWORD_SELECT] = 0;
    config[SHPC_CAP_CSP] = 0;
    pci_set_long(config + SHPC_CAP_DWORD_DATA, 0);
    d->shpc->cap = offset;
    // The selector and the data dword are made writable, so the bridge's own handling stores what
    // the guest wrote and shpc_cap_write_config can act on it.
    d->wmask[offset + SHPC_CAP_DWORD_SELECT] = 0xff;
    pci_set_long(&d->wmask[offset + SHPC_CAP_DWORD_DATA], 0xffffffff);
    return 0;
}

// The slot of a function on the secondary bus, or -1 with `errp` set.
int shpc_device_plug_common(PCIDevice* affected, SHPCDevice* shpc, Error** errp) {
    const int pci_slot = PCI_SLOT(affected->devfn);
    // Devfn 0x1a is device 3, function 2, and so belongs to slot 2. Device 0 has no slot and is
    // refused.
    const int slot = pci_slot - 1;
    if (!pci_slot || slot >= shpc->nslots) {
        error_set_msg(errp,
                      "Unsupported PCI slot %d for standard hotplug controller. Valid slots are between %d and %d.",
                      pci_slot, 1, shpc->nslots);
        return -1;
    }
    return slot;
}

// A short read fails with -EINVAL. Otherwise the interrupt is derived from the loaded registers.
int shpc_get(ZOVAFile* f, PCIDevice* d) {
    SHPCDevice* shpc = shpc_of(d);
    if (zova_file_get_buffer(f, std::span<uint8_t>(shpc->config.data(), SHPC_SIZEOF)) != SHPC_SIZEOF) {
        return -EINVAL;
    }
    // Clearing the remembered condition makes a pending interrupt count as new, so it is signalled
    // again after the load.
    shpc->msi_requested = 0;
    shpc_interrupt_update(d);
    return 0;
}

// Saves just the raw register bytes. The masks are left out because shpc_init sets them to fixed
// values, and SHPC_SIZEOF sets the length, so a change to SHPC_MAX_SLOTS changes the saved format.
int shpc_put(ZOVAFile* f, PCIDevice* d) {
    zova_file_put_buffer(f, std::span<const uint8_t>(shpc_of(d)->config.data(), SHPC_SIZEOF));
    return 0;
}

}  // namespace

// Rebuilds the registers from what is on the secondary bus now. shpc_init calls it too, so the
// bus, the slot count and the size of the register array must be set before.
void shpc_reset(PCIDevice* d) {
    SHPCDevice* shpc = shpc_of(d);
    const int nslots = shpc->nslots;
    std::ranges::fill(shpc->config, 0);
    pci_set_byte(&shpc->config[SHPC_NSLOTS], uint8_t(nslots));
    pci_set_long(&shpc->config[SHPC_SLOTS_33], uint32_t(nslots));
    pci_set_long(&shpc->config[SHPC_SLOTS_66], 0);
    pci_set_byte(&shpc->config[SHPC_FIRST_DEV], 1);
    // Physical numbers start at 1 and count upwards, in step with the device numbers from
    // SHPC_FIRST_DEV.
    pci_set_word(&shpc->config[SHPC_PHYS_SLOT], 1 | SHPC_PHYS_NUM_UP | SHPC_PHYS_MRL | SHPC_PHYS_BUTTON);
    // All interrupts start disabled, here and per slot below, so the update at the end finds
    // nothing to raise until the guest enables some.
    pci_set_long(&shpc->config[SHPC_SERR_INT], SHPC_SERR_INT_MASK_ALL);
    pci_set_byte(&shpc->config[SHPC_PROG_IFC], SHPC_PROG_IFC_1_0);
    pci_set_word(&shpc->config[SHPC_SEC_BUS], SHPC_SEC_BUS_33);
    for (int slot = 0; slot < nslots; ++slot) {
        shpc->config[slot_reg(slot) + SHPC_SLOT_EVENT_SERR_INT_DIS] = SHPC_SLOT_EVENT_MASKS;
        // Only function 0 is looked at, which a PCI device must have. An occupied slot comes up
        // enabled with its LED on, so its device works without any command from the guest.
        if (shpc->sec_bus->devices[PCI_DEVFN(slot + 1, 0)]) {
            shpc_set_status(shpc, slot, SHPC_STATE_ENABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, slot, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, slot, SHPC_LED_ON, SHPC_SLOT_PWR_LED_MASK);
        } else {
            shpc_set_status(shpc, slot, SHPC_STATE_DISABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, slot, SHPC_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, slot, SHPC_LED_OFF, SHPC_SLOT_PWR_LED_MASK);
        }
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    }
    shpc_set_sec_bus_speed(shpc, SHPC_SEC_BUS_33);
    shpc->msi_requested = 0;
    shpc_interrupt_update(d);
}

// The capability comes first because it is the one step that can fail, and dropping d->shpc is
// then enough to undo everything. Afterwards the registers get their values, the masks open them
// to the guest, and the region and the hot-plug handler make the controller reachable.
int shpc_init(PCIDevice* d, PCIBus* sec_bus, MemoryRegion* bar, unsigned offset, Error** errp) {
    d->shpc = std::make_unique<SHPCDevice>();
    SHPCDevice* shpc = d->shpc.get();
    shpc->sec_bus = sec_bus;
    const int ret = shpc_cap_add_config(d, errp);
    if (ret) {
        d->shpc.reset();
        return ret;
    }
    shpc->nslots = SHPC_MAX_SLOTS;
    shpc->config.assign(SHPC_SIZEOF, 0);
    shpc->cmask.assign(SHPC_SIZEOF, 0);
    shpc->wmask.assign(SHPC_SIZEOF, 0);
    shpc->w1cmask.assign(SHPC_SIZEOF, 0);
    shpc_reset(d);
    // Written after shpc_reset, which zeroes the whole array, and before the window is first
    // filled, whose selector 0 shows this very register.
    pci_set_long(&shpc->config[SHPC_BASE_OFFSET], offset);
    pci_set_byte(&shpc->wmask[SHPC_CMD_CODE], 0xff);
    pci_set_byte(&shpc->wmask[SHPC_CMD_TRGT], SHPC_CMD_TRGT_MAX);
    pci_long_test_and_set_mask(&shpc->wmask[SHPC_SERR_INT], SHPC_SERR_INT_MASK_ALL);
    // The two detected bits, 16 and 17, are cleared by writing ones, while the four disable bits
    // below them are plain writable. They share a dword but no bit, as shpc_write asserts.
    pci_long_test_and_set_mask(&shpc->w1cmask[SHPC_SERR_INT], SHPC_CMD_DETECTED | SHPC_ARB_DETECTED);
    for (int slot = 0; slot < shpc->nslots; ++slot) {
        shpc->wmask[slot_reg(slot) + SHPC_SLOT_EVENT_SERR_INT_DIS] = SHPC_SLOT_EVENT_MASKS;
        shpc->w1cmask[slot_reg(slot) + SHPC_SLOT_EVENT_LATCH] = SHPC_SLOT_EVENTS;
    }
    memory_region_init_with_ops(&shpc->mmio, d, &shpc_mmio_ops, d, "shpc-mmio", SHPC_SIZEOF);
    // Brings the configuration window in line with the registers, which were still empty when the
    // capability was added.
    shpc_cap_update_dword(d);
    memory_region_attach_subregion(bar, offset, &shpc->mmio);
    zbus_set_hotplug_handler(sec_bus, d);
    d->cap_present |= ZOVA_PCI_SHPC;
    return 0;
}

// BAR sizes are powers of two, so the 160 bytes of registers need 256.
uint64_t shpc_bar_size(PCIDevice*) { return std::bit_ceil(uint64_t{SHPC_SIZEOF}); }

// Takes the registers out of the BAR but leaves the SHPCDevice allocated. It reads d->shpc, so it
// has to run before shpc_free.
void shpc_cleanup(PCIDevice* d, MemoryRegion* bar) {
    d->cap_present &= ~ZOVA_PCI_SHPC;
    memory_region_del_subregion(bar, &d->shpc->mmio);
    object_unparent(&d->shpc->mmio);
}

// Drops the registers and masks along with the region object, which must already be out of the
// BAR.
void shpc_free(PCIDevice* d) { d->shpc.reset(); }

// Acts on bytes that the bridge has already stored in configuration space, which is why the value
// argument is not used. With selector 5, for example, a write to the data dword lands at register
// 0x14 and runs a command.
void shpc_cap_write_config(PCIDevice* d, uint32_t addr, uint32_t, int len) {
    SHPCDevice* shpc = shpc_of(d);
    if (!ranges_overlap(addr, unsigned(len), unsigned(shpc->cap), SHPC_CAP_LENGTH)) {
        return;
    }
    if (ranges_overlap(addr, unsigned(len), unsigned(shpc->cap) + SHPC_CAP_DWORD_DATA, 4)) {
        const unsigned word = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
        shpc_write(d, word * 4, pci_get_long(&d->config[shpc->cap + SHPC_CAP_DWORD_DATA]), 4);
    }
    // Needed after either kind of write: a new selector shows another dword, and a data write may
    // have met read-only or write-one-to-clear bits, so the register can differ from what the
    // guest wrote.
    shpc_cap_update_dword(d);
}

// Puts a new function into its slot's registers. The slot state stays as it is, because powering
// and enabling are for the guest to command once it has seen the events. A function outside the
// slots leaves the registers unchanged.
void shpc_device_plug_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    PCIDevice* d = PCI_DEVICE(hotplug_dev);
    SHPCDevice* shpc = shpc_of(d);
    const int slot = shpc_device_plug_common(PCI_DEVICE(dev), shpc, errp);
    if (slot < 0) {
        return;
    }
    if (!dev->hotplugged) {
        // Present from the start: nothing for the guest to hear of.
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        return;
    }
    // An open latch marks an empty slot, so the device's arrival closes it and reports presence,
    // latch and button together.
    if (shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        event_latch(shpc, slot) |= SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE;
    } else {
        // The slot still holds a function on its way out: the new one cancels the removal.
        event_latch(shpc, slot) |= SHPC_SLOT_EVENT_BUTTON;
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(d);
}

// Only asks for removal, unless the slot is already off. In the usual case the functions stay
// until the guest's disable command reaches shpc_free_devices_in_slot.
void shpc_device_unplug_request_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    PCIDevice* d = PCI_DEVICE(hotplug_dev);
    SHPCDevice* shpc = shpc_of(d);
    const int slot = shpc_device_plug_common(PCI_DEVICE(dev), shpc, errp);
    if (slot < 0) {
        return;
    }
    const uint8_t state = shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    const uint8_t led = shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    // Both conditions are needed: a disabled slot whose LED is on or blinking may still be in the
    // guest's hands.
    if (state == SHPC_STATE_DISABLED && led == SHPC_LED_OFF) {
        // The guest has already switched the slot off.
        shpc_free_devices_in_slot(shpc, slot);
    } else {
        // A press of the attention button: the guest powers the slot off, and that removes the functions.
        event_latch(shpc, slot) |= SHPC_SLOT_EVENT_BUTTON;
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(d);
}

// The final step, once removal has been decided. The slot registers are not touched here;
// shpc_free_devices_in_slot updates them.
void shpc_device_unplug_cb(Object*, Device* dev, Error**) { zdev_unrealize(dev); }

const VMStateInfoFor<PCIDevice> vmstate_info_shpc = vmstate_info<shpc_get, shpc_put>("shpc");

}  // namespace zova
