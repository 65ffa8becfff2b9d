// The PCI Express capability of a function, the native hot-plug register model of ports that lead to a slot,
// and the extended-capability chain above offset 256 with its small standard members. Device models build the
// capability in realize and remove it in exit; everything runs under the big lock.

#pragma once

#include <cstdint>

#include "hw/pci/pci.h"

namespace zova {

// Offsets within the PCI Express capability.
inline constexpr unsigned PCI_EXP_FLAGS = 2;
// An absolute configuration address is the function's `exp_cap` plus one of these offsets. The
// control and status registers are 16 bits wide and sit in pairs, as at 8 and 10, so a 32-bit
// access at 8 covers both.
inline constexpr unsigned PCI_EXP_DEVCAP = 4;
inline constexpr unsigned PCI_EXP_DEVCTL = 8;
inline constexpr unsigned PCI_EXP_DEVSTA = 10;
inline constexpr unsigned PCI_EXP_LNKCAP = 12;
inline constexpr unsigned PCI_EXP_LNKCTL = 16;
inline constexpr unsigned PCI_EXP_LNKSTA = 18;
inline constexpr unsigned PCI_EXP_SLTCAP = 20;
inline constexpr unsigned PCI_EXP_SLTCTL = 24;
inline constexpr unsigned PCI_EXP_SLTSTA = 26;
inline constexpr unsigned PCI_EXP_RTCTL = 28;
inline constexpr unsigned PCI_EXP_DEVCAP2 = 36;
inline constexpr unsigned PCI_EXP_DEVCTL2 = 40;
inline constexpr unsigned PCI_EXP_LNKCAP2 = 44;
inline constexpr unsigned PCI_EXP_LNKCTL2 = 48;
// A version 1 capability ends right after Link Status (18 + 2 = 20), so the slot, root and
// second-set registers from offset 20 on lie outside it. The 60 bytes of version 2 cover every
// offset listed above.
inline constexpr uint8_t PCI_EXP_VER1_SIZEOF = 20;
inline constexpr uint8_t PCI_EXP_VER2_SIZEOF = 60;

inline constexpr uint16_t PCI_EXP_FLAGS_VERS = 0x000f;
// The type sits in bits 4 to 7, while the PCI_EXP_TYPE values below are unshifted: an upstream
// port, 0x5, appears in the register as 0x50.
inline constexpr uint16_t PCI_EXP_FLAGS_TYPE = 0x00f0;
inline constexpr uint16_t PCI_EXP_FLAGS_SLOT = 0x0100;
// Five bits wide, from bit 9, so the interrupt message number ranges from 0 to 31; message 2 is
// stored as 0x0400.
inline constexpr uint16_t PCI_EXP_FLAGS_IRQ = 0x3e00;
inline constexpr uint8_t PCI_EXP_TYPE_ENDPOINT = 0x0;
inline constexpr uint8_t PCI_EXP_TYPE_UPSTREAM = 0x5;
inline constexpr uint8_t PCI_EXP_TYPE_RC_END = 0x9;

inline constexpr uint32_t PCI_EXP_DEVCAP_RBER = 0x8000;
inline constexpr uint32_t PCI_EXP_DEVCAP_FLR = 0x10000000;
inline constexpr uint16_t PCI_EXP_DEVCTL_ERRORS = 0x000f;  ///< Correctable, non-fatal, fatal, unsupported request.
inline constexpr uint16_t PCI_EXP_DEVCTL_BCR_FLR = 0x8000;
// Each detected-error bit has the same position as its reporting enable in PCI_EXP_DEVCTL_ERRORS,
// so one four-bit mask value fits both registers.
inline constexpr uint16_t PCI_EXP_DEVSTA_ERRORS = 0x000f;
inline constexpr uint32_t PCI_EXP_LNKCAP_SLS = 0x0000000f;
// The width field starts at bit 4, so a x4 link reads as 0x40. Link Status keeps speed and width
// at the same positions (0x000f and 0x03f0), so the low ten bits can move between the two
// registers unshifted.
inline constexpr uint32_t PCI_EXP_LNKCAP_MLW = 0x000003f0;
inline constexpr uint32_t PCI_EXP_LNKCAP_ASPM_L0S = 0x00000400;
inline constexpr uint32_t PCI_EXP_LNKCAP_DLLLARC = 0x00100000;
inline constexpr uint32_t PCI_EXP_LNKCAP_LBNC = 0x00200000;
// The port number fills the top eight bits, exactly the range of the `uint8_t` port arguments
// below: port 3 becomes 0x03000000.
inline constexpr unsigned PCI_EXP_LNKCAP_PN_SHIFT = 24;
inline constexpr uint16_t PCI_EXP_LNKCTL_CCC = 0x0040;
inline constexpr uint16_t PCI_EXP_LNKCTL_ES = 0x0080;
inline constexpr uint16_t PCI_EXP_LNKSTA_CLS = 0x000f;
inline constexpr uint16_t PCI_EXP_LNKSTA_NLW = 0x03f0;
inline constexpr uint16_t PCI_EXP_LNKSTA_DLLLA = 0x2000;
inline constexpr uint32_t PCI_EXP_SLTCAP_ABP = 0x00000001;
inline constexpr uint32_t PCI_EXP_SLTCAP_PCP = 0x00000002;
inline constexpr uint32_t PCI_EXP_SLTCAP_AIP = 0x00000008;
inline constexpr uint32_t PCI_EXP_SLTCAP_PIP = 0x00000010;
inline constexpr uint32_t PCI_EXP_SLTCAP_HPS = 0x00000020;
inline constexpr uint32_t PCI_EXP_SLTCAP_HPC = 0x00000040;
inline constexpr uint32_t PCI_EXP_SLTCAP_EIP = 0x00020000;
// The physical slot number takes bits 19 to 31, which leaves 13 bits, or 0 to 8191. Slot 5 becomes
// 0x00280000.
inline constexpr unsigned PCI_EXP_SLTCAP_PSN_SHIFT = 19;
inline constexpr uint16_t PCI_EXP_SLTCTL_ABPE = 0x0001;
inline constexpr uint16_t PCI_EXP_SLTCTL_PDCE = 0x0008;
inline constexpr uint16_t PCI_EXP_SLTCTL_CCIE = 0x0010;
inline constexpr uint16_t PCI_EXP_SLTCTL_HPIE = 0x0020;
inline constexpr uint16_t PCI_EXP_SLTCTL_AIC = 0x00c0;
// Equal to the field mask above because "off" is encoded with both bits set. Test it by comparing
// the whole masked field, since a single set bit is a different indicator state.
inline constexpr uint16_t PCI_EXP_SLTCTL_ATTN_IND_OFF = 0x00c0;
inline constexpr uint16_t PCI_EXP_SLTCTL_PIC = 0x0300;
// The power indicator is a two-bit code under PCI_EXP_SLTCTL_PIC, not a set of flags. Clear the
// field before setting a new value: ORing "on" (0x0100) into "blink" (0x0200) gives 0x0300, which
// means "off".
inline constexpr uint16_t PCI_EXP_SLTCTL_PWR_IND_ON = 0x0100;
inline constexpr uint16_t PCI_EXP_SLTCTL_PWR_IND_BLINK = 0x0200;
inline constexpr uint16_t PCI_EXP_SLTCTL_PWR_IND_OFF = 0x0300;
inline constexpr uint16_t PCI_EXP_SLTCTL_PCC = 0x0400;
// The power controller bit is inverted: set means the slot is off, and clear means it is powered.
inline constexpr uint16_t PCI_EXP_SLTCTL_PWR_OFF = 0x0400;
inline constexpr uint16_t PCI_EXP_SLTCTL_EIC = 0x0800;
inline constexpr uint16_t PCI_EXP_SLTSTA_ABP = 0x0001;
inline constexpr uint16_t PCI_EXP_SLTSTA_PDC = 0x0008;
inline constexpr uint16_t PCI_EXP_SLTSTA_CC = 0x0010;
inline constexpr uint16_t PCI_EXP_SLTSTA_PDS = 0x0040;
inline constexpr uint16_t PCI_EXP_SLTSTA_EIS = 0x0080;
// The event bits combine to 0x0019. Presence Detect State (0x0040) is left out because it is a
// level that tells whether a card is there, while Presence Detect Changed is the event.
inline constexpr uint16_t PCI_EXP_HP_EV_SUPPORTED = PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC;
inline constexpr uint16_t PCI_EXP_RTCTL_SYS_ERR = 0x0007;
inline constexpr uint32_t PCI_EXP_DEVCAP2_ARI = 0x00000020;
inline constexpr uint32_t PCI_EXP_DEVCAP2_EFF_EETLPP = 0x00300000;
inline constexpr uint16_t PCI_EXP_DEVCTL2_ARI = 0x0020;
inline constexpr uint16_t PCI_EXP_DEVCTL2_EETLPPB = 0x8000;
inline constexpr uint16_t PCI_EXP_LNKCTL2_TLS = 0x000f;

// Link speeds and widths, in the encoding of Link Capabilities.
enum PCIExpLinkSpeed : uint32_t {
    // These are codes rather than rates. They go unshifted into the low four bits of Link
    // Capabilities and rise with speed, so comparing two codes orders the speeds.
    ZOVA_PCI_EXP_LNK_2_5GT = 1,
    ZOVA_PCI_EXP_LNK_5GT = 2,
    ZOVA_PCI_EXP_LNK_8GT = 3,
    ZOVA_PCI_EXP_LNK_16GT = 4,
};

// The extended configuration space.
inline constexpr uint16_t PCI_EXT_CAP_ID_DSN = 0x03;
inline constexpr uint16_t PCI_EXT_CAP_ID_ACS = 0x0d;
inline constexpr uint16_t PCI_EXT_CAP_ID_ARI = 0x0e;
inline constexpr uint16_t PCI_EXT_CAP_ID_ATS = 0x0f;
inline constexpr uint8_t PCI_EXT_CAP_DSN_SIZEOF = 12;
inline constexpr uint8_t PCI_EXT_CAP_ACS_SIZEOF = 8;
inline constexpr uint8_t PCI_EXT_CAP_ARI_SIZEOF = 8;
inline constexpr uint8_t PCI_EXT_CAP_ATS_SIZEOF = 8;
inline constexpr unsigned PCI_ACS_CAP = 4;
inline constexpr unsigned PCI_ACS_CTRL = 6;
// Bit 5 (0x20), P2P Egress Control, is the gap in this mask; with it the value would be 0x7f.
inline constexpr uint16_t PCI_ACS_VALUES = 0x5f;  ///< SV, TB, RR, CR, UF and DT.
inline constexpr unsigned PCI_ARI_CAP = 4;
inline constexpr unsigned PCI_ATS_CAP = 4;
inline constexpr unsigned PCI_ATS_CTRL = 6;
inline constexpr uint16_t PCI_ATS_CAP_PAGE_ALIGNED = 0x0020;
// Lets through the enable in bit 15 and the low four bits of the smallest translation unit.
inline constexpr uint16_t PCI_ATS_CTRL_WMASK = 0x800f;

// Builds the header dword: ID in bits 0 to 15, version in 16 to 19, next offset in 20 to 31. ID
// 0x0e, version 1 and next 0x140 give 0x1401000e. Nothing is masked, so a version above 15 would
// run into the next offset.
constexpr uint32_t PCI_EXT_CAP(uint16_t id, uint8_t ver, uint16_t next) {
    return uint32_t(id) | uint32_t(ver) << 16 | uint32_t(next) << 20;
}
constexpr uint16_t PCI_EXT_CAP_ID(uint32_t header) { return uint16_t(header & 0xffff); }
constexpr uint8_t PCI_EXT_CAP_VER(uint32_t header) { return uint8_t((header >> 16) & 0xf); }
// Masking with 0xffc drops the two low bits, which keeps the offset dword-aligned. The header
// 0x1401000e gives 0x140; a next offset of 0 ends the chain.
constexpr uint16_t PCI_EXT_CAP_NEXT(uint32_t header) { return uint16_t((header >> 20) & 0xffc); }

/// A root port or a switch downstream port: the upstream end of a link.
bool pcie_is_downstream_link(PCIDevice* dev);
uint8_t pcie_cap_get_type(const PCIDevice* dev);
int pcie_cap_init(PCIDevice* dev, uint8_t offset, uint8_t type, uint8_t port, Error** errp);
int pcie_cap_v1_init(PCIDevice* dev, uint8_t offset, uint8_t type, uint8_t port);
int pcie_endpoint_cap_init(PCIDevice* dev, uint8_t offset);
int pcie_cap_v1_endpoint_init(PCIDevice* dev, uint8_t offset);
void pcie_cap_exit(PCIDevice* dev);
void pcie_cap_v1_exit(PCIDevice* dev);
void pcie_cap_flags_set_vector(PCIDevice* dev, uint8_t vector);
uint8_t pcie_cap_flags_get_vector(PCIDevice* dev);

void pcie_cap_deverr_init(PCIDevice* dev);
void pcie_cap_deverr_reset(PCIDevice* dev);
void pcie_cap_lnkctl_init(PCIDevice* dev);
void pcie_cap_lnkctl_reset(PCIDevice* dev);
void pcie_cap_root_init(PCIDevice* dev);
void pcie_cap_root_reset(PCIDevice* dev);
void pcie_cap_flr_init(PCIDevice* dev);
void pcie_cap_flr_write_config(PCIDevice* dev, uint32_t addr, uint32_t val, int len);
void pcie_cap_arifwd_init(PCIDevice* dev);
void pcie_cap_arifwd_reset(PCIDevice* dev);
bool pcie_cap_is_arifwd_enabled(const PCIDevice* dev);
void pcie_cap_slot_enable_power(PCIDevice* dev);

// Slots of ports.
void pcie_cap_slot_init(PCIDevice* dev, struct PCIESlot* slot);
void pcie_cap_slot_reset(PCIDevice* dev);
void pcie_cap_slot_get(PCIDevice* dev, uint16_t* slt_ctl, uint16_t* slt_sta);
// The old control and status values must be read before the write reaches configuration space, for
// which pcie_cap_slot_get serves; afterwards the bytes there no longer show what changed.
void pcie_cap_slot_write_config(PCIDevice* dev, uint16_t old_slt_ctl, uint16_t old_slt_sta, uint32_t addr, uint32_t val,
                                int len);
int pcie_cap_slot_post_load(PCIDevice* dev, int version_id);
void pcie_cap_slot_push_attention_button(PCIDevice* dev);
void pcie_cap_slot_pre_plug_cb(Object* hotplug_dev, Device* dev, Error** errp);
void pcie_cap_slot_plug_cb(Object* hotplug_dev, Device* dev, Error** errp);
void pcie_cap_slot_unplug_request_cb(Object* hotplug_dev, Device* dev, Error** errp);
void pcie_cap_slot_unplug_cb(Object* hotplug_dev, Device* dev, Error** errp);

void pcie_sync_bridge_lnk(PCIDevice* dev);

// The extended-capability chain.
uint16_t pcie_find_capability(PCIDevice* dev, uint16_t cap_id);
uint16_t pcie_find_capability_list(const uint8_t* config, uint16_t cap_id, uint16_t* prev_p);
void pcie_add_capability(PCIDevice* dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset, uint16_t size);
void pcie_ari_init(PCIDevice* dev, uint16_t offset, uint16_t nextfn);
void pcie_dev_ser_num_init(PCIDevice* dev, uint16_t offset, uint64_t ser_num);
void pcie_ats_init(PCIDevice* dev, uint16_t offset, bool aligned);
void pcie_acs_init(PCIDevice* dev, uint16_t offset);
void pcie_acs_reset(PCIDevice* dev);

}  // namespace zova
