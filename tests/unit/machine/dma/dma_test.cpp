// Scatter-gather lists over a RAM region, and block requests over them with a block operation of the test's own.

#include "machine/dma/dma.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/rcu.h"
#include "base/util/iovec.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr size_t RAM_SIZE = 0x10000;

struct Chunk {
    int64_t offset;
    std::vector<uint8_t> bytes;
};

/// Completes each chunk from the main loop, as the block layer would, keeping what it was given.
struct Recorder {
    std::vector<Chunk> chunks;
    int result = 0;
};

struct InstantRequest : Aiocb {};
constexpr AiocbInfo instant_info{};

Aiocb* record_chunk(int64_t offset, ZovaIovec* iov, AioCompletion cb, void* opaque) {
    auto* recorder = static_cast<Recorder*>(opaque);
    Chunk chunk{offset, {}};
    for (const iovec& element : iov->elements()) {
        const auto* base = static_cast<const uint8_t*>(element.iov_base);
        chunk.bytes.insert(chunk.bytes.end(), base, base + element.iov_len);
    }
    recorder->chunks.push_back(std::move(chunk));
    auto* request = zova_aio_alloc<InstantRequest>(&instant_info, nullptr, cb);
    aio_bh_schedule_once(
        zova_get_aio_context(),
        [request, result = recorder->result] {
            request->cb(result);
            zova_aio_unref(request);
        },
        "chunk done");
    return request;
}

class Dma : public MainLoopTest {
protected:
    Dma() : ram_(RAM_SIZE) {
        std::iota(ram_.begin(), ram_.end(), uint8_t{0});
        memory_region_init_ram_ptr(&region_, nullptr, "ram", RAM_SIZE, ram_.data());
        address_space_setup(&space_, &region_, "dma");
        dev_ = static_cast<Device*>(object_new(TYPE_DEVICE_TEST));
    }
    ~Dma() override {
        address_space_teardown(&space_);
        rcu_drain_callbacks();  // the views of the space hold the space's root until then
        object_unparent(&region_);
        object_unref(dev_);
    }

    static constexpr const char* TYPE_DEVICE_TEST = "unit-test-dma-device";

    HostRam ram_;
    MemoryRegion region_;
    AddressSpace space_;
    Device* dev_;
};

const TypeRegistration<Device> dma_device_type{{.name = "unit-test-dma-device", .parent = TYPE_DEVICE}};

