// The virtio serial device behind "virtio-mmio", with a port type that records what the guest sends: port
// numbering, the control channel, throttling, the emergency write, and guest rings that must not hurt it.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/virtio/virtio_mmio.h"
#include "hw/virtio/virtio_serial.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x100000;
constexpr uint32_t QSIZE = 16;
constexpr uint64_t V1 = uint64_t(1) << VIRTIO_F_VERSION_1;
constexpr uint64_t MULTIPORT = uint64_t(1) << 1;

/// Rings of queue n at 0x10000 + n * 0x4000; buffers from 0x80000.
constexpr uint64_t ring(unsigned n) { return 0x10000 + uint64_t(n) * 0x4000; }
constexpr uint64_t BUF = 0x80000;

struct TestPort : VirtioSerialPort {
    std::string received;
    size_t take_at_most = SIZE_MAX;  ///< Beyond this the port throttles.
};

ssize_t test_have_data(TestPort* p, const uint8_t* buf, ssize_t len) {
    const size_t taken = std::min(size_t(len), p->take_at_most);
    p->received.append(reinterpret_cast<const char*>(buf), taken);
    if (taken < size_t(len)) {
        virtio_serial_throttle_port(p, true);
    }
    return ssize_t(taken);
}

void test_port_realize(TestPort* p, Error**) { virtio_serial_open(p); }

/// The ports told of their guest side, in order.
std::vector<const void*> guest_connected_told;

void test_set_guest_connected(TestPort* p, int) { guest_connected_told.push_back(p); }

void test_port_class_init(VirtioSerialPortClass* k) {
    k->have_data = hook<test_have_data>;
    k->realize = hook<test_port_realize>;
    k->set_guest_connected = hook<test_set_guest_connected>;
}

const TypeRegistration<TestPort, VirtioSerialPortClass> test_port_type{{
    .name = "virtio-serial-test-port",
    .parent = TYPE_VIRTIO_SERIAL_PORT,
    .class_init = hook<test_port_class_init>,
}};

void test_console_class_init(VirtioSerialPortClass* k) { k->is_console = true; }

const TypeRegistration<TestPort> test_console_type{{
    .name = "virtio-serial-test-console",
    .parent = "virtio-serial-test-port",
    .class_init = hook<test_console_class_init>,
}};

class VirtioSerialTest : public MainLoopTest {
protected:
    VirtioSerialTest() {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        zdev_prop_set_bit(transport_, "force-legacy", false);
        sysbus_realize_and_unref(transport_, &error_abort);
        vser_ = zdev_new<VirtioSerial>(TYPE_VIRTIO_SERIAL);
        zdev_prop_set_uint32(vser_, "max_ports", 4);
        zdev_realize_and_unref(vser_, virtio_mmio_bus(transport_), &error_abort);
        device_cold_reset(transport_);
    }
    ~VirtioSerialTest() override {
        for (Device* port : ports_) {
            object_unparent(port);
        }
        object_unparent(vser_);
        object_unparent(transport_);
        rcu_drain_callbacks();
    }

    TestPort* add_port(const char* type, const char* name = nullptr, int nr = -1, Error** errp = &error_abort) {
        auto* port = zdev_new<TestPort>(type);
        if (name) {
            zdev_prop_set_string(port, "name", name);
        }
        if (nr >= 0) {
            zdev_prop_set_uint32(port, "nr", uint32_t(nr));
        }
        if (!zdev_realize(port, &vser_->bus, errp)) {
            object_unref(port);
            return nullptr;
        }
        ports_.push_back(port);
        object_unref(port);
        return port;
    }

