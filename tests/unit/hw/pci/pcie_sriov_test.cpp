// SR-IOV: a physical function makes and removes its virtual functions as the guest programs the capability
// through the generic host bridge's ECAM window.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/pci_host/gpex.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr char TYPE_TEST_PF[] = "sriov-test-pf";
constexpr char TYPE_TEST_VF[] = "sriov-test-vf";
constexpr uint16_t SRIOV_CAP = 0x100;
constexpr uint64_t VF_BAR_SIZE = 16 * 1024;
constexpr uint16_t TOTAL_VFS = 4;

// Offsets in the capability.
constexpr unsigned CTRL = 0x08, TOTAL_VF = 0x0e, NUM_VF = 0x10, VF_OFFSET = 0x14, VF_STRIDE = 0x16, VF_DID = 0x1a,
                   SUP_PGSIZE = 0x1c, SYS_PGSIZE = 0x20, VF_BAR0 = 0x24;

struct TestVF : PCIDevice {
    MemoryRegion bar;
};

void test_vf_realize(TestVF* vf, Error**) {
    ASSERT_GT(pcie_endpoint_cap_init(vf, 0), 0);
    memory_region_init_with_ops(&vf->bar, vf, nullptr, nullptr, "vf-bar", VF_BAR_SIZE);
    pcie_sriov_vf_register_bar(vf, 0, &vf->bar);
}

void test_vf_exit(TestVF* vf) { pcie_cap_exit(vf); }

void test_vf_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_vf_realize>;
    k->exit = hook<test_vf_exit>;
    k->vendor_id = 0x1234;
    k->device_id = 0x0011;
}

const TypeRegistration<TestVF> test_vf_type{{
    .name = TYPE_TEST_VF,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<test_vf_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

void test_pf_realize(PCIDevice* pf, Error**) {
    ASSERT_GT(pcie_endpoint_cap_init(pf, 0), 0);
    pcie_sriov_pf_init(pf, SRIOV_CAP, TYPE_TEST_VF, 0x0011, TOTAL_VFS, TOTAL_VFS, 1, 1);
    pcie_sriov_pf_init_vf_bar(pf, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, VF_BAR_SIZE);
}

void test_pf_exit(PCIDevice* pf) {
    pcie_sriov_pf_exit(pf);
    pcie_cap_exit(pf);
}

void test_pf_reset(Device* dev) { pcie_sriov_pf_disable_vfs(PCI_DEVICE(dev)); }

void test_pf_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_pf_realize>;
    k->exit = hook<test_pf_exit>;
    k->reset = test_pf_reset;
    k->vendor_id = 0x1234;
    k->device_id = 0x0010;
}

const TypeRegistration<PCIDevice> test_pf_type{{
    .name = TYPE_TEST_PF,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<test_pf_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

class SriovTest : public testing::Test {
protected:
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    SriovTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
    }
    ~SriovTest() override { object_unparent(host); }

    PCIDevice* add_pf(int devfn) {
        PCIDevice* pf = pci_new(devfn, TYPE_TEST_PF);
        pci_realize_and_unref(pf, host->bus, &error_abort);
        return pf;
    }
    uint64_t read(int devfn, uint32_t reg, MemOp op) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(host, 0), hwaddr(devfn) << 12 | reg, &value, op, {}),
                  MEMTX_OK);
        return value;
    }
    void write(int devfn, uint32_t reg, uint64_t value, MemOp op) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(host, 0), hwaddr(devfn) << 12 | reg, value, op, {}),
                  MEMTX_OK);
    }
    void sriov_write(PCIDevice* pf, unsigned reg, uint64_t value, MemOp op) {
        write(pf->devfn, SRIOV_CAP + reg, value, op);
    }
    int vfs_on_bus() {
        int n = 0;
        for (PCIDevice* d : host->bus->devices) {
            n += d && pci_is_vf(d);
        }
        return n;
    }

    GPEXHost* host = nullptr;
};

TEST_F(SriovTest, CapabilityRegisters) {
    PCIDevice* pf = add_pf(PCI_DEVFN(4, 0));
    EXPECT_EQ(pcie_find_capability(pf, PCI_EXT_CAP_ID_SRIOV), SRIOV_CAP);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + TOTAL_VF, MO_16), TOTAL_VFS);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + VF_OFFSET, MO_32), 0x00010001u);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + VF_DID, MO_16), 0x0011u);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + SUP_PGSIZE, MO_32), 0x553u);
    // Only the supported sizes are writable in System Page Size, and more can be added.
    sriov_write(pf, SYS_PGSIZE, 0xffffffff, MO_32);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + SYS_PGSIZE, MO_32), 0x553u);
    pcie_sriov_pf_add_sup_pgsize(pf, 0x4);
    sriov_write(pf, SYS_PGSIZE, 0xffffffff, MO_32);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + SYS_PGSIZE, MO_32), 0x557u);
    // The VF BAR takes its size's alignment, over 64 bits; the control register three bits.
    sriov_write(pf, VF_BAR0, 0xffffffff, MO_32);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + VF_BAR0, MO_32), 0xffffc004u);
    sriov_write(pf, CTRL, 0xffff, MO_16);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + CTRL, MO_16), 0x19u);
    // Writing VF Enable with NumVFs 0 makes nothing.
    EXPECT_EQ(vfs_on_bus(), 0);
    EXPECT_EQ(pf->exp.sriov_pf.num_vfs, 0);
    EXPECT_TRUE(pf->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION);
}