TEST_F(Dma, CopiesStopAtTheListAndReportTheRest) {
    SgList sg;
    sglist_init(&sg, dev_, 0, &space_);
    sglist_append(&sg, 0x100, 4);
    sglist_append(&sg, 0x200, 4);
    EXPECT_EQ(sg.size, 8u);
    EXPECT_EQ(sg.capacity, 3);

    uint8_t buffer[16] = {};
    uint64_t residual = 99;
    EXPECT_EQ(sglist_copy_to_buffer(buffer, sizeof(buffer), &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 0u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[4], 0x00);  // 0x200 & 0xff
    EXPECT_EQ(buffer[7], 0x03);
    EXPECT_EQ(buffer[8], 0x00);

    const uint8_t data[6] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    EXPECT_EQ(sglist_fill_from_buffer(data, sizeof(data), &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 2u);
    EXPECT_EQ(ram_[0x103], 0xa3);
    EXPECT_EQ(ram_[0x201], 0xa5);
    EXPECT_EQ(ram_[0x202], 0x02);
    sglist_destroy(&sg);
}

TEST_F(Dma, BlockRequestsMapTheListInAlignedChunks) {
    SgList sg;
    sglist_init(&sg, dev_, 1, &space_);
    sglist_append(&sg, 0x1000, 0x300);
    sglist_append(&sg, 0x5000, 0);  // An empty entry is passed over.
    sglist_append(&sg, 0x2000, 0x100);
    Recorder recorder;
    int done = 1;
    dma_blk_io(
        zova_get_aio_context(), &sg, 0x10000, 0x200, record_chunk, &recorder, [&](int ret) { done = ret; },
        DMA_DIR_TO_DEVICE);
    run_until([&] { return done != 1; });
    ASSERT_EQ(done, 0);
    // 0x400 bytes in one vector: a multiple of the alignment.
    ASSERT_EQ(recorder.chunks.size(), 1u);
    EXPECT_EQ(recorder.chunks[0].offset, 0x10000);
    ASSERT_EQ(recorder.chunks[0].bytes.size(), 0x400u);
    EXPECT_EQ(recorder.chunks[0].bytes[0x2ff], ram_[0x12ff]);
    EXPECT_EQ(recorder.chunks[0].bytes[0x300], ram_[0x2000]);

    // 0x300 bytes over alignment 0x200: a chunk of 0x200, then the rest at its own offset.
    sglist_destroy(&sg);
    sglist_init(&sg, dev_, 1, &space_);
    sglist_append(&sg, 0x1000, 0x100);
    sglist_append(&sg, 0x3000, 0x200);
    recorder.chunks.clear();
    done = 1;
    dma_blk_io(
        zova_get_aio_context(), &sg, 0, 0x200, record_chunk, &recorder, [&](int ret) { done = ret; },
        DMA_DIR_TO_DEVICE);
    run_until([&] { return done != 1; });
    EXPECT_EQ(done, 0);
    ASSERT_EQ(recorder.chunks.size(), 2u);
    EXPECT_EQ(recorder.chunks[0].bytes.size(), 0x200u);
    EXPECT_EQ(recorder.chunks[1].offset, 0x200);
    EXPECT_EQ(recorder.chunks[1].bytes.size(), 0x100u);
    EXPECT_EQ(recorder.chunks[1].bytes[0], ram_[0x3100]);
    sglist_destroy(&sg);
}

// A list without bytes, with no entries or only empty ones, completes with 0 and no chunk, though not before
// dma_blk_io has returned, since callers keep the request where its completion clears it; it can be cancelled
// until then. A failed chunk ends the request with its error.
TEST_F(Dma, EmptyListsAndFailedChunksComplete) {
    SgList sg;
    sglist_init(&sg, dev_, 0, &space_);
    Recorder recorder;
    for (bool empty_entries : {false, true}) {
        if (empty_entries) {
            sglist_append(&sg, 0x100, 0);
            sglist_append(&sg, 0x200, 0);
        }
        int done = 1;
        Aiocb* acb = nullptr;
        acb = dma_blk_io(
            zova_get_aio_context(), &sg, 0, 1, record_chunk, &recorder,
            [&](int ret) {
                EXPECT_NE(acb, nullptr) << "completed before it was returned";
                done = ret;
            },
            DMA_DIR_FROM_DEVICE);
        EXPECT_EQ(done, 1);
        run_until([&] { return done != 1; });
        EXPECT_EQ(done, 0);
        EXPECT_TRUE(recorder.chunks.empty());
        // Cancelled before it ran, it ends with -ECANCELED, once.
        std::vector<int> results;
        acb = dma_blk_io(
            zova_get_aio_context(), &sg, 0, 1, record_chunk, &recorder, [&](int ret) { results.push_back(ret); },
            DMA_DIR_FROM_DEVICE);
        zova_aio_ref(acb);
        acb->info->cancel_async(acb);
        EXPECT_EQ(acb->refcount, 1);
        zova_aio_unref(acb);
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        EXPECT_EQ(results, std::vector<int>{-ECANCELED});
    }
    sglist_destroy(&sg);
    sglist_init(&sg, dev_, 0, &space_);

    sglist_append(&sg, 0x100, 0x10);
    recorder.result = -EIO;
    int done = 1;
    dma_blk_io(
        zova_get_aio_context(), &sg, 0, 1, record_chunk, &recorder, [&](int ret) { done = ret; }, DMA_DIR_FROM_DEVICE);
    run_until([&] { return done != 1; });
    EXPECT_EQ(done, -EIO);
    sglist_destroy(&sg);
}

// A device may cancel its request from that request's own completion, as it cancels whatever it has in flight
// when the completion resets it: the completion has begun and runs once.
TEST_F(Dma, ACancelFromTheRequestsOwnCompletionDoesNotRunItAgain) {
    SgList sg;
    sglist_init(&sg, dev_, 1, &space_);
    sglist_append(&sg, 0x100, 0x10);
    for (int result : {0, -EIO}) {
        Recorder recorder;
        recorder.result = result;
        std::vector<int> results;
        Aiocb* acb = nullptr;
        acb = dma_blk_io(
            zova_get_aio_context(), &sg, 0, 1, record_chunk, &recorder,
            [&](int ret) {
                results.push_back(ret);
                if (results.size() == 1) {
                    acb->info->cancel_async(acb);
                }
            },
            DMA_DIR_TO_DEVICE);
        run_until([&] { return !results.empty(); });
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        EXPECT_EQ(results, std::vector<int>{result});
    }
    sglist_destroy(&sg);
}

TEST_F(Dma, CancellingARequestThatWaitsForTheBounceBufferEndsIt) {
    // Registers, which only the bounce buffer reaches; another mapping holds it.
    static constexpr MemoryRegionOps register_ops{
        .read = [](void*, hwaddr, unsigned) -> uint64_t { return 0x5a; },
        .write = [](void*, hwaddr, uint64_t, unsigned) {},
    };
    set_preferred_target_page_bits(12);  // the bounce buffer's size
    memory_map_create();
    MemoryRegion registers;
    AddressSpace register_space;
    memory_region_init_with_ops(&registers, nullptr, &register_ops, nullptr, "registers", 0x1000);
    address_space_setup(&register_space, &registers, "registers");
    const std::span<uint8_t> held = address_space_map_range(&register_space, 0, 0x100, false, MEMTXATTRS_UNSPECIFIED);
    ASSERT_FALSE(held.empty());

    SgList sg;
    sglist_init(&sg, dev_, 1, &register_space);
    sglist_append(&sg, 0x200, 0x200);
    Recorder recorder;
    std::vector<int> results;
    Aiocb* acb = dma_blk_io(
        zova_get_aio_context(), &sg, 0, 0x200, record_chunk, &recorder, [&](int ret) { results.push_back(ret); },
        DMA_DIR_TO_DEVICE);
    EXPECT_TRUE(results.empty());
    // As a synchronous cancel does: it waits until its own reference is the last one.
    zova_aio_ref(acb);
    acb->info->cancel_async(acb);
    EXPECT_EQ(results, std::vector<int>{-ECANCELED});
    EXPECT_EQ(acb->refcount, 1);
    zova_aio_unref(acb);

    // Nothing runs for it once the bounce buffer is free.
    address_space_unmap(&register_space, held.data(), false, 0);
    main_loop_wait(true);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_TRUE(recorder.chunks.empty());
    sglist_destroy(&sg);
    address_space_teardown(&register_space);
    rcu_drain_callbacks();
    object_unparent(&registers);
}

// A block request over the device's own registers, from the chunks' completions as from its start, does not reach
// them: the device's guard is held around the accesses that the mappings make. A list of no device reaches them.
TEST_F(Dma, ABlockRequestDoesNotReachItsOwnDevicesRegisters) {
    struct Counts {
        int reads = 0;
        int writes = 0;
    };
    static constexpr MemoryRegionOps register_ops{
        .read = [](void* opaque, hwaddr, unsigned) -> uint64_t {
            static_cast<Counts*>(opaque)->reads++;
            return 0x5a;
        },
        .write = [](void* opaque, hwaddr, uint64_t, unsigned) { static_cast<Counts*>(opaque)->writes++; },
    };
    set_preferred_target_page_bits(12);
    memory_map_create();
    Counts counts;
    MemoryRegion registers;
    AddressSpace register_space;
    memory_region_init_with_ops(&registers, dev_, &register_ops, &counts, "registers", 0x1000);
    address_space_setup(&register_space, &registers, "registers");

    for (Device* owner : {dev_, static_cast<Device*>(nullptr)}) {
        for (DmaDir dir : {DMA_DIR_TO_DEVICE, DMA_DIR_FROM_DEVICE}) {
            counts = {};
            SgList sg;
            sglist_init(&sg, owner, 1, &register_space);
            sglist_append(&sg, 0x100, 0x10);
            Recorder recorder;
            int done = 1;
            dma_blk_io(
                zova_get_aio_context(), &sg, 0, 1, record_chunk, &recorder, [&](int ret) { done = ret; }, dir);
            run_until([&] { return done != 1; });
            EXPECT_EQ(done, 0);
            ASSERT_EQ(recorder.chunks.size(), 1u);
            const int& reached = dir == DMA_DIR_TO_DEVICE ? counts.reads : counts.writes;
            if (owner) {
                EXPECT_EQ(reached, 0) << dir;
                // What the refused reads leave, or the bounce buffer as it was handed out.
                EXPECT_EQ(recorder.chunks[0].bytes, std::vector<uint8_t>(0x10, 0));
            } else {
                EXPECT_GT(reached, 0) << dir;
            }
            sglist_destroy(&sg);
        }
    }
    address_space_teardown(&register_space);
    rcu_drain_callbacks();
    object_unparent(&registers);
}

TEST(DmaMask, LargestAlignedRanges) {
    EXPECT_EQ(dma_largest_aligned_mask(0x1000, 0x1fff, 64), 0xfffu);
    EXPECT_EQ(dma_largest_aligned_mask(0, 0x2fff, 64), 0x1fffu);
    EXPECT_EQ(dma_largest_aligned_mask(0, UINT64_MAX, 64), UINT64_MAX);
    EXPECT_EQ(dma_largest_aligned_mask(0, UINT64_MAX, 48), (uint64_t{1} << 48) - 1);
}

}  // namespace
}  // namespace zova
