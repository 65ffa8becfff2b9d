// Advanced error reporting: injection into an endpoint behind a generic root port, the header log and its
// queue, and what reaches the root port's registers and interrupt; and data object exchange on that endpoint.

#include <gtest/gtest.h>

#include <cerrno>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

constexpr char TYPE_AER_ENDPOINT[] = "pcie-aer-test-endpoint";
constexpr uint16_t AER_OFFSET = 0x100;

void aer_endpoint_realize(PCIDevice* d, Error** errp) {
    ASSERT_GT(pcie_endpoint_cap_init(d, 0), 0);
    pcie_cap_deverr_init(d);
    pcie_aer_init(d, PCI_ERR_VER, AER_OFFSET, PCI_ERR_SIZEOF, errp);
}

void aer_endpoint_exit(PCIDevice* d) {
    pcie_aer_exit(d);
    pcie_cap_exit(d);
}

void aer_endpoint_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    pci_default_write_config(d, address, val, len);
    pcie_aer_write_config(d, address, val, len);
}

constexpr Property aer_endpoint_properties[] = {
    PROPERTY(PCIDevice, exp.aer_log.log_max, "aer_log_max", 0),
};

void aer_endpoint_class_init(PCIDeviceClass* k) {
    k->realize = aer_endpoint_realize;
    k->exit = aer_endpoint_exit;
    k->config_write = aer_endpoint_write_config;
    k->vendor_id = 0x1234;
    k->device_id = 0x0002;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    device_class_set_props(k, aer_endpoint_properties);
}

const TypeRegistration<PCIDevice> aer_endpoint_type{{
    .name = TYPE_AER_ENDPOINT,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<aer_endpoint_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

class PcieAerTest : public testing::Test {
protected:
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    PcieAerTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        rp = pci_new(PCI_DEVFN(1, 0), "pcie-root-port");
        zdev_prop_set_uint8(rp, "chassis", 1);
        zdev_prop_set_uint16(rp, "slot", 1);
        pci_realize_and_unref(rp, host->bus, &error_abort);
        write(0, rp->devfn, PCI_PRIMARY_BUS, 0x010100, MO_32);
    }
    ~PcieAerTest() override { object_unparent(host); }

    PCIDevice* add_endpoint(uint16_t log_max = 0) {
        PCIDevice* dev = pci_new(0, TYPE_AER_ENDPOINT);
        zdev_prop_set_uint16(dev, "aer_log_max", log_max);
        pci_realize_and_unref(dev, &static_cast<PCIESlot*>(rp)->sec_bus, &error_abort);
        ep = dev;
        return dev;
    }

    uint64_t read(int bus, int devfn, uint32_t reg, MemOp op = MO_32) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(host, 0), hwaddr(bus) << 20 | hwaddr(devfn) << 12 | reg,
                                        &value, op, {}),
                  MEMTX_OK);
        return value;
    }
    void write(int bus, int devfn, uint32_t reg, uint64_t value, MemOp op = MO_32) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(host, 0), hwaddr(bus) << 20 | hwaddr(devfn) << 12 | reg,
                                         value, op, {}),
                  MEMTX_OK);
    }
    uint32_t ep_aer(unsigned reg) { return uint32_t(read(1, 0, AER_OFFSET + reg)); }
    uint32_t rp_aer(unsigned reg) { return uint32_t(read(0, rp->devfn, rp->exp.aer_cap + reg)); }

    // What the guest's error driver sets up: reporting enables on both ends, SERR# forwarding in the port and
    // the root port's interrupt for all three severities.
    void enable_reporting() {
        write(pci_dev_bus_num(ep), 0, ep->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, MO_16);
        write(0, rp->devfn, rp->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, MO_16);
        write(0, rp->devfn, PCI_BRIDGE_CONTROL, 0x2, MO_16);
        write(0, rp->devfn, rp->exp.aer_cap + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_EN_MASK);
    }
    int inject(PCIDevice* dev, uint32_t status, uint16_t flags = 0, uint32_t header0 = 0) {
        PCIEAERErr err{.status = status, .source_id = pci_requester_id(dev), .flags = flags};
        err.header[0] = header0;
        return pcie_aer_inject_error(dev, &err);
    }
    bool rp_irq() { return rp->irq_state & 1; }

    GPEXHost* host = nullptr;
    PCIDevice* rp = nullptr;
    PCIDevice* ep = nullptr;
};

