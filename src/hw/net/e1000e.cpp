// The 82574L gigabit controller on PCI Express: the device around the core, with its BARs (registers, an
// empty flash window, an I/O window onto the registers and the MSI-X table), capabilities, properties, net
// client and saved state.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/e1000e_core.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "machine/board/boot_order.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(e1000e_cb_pci_realize, "E1000E PCI realize entry");
ZOVA_TRACE_EVENT(e1000e_cb_pci_uninit, "E1000E PCI unit entry");
ZOVA_TRACE_EVENT(e1000e_cb_zdev_reset, "E1000E device reset entry");
ZOVA_TRACE_EVENT(e1000e_cb_pre_save, "E1000E pre save entry");
ZOVA_TRACE_EVENT(e1000e_cb_post_load, "E1000E post load entry");
// The failure events take the negative or nonzero return code of the init call. Neither failure
// stops realize, so these traces are the visible sign that the device runs without that interrupt
// kind.
ZOVA_TRACE_EVENT(e1000e_msix_init_fail, "Failed to initialize MSI-X, error %d");
ZOVA_TRACE_EVENT(e1000e_msi_init_fail, "Failed to initialize MSI, error %d");
ZOVA_TRACE_EVENT(e1000e_mac_set_permanent, "Set permanent MAC: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(e1000e_cfg_support_virtio, "Virtio header supported: %d");
// The format sets the argument width: this one takes the 32-bit ioaddr as it is, while the %lx
// events below want 64-bit values, hence the uint64_t casts at their call sites.
ZOVA_TRACE_EVENT(e1000e_io_read_addr, "IOADDR read: 0x%x");
ZOVA_TRACE_EVENT(e1000e_io_read_data, "IODATA read from reg 0x%lx, value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_io_write_addr, "IOADDR write 0x%lx");
ZOVA_TRACE_EVENT(e1000e_io_write_data, "IODATA write 0x%lx, value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_io_read_unknown, "IO read unknown address 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_io_write_unknown, "IO write unknown address 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_io_addr_undefined, "IO undefined register 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_io_addr_flash, "IO flash access (0x%lx) not implemented");
ZOVA_TRACE_EVENT(e1000e_wrn_io_addr_unknown, "IO unknown register 0x%lx");

constexpr const char* TYPE_E1000E = "e1000e";
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;

constexpr uint64_t MMIO_SIZE = 0x20000;
constexpr uint64_t FLASH_SIZE = 0x20000;
constexpr uint64_t IO_SIZE = 32;
constexpr uint64_t MSIX_SIZE = 0x4000;
// Table and pending bits share BAR 3. With the table at 0 and the PBA at 0x2000, 16-byte entries
// leave room for 512 vectors before the two would overlap, and both must stay below MSIX_SIZE.
constexpr unsigned MSIX_IDX = 3;
constexpr unsigned MSIX_TABLE = 0x0000;
constexpr unsigned MSIX_PBA = 0x2000;

// Offsets in configuration space, where the blocks must not overlap. The 8-byte power management
// block at 0xc8 ends exactly at 0xd0, where MSI begins. AER and the serial number are extended
// capabilities, which PCI Express places from 0x100 upwards.
constexpr uint8_t MSIX_CAP_OFFSET = 0xa0;
constexpr uint8_t PM_CAP_OFFSET = 0xc8;
constexpr uint8_t MSI_CAP_OFFSET = 0xd0;
constexpr uint8_t PCIE_CAP_OFFSET = 0xe0;
constexpr uint16_t AER_OFFSET = 0x100;
constexpr uint16_t DSN_OFFSET = 0x140;

constexpr uint8_t PCI_CAP_ID_PM = 0x01;
constexpr uint8_t PCI_PM_SIZEOF = 8;
constexpr uint16_t PCI_PM_CAP_VER_1_1 = 0x0002;
constexpr uint16_t PCI_PM_CAP_DSI = 0x0020;
// Bits of the power management control/status word, at capability offset + 4. The first three
// become guest-writable; PME_STATUS is cleared by writing a one to it.
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 0x0003;
constexpr uint16_t PCI_PM_CTRL_PME_ENABLE = 0x0100;
constexpr uint16_t PCI_PM_CTRL_DATA_SEL_MASK = 0x1e00;
constexpr uint16_t PCI_PM_CTRL_PME_STATUS = 0x8000;

constexpr unsigned E1000E_IOADDR = 0x0;
constexpr unsigned E1000E_IODATA = 0x4;

// Adds no members to NICState, which is why net_e1000e_info can give sizeof(NICState) as the
// object size.
struct E1000ENic : NICState {};

// One controller instance. The PCI base must stay reachable by plain upcast, since the PCI, MSI
// and PCIe helpers are handed this pointer directly, while the register behaviour lives in core.
struct E1000EState : PCIDevice {
    // Created during realize and deleted in uninit; null until then, so e1000e_use_vnet may run
    // only after zova_new_nic.
    E1000ENic* nic = nullptr;
    NICConfig conf;
    MemoryRegion mmio;
    MemoryRegion flash;
    MemoryRegion io;
    MemoryRegion msix;
    // Address latched by a write to IOADDR and used by the next IODATA access. It is guest-visible
    // state between two accesses, so it is part of the saved stream.
    uint32_t ioaddr = 0;
    uint16_t subsys_ven = 0;
    uint16_t subsys = 0;
    // Subsystem ids as they were at realize. Loading a stream overwrites subsys_ven and subsys, so
    // these copies, which are not saved, are what the loaded values get compared with.
    uint16_t subsys_ven_used = 0;
    uint16_t subsys_used = 0;
    uint8_t disable_vnet = 0;
    E1000ECore core;
    // When set, reset puts the standard VLAN EtherType into the VET register; otherwise the
    // register keeps what the core's reset leaves there.
    bool init_vet = true;
};

// Checked downcast for the callbacks that receive a base pointer, e1000e_write_config and
// e1000e_zdev_reset; the others get E1000EState through hook.
inline constexpr ObjectCast<E1000EState> E1000E{TYPE_E1000E};

// The EEPROM image; the address, device id and checksum words are filled in at realize.
constexpr uint16_t e1000e_eeprom_template[E1000_EEPROM_WORDS] = {
    0x0000, 0x0000, 0x0000, 0x0420, 0xf746, 0x2010, 0xffff, 0xffff,  //
    0x0000, 0x0000, 0x026b, 0x0000, 0x8086, 0x0000, 0x0000, 0x8058,  //
    0x0000, 0x2001, 0x7e7c, 0xffff, 0x1000, 0x00c8, 0x0000, 0x2704,  //
    0x6cc9, 0x3150, 0x070e, 0x460b, 0x2d84, 0x0100, 0xf000, 0x0706,  //
    0x6000, 0x0080, 0x0f04, 0x7fff, 0x4f01, 0xc600, 0x0000, 0x20ff,  //
    0x0028, 0x0003, 0x0000, 0x0000, 0x0000, 0x0003, 0x0000, 0xffff,  //
    0x0100, 0xc000, 0x121c, 0xc007, 0xffff, 0xffff, 0xffff, 0xffff,  //
    0xffff, 0xffff, 0xffff, 0xffff, 0x0000, 0x0120, 0xffff, 0x0000,
};

uint64_t e1000e_mmio_read(E1000EState* s, hwaddr addr, unsigned size) { return e1000e_core_read(&s->core, addr, size); }

void e1000e_mmio_write(E1000EState* s, hwaddr addr, uint64_t val, unsigned size) {
    e1000e_core_write(&s->core, addr, val, size);
}

/// Whether the I/O window's address selects a register; the other ranges are traced by kind.
std::optional<uint32_t> io_get_reg_index(const E1000EState* s) {
    // For example, 0x8 is returned as a register offset, 0x20000 is traced as undefined, 0x80000
    // as flash and 0x100000 as unknown. The last three yield nullopt, so neither a read nor a
    // write reaches the core.
    if (s->ioaddr < 0x1ffff) {
        return s->ioaddr;
    }
    if (s->ioaddr < 0x7ffff) {
        trace_e1000e_wrn_io_addr_undefined(uint64_t(s->ioaddr));
    } else if (s->ioaddr < 0xfffff) {
        trace_e1000e_wrn_io_addr_flash(uint64_t(s->ioaddr));
    } else {
        trace_e1000e_wrn_io_addr_unknown(uint64_t(s->ioaddr));
    }
    return std::nullopt;
}

// Indirect register access in two steps: the guest writes an offset to IOADDR, then reads IODATA.
// After writing 0x8, an IODATA read becomes a 4-byte core read at offset 8, the same call an MMIO
// read at 8 makes.
uint64_t e1000e_io_read(E1000EState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case E1000E_IOADDR: trace_e1000e_io_read_addr(s->ioaddr); return s->ioaddr;
    case E1000E_IODATA: {
        if (const std::optional<uint32_t> idx = io_get_reg_index(s)) {
            const uint64_t val = e1000e_core_read(&s->core, *idx, 4);
            trace_e1000e_io_read_data(uint64_t(*idx), val);
            return val;
        }
        // An address that selects no register reads as zero; io_get_reg_index has already traced
        // the reason.
        return 0;
    }
    default: trace_e1000e_wrn_io_read_unknown(addr); return 0;
    }
}

void e1000e_io_write(E1000EState* s, hwaddr addr, uint64_t val, unsigned) {
    switch (addr) {
    case E1000E_IOADDR:
        trace_e1000e_io_write_addr(val);
        // Stored without a range check, so the guest reads back the low 32 bits it wrote. The
        // check happens at each IODATA access instead.
        s->ioaddr = uint32_t(val);
        return;
    case E1000E_IODATA: {
        // Data written while ioaddr selects no register is dropped after the trace.
        if (const std::optional<uint32_t> idx = io_get_reg_index(s)) {
            trace_e1000e_io_write_data(uint64_t(*idx), val);
            e1000e_core_write(&s->core, *idx, val, 4);
        }
        return;
    }
    default: trace_e1000e_wrn_io_write_unknown(addr); return;
    }
}

// Both handlers are declared for 4-byte accesses, the width at which the core's registers are
// accessed here.
constexpr MemoryRegionOps mmio_ops{
    .read = hook<e1000e_mmio_read>,
    .write = hook<e1000e_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The fixed 4-byte width lets the I/O handlers ignore their size argument and match offsets 0 and
// 4 exactly. Other offsets in the 32-byte window reach the default cases.
constexpr MemoryRegionOps io_ops{
    .read = hook<e1000e_io_read>,
    .write = hook<e1000e_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The opaque pointer is the E1000EState passed last to zova_new_nic. The cast from void pointer is
// valid only while that call passes exactly this type.
E1000ECore* core_of(NetClientState* nc) { return &static_cast<E1000EState*>(zova_get_nic_opaque(nc))->core; }

bool e1000e_nc_can_receive(NetClientState* nc) { return e1000e_core_can_receive(core_of(nc)); }
ssize_t e1000e_nc_receive_iov(NetClientState* nc, std::span<const iovec> iov) {
    return e1000e_core_receive_iov(core_of(nc), iov);
}
ssize_t e1000e_nc_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    return e1000e_core_receive(core_of(nc), buf, size);
}
void e1000e_set_link_status(NetClientState* nc) { e1000e_core_set_link_status(core_of(nc)); }

// Callbacks from the network layer into the device; each finds its core through core_of, whichever
// queue's client it was called with.
constexpr NetClientInfo net_e1000e_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = e1000e_nc_receive,
    .receive_iov = e1000e_nc_receive_iov,
    .can_receive = e1000e_nc_can_receive,
    .link_status_changed = e1000e_set_link_status,
};

/// The header is used only where every queue's peer takes it.
bool e1000e_use_vnet(E1000EState* s) {
    // The property overrides whatever the peers can do.
    if (s->disable_vnet) {
        return false;
    }
    for (int i = 0; i < s->conf.peers.queues; i++) {
        NetClientState* nc = zova_get_subqueue(s->nic, i);
        // A queue without a peer counts as unable to take the header. One such queue decides for
        // the whole device, because has_vnet is a single flag in the core. With no queues the loop
        // does not run and the result is true.
        if (!nc->peer || !zova_has_vnet_hdr(nc->peer)) {
            return false;
        }
    }
    return true;
}

void e1000e_init_net_peer(E1000EState* s, const uint8_t* macaddr) {
    // The NIC comes first: the queue lookups below, in e1000e_use_vnet too, go through s->nic.
    s->nic = zova_new_nic<E1000ENic>(&net_e1000e_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    // This is the highest queue index, not a count: two queues give 1, one gives 0. The test for
    // zero queues keeps the subtraction from going below zero.
    s->core.max_queue_num = s->conf.peers.queues ? s->conf.peers.queues - 1 : 0;
    trace_e1000e_mac_set_permanent(macaddr[0], macaddr[1], macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
    memcpy(s->core.permanent_mac, macaddr, sizeof s->core.permanent_mac);
    zova_format_nic_info_str(zova_get_queue(s->nic), macaddr);

    s->core.has_vnet = e1000e_use_vnet(s);
    trace_e1000e_cfg_support_virtio(s->core.has_vnet);
    if (s->core.has_vnet) {
        for (int i = 0; i < s->conf.peers.queues; i++) {
            // The peer can be used without a null check, since has_vnet is true only if
            // e1000e_use_vnet found a peer on each of these queues.
            NetClientState* peer = zova_get_subqueue(s->nic, i)->peer;
            zova_set_vnet_hdr_len(peer, sizeof(virtio_net_hdr));
            zova_using_vnet_hdr(peer, true);
        }
    }
}

// Builds the 64-bit serial number from the MAC by putting ff ff between its two halves, with
// mac[0] in the top byte. Bytes 1, 2, 3, 4, 5, 6 give 0x010203ffff040506. Each byte is widened
// before its shift, as shifting an int by 32 or more is undefined.
uint64_t gen_dsn(const uint8_t* mac) {
    return uint64_t(mac[5]) | uint64_t(mac[4]) << 8 | uint64_t(mac[3]) << 16 | uint64_t(0x00ff) << 24 |
           uint64_t(0x00ff) << 32 | uint64_t(mac[2]) << 40 | uint64_t(mac[1]) << 48 | uint64_t(mac[0]) << 56;
}

int e1000e_add_pm_capability(PCIDevice* pdev, uint8_t offset, uint16_t pmc) {
    LocalError local_err;
    const int ret = pci_add_capability(pdev, PCI_CAP_ID_PM, offset, PCI_PM_SIZEOF, local_err.out());
    // On failure the error is reported here and the code returned before any register bytes are
    // touched; the caller decides whether it is fatal.
    if (local_err) {
        error_report_and_free(local_err.release());
        return ret;
    }
    pci_set_word(&pdev->config[offset + 2], pmc);  // capabilities
    // The mask comes to 0x1f03: power state, PME enable and data select. PME status is left out,
    // so the guest cannot set it with an ordinary write; the w1cmask entry lets it clear the bit
    // by writing one.
    pci_set_word(&pdev->wmask[offset + 4], PCI_PM_CTRL_STATE_MASK | PCI_PM_CTRL_PME_ENABLE | PCI_PM_CTRL_DATA_SEL_MASK);
    pci_set_word(&pdev->w1cmask[offset + 4], PCI_PM_CTRL_PME_STATUS);
    return ret;
}

void e1000e_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    auto* s = E1000E(d);
    // The default handler must run first, because the test below reads the command register as it
    // stands after the write.
    pci_default_write_config(d, address, val, len);
    // True when the write touches the command register's low byte, which holds the bus master bit.
    // A 4-byte write at PCI_COMMAND matches; a 1-byte write just above it does not.
    const bool covers_command = address <= PCI_COMMAND && PCI_COMMAND < address + uint32_t(len);
    // There is no comparison with the old value, so rewriting the command register with bus
    // mastering already on starts receive again.
    if (covers_command && (d->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        e1000e_start_recv(&s->core);
    }
}

// Builds the device in dependency order: configuration bytes, BARs, MAC address, capabilities,
// NIC, then the core. Optional interrupt capabilities may fail with a trace, whereas a failed
// PCIe, power management or AER capability is reported through hardware_error.
void e1000e_pci_realize(E1000EState* s, Error**) {
    trace_e1000e_cb_pci_realize();
    s->config_write = e1000e_write_config;
    s->config[PCI_CACHE_LINE_SIZE] = 0x10;
    // Pin value 1 stands for INTA, the legacy interrupt line.
    s->config[PCI_INTERRUPT_PIN] = 1;
    pci_set_word(&s->config[PCI_SUBSYSTEM_VENDOR_ID], s->subsys_ven);
    pci_set_word(&s->config[PCI_SUBSYSTEM_ID], s->subsys);
    // Taken now, before any stream can be loaded over the properties, for the comparison in
    // e1000e_post_load.
    s->subsys_ven_used = s->subsys_ven;
    s->subsys_used = s->subsys;

    memory_region_init_with_ops(&s->mmio, s, &mmio_ops, s, "e1000e-mmio", MMIO_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    // No flash contents are modelled: the window is empty.
    memory_region_init_container(&s->flash, s, "e1000e-flash", FLASH_SIZE);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->flash);
    memory_region_init_with_ops(&s->io, s, &io_ops, s, "e1000e-io", IO_SIZE);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    memory_region_init_container(&s->msix, s, "e1000e-msix", MSIX_SIZE);
    pci_register_bar(s, MSIX_IDX, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->msix);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    // Points into conf, so it must be taken as the final address, after the default is filled in.
    // The serial number, the NIC and the core all use it.
    const uint8_t* macaddr = s->conf.macaddr.a.data();

    LocalError ignored;
    // Table and pending bits both go into the msix region of BAR 3. The error object is discarded,
    // as the return code alone decides what follows.
    const int msix_ret = msix_init(s, E1000E_MSIX_VEC_NUM, &s->msix, MSIX_IDX, MSIX_TABLE, &s->msix, MSIX_IDX, MSIX_PBA,
                                   MSIX_CAP_OFFSET, ignored.out());
    if (msix_ret < 0) {
        trace_e1000e_msix_init_fail(msix_ret);
    } else {
        // Every vector is marked in use once, up front; uninit releases the same set.
        for (unsigned i = 0; i < E1000E_MSIX_VEC_NUM; i++) {
            msix_vector_use(s, i);
        }
    }
    if (pcie_cap_v1_endpoint_init(s, PCIE_CAP_OFFSET) < 0) {
        hardware_error("Failed to initialize PCIe capability");
    }
    LocalError msi_err;
    // One vector, with 64-bit addresses and no per-vector masking. A failure is traced and realize
    // carries on.
    const int msi_ret = msi_init(s, MSI_CAP_OFFSET, 1, true, false, msi_err.out());
    if (msi_ret) {
        trace_e1000e_msi_init_fail(msi_ret);
    }
    // The capability word passed is 0x0022: the device-specific initialization bit plus the
    // version field.
    if (e1000e_add_pm_capability(s, PM_CAP_OFFSET, PCI_PM_CAP_DSI | PCI_PM_CAP_VER_1_1) < 0) {
        hardware_error("Failed to initialize PM capability");
    }
    if (pcie_aer_init(s, PCI_ERR_VER, AER_OFFSET, PCI_ERR_SIZEOF, nullptr) < 0) {
        hardware_error("Failed to initialize AER capability");
    }
    pcie_dev_ser_num_init(s, DSN_OFFSET, gen_dsn(macaddr));

    e1000e_init_net_peer(s, macaddr);
    // The core keeps pointers back to the device and its NIC, so they are set after the NIC exists
    // and before the core is realized.
    s->core.owner = s;
    s->core.owner_nic = s->nic;
    // The template is constant and shared by all instances. Its size is passed in bytes, not in
    // 16-bit words.
    e1000e_core_pci_realize(&s->core, e1000e_eeprom_template, sizeof e1000e_eeprom_template, macaddr);
}

void e1000e_pci_uninit(E1000EState* s) {
    trace_e1000e_cb_pci_uninit();
    // The core is shut down while the NIC it points to still exists. AER then goes before the PCIe
    // capability, the reverse of the order in realize.
    e1000e_core_pci_uninit(&s->core);
    pcie_aer_exit(s);
    pcie_cap_exit(s);
    zova_del_nic(s->nic);
    // MSI-X may have failed at realize, in which case there are no vectors to release and no
    // tables to remove.
    if (msix_present(s)) {
        for (unsigned i = 0; i < E1000E_MSIX_VEC_NUM; i++) {
            msix_vector_unuse(s, i);
        }
        msix_uninit(s, &s->msix, &s->msix);
    }
    msi_uninit(s);
}

void e1000e_zdev_reset(Device* dev) {
    auto* s = E1000E(dev);
    trace_e1000e_cb_zdev_reset();
    e1000e_core_reset(&s->core);
    // Done after the core's reset so that the reset cannot overwrite it. ETH_P_VLAN is 0x8100, the
    // 802.1Q tag type.
    if (s->init_vet) {
        s->core.mac[VET] = ETH_P_VLAN;
    }
}

int e1000e_pre_save(E1000EState* s) {
    trace_e1000e_cb_pre_save();
    // Lets the core bring its fields into a savable form before any of them is written to the
    // stream.
    e1000e_core_pre_save(&s->core);
    return 0;
}

int e1000e_post_load(E1000EState* s, int) {
    trace_e1000e_cb_post_load();
    // By now subsys and subsys_ven hold the saved device's ids. A stream saved with subsys 1 and
    // loaded into a device realized with 0 is refused here, as the guest would otherwise see its
    // ids change.
    if (s->subsys_used != s->subsys || s->subsys_ven_used != s->subsys_ven) {
        error_print_fmt("ERROR: Cannot migrate while device properties (subsys/subsys_ven) differ");
        return -1;
    }
    // Loaded values used as a shift count and as descriptor sizes.
    if (s->core.rxbuf_min_shift > 31 ||
        (s->core.rx_desc_len != 0 && s->core.rx_desc_len != 16 && s->core.rx_desc_len != 32)) {
        return -EINVAL;
    }
    return e1000e_core_post_load(&s->core);
}

/// A stream without the transmit-pass subsection has no run waiting.
int e1000e_pre_load(E1000EState* s) {
    std::fill(std::begin(s->core.tx_waiting), std::end(s->core.tx_waiting), false);
    return 0;
}

/// A transmit run saved between two passes.
bool e1000e_tx_pass_needed(E1000EState* s) {
    return std::any_of(std::begin(s->core.tx_waiting), std::end(s->core.tx_waiting), [](bool w) { return w; });
}

constexpr VMStateField e1000e_tx_pass_fields[] = {VMSTATE(E1000EState, core.tx_waiting)};
// Written only when at least one flag is set, but then carries the whole array. The flags are
// cleared in e1000e_pre_load so that an absent subsection leaves no stale value.
constexpr VMStateDescription e1000e_tx_pass_vmstate{
    .name = "e1000e/tx_pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<e1000e_tx_pass_needed>,
    .fields = e1000e_tx_pass_fields,
};
constexpr const VMStateDescription* e1000e_subsections[] = {&e1000e_tx_pass_vmstate};

void e1000e_instance_init(E1000EState* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

// The order and types of these entries define the stream layout, so changing them breaks loading
// of existing streams at the same version. The subsystem ids are included just for the check after
// loading. Settings such as disable_vnet are absent and come from the receiving device's own
// properties.
constexpr VMStateField e1000e_fields[] = {
    VMSTATE_PARENT(E1000EState, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(E1000EState, "msix", vmstate_info_msix),
    VMSTATE(E1000EState, ioaddr),
    VMSTATE(E1000EState, core.rxbuf_min_shift),
    VMSTATE(E1000EState, core.rx_desc_len),
    VMSTATE(E1000EState, core.rxbuf_sizes),
    VMSTATE(E1000EState, core.rx_desc_buf_size),
    VMSTATE(E1000EState, core.eeprom),
    VMSTATE(E1000EState, core.phy),
    VMSTATE(E1000EState, core.mac),
    VMSTATE(E1000EState, core.permanent_mac),
    VMSTATE(E1000EState, core.delayed_causes),
    VMSTATE(E1000EState, subsys),
    VMSTATE(E1000EState, subsys_ven),
    VMSTATE_STRUCT(E1000EState, core.rdtr, e1000e_vmstate_intr_timer),
    VMSTATE_STRUCT(E1000EState, core.radv, e1000e_vmstate_intr_timer),
    VMSTATE_STRUCT(E1000EState, core.raid, e1000e_vmstate_intr_timer),
    VMSTATE_STRUCT(E1000EState, core.tadv, e1000e_vmstate_intr_timer),
    VMSTATE_STRUCT(E1000EState, core.tidv, e1000e_vmstate_intr_timer),
    VMSTATE_STRUCT(E1000EState, core.itr, e1000e_vmstate_intr_timer),
    VMSTATE(E1000EState, core.itr_intr_pending),
    VMSTATE_STRUCT(E1000EState, core.eitr, e1000e_vmstate_intr_timer),
    VMSTATE(E1000EState, core.eitr_intr_pending),
    VMSTATE(E1000EState, core.itr_guest_value),
    VMSTATE(E1000EState, core.eitr_guest_value),
    VMSTATE(E1000EState, core.vet),
    VMSTATE_STRUCT(E1000EState, core.tx, e1000e_vmstate_tx),
};

constexpr VMStateDescription e1000e_vmstate{
    .name = "e1000e",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<e1000e_pre_load>,
    .post_load = hook<e1000e_post_load>,
    .pre_save = hook<e1000e_pre_save>,
    .fields = e1000e_fields,
    .subsections = e1000e_subsections,
};

/// A copy of a standard kind that tells more in its description.
template <class T>
PropertyInfoFor<T> described(const PropertyInfoFor<T>& kind, const char* text) {
    // Works on a copy, so the shared standard kind keeps its own description for other devices.
    PropertyInfoFor<T> info = kind;
    info.description = text;
    return info;
}

const PropertyInfoFor<uint8_t> e1000e_prop_disable_vnet =
    described(zdev_prop_uint8, "Do not use virtio headers, perform SW offloads emulation instead");
const PropertyInfoFor<uint16_t> e1000e_prop_subsys_ven = described(zdev_prop_uint16, "PCI device Subsystem Vendor ID");
const PropertyInfoFor<uint16_t> e1000e_prop_subsys = described(zdev_prop_uint16, "PCI device Subsystem ID");

// User settings with their defaults. They must be in place before realize, which copies the
// subsystem ids to configuration space and uses the MAC and peers to build the NIC.
const Property e1000e_properties[] = {
    PROPERTY_AS(E1000EState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(E1000EState, conf.peers, "netdev"),
    PROPERTY_AS(E1000EState, disable_vnet, "disable_vnet_hdr", e1000e_prop_disable_vnet, uint8_t{0}),
    PROPERTY_AS(E1000EState, subsys_ven, "subsys_ven", e1000e_prop_subsys_ven, uint16_t{PCI_VENDOR_ID_INTEL}),
    PROPERTY_AS(E1000EState, subsys, "subsys", e1000e_prop_subsys, uint16_t{0}),
    PROPERTY(E1000EState, init_vet, "init-vet", true),
};

void e1000e_class_init(PCIDeviceClass* c) {
    c->realize = hook<e1000e_pci_realize>;
    c->exit = hook<e1000e_pci_uninit>;
    c->vendor_id = PCI_VENDOR_ID_INTEL;
    c->device_id = E1000_DEV_ID_82574L;
    c->revision = 0;
    c->romfile = "efi-e1000e.rom";
    c->class_id = PCI_CLASS_NETWORK_ETHERNET;
    c->desc = "Intel 82574L GbE Controller";
    // Assigned without hook, as e1000e_zdev_reset already takes a plain Device pointer and casts
    // it itself.
    c->reset = e1000e_zdev_reset;
    c->vmsd = &e1000e_vmstate;
    c->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(c, e1000e_properties);
}

// The name must be the one the E1000E cast is built with, so both use TYPE_E1000E.
const TypeRegistration<E1000EState> e1000e_type{{
    .name = TYPE_E1000E,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<e1000e_instance_init>,
    .class_init = hook<e1000e_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

}  // namespace
}  // namespace zova
