// vhost-user-blk on PCI against a back end of the vhost-user library in a thread of its own: what the driver does
// to a disk whose back end has gone, before a new one connects.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/unique_fd.h"
#include "base/zom/object.h"
#include "host/chardev/char.h"
#include "hw/pci/msix.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/memory/target_page.h"
#include "schema/char.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/hw/virtio/vhost_user_back_end.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

using test::HangingBackEnd;

/// The write-cache byte of the disk's configuration.
constexpr size_t CONFIG_WCE = 32;

class VhostUserBlkTest : public MainLoopTest {
protected:
    VhostUserBlkTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
    }
    /// The chardev stays after its device, which lets it go once finalized after a grace period; another test
    /// may name it again.
    ~VhostUserBlkTest() override {
        object_unparent(host_);
        rcu_drain_callbacks();
        if (!chardev_.empty()) {
            LocalError err;
            zmp_chardev_remove(chardev_, err.out());
            EXPECT_FALSE(err) << err.message();
        }
    }

    /// Plugs a "vhost-user-blk-pci" into the host bridge, a client of `back_end` through the chardev `id`, and
    /// returns its virtio device; `pci_` is the PCI device, which the test unplugs.
    VirtIODevice* plug(const char* id, const HangingBackEnd& back_end) {
        EXPECT_NE(zova_chr_new(id, ("unix:" + back_end.path()).c_str(), nullptr), nullptr);
        chardev_ = id;
        pci_ = pci_new(PCI_DEVFN(1, 0), "vhost-user-blk-pci");
        object_property_parse(pci_, "chardev", id, &error_abort);
        EXPECT_TRUE(pci_realize_and_unref(pci_, host_->bus, &error_abort));
        return virtio_bus_get_device(&static_cast<VirtioPCI*>(static_cast<Device*>(pci_))->bus);
    }

    /// A file in memory of a page, named `name` where the process's descriptors show it; none if it cannot be made.
    static UniqueFd page_file(const char* name) {
        UniqueFd file(memfd_create(name, MFD_CLOEXEC));
        if (!file || ftruncate(file.get(), 4096) != 0) {
            return UniqueFd();
        }
        return file;
    }

    /// One answer of the back end to the front end's request for its inflight area: the area's size, at offset 0 of
    /// the back end's file, and whether the file's descriptor goes with the answer.
    struct InflightAnswer {
        uint64_t size;
        bool with_file;
    };

    /// Has `back_end` offer an inflight area, in `file`, and answer each request for it with what `next` says.
    static void answer_inflight(HangingBackEnd& back_end, int file, std::function<InflightAnswer()> next) {
        back_end.protocol_features = 1ull << VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD;
        back_end.answer = [file, next = std::move(next)](VhostUserMsgBackend* msg) {
            if (msg->request != VHOST_USER_GET_INFLIGHT_FD) {
                return false;
            }
            const auto [size, with_file] = next();
            const uint64_t area[2] = {size, 0};  // size, offset
            memcpy(msg->payload, area, sizeof area);
            msg->fds[0] = file;
            msg->fd_num = with_file ? 1 : 0;
            return true;
        };
    }

    GPEXHost* host_ = nullptr;
    PCIDevice* pci_ = nullptr;
    std::string chardev_;
};