TEST_F(PcieAerTest, RootPortCapabilities) {
    EXPECT_EQ(rp->exp.aer_cap, 0x100);
    EXPECT_EQ(pcie_find_capability(rp, PCI_EXT_CAP_ID_ERR), 0x100);
    EXPECT_EQ(pcie_find_capability(rp, PCI_EXT_CAP_ID_ACS), 0x148);
    EXPECT_EQ(rp_aer(PCI_ERR_UNCOR_SEVER), PCI_ERR_UNC_SEVERITY_DEFAULT);
    EXPECT_EQ(rp_aer(PCI_ERR_COR_MASK), PCI_ERR_COR_MASK_DEFAULT);
    // The default log of 8 makes multiple header recording available.
    EXPECT_EQ(rp_aer(PCI_ERR_CAP), 0x2a0u);
    // The whole supported set of Uncorrectable Error Mask is writable.
    write(0, rp->devfn, 0x100 + PCI_ERR_UNCOR_MASK, 0xffffffff);
    EXPECT_EQ(rp_aer(PCI_ERR_UNCOR_MASK), PCI_ERR_UNC_SUPPORTED);

    PCIDevice* noacs = pci_new(PCI_DEVFN(2, 0), "pcie-root-port");
    zdev_prop_set_uint8(noacs, "chassis", 1);
    zdev_prop_set_uint16(noacs, "slot", 2);
    zdev_prop_set_bit(noacs, "disable-acs", true);
    pci_realize_and_unref(noacs, host->bus, &error_abort);
    EXPECT_EQ(pcie_find_capability(noacs, PCI_EXT_CAP_ID_ACS), 0);

    PCIDevice* big = pci_new(PCI_DEVFN(3, 0), "pcie-root-port");
    zdev_prop_set_uint8(big, "chassis", 1);
    zdev_prop_set_uint16(big, "slot", 3);
    zdev_prop_set_uint16(big, "aer_log_max", 129);
    Error* err = nullptr;
    EXPECT_FALSE(pci_realize_and_unref(big, host->bus, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Invalid aer_log_max 129. The max number of aer log is 128");
    error_destroy(err);
}

TEST_F(PcieAerTest, StatusMustHoldOneSupportedBit) {
    add_endpoint();
    struct Case {
        uint32_t status;
        uint16_t flags;
        int rc;
    } cases[] = {
        {0x3, PCIE_AER_ERR_IS_CORRECTABLE, 0},  // Bit 1 is not a correctable error: RCVR alone.
        {0x41, PCIE_AER_ERR_IS_CORRECTABLE, -EINVAL},
        {0, 0, -EINVAL},
        {0x1, 0, -EINVAL},  // Not an uncorrectable error.
        {0x10, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inject(ep, c.status, c.flags), c.rc) << std::hex << c.status;
    }
    EXPECT_EQ(ep_aer(PCI_ERR_COR_STATUS), 0x1u);
}

TEST_F(PcieAerTest, MaskedErrorOnlySetsItsStatus) {
    add_endpoint();
    enable_reporting();
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_MASK, 0x1000);
    EXPECT_EQ(inject(ep, 0x1000, PCIE_AER_ERR_HEADER_VALID, 0x11223344), 0);
    EXPECT_EQ(ep_aer(PCI_ERR_UNCOR_STATUS), 0x1000u);
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0u);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK, 0u);
    EXPECT_FALSE(rp_irq());
}

