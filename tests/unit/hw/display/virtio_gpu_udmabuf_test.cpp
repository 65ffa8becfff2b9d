// Blob data of virtio GPU resources: one piece of guest memory is used as it is, and several are joined
// only through the udmabuf driver, which these tests stand in for.

#include "hw/display/virtio_gpu_udmabuf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

class UdmabufTest : public ::testing::Test {
protected:
    ~UdmabufTest() override {
        udmabuf_ops = saved_;
        udmabuf_max_open = 0;
    }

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

// Each blob of several pieces holds a DMA buffer, a descriptor and a mapping of the process: a guest that made blob
// after blob would use up the process's descriptors. Past the limit a blob gets no blob data, as when the driver
// fails, and a blob that lets go of its buffer makes room for another.
TEST_F(UdmabufTest, BlobsHoldAtMostTheLimitOfDmaBuffers) {
    static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
    (void)memory_ready;
    constexpr size_t ram_size = 0x4000;
    const int memfd = zova_memfd_create("udmabuf-test", ram_size, false, 0, 0, &error_abort);
    MemoryRegion ram;
    ASSERT_TRUE(memory_region_init_ram_from_fd(&ram, nullptr, "ram", ram_size, RAM_SHARED, memfd, 0, &error_abort));
    uint8_t* host = memory_region_get_ram_ptr(&ram);

    create_calls = 0;
    udmabuf_max_open = 2;
    udmabuf_ops.open_device = [] { return 100; };
    udmabuf_ops.create_list = [](int, const UdmabufRange* ranges, size_t count) {
        create_calls++;
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(ranges[1].offset, 0x2000u);
        // A buffer the size of the blob that can be mapped, as the driver's can.
        const int fd = zova_memfd_create("udmabuf-test-buffer", 0x2000, false, 0, 0, &error_abort);
        return fd;
    };
    std::vector<VirtioGpuResource> blobs(4);
    for (VirtioGpuResource& res : blobs) {
        res.blob_size = 0x2000;
        res.iov = {{host, 0x1000}, {host + 0x2000, 0x1000}};
    }
    for (int i = 0; i < 3; i++) {
        virtio_gpu_blob_map(&blobs[i]);
    }
    EXPECT_NE(blobs[0].blob, nullptr);
    EXPECT_NE(blobs[1].blob, nullptr);
    EXPECT_EQ(blobs[2].blob, nullptr);
    EXPECT_EQ(blobs[2].dmabuf_fd, -1);
    EXPECT_EQ(create_calls, 2);

    virtio_gpu_fini_udmabuf(&blobs[0]);
    virtio_gpu_fini_udmabuf(&blobs[2]);  // held none: frees no room
    virtio_gpu_blob_map(&blobs[3]);
    EXPECT_NE(blobs[3].blob, nullptr);
    virtio_gpu_blob_map(&blobs[2]);
    EXPECT_EQ(blobs[2].blob, nullptr);
    EXPECT_EQ(create_calls, 3);
    for (VirtioGpuResource& res : blobs) {
        virtio_gpu_fini_udmabuf(&res);
    }
    memory_region_release(&ram);
}

TEST_F(UdmabufTest, UsableOnlyWithTheDriver) {
    udmabuf_ops.open_device = [] { return -1; };
    EXPECT_FALSE(virtio_gpu_udmabuf_usable());
}

}  // namespace
}  // namespace zova
