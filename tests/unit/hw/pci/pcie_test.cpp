// The PCI Express capability, the port and slot base types and native hot-plug, driven through the generic host
// bridge's ECAM window as a guest would.

#include <gtest/gtest.h>

#include <cerrno>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr char TYPE_TEST_PORT[] = "pcie-test-port";
constexpr char TYPE_TEST_ENDPOINT[] = "pcie-test-endpoint";

// A root port with a slot, as the port models build one.
void test_port_realize(PCIESlot* s, Error** errp) {
    if (!pci_bridge_initfn(s, TYPE_PCIE_BUS, errp)) {
        return;
    }
    pcie_port_init_reg(s);
    if (pcie_cap_init(s, 0, PCI_EXP_TYPE_ROOT_PORT, s->port, errp) < 0) {
        pci_bridge_exitfn(s);
        return;
    }
    pcie_cap_deverr_init(s);
    pcie_cap_slot_init(s, s);
    pcie_cap_root_init(s);
    pcie_chassis_create(s->chassis);
    if (const int rc = pcie_chassis_add_slot(s); rc < 0) {
        error_set_msg(errp, "Can't add chassis slot, error %d", rc);
        pcie_cap_exit(s);
        pci_bridge_exitfn(s);
    }
}

void test_port_exit(PCIESlot* s) {
    pcie_chassis_del_slot(s);
    pcie_cap_exit(s);
    pci_bridge_exitfn(s);
}

void test_port_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    uint16_t slt_ctl = 0, slt_sta = 0;
    pcie_cap_slot_get(d, &slt_ctl, &slt_sta);
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_slot_write_config(d, slt_ctl, slt_sta, address, val, len);
}

void test_port_reset(Device* d) {
    PCIDevice* dev = PCI_DEVICE(d);
    pcie_cap_root_reset(dev);
    pcie_cap_deverr_reset(dev);
    pcie_cap_slot_reset(dev);
    pci_bridge_reset(d);
}

// Refuses to remove a device named "stuck", as a board refuses some devices.
void test_port_unplug(Object* port, Device* dev, Error** errp) {
    if (dev->id == "stuck") {
        error_set_msg(errp, "refused");
        return;
    }
    pcie_cap_slot_unplug_cb(port, dev, errp);
}

void test_port_init(PCIDevice* d) { d->cap_present |= ZOVA_PCIE_SLTCAP_PCP; }

void test_port_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_port_realize>;
    k->exit = hook<test_port_exit>;
    k->config_write = test_port_write_config;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = 0x00ff;
    k->reset = test_port_reset;
    HOTPLUG_HANDLER_CLASS(k)->unplug = test_port_unplug;
}