TEST_F(VhostUserBlkTest, AConfigurationWriteAfterTheBackEndHasGoneIsRefused) {
    HangingBackEnd back_end(0);
    VirtIODevice* vdev = plug("vhost-user-blk-test", back_end);
    const VirtioDeviceClass* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    VhostDev* hdev = k->get_vhost(vdev);
    std::vector<uint8_t> config(vdev->config.size());
    k->get_config(vdev, config.data());
    EXPECT_EQ(config[0], 0x00);  // 2048 sectors, as the back end said.
    EXPECT_EQ(config[1], 0x08);

    back_end.hang_up();
    // The close is handled after the event, once the main loop runs again.
    run_until([&] { return hdev->vhost_ops == nullptr; });
    config[CONFIG_WCE] ^= 1;
    testing::internal::CaptureStderr();
    k->set_config(vdev, config.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set device config space failed"), std::string::npos);
    std::vector<uint8_t> after(vdev->config.size());
    k->get_config(vdev, after.data());
    EXPECT_EQ(after[CONFIG_WCE], config[CONFIG_WCE] ^ 1) << "the change went nowhere, and is not kept";
    object_unparent(pci_);
}

// A disk unplugged in the same pass of the main loop in which its back end went: the close that the event left for
// later finds the disk cleaned up by its unplug, and touches nothing that went with it.
TEST_F(VhostUserBlkTest, ADiskUnpluggedBeforeItsCloseIsHandledIsLeftAlone) {
    HangingBackEnd back_end(0);
    VirtIODevice* vdev = plug("vhost-user-blk-unplugged", back_end);
    VhostDev* hdev = VIRTIO_DEVICE_GET_CLASS(vdev)->get_vhost(vdev);
    ASSERT_NE(hdev->vhost_ops, nullptr);
    // What the socket reports when the back end hangs up.
    zova_chr_be_event(zova_chr_find("vhost-user-blk-unplugged"), CHAR_EVENT_CLOSED);
    object_unparent(pci_);
    rcu_drain_callbacks();
    while (aio_poll(zova_get_aio_context(), false)) {
    }
    back_end.hang_up();
}

// The back end's inflight area is shared memory of a file it sends. One that the file does not hold is refused:
// mapped, it would fault the process at its first touch past the file's end.
TEST_F(VhostUserBlkTest, AnInflightAreaPastTheEndOfItsFileIsRefused) {
    HangingBackEnd back_end(0);
    const UniqueFd short_file = page_file("vhost-user-blk-test-inflight");
    ASSERT_TRUE(short_file);
    // A page more than the file has.
    answer_inflight(back_end, short_file.get(), [] { return InflightAnswer{2 * 4096, true}; });
    VirtIODevice* vdev = plug("vhost-user-blk-inflight", back_end);
    VhostDev* hdev = VIRTIO_DEVICE_GET_CLASS(vdev)->get_vhost(vdev);
    VhostInflight inflight;
    testing::internal::CaptureStderr();
    EXPECT_LT(hdev->vhost_ops->vhost_get_inflight_fd(hdev, 128, &inflight), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("inflight area reaches past the end of its file"),
              std::string::npos);
    EXPECT_EQ(inflight.addr, nullptr);
    back_end.hang_up();
    run_until([&] { return hdev->vhost_ops == nullptr; });
    object_unparent(pci_);
}

// Descriptors that come with an answer belong to that answer alone. A back end that sends one where none is
// expected does not have it taken for the file of a later answer that came without one, nor kept open.
TEST_F(VhostUserBlkTest, ADescriptorSentWithAnAnswerThatExpectsNoneIsNotTakenForTheNextAnswers) {
    HangingBackEnd back_end(0);
    const UniqueFd stray = page_file("vhost-user-blk-test-stray");
    ASSERT_TRUE(stray);
    std::atomic<int> asked = 0;
    // First no area, with a descriptor all the same; then an area of a page, with no descriptor.
    answer_inflight(back_end, stray.get(), [&asked] {
        const bool first = asked++ == 0;
        return InflightAnswer{first ? 0u : 4096u, first};
    });
    VirtIODevice* vdev = plug("vhost-user-blk-stray", back_end);
    VhostDev* hdev = VIRTIO_DEVICE_GET_CLASS(vdev)->get_vhost(vdev);
    VhostInflight none;
    EXPECT_EQ(hdev->vhost_ops->vhost_get_inflight_fd(hdev, 128, &none), 0);
    EXPECT_EQ(none.addr, nullptr);
    VhostInflight inflight;
    testing::internal::CaptureStderr();
    EXPECT_LT(hdev->vhost_ops->vhost_get_inflight_fd(hdev, 128, &inflight), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to get mem fd"), std::string::npos);
    EXPECT_EQ(inflight.addr, nullptr);
    // Only the test's own descriptor of the file is left open.
    const auto open_copies = [] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += std::filesystem::read_symlink(entry.path(), ec).string().find("vhost-user-blk-test-stray") !=
                 std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(open_copies(), 1);
    back_end.hang_up();
    run_until([&] { return hdev->vhost_ops == nullptr; });
    object_unparent(pci_);
}

// Each message to the back end and each answer from it is traced with its request and its flags: the version
// alone going out, the reply bit with it coming back.
TEST_F(VhostUserBlkTest, TheMessagesOfTheHandshakeAreTraced) {
    HangingBackEnd back_end(0);
    TraceCapture trace("vhost_user_*");
    VirtIODevice* vdev = plug("vhost-user-blk-trace", back_end);
    const std::string text = trace.take();
    // The features are asked for, the owner is set without an answer, and the configuration is read.
    for (const char* line : {"vhost_user_write req:1 flags:0x1\n", "vhost_user_read req:1 flags:0x5\n",
                             "vhost_user_write req:3 flags:0x1\n", "vhost_user_read req:24 flags:0x5\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    VhostDev* hdev = VIRTIO_DEVICE_GET_CLASS(vdev)->get_vhost(vdev);
    back_end.hang_up();
    run_until([&] { return hdev->vhost_ops == nullptr; });
    object_unparent(pci_);
}

}  // namespace
}  // namespace zova