TEST_F(PcieAerTest, AdvisoryErrorUnderDefaultMasks) {
    add_endpoint();
    enable_reporting();
    EXPECT_EQ(inject(ep, 0x1000, PCIE_AER_ERR_MAYBE_ADVISORY), 0);
    EXPECT_EQ(read(1, 0, ep->exp.exp_cap + PCI_EXP_DEVSTA, MO_16), 0x1u);
    EXPECT_EQ(ep_aer(PCI_ERR_COR_STATUS), PCI_ERR_COR_ADV_NONFATAL);
    EXPECT_EQ(ep_aer(PCI_ERR_UNCOR_STATUS), 0u);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK, 0u);
}

TEST_F(PcieAerTest, MessagesReachTheRootPort) {
    add_endpoint();
    // Without reporting enabled nothing travels.
    EXPECT_EQ(inject(ep, 0x1000), 0);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK, 0u);
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x1000);

    enable_reporting();
    EXPECT_EQ(inject(ep, 0x1000, PCIE_AER_ERR_HEADER_VALID, 0x11223344), 0);
    EXPECT_EQ(ep_aer(PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 12u);
    EXPECT_EQ(read(1, 0, AER_OFFSET + PCI_ERR_HEADER_LOG, MO_8), 0x11u);  // Most significant byte first.
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK,
              PCI_ERR_ROOT_NONFATAL_RCV | PCI_ERR_ROOT_UNCOR_RCV);
    EXPECT_EQ(read(0, rp->devfn, rp->exp.aer_cap + PCI_ERR_ROOT_SRC, MO_16), 0x100u);
    EXPECT_TRUE(read(0, rp->devfn, PCI_SEC_STATUS, MO_16) & 0x4000);
    EXPECT_TRUE(rp_irq());

    // A second one only marks multiple messages.
    EXPECT_EQ(inject(ep, 0x4000), 0);
    EXPECT_TRUE(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_MULTI_UNCOR_RCV);

    // Correctable messages travel under Correctable Error Reporting Enable.
    EXPECT_EQ(inject(ep, 0x40, PCIE_AER_ERR_IS_CORRECTABLE), 0);
    EXPECT_TRUE(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_COR_RCV);
    EXPECT_EQ(read(0, rp->devfn, rp->exp.aer_cap + PCI_ERR_ROOT_ERR_SRC, MO_16), 0x100u);

    // Clearing what was received lowers the interrupt.
    write(0, rp->devfn, rp->exp.aer_cap + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_STATUS_REPORT_MASK);
    EXPECT_FALSE(rp_irq());
    // A fatal error is the first uncorrectable one again.
    EXPECT_EQ(inject(ep, 0x10), 0);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK,
              PCI_ERR_ROOT_FIRST_FATAL | PCI_ERR_ROOT_FATAL_RCV | PCI_ERR_ROOT_UNCOR_RCV);
    EXPECT_TRUE(rp_irq());
    // Reset clears Root Error Command.
    device_cold_reset(rp);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_COMMAND), 0u);
}

TEST_F(PcieAerTest, HeaderLogQueue) {
    add_endpoint(2);
    write(1, 0, AER_OFFSET + PCI_ERR_CAP, PCI_ERR_CAP_MHRE);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(inject(ep, 0x1000u << i, PCIE_AER_ERR_HEADER_VALID, 0xa0 + i), 0);
    }
    EXPECT_EQ(ep->exp.aer_log.log_num, 2);
    EXPECT_EQ(ep_aer(PCI_ERR_COR_STATUS), 0u);
    // A fourth is lost and reported as a header-log overflow.
    EXPECT_EQ(inject(ep, 0x10000, PCIE_AER_ERR_HEADER_VALID, 0xa3), 0);
    EXPECT_EQ(ep_aer(PCI_ERR_COR_STATUS), PCI_ERR_COR_HL_OVERFLOW);
    EXPECT_EQ(ep->exp.aer_log.log_num, 2);

    // Clearing the first error loads the next from the queue; its status bits stay set.
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0xa0000000u);
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x1000);
    EXPECT_EQ(ep_aer(PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 13u);
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0xa1000000u);
    EXPECT_EQ(ep->exp.aer_log.log_num, 1);
    // Clearing the queued one's bit early does not take: it stays set while queued.
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x4000);
    EXPECT_TRUE(ep_aer(PCI_ERR_UNCOR_STATUS) & 0x4000);
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x2000);
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0xa2000000u);
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x4000);
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0u);
    EXPECT_EQ(ep_aer(PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 0u);
}

