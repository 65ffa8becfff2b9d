// The virtio balloon behind "virtio-mmio": the statistics the guest sends and how they read back, the polling
// interval's limits, the configuration space the guest writes, and the free page hints that its IOThread takes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/iothread.h"
#include "base/async/lock_guard.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/precopy.h"
#include "base/zobject/zdict.h"
#include "base/zom/property.h"
#include "hw/virtio/virtio_balloon.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x100000;
constexpr uint64_t DESC = 0x10000, AVAIL = 0x11000, USED = 0x12000, BUF = 0x20000;
constexpr uint32_t QSIZE = 8;
constexpr uint64_t V1 = uint64_t(1) << VIRTIO_F_VERSION_1;
constexpr uint64_t STATS_VQ = uint64_t(1) << 1;

class VirtioBalloonTest : public MainLoopTest {
protected:
    VirtioBalloonTest() {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        zdev_prop_set_bit(transport_, "force-legacy", false);
        sysbus_realize_and_unref(transport_, &error_abort);
        balloon_ = zdev_new<VirtioBalloon>(TYPE_VIRTIO_BALLOON);
        zdev_realize_and_unref(balloon_, virtio_mmio_bus(transport_), &error_abort);
        device_cold_reset(transport_);
    }
    ~VirtioBalloonTest() override {
        object_unparent(balloon_);
        object_unparent(transport_);
        rcu_drain_callbacks();
    }

    void wr(hwaddr offset, uint32_t value) {
        memory_region_io_write(&transport_->iomem, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    void start_stats_queue() {
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 0);
        wr(0x020, uint32_t(STATS_VQ));
        wr(0x024, 1);
        wr(0x020, uint32_t(V1 >> 32));
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        set_up_stats_queue();
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                      VIRTIO_CONFIG_S_DRIVER_OK);
    }
    /// The statistics queue over the rings at DESC, AVAIL and USED.
    void set_up_stats_queue() {
        wr(0x030, 2);
        wr(0x038, QSIZE);
        wr(0x080, uint32_t(DESC));
        wr(0x090, uint32_t(AVAIL));
        wr(0x0a0, uint32_t(USED));
        wr(0x044, 1);
    }
    void put_stat(unsigned i, uint16_t tag, uint64_t value) {
        std::memcpy(ram_.data() + BUF + 10 * i, &tag, 2);
        std::memcpy(ram_.data() + BUF + 10 * i + 2, &value, 8);
    }
    void offer_stats(uint32_t len) {
        std::memcpy(ram_.data() + DESC, &BUF, 8);
        std::memcpy(ram_.data() + DESC + 8, &len, 4);
        const uint16_t idx = uint16_t(ram_[AVAIL + 2] | ram_[AVAIL + 3] << 8);
        ram_[AVAIL + 4 + 2 * (idx % QSIZE)] = 0;
        ram_[AVAIL + 2] = uint8_t(idx + 1);
        wr(0x050, 2);
    }
    Ref<ZObject> stats() { return object_property_get_zobject(balloon_, "guest-stats", &error_abort); }

    GuestRam ram_{RAM_SIZE, "virtio-balloon-test-ram"};
    VirtioMMIO* transport_ = nullptr;
    VirtioBalloon* balloon_ = nullptr;
};

TEST_F(VirtioBalloonTest, StatisticsFromTheGuest) {
    start_stats_queue();
    // Records with tags past the known ten are skipped; the reading goes on after them.
    put_stat(0, 4, 1000);
    put_stat(1, 12, 7);
    put_stat(2, 5, 4000);
    offer_stats(30);
    EXPECT_EQ(balloon_->stats[4], 1000u);
    EXPECT_EQ(balloon_->stats[5], 4000u);
    EXPECT_EQ(balloon_->stats[0], UINT64_MAX);
    const Ref<ZObject> read = stats();
    const ZDict* all = zobject_to<ZDict>(read.get());
    ASSERT_NE(all, nullptr);
    EXPECT_GT(zdict_get_integer(all, "last-update"), 0);
    const ZDict* named = zdict_get_dict(all, "stats");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(zdict_get_integer(named, "stat-free-memory"), 1000);
    EXPECT_EQ(zdict_get_integer(named, "stat-total-memory"), 4000);
}

