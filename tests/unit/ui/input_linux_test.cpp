// input-linux against a stand-in for the kernel: a pipe carries the device's event records, and the requests
// answer with a keyboard's or a tablet's capabilities.

#include "ui/input_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

// Feeds raw event records to an input-linux object through a pipe, then checks what a recording
// handler receives and how the device was grabbed. The fixture replaces evdev_ops with fakes that
// work on the FakeDevice behind the global pointer, so what a test sets there before create()
// decides what the object finds when it opens the device. Records wait in the pipe until the main
// loop runs, so the tests send first and then run the loop until a condition holds.
struct FakeDevice {
    int write_end = -1;
    bool keyboard = true;
    std::vector<int> held;  ///< Keys down when the device is opened.
    int grabs = 0;
    bool grabbed = false;
    bool fail_reads = false;
    int closes = 0;
    int open_flags = 0;
};

// The fake calls capture nothing and are given little more than a descriptor, so they reach the
// running test through these globals. SetUp points device at the new fixture's fake and empties
// events.
FakeDevice* device;
std::vector<std::string> events;

const EvdevOps fake_ops{
    .open =
        [](const char*, int flags) {
            device->open_flags = flags;
            int fds[2];
            EXPECT_EQ(pipe(fds), 0);
            device->write_end = fds[1];
            // The read end goes to the object, which closes it through the close call below; the
            // write end stays with the test as the device's side.
            return fds[0];
        },
    .close =
        [](int fd) {
            device->closes++;
            return ::close(fd);
        },
    .read = [](int fd, void* buf, size_t len) -> ssize_t {
        // The failure shows only when the loop calls read, so a test must still write something to
        // make the pipe readable.
        if (device->fail_reads) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, buf, len);
    },
    .get_version =
        [](int, int* version) {
            *version = 0x10001;
            return 0;
        },
    .get_bits =
        [](int, int type, void* bits, size_t len) {
            memset(bits, 0, len);
            auto* b = static_cast<uint8_t*>(bits);
            // Bit n lives in byte n / 8 at position n % 8: KEY_A is 30, so it sets bit 6 of byte
            // 3.
            auto set = [&](int bit) { b[bit / 8] |= uint8_t(1 << (bit % 8)); };
            // Type 0 asks which kinds of event the device has; another type asks which codes it
            // has of that kind.
            if (type == 0) {
                set(EV_KEY);
                // A tablet has EV_KEY as well, for its button, so absolute axes are what tell the
                // two devices apart.
                if (!device->keyboard) {
                    set(EV_ABS);
                }
            } else if (type == EV_ABS) {
                set(ABS_X);
                set(ABS_Y);
            } else if (type == EV_KEY) {
                if (device->keyboard) {
                    for (int key : {KEY_A, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_SCROLLLOCK}) {
                        set(key);
                    }
                } else {
                    set(BTN_LEFT);
                }
            }
            return 0;
        },
    .get_abs =
        [](int, int, int32_t* min, int32_t* max) {
            *min = 0;
            *max = 4095;
            return 0;
        },
    .get_key_state =
        [](int, void* bits, size_t len) {
            memset(bits, 0, len);
            for (int key : device->held) {
                static_cast<uint8_t*>(bits)[key / 8] |= uint8_t(1 << (key % 8));
            }
            return 0;
        },
    .grab =
        [](int, int on) {
            // Taking and releasing both count, so a count of 2 with grabbed false means one grab
            // and one release.
            device->grabs++;
            device->grabbed = on;
            return 0;
        },
};

// Events are logged as short text. Relative motion is left out of the mask, so it is not delivered
// here.
const ZovaInputHandler recorder{
    .name = "recorder",
    .mask = INPUT_EVENT_MASK_KEY | INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event =
        [](void*, ZovaConsole*, InputEvent* evt) {
            if (evt->type == INPUT_EVENT_TYPE_KEY) {
                const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
                // The key is converted to its code first, so the log shows names whichever form
                // the key arrived in.
                events.push_back(std::string(zapi_enum_name(zova_input_key_value_to_zcode(key.key))) +
                                 (key.down ? " down" : " up"));
            } else if (evt->type == INPUT_EVENT_TYPE_ABS) {
                events.push_back("abs " + std::to_string(evt->u.get<InputMoveEvent>().value));
            } else if (evt->type == INPUT_EVENT_TYPE_BTN) {
                events.push_back(std::string("btn ") + (evt->u.get<InputBtnEvent>().down ? "down" : "up"));
            }
        },
};

class InputLinuxTest : public MainLoopTest {
protected:
    // Input is delivered only while the machine runs, so it is kept running for the whole test.
    const RunningMachine running_;
    void SetUp() override {
        saved = evdev_ops;
        evdev_ops = fake_ops;
        device = &fake;
        events.clear();
        handler = zova_input_handler_add(nullptr, &recorder);
        // Handlers left by other tests may take the same events; being first, this one gets them.
        zova_input_handler_make_first(handler);
    }
    void TearDown() override {
        // The object goes while the fakes are still in place, so that its close reaches the fake
        // device. The saved calls come back last.
        if (obj) {
            object_unref(obj);
        }
        zova_input_handler_remove(handler);
        runstate_set(RUN_STATE_PAUSED);
        evdev_ops = saved;
    }

    void create(const char* toggle = "ctrl-ctrl") {
        obj = object_new("input-linux");
        ASSERT_TRUE(object_property_parse(obj, "evdev", "/dev/input/event-test", &error_abort));
        ASSERT_TRUE(object_property_parse(obj, "grab-toggle", toggle, &error_abort));
        // Completing the object is what opens the device, so both properties have to be set before
        // it.
        ASSERT_TRUE(user_creatable_complete(obj, &error_abort));
    }