// A queued error that holds no status bit, or more than one, or a prefix without its header, is refused at load.
// Before, one of no bit set the first error pointer to 32 when it reached the header log, which spilled into the
// capability's next bits; a prefix without its header stopped the program there.
TEST_F(PcieAerTest, ALoadRefusesAQueuedErrorItCouldNotHold) {
    add_endpoint(2);
    write(1, 0, AER_OFFSET + PCI_ERR_CAP, PCI_ERR_CAP_MHRE);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(inject(ep, 0x1000u << i, PCIE_AER_ERR_HEADER_VALID, 0xa0 + i), 0);
    }
    PCIEAERLog& log = ep->exp.aer_log;
    std::vector<uint8_t> saved =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_pcie_aer_log, &log, nullptr); });
    saved.push_back(0);  // the end of the subsections
    // The count and the limit, then 40 bytes an entry: status, source, flags, header and prefix.
    constexpr size_t first = 4;
    ASSERT_GE(saved.size(), first + 80);
    ASSERT_EQ(saved[first + 2], 0x20);  // the first queued error's status, 0x2000
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) {
            return vmstate_load_state(f, &vmstate_pcie_aer_log, &log, vmstate_pcie_aer_log.version_id);
        });
    };
    struct Case {
        const char* what;
        uint32_t status;
        uint16_t flags;
    };
    for (const Case& c : {Case{"no status bit", 0, PCIE_AER_ERR_HEADER_VALID},
                          Case{"two status bits", 0x6000, PCIE_AER_ERR_HEADER_VALID},
                          Case{"a prefix without its header", 0x2000, PCIE_AER_ERR_TLP_PREFIX_PRESENT}}) {
        std::vector<uint8_t> bytes = saved;
        for (int i = 0; i < 4; ++i) {
            bytes[first + size_t(i)] = uint8_t(c.status >> (24 - 8 * i));
        }
        bytes[first + 6] = uint8_t(c.flags >> 8);
        bytes[first + 7] = uint8_t(c.flags);
        EXPECT_LT(load(bytes), 0) << c.what;
    }
    ASSERT_EQ(load(saved), 0);
    EXPECT_EQ(log.log_num, 2);
    write(1, 0, AER_OFFSET + PCI_ERR_UNCOR_STATUS, 0x1000);
    EXPECT_EQ(ep_aer(PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 13u);
    EXPECT_EQ(ep_aer(PCI_ERR_HEADER_LOG), 0xa1000000u);
}

