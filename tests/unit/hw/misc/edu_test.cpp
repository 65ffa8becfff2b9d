// The edu device's factorial thread: its interrupt reaches the guest from the main loop, and the device can be
// taken away, with the global lock held, while the thread has a result to signal.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/irq.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr FACT = 0x08, STATUS = 0x20, INTR_STATUS = 0x24, DMA_SRC = 0x80, DMA_CNT = 0x90, DMA_CMD = 0x98;
constexpr uint32_t COMPUTING = 0x01, IRQFACT = 0x80, DMA_RUN = 0x1;

class EduTest : public testing::Test {
protected:
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    // A thread that waits for the global lock, which the test holds, would keep the test from ever ending: the
    // watchdog ends it instead.
    struct Watchdog {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::thread thread{[this] {
            std::unique_lock<std::mutex> hold(mutex);
            if (!done_cv.wait_for(hold, std::chrono::seconds(30), [this] { return done; })) {
                std::fprintf(stderr, "edu test: still waiting after 30 s\n");
                std::_Exit(1);
            }
        }};
        ~Watchdog() {
            {
                std::lock_guard<std::mutex> hold(mutex);
                done = true;
            }
            done_cv.notify_one();
            thread.join();
        }
    } watchdog;

    EduTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        msi_nonbroken = true;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        edu = pci_create_simple(host->bus, PCI_DEVFN(2, 0), "edu");
        mmio = edu->io_regions[0].memory;
    }
    ~EduTest() override { object_unparent(host); }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mmio, offset, &value, MO_32, {});
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) { memory_region_io_write(mmio, offset, value, MO_32, {}); }
    // Waits for the thread to have stored its result.
    void wait_for_result() {
        for (int i = 0; i < 10000 && (read(STATUS) & COMPUTING); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(read(STATUS) & COMPUTING, 0u);
    }

    GPEXHost* host = nullptr;
    PCIDevice* edu = nullptr;
    MemoryRegion* mmio = nullptr;
};

TEST_F(EduTest, FactorialInterruptComesFromTheMainLoop) {
    write(STATUS, IRQFACT);
    write(FACT, 5);
    wait_for_result();
    EXPECT_EQ(read(FACT), 120u);
    for (int i = 0; i < 10000 && !read(INTR_STATUS); i++) {
        aio_poll(zova_get_aio_context(), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(read(INTR_STATUS), 1u);
}

TEST_F(EduTest, RemovedWhileTheThreadHasAnInterruptToRaise) {
    write(STATUS, IRQFACT);
    write(FACT, 6);
    wait_for_result();
    // The removal joins the thread with the global lock held.
    object_unparent(edu);
    edu = nullptr;
    aio_poll(zova_get_aio_context(), false);
}

// Every offset of the first 256 bytes in each size the block takes and one it does not. A factorial is awaited
// before each read, the sweep's all-ones word reaches the factorial register as 15, whose factorial the thread
// computes at once, and the DMA command register without its run bit (a run is the next test's).
TEST_F(EduTest, EveryRegister) {
    for (const auto& [access, expected] : {std::pair{4u, 0xa9315a558d88893cull}, std::pair{8u, 0x8cceb15ab9f9e765ull},
                                           std::pair{2u, 0xc94fb0157194be49ull}}) {
        const std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = 4,
            .access = access,
            .read =
                [this](hwaddr offset, unsigned size) {
                    wait_for_result();
                    uint64_t value = 0;
                    memory_region_io_read(mmio, offset, &value, size_memop(size), {});
                    return value;
                },
            .write =
                [this](hwaddr offset, uint64_t value, unsigned size) {
                    if (offset == FACT && value != 0) {
                        value = 15;
                    }
                    if (offset == DMA_CMD) {
                        value &= ~uint64_t{DMA_RUN};
                    }
                    memory_region_io_write(mmio, offset, value, size_memop(size), {});
                },
            .reset = [] {},
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

// While a transfer waits for its start, its registers take no writes in either width; the device can be taken
// away before it starts.
TEST_F(EduTest, ATransferHoldsItsRegistersUntilItRunsAndEndsWithTheDevice) {
    const auto read64 = [&](hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mmio, offset, &value, MO_64, {});
        return value;
    };
    const auto write64 = [&](hwaddr offset, uint64_t value) { memory_region_io_write(mmio, offset, value, MO_64, {}); };
    write64(DMA_SRC, 0x1'0000'1000);
    write(DMA_CNT, 8);
    write64(DMA_CMD, DMA_RUN | 0x4);
    write64(DMA_SRC, 0x2000);
    write(DMA_CNT, 16);
    write(DMA_CMD, DMA_RUN);
    EXPECT_EQ(read64(DMA_SRC), 0x1'0000'1000u);
    EXPECT_EQ(read(DMA_CNT), 8u);
    EXPECT_EQ(read64(DMA_CMD), DMA_RUN | 0x4u);
    object_unparent(edu);
    edu = nullptr;
}

}  // namespace
}  // namespace zova
