// vhost-user-gpu against a back end of the vhost-user library in a thread of its own: a realize that fails
// after the back end was connected gives it back.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/zom/object.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/vhost/libvhost_user.h"
#include "host/vhost/vhost_user_protocol.h"
#include "hw/display/vhost_user_gpu.h"
#include "schema/char.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova::test {
namespace {

constexpr uint64_t GPU_FEATURES = (uint64_t{1} << 32) | (uint64_t{1} << VIRTIO_GPU_F_EDID);

uint64_t gpu_features(VuDev*) { return GPU_FEATURES; }
int gpu_get_config(VuDev*, uint8_t* config, uint32_t len) {
    std::memset(config, 0, len);
    return 0;
}
int gpu_set_config(VuDev*, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }
void ignore_panic(VuDev*, const char*) {}
void no_watch(VuDev*, int, int, VuWatchCb, void*) {}
void no_remove(VuDev*, int) {}

/// A back end that ends its loop, not the process, when the front end hangs up.
struct GpuDev : VuDev {
    bool hung_up = false;
};

int gpu_process_msg(VuDev* dev, VhostUserMsgBackend* msg, int* do_reply) {
    if (msg->request != VHOST_USER_NONE) {
        return 0;
    }
    static_cast<GpuDev*>(dev)->hung_up = true;
    *do_reply = 0;
    return 1;
}

const VuDevIface gpu_iface{.get_features = gpu_features,
                           .process_msg = gpu_process_msg,
                           .get_config = gpu_get_config,
                           .set_config = gpu_set_config};

/// Listens on a socket of its own and serves whoever connects until the connection ends.
class GpuBackEnd {
public:
    GpuBackEnd() : path_(testing::TempDir() + "vhost-user-gpu." + std::to_string(getpid())) {
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{.sun_family = AF_UNIX};
        path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] {
            const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                return;
            }
            GpuDev dev;
            if (vu_init(&dev, 2, conn, ignore_panic, nullptr, no_watch, no_remove, &gpu_iface)) {
                while (vu_handle_message(&dev) && !dev.hung_up) {
                }
                vu_deinit(&dev);
            }
            close(conn);
        });
    }
    GpuBackEnd(const GpuBackEnd&) = delete;
    ~GpuBackEnd() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

class VhostUserGpuTest : public MmioDriver {};

TEST_F(VhostUserGpuTest, ARealizeThatFailsLateGivesTheBackEndBack) {
    GpuBackEnd back_end;
    Chardev* chr = zova_chr_new("vhost-user-gpu-test", ("unix:" + back_end.path()).c_str(), nullptr);
    ASSERT_NE(chr, nullptr);
    VirtioBus* bus = make_transport();
    Device* dev = zdev_new(TYPE_VHOST_USER_GPU);
    object_property_parse(dev, "chardev", "vhost-user-gpu-test", &error_abort);
    // Checked only once the back end is connected and has offered its features.
    zdev_prop_set_uint32(dev, "max_outputs", VIRTIO_GPU_MAX_SCANOUTS + 1);
    LocalError err;
    EXPECT_FALSE(zdev_realize(dev, bus, err.out()));
    EXPECT_STREQ(err.message(), "invalid max_outputs > 16");
    VhostUserGpu* g = VHOST_USER_GPU(dev);
    EXPECT_EQ(g->vhost->vdev, nullptr);
    EXPECT_EQ(g->vhost->dev.vhost_ops, nullptr);
    EXPECT_EQ(g->conf.flags & (1u << VIRTIO_GPU_FLAG_DMABUF_ENABLED), 0u) << "the back end's flags are taken back";

    // The character device is free again: the same device, put right, realizes with it.
    zdev_prop_set_uint32(dev, "max_outputs", 1);
    EXPECT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    EXPECT_NE(g->vhost->vdev, nullptr);
    EXPECT_NE(g->run_state_handler, nullptr);
    // A device that goes takes its run-state handler along, or the next change of run state reaches freed memory.
    object_ref(dev);
    drop_transport();
    EXPECT_EQ(g->run_state_handler, nullptr);
    object_unref(dev);
    zmp_chardev_remove("vhost-user-gpu-test", &error_abort);
}

}  // namespace
}  // namespace zova::test