TEST_F(PcieAerTest, ErrorsCrossASwitch) {
    PCIDevice* up = pci_new(0, "x3130-upstream");
    pci_realize_and_unref(up, &static_cast<PCIESlot*>(rp)->sec_bus, &error_abort);
    PCIDevice* down = pci_new(0, "xio3130-downstream");
    zdev_prop_set_uint8(down, "chassis", 2);
    zdev_prop_set_uint16(down, "slot", 1);
    pci_realize_and_unref(down, &static_cast<PCIESlot*>(up)->sec_bus, &error_abort);
    EXPECT_EQ(pcie_cap_get_type(up), 5);
    EXPECT_EQ(pcie_cap_get_type(down), PCI_EXP_TYPE_DOWNSTREAM);
    EXPECT_EQ(read(1, 0, PCI_VENDOR_ID), 0x8232104cu);
    EXPECT_EQ(pcie_find_capability(down, PCI_EXT_CAP_ID_ERR), 0x100);
    // Buses 1 (below the root port), 2 (below the upstream port) and 3 (the downstream port's slot).
    write(0, rp->devfn, PCI_PRIMARY_BUS, 0x030100);
    write(1, 0, PCI_PRIMARY_BUS, 0x030201);
    write(2, 0, PCI_PRIMARY_BUS, 0x030302);
    PCIDevice* dev = pci_new(0, TYPE_AER_ENDPOINT);
    pci_realize_and_unref(dev, &static_cast<PCIESlot*>(down)->sec_bus, &error_abort);
    ep = dev;
    enable_reporting();
    for (PCIDevice* port : {up, down}) {
        write(pci_dev_bus_num(port), port->devfn, port->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, MO_16);
    }
    // The downstream port forwards only with SERR# forwarding on.
    EXPECT_EQ(inject(ep, 0x1000), 0);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK, 0u);
    write(2, 0, PCI_BRIDGE_CONTROL, 0x2, MO_16);
    write(1, 0, PCI_BRIDGE_CONTROL, 0x2, MO_16);
    EXPECT_EQ(inject(ep, 0x1000), 0);
    EXPECT_EQ(rp_aer(PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_STATUS_REPORT_MASK,
              PCI_ERR_ROOT_NONFATAL_RCV | PCI_ERR_ROOT_UNCOR_RCV);
    EXPECT_EQ(read(0, rp->devfn, rp->exp.aer_cap + PCI_ERR_ROOT_SRC, MO_16), 0x300u);
}

TEST_F(PcieAerTest, Ioh3420SignalsErrorsOnItsSecondVector) {
    PCIDevice* ioh = pci_new(PCI_DEVFN(2, 0), "ioh3420");
    zdev_prop_set_uint8(ioh, "chassis", 1);
    zdev_prop_set_uint16(ioh, "slot", 2);
    pci_realize_and_unref(ioh, host->bus, &error_abort);
    EXPECT_EQ(read(0, ioh->devfn, PCI_VENDOR_ID), 0x34208086u);
    EXPECT_EQ(ioh->exp.exp_cap, 0x90);
    EXPECT_EQ(pci_find_capability(ioh, PCI_CAP_ID_MSI), 0x60);
    EXPECT_EQ(pcie_find_capability(ioh, PCI_EXT_CAP_ID_ACS), 0);
    const uint32_t status = ioh->exp.aer_cap + PCI_ERR_ROOT_STATUS;
    EXPECT_EQ(read(0, ioh->devfn, status) >> PCI_ERR_ROOT_IRQ_SHIFT, 0u);
    // Two vectors allocated in Message Control: the next write moves errors to vector 1.
    write(0, ioh->devfn, 0x60 + 2, 0x0010, MO_16);
    EXPECT_EQ(read(0, ioh->devfn, status) >> PCI_ERR_ROOT_IRQ_SHIFT, 1u);
}

// Data object exchange, on the same endpoint: discovery of one further protocol, and the mailbox rules.
class PcieDoeTest : public PcieAerTest {
protected:
    static constexpr uint16_t DOE = 0x148;
    static bool echo(DOECap* doe) {
        const std::span<const uint32_t> req = pcie_doe_get_write_mbox_ptr(doe);
        return pcie_doe_set_rsp(doe, req);
    }
    static constexpr DOEProtocol protocols[] = {{0x1e98, 2, echo}, {}};

    PcieDoeTest() {
        add_endpoint();
        pcie_doe_init(ep, &doe, DOE, protocols, false, 0);
    }
    ~PcieDoeTest() override { pcie_doe_fini(&doe); }

