// The vhost SCSI adapters on PCI against a stand-in for the kernel's vhost-scsi device: the refusals at
// realize, the migration blocker, the proxy's vectors, the endpoint record and the start and stop sequence.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "hw/pci/msix.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_scsi.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"
#include "machine/memory/target_page.h"
#include "migration/migration.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr unsigned long SET_ENDPOINT = 0x40e8af40;
constexpr unsigned long CLEAR_ENDPOINT = 0x40e8af41;
constexpr unsigned long GET_ABI_VERSION = 0x4004af42;
constexpr unsigned long GET_FEATURES = 0x8008af00;
constexpr int FAKE_FD = 1000;

struct Call {
    unsigned long request;
    std::vector<uint8_t> arg;
};
std::vector<Call> calls;
std::vector<std::string> opened;
int open_errno = 0;
unsigned long failing_request = 0;  ///< The kernel refuses this request with EIO.
uint64_t kernel_features = 0;       ///< What GET_FEATURES answers.

int fake_open(const char* path, int) {
    opened.emplace_back(path);
    if (open_errno) {
        errno = open_errno;
        return -1;
    }
    // The socket device wants a descriptor that takes a non-blocking flag.
    return std::string(path) == "/dev/vhost-vsock" ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : FAKE_FD;
}

int fake_ioctl(int, unsigned long request, void* arg) {
    const size_t size = (request >> 16) & 0x3fff;
    Call call{request, {}};
    if (arg && size) {
        call.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + size);
    }
    calls.push_back(call);
    if (request == failing_request) {
        errno = EIO;
        return -1;
    }
    if (request == GET_ABI_VERSION) {
        *static_cast<int*>(arg) = VHOST_SCSI_ABI_VERSION;
    } else if (request == GET_FEATURES) {
        *static_cast<uint64_t*>(arg) = kernel_features;
    }
    return 0;
}

class VhostScsiTest : public MainLoopTest {
protected:
    VhostScsiTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        saved_ = vhost_kernel_syscalls;
        vhost_kernel_syscalls.open = fake_open;
        vhost_kernel_syscalls.ioctl = fake_ioctl;
        vhost_kernel_syscalls.close = [](int fd) { return fd == FAKE_FD ? 0 : ::close(fd); };
        calls.clear();
        opened.clear();
        open_errno = 0;
        failing_request = 0;
        kernel_features = uint64_t(1) << VHOST_F_LOG_ALL;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
    }
    ~VhostScsiTest() override {
        object_unparent(host);
        vhost_kernel_syscalls = saved_;
    }

    VirtioPCI* add(const char* type, const std::map<std::string, std::string>& props, Error** errp = &error_abort) {
        PCIDevice* dev = pci_new(PCI_DEVFN(1, 0), type);
        for (const auto& [name, value] : props) {
            object_property_parse(dev, name, value, &error_abort);
        }
        return pci_realize_and_unref(dev, host->bus, errp) ? static_cast<VirtioPCI*>(dev) : nullptr;
    }
    static VhostScsi* inner(VirtioPCI* p) { return VHOST_SCSI(virtio_bus_get_device(&p->bus)); }

    VhostKernelSyscalls saved_ = vhost_kernel_syscalls;
    GPEXHost* host = nullptr;
};

TEST_F(VhostScsiTest, RealizeRefusals) {
    struct Case {
        const char* type;
        std::map<std::string, std::string> props;
        int open_errno;
        const char* message;
    };
    const Case cases[] = {
        {"vhost-scsi-pci", {}, 0, "vhost-scsi: missing wwpn"},
        {"vhost-scsi-pci",
         {{"wwpn", "naa.5001405"}},
         ENOENT,
         "vhost-scsi: open vhost char device failed: No such file or directory"},
        {"vhost-user-scsi-pci", {}, 0, "vhost-user-scsi: missing chardev"},
    };
    for (const Case& c : cases) {
        open_errno = c.open_errno;
        LocalError err;
        EXPECT_EQ(add(c.type, c.props, err.out()), nullptr) << c.message;
        EXPECT_STREQ(err.message(), c.message);
    }
    EXPECT_EQ(opened, std::vector<std::string>{"/dev/vhost-scsi"});
}

