// Resets of vfio-pci against the stand-in VFIO kernel: the method each function gets, what every reset does
// around it, and the bus reset that the system reset gives a domain of two assigned functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine/device/reset.h"
#include "schema/run_state_fwd.h"
#include "tests/unit/hw/vfio/vfio_pci_fixture.h"

namespace zova {
namespace {

constexpr uint8_t PM = 0x40, EXP = 0x50;

struct VfioPciReset : VfioPci {
    VfioPciReset() {
        kernel.config[PCI_STATUS] = 0x10;
        kernel.config[PCI_INTERRUPT_PIN] = 1;
    }
    /// The capabilities of a function with a PM reset (unless `no_soft_reset`) and, after it, FLR if asked.
    void shape(std::vector<uint8_t>& c, bool flr, bool no_soft_reset) {
        c[PCI_STATUS] = 0x10;
        c[PCI_CAPABILITY_LIST] = PM;
        put_cap(c, PM, 0x01, EXP, {0x03, 0x00, uint8_t(no_soft_reset ? 0x08 : 0x00), 0x00});
        put_cap(c, EXP, PCI_CAP_ID_EXP, 0, {0x02, 0x00});
        pci_set_long(&c[EXP + 4], flr ? 1u << 28 : 0);
        pci_set_word(&c[PCI_COMMAND], 0x0407);
    }
    static VfioPciDependentDevice function(uint32_t group, uint8_t devfn) {
        return {.group_id = group, .segment = 0, .bus = 1, .devfn = devfn};
    }
};

TEST_F(VfioPciReset, FunctionLevelResetAndWhatSurroundsIt) {
    shape(kernel.config, true, false);
    pci_set_word(&kernel.config[PM + 4], 0x0003);  // in D3, and stuck there
    kernel.config_stuck[PM + 4] = 0x03;
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_TRUE(vdev->has_flr);
    EXPECT_EQ(vdev->pm_cap, PM);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0xfe000000);

    testing::internal::CaptureStderr();
    vfio_pci_reset(vdev);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("vfio: Unable to power on device, stuck in D3"), std::string::npos) << printed;
    // One function-level reset, no bus reset.
    EXPECT_EQ(kernel.reset_fds, std::vector<int>{FakeVfioKernel::DEVICE_FD});
    EXPECT_TRUE(kernel.hot_resets.empty());
    // Decoding and DMA were stopped, the BARs are zeroed, and the function is back in INTx.
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]) & 0x0407, 0);
    EXPECT_EQ(pci_get_long(&kernel.config[PCI_BASE_ADDRESS_0]), 0u);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX], event_notifier_fd(&vdev->intx.interrupt));
    // A function with FLR needs no bus reset at system reset.
    vdev->vbasedev.ops->compute_needs_reset(&vdev->vbasedev);
    EXPECT_FALSE(vdev->vbasedev.needs_reset);
}

TEST_F(VfioPciReset, PmOnlyFunctionGetsABusResetOfItsOwn) {
    shape(kernel.config, false, false);
    kernel.reset_domain = {function(17, 0x00)};
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_TRUE(vdev->has_pm_reset);
    EXPECT_FALSE(vdev->has_flr);
    vfio_pci_reset(vdev);
    ASSERT_EQ(kernel.hot_resets.size(), 1u);
    EXPECT_EQ(kernel.hot_resets[0], std::vector<int32_t>{FakeVfioKernel::GROUP_FD});
    EXPECT_TRUE(kernel.reset_fds.empty());

    // A bus reset that fails is followed by the PM reset.
    kernel.fail[VFIO_DEVICE_PCI_HOT_RESET] = EIO;
    vfio_pci_reset(vdev);
    EXPECT_EQ(kernel.reset_fds.size(), 1u);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
}