TEST_F(VirtioBalloonTest, TheStatisticsBufferHeldWhenItsQueueIsResetStaysOutOfTheNewRing) {
    start_stats_queue();
    offer_stats(10);
    ASSERT_NE(balloon_->stats_vq_elem, nullptr);
    // The driver resets the statistics queue and sets it up again over fresh rings, with a new buffer.
    virtio_queue_reset(balloon_, 2);
    std::memset(ram_.data() + AVAIL, 0, 0x2000);
    set_up_stats_queue();
    offer_stats(10);
    // The buffer of the old ring is not given back into the new one, which holds its own.
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 0u);
    EXPECT_EQ(virtio_get_queue(balloon_, 2)->inuse, 1u);
    ASSERT_NE(balloon_->stats_vq_elem, nullptr);
    EXPECT_FALSE(balloon_->broken);
}

TEST_F(VirtioBalloonTest, PollingIntervalLimits) {
    const struct {
        int64_t value;
        const char* error;
    } cases[] = {{-1, "timer value must be greater than zero"}, {int64_t(UINT32_MAX) + 1, "timer value is too big"}};
    for (const auto& c : cases) {
        LocalError err;
        object_property_set_int(balloon_, "guest-stats-polling-interval", c.value, err.out());
        EXPECT_STREQ(err.message(), c.error);
    }
    object_property_set_int(balloon_, "guest-stats-polling-interval", 5, &error_abort);
    EXPECT_EQ(object_property_get_int(balloon_, "guest-stats-polling-interval", &error_abort), 5);
    EXPECT_TRUE(balloon_->stats_timer_armed);
    object_property_set_int(balloon_, "guest-stats-polling-interval", 0, &error_abort);
    EXPECT_FALSE(balloon_->stats_timer_armed);
}

