// The evdev pass-through device, with a stand-in for the host's evdev calls over a FIFO: the configuration it
// builds from the device's answers, the errors of realize, and host events reaching the guest in whole reports.

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hw/input/virtio_input.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint64_t EVENTS = 0x100000;
constexpr uint64_t STATUS = 0x101000;
constexpr uint32_t QSIZE = 8;

// What the stand-in device answers.
struct FakeDevice {
    bool evdev = true;
    bool grabbed_elsewhere = false;
    bool gone = false;  ///< Writes fail as they do once the device is unplugged.
    unsigned written = 0;
    int unplugged_read = 0;  ///< Reads fail with this (or give end of file for -1) as an unplugged device's do.
    unsigned reads = 0;
};
FakeDevice fake;

ssize_t fake_read(int fd, void* buf, size_t count) {
    fake.reads++;
    if (fake.unplugged_read > 0) {
        errno = fake.unplugged_read;
        return -1;
    }
    if (fake.unplugged_read < 0) {
        return 0;
    }
    return read(fd, buf, count);
}

ssize_t fake_write(int, const void*, size_t count) {
    if (fake.gone) {
        errno = ENODEV;
        return -1;
    }
    fake.written++;
    return ssize_t(count);
}

int fake_ioctl(int, unsigned long request, void* arg) {
    if (!fake.evdev) {
        errno = ENOTTY;
        return -1;
    }
    const unsigned nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (request == EVIOCGVERSION) {
        *static_cast<int*>(arg) = EV_VERSION;
        return 0;
    }
    if (request == EVIOCGRAB) {
        if (fake.grabbed_elsewhere) {
            errno = EBUSY;
            return -1;
        }
        return 0;
    }
    if (request == EVIOCGID) {
        *static_cast<input_id*>(arg) = {BUS_USB, 0x1234, 0x5678, 0x0111};
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
        strncpy(static_cast<char*>(arg), "Fake Keyboard", size);
        return 13;
    }
    if (nr >= 0x20 && nr < 0x40) {  // Event bits
        auto* bits = static_cast<uint8_t*>(arg);
        memset(bits, 0, size);
        switch (nr - 0x20) {
        case EV_KEY: bits[KEY_A / 8] |= 1 << (KEY_A % 8), bits[0x2ff / 8] |= 0x80; break;
        case EV_ABS: bits[0] = 0x03; break;
        case EV_LED: bits[0] = 0x07; break;
        default: break;
        }
        return int(size);
    }
    if (nr >= 0x40 && nr < 0x40 + ABS_CNT) {
        *static_cast<input_absinfo*>(arg) = {0, 0, int(nr - 0x40) * 100 + 99, 1, 2, 3};
        return 0;
    }
    errno = EINVAL;
    return -1;
}

