// vhost-user-rng on PCI against a back end of the vhost-user library in a thread of its own, which hangs up when
// a chosen request comes: a start or stop that is waiting for the back end's answer when it goes sees the close in
// its wait, and must still leave the device stopped once, with its notifiers given back once.

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/host_memory.h"
#include "base/zom/object.h"
#include "host/chardev/char.h"
#include "hw/pci/msix.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_user_internal.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/hw/virtio/vhost_user_back_end.h"

namespace zova {
namespace {

using test::HangingBackEnd;

class VhostUserRngTest : public MainLoopTest {
protected:
    VhostUserRngTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
        // Guest RAM that the back end can map, where the queue's rings go.
        const int fd = zova_memfd_create("vhost-user-rng-test", RAM_SIZE, false, 0, 0, &error_abort);
        EXPECT_TRUE(memory_region_init_ram_from_fd(&ram_, nullptr, "ram", RAM_SIZE, RAM_SHARED, fd, 0, &error_abort));
        memory_region_attach_subregion(get_system_memory_root(), RAM_BASE, &ram_);
    }
    ~VhostUserRngTest() override {
        object_unparent(host_);
        memory_region_release(&ram_);
        rcu_drain_callbacks();
    }

    /// Realizes the device against `back_end`, arms it, runs the driver's start, `while_started` and a reset, and
    /// takes the device away. The requests that the back end saw armed.
    std::vector<uint32_t> start_and_stop(HangingBackEnd& back_end, const char* type = "vhost-user-rng-pci",
                                         const std::function<void(VirtIODevice*, VhostDev*)>& while_started = {}) {
        // The device lets go of its character device only once it is finalized, which may be later: each device
        // gets one of its own.
        static int count = 0;
        const std::string id = "vhost-user-rng-test-" + std::to_string(count++);
        Chardev* chr = zova_chr_new(id.c_str(), ("unix:" + back_end.path()).c_str(), nullptr);
        EXPECT_NE(chr, nullptr);
        PCIDevice* pci = pci_new(PCI_DEVFN(1, 0), type);
        object_property_parse(pci, "chardev", id.c_str(), &error_abort);
        // A page of the notification area for each queue, which a host notifier can take.
        object_property_parse(pci, "page-per-vq", "on", &error_abort);
        EXPECT_TRUE(pci_realize_and_unref(pci, host_->bus, &error_abort));
        auto* proxy = static_cast<VirtioPCI*>(static_cast<Device*>(pci));
        VirtIODevice* vdev = virtio_bus_get_device(&proxy->bus);
        VhostDev* hdev = VIRTIO_DEVICE_GET_CLASS(vdev)->get_vhost(vdev);
        // A queue that the start hands over, and whose state the stop asks back.
        virtio_queue_set_num(vdev, 0, 4);
        virtio_queue_set_rings(vdev, 0, RAM_BASE, RAM_BASE + 0x1000, RAM_BASE + 0x2000);
        back_end.arm();
        vdev->vm_running = true;
        testing::internal::CaptureStderr();
        virtio_set_status(vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK);
        main_loop_wait(true);
        if (while_started) {
            while_started(vdev, hdev);
        }
        virtio_set_status(vdev, 0);
        main_loop_wait(true);
        testing::internal::GetCapturedStderr();

        EXPECT_FALSE(vhost_dev_is_started(hdev));
        object_unparent(pci);
        // The back end reads what is left and then the end of the connection.
        CHARDEV_GET_CLASS(chr)->chr_disconnect(chr);
        back_end.join();
        return back_end.requests();
    }

