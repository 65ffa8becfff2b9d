// The virtio keyboard and tablet behind the MMIO transport: the configuration window, whole reports on the
// event queue, and LED events on the status queue.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/input/virtio_input.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr uint64_t EVENTS = 0x100000;
constexpr uint64_t STATUS = 0x101000;
constexpr uint32_t QSIZE = 8;

class VirtioInputTest : public test::MmioDriver {
protected:
    ~VirtioInputTest() override { zova_led_handler_remove(leds_); }

    Device* make(const char* type, std::vector<std::pair<const char*, const char*>> options = {},
                 Error** errp = &error_abort) {
        VirtioBus* bus = make_transport();
        Device* dev = zdev_new(type);
        for (auto [name, value] : options) {
            object_property_parse(dev, name, value, &error_abort);
        }
        if (!zdev_realize_and_unref(dev, bus, errp)) {
            return nullptr;
        }
        vinput_ = VIRTIO_INPUT(dev);
        device_cold_reset(transport_);
        return dev;
    }
    void setup() { bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE}); }

    /// The record for select/subsel as the driver reads it: its size byte and its bytes.
    std::pair<unsigned, std::string> record(uint8_t select, uint8_t subsel) {
        wr(0x100, select, MO_8);
        wr(0x101, subsel, MO_8);
        const unsigned size = rd(0x102, MO_8);
        std::string u;
        for (unsigned i = 0; i < 128 && 8 + i < vinput_->cfg_size; i++) {
            u.push_back(char(rd(0x108 + i, MO_8)));
        }
        return {size, u};
    }
    // Buffers for `count` events on the event queue.
    void offer_buffers(unsigned first, unsigned count) {
        for (unsigned i = first; i < first + count; i++) {
            desc(0, i, EVENTS + 8 * i, 8, VRING_DESC_F_WRITE);
            offer(0, uint16_t(i));
        }
    }
    struct Event {
        uint16_t type, code;
        uint32_t value;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events(unsigned first, unsigned count) {
        std::vector<Event> out;
        for (unsigned i = first; i < first + count; i++) {
            out.push_back({ram_.get<uint16_t>(EVENTS + 8 * i), ram_.get<uint16_t>(EVENTS + 8 * i + 2),
                           ram_.get<uint32_t>(EVENTS + 8 * i + 4)});
        }
        return out;
    }
    void status(unsigned i, uint16_t type, uint16_t code, uint32_t value) {
        ram_.put(STATUS + 8 * i, type);
        ram_.put(STATUS + 8 * i + 2, code);
        ram_.put(STATUS + 8 * i + 4, value);
        desc(1, i, STATUS + 8 * i, 8, 0);
        offer(1, uint16_t(i));
    }
    void watch_leds() {
        leds_ = zova_led_handler_add([this](int state) { led_ = state; });
    }

    VirtIOInput* vinput_ = nullptr;
    LedWatcher* leds_ = nullptr;
    int led_ = -1;
};

TEST_F(VirtioInputTest, TheKeyboardsConfiguration) {
    make(TYPE_VIRTIO_KEYBOARD);
    EXPECT_EQ(vinput_->cfg_size, 8u + 29);  // The key bitmap is the largest record.
    setup();
    auto [size, name] = record(VIRTIO_INPUT_CFG_ID_NAME, 0);
    EXPECT_EQ(size, 21u);
    EXPECT_STREQ(name.c_str(), "ZOVA Virtio Keyboard");
    auto [ids_size, ids] = record(VIRTIO_INPUT_CFG_ID_DEVIDS, 0);
    EXPECT_EQ(ids_size, 8u);
    EXPECT_EQ(ids.substr(0, 8), std::string("\x06\x00\x27\x06\x01\x00\x01\x00", 8));
    auto [key_size, keys] = record(VIRTIO_INPUT_CFG_EV_BITS, 0x01);
    EXPECT_EQ(key_size, 29u);
    EXPECT_EQ(uint8_t(keys[30 / 8]) & (1 << (30 % 8)), 1 << (30 % 8));  // KEY_A
    EXPECT_EQ(uint8_t(keys[28]), 1 << (226 % 8));                       // KEY_MEDIA, the highest
    EXPECT_EQ(record(VIRTIO_INPUT_CFG_EV_BITS, 0x11).first, 1u);
    EXPECT_EQ(record(VIRTIO_INPUT_CFG_EV_BITS, 0x11).second[0], 0x07);
    // No record: size 0 and zeros, whatever the guest selects.
    for (auto [select, subsel] : {std::pair{0x11, 0x03}, {0xff, 0xff}, {0x00, 0x00}}) {
        auto [none_size, none] = record(uint8_t(select), uint8_t(subsel));
        EXPECT_EQ(none_size, 0u);
        EXPECT_EQ(none, std::string(29, '\0'));
    }
    EXPECT_EQ(record(VIRTIO_INPUT_CFG_ID_SERIAL, 0).first, 0u);
}