const TypeRegistration<PCIESlot> test_port_type{{
    .name = TYPE_TEST_PORT,
    .parent = TYPE_PCIE_SLOT,
    .instance_init = hook<test_port_init>,
    .class_init = hook<test_port_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

// An endpoint whose link runs at `lnksta`.
struct TestEndpoint : PCIDevice {
    uint32_t lnksta = 0;
};

void test_endpoint_realize(TestEndpoint* s, Error**) {
    ASSERT_GT(pcie_endpoint_cap_init(s, 0), 0);
    if (s->lnksta) {
        pci_set_word(&s->config[s->exp.exp_cap + PCI_EXP_LNKSTA], uint16_t(s->lnksta));
    }
}

void test_endpoint_exit(TestEndpoint* s) { pcie_cap_exit(s); }

constexpr Property test_endpoint_properties[] = {PROPERTY(TestEndpoint, lnksta, "lnksta", 0)};

void test_endpoint_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_endpoint_realize>;
    k->exit = hook<test_endpoint_exit>;
    k->vendor_id = 0x1234;
    k->device_id = 0x0001;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    device_class_set_props(k, test_endpoint_properties);
}

const TypeRegistration<TestEndpoint> test_endpoint_type{{
    .name = TYPE_TEST_ENDPOINT,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<test_endpoint_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

class PcieTest : public testing::Test {
protected:
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    PcieTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
    }
    ~PcieTest() override { object_unparent(host); }

    // A root port at 00:01.0 whose secondary bus is 1.
    PCIESlot* add_port(uint8_t chassis, uint16_t slot, Error** errp = &error_abort, int devfn = PCI_DEVFN(1, 0),
                       uint32_t speed = 0, uint32_t width = 0) {
        PCIDevice* dev = pci_new(devfn, TYPE_TEST_PORT);
        zdev_prop_set_uint8(dev, "chassis", chassis);
        zdev_prop_set_uint16(dev, "slot", slot);
        static_cast<PCIESlot*>(dev)->speed = speed;
        static_cast<PCIESlot*>(dev)->width = width;
        if (!pci_realize_and_unref(dev, host->bus, errp)) {
            return nullptr;
        }
        ecam_write(0, devfn, PCI_PRIMARY_BUS, 0x010100, MO_32);
        return static_cast<PCIESlot*>(dev);
    }
    TestEndpoint* add_endpoint(PCIESlot* port, int devfn = 0, uint16_t lnksta = 0) {
        PCIDevice* dev = pci_new(devfn, TYPE_TEST_ENDPOINT);
        zdev_prop_set_uint32(dev, "lnksta", lnksta);
        pci_realize_and_unref(dev, &port->sec_bus, &error_abort);
        return static_cast<TestEndpoint*>(dev);
    }

    uint64_t ecam_read(int bus, int devfn, uint32_t reg, MemOp op) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(host, 0), hwaddr(bus) << 20 | hwaddr(devfn) << 12 | reg,
                                        &value, op, {}),
                  MEMTX_OK);
        return value;
    }
    void ecam_write(int bus, int devfn, uint32_t reg, uint64_t value, MemOp op) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(host, 0), hwaddr(bus) << 20 | hwaddr(devfn) << 12 | reg,
                                         value, op, {}),
                  MEMTX_OK);
    }
    // The port's capability registers, as the guest sees them.
    uint32_t exp32(PCIESlot* p, unsigned reg) { return uint32_t(ecam_read(0, p->devfn, p->exp.exp_cap + reg, MO_32)); }
    uint16_t exp16(PCIESlot* p, unsigned reg) { return uint16_t(ecam_read(0, p->devfn, p->exp.exp_cap + reg, MO_16)); }
    void exp_write16(PCIESlot* p, unsigned reg, uint16_t v) { ecam_write(0, p->devfn, p->exp.exp_cap + reg, v, MO_16); }

    GPEXHost* host = nullptr;
};