    static constexpr uint64_t RAM_BASE = 0x40000000;
    static constexpr uint64_t RAM_SIZE = 0x100000;
    GPEXHost* host_ = nullptr;
    MemoryRegion ram_;
};

TEST_F(VhostUserRngTest, ABackEndThatHangsUpInAStartOrStopLeavesTheDeviceStoppedOnce) {
    std::vector<uint32_t> sent;
    {
        HangingBackEnd back_end(0);
        sent = start_and_stop(back_end);
    }
    // The start hands over the memory, and the stop asks for the queue's state, each waiting for an answer.
    ASSERT_NE(std::find(sent.begin(), sent.end(), VHOST_USER_ADD_MEM_REG), sent.end());
    ASSERT_NE(std::find(sent.begin(), sent.end(), VHOST_USER_GET_VRING_BASE), sent.end());
    for (const uint32_t request : std::set<uint32_t>(sent.begin(), sent.end())) {
        SCOPED_TRACE(vu_request_to_string(request));
        HangingBackEnd back_end(request);
        start_and_stop(back_end);
    }
}

// A host notifier is a page of a file that the back end sends, mapped where the guest writes to notify the queue.
// A page that the file does not hold is refused: mapped, the guest's first notification through it would end the
// process with SIGBUS. A page that the file holds is taken.
TEST_F(VhostUserRngTest, AHostNotifierPastTheEndOfItsFileIsRefused) {
    const int page = int(zova_real_host_page_size());
    struct Case {
        const char* what;
        off_t file_size;
        int offset;
        bool taken;
    };
    for (const Case& c :
         {Case{"an empty file", 0, 0, false}, Case{"the second page of a file of one", page, page, false},
          Case{"the only page of its file", page, 0, true}}) {
        SCOPED_TRACE(c.what);
        const int fd = memfd_create("vhost-user-rng-test-notifier", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.file_size), 0);
        HangingBackEnd back_end(0);
        bool mapped = false;
        start_and_stop(back_end, "vhost-user-rng-pci", [&](VirtIODevice*, VhostDev* hdev) {
            ASSERT_TRUE(vhost_dev_is_started(hdev));
            // The back end waits for the answer, which the main loop gives. Its result is in place before the
            // loop is woken, so that the loop cannot look, find none yet and wait again with no wake to come.
            enum class Offer { pending, refused, taken };
            std::atomic<Offer> offered{Offer::pending};
            std::thread offer([&] {
                offered = back_end.offer_host_notifier(0, fd, page, c.offset) ? Offer::taken : Offer::refused;
                main_loop_wakeup();
            });
            run_until([&] { return offered != Offer::pending; });
            offer.join();
            EXPECT_EQ(offered == Offer::taken, c.taken);
            const VhostUserState* user = vhost_user_of(hdev)->user;
            mapped = !user->notifiers.empty() && user->notifiers[0] && user->notifiers[0]->addr;
        });
        EXPECT_EQ(mapped, c.taken);
        close(fd);
    }
}

/// A request of the back end's on its channel, as it goes on the wire.
struct [[gnu::packed]] ChannelRequest {
    uint32_t request, flags, size;
    uint64_t u64, area_size, offset;
};

/// Takes queue 0's host notifier away, and asks for an answer.
ChannelRequest host_notifier_removal() {
    return {VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG,
            VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK,
            24,
            VHOST_USER_VRING_NOFD_MASK,
            0,
            0};
}