/// A kernel that says the reset domain holds more functions than any room offered.
struct BoundlessDomain {
    static inline int (*below)(int, unsigned long, void*) = nullptr;
    static int ioctl(int fd, unsigned long request, void* arg) {
        if (request != VFIO_DEVICE_GET_PCI_HOT_RESET_INFO) {
            return below(fd, request, arg);
        }
        static_cast<VfioPciHotResetInfo*>(arg)->count = UINT32_MAX;
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(VfioPciReset, DomainLargerThanASegmentIsNotAskedFor) {
    shape(kernel.config, false, false);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    BoundlessDomain::below = vfio_syscalls.ioctl;
    vfio_syscalls.ioctl = BoundlessDomain::ioctl;
    testing::internal::CaptureStderr();
    vfio_pci_reset(vdev);
    const std::string printed = testing::internal::GetCapturedStderr();
    vfio_syscalls.ioctl = BoundlessDomain::below;
    EXPECT_NE(printed.find("vfio: hot reset info failed: No space left on device"), std::string::npos) << printed;
    // The PM reset is what is left.
    EXPECT_EQ(kernel.reset_fds.size(), 1u);
    EXPECT_TRUE(kernel.hot_resets.empty());
}

TEST_F(VfioPciReset, UnownedGroupInTheDomainRefusesTheBusReset) {
    // Without the kernel's function reset and without PM, the bus reset is all there is.
    kernel.reset_flag = false;
    kernel.reset_domain = {function(17, 0x00), function(19, 0x02)};
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    testing::internal::CaptureStderr();
    vfio_pci_reset(vdev);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("vfio: Cannot reset device 0000:01:00.0, depends on group 19 which is not owned."),
              std::string::npos)
        << printed;
    EXPECT_TRUE(kernel.hot_resets.empty());
    EXPECT_TRUE(kernel.reset_fds.empty());
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);

    // Neither is there a bus reset when the kernel offers none, and the message says so.
    kernel.fail[VFIO_DEVICE_GET_PCI_HOT_RESET_INFO] = ENOTTY;
    testing::internal::CaptureStderr();
    vfio_pci_reset(vdev);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "vfio: Cannot reset device 0000:01:00.0, no available reset mechanism."),
              std::string::npos);
    vdev->vbasedev.ops->compute_needs_reset(&vdev->vbasedev);
    EXPECT_TRUE(vdev->vbasedev.needs_reset);
}

TEST_F(VfioPciReset, SystemResetGivesTwoAssignedFunctionsOneBusReset) {
    shape(kernel.config, false, false);
    kernel.second_function = "0000:01:00.1";
    kernel.groups.insert(18);
    kernel.config2 = kernel.config;
    kernel.reset_domain = {function(17, 0x00), function(18, 0x01)};
    LocalError err;
    VFIOPCIDevice* a = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(a) << err.message();
    VFIOPCIDevice* b = add({{"host", "0000:01:00.1"}}, &err);
    ASSERT_TRUE(b) << err.message();

    // The device's own reset will not take the other function with it: the PM reset is used.
    vfio_pci_reset(a);
    EXPECT_TRUE(kernel.hot_resets.empty());
    EXPECT_EQ(kernel.reset_fds, std::vector<int>{FakeVfioKernel::DEVICE_FD});

    // The system reset resets the domain once, passing both groups.
    pci_set_word(&kernel.config[PCI_COMMAND], 0x0006);
    pci_set_word(&kernel.config2[PCI_COMMAND], 0x0006);
    pci_set_long(&kernel.config2[PCI_BASE_ADDRESS_0], 0xfd000000);
    zova_devices_reset(ShutdownCause::SHUTDOWN_CAUSE_GUEST_RESET);
    ASSERT_EQ(kernel.hot_resets.size(), 1u);
    std::vector<int32_t> fds = kernel.hot_resets[0];
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int32_t>{FakeVfioKernel::GROUP_FD, 1018}));
    EXPECT_FALSE(a->vbasedev.needs_reset);
    EXPECT_FALSE(b->vbasedev.needs_reset);
    // Both went through the pre- and post-reset.
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]) & 0x7, 0);
    EXPECT_EQ(pci_get_word(&kernel.config2[PCI_COMMAND]) & 0x7, 0);
    EXPECT_EQ(pci_get_long(&kernel.config2[PCI_BASE_ADDRESS_0]), 0u);
    EXPECT_EQ(a->interrupt, VFIO_INT_INTx);
    EXPECT_EQ(b->interrupt, VFIO_INT_INTx);

    object_unparent(b);
    object_unparent(a);
    unlocked_drain();
    EXPECT_TRUE(kernel.open_fds.empty());
}

}  // namespace
}  // namespace zova