TEST_F(VhostScsiTest, BlocksMigrationUnlessMigratable) {
    VirtioPCI* p = add("vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"num_queues", "4"}, {"boot_tpgt", "7"}});
    // Control, event and four command queues; a vector for each command queue and three more.
    EXPECT_EQ(inner(p)->dev.nvqs, 6u);
    EXPECT_EQ(p->nvectors, 7u);
    EXPECT_EQ(inner(p)->target, 7);
    EXPECT_EQ(inner(p)->conf.virtqueue_size, 128u);
    LocalError why;
    EXPECT_TRUE(migration_is_blocked(why.out()));
    EXPECT_NE(std::string(why.message()).find("set 'migratable' property to true"), std::string::npos);
    object_unparent(p);
    EXPECT_FALSE(migration_is_blocked(nullptr));

    p = add("vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"migratable", "on"}});
    EXPECT_FALSE(migration_is_blocked(nullptr));
    object_unparent(p);
}

TEST_F(VhostScsiTest, EndpointRecordCutsTheNameToFit) {
    const std::string wwpn(300, 'w');
    const VhostScsiTarget t = vhost_scsi_target_record(wwpn);
    EXPECT_EQ(strlen(t.vhost_wwpn), 223u);
    EXPECT_EQ(t.abi_version, 0);
    EXPECT_EQ(t.vhost_tpgt, 0);
    EXPECT_STREQ(vhost_scsi_target_record("naa.1").vhost_wwpn, "naa.1");
}

TEST_F(VhostScsiTest, DriverReadyStartsTheTargetAndResetStopsIt) {
    VirtioPCI* p = add("vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"migratable", "on"}});
    VhostScsi* s = inner(p);
    // Without the sizes changed, a configuration write is accepted.
    std::vector<uint8_t> config(sizeof(VirtioScsiConfig));
    VIRTIO_DEVICE_GET_CLASS(s)->get_config(s, config.data());
    VIRTIO_DEVICE_GET_CLASS(s)->set_config(s, config.data());

    calls.clear();
    // Started only while the machine runs as well; stopped here, whatever run state other tests left.
    s->vm_running = false;
    virtio_set_status(s, VIRTIO_CONFIG_S_DRIVER_OK);
    EXPECT_FALSE(vhost_dev_is_started(&s->dev));
    virtio_set_status(s, 0);
    s->vm_running = true;
    virtio_set_status(s, VIRTIO_CONFIG_S_DRIVER_OK);
    ASSERT_TRUE(vhost_dev_is_started(&s->dev));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().request, GET_ABI_VERSION);
    EXPECT_EQ(calls.back().request, SET_ENDPOINT);
    EXPECT_STREQ(reinterpret_cast<const char*>(&calls.back().arg[4]), "naa.5001405");

    calls.clear();
    virtio_set_status(s, 0);
    EXPECT_FALSE(vhost_dev_is_started(&s->dev));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().request, CLEAR_ENDPOINT);
    EXPECT_FALSE(s->inflight);
    object_unparent(p);
}

// A start that leaves out a queue that an earlier start had (the guest took its rings away) keeps that queue's old
// addresses with no rings mapped: a change of guest memory while the target runs checks only the rings in use.
TEST_F(VhostScsiTest, AMemoryChangeChecksOnlyTheRingsOfTheQueuesThatRun) {
    GuestRam ram(0x100000, "vhost-scsi-test.ram");
    VirtioPCI* p = add("vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"migratable", "on"}});
    VhostScsi* s = inner(p);
    s->vm_running = true;
    virtio_queue_set_rings(s, 2, 0x10000, 0x11000, 0x12000);
    virtio_set_status(s, VIRTIO_CONFIG_S_DRIVER_OK);
    ASSERT_TRUE(vhost_dev_is_started(&s->dev));
    EXPECT_EQ(s->dev.vqs[2].desc, ram.data() + 0x10000);
    virtio_set_status(s, 0);
    virtio_queue_set_rings(s, 2, 0, 0, 0);
    virtio_set_status(s, VIRTIO_CONFIG_S_DRIVER_OK);
    ASSERT_TRUE(vhost_dev_is_started(&s->dev));
    EXPECT_EQ(s->dev.vqs[2].desc, nullptr);

    HostRam more(0x10000);
    MemoryRegion region;
    memory_region_init_ram_ptr(&region, nullptr, "vhost-scsi-test.more", more.size(), more.data());
    calls.clear();
    memory_region_attach_subregion(system_address_space.root, 0x200000, &region);
    // The back end hears of the new table, and the process goes on.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().request, 0x4008af03u);
    memory_region_del_subregion(system_address_space.root, &region);
    virtio_set_status(s, 0);
    object_unparent(p);
    rcu_drain_callbacks();
    object_unparent(&region);
}

// A guest that changes the sizes, or whose start the kernel refuses, breaks its device; the process goes on.
TEST_F(VhostScsiTest, ChangedSizesAndFailedStartsBreakTheDevice) {
    VirtioPCI* p = add("vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"migratable", "on"}});
    VhostScsi* s = inner(p);
    std::vector<uint8_t> config(sizeof(VirtioScsiConfig));
    VIRTIO_DEVICE_GET_CLASS(s)->get_config(s, config.data());
    const std::vector<uint8_t> before = config;
    config[offsetof(VirtioScsiConfig, cdb_size)] ^= 1;
    testing::internal::CaptureStderr();
    VIRTIO_DEVICE_GET_CLASS(s)->set_config(s, config.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "vhost-scsi does not support changing the sense data and CDB sizes"),
              std::string::npos);
    EXPECT_TRUE(s->broken);
    VIRTIO_DEVICE_GET_CLASS(s)->get_config(s, config.data());
    EXPECT_EQ(config, before);

    s->broken = false;
    s->vm_running = true;
    failing_request = SET_ENDPOINT;
    testing::internal::CaptureStderr();
    virtio_set_status(s, VIRTIO_CONFIG_S_DRIVER_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to start vhost-scsi: "), std::string::npos);
    EXPECT_FALSE(vhost_dev_is_started(&s->dev));
    EXPECT_TRUE(s->broken);
    object_unparent(p);
}

TEST_F(VhostScsiTest, SocketProxyIsModernUnlessTheLegacyCheckIsOff) {
    // On the root bus a generic proxy would be transitional; the socket device has no legacy form.
    VirtioPCI* m = add("vhost-vsock-pci", {{"guest-cid", "3"}});
    EXPECT_EQ(pci_get_word(&m->config[PCI_DEVICE_ID]), 0x1040 + 19);
    EXPECT_EQ(m->io_regions[0].size, 0u);
    EXPECT_EQ(m->nvectors, 3u);
    object_unparent(m);
    VirtioPCI* t = add("vhost-vsock-pci", {{"guest-cid", "3"}, {"x-disable-legacy-check", "on"}});
    EXPECT_EQ(pci_get_word(&t->config[PCI_DEVICE_ID]), 0x1012);
    object_unparent(t);
}

// A kernel back end cannot stop one ring and start it over new ones, so a guest's reset of one queue would leave
// it serving the old ring: the devices do not offer the reset, even from a kernel that says it has it.
TEST_F(VhostScsiTest, KernelBackEndsDoNotOfferTheResetOfOneQueue) {
    kernel_features = (uint64_t(1) << VHOST_F_LOG_ALL) | (uint64_t(1) << VIRTIO_F_RING_RESET) |
                      (uint64_t(1) << VIRTIO_RING_F_EVENT_IDX) | (uint64_t(1) << VIRTIO_F_VERSION_1);
    for (const auto& [type, props] : std::vector<std::pair<const char*, std::map<std::string, std::string>>>{
             {"vhost-scsi-pci", {{"wwpn", "naa.5001405"}, {"migratable", "on"}}},
             {"vhost-vsock-pci", {{"guest-cid", "3"}}}}) {
        VirtioPCI* p = add(type, props);
        VirtIODevice* vdev = virtio_bus_get_device(&p->bus);
        EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX)) << type;
        EXPECT_FALSE(virtio_host_has_feature(vdev, VIRTIO_F_RING_RESET)) << type;
        object_unparent(p);
    }
}

TEST(VhostPciProxies, FamiliesAndTheirForms) {
    struct Form {
        const char* name;
        bool abstract;
        bool express;  ///< Offers the PCI Express interface.
        uint16_t class_id;
        unsigned category;
    };
    const Form forms[] = {
        {"vhost-scsi-pci-base", true, false, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-scsi-pci", false, true, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-scsi-pci-transitional", false, false, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-scsi-pci-non-transitional", false, true, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-user-scsi-pci-base", true, false, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-user-scsi-pci", false, true, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-user-scsi-pci-transitional", false, false, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-user-scsi-pci-non-transitional", false, true, 0x0100, DEVICE_CATEGORY_STORAGE},
        {"vhost-user-i2c-pci-base", true, false, 0x0780, DEVICE_CATEGORY_INPUT},
        {"vhost-user-i2c-pci", false, true, 0x0780, DEVICE_CATEGORY_INPUT},
        {"vhost-user-rng-pci", false, true, 0x00ff, DEVICE_CATEGORY_INPUT},
        {"vhost-user-gpio-pci", false, true, 0x0780, DEVICE_CATEGORY_INPUT},
        {"vhost-user-fs-pci", false, true, 0x0180, DEVICE_CATEGORY_STORAGE},
        {"vhost-vsock-pci-base", true, false, 0x0780, DEVICE_CATEGORY_MISC},
        {"vhost-vsock-pci", false, true, 0x0780, DEVICE_CATEGORY_MISC},
        {"vhost-vsock-pci-non-transitional", false, true, 0x0780, DEVICE_CATEGORY_MISC},
        {"vhost-user-vsock-pci", false, true, 0x0780, DEVICE_CATEGORY_MISC},
        {"vhost-user-vsock-pci-non-transitional", false, true, 0x0780, DEVICE_CATEGORY_MISC},
    };
    for (const Form& f : forms) {
        ObjectClass* oc = object_class_by_name(f.name);
        ASSERT_NE(oc, nullptr) << f.name;
        EXPECT_EQ(object_class_is_abstract(oc), f.abstract) << f.name;
        if (!f.abstract) {
            EXPECT_EQ(object_class_dynamic_cast(oc, INTERFACE_PCIE_DEVICE) != nullptr, f.express) << f.name;
        }
        auto* k = VIRTIO_PCI_CLASS(oc);
        EXPECT_EQ(k->class_id, f.class_id) << f.name;
        EXPECT_TRUE(k->categories & f.category) << f.name;
    }
    // The modern-only families leave the id to the transport.
    EXPECT_EQ(VIRTIO_PCI_CLASS(object_class_by_name("vhost-user-fs-pci"))->device_id, 0);
    EXPECT_EQ(VIRTIO_PCI_CLASS(object_class_by_name("vhost-vsock-pci"))->device_id, 0x1012);
}

// The monitor's status queries ask a started device for its vhost state through this hook.
TEST(VhostPciProxies, EveryVhostDeviceTellsItsVhostState) {
    for (const char* name :
         {"vhost-scsi", "vhost-user-scsi", "vhost-user-i2c-device", "vhost-user-rng", "vhost-user-gpio-device",
          "vhost-user-fs-device", "vhost-user-blk", "vhost-vsock-device", "vhost-user-vsock-device"}) {
        ObjectClass* oc = object_class_by_name(name);
        ASSERT_NE(oc, nullptr) << name;
        EXPECT_NE(ClassCast<VirtioDeviceClass>{TYPE_VIRTIO_DEVICE}(oc)->get_vhost, nullptr) << name;
    }
}

}  // namespace
}  // namespace zova