class VirtioInputHostTest : public test::MmioDriver {
protected:
    VirtioInputHostTest() {
        fake = {};
        virtio_input_host_ops.ioctl = fake_ioctl;
        virtio_input_host_ops.write = fake_write;
        virtio_input_host_ops.read = fake_read;
        fifo_ = ::testing::TempDir() + "virtio-input-host-" + std::to_string(getpid());
        unlink(fifo_.c_str());
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    ~VirtioInputHostTest() override {
        drop_transport();
        if (feed_ >= 0) {
            close(feed_);
        }
        unlink(fifo_.c_str());
        virtio_input_host_ops = {};
    }

    VirtIOInput* make(const char* path, Error** errp = &error_abort) {
        VirtioBus* bus = make_transport();
        Device* dev = zdev_new(TYPE_VIRTIO_INPUT_HOST);
        if (path) {
            object_property_parse(dev, "evdev", path, &error_abort);
        }
        if (!zdev_realize_and_unref(dev, bus, errp)) {
            return nullptr;
        }
        device_cold_reset(transport_);
        feed_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return VIRTIO_INPUT(dev);
    }
    std::string error_of(const char* path) {
        LocalError err;
        EXPECT_EQ(make(path, err.out()), nullptr);
        return err ? error_message_text(err.get()) : "";
    }
    void host_event(uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        ASSERT_EQ(write(feed_, &event, sizeof(event)), ssize_t(sizeof(event)));
    }

    std::string fifo_;
    int feed_ = -1;
};

TEST_F(VirtioInputHostTest, TheConfigurationDescribesTheHostDevice) {
    VirtIOInput* vinput = make(fifo_.c_str());
    const virtio_input_config* name = virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_ID_NAME, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->size, 13);
    EXPECT_STREQ(name->u.string, "Fake Keyboard");
    const virtio_input_config* ids = virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_ID_DEVIDS, 0);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(uint16_t(ids->u.ids.vendor), 0x1234);
    EXPECT_EQ(uint16_t(ids->u.ids.version), 0x0111);
    const virtio_input_config* keys = virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_EV_BITS, EV_KEY);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->size, 96);                                                               // A key up to code 0x2ff.
    EXPECT_EQ(virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_EV_BITS, EV_REL), nullptr);  // No bits: no record.
    EXPECT_EQ(virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_EV_BITS, EV_LED)->u.bitmap[0], 0x07);
    const virtio_input_config* y = virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_ABS_INFO, ABS_Y);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->size, 20);
    EXPECT_EQ(uint32_t(y->u.abs.max), 199u);
    EXPECT_EQ(uint32_t(y->u.abs.res), 3u);
    EXPECT_EQ(virtio_input_find_config(vinput, VIRTIO_INPUT_CFG_ABS_INFO, ABS_Z), nullptr);
    EXPECT_EQ(vinput->cfg_size, 8u + 96);
}

TEST_F(VirtioInputHostTest, RealizeErrors) {
    EXPECT_EQ(error_of(nullptr), "evdev property is required");
    const std::string missing = fifo_ + "-missing";
    EXPECT_EQ(error_of(missing.c_str()), "Could not open '" + missing + "': No such file or directory");
    fake.evdev = false;
    EXPECT_EQ(error_of(fifo_.c_str()), fifo_ + ": is not an evdev device");
    fake = {.grabbed_elsewhere = true};
    EXPECT_EQ(error_of(fifo_.c_str()), fifo_ + ": failed to get exclusive access: Device or resource busy");
}

// A guest can send status events as fast as it likes: a device that takes none is told of once until it takes one.
TEST_F(VirtioInputHostTest, StatusEventsTheDeviceRefusesAreToldOfOnceUntilOneGoes) {
    make(fifo_.c_str());
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE});
    unsigned n = 0;
    const auto send_leds = [&](unsigned count) {
        for (unsigned i = 0; i < count; i++, n++) {
            ram_.put<uint16_t>(STATUS, EV_LED);
            ram_.put<uint16_t>(STATUS + 2, LED_CAPSL);
            ram_.put<uint32_t>(STATUS + 4, 1);
            desc(1, n % QSIZE, STATUS, 8, 0);
            offer(1, uint16_t(n % QSIZE));
        }
    };
    testing::internal::CaptureStderr();
    fake.gone = true;
    send_leds(30);
    fake.gone = false;
    send_leds(1);
    fake.gone = true;
    send_leds(30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio_input_host_handle_status: write: No such device\n"
                                                      "virtio_input_host_handle_status: write: No such device\n");
    EXPECT_EQ(fake.written, 1u);
    EXPECT_EQ(used_idx(1), 61);
}