TEST_F(SriovTest, VfEnableMakesAndRemovesVirtualFunctions) {
    PCIDevice* pf = add_pf(PCI_DEVFN(4, 0));
    sriov_write(pf, VF_BAR0, 0x80000000, MO_32);
    sriov_write(pf, NUM_VF, 4, MO_16);
    sriov_write(pf, CTRL, 0x1, MO_16);
    ASSERT_EQ(pf->exp.sriov_pf.num_vfs, 4);
    for (int i = 0; i < 4; ++i) {
        PCIDevice* vf = host->bus->devices[PCI_DEVFN(4, 1 + i)];
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, i), vf);
        EXPECT_EQ(pcie_sriov_vf_number(vf), i);
        EXPECT_EQ(pcie_sriov_get_pf(vf), pf);
        EXPECT_EQ(read(vf->devfn, PCI_VENDOR_ID, MO_32), 0xffffffffu);
    }
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 4), nullptr);
    // VF 2's BAR follows the physical function's VF BAR once its memory space is on.
    PCIDevice* vf2 = host->bus->devices[PCI_DEVFN(4, 3)];
    EXPECT_EQ(vf2->io_regions[0].addr, PCI_BAR_UNMAPPED);
    write(vf2->devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    EXPECT_EQ(vf2->io_regions[0].addr, 0x80000000u + 2 * VF_BAR_SIZE);
    // So it does with VF MSE on, as drivers leave the functions' own Memory Space Enable alone; moving the VF
    // BAR moves every function's, and clearing VF MSE unmaps them.
    PCIDevice* vf1 = host->bus->devices[PCI_DEVFN(4, 2)];
    sriov_write(pf, CTRL, 0x9, MO_16);
    EXPECT_EQ(vf1->io_regions[0].addr, 0x80000000u + VF_BAR_SIZE);
    sriov_write(pf, VF_BAR0, 0x90000000, MO_32);
    EXPECT_EQ(vf1->io_regions[0].addr, 0x90000000u + VF_BAR_SIZE);
    sriov_write(pf, CTRL, 0x1, MO_16);
    EXPECT_EQ(vf1->io_regions[0].addr, PCI_BAR_UNMAPPED);
    EXPECT_EQ(vf2->io_regions[0].addr, 0x90000000u + 2 * VF_BAR_SIZE);
    // Enabling again while they exist changes nothing; clearing removes all and empties NumVFs.
    sriov_write(pf, CTRL, 0x1, MO_16);
    EXPECT_EQ(vfs_on_bus(), 4);
    sriov_write(pf, CTRL, 0x0, MO_16);
    EXPECT_EQ(vfs_on_bus(), 0);
    EXPECT_EQ(pf->exp.sriov_pf.num_vfs, 0);
    EXPECT_EQ(read(pf->devfn, SRIOV_CAP + NUM_VF, MO_16), 0u);
    // A reset of the physical function takes its virtual functions with it.
    sriov_write(pf, NUM_VF, 2, MO_16);
    sriov_write(pf, CTRL, 0x1, MO_16);
    EXPECT_EQ(vfs_on_bus(), 2);
    device_cold_reset(pf);
    EXPECT_EQ(vfs_on_bus(), 0);
}

TEST_F(SriovTest, NumVfsBeyondWhatThePhysicalFunctionHasOrTheBusHolds) {
    PCIDevice* pf = add_pf(PCI_DEVFN(4, 0));
    // More than TotalVFs: nothing is made.
    sriov_write(pf, NUM_VF, TOTAL_VFS + 1, MO_16);
    sriov_write(pf, CTRL, 0x1, MO_16);
    EXPECT_EQ(vfs_on_bus(), 0);
    sriov_write(pf, CTRL, 0x0, MO_16);
    // A function in the way stops creation at the first that cannot be placed; the others stay.
    PCIDevice* other = pci_new(PCI_DEVFN(4, 3), TYPE_TEST_PF);
    pci_realize_and_unref(other, host->bus, &error_abort);
    sriov_write(pf, NUM_VF, 4, MO_16);
    sriov_write(pf, CTRL, 0x1, MO_16);
    EXPECT_EQ(pf->exp.sriov_pf.num_vfs, 2);
    sriov_write(pf, CTRL, 0x0, MO_16);
    // At the end of the bus, no VF number goes past the last function.
    PCIDevice* last = add_pf(PCI_DEVFN(31, 6));
    sriov_write(last, NUM_VF, 4, MO_16);
    sriov_write(last, CTRL, 0x1, MO_16);
    EXPECT_EQ(last->exp.sriov_pf.num_vfs, 1);
    EXPECT_NE(host->bus->devices[PCI_DEVFN(31, 7)], nullptr);
}

}  // namespace
}  // namespace zova