    void wr(hwaddr offset, uint32_t value) {
        memory_region_io_write(&transport_->iomem, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    /// Features, then the queues `queues` brought up; `avail_at_zero` leaves the last one's ring address unset, and
    /// the ports' queues (not the control queues) have `port_size` entries.
    void start(uint64_t features, std::initializer_list<unsigned> queues, bool avail_at_zero = false,
               uint32_t port_size = QSIZE) {
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 0);
        wr(0x020, uint32_t(features));
        wr(0x024, 1);
        wr(0x020, uint32_t(features >> 32));
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        size_t i = 0;
        for (unsigned n : queues) {
            const bool last = ++i == queues.size();
            wr(0x030, n);
            wr(0x038, n == 2 || n == 3 ? QSIZE : port_size);
            wr(0x080, uint32_t(ring(n)));
            wr(0x090, avail_at_zero && last ? 0 : uint32_t(ring(n) + 0x1000));
            wr(0x0a0, uint32_t(ring(n) + 0x2000));
            wr(0x044, 1);
        }
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                      VIRTIO_CONFIG_S_DRIVER_OK);
    }
    /// Offers one buffer on queue n, `writable` by the device or holding `bytes`, and kicks.
    void offer(unsigned n, uint64_t buf, uint32_t len, bool writable, const void* bytes = nullptr) {
        const uint64_t desc = ring(n), avail = ring(n) + 0x1000;
        const uint16_t idx = ram_.get<uint16_t>(avail + 2);
        const unsigned slot = idx % QSIZE;
        if (bytes) {
            std::memcpy(ram_.data() + buf, bytes, len);
        }
        ram_.put(desc + 16 * slot, buf);
        ram_.put(desc + 16 * slot + 8, len);
        ram_.put(desc + 16 * slot + 12, uint16_t(writable ? VRING_DESC_F_WRITE : 0));
        ram_.put<uint16_t>(avail + 4 + 2 * slot, uint16_t(slot));
        ram_.put<uint16_t>(avail + 2, uint16_t(idx + 1));
        wr(0x050, n);
    }
    uint16_t used_idx(unsigned n) { return ram_.get<uint16_t>(ring(n) + 0x2000 + 2); }
    void control(uint32_t id, uint16_t event, uint16_t value, uint32_t len = 8) {
        const uint8_t msg[8] = {uint8_t(id),    uint8_t(id >> 8),    uint8_t(id >> 16), uint8_t(id >> 24),
                                uint8_t(event), uint8_t(event >> 8), uint8_t(value),    uint8_t(value >> 8)};
        std::memcpy(ram_.data() + BUF + 0x8000, msg, 8);
        offer(3, BUF + 0x8000, len, false);
    }

    GuestRam ram_{RAM_SIZE, "virtio-serial-test-ram"};
    VirtioMMIO* transport_ = nullptr;
    VirtioSerial* vser_ = nullptr;
    std::vector<Device*> ports_;
};