TEST_F(PcieTest, CapabilityOfAPort) {
    PCIESlot* p = add_port(1, 5, &error_abort, PCI_DEVFN(1, 0), ZOVA_PCI_EXP_LNK_16GT, 32);
    ASSERT_NE(p->exp.exp_cap, 0);
    EXPECT_EQ(pci_find_capability(p, PCI_CAP_ID_EXP), p->exp.exp_cap);
    EXPECT_EQ(exp16(p, PCI_EXP_FLAGS), PCI_EXP_FLAGS_SLOT | PCI_EXP_TYPE_ROOT_PORT << 4 | 2);
    EXPECT_EQ(pcie_cap_get_type(p), PCI_EXP_TYPE_ROOT_PORT);
    const uint32_t lnkcap = exp32(p, PCI_EXP_LNKCAP);
    EXPECT_EQ(lnkcap & 0x3ff, 0x204u);
    EXPECT_TRUE(lnkcap & PCI_EXP_LNKCAP_DLLLARC);
    EXPECT_TRUE(lnkcap & PCI_EXP_LNKCAP_LBNC);
    EXPECT_EQ(exp32(p, PCI_EXP_LNKCAP2), 0x1eu);
    EXPECT_EQ(exp16(p, PCI_EXP_LNKCTL2) & PCI_EXP_LNKCTL2_TLS, ZOVA_PCI_EXP_LNK_16GT);
    EXPECT_EQ(exp32(p, PCI_EXP_DEVCAP2), PCI_EXP_DEVCAP2_EFF_EETLPP);
    // Slot number 5, attention button, indicators, interlock, hot-plug and the power controller.
    EXPECT_EQ(exp32(p, PCI_EXP_SLTCAP), 5u << 19 | 0x20019 | 0x60 | PCI_EXP_SLTCAP_PCP);
    // The port registers that PCI Express hardwires.
    EXPECT_EQ(ecam_read(0, p->devfn, PCI_STATUS, MO_16) & ~PCI_STATUS_CAP_LIST, 0u);
    ecam_write(0, p->devfn, PCI_BRIDGE_CONTROL, 0xffff, MO_16);
    EXPECT_EQ(ecam_read(0, p->devfn, PCI_BRIDGE_CONTROL, MO_16) & 0x0fa0, 0u);
    // Device Control takes the error reporting enables, Root Control its three bits; the empty extended header
    // stays read-only.
    exp_write16(p, PCI_EXP_DEVCTL, 0xffff);
    EXPECT_EQ(exp16(p, PCI_EXP_DEVCTL), PCI_EXP_DEVCTL_ERRORS | PCI_EXP_DEVCTL2_EETLPPB * 0);
    exp_write16(p, PCI_EXP_RTCTL, 0xffff);
    EXPECT_EQ(exp16(p, PCI_EXP_RTCTL), PCI_EXP_RTCTL_SYS_ERR);
    ecam_write(0, p->devfn, 0x100, 0xffffffff, MO_32);
    EXPECT_EQ(ecam_read(0, p->devfn, 0x100, MO_32), 0u);
    // The port is found by its number, and a slot with no speed set runs at x1, 2.5 GT/s.
    EXPECT_EQ(pcie_find_port_by_pn(host->bus, 0), p);
    EXPECT_EQ(pcie_find_port_by_pn(host->bus, 1), nullptr);
    PCIESlot* q = add_port(1, 6, &error_abort, PCI_DEVFN(2, 0));
    EXPECT_EQ(exp32(q, PCI_EXP_LNKCAP) & 0x3ff, 0x11u);
    EXPECT_FALSE(exp32(q, PCI_EXP_LNKCAP) & (PCI_EXP_LNKCAP_DLLLARC | PCI_EXP_LNKCAP_LBNC));
    EXPECT_EQ(exp32(q, PCI_EXP_LNKCAP2), 0u);
}

