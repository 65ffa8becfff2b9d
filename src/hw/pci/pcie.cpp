// The PCI Express capability, native hot-plug of slots and the extended-capability chain.

#include "hw/pci/pcie.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/async/clock.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/range.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie_port.h"
#include "machine/device/hotplug.h"

namespace zova {
namespace {

// Builds the PCI Express capability in configuration space and runs a slot's hot-plug protocol on
// its Slot Control and Slot Status registers. The init functions set values in config and the
// guest's rights in wmask and w1cmask, addressed from exp.exp_cap, which pcie_cap_init or
// pcie_cap_v1_init must set first. Plug and unplug requests become status events; the guest
// answers through Slot Control, and pcie_cap_slot_write_config then powers or removes the cards.
// exp.hpev_notified remembers the last interrupt condition, so only changes are signalled.
// Extended capabilities form a separate chain from offset 0x100.
constexpr int64_t PCIE_UNPLUG_PENDING_MS = 5000;
constexpr uint16_t PCI_EXP_SLTSTA_EVENTS = 0x1f;  ///< ABP, power fault, MRL sensor, PDC and CC.
constexpr uint16_t PCI_EXP_SLTCTL_WMASK = PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_HPIE |
                                          PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE;

// An offset of 0 stands for no capability, so the assert keeps a call made too early from writing
// over the standard header.
uint8_t* exp_cap(PCIDevice* dev) {
    assert(dev->exp.exp_cap);
    return &dev->config[dev->exp.exp_cap];
}

// Fills what both versions share, with a link of one lane at the lowest speed.
void pcie_cap_v1_fill(PCIDevice* dev, uint8_t port, uint8_t type, uint8_t version) {
    uint8_t* exp = exp_cap(dev);
    const uint8_t pos = dev->exp.exp_cap;
    pci_set_word(exp + PCI_EXP_FLAGS, uint16_t(type << PCI_EXP_FLAGS_TYPE_SHIFT | version));
    pci_set_long(exp + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    pci_set_long(exp + PCI_EXP_LNKCAP,
                 uint32_t(port) << PCI_EXP_LNKCAP_PN_SHIFT | PCI_EXP_LNKCAP_ASPM_L0S | 1 << 4 | ZOVA_PCI_EXP_LNK_2_5GT);
    pci_set_word(exp + PCI_EXP_LNKSTA, 1 << 4 | ZOVA_PCI_EXP_LNK_2_5GT);
    // Link status is left out of the saved-state comparison, because plugging and
    // pcie_sync_bridge_lnk change it at run time.
    pci_set_word(&dev->cmask[pos + PCI_EXP_LNKSTA], 0);
}

// Must run after pcie_cap_v1_fill, whose link values it replaces. Speed 3 and width 4 store 3 | 4
// << 4 = 0x43 in the cleared fields; a property left at 0 means the lowest speed or one lane.
void pcie_cap_fill_slot_lnk(PCIDevice* dev) {
    if (!object_dynamic_cast(dev, TYPE_PCIE_SLOT)) {
        return;
    }
    PCIESlot* s = PCIE_SLOT(dev);
    uint8_t* exp = exp_cap(dev);
    const uint32_t speed = s->speed ? s->speed : ZOVA_PCI_EXP_LNK_2_5GT;
    const uint32_t width = s->width ? s->width : 1;
    pci_long_test_and_clear_mask(exp + PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_SLS | PCI_EXP_LNKCAP_MLW);
    pci_long_test_and_set_mask(exp + PCI_EXP_LNKCAP, speed | width << 4);
    if (width > 1 || speed > ZOVA_PCI_EXP_LNK_2_5GT) {
        pci_long_test_and_set_mask(exp + PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_LBNC);
    }
    if (speed > ZOVA_PCI_EXP_LNK_2_5GT) {
        pci_long_test_and_set_mask(exp + PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_DLLLARC);
        pci_word_test_and_clear_mask(exp + PCI_EXP_LNKCTL2, PCI_EXP_LNKCTL2_TLS);
        pci_word_test_and_set_mask(exp + PCI_EXP_LNKCTL2, uint16_t(speed));
    }
    if (speed > ZOVA_PCI_EXP_LNK_5GT) {
        // A bit per supported speed, starting at bit 1: 0xe lists the three lowest speeds and 0x1e
        // adds the fourth.
        pci_set_long(exp + PCI_EXP_LNKCAP2, speed > ZOVA_PCI_EXP_LNK_8GT ? 0x1e : 0xe);
    }
}

// A function directly on an express root bus has no link above it, so it is typed as an integrated
// endpoint. Errors are reported here, and the caller gets just the negative code.
int pcie_endpoint_cap_common_init(PCIDevice* dev, uint8_t offset, uint8_t cap_size) {
    PCIBus* bus = pci_get_bus(dev);
    const uint8_t type = pci_bus_is_express(bus) && pci_bus_is_root(bus) ? PCI_EXP_TYPE_RC_END : PCI_EXP_TYPE_ENDPOINT;
    if (cap_size == PCI_EXP_VER1_SIZEOF) {
        return pcie_cap_v1_init(dev, offset, type, 0);
    }
    Error* err = nullptr;
    const int ret = pcie_cap_init(dev, offset, type, 0, &err);
    if (ret < 0) {
        error_report_and_free(err);
    }
    return ret;
}

bool pcie_link_active_reported(PCIDevice* port, PCIDevice* plugged) {
    return (plugged->cap_present & ZOVA_PCIE_LNKSTA_DLLLA) ||
           (pci_get_long(exp_cap(port) + PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_DLLLARC);
}

// Status and control can be combined directly because each event's enable bit has the same
// position as its status bit. Hot-Plug Interrupt Enable gates them all.
bool pcie_cap_slot_hpev_condition(PCIDevice* dev) {
    uint8_t* exp = exp_cap(dev);
    const uint16_t ctl = pci_get_word(exp + PCI_EXP_SLTCTL);
    const uint16_t sta = pci_get_word(exp + PCI_EXP_SLTSTA);
    return (ctl & PCI_EXP_SLTCTL_HPIE) && (sta & ctl & PCI_EXP_HP_EV_SUPPORTED);
}

// A further event that arrives while the condition already holds sends nothing new. INTx is a
// level, so it is passed the condition itself and also falls with it.
void pcie_cap_slot_event_notify(PCIDevice* dev) {
    const bool prev = dev->exp.hpev_notified;
    dev->exp.hpev_notified = pcie_cap_slot_hpev_condition(dev);
    if (prev == dev->exp.hpev_notified) {
        return;
    }
    if (msix_enabled(dev)) {
        msix_notify(dev, pcie_cap_flags_get_vector(dev));
    } else if (msi_enabled(dev)) {
        msi_notify(dev, pcie_cap_flags_get_vector(dev));
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_set_irq(dev, dev->exp.hpev_notified);
    }
}

void pcie_cap_slot_event(PCIDevice* dev, uint16_t events) {
    uint8_t* sta = exp_cap(dev) + PCI_EXP_SLTSTA;
    const uint16_t old = pci_get_word(sta);
    pci_set_word(sta, old | events);
    if ((old & events) == events) {
        return;
    }
    pcie_cap_slot_event_notify(dev);
}

void pcie_set_power_device(PCIBus*, PCIDevice* dev, bool* power) { pci_set_power(dev, *power); }

// A slot without a power controller is on at all times. With one, a set Power Controller Control
// bit means off, hence the negation.
void pcie_cap_update_power(PCIDevice* port) {
    uint8_t* exp = exp_cap(port);
    PCIBus* sec_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(port));
    bool power = true;
    if (pci_get_long(exp + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_PCP) {
        power = !(pci_get_word(exp + PCI_EXP_SLTCTL) & PCI_EXP_SLTCTL_PCC);
    }
    pci_for_each_device(sec_bus, pci_bus_num(sec_bus), hook<pcie_set_power_device>, &power);
}

void pcie_cap_slot_plug_common(PCIDevice* port, Error** errp) {
    // An engaged interlock holds the card in place, so plugging and unplugging both fail with
    // EBUSY until it is released.
    if (pci_get_word(exp_cap(port) + PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_EIS) {
        error_set_errno_msg(errp, EBUSY, "slot is electromechanically locked");
    }
}

void pcie_unplug_device(PCIBus*, PCIDevice* dev, void*) {
    // A partially hot-plugged function is kept, and only its pending removal is withdrawn.
    if (dev->partially_hotplugged) {
        dev->pending_deleted_event = false;
        return;
    }
    pci_hotplug_remove_function(dev, "PCI Express slot");
}

// Removes the functions behind the port, then makes the registers show an empty slot. Presence
// Detect Changed is set without raising an interrupt, so the callers run
// pcie_cap_slot_event_notify afterwards.
void pcie_cap_slot_do_unplug(PCIDevice* dev) {
    PCIBus* sec_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(dev));
    uint8_t* exp = exp_cap(dev);
    pci_for_each_device_under_bus(sec_bus, pcie_unplug_device, nullptr);
    pci_word_test_and_clear_mask(exp + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
    if ((dev->cap_present & ZOVA_PCIE_LNKSTA_DLLLA) || (pci_get_long(exp + PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_DLLLARC)) {
        pci_word_test_and_clear_mask(exp + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
    pci_word_test_and_set_mask(exp + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC);
}

}  // namespace

uint8_t pcie_cap_get_type(const PCIDevice* dev) {
    assert(dev->exp.exp_cap);
    return uint8_t((pci_get_word(&dev->config[dev->exp.exp_cap + PCI_EXP_FLAGS]) & PCI_EXP_FLAGS_TYPE) >>
                   PCI_EXP_FLAGS_TYPE_SHIFT);
}

// The returned position must be stored in exp_cap before the fill functions run, since they find
// the registers through it.
int pcie_cap_init(PCIDevice* dev, uint8_t offset, uint8_t type, uint8_t port, Error** errp) {
    assert(pci_is_express(dev));
    const int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER2_SIZEOF, errp);
    if (pos < 0) {
        return pos;
    }
    dev->exp.exp_cap = uint8_t(pos);
    pcie_cap_v1_fill(dev, port, type, 2);
    pcie_cap_fill_slot_lnk(dev);
    uint8_t* exp = exp_cap(dev);
    pci_set_long(exp + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_EFF_EETLPP);
    pci_set_word(&dev->wmask[pos + PCI_EXP_DEVCTL2], PCI_EXP_DEVCTL2_EETLPPB);
    if (dev->cap_present & ZOVA_PCIE_EXTCAP_INIT) {
        // With its first header read-only, an empty extended chain stays empty whatever the guest
        // writes.
        pci_set_long(&dev->wmask[PCI_CONFIG_SPACE_SIZE], 0);
    }
    return pos;
}

// Unlike pcie_cap_init, it reports the error itself, and it adds no slot link values.
int pcie_cap_v1_init(PCIDevice* dev, uint8_t offset, uint8_t type, uint8_t port) {
    assert(pci_is_express(dev));
    Error* err = nullptr;
    const int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER1_SIZEOF, &err);
    if (pos < 0) {
        error_report_and_free(err);
        return pos;
    }
    dev->exp.exp_cap = uint8_t(pos);
    pcie_cap_v1_fill(dev, port, type, 1);
    return pos;
}

int pcie_endpoint_cap_init(PCIDevice* dev, uint8_t offset) {
    return pcie_endpoint_cap_common_init(dev, offset, PCI_EXP_VER2_SIZEOF);
}

int pcie_cap_v1_endpoint_init(PCIDevice* dev, uint8_t offset) {
    return pcie_endpoint_cap_common_init(dev, offset, PCI_EXP_VER1_SIZEOF);
}

// Each exit belongs to the init of the same version, because the size removed has to match the
// size added.
void pcie_cap_exit(PCIDevice* dev) { pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER2_SIZEOF); }
void pcie_cap_v1_exit(PCIDevice* dev) { pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER1_SIZEOF); }

// The message number lies in bits 9 to 13, hence the limit of 32: vector 3 is stored as 3 << 9 =
// 0x600. Without the clearing, old and new numbers would merge.
void pcie_cap_flags_set_vector(PCIDevice* dev, uint8_t vector) {
    assert(vector < 32);
    uint8_t* flags = exp_cap(dev) + PCI_EXP_FLAGS;
    pci_word_test_and_clear_mask(flags, PCI_EXP_FLAGS_IRQ);
    pci_word_test_and_set_mask(flags, uint16_t(vector << 9));
}

uint8_t pcie_cap_flags_get_vector(PCIDevice* dev) {
    return uint8_t((pci_get_word(exp_cap(dev) + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_IRQ) >> 9);
}

// Lets the guest set the error reporting enables and clear the error status bits by writing 1 to
// them.
void pcie_cap_deverr_init(PCIDevice* dev) {
    const uint8_t pos = dev->exp.exp_cap;
    pci_long_test_and_set_mask(exp_cap(dev) + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    pci_word_test_and_set_mask(&dev->wmask[pos + PCI_EXP_DEVCTL], PCI_EXP_DEVCTL_ERRORS);
    pci_word_test_and_set_mask(&dev->w1cmask[pos + PCI_EXP_DEVSTA], PCI_EXP_DEVSTA_ERRORS);
}

void pcie_cap_deverr_reset(PCIDevice* dev) {
    pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_ERRORS);
}

void pcie_cap_lnkctl_init(PCIDevice* dev) {
    pci_word_test_and_set_mask(&dev->wmask[dev->exp.exp_cap + PCI_EXP_LNKCTL], PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_lnkctl_reset(PCIDevice* dev) {
    pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_root_init(PCIDevice* dev) {
    pci_set_word(&dev->wmask[dev->exp.exp_cap + PCI_EXP_RTCTL], PCI_EXP_RTCTL_SYS_ERR);
}

void pcie_cap_root_reset(PCIDevice* dev) { pci_set_word(exp_cap(dev) + PCI_EXP_RTCTL, 0); }

// The trigger bit has to be writable, or pcie_cap_flr_write_config would never see a request.
void pcie_cap_flr_init(PCIDevice* dev) {
    pci_long_test_and_set_mask(exp_cap(dev) + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
    pci_word_test_and_set_mask(&dev->wmask[dev->exp.exp_cap + PCI_EXP_DEVCTL], PCI_EXP_DEVCTL_BCR_FLR);
}

// Runs after the write has been stored and looks at the register rather than the arguments, so the
// size and address of the write do not matter.
void pcie_cap_flr_write_config(PCIDevice* dev, uint32_t, uint32_t, int) {
    uint8_t* devctl = exp_cap(dev) + PCI_EXP_DEVCTL;
    if (pci_get_word(devctl) & PCI_EXP_DEVCTL_BCR_FLR) {
        pci_device_reset(dev);
        // Cleared only after the reset, so that code run by the reset can still see that the guest
        // asked for it through this bit.
        pci_word_test_and_clear_mask(devctl, PCI_EXP_DEVCTL_BCR_FLR);
    }
}

void pcie_cap_arifwd_init(PCIDevice* dev) {
    pci_long_test_and_set_mask(exp_cap(dev) + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_ARI);
    pci_long_test_and_set_mask(&dev->wmask[dev->exp.exp_cap + PCI_EXP_DEVCTL2], PCI_EXP_DEVCTL2_ARI);
}

void pcie_cap_arifwd_reset(PCIDevice* dev) {
    pci_long_test_and_clear_mask(exp_cap(dev) + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

// Can be asked of any function; one without the capability answers false instead of tripping the
// assert in exp_cap.
bool pcie_cap_is_arifwd_enabled(const PCIDevice* dev) {
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return false;
    }
    return pci_get_long(&dev->config[dev->exp.exp_cap + PCI_EXP_DEVCTL2]) & PCI_EXP_DEVCTL2_ARI;
}

// Changes the register alone; pcie_cap_update_power is what passes the power state on to the
// cards.
void pcie_cap_slot_enable_power(PCIDevice* dev) {
    uint8_t* exp = exp_cap(dev);
    if (pci_get_long(exp + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_PCP) {
        pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
    }
}

void pcie_cap_slot_init(PCIDevice* dev, PCIESlot* s) {
    uint8_t* exp = exp_cap(dev);
    const uint8_t pos = dev->exp.exp_cap;
    pci_word_test_and_set_mask(exp + PCI_EXP_FLAGS, PCI_EXP_FLAGS_SLOT);
    // The two masks are 0x0007ffff and 0xfff80000, the capability bits and the slot number above
    // them. Together they empty the register before the new values go in.
    pci_long_test_and_clear_mask(exp + PCI_EXP_SLTCAP, ~uint32_t{0} >> 13);
    pci_long_test_and_clear_mask(exp + PCI_EXP_SLTCAP, ~(~uint32_t{0} >> 13));
    pci_long_test_and_set_mask(exp + PCI_EXP_SLTCAP, uint32_t(s->slot) << PCI_EXP_SLTCAP_PSN_SHIFT |
                                                         PCI_EXP_SLTCAP_EIP | PCI_EXP_SLTCAP_PIP | PCI_EXP_SLTCAP_AIP |
                                                         PCI_EXP_SLTCAP_ABP);
    // A port that was itself hot-plugged gets native hot-plug even with native_hotplug off, as
    // long as hotplug is on. The plug and unplug callbacks test the resulting capability bit.
    if (s->hotplug && (s->native_hotplug || dev->hotplugged)) {
        pci_long_test_and_set_mask(exp + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPS | PCI_EXP_SLTCAP_HPC);
    }
    if (dev->cap_present & ZOVA_PCIE_SLTCAP_PCP) {
        pci_long_test_and_set_mask(exp + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_PCP);
        pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
        pci_word_test_and_set_mask(&dev->wmask[pos + PCI_EXP_SLTCTL], PCI_EXP_SLTCTL_PCC);
    }
    pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC);
    pci_word_test_and_set_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    pci_word_test_and_set_mask(&dev->wmask[pos + PCI_EXP_SLTCTL], PCI_EXP_SLTCTL_WMASK);
    // Writable so that a written 1 is seen; the write handling clears it again.
    pci_word_test_and_set_mask(&dev->wmask[pos + PCI_EXP_SLTCTL], PCI_EXP_SLTCTL_EIC);
    pci_word_test_and_set_mask(&dev->w1cmask[pos + PCI_EXP_SLTSTA], PCI_EXP_HP_EV_SUPPORTED);
    // The interlock is the guest's to engage, so its status travels with saved state rather than being compared.
    pci_word_test_and_clear_mask(&dev->cmask[pos + PCI_EXP_SLTSTA], PCI_EXP_SLTSTA_EIS);
    dev->exp.hpev_notified = false;
    zbus_set_hotplug_handler(pci_bridge_get_sec_bus(PCI_BRIDGE(dev)), dev);
}

void pcie_cap_slot_reset(PCIDevice* dev) {
    uint8_t* exp = exp_cap(dev);
    const uint8_t type = pcie_cap_get_type(dev);
    assert(type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM);
    pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_EIC | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC |
                                                           PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE |
                                                           PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE);
    pci_word_test_and_set_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_ATTN_IND_OFF);
    if (dev->cap_present & ZOVA_PCIE_SLTCAP_PCP) {
        PCIBus* sec_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(dev));
        // Device 0, function 0 stands for a populated slot. An empty slot starts with both power
        // and indicator off.
        if (sec_bus->devices[0]) {
            pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
            pci_word_test_and_set_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PWR_IND_ON);
        } else {
            pci_word_test_and_set_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF);
        }
    }
    // Presence Detect State is not cleared, since the card stays in the slot across a reset.
    // hpev_notified is worked out last, from the cleared registers, so an old condition cannot
    // suppress the next interrupt.
    pci_word_test_and_clear_mask(exp + PCI_EXP_SLTSTA,
                                 PCI_EXP_SLTSTA_EIS | PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    pcie_cap_update_power(dev);
    dev->exp.hpev_notified = pcie_cap_slot_hpev_condition(dev);
}

// Takes the snapshot that pcie_cap_slot_write_config compares against, so it must be called before
// the configuration write is stored.
void pcie_cap_slot_get(PCIDevice* dev, uint16_t* slt_ctl, uint16_t* slt_sta) {
    uint8_t* exp = exp_cap(dev);
    *slt_ctl = pci_get_word(exp + PCI_EXP_SLTCTL);
    *slt_sta = pci_get_word(exp + PCI_EXP_SLTSTA);
}

// Expects the write to be in config already. Status comes first, as a write there acknowledges
// events; a write that also touches Slot Control goes on to the interlock, removal and power.
void pcie_cap_slot_write_config(PCIDevice* dev, uint16_t old_slt_ctl, uint16_t old_slt_sta, uint32_t addr, uint32_t val,
                                int len) {
    const uint32_t pos = dev->exp.exp_cap;
    uint8_t* exp = exp_cap(dev);
    const uint16_t slt_ctl = pci_get_word(exp + PCI_EXP_SLTCTL);
    if (ranges_overlap(addr, len, pos + PCI_EXP_SLTSTA, 2)) {
        // A guest that acknowledges events it never saw must not lose the ones that came since.
        if (val & ~old_slt_sta & PCI_EXP_SLTSTA_EVENTS) {
            const uint16_t sta = pci_get_word(exp + PCI_EXP_SLTSTA);
            pci_set_word(exp + PCI_EXP_SLTSTA,
                         uint16_t((sta & ~PCI_EXP_SLTSTA_EVENTS) | (old_slt_sta & PCI_EXP_SLTSTA_EVENTS)));
        }
        // An acknowledgement may end the condition, and then the INTx level has to be lowered
        // here; message interrupts have no level to withdraw.
        dev->exp.hpev_notified = pcie_cap_slot_hpev_condition(dev);
        if (!msix_enabled(dev) && !msi_enabled(dev) && dev->config[PCI_INTERRUPT_PIN] && !dev->exp.hpev_notified) {
            pci_irq_deassert(dev);
        }
    }
    if (!ranges_overlap(addr, len, pos + PCI_EXP_SLTCTL, 2)) {
        return;
    }
    // The bit is a trigger, not a state: a written 1 toggles the interlock's status, and clearing
    // it readies it for the next write.
    if (slt_ctl & PCI_EXP_SLTCTL_EIC) {
        pci_word_test_and_clear_mask(exp + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_EIC);
        const uint16_t sta = pci_get_word(exp + PCI_EXP_SLTSTA);
        pci_set_word(exp + PCI_EXP_SLTSTA, sta ^ PCI_EXP_SLTSTA_EIS);
    }
    constexpr uint16_t off = PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_PWR_OFF;
    // Removal needs an occupied slot and a write that leaves power and indicator both off when
    // they were not both off before. If the guest turns off the indicator and then the power, the
    // second write removes the card; repeating that value does not remove a card plugged in since.
    if ((pci_get_word(exp + PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_PDS) && (val & PCI_EXP_SLTCTL_PCC) &&
        (val & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_OFF && (old_slt_ctl & off) != off) {
        pcie_cap_slot_do_unplug(dev);
    }
    pcie_cap_update_power(dev);
    // Reports the presence change that an unplug recorded, and also events that were pending when
    // this write enabled them.
    pcie_cap_slot_event_notify(dev);
    // Every write to Slot Control is one command, which completes at once.
    pcie_cap_slot_event(dev, PCI_EXP_SLTSTA_CC);
}

// The notified condition and the cards' power derive from the registers, so they are rebuilt here,
// without sending an interrupt.
int pcie_cap_slot_post_load(PCIDevice* dev, int) {
    dev->exp.hpev_notified = pcie_cap_slot_hpev_condition(dev);
    pcie_cap_update_power(dev);
    return 0;
}

void pcie_cap_slot_push_attention_button(PCIDevice* dev) { pcie_cap_slot_event(dev, PCI_EXP_SLTSTA_ABP); }

// Runs before the card is attached, when a refusal is still possible. Cards present from the start
// need no hot-plug capability, but the interlock applies to them too.
void pcie_cap_slot_pre_plug_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    PCIDevice* port = PCI_DEVICE(hotplug_dev);
    const uint32_t sltcap = pci_get_long(exp_cap(port) + PCI_EXP_SLTCAP);
    if (dev->hotplugged && !(sltcap & PCI_EXP_SLTCAP_HPC)) {
        error_set_msg(errp, "Hot-plug failed: unsupported by the port device '%s'", port->id.c_str());
        return;
    }
    pcie_cap_slot_plug_common(port, errp);
}

void pcie_cap_slot_plug_cb(Object* hotplug_dev, Device* dev, Error**) {
    PCIDevice* port = PCI_DEVICE(hotplug_dev);
    PCIDevice* pci_dev = PCI_DEVICE(dev);
    uint8_t* exp = exp_cap(port);
    if (dev->hotplugged && !pci_get_function_0(pci_dev)) {
        // A multifunction device is announced when its function 0, added last, arrives.
        return;
    }
    pci_word_test_and_set_mask(exp + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
    if (pcie_link_active_reported(port, pci_dev)) {
        pci_word_test_and_set_mask(exp + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
    // Presence and link state are set before the event, so a guest reacting to the interrupt finds
    // the slot occupied. A card present from the start raises no event.
    if (dev->hotplugged) {
        pcie_cap_slot_event(port, PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    }
    pcie_cap_update_power(port);
}

void pcie_cap_slot_unplug_cb(Object*, Device* dev, Error**) { zdev_unrealize(dev); }

// Starts a removal that the guest normally completes. The refusals come before
// pending_deleted_event is set, so a refused request leaves the device unmarked.
void pcie_cap_slot_unplug_request_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    PCIDevice* port = PCI_DEVICE(hotplug_dev);
    PCIDevice* pci_dev = PCI_DEVICE(dev);
    PCIBus* bus = pci_get_bus(pci_dev);
    uint8_t* exp = exp_cap(port);
    if (!(pci_get_long(exp + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_HPC)) {
        error_set_msg(errp, "Hot-unplug failed: unsupported by the port device '%s'", port->id.c_str());
        return;
    }
    Error* err = nullptr;
    pcie_cap_slot_plug_common(port, &err);
    if (err) {
        error_forward(errp, err);
        return;
    }
    const uint16_t sltctl = pci_get_word(exp + PCI_EXP_SLTCTL);
    if ((sltctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_BLINK) {
        error_set_msg(errp, "Hot-unplug failed: guest is busy (power indicator blinking)");
        return;
    }
    dev->pending_deleted_event = true;
    dev->pending_deleted_expires_ms = zova_clock_now_ms(ZovaClockType::Virtual) + PCIE_UNPLUG_PENDING_MS;
    if (pci_dev->devfn && !bus->devices[0]) {
        // A multifunction hot-add that the guest never saw.
        pcie_unplug_device(bus, pci_dev, nullptr);
        return;
    }
    constexpr uint16_t off = PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_PWR_OFF;
    // A slot that is already switched off needs no answer from the guest. The attention bit is
    // cleared so that an earlier button press does not linger as a request.
    if ((sltctl & off) == off) {
        pcie_cap_slot_do_unplug(port);
        pcie_cap_slot_event_notify(port);
        pci_word_test_and_clear_mask(exp + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP);
        return;
    }
    // Asks the guest, which agrees by switching off power and indicator;
    // pcie_cap_slot_write_config then does the removal.
    pcie_cap_slot_push_attention_button(port);
}

// Makes the port's link status agree with the card in device 0, limited to what the port can do.
// With a port capability of 0x43 and a card status of 0x81, the width is cut to 4 and the speed
// stays 1, giving 0x41. Without an express card, the port's own maximum is shown.
void pcie_sync_bridge_lnk(PCIDevice* bridge_dev) {
    PCIBus* bus = pci_bridge_get_sec_bus(PCI_BRIDGE(bridge_dev));
    PCIDevice* target = bus->devices[0];
    uint8_t* exp = exp_cap(bridge_dev);
    const uint16_t cap = uint16_t(pci_get_long(exp + PCI_EXP_LNKCAP));
    uint16_t lnksta = cap;
    if (target && target->exp.exp_cap) {
        // Read through the card's config_read, because a card may answer with something other than
        // its config array holds.
        lnksta = uint16_t(target->config_read(target, target->exp.exp_cap + PCI_EXP_LNKSTA, 2));
        if ((lnksta & PCI_EXP_LNKSTA_NLW) > (cap & PCI_EXP_LNKCAP_MLW)) {
            lnksta = uint16_t((lnksta & ~PCI_EXP_LNKSTA_NLW) | (cap & PCI_EXP_LNKCAP_MLW));
        } else if (!(lnksta & PCI_EXP_LNKSTA_NLW)) {
            lnksta |= 1 << 4;
        }
        if ((lnksta & PCI_EXP_LNKSTA_CLS) > (cap & PCI_EXP_LNKCAP_SLS)) {
            lnksta = uint16_t((lnksta & ~PCI_EXP_LNKSTA_CLS) | (cap & PCI_EXP_LNKCAP_SLS));
        } else if (!(lnksta & PCI_EXP_LNKSTA_CLS)) {
            lnksta |= ZOVA_PCI_EXP_LNK_2_5GT;
        }
    }
    constexpr uint16_t link = PCI_EXP_LNKSTA_CLS | PCI_EXP_LNKSTA_NLW;
    pci_set_word(exp + PCI_EXP_LNKSTA, uint16_t((pci_get_word(exp + PCI_EXP_LNKSTA) & ~link) | (lnksta & link)));
}

// Returns 0 when the ID is absent, and prev_p then receives the last header's offset, or 0 for an
// empty chain. A match on the first header also leaves the previous offset at 0.
uint16_t pcie_find_capability_list(const uint8_t* config, uint16_t cap_id, uint16_t* prev_p) {
    uint16_t prev = 0;
    uint16_t next = PCI_CONFIG_SPACE_SIZE;
    uint32_t header = pci_get_long(config + next);
    if (!header) {
        next = 0;
    }
    while (next && PCI_EXT_CAP_ID(header) != cap_id) {
        prev = next;
        next = PCI_EXT_CAP_NEXT(header);
        if (next) {
            // The margin of 8 bytes matches the smallest capability that pcie_add_capability
            // accepts.
            assert(next >= PCI_CONFIG_SPACE_SIZE && next <= PCIE_CONFIG_SPACE_SIZE - 8);
            header = pci_get_long(config + next);
        }
    }
    if (prev_p) {
        *prev_p = prev;
    }
    return next;
}

uint16_t pcie_find_capability(PCIDevice* dev, uint16_t cap_id) {
    return pcie_find_capability_list(dev->config.data(), cap_id, nullptr);
}

// The first capability must be placed at 0x100 and later ones are appended, so the order of calls
// is the order of the chain. On an empty chain prev stays 0 and the assert stops a later offset.
void pcie_add_capability(PCIDevice* dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset, uint16_t size) {
    assert(offset >= PCI_CONFIG_SPACE_SIZE);
    assert(uint32_t(offset) + size <= PCIE_CONFIG_SPACE_SIZE);
    assert(size >= 8);
    assert(pci_is_express(dev));
    if (offset != PCI_CONFIG_SPACE_SIZE) {
        uint16_t prev = 0;
        // No capability may use the ID 0xffff, so this search runs to the end and leaves the last
        // header in prev.
        const uint16_t found = pcie_find_capability_list(dev->config.data(), 0xffff, &prev);
        assert(!found);
        assert(prev >= PCI_CONFIG_SPACE_SIZE);
        assert(offset % 4 == 0);
        const uint32_t header = pci_get_long(&dev->config[prev]);
        pci_set_long(&dev->config[prev], PCI_EXT_CAP(PCI_EXT_CAP_ID(header), PCI_EXT_CAP_VER(header), offset));
    }
    pci_set_long(&dev->config[offset], PCI_EXT_CAP(cap_id, cap_ver, 0));
    // The new registers start read-only and fully compared on load. Callers must open wmask after
    // this call, or their bits would be wiped.
    std::fill_n(dev->wmask.begin() + offset, size, 0);
    std::fill_n(dev->w1cmask.begin() + offset, size, 0);
    std::fill_n(dev->cmask.begin() + offset, size, 0xff);
}

void pcie_ari_init(PCIDevice* dev, uint16_t offset, uint16_t nextfn) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ARI, 1, offset, PCI_EXT_CAP_ARI_SIZEOF);
    // The next function number starts at bit 8, so nextfn 2 is stored as 0x200.
    pci_set_long(&dev->config[offset + PCI_ARI_CAP], uint32_t(nextfn) << 8);
}

void pcie_dev_ser_num_init(PCIDevice* dev, uint16_t offset, uint64_t ser_num) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DSN, 1, offset, PCI_EXT_CAP_DSN_SIZEOF);
    pci_set_quad(&dev->config[offset + 4], ser_num);
}

void pcie_ats_init(PCIDevice* dev, uint16_t offset, bool aligned) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ATS, 1, offset, PCI_EXT_CAP_ATS_SIZEOF);
    dev->exp.ats_cap = offset;
    pci_set_word(&dev->config[offset + PCI_ATS_CAP], aligned ? PCI_ATS_CAP_PAGE_ALIGNED : 0);
    pci_set_word(&dev->config[offset + PCI_ATS_CTRL], 0);
    pci_set_word(&dev->wmask[offset + PCI_ATS_CTRL], PCI_ATS_CTRL_WMASK);
}

// Capability and write mask share cap_bits, so a guest can switch exactly the controls that are
// offered. A function that is not a downstream port must belong to a multifunction device and
// offers none.
void pcie_acs_init(PCIDevice* dev, uint16_t offset) {
    uint16_t cap_bits = 0;
    if (pcie_is_downstream_link(dev)) {
        cap_bits = PCI_ACS_VALUES;
    } else {
        assert((dev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) || PCI_FUNC(dev->devfn));
    }
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ACS, 1, offset, PCI_EXT_CAP_ACS_SIZEOF);
    dev->exp.acs_cap = offset;
    pci_set_word(&dev->config[offset + PCI_ACS_CAP], cap_bits);
    pci_set_word(&dev->wmask[offset + PCI_ACS_CTRL], cap_bits);
}

void pcie_acs_reset(PCIDevice* dev) {
    // An acs_cap of 0 means that the function has no such capability, so there is nothing to
    // reset.
    if (dev->exp.acs_cap) {
        pci_set_word(&dev->config[dev->exp.acs_cap + PCI_ACS_CTRL], 0);
    }
}

}  // namespace zova