TEST_F(VirtioSerialTest, PortNumbersAndNames) {
    // A generic port takes id 1 even without a console; the first console takes the kept id 0.
    EXPECT_EQ(add_port("virtio-serial-test-port", "a")->id, 1u);
    EXPECT_EQ(add_port("virtio-serial-test-console")->id, 0u);
    EXPECT_EQ(add_port("virtio-serial-test-port")->id, 2u);
    const struct {
        const char* name;
        int nr;
        const char* error;
    } refusals[] = {
        {"a", -1, "virtio-serial-bus: A port already exists by name a"},
        {nullptr, 2, "virtio-serial-bus: A port already exists at id 2"},
        {nullptr, 7, "virtio-serial-bus: Out-of-range port id specified, max. allowed: 3"},
    };
    for (const auto& r : refusals) {
        LocalError err;
        EXPECT_EQ(add_port("virtio-serial-test-port", r.name, r.nr, err.out()), nullptr);
        EXPECT_STREQ(err.message(), r.error);
    }
    EXPECT_EQ(add_port("virtio-serial-test-port")->id, 3u);
    LocalError err;
    EXPECT_EQ(add_port("virtio-serial-test-port", nullptr, -1, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "virtio-serial-bus: Maximum port limit for this device reached");
}

TEST_F(VirtioSerialTest, ControlMessagesAndThrottledData) {
    TestPort* port = add_port("virtio-serial-test-port", "org.test");
    // Queues: control in (2) and out (3), port 1's in (4) and out (5).
    start(V1 | MULTIPORT, {2, 3, 4, 5});
    for (unsigned i = 0; i < 4; i++) {
        offer(2, BUF + 0x100 * i, 64, true);
    }
    control(0, 0, 1);  // device ready: the device adds its port
    EXPECT_EQ(ram_.get<uint32_t>(BUF), 1u);
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 4), 1);  // port add
    // A message shorter than a header is returned untouched.
    control(1, 6, 1, 7);
    EXPECT_FALSE(port->guest_connected);
    EXPECT_EQ(used_idx(3), 2);
    // A huge chain is read for its header only.
    control(1, 6, 1, 0x10000);
    EXPECT_TRUE(port->guest_connected);
    // The port ready message brings the name, then the open state.
    control(1, 3, 1);
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 0x104), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram_.data() + BUF + 0x108)), "org.test");
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 0x204), 6);

    // A port that takes 3 bytes of 10 resumes at the fourth once unthrottled.
    port->take_at_most = 3;
    offer(5, BUF + 0x1000, 10, false, "0123456789");
    EXPECT_EQ(port->received, "012");
    EXPECT_TRUE(port->throttled);
    port->take_at_most = SIZE_MAX;
    virtio_serial_throttle_port(port, false);
    run_until([&] { return port->received.size() == 10; });
    EXPECT_EQ(port->received, "0123456789");

    // Host to guest, no more than the guest offered.
    offer(4, BUF + 0x2000, 4, true);
    EXPECT_EQ(virtio_serial_guest_ready(port), 4u);
    EXPECT_EQ(virtio_serial_write(port, reinterpret_cast<const uint8_t*>("abcdef"), 6), 4);
    EXPECT_EQ(memcmp(ram_.data() + BUF + 0x2000, "abcd", 4), 0);
}

// A driver can send control messages as fast as it likes: what it gets wrong in them goes to the log of guest
// errors, not to standard error every time.
TEST_F(VirtioSerialTest, GuestErrorsOnTheControlChannelAreGuestErrors) {
    add_port("virtio-serial-test-port");
    start(V1 | MULTIPORT, {2, 3, 4, 5});
    LogCapture log(LOGMASK_GUEST_ERRORS);
    testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 100; i++) {
        control(0, 0, 0);  // device ready, failed
        control(9, 6, 1);  // no port 9
        control(1, 3, 0);  // port ready, failed
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(used_idx(3), 300);
    const std::string logged = log.take();
    const std::string name = vser_->bus.name;
    const std::string round = "virtio-serial-bus: Guest failure in adding device " + name +
                              "\nvirtio-serial-bus: Unexpected port id 9 for device " + name +
                              "\nvirtio-serial-bus: Guest failure in adding port 1 for device " + name + "\n";
    EXPECT_EQ(logged.substr(0, round.size()), round);
    EXPECT_EQ(logged.size(), 100 * round.size());
}

