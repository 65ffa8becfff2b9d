// Blob data of virtio GPU resources: one piece of guest memory is used as it is, and several are joined
// only through the udmabuf driver, which these tests stand in for.

#include "hw/display/virtio_gpu_udmabuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

class UdmabufTest : public ::testing::Test {
protected:
    ~UdmabufTest() override { udmabuf_ops = saved_; }

    UdmabufOps saved_ = udmabuf_ops;
    static inline int create_calls = 0;
};

TEST_F(UdmabufTest, OnePieceIsUsedDirectly) {
    std::vector<uint8_t> memory(4096);
    VirtioGpuResource res;
    res.blob_size = memory.size();
    res.iov.push_back({memory.data(), memory.size()});
    virtio_gpu_blob_map(&res);
    EXPECT_EQ(res.blob, memory.data());
    EXPECT_EQ(res.dmabuf_fd, -1);
    virtio_gpu_fini_udmabuf(&res);
    EXPECT_EQ(res.blob, nullptr);
}

TEST_F(UdmabufTest, PiecesOutsideGuestRamGetNoBlob) {
    create_calls = 0;
    udmabuf_ops.open_device = [] { return 100; };
    udmabuf_ops.create_list = [](int, const UdmabufRange*, size_t) {
        create_calls++;
        return -1;
    };
    std::vector<uint8_t> a(4096), b(4096);
    VirtioGpuResource res;
    res.blob_size = 8192;
    res.iov = {{a.data(), a.size()}, {b.data(), b.size()}};
    virtio_gpu_blob_map(&res);
    // Host memory that is no RAM block has no memfd to join.
    EXPECT_EQ(res.blob, nullptr);
    EXPECT_EQ(res.dmabuf_fd, -1);
    EXPECT_EQ(create_calls, 0);
}

TEST_F(UdmabufTest, UsableOnlyWithTheDriver) {
    udmabuf_ops.open_device = [] { return -1; };
    EXPECT_FALSE(virtio_gpu_udmabuf_usable());
}

}  // namespace
}  // namespace zova