    void send(int type, int code, int value) {
        input_event ev{};
        ev.type = uint16_t(type);
        ev.code = uint16_t(code);
        ev.value = value;
        // Split in two writes, as a short read of the record must not lose it.
        ASSERT_EQ(write(fake.write_end, &ev, 10), 10);
        ASSERT_EQ(write(fake.write_end, reinterpret_cast<char*>(&ev) + 10, sizeof(ev) - 10), ssize_t(sizeof(ev) - 10));
    }

    void key(int code, int value) { send(EV_KEY, code, value); }

    // Returns as soon as n events are there and does not look for more. To show that something is
    // not delivered, a test sends a later event and checks that it comes first.
    void wait_events(size_t n) {
        run_until([&] { return events.size() >= n; });
    }

    EvdevOps saved{};
    FakeDevice fake;
    Object* obj = nullptr;
    ZovaInputHandlerState* handler = nullptr;
};

TEST_F(InputLinuxTest, CtrlCtrlReleasesTheGrabOnceBothAreUp) {
    create();
    EXPECT_EQ(fake.open_flags, O_RDWR | O_CLOEXEC);  // a program that the host starts must not inherit the device
    EXPECT_TRUE(fake.grabbed);
    key(KEY_LEFTCTRL, 1);
    key(KEY_RIGHTCTRL, 1);
    key(KEY_LEFTCTRL, 0);
    EXPECT_EQ(fake.grabs, 1);
    key(KEY_RIGHTCTRL, 0);
    key(KEY_A, 1);  // the host has the device now
    key(KEY_A, 2);  // auto-repeat is dropped
    key(KEY_A, 0);
    key(KEY_LEFTCTRL, 1);
    wait_events(4);
    // The first grab came with create(), so the second call is the release.
    run_until([&] { return fake.grabs == 2; });
    EXPECT_FALSE(fake.grabbed);
    // The guest gets both releases before the device is let go, so no ctrl key stays down in it.
    // The later keys belong to the host and are missing here.
    EXPECT_EQ(events, (std::vector<std::string>{"ctrl down", "ctrl_r down", "ctrl up", "ctrl_r up"}));
}

TEST_F(InputLinuxTest, ScrollLockTogglesAndNeverReachesTheGuest) {
    create("scrolllock");
    key(KEY_SCROLLLOCK, 1);
    key(KEY_SCROLLLOCK, 0);
    // The first press and release of the toggle key gives up the grab; the second pair, below,
    // takes it again and makes the count 3.
    run_until([&] { return fake.grabs == 2; });
    key(KEY_SCROLLLOCK, 1);
    key(KEY_SCROLLLOCK, 0);
    key(KEY_A, 1);
    run_until([&] { return fake.grabs == 3; });
    wait_events(1);
    // The letter sent after both toggles is the first event to arrive, so neither press of the
    // toggle key was passed on.
    EXPECT_EQ(events, (std::vector<std::string>{"a down"}));
}

TEST_F(InputLinuxTest, AKeyHeldAtStartDelaysTheGrab) {
    // A grab taken while the key is down would keep its release from the host, where the key would
    // seem stuck. The grab therefore waits for the release.
    fake.held = {KEY_A};
    create();
    EXPECT_EQ(fake.grabs, 0);
    key(KEY_A, 0);
    run_until([&] { return fake.grabs == 1; });
    EXPECT_TRUE(fake.grabbed);
}

TEST_F(InputLinuxTest, TabletPositionsAreScaled) {
    fake.keyboard = false;
    create();
    send(EV_ABS, ABS_X, 4095);
    send(EV_ABS, ABS_Y, 0);
    send(EV_KEY, BTN_LEFT, 1);
    send(EV_SYN, SYN_REPORT, 0);
    wait_events(3);
    // The fake reports an axis range of 0 to 4095, which is stretched to 0 to 32767, so the two
    // ends land exactly on the ends.
    EXPECT_EQ(events, (std::vector<std::string>{"abs 32767", "abs 0", "btn down"}));
}

// A read error closes the descriptor once: the object that goes later must not close the same number again,
// which by then may be another file's.
TEST_F(InputLinuxTest, AReadErrorClosesTheDeviceOnce) {
    create();
    fake.fail_reads = true;
    testing::internal::CaptureStderr();
    // The key itself does not matter: it makes the pipe readable, so that the loop calls read and
    // gets the error.
    key(KEY_A, 1);
    run_until([&] { return fake.closes == 1; });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("input_linux_event: read: "), std::string::npos);
    // The exchange clears obj, so TearDown does not release it a second time.
    object_unref(std::exchange(obj, nullptr));
    EXPECT_EQ(fake.closes, 1);
    close(fake.write_end);
}

// This test does without the fixture, so evdev_ops is the real set and the open below fails in the
// system.
TEST(InputLinux, Errors) {
    Object* obj = object_new("input-linux");
    LocalError err;
    EXPECT_FALSE(user_creatable_complete(obj, err.out()));
    EXPECT_STREQ(err.message(), "no input device specified");
    ASSERT_TRUE(object_property_parse(obj, "evdev", "/nonexistent/event0", &error_abort));
    LocalError twice;
    // A second path is refused and the first one stays: the open error below names the first. The
    // object can still be completed after the earlier failure.
    EXPECT_FALSE(object_property_parse(obj, "evdev", "/x", twice.out()));
    EXPECT_STREQ(twice.message(), "evdev property already set");
    LocalError open_err;
    EXPECT_FALSE(user_creatable_complete(obj, open_err.out()));
    // Only the start is compared, as the rest depends on the system's own error text.
    EXPECT_TRUE(std::string(open_err.message()).starts_with("Could not open '/nonexistent/event0'"));
    object_unref(obj);
}

}  // namespace
}  // namespace zova