    uint32_t rd(unsigned reg, int size = 4) {
        uint32_t v = 0;
        EXPECT_TRUE(pcie_doe_read_config(&doe, DOE + reg, size, &v));
        return v;
    }
    void wr(unsigned reg, uint32_t v, int size = 4) { pcie_doe_write_config(&doe, DOE + reg, v, size); }
    void request(std::initializer_list<uint32_t> dwords) {
        for (uint32_t d : dwords) {
            wr(PCI_EXP_DOE_WR_DATA_MBOX, d);
        }
        wr(PCI_EXP_DOE_CTRL, 0x80000000);
    }
    std::vector<uint32_t> response() {
        std::vector<uint32_t> out;
        while (rd(PCI_EXP_DOE_STATUS) & 0x80000000) {
            out.push_back(rd(PCI_EXP_DOE_RD_DATA_MBOX));
            wr(PCI_EXP_DOE_RD_DATA_MBOX, 0);
        }
        return out;
    }

    DOECap doe;
};

TEST_F(PcieDoeTest, Discovery) {
    EXPECT_EQ(pcie_find_capability(ep, PCI_EXT_CAP_ID_DOE), DOE);
    uint32_t outside = 0;
    EXPECT_FALSE(pcie_doe_read_config(&doe, DOE, 4, &outside));
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0x01000001},  // Discovery itself, next 1.
        {1, 0x00021e98},  // The device's protocol, and no next.
        {2, 0x03ffffff},  // Past the table.
    };
    for (const auto& [index, answer] : cases) {
        request({0x00000001, 3, index});
        EXPECT_EQ(response(), (std::vector<uint32_t>{0x00000001, 3, answer})) << index;
    }
    // A request whose length disagrees with what was written gets no response.
    request({0x00000001, 4, 0});
    EXPECT_EQ(rd(PCI_EXP_DOE_STATUS), 0u);
    // So does an unknown protocol; the next request starts afresh.
    wr(PCI_EXP_DOE_CTRL, 1);
    request({0x00051234, 2});
    EXPECT_EQ(rd(PCI_EXP_DOE_STATUS), 0u);
    request({0x00021e98, 3, 0xabcd});
    EXPECT_EQ(response(), (std::vector<uint32_t>{0x00021e98, 3, 0xabcd}));
}

TEST_F(PcieDoeTest, MailboxRules) {
    // A one-byte go to the top byte leaves the interrupt enable alone.
    wr(PCI_EXP_DOE_CTRL, 0x2);
    for (uint32_t d : {0x00000001u, 3u, 0u}) {
        wr(PCI_EXP_DOE_WR_DATA_MBOX, d);
    }
    wr(PCI_EXP_DOE_CTRL + 3, 0x80, 1);
    EXPECT_EQ(rd(PCI_EXP_DOE_CTRL), 0x2u);
    EXPECT_TRUE(rd(PCI_EXP_DOE_STATUS) & 0x80000000);
    // Go again while the response is unread adds nothing to it.
    wr(PCI_EXP_DOE_CTRL, 0x80000002);
    EXPECT_EQ(doe.read_mbox_len, 3u);
    // Reading past the response sets the error until abort.
    EXPECT_EQ(response().size(), 3u);
    EXPECT_EQ(rd(PCI_EXP_DOE_STATUS), 0u);  // The last acknowledgement ended the response.
    request({0x00000001, 3, 0});
    for (int i = 0; i < 4; ++i) {
        wr(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    }
    EXPECT_TRUE(rd(PCI_EXP_DOE_STATUS) & 0x4);
    request({0x00000001, 3, 0});
    EXPECT_TRUE(rd(PCI_EXP_DOE_STATUS) & 0x4);
    wr(PCI_EXP_DOE_CTRL, 1);
    EXPECT_EQ(rd(PCI_EXP_DOE_STATUS), 0u);
    // A response that does not fit in the mailbox is refused.
    doe.read_mbox_len = PCI_DOE_DW_SIZE_MAX - 2;
    const uint32_t rsp[] = {0x00000001, 3, 0};
    EXPECT_FALSE(pcie_doe_set_rsp(&doe, rsp));
}

}  // namespace
}  // namespace zova