TEST_F(VirtioInputTest, TheTabletsConfigurationAndSerial) {
    make(TYPE_VIRTIO_TABLET, {{"serial", "tab-7"}});
    EXPECT_EQ(vinput_->cfg_size, 8u + 43);
    setup();
    auto [serial_size, serial] = record(VIRTIO_INPUT_CFG_ID_SERIAL, 0);
    EXPECT_EQ(serial_size, 5u);
    EXPECT_STREQ(serial.c_str(), "tab-7");
    auto [abs_size, abs] = record(VIRTIO_INPUT_CFG_ABS_INFO, 1);
    EXPECT_EQ(abs_size, 20u);
    uint32_t max = 0;
    std::memcpy(&max, abs.data() + 4, 4);
    EXPECT_EQ(max, 32767u);
    auto [key_size, keys] = record(VIRTIO_INPUT_CFG_EV_BITS, 0x01);
    EXPECT_EQ(key_size, 43u);
    EXPECT_EQ(uint8_t(keys[34]), 0x1f);
    EXPECT_EQ(uint8_t(keys[42]), 0x03);
    EXPECT_EQ(record(VIRTIO_INPUT_CFG_EV_BITS, 0x02).second.substr(0, 2), std::string("\x00\x01", 2));
}

TEST_F(VirtioInputTest, ASerialThatDoesNotFitIsRefused) {
    LocalError err;
    const std::string serial(128, 's');
    // Whatever takes the keys now (nothing, or a keyboard of an earlier test) still takes them afterwards.
    const auto* before = zova_input_handler_lookup(INPUT_EVENT_MASK_KEY, nullptr);
    EXPECT_EQ(make(TYPE_VIRTIO_KEYBOARD, {{"serial", serial.c_str()}}, err.out()), nullptr);
    EXPECT_TRUE(err);
    EXPECT_EQ(zova_input_handler_lookup(INPUT_EVENT_MASK_KEY, nullptr), before);
}

TEST_F(VirtioInputTest, KeysGoInWholeReportsOnceTheDriverIsReady) {
    make(TYPE_VIRTIO_KEYBOARD);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_A, true);  // Before DRIVER_OK: dropped.
    setup();
    offer_buffers(0, 4);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_A, true);
    ASSERT_EQ(used_idx(0), 2);
    EXPECT_EQ(events(0, 2), (std::vector<Event>{{1, 30, 1}, {0, 0, 0}}));
    EXPECT_EQ(last_used_len(0), 8u);
    // A key without a Linux code sends nothing but the report's end.
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_UNMAPPED, true);
    EXPECT_EQ(events(2, 1), (std::vector<Event>{{0, 0, 0}}));
}

