// The test protocol's interrupt commands, driven in-process on a device of this test's own.

#include "control/ztest/ztest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "machine/board/machine.h"
#include "machine/device/device.h"
#include "machine/device/gpio.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

// A device with two input and two output lines, which the tests below find by path and drive
// through the protocol. Commands go in through ztest_inproc_recv() and answers come back through
// the send handler into the fixture's sent_. last_in starts at -1, a level that no test drives, so
// a line never driven differs from one driven to 0.
struct PinsState : Device {
    IRQ* out[2] = {};
    int last_in[2] = {-1, -1};
};

void pins_set_in(PinsState* s, int n, int level) { s->last_in[n] = level; }

void pins_init(PinsState* s) {
    zdev_init_gpio_in(s, hook<pins_set_in>, 2);
    zdev_init_gpio_out(s, s->out, 2);
}

const TypeRegistration<PinsState> pins_type{{
    .name = "unit-test-pins",
    .parent = TYPE_DEVICE,
    .instance_init = hook<pins_init>,
}};

class ZTestIrq : public testing::Test {
protected:
    void SetUp() override {
        // Each test has a fresh pair of devices; an interception ends with its device.
        static int round;
        // The machine is made by the first test that runs and stays for the later ones; only the
        // devices are renewed.
        Object* machine = object_resolve_path("/machine");
        if (!machine) {
            machine = object_new("none-machine");
            object_property_add_child(object_get_root(), "machine", machine);
            object_unref(machine);
        }
        for (const char* name : {"a", "b"}) {
            Object* dev = object_new("unit-test-pins");
            object_property_add_child(machine, std::string(name) + std::to_string(round), dev);
            object_unref(dev);
            zdev_realize(static_cast<Device*>(dev), nullptr, &error_abort);
            devices_.push_back(dev);
        }
        a_path_ = "/machine/a" + std::to_string(round);
        // The increment belongs to the last use of round: names and both paths must see the same
        // value, so round 0 gives a0 and b0, and the next test a1 and b1.
        b_path_ = "/machine/b" + std::to_string(round++);
        a_ = static_cast<PinsState*>(object_resolve_path(a_path_));
        ztest_set_send_handler([this](std::string_view text) { sent_ += text; });
    }

    void TearDown() override {
        for (Object* dev : devices_) {
            object_unparent(dev);
        }
        // The handler captures this fixture, so it must be gone before the fixture is.
        ztest_set_send_handler({});
    }

    std::string take() { return std::exchange(sent_, {}); }

    /// What the server sent in answer.
    std::string command(const std::string& line) {
        // Drops leftovers, so that the answer holds only what this command caused, including
        // interrupt reports sent while it ran.
        sent_.clear();
        ztest_inproc_recv(line + "\n");
        return take();
    }

    PinsState* a_ = nullptr;
    std::string a_path_, b_path_;
    std::string sent_;
    std::vector<Object*> devices_;
};

TEST_F(ZTestIrq, OutputsAreReportedWhenTheyChange) {
    EXPECT_EQ(command("irq_intercept_out /machine/nothing"), "FAIL Unknown device\n");
    EXPECT_EQ(command("irq_intercept_out " + a_path_), "OK\n");
    EXPECT_EQ(command("irq_intercept_out " + a_path_), "OK\n");
    EXPECT_EQ(command("irq_intercept_in " + b_path_), "FAIL IRQ intercept already enabled\n");

    take();
    zova_set_irq(a_->out[1], 1);
    EXPECT_EQ(take(), "IRQ raise 1\n");
    // The level is already 1, so nothing is reported.
    zova_set_irq(a_->out[1], 1);
    EXPECT_EQ(take(), "");
    zova_set_irq(a_->out[1], 0);
    zova_set_irq(a_->out[0], 1);
    EXPECT_EQ(take(), "IRQ lower 1\nIRQ raise 0\n");
}

TEST_F(ZTestIrq, InputsAreDrivenAndStillReachTheDevice) {
    EXPECT_EQ(command("set_irq_in " + a_path_ + " unnamed-gpio-in 1 1"), "OK\n");
    EXPECT_EQ(a_->last_in[1], 1);
    EXPECT_EQ(command("set_irq_in " + a_path_ + " unnamed-gpio-in 5 1"), "FAIL Unknown line\n");
    EXPECT_EQ(command("set_irq_in " + a_path_ + " unnamed-gpio-in x 1"), "FAIL invalid number\n");

    EXPECT_EQ(command("irq_intercept_in " + a_path_), "OK\n");
    // The report precedes OK because the line is driven while the command is still being handled.
    EXPECT_EQ(command("set_irq_in " + a_path_ + " unnamed-gpio-in 0 1"), "IRQ raise 0\nOK\n");
    EXPECT_EQ(a_->last_in[0], 1);
}

TEST_F(ZTestIrq, AnInterceptionEndsWithItsDevice) {
    EXPECT_EQ(command("irq_intercept_out " + a_path_), "OK\n");
    EXPECT_EQ(command("irq_intercept_in " + b_path_), "FAIL IRQ intercept already enabled\n");
    object_unparent(devices_.front());
    // TearDown() unparents what is left in the list, so a device removed early must leave it too.
    // a_ must not be used from here on.
    devices_.erase(devices_.begin());
    EXPECT_EQ(command("irq_intercept_in " + b_path_), "OK\n");
}

TEST_F(ZTestIrq, LinesAreSplitAtEverySingleBlank) {
    EXPECT_EQ(command("endianness"), "OK little\n");
    // Two blanks make an empty word, which is not a number.
    EXPECT_EQ(command("set_irq_in  " + a_path_ + " unnamed-gpio-in 0 1"), "FAIL Unknown device\n");
    // A line waits for its end.
    ztest_inproc_recv("endia");
    // command() would add the newline, so the halves are fed directly; "endia" stays buffered
    // until "nness\n" completes the word.
    EXPECT_EQ(take(), "");
    ztest_inproc_recv("nness\n");
    EXPECT_EQ(take(), "OK little\n");
}

/// Without a vCPU, as on machine "none", memory commands use the system address space.
TEST_F(ZTestIrq, MemoryCommandsWorkWithoutAVcpu) {
    // Optional, so that the RAM can be made and dropped under the big lock while the commands
    // between run without this thread's guard.
    std::optional<GuestRam> ram;
    {
        BigLockGuard lock;
        ram.emplace(0x1000, "ztest-ram");
    }
    EXPECT_EQ(command("writeb 0x10 0x5a"), "OK\n");
    EXPECT_EQ(command("readb 0x10"), "OK 0x000000000000005a\n");
    EXPECT_EQ((*ram)[0x10], 0x5a);
    BigLockGuard lock;
    // Explicit, because the guard is declared after ram and would be released before ram's own
    // destructor ran.
    ram.reset();
}

}  // namespace
}  // namespace zova