// A request on the back end's channel that comes in pieces is put together as they come: the loop goes on with its
// other work meanwhile, and the request is served whole once its last piece is there.
TEST_F(VhostUserRngTest, ARequestOnTheChannelThatComesInPiecesDoesNotHoldTheLoop) {
    HangingBackEnd back_end(0);
    start_and_stop(back_end, "vhost-user-rng-pci", [&](VirtIODevice*, VhostDev* hdev) {
        ASSERT_TRUE(vhost_dev_is_started(hdev));
        const int channel = back_end.channel();
        ASSERT_GE(channel, 0);
        const ChannelRequest request = host_notifier_removal();
        const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
        ASSERT_EQ(write(channel, bytes, 6), 6);
        // The loop is back at its other work once the front end has taken the first piece, and before the rest is
        // on its way.
        std::atomic<bool> back{false}, sending{false};
        std::thread rest([&] {
            // Bounded in time only so that a loop that is held ends the test with a failure, not a hang.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!back && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            sending = true;
            EXPECT_EQ(write(channel, bytes + 6, 6), 6);
            EXPECT_EQ(write(channel, bytes + 12, sizeof request - 12), ssize_t(sizeof request - 12));
            main_loop_wakeup();
        });
        run_until([&] {
            int unread = -1;
            if (ioctl(channel, SIOCOUTQ, &unread) == 0 && unread == 0 && !sending) {
                back = true;
            }
            return back || sending;
        });
        EXPECT_TRUE(back) << "the loop waited for the rest of the request";
        rest.join();
        struct [[gnu::packed]] {
            uint32_t request, flags, size;
            uint64_t u64;
        } reply{};
        run_until([&] {
            pollfd p{channel, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        });
        ASSERT_EQ(recv(channel, &reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
        EXPECT_EQ(reply.request, VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG);
        EXPECT_EQ(reply.flags, VHOST_USER_VERSION | VHOST_USER_REPLY_MASK);
        EXPECT_EQ(reply.u64, 0u);
    });
}

// A back end that asks and asks but never reads the answers does not hold the loop once its socket is full: the
// channel is closed instead, and the request socket goes on.
TEST_F(VhostUserRngTest, ABackEndThatReadsNoAnswersOnItsChannelDoesNotHoldTheLoop) {
    HangingBackEnd back_end(0);
    start_and_stop(back_end, "vhost-user-rng-pci", [&](VirtIODevice*, VhostDev* hdev) {
        ASSERT_TRUE(vhost_dev_is_started(hdev));
        const int channel = back_end.channel();
        ASSERT_GE(channel, 0);
        // More requests asking for an answer than a socket holds answers.
        const std::vector<ChannelRequest> requests(2000, host_notifier_removal());
        ASSERT_EQ(send(channel, requests.data(), requests.size() * sizeof(ChannelRequest), MSG_DONTWAIT),
                  ssize_t(requests.size() * sizeof(ChannelRequest)));
        std::atomic<bool> closed{false}, draining{false}, stop{false};
        std::thread drain([&] {
            // Bounded in time only so that a loop that is held ends the test with a failure, not a hang.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!closed && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            if (closed) {
                return;
            }
            draining = true;
            main_loop_wakeup();
            char answers[4096];
            while (!stop) {
                pollfd p{channel, POLLIN, 0};
                if (poll(&p, 1, 10) == 1 && recv(channel, answers, sizeof answers, MSG_DONTWAIT) <= 0) {
                    break;
                }
            }
        });
        run_until([&] {
            if (!vhost_user_of(hdev)->backend_channel_fd && !draining) {
                closed = true;
            }
            return closed || draining;
        });
        closed = true;
        stop = true;
        drain.join();
        EXPECT_FALSE(draining) << "the loop waited for the back end to read its answers";
    });
}

// A request on the channel whose serving waits for an answer on the request socket (an IOTLB miss, whose update the
// back end acknowledges) may see the channel closed meanwhile, by a bad message the back end sends on it. Its
// answer then goes nowhere: not to the descriptor that took the channel's number since, here one that the back end
// sent with its acknowledgement.
TEST_F(VhostUserRngTest, ARequestWhoseChannelClosesWhileItIsServedIsAnsweredNowhere) {
    HangingBackEnd back_end(0);
    int trap[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, trap), 0);
    std::atomic<bool> acknowledged{false};
    back_end.answer = [&](VhostUserMsgBackend* msg) {
        if (msg->request != VHOST_USER_IOTLB_MSG) {
            return false;
        }
        // A header that announces more than a message holds: the front end closes the channel.
        const int channel = back_end.channel();
        const uint32_t bad[3] = {VHOST_USER_SLAVE_CONFIG_CHANGE_MSG, VHOST_USER_VERSION, 0xffffffff};
        EXPECT_EQ(write(channel, bad, sizeof bad), ssize_t(sizeof bad));
        char byte;
        EXPECT_EQ(recv(channel, &byte, 1, 0), 0) << "the front end kept the channel";
        memset(msg->payload, 0, sizeof msg->payload);
        msg->fds[0] = trap[0];
        msg->fd_num = 1;
        acknowledged = true;
        return true;
    };
    start_and_stop(back_end, "vhost-user-rng-pci", [&](VirtIODevice*, VhostDev* hdev) {
        ASSERT_TRUE(vhost_dev_is_started(hdev));
        const int channel = back_end.channel();
        ASSERT_GE(channel, 0);
        struct [[gnu::packed]] {
            uint32_t request, flags, size;
            VhostIotlbMsg iotlb;
        } miss{VHOST_USER_SLAVE_IOTLB_MSG, VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK, sizeof(VhostIotlbMsg),
               VhostIotlbMsg{.iova = RAM_BASE, .perm = VHOST_ACCESS_RW, .type = VHOST_IOTLB_MISS}};
        ASSERT_EQ(write(channel, &miss, sizeof miss), ssize_t(sizeof miss));
        run_until([&] { return acknowledged && !vhost_user_of(hdev)->backend_channel_fd; });
    });
    char answer[64];
    EXPECT_EQ(recv(trap[1], answer, sizeof answer, MSG_DONTWAIT), -1) << "the answer went to another descriptor";
    close(trap[0]);
    close(trap[1]);
}

// The I2C adapter shares the RNG's start and stop, through names of its own.
TEST_F(VhostUserRngTest, TheI2CAdapterStartsAndStopsItsBackEndAsTheRngDoes) {
    HangingBackEnd back_end(0);
    const std::vector<uint32_t> sent = start_and_stop(back_end, "vhost-user-i2c-pci");
    EXPECT_NE(std::find(sent.begin(), sent.end(), VHOST_USER_ADD_MEM_REG), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), VHOST_USER_GET_VRING_BASE), sent.end());
}

}  // namespace
}  // namespace zova