TEST_F(VirtioInputTest, AReportThatDoesNotFitIsDroppedWhole) {
    make(TYPE_VIRTIO_TABLET);
    setup();
    offer_buffers(0, 2);
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 0x100, 0, 0x7fff);
    zova_input_send_abs(nullptr, INPUT_AXIS_Y, 0x200, 0, 0x7fff);
    zova_input_batch_end();  // Three events for two buffers.
    EXPECT_EQ(used_idx(0), 0);
    EXPECT_EQ(vinput_->qindex, 0u);
    // Both buffers were given back, so with one more the next report goes through.
    offer_buffers(2, 1);
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 0x300, 0, 0x7fff);
    zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_UP, true);
    zova_input_batch_end();
    ASSERT_EQ(used_idx(0), 3);
    EXPECT_EQ(events(0, 3), (std::vector<Event>{{3, 0, 0x300}, {2, 8, 1}, {0, 0, 0}}));
}

TEST_F(VirtioInputTest, WheelReleasesAndUnmappedButtons) {
    make(TYPE_VIRTIO_TABLET, {{"wheel-axis", "off"}});
    setup();
    offer_buffers(0, 6);
    zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_DOWN, true);
    zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_LEFT, true);
    zova_input_send_btn(nullptr, INPUT_BUTTON_RIGHT, false);
    zova_input_batch_end();
    ASSERT_EQ(used_idx(0), 3);
    EXPECT_EQ(events(0, 3), (std::vector<Event>{{1, 0x150, 1}, {1, 0x111, 0}, {0, 0, 0}}));
}

TEST_F(VirtioInputTest, LedEventsReachTheWatchers) {
    make(TYPE_VIRTIO_KEYBOARD);
    setup();
    watch_leds();
    status(0, 0x11, 1, 1);  // Caps lock on
    EXPECT_EQ(led_, ZOVA_CAPS_LOCK_LED);
    status(1, 0x11, 0, 1);  // Num lock on
    EXPECT_EQ(led_, ZOVA_CAPS_LOCK_LED | ZOVA_NUM_LOCK_LED);
    status(2, 0x11, 1, 0);
    EXPECT_EQ(led_, ZOVA_NUM_LOCK_LED);
    led_ = -1;
    status(3, 0x11, 9, 1);  // Unknown code: watchers still told.
    EXPECT_EQ(led_, ZOVA_NUM_LOCK_LED);
    led_ = -1;
    status(4, 0x05, 0, 1);  // Unknown type: ignored.
    EXPECT_EQ(led_, -1);
    EXPECT_EQ(used_idx(1), 5);
    EXPECT_EQ(last_used_len(1), 0u);  // Its buffers are only read.
}

TEST_F(VirtioInputTest, UnknownStatusEventsAreReportedOnceEachKind) {
    make(TYPE_VIRTIO_KEYBOARD);
    setup();
    watch_leds();
    testing::internal::CaptureStderr();
    unsigned n = 0;
    for (unsigned round = 0; round < 50; round++) {
        for (uint16_t type : {0x05, 0x14, 0x00, 0x20, 0x1234, 0xffff}) {
            status(n++ % QSIZE, type, 0, 1);
        }
    }
    wr(0x070, 0);  // Nor does a reset let a driver have them again.
    for (uint32_t q : {0u, 1u}) {
        ram_.put<uint16_t>(avail(q) + 2, 0);
        ram_.put<uint16_t>(used(q) + 2, 0);
    }
    setup();
    status(0, 0x05, 0, 1);
    status(1, 0x7fff, 0, 1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "virtio_input_hid_handle_status: unknown type 5\n"
                   "virtio_input_hid_handle_status: unknown type 20\n"
                   "virtio_input_hid_handle_status: unknown type 0\n"
                   "virtio_input_hid_handle_status: unknown type 32\n");
    // They are still taken and given back, and an LED event after them still reaches the watchers.
    EXPECT_EQ(used_idx(1), 2);
    status(2, 0x11, 1, 1);
    EXPECT_EQ(led_, ZOVA_CAPS_LOCK_LED);
}

TEST_F(VirtioInputTest, AResetMakesTheDeviceInactive) {
    make(TYPE_VIRTIO_KEYBOARD);
    setup();
    EXPECT_TRUE(vinput_->active);
    wr(0x070, 0);  // The driver resets the device.
    EXPECT_FALSE(vinput_->active);
}

}  // namespace
}  // namespace zova