TEST_F(PcieTest, ChassisKeepsSlotNumbersUnique) {
    PCIESlot* first = add_port(1, 3);
    Error* err = nullptr;
    EXPECT_EQ(add_port(1, 3, &err, PCI_DEVFN(2, 0)), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Can't add chassis slot, error -16");
    error_destroy(err);
    // All 16 bits of the number count, and other chassis are independent.
    ASSERT_NE(add_port(1, 259, &error_abort, PCI_DEVFN(2, 0)), nullptr);
    ASSERT_NE(add_port(2, 3, &error_abort, PCI_DEVFN(3, 0)), nullptr);
    EXPECT_EQ(pcie_chassis_find_slot(1, 3), first);
    EXPECT_EQ(pcie_chassis_find_slot(9, 3), nullptr);
    // A slot whose chassis was never created.
    PCIESlot orphan;
    orphan.chassis = 200;
    EXPECT_EQ(pcie_chassis_add_slot(&orphan), -ENODEV);
    // Once the first port is gone its number is free again.
    object_unparent(first);
    EXPECT_EQ(pcie_chassis_find_slot(1, 3), nullptr);
    EXPECT_NE(add_port(1, 3, &error_abort, PCI_DEVFN(4, 0)), nullptr);
}

TEST_F(PcieTest, LinkStatusFollowsTheLinkBelow) {
    PCIESlot* p = add_port(3, 1);
    // An empty slot reports the port's own maxima.
    EXPECT_EQ(exp16(p, PCI_EXP_LNKSTA) & 0x3ff, 0x11);
    // An x4, 8 GT/s device below a port limited to x1, 2.5 GT/s.
    add_endpoint(p, 0, 4 << 4 | ZOVA_PCI_EXP_LNK_8GT);
    EXPECT_EQ(exp16(p, PCI_EXP_LNKSTA) & 0x3ff, 0x11);
    // A device with no link values set counts as x1, 2.5 GT/s; a slower device is taken as it is.
    PCIESlot* wide = add_port(3, 2, &error_abort, PCI_DEVFN(2, 0), ZOVA_PCI_EXP_LNK_8GT, 8);
    EXPECT_EQ(exp16(wide, PCI_EXP_LNKSTA) & 0x3ff, 8 << 4 | ZOVA_PCI_EXP_LNK_8GT);
    add_endpoint(wide, 0, 4 << 4 | ZOVA_PCI_EXP_LNK_5GT);
    EXPECT_EQ(exp16(wide, PCI_EXP_LNKSTA) & 0x3ff, 4 << 4 | ZOVA_PCI_EXP_LNK_5GT);
    // A device plugged at creation is present, with the link active.
    EXPECT_TRUE(exp16(wide, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_PDS);
    EXPECT_TRUE(exp16(wide, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_DLLLA);
    EXPECT_FALSE(exp16(wide, PCI_EXP_SLTSTA) & PCI_EXP_HP_EV_SUPPORTED);
}

TEST_F(PcieTest, AcknowledgingUnseenEventsKeepsNewOnes) {
    PCIESlot* p = add_port(4, 1);
    pci_set_word(&p->config[p->exp.exp_cap + PCI_EXP_SLTSTA], PCI_EXP_SLTSTA_PDC);
    exp_write16(p, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    EXPECT_EQ(exp16(p, PCI_EXP_SLTSTA) & PCI_EXP_HP_EV_SUPPORTED, PCI_EXP_SLTSTA_PDC);
    // Acknowledging just what was seen clears it.
    exp_write16(p, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC);
    EXPECT_EQ(exp16(p, PCI_EXP_SLTSTA) & PCI_EXP_HP_EV_SUPPORTED, 0);
}

TEST_F(PcieTest, GuestPowerOffRemovesTheDeviceOnce) {
    PCIESlot* p = add_port(5, 1);
    add_endpoint(p);
    ASSERT_NE(p->sec_bus.devices[0], nullptr);
    const uint16_t off = PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF;
    exp_write16(p, PCI_EXP_SLTCTL, off);
    EXPECT_EQ(p->sec_bus.devices[0], nullptr);
    const uint16_t sta = exp16(p, PCI_EXP_SLTSTA);
    EXPECT_FALSE(sta & PCI_EXP_SLTSTA_PDS);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDC);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_CC);
    EXPECT_FALSE(exp16(p, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_DLLLA);
    // A device added while the slot is off; the same command again does not remove it.
    add_endpoint(p);
    exp_write16(p, PCI_EXP_SLTSTA, PCI_EXP_HP_EV_SUPPORTED);
    exp_write16(p, PCI_EXP_SLTCTL, off);
    EXPECT_NE(p->sec_bus.devices[0], nullptr);
    // The interlock control toggles the interlock status and reads back 0; a locked slot refuses plugging.
    exp_write16(p, PCI_EXP_SLTCTL, off | PCI_EXP_SLTCTL_EIC);
    EXPECT_FALSE(exp16(p, PCI_EXP_SLTCTL) & PCI_EXP_SLTCTL_EIC);
    EXPECT_TRUE(exp16(p, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_EIS);
    Error* err = nullptr;
    hotplug_handler_unplug_request(p, p->sec_bus.devices[0], &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_message_text(err)).find("slot is electromechanically locked"), std::string::npos);
    error_destroy(err);
}

TEST_F(PcieTest, PowerOffKeepsAFunctionWhoseRemovalIsRefused) {
    PCIESlot* p = add_port(9, 1);
    PCIDevice* dev = pci_new_multifunction(0, true, TYPE_TEST_ENDPOINT);
    dev->id = "stuck";
    ASSERT_TRUE(pci_realize_and_unref(dev, &p->sec_bus, &error_abort));
    add_endpoint(p, PCI_DEVFN(0, 1));
    exp_write16(p, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    EXPECT_EQ(p->sec_bus.devices[0], dev);
    EXPECT_EQ(p->sec_bus.devices[1], nullptr);
}

TEST_F(PcieTest, UnplugRequests) {
    PCIESlot* p = add_port(6, 1);
    PCIDevice* ep = add_endpoint(p);
    // With the slot powered, the request presses the attention button and waits for the guest.
    exp_write16(p, PCI_EXP_SLTSTA, PCI_EXP_HP_EV_SUPPORTED);
    hotplug_handler_unplug_request(p, ep, &error_abort);
    EXPECT_TRUE(exp16(p, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_ABP);
    EXPECT_TRUE(ep->pending_deleted_event);
    EXPECT_EQ(p->sec_bus.devices[0], ep);
    // A guest that is busy with the slot refuses it.
    exp_write16(p, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PWR_IND_BLINK | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    Error* err = nullptr;
    hotplug_handler_unplug_request(p, ep, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Hot-unplug failed: guest is busy (power indicator blinking)");
    error_destroy(err);
    err = nullptr;
    // On a slot that is already off it completes at once and leaves ABP clear.
    PCIESlot* q = add_port(6, 2, &error_abort, PCI_DEVFN(2, 0));
    ecam_write(0, q->devfn, PCI_PRIMARY_BUS, 0x020200, MO_32);
    exp_write16(q, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    PCIDevice* ep2 = add_endpoint(q);
    exp_write16(q, PCI_EXP_SLTSTA, PCI_EXP_HP_EV_SUPPORTED);
    hotplug_handler_unplug_request(q, ep2, &error_abort);
    EXPECT_EQ(q->sec_bus.devices[0], nullptr);
    EXPECT_EQ(exp16(q, PCI_EXP_SLTSTA) & (PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PDS), 0);
    // A port without hot-plug refuses, naming itself.
    PCIDevice* dev = pci_new(PCI_DEVFN(3, 0), TYPE_TEST_PORT);
    dev->id = "rp3";
    zdev_prop_set_uint8(dev, "chassis", 6);
    zdev_prop_set_uint16(dev, "slot", 3);
    zdev_prop_set_bit(dev, "hotplug", false);
    ASSERT_TRUE(pci_realize_and_unref(dev, host->bus, &error_abort));
    EXPECT_FALSE(pci_get_long(&dev->config[dev->exp.exp_cap + PCI_EXP_SLTCAP]) & PCI_EXP_SLTCAP_HPC);
    hotplug_handler_unplug_request(dev, add_endpoint(static_cast<PCIESlot*>(dev)), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Hot-unplug failed: unsupported by the port device 'rp3'");
    error_destroy(err);
}

TEST_F(PcieTest, ResetRestoresSlotControl) {
    PCIESlot* p = add_port(7, 1);
    exp_write16(p, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_ABPE);
    device_cold_reset(p);
    // Empty: powered off with its indicator off, the attention indicator off, events dropped.
    EXPECT_EQ(exp16(p, PCI_EXP_SLTCTL), PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    EXPECT_EQ(exp16(p, PCI_EXP_SLTSTA) & 0x99, 0);
    add_endpoint(p);
    device_cold_reset(p);
    EXPECT_EQ(exp16(p, PCI_EXP_SLTCTL), PCI_EXP_SLTCTL_PWR_IND_ON | PCI_EXP_SLTCTL_ATTN_IND_OFF);
}

TEST_F(PcieTest, ExtendedCapabilityChain) {
    PCIESlot* p = add_port(8, 1);
    EXPECT_EQ(pcie_find_capability(p, PCI_EXT_CAP_ID_ARI), 0);
    pcie_ari_init(p, 0x100, 0);
    pcie_dev_ser_num_init(p, 0x108, 0x1122334455667788);
    pcie_acs_init(p, 0x114);
    EXPECT_EQ(ecam_read(0, p->devfn, 0x100, MO_32), PCI_EXT_CAP(PCI_EXT_CAP_ID_ARI, 1, 0x108));
    EXPECT_EQ(ecam_read(0, p->devfn, 0x108, MO_32), PCI_EXT_CAP(PCI_EXT_CAP_ID_DSN, 1, 0x114));
    EXPECT_EQ(ecam_read(0, p->devfn, 0x10c, MO_32), 0x55667788u);
    EXPECT_EQ(ecam_read(0, p->devfn, 0x110, MO_32), 0x11223344u);
    EXPECT_EQ(pcie_find_capability(p, PCI_EXT_CAP_ID_DSN), 0x108);
    EXPECT_EQ(pcie_find_capability(p, PCI_EXT_CAP_ID_ATS), 0);
    // A root port offers every ACS control, which the guest can set and a reset clears.
    EXPECT_EQ(ecam_read(0, p->devfn, 0x114 + PCI_ACS_CAP, MO_16), PCI_ACS_VALUES);
    ecam_write(0, p->devfn, 0x114 + PCI_ACS_CTRL, 0xffff, MO_16);
    EXPECT_EQ(ecam_read(0, p->devfn, 0x114 + PCI_ACS_CTRL, MO_16), PCI_ACS_VALUES);
    pcie_acs_reset(p);
    EXPECT_EQ(ecam_read(0, p->devfn, 0x114 + PCI_ACS_CTRL, MO_16), 0u);
}

TEST_F(PcieTest, GenericRootPort) {
    auto make = [&](int devfn, uint8_t chassis, uint16_t slot, auto&& tweak, Error** errp) -> PCIDevice* {
        PCIDevice* dev = pci_new(devfn, "pcie-root-port");
        zdev_prop_set_uint8(dev, "chassis", chassis);
        zdev_prop_set_uint16(dev, "slot", slot);
        tweak(dev);
        return pci_realize_and_unref(dev, host->bus, errp) ? dev : nullptr;
    };
    auto plain = [](PCIDevice*) {};
    PCIDevice* rp = make(PCI_DEVFN(1, 0), 10, 1, plain, &error_abort);
    const int fn = rp->devfn;
    EXPECT_EQ(ecam_read(0, fn, PCI_VENDOR_ID, MO_32), 0x000c1b36u);
    EXPECT_EQ(ecam_read(0, fn, PCI_HEADER_TYPE, MO_8) & 0x7f, PCI_HEADER_TYPE_BRIDGE);
    EXPECT_EQ(ecam_read(0, fn, PCI_INTERRUPT_PIN, MO_8), 1u);
    EXPECT_NE(pci_find_capability(rp, PCI_CAP_ID_MSIX), 0);
    const uint8_t exp = rp->exp.exp_cap;
    ASSERT_NE(exp, 0);
    EXPECT_EQ(pcie_cap_get_type(rp), PCI_EXP_TYPE_ROOT_PORT);
    // 16 GT/s and x32 unless set otherwise; ARI forwarding is offered.
    EXPECT_EQ(ecam_read(0, fn, exp + PCI_EXP_LNKCAP, MO_32) & 0x3ff, 0x204u);
    EXPECT_TRUE(ecam_read(0, fn, exp + PCI_EXP_DEVCAP2, MO_32) & PCI_EXP_DEVCAP2_ARI);
    // A second port with the same chassis and slot is refused.
    Error* err = nullptr;
    EXPECT_EQ(make(PCI_DEVFN(2, 0), 10, 1, plain, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Can't add chassis slot, error -16");
    error_destroy(err);
    // Without native hot-plug and with no I/O reserve given, firmware is asked to keep 4 KiB of I/O space.
    PCIDevice* acpi = make(
        PCI_DEVFN(3, 0), 10, 3, [](PCIDevice* d) { zdev_prop_set_bit(d, "x-native-hotplug", false); }, &error_abort);
    const uint8_t res = pci_find_capability(acpi, 0x09);
    ASSERT_NE(res, 0);
    EXPECT_EQ(ecam_read(0, acpi->devfn, res + 8, MO_32), 4096u);
    EXPECT_FALSE(ecam_read(0, acpi->devfn, acpi->exp.exp_cap + PCI_EXP_SLTCAP, MO_32) & PCI_EXP_SLTCAP_HPC);
    // With an I/O reserve of 0 the guest cannot turn I/O decoding on.
    PCIDevice* noio = make(
        PCI_DEVFN(4, 0), 10, 4, [](PCIDevice* d) { zdev_prop_set_uint64(d, "io-reserve", 0); }, &error_abort);
    ecam_write(0, noio->devfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, MO_16);
    EXPECT_EQ(ecam_read(0, noio->devfn, PCI_COMMAND, MO_16), PCI_COMMAND_MEMORY);
    ecam_write(0, noio->devfn, PCI_IO_BASE, 0xf0f0, MO_16);
    EXPECT_EQ(ecam_read(0, noio->devfn, PCI_IO_BASE, MO_16), 0u);
}

}  // namespace
}  // namespace zova