// Host data for a port goes into the buffers that the guest offers for it. A guest that refills the ring from
// another CPU with buffers the device cannot write keeps one write taking them without end: a write takes at most
// a ring's worth, and what did not fit is left unsaid, as when the guest offered too little.
TEST_F(VirtioSerialTest, AWriteToTheGuestTakesAtMostARingsWorthOfBuffers) {
    TestPort* port = add_port("virtio-serial-test-port", "org.test");
    // Port 1's receive queue is a ring of its largest size, so that the refiller has time to keep up.
    constexpr uint32_t RING = 128;
    start(V1 | MULTIPORT, {2, 3, 4, 5}, false, RING);
    control(1, 6, 1);  // the guest opens port 1
    ASSERT_TRUE(port->guest_connected);
    // Port 1's receive queue full of read-only buffers, given back by a second thread as soon as they are used.
    const uint64_t desc = ring(4), avail = ring(4) + 0x1000, used = ring(4) + 0x2000;
    for (unsigned slot = 0; slot < RING; slot++) {
        ram_.put(desc + 16 * slot, BUF + 0x3000 + slot);
        ram_.put(desc + 16 * slot + 8, uint32_t(1));
        ram_.put(desc + 16 * slot + 12, uint16_t(0));
        ram_.put<uint16_t>(avail + 4 + 2 * slot, uint16_t(slot));
    }
    auto* avail_idx = reinterpret_cast<uint16_t*>(ram_.data() + avail + 2);
    auto* used_idx_p = reinterpret_cast<uint16_t*>(ram_.data() + used + 2);
    __atomic_store_n(avail_idx, uint16_t(RING), __ATOMIC_RELEASE);
    std::atomic<bool> stop = false, running = false;
    std::thread refiller([&] {
        running = true;
        // A bounded number of rings' worth, so that a device without the bound ends as well.
        uint16_t seen = 0, next = uint16_t(RING);
        while (!stop && next < 200 * RING) {
            for (const uint16_t now = __atomic_load_n(used_idx_p, __ATOMIC_ACQUIRE); seen != now; seen++) {
                const uint32_t id = ram_.get<uint32_t>(used + 4 + 8 * (seen % RING));
                ram_.put<uint16_t>(avail + 4 + 2 * (next % RING), uint16_t(id));
                next++;
            }
            __atomic_store_n(avail_idx, next, __ATOMIC_RELEASE);
        }
    });
    while (!running) {
    }
    // The refiller does not always keep up with the device: writes, each measured, until it has given back a few
    // rings' worth.
    unsigned most = 0;
    while (__atomic_load_n(avail_idx, __ATOMIC_ACQUIRE) < 4 * RING) {
        const uint16_t before = __atomic_load_n(used_idx_p, __ATOMIC_ACQUIRE);
        EXPECT_EQ(virtio_serial_write(port, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
        const unsigned taken = uint16_t(__atomic_load_n(used_idx_p, __ATOMIC_ACQUIRE) - before);
        most = std::max(most, taken);
        if (!taken) {
            std::this_thread::yield();
        }
    }
    stop = true;
    refiller.join();
    EXPECT_LE(most, RING);
}

TEST_F(VirtioSerialTest, ThrottledOutputOfAQueueThatIsResetStaysOutOfTheNewRing) {
    TestPort* port = add_port("virtio-serial-test-port", "org.test");
    start(V1 | MULTIPORT, {2, 3, 4, 5});
    offer(2, BUF, 64, true);
    control(0, 0, 1);
    control(1, 6, 1);
    port->take_at_most = 3;
    offer(5, BUF + 0x1000, 10, false, "0123456789");
    ASSERT_TRUE(port->throttled);
    // The driver resets the port's output queue and sets it up again over fresh rings.
    virtio_queue_reset(vser_, 5);
    std::memset(ram_.data() + ring(5), 0, 0x4000);
    wr(0x030, 5);
    wr(0x038, QSIZE);
    wr(0x080, uint32_t(ring(5)));
    wr(0x090, uint32_t(ring(5) + 0x1000));
    wr(0x0a0, uint32_t(ring(5) + 0x2000));
    wr(0x044, 1);
    port->take_at_most = SIZE_MAX;
    virtio_serial_throttle_port(port, false);
    // The rest of the old buffer neither reaches the port nor comes back in the new ring, which serves its own.
    offer(5, BUF + 0x2000, 3, false, "abc");
    run_until([&] { return used_idx(5) == 1; });
    EXPECT_EQ(port->received, "012abc");
    EXPECT_EQ(ram_.get<uint32_t>(ring(5) + 0x2000 + 4), 0u);
    EXPECT_EQ(virtio_get_queue(vser_, 5)->inuse, 0u);
    EXPECT_FALSE(vser_->broken);
}

// A control message in a chain of 1024 segments of 4 GiB each, more than any host holds: only its header is read.
TEST_F(VirtioSerialTest, AControlChainLargerThanTheHostIsReadForItsHeaderOnly) {
    TestPort* port = add_port("virtio-serial-test-port");
    start(V1 | MULTIPORT | uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC, {2, 3, 4, 5});
    // RAM of almost 4 GiB above the fixture's, never touched but for the header at its start.
    constexpr uint64_t BIG = uint64_t(1) << 32;
    constexpr uint32_t BIG_SIZE = 0xfffff000;
    void* host = mmap(nullptr, BIG_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(host, MAP_FAILED);
    MemoryRegion big;
    memory_region_init_ram_ptr(&big, nullptr, "virtio-serial-test-big-ram", BIG_SIZE, host);
    memory_region_attach_subregion(system_address_space.root, BIG, &big);
    const uint8_t open_port_1[8] = {1, 0, 0, 0, 6, 0, 1, 0};
    std::memcpy(host, open_port_1, sizeof open_port_1);
    // An indirect table whose every entry is the whole of that RAM.
    constexpr uint64_t TABLE = BUF + 0x10000;
    constexpr unsigned SEGMENTS = 1024;
    for (unsigned i = 0; i < SEGMENTS; i++) {
        ram_.put(TABLE + 16 * i, BIG);
        ram_.put(TABLE + 16 * i + 8, BIG_SIZE);
        ram_.put(TABLE + 16 * i + 12, uint16_t(i + 1 < SEGMENTS ? VRING_DESC_F_NEXT : 0));
        ram_.put(TABLE + 16 * i + 14, uint16_t(i + 1));
    }
    const uint64_t desc = ring(3), avail = ring(3) + 0x1000;
    ram_.put(desc, TABLE);
    ram_.put(desc + 8, uint32_t(16 * SEGMENTS));
    ram_.put(desc + 12, VRING_DESC_F_INDIRECT);
    ram_.put<uint16_t>(avail + 4, 0);
    ram_.put<uint16_t>(avail + 2, 1);
    wr(0x050, 3);
    EXPECT_EQ(used_idx(3), 1);
    EXPECT_TRUE(port->guest_connected);
    EXPECT_FALSE(vser_->broken);
    memory_region_del_subregion(system_address_space.root, &big);
    rcu_drain_callbacks();
    object_unparent(&big);
    munmap(host, BIG_SIZE);
}

TEST_F(VirtioSerialTest, EmergencyWriteAndAKickOnAQueueWithoutRings) {
    TestPort* console = add_port("virtio-serial-test-console");
    // Port 0's transmit queue has a descriptor table but no available ring: a kick there does nothing.
    start(V1, {0, 1}, true);
    offer(1, BUF, 4, false, "abcd");
    EXPECT_EQ(console->received, "");
    EXPECT_FALSE(vser_->broken);
    // An emergency write hands the console one character, once.
    memory_region_io_write(&transport_->iomem, 0x100 + 8, 'z', MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(console->received, "z");
    memory_region_io_write(&transport_->iomem, 0x100 + 8, 0, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(console->received, "z");
}

TEST_F(VirtioSerialTest, StreamsThatPointOutsideTheHeldElementAreRefused) {
    TestPort* port = add_port("virtio-serial-test-port");
    start(V1 | MULTIPORT, {2, 3, 4, 5});
    port->guest_connected = true;
    port->take_at_most = 3;
    offer(5, BUF, 10, false, "0123456789");
    ASSERT_TRUE(port->throttled);
    const VMStateDescription* vmsd = zdev_get_vmsd(vser_);
    auto good = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, vser_), 0); });
    good.push_back(0);
    // The held element's place: a flag of 1, buffer 0, offset 3.
    const uint8_t place[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    const auto at = std::search(good.begin(), good.end(), std::begin(place), std::end(place));
    ASSERT_NE(at, good.end());
    const size_t flag = size_t(at - good.begin());
    auto load = [&](std::vector<uint8_t> bytes) {
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vser_, 3); });
    };
    auto past_buffers = good;
    past_buffers[flag + 7] = 1;  // buffer 1 of an element that has one
    EXPECT_NE(load(past_buffers), 0);
    auto past_offset = good;
    past_offset[flag + 15] = 11;  // offset 11 of a 10-byte buffer
    EXPECT_NE(load(past_offset), 0);
    auto past_memory = good;
    // The held element's readable buffer 0 made 2^40 bytes long: more than guest memory holds at its place.
    past_memory[flag + 16 + 16 + 2 * 16384 + 8 + 5] = 1;
    testing::internal::CaptureStderr();
    EXPECT_NE(load(past_memory), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("virtio: unexpected memory split"), std::string::npos);
    auto too_many_ports = good;
    too_many_ports[flag - 10 + 3] = 5;  // more ports than "max_ports"
    EXPECT_NE(load(too_many_ports), 0);
    // More ports than "max_ports" (4), each entry naming the one port there is, with no element held.
    auto repeated = std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(flag - 10));
    const std::vector<uint8_t> entry(good.begin() + ptrdiff_t(flag - 6), good.begin() + ptrdiff_t(flag));
    const uint32_t count = 5;
    for (int shift = 24; shift >= 0; shift -= 8) {
        repeated.push_back(uint8_t(count >> shift));
    }
    for (uint32_t i = 0; i < count; i++) {
        repeated.insert(repeated.end(), entry.begin(), entry.end());
        repeated.insert(repeated.end(), {0, 0, 0, 0});
    }
    repeated.insert(repeated.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_NE(load(repeated), 0);
    EXPECT_EQ(load(good), 0);
    EXPECT_EQ(port->iov_offset, 3u);
}