TEST_F(VirtioBalloonTest, ConfigurationAndASecondBalloon) {
    // num_pages, actual, the hint command id and the poison value: 16 bytes with page poisoning offered.
    EXPECT_EQ(balloon_->config.size(), 16u);
    memory_region_io_write(&transport_->iomem, 0x100 + 4, 77, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(balloon_->actual, 77u);
    auto* other = zdev_new<VirtioBalloon>(TYPE_VIRTIO_BALLOON);
    auto* second = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
    sysbus_realize_and_unref(second, &error_abort);
    LocalError err;
    EXPECT_FALSE(zdev_realize_and_unref(other, virtio_mmio_bus(second), err.out()));
    EXPECT_STREQ(err.message(), "Only one balloon device is supported");
    object_unparent(other);
    object_unparent(second);
}

/// A running guest that negotiated free page hinting, with an IOThread to take its hints, while a migration takes
/// them; the hints reach `hint` in place of the migration. The first holds the IOThread until `release`.
class FreePageHintTest : public test::MmioDriver {
protected:
    static constexpr uint32_t HINT_QUEUE = 3;
    static constexpr uint64_t FREE_PAGE_HINT = uint64_t(1) << 3;
    static constexpr uint64_t FREE_RANGE = 0x100000;

    FreePageHintTest() {
        Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), "balloon-io", {}, &error_abort);
        iothread_ = object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD);
        VirtioBus* bus = make_transport();
        balloon_ = zdev_new<VirtioBalloon>(TYPE_VIRTIO_BALLOON);
        zdev_prop_set_bit(balloon_, "free-page-hint", true);
        object_property_set_link(balloon_, "iothread", iothread_, &error_abort);
        zdev_realize_and_unref(balloon_, bus, &error_abort);
        device_cold_reset(transport_);
        bring_up(V1 | FREE_PAGE_HINT, {QSIZE, QSIZE, QSIZE, QSIZE});
        entered = {};
        release = {};
        hints = 0;
        saved_hint_ = std::exchange(free_page_hint_hooks.hint, hint);
        test_thread = std::this_thread::get_id();
        watched_lock = &balloon_->free_page_lock;
        watched_cond = &balloon_->free_page_cond;
        waiting_for_machine = false;
        saved_lock = zova_mutex_lock_hook.exchange(lock_watched);
        saved_cond_wait = zova_cond_wait_hook.exchange(cond_wait_watched);
        LockGuard guard(balloon_->free_page_lock);
        balloon_->free_page_hint_status = FREE_PAGE_HINT_S_START;
    }
    ~FreePageHintTest() override {
        zova_cond_wait_hook = saved_cond_wait.load();
        zova_mutex_lock_hook = saved_lock.load();
        free_page_hint_hooks.hint = saved_hint_;
        if (balloon_) {
            object_unparent(balloon_);
        }
        drop_transport();
        object_unparent(iothread_);
    }

    /// Makes a free page available on the hint queue.
    void offer_hint() {
        desc(HINT_QUEUE, 0, FREE_RANGE, 0x1000, VRING_DESC_F_WRITE);
        offer(HINT_QUEUE, 0);
    }
    /// Offers a hint and waits, without the big lock, until the IOThread is in it.
    void offer_the_hint_that_holds() {
        offer_hint();
        BigUnlockGuard unlock;
        entered.get_future().wait();
    }
    /// Lets the held hint go from a thread of its own once what the test does meanwhile waits for the lock that the
    /// IOThread holds in it, or else once the test says it is done (done_meanwhile): the test's work comes in the
    /// middle of the hint where it waits for it, and just after it where it does not.
    static std::thread release_soon() {
        test_waits_for_hint_lock = false;
        done_meanwhile = false;
        return std::thread([] {
            while (!test_waits_for_hint_lock && !done_meanwhile) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            release.set_value();
        });
    }
    /// Waits, without the big lock, until the IOThread waits for the machine to run, or until it takes a hint that it
    /// should have left for then: either is there every time, however slowly the host runs the thread.
    void wait_for_the_iothread_to_wait_for_the_machine() {
        const int taken = hints;
        BigUnlockGuard unlock;
        for (int i = 0; !waiting_for_machine && hints == taken && i < 60000; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(waiting_for_machine) << "the IOThread did not wait for the machine";
        // It said so with the lock held, which it gives up only in the wait.
        LockGuard guard(*watched_lock.load());
    }
    /// Waits, without the big lock, for the IOThread to have taken `n` hints and to have finished with them.
    void wait_for_hints(int n) {
        {
            BigUnlockGuard unlock;
            for (int i = 0; hints < n && i < 60000; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_EQ(hints, n);
        drain_iothread();
    }
    /// Waits, without the big lock, until the IOThread has run what it runs now.
    void drain_iothread() {
        std::promise<void> ran;
        aio_bh_schedule_once(
            iothread_get_aio_context(iothread_), [&] { ran.set_value(); }, "drain");
        BigUnlockGuard unlock;
        ran.get_future().wait();
    }

    static inline std::promise<void> entered;
    static inline std::promise<void> release;
    static inline std::atomic<int> hints;
    // The lock and the condition that the IOThread holds and waits on, watched through the locking hooks, which
    // every thread calls.
    static inline std::atomic<std::thread::id> test_thread;
    static inline std::atomic<ZovaMutex*> watched_lock;
    static inline std::atomic<ZovaCond*> watched_cond;
    static inline std::atomic<bool> test_waits_for_hint_lock, done_meanwhile;
    static inline std::atomic<bool> waiting_for_machine;
    static inline std::atomic<decltype(&zova_mutex_lock_impl)> saved_lock;
    static inline std::atomic<decltype(&zova_cond_wait_impl)> saved_cond_wait;
    static void lock_watched(ZovaMutex* mutex, const char* file, int line) {
        if (mutex == watched_lock && std::this_thread::get_id() == test_thread) {
            test_waits_for_hint_lock = true;
        }
        saved_lock.load()(mutex, file, line);
    }
    static void cond_wait_watched(ZovaCond* cond, ZovaMutex* mutex, const char* file, int line) {
        const bool ours = cond == watched_cond;
        if (ours) {
            waiting_for_machine = true;
        }
        saved_cond_wait.load()(cond, mutex, file, line);
        if (ours) {
            waiting_for_machine = false;
        }
    }
    static void hint(void*, size_t) {
        if (hints++ == 0) {
            entered.set_value();
            release.get_future().wait();
        }
    }

    /// Unplugs the device while the IOThread is in the hint, after the machine stops when `stopped`. The unplug holds
    /// the big lock, which the thread wants to give the element back: it must neither wait for the thread nor free
    /// the device under it, and the thread, once out, lets go of the device and of its IOThread.
    void unplug_while_in_the_hint(bool stopped) {
        offer_the_hint_that_holds();
        const uint32_t iothread_refs = iothread_->ref;
        std::thread releaser = release_soon();
        if (stopped) {
            // The stop waits for the hint and gives its element back; the IOThread goes on to wait for the machine,
            // holding neither lock.
            vm_state_notify(false, RUN_STATE_PAUSED);
            done_meanwhile = true;
            releaser.join();
            wait_for_the_iothread_to_wait_for_the_machine();
        }
        object_unparent(std::exchange(balloon_, nullptr));
        done_meanwhile = true;
        if (releaser.joinable()) {
            releaser.join();
        }
        // The bus lets go of the device after a grace period.
        rcu_drain_callbacks();
        drain_iothread();
        run_until([&] { return iothread_->ref < iothread_refs; });
        EXPECT_EQ(hints, 1);
    }

    IOThread* iothread_ = nullptr;
    VirtioBalloon* balloon_ = nullptr;

private:
    void (*saved_hint_)(void*, size_t) = nullptr;
};

TEST_F(FreePageHintTest, AHintTakenWhenTheDriverResetsItsQueueStaysOutOfTheNewRing) {
    offer_the_hint_that_holds();
    // While the IOThread holds the hint, the driver resets the queue and sets it up again over fresh rings.
    std::thread releaser = release_soon();
    virtio_queue_reset(balloon_, HINT_QUEUE);
    std::memset(ram_.data() + avail(HINT_QUEUE), 0, 0x2000);
    wr(0x030, HINT_QUEUE);
    wr(0x038, QSIZE);
    wr(0x080, uint32_t(ring(HINT_QUEUE)));
    wr(0x090, uint32_t(avail(HINT_QUEUE)));
    wr(0x0a0, uint32_t(used(HINT_QUEUE)));
    wr(0x044, 1);
    done_meanwhile = true;
    releaser.join();
    drain_iothread();
    // The old ring's element is not given back into the new one, which holds none.
    EXPECT_EQ(used_idx(HINT_QUEUE), 0u);
    EXPECT_EQ(virtio_get_queue(balloon_, int(HINT_QUEUE))->inuse, 0u);
    // The new ring's own hints are taken.
    offer_hint();
    wait_for_hints(2);
    EXPECT_EQ(used_idx(HINT_QUEUE), 1u);
    EXPECT_FALSE(balloon_->broken);
}

TEST_F(FreePageHintTest, AStopGivesBackTheHintInFlightAndHoldsTheRestUntilTheMachineRuns) {
    offer_the_hint_that_holds();
    // The machine stops while the IOThread takes the hint: the stop waits for it and gives the element back, so
    // that the state saved now has none in flight.
    std::thread releaser = release_soon();
    vm_state_notify(false, RUN_STATE_PAUSED);
    done_meanwhile = true;
    releaser.join();
    EXPECT_EQ(used_idx(HINT_QUEUE), 1u);
    EXPECT_EQ(virtio_get_queue(balloon_, int(HINT_QUEUE))->inuse, 0u);
    // A hint queued while stopped waits; the IOThread, waiting too, holds neither lock, and the machine runs again
    // under the big lock and wakes it.
    offer_hint();
    wait_for_the_iothread_to_wait_for_the_machine();
    EXPECT_EQ(hints, 1);
    EXPECT_EQ(used_idx(HINT_QUEUE), 1u);
    vm_state_notify(true, RUN_STATE_RUNNING);
    wait_for_hints(2);
    EXPECT_EQ(used_idx(HINT_QUEUE), 2u);
    EXPECT_FALSE(balloon_->broken);
}

TEST_F(FreePageHintTest, AnUnplugWhileTheIOThreadTakesAHintLeavesTheDeviceToItUntilItIsOut) {
    unplug_while_in_the_hint(false);
}

TEST_F(FreePageHintTest, AnUnplugAfterAStopWakesTheIOThreadThatWaitsForTheMachine) { unplug_while_in_the_hint(true); }

// A guest inflates page after page: where the host cannot give them back, that is told of once until it can.
class BalloonInflateTest : public test::MmioDriver {
protected:
    BalloonInflateTest() {
        VirtioBus* bus = make_transport();
        balloon_ = zdev_new<VirtioBalloon>(TYPE_VIRTIO_BALLOON);
        zdev_realize_and_unref(balloon_, bus, &error_abort);
        device_cold_reset(transport_);
        bring_up(V1, {QSIZE, QSIZE});
        ram_addr_t offset = 0;
        block_ = ram_block_from_host_ptr(ram_.data(), false, &offset);
    }
    ~BalloonInflateTest() override {
        block_->fd = -1;
        drop_transport();
    }
    /// One element on the inflate queue with `count` pages from the top of RAM down.
    void inflate(unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            ram_.put<uint32_t>(PFNS + 4 * i, uint32_t((RAM_SIZE >> 12) - 1 - i));
        }
        desc(0, next_ % QSIZE, PFNS, 4 * count, 0);
        offer(0, uint16_t(next_++ % QSIZE));
    }

    static constexpr uint64_t PFNS = 0x100000;
    VirtioBalloon* balloon_ = nullptr;
    RAMBlock* block_ = nullptr;
    unsigned next_ = 0;
};

TEST_F(BalloonInflateTest, PagesTheHostCannotTakeBackAreToldOfOnceUntilItCan) {
    ASSERT_NE(block_, nullptr);
    const int unpunchable = open("/dev/null", O_RDWR | O_CLOEXEC);  // Has no holes to punch.
    block_->fd = unpunchable;
    testing::internal::CaptureStderr();
    inflate(32);
    inflate(32);
    block_->fd = -1;
    inflate(1);  // Given back.
    block_->fd = unpunchable;
    inflate(32);
    const std::string told = testing::internal::GetCapturedStderr();
    close(unpunchable);
    EXPECT_EQ(used_idx(0), 4);
    size_t count = 0;
    for (size_t at = told.find("Failed to fallocate"); at != told.npos; at = told.find("Failed to fallocate", at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 2u) << told;
}

/// A host address range that nothing maps, where the advice for pages of RAM said to lie there is refused; none
/// when every candidate is taken.
void* unmapped_host_range(size_t size) {
    for (const uintptr_t candidate : {uintptr_t(0x40000000), uintptr_t(0x50000000), uintptr_t(0x60000000)}) {
        void* at = mmap(reinterpret_cast<void*>(candidate), size, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == reinterpret_cast<void*>(candidate)) {
            munmap(at, size);
            return at;
        }
        if (at != MAP_FAILED) {
            munmap(at, size);
        }
    }
    return nullptr;
}

// A host that refuses the advice that deflated pages are wanted again refuses it for each page: the refusal is told
// of once until the advice is taken again, not once a page.
TEST_F(BalloonInflateTest, PagesTheHostWillNotBeAdvisedOfAreToldOfOnceUntilItIs) {
    constexpr uint64_t GONE = 0x10000000, GONE_SIZE = 0x10000;
    void* host = unmapped_host_range(GONE_SIZE);
    if (!host) {
        GTEST_SKIP() << "no unmapped host range to stand for memory the host has lost";
    }
    // RAM whose host memory is gone: nothing but the advice touches it.
    MemoryRegion gone;
    memory_region_init_ram_ptr(&gone, nullptr, "balloon-test-gone", GONE_SIZE, host);
    memory_region_attach_subregion(system_address_space.root, GONE, &gone);
    unsigned next = 0;
    const auto deflate = [&](uint64_t base, unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            ram_.put<uint32_t>(PFNS + 4 * i, uint32_t((base >> 12) + i));
        }
        desc(1, next % QSIZE, PFNS, 4 * count, 0);
        offer(1, uint16_t(next++ % QSIZE));
    };
    testing::internal::CaptureStderr();
    deflate(GONE, 16);
    deflate(GONE, 16);
    deflate(0x80000, 1);  // Taken.
    deflate(GONE, 16);
    const std::string told = testing::internal::GetCapturedStderr();
    memory_region_del_subregion(system_address_space.root, &gone);
    rcu_drain_callbacks();
    object_unparent(&gone);
    EXPECT_EQ(used_idx(1), 4);
    size_t count = 0;
    for (size_t at = told.find("Couldn't MADV_WILLNEED on balloon deflate"); at != told.npos;
         at = told.find("Couldn't MADV_WILLNEED on balloon deflate", at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 2u) << told;
}

}  // namespace
}  // namespace zova