// An unplugged device stays ready to read for good, each read failing: its handler goes at the first failure,
// with one warning, and the main loop does not spin on it. A read that gives end of file is the same.
TEST_F(VirtioInputHostTest, AHostDeviceThatGoesAwayIsNoLongerRead) {
    for (const auto& [unplugged_read, warning] :
         {std::pair{ENODEV, ": No such device, no more input is read from it\n"},
          std::pair{-1, ": the device has gone, no more input is read from it\n"}}) {
        SCOPED_TRACE(unplugged_read);
        drop_transport();
        if (feed_ >= 0) {
            close(feed_);
        }
        VirtIOInputHost* vih = VIRTIO_INPUT_HOST(make(fifo_.c_str()));
        host_event(EV_KEY, KEY_A, 1);  // Left unread: the descriptor stays readable.
        fake = {.unplugged_read = unplugged_read};
        testing::internal::CaptureStderr();
        for (unsigned i = 0; i < 50; i++) {
            main_loop_wait(true);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: " + fifo_ + warning);
        EXPECT_EQ(fake.reads, 1u);
        EXPECT_GE(vih->fd, 0);  // Closed at unrealize, as ever.
    }
}

TEST_F(VirtioInputHostTest, HostEventsReachTheGuestOnceItIsReady) {
    make(fifo_.c_str());
    host_event(EV_KEY, KEY_A, 1);  // Before the driver is ready: dropped.
    host_event(EV_SYN, SYN_REPORT, 0);
    main_loop_wait(true);
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE});
    for (unsigned i = 0; i < 4; i++) {
        desc(0, i, EVENTS + 8 * i, 8, VRING_DESC_F_WRITE);
        offer(0, uint16_t(i));
    }
    EXPECT_EQ(used_idx(0), 0);
    host_event(EV_KEY, KEY_A, 0);
    host_event(EV_SYN, SYN_REPORT, 0);
    run_until([&] { return used_idx(0) == 2; });
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS), EV_KEY);
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS + 2), KEY_A);
    EXPECT_EQ(ram_.get<uint32_t>(EVENTS + 4), 0u);
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS + 8), EV_SYN);
}

// A host device that never ends its report: its events are not held past what the event queue could take, and the
// report that it does end later goes whole, without the tail of the long one.
TEST_F(VirtioInputHostTest, AReportLongerThanTheEventQueueIsDroppedAsItGrows) {
    VirtIOInput* vinput = make(fifo_.c_str());
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE});
    for (unsigned batch = 0; batch < 20; batch++) {
        // Less than the FIFO holds, read before the next batch.
        for (unsigned i = 0; i < 1000; i++) {
            host_event(EV_REL, REL_X, 1);
        }
        main_loop_wait(true);
    }
    EXPECT_LE(vinput->qsize, QSIZE);
    for (unsigned i = 0; i < 4; i++) {
        desc(0, i, EVENTS + 8 * i, 8, VRING_DESC_F_WRITE);
        offer(0, uint16_t(i));
    }
    host_event(EV_SYN, SYN_REPORT, 0);  // Ends the long report, which is dropped.
    host_event(EV_KEY, KEY_A, 1);
    host_event(EV_SYN, SYN_REPORT, 0);
    run_until([&] { return used_idx(0) == 2; });
    main_loop_wait(true);
    EXPECT_EQ(used_idx(0), 2);
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS), EV_KEY);
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS + 8), EV_SYN);
    // A report as long as the queue still goes: the two buffers left and six more fill the ring.
    for (const unsigned i : {0, 1, 4, 5, 6, 7}) {
        desc(0, i, EVENTS + 8 * i, 8, VRING_DESC_F_WRITE);
        offer(0, uint16_t(i));
    }
    for (unsigned i = 0; i + 1 < QSIZE; i++) {
        host_event(EV_REL, REL_X, int32_t(i));
    }
    host_event(EV_SYN, SYN_REPORT, 0);
    run_until([&] { return used_idx(0) == 2 + QSIZE; });
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS + 8 * 7), EV_SYN);
    EXPECT_FALSE(vinput->broken);
}

// A reset in the middle of a report: its first events do not join the next report.
TEST_F(VirtioInputHostTest, AReportCutShortByAResetIsDropped) {
    make(fifo_.c_str());
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE});
    host_event(EV_KEY, KEY_A, 1);
    main_loop_wait(true);
    wr(0x070, 0);
    std::memset(ram_.data(), 0, ram_.size());
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE});
    for (unsigned i = 0; i < 4; i++) {
        desc(0, i, EVENTS + 8 * i, 8, VRING_DESC_F_WRITE);
        offer(0, uint16_t(i));
    }
    host_event(EV_KEY, KEY_B, 1);
    host_event(EV_SYN, SYN_REPORT, 0);
    run_until([&] { return used_idx(0) >= 2; });
    main_loop_wait(true);
    EXPECT_EQ(used_idx(0), 2);
    EXPECT_EQ(ram_.get<uint16_t>(EVENTS + 2), KEY_B);
}

}  // namespace
}  // namespace zova