TEST_F(VirtioSerialTest, AStreamCutShortLeavesADeviceItsPortsCanLeave) {
    TestPort* port = add_port("virtio-serial-test-port");
    start(V1 | MULTIPORT, {2, 3, 4, 5});
    const VMStateDescription* vmsd = zdev_get_vmsd(vser_);
    const auto good = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, vser_), 0); });
    // Cut anywhere, the load fails and leaves no ring in use: closing the port, then removing it, touch none.
    // Every byte through the common state and the device's own, then samples of the subsections' long tail.
    for (size_t cut = 0; cut < good.size(); cut += cut < 512 ? 1 : 997) {
        std::vector<uint8_t> part(good.begin(), good.begin() + ptrdiff_t(cut));
        ASSERT_NE(load_bytes(std::move(part), [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vser_, 3); }), 0)
            << cut;
        ASSERT_FALSE(virtio_queue_ready(port->ovq)) << cut;
        virtio_serial_close(port);
        virtio_serial_open(port);
    }
    // A whole stream, with what follows it, then brings the rings back.
    auto whole = good;
    whole.push_back(0);
    EXPECT_EQ(load_bytes(std::move(whole), [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vser_, 3); }), 0);
    EXPECT_TRUE(virtio_queue_ready(port->ovq));
    std::erase(ports_, port);
    object_unparent(port);
    EXPECT_TRUE(vser_->ports.empty());
}

TEST_F(VirtioSerialTest, APortUnpluggedBeforeTheLoadIsReportedIsLeftOutOfTheReport) {
    TestPort* stays = add_port("virtio-serial-test-port");
    TestPort* goes = add_port("virtio-serial-test-port");
    start(V1 | MULTIPORT, {2, 3, 4, 5, 6, 7});
    const VMStateDescription* vmsd = zdev_get_vmsd(vser_);
    auto good = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, vser_), 0); });
    good.push_back(0);
    ASSERT_EQ(load_bytes(std::move(good), [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vser_, 3); }), 0);
    // The loaded machine waits to run, and a port leaves it meanwhile.
    std::erase(ports_, goes);
    object_unparent(goes);
    guest_connected_told.clear();
    const auto saved_hook = cpu_clock_hooks.virtual_clock_ns;
    cpu_clock_hooks.virtual_clock_ns = [] { return int64_t{1'000'000}; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    zova_clock_run_expired(ZovaClockType::Virtual);
    zova_clock_enable(ZovaClockType::Virtual, false);
    cpu_clock_hooks.virtual_clock_ns = saved_hook;
    EXPECT_EQ(guest_connected_told, std::vector<const void*>{stays});
}

}  // namespace
}  // namespace zova
