// The PMBus device base through the bus: pages, capability gates, the output stack, status and limits, the
// data formats, and what reaches a device model's hooks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/pmbus_device.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

// Exercises the PMBus base class through a small two-page device whose hooks record what the base
// passes on. A write carries a command code and its data; a read sends the code, restarts and
// takes the answer from an output stack. The selected page and its capability flags decide whether
// the base handles a command or hands it to the hooks. Tests mix bus traffic with direct access to
// the page fields, to prepare readings and to see the results. The log capture is shared state
// too: each take compares everything logged since the previous one.
struct TestPMBus : PMBusDevice {
    std::vector<std::vector<uint8_t>> hooked_writes;
    int hooked_reads = 0;
    bool push_answer = false;
};

int test_pmbus_write(TestPMBus* d, const uint8_t* buf, uint8_t len) {
    // The buffer still holds the command code as its first byte, so a recorded write reads as
    // code, then data.
    d->hooked_writes.emplace_back(buf, buf + len);
    return 0;
}
uint8_t test_pmbus_read(TestPMBus* d) {
    d->hooked_reads++;
    // A read hook can answer in two ways: return a single byte, or push several onto the output
    // stack. With bytes pushed, the returned 0 is not what the bus sees: 0x44332211 goes out as
    // 0x11, 0x22, 0x33, 0x44.
    if (d->push_answer) {
        pmbus_send32(d, 0x44332211);
        return 0;
    }
    return 0x5a;
}
void test_pmbus_init(TestPMBus* d) {
    pmbus_page_config(d, 0,
                      PAGE_CAP_VOUT | PAGE_CAP_VOUT_MARGIN | PAGE_CAP_IOUT | PAGE_CAP_TEMPERATURE | PAGE_CAP_MFR_INFO |
                          PAGE_CAP_EIN | PAGE_CAP_POUT);
    // Page 1 has no output capability, so output commands sent to it fall through to the hooks.
    // The capability tests depend on this difference between the pages.
    pmbus_page_config(d, 1, PAGE_CAP_VIN);
    d->pages[0].mfr_model = "Z1";
    // Bytes 0 and 4 are the ends of the five-byte reading, so a test can see both its order and
    // its full length.
    d->pages[0].read_ein[0] = 1;
    d->pages[0].read_ein[4] = 5;
}
void test_pmbus_class_init(PMBusDeviceClass* k) {
    // Instance setup configures pages 0 and 1, and an index at or beyond the page count is
    // refused, so this must be at least 2.
    k->device_num_pages = 2;
    PMBusDeviceClass* pk = k;
    pk->write_data = hook<test_pmbus_write>;
    pk->receive_byte = hook<test_pmbus_read>;
    k->vmsd = &vmstate_pmbus_device;
}

const TypeRegistration<TestPMBus, PMBusDeviceClass> test_pmbus_type{{
    .name = "pmbus-test-device",
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<test_pmbus_init>,
    .class_init = hook<test_pmbus_class_init>,
}};

using Bytes = std::vector<uint8_t>;
constexpr uint8_t ADDR = 0x40;

class PMBusTest : public I2cBusTest {
protected:
    TestPMBus* dev = nullptr;
    LogCapture log;

    PMBusTest() {
        dev = static_cast<TestPMBus*>(i2c_slave_create_simple(bus, "pmbus-test-device", ADDR));
        // Capture starts once the device exists, so messages from its creation do not enter the
        // comparisons.
        log.start(LOGMASK_UNIMP | LOGMASK_GUEST_ERRORS);
    }

    void write(const Bytes& bytes) { i2c_write_bytes(ADDR, bytes); }
    // The count is how many bytes the master takes, which may be fewer than the device has ready.
    Bytes read(uint8_t command, int count) { return i2c_command_read(ADDR, command, size_t(count)); }
};

TEST_F(PMBusTest, PagesAndTheAllPagesWrite) {
    EXPECT_EQ(dev->num_pages, 2);
    write({PMBUS_PAGE, 0xff});
    // Words travel low byte first, so 0x34, 0x12 is stored as 0x1234, here on both pages because
    // page 0xff selects all.
    write({PMBUS_STATUS_WORD, 0x34, 0x12});
    EXPECT_EQ(dev->page, 0xff);
    EXPECT_EQ(dev->pages[0].status_word, 0x1234);
    EXPECT_EQ(dev->pages[1].status_word, 0x1234);
    dev->pages[0].status_word = 0x0102;
    EXPECT_EQ(read(PMBUS_STATUS_WORD, 2), (Bytes{0x02, 0x01}));  // page 0xff reads page 0
    EXPECT_EQ(read(PMBUS_PAGE, 1), (Bytes{0xff}));

    // A page beyond the last is taken, and the next command reports it on every page.
    write({PMBUS_PAGE, 5});
    // With page 5 selected the read answers 0xff and leaves the page as it is.
    EXPECT_EQ(read(PMBUS_STATUS_CML, 1), (Bytes{0xff}));
    EXPECT_EQ(dev->page, 5);
    // The write is the one that recovers: it drops its own data, goes back to page 0 and marks an
    // invalid command on both pages.
    write({PMBUS_STATUS_OTHER, 1});
    EXPECT_EQ(dev->page, 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(dev->pages[i].status_cml, PB_CML_FAULT_INVALID_CMD);
        EXPECT_TRUE(dev->pages[i].status_word & PB_STATUS_CML);
        EXPECT_EQ(dev->pages[i].status_other, 0);
    }
    EXPECT_EQ(log.take(), "pmbus_receive_byte: page 5 is out of range\npmbus_write_data: page 5 is out of range\n");
}

TEST_F(PMBusTest, OutputStackAndBlocks) {
    dev->pages[0].read_vout = 0xbeef;
    // Low byte, high byte, then the command is dispatched again.
    ASSERT_EQ(i2c_start_send(bus, ADDR), 0);
    i2c_send(bus, PMBUS_READ_VOUT);
    ASSERT_EQ(i2c_start_recv(bus, ADDR), 0);
    EXPECT_EQ(i2c_recv(bus), 0xef);
    EXPECT_EQ(i2c_recv(bus), 0xbe);
    // Both bytes of the word are gone, so the command runs again and the answer restarts at the
    // low byte.
    EXPECT_EQ(i2c_recv(bus), 0xef);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    // The repeated command left 0xbe unread, and this discards it.
    dev->out_buf_len = 0;

    // A string goes out as a block, its length first: 2, then the two characters.
    EXPECT_EQ(read(PMBUS_MFR_MODEL, 3), (Bytes{2, 'Z', '1'}));
    // The energy reading goes out as its raw five bytes, with no length added.
    EXPECT_EQ(read(PMBUS_READ_EIN, 5), (Bytes{1, 0, 0, 0, 5}));
    // An unset string on a page with the capability answers an empty block.
    EXPECT_EQ(read(PMBUS_MFR_ID, 1), (Bytes{0}));
    EXPECT_EQ(read(PMBUS_IDLE_STATE, 1), (Bytes{0xff}));

    // Too much for the stack is refused whole; an empty stack answers 0xff.
    uint8_t big[35] = {};
    // The 35 bytes exceed the stack, and none of them are kept, not even those that would fit.
    pmbus_send(dev, big);
    EXPECT_EQ(dev->out_buf_len, 0);
    pmbus_send64(dev, 0x0807060504030201);
    uint8_t got[8];
    // Each byte is fetched in a transfer of its own. No command is sent in between, so the stack
    // keeps its remaining bytes from one transfer to the next.
    for (uint8_t& b : got) {
        // A start that fails yields 0, which makes the comparison below fail instead of receiving
        // from a bus where nothing answered.
        b = i2c_start_recv(bus, ADDR) == 0 ? i2c_recv(bus) : 0;
        i2c_end_transfer(bus);
    }
    EXPECT_EQ(Bytes(got, got + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(log.take(), "PMBus device tried to send too much data");
}

TEST_F(PMBusTest, CapabilityGatesAndHooks) {
    // VOUT_COMMAND on page 0 is the base's; on page 1 it goes to the hook both ways.
    write({PMBUS_VOUT_COMMAND, 0x11, 0x22});
    EXPECT_EQ(dev->pages[0].vout_command, 0x2211);
    EXPECT_TRUE(dev->hooked_writes.empty());
    write({PMBUS_PAGE, 1});
    write({PMBUS_VOUT_COMMAND, 0x33, 0x44});
    // The base leaves the field alone when it passes the write to the hook.
    EXPECT_EQ(dev->pages[1].vout_command, 0);
    EXPECT_EQ(dev->hooked_writes, (std::vector<Bytes>{{PMBUS_VOUT_COMMAND, 0x33, 0x44}}));
    EXPECT_EQ(read(PMBUS_VOUT_COMMAND, 1), (Bytes{0x5a}));
    dev->push_answer = true;
    EXPECT_EQ(read(0xd0, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    // Two calls cover both reads: one for the single 0x5a and one for all four pushed bytes. The
    // hook is not called again while the stack still holds data.
    EXPECT_EQ(dev->hooked_reads, 2);
    // The input status is readable with any input measurement, and POUT_MAX is written where there is an output.
    dev->pages[1].status_input = 0x42;
    // Page 1, still selected here, has only the input voltage capability, and that is enough.
    EXPECT_EQ(read(PMBUS_STATUS_INPUT, 1), (Bytes{0x42}));
    write({PMBUS_PAGE, 0});
    write({PMBUS_POUT_MAX, 9, 0});
    EXPECT_EQ(dev->pages[0].pout_max, 9);
    EXPECT_EQ(read(PMBUS_POUT_MAX, 2), (Bytes{9, 0}));

    // Refusals, and a word written with three bytes.
    write({PMBUS_READ_VOUT, 1, 2});
    EXPECT_EQ(read(PMBUS_CLEAR_FAULTS, 1), (Bytes{0xff}));
    write({PMBUS_VOUT_MAX, 0x01, 0x02, 0x03});
    // The extra byte is reported but does not void the write: the first two bytes are stored, low
    // byte first, and 0x03 is ignored.
    EXPECT_EQ(dev->pages[0].vout_max, 0x0201);
    write({});  // an empty write is no command at all
    dev->capability = PB_CAPABILITY_PEC;
    EXPECT_EQ(read(PMBUS_CAPABILITY, 1), (Bytes{PB_CAPABILITY_PEC}));
    // With two pages the valid indexes are 0 and 1.
    EXPECT_EQ(pmbus_page_config(dev, 2, 0), -1);
    EXPECT_EQ(log.take(), "pmbus_write_data: writing to read-only register 0x8b\n"
                          "pmbus_receive_byte: reading from write only register 0x03\n"
                          "pmbus_receive16: length mismatch. Expected 2 bytes, got 3 bytes\n"
                          "pmbus_receive_byte: PEC is enabled but not yet supported.\n"
                          "pmbus_page_config: index 2 is out of range\n");
}

TEST_F(PMBusTest, StatusLimitsAndClearFaults) {
    // Output voltage gets a warning limit of 0x180 below a fault limit of 0x200, so a reading
    // between them warns without a fault.
    PMBusPage& p = dev->pages[0];
    p.vout_ov_fault_limit = 0x200;
    p.vout_ov_warn_limit = 0x180;
    p.ot_fault_limit = 0xffff;
    p.ot_warn_limit = 50;
    p.read_temperature_1 = 60;
    // Limits this test does not study are set to the largest 16-bit value, which no reading can
    // exceed.
    p.iout_oc_warn_limit = p.iout_oc_fault_limit = 0xffff;
    p.vin_ov_warn_limit = p.pin_op_warn_limit = 0xffff;
    write({PMBUS_VOUT_MARGIN_HIGH, 0x90, 0x01});
    // With the output off, nothing is compared.
    write({PMBUS_OPERATION, 0x00});
    EXPECT_EQ(p.status_word, 0);
    EXPECT_EQ(p.read_vout, 0);
    write({PMBUS_OPERATION, PB_OP_ON});
    // Switching the output on makes the high margin value the reading. 0x190 lies above 0x180 but
    // below 0x200, hence only the warning bit, and 60 likewise passes only the temperature limit
    // of 50.
    EXPECT_EQ(p.read_vout, 0x190);
    EXPECT_EQ(p.status_vout, PB_STATUS_VOUT_OV_WARN);
    EXPECT_EQ(p.status_temperature, PB_STATUS_OT_WARN);
    EXPECT_EQ(p.status_word, PB_STATUS_VOUT | PB_STATUS_TEMPERATURE);
    // The status byte is the low half of the status word. The temperature bit lies there, while
    // the output voltage bit is in the high half and does not show.
    EXPECT_EQ(read(PMBUS_STATUS_BYTE, 1), (Bytes{PB_STATUS_TEMPERATURE}));

    // CLEAR_FAULTS from page 1 clears page 0 too, as a send-byte of the command alone or with a data byte.
    dev->pages[1].status_fans_3_4 = 7;
    write({PMBUS_PAGE, 1});
    write({PMBUS_CLEAR_FAULTS});
    EXPECT_EQ(dev->pages[1].status_fans_3_4, 0);
    EXPECT_EQ(p.status_word, PB_STATUS_VOUT | PB_STATUS_TEMPERATURE);
    dev->pages[1].status_fans_3_4 = 7;
    // The check after every write sets again what the readings still exceed.
    write({PMBUS_CLEAR_FAULTS, 0});
    EXPECT_EQ(p.status_word, PB_STATUS_VOUT | PB_STATUS_TEMPERATURE);
    // Both readings drop below their warning limits, 0x180 and 50, so the check after the next
    // clear finds nothing to set.
    p.read_vout = 0x100;
    p.read_temperature_1 = 40;
    write({PMBUS_CLEAR_FAULTS, 0});
    EXPECT_EQ(p.status_word, 0);
    EXPECT_EQ(p.status_vout, 0);
    EXPECT_EQ(dev->pages[1].status_fans_3_4, 0);
    write({PMBUS_STATUS_BYTE, 0x01});
    // Page 1 is still selected. The write replaces the low byte of its word, and its output is
    // off, so no limit check adds bits.
    EXPECT_EQ(dev->pages[1].status_word, 0x0001);
}

// Each limit alone: a reading just past it sets its own status bit and the summary bit of its byte, and nothing else.
TEST_F(PMBusTest, EachLimitSetsItsOwnStatusBit) {
    // Members are named by pointer, so one loop can set any reading and inspect any status byte.
    struct Case {
        const char* name;
        uint16_t PMBusPage::*reading;
        uint16_t value;
        uint16_t word;
        uint8_t PMBusPage::*status;
        uint8_t bit;
    };
    // Values lie one step past a limit, such as 0x901 against 0x900 or 0x1ff against 0x200. Fault
    // rows expect the warning bit as well, because a reading beyond the fault limit is also beyond
    // the warning limit.
    const Case cases[] = {
        {"vout over fault", &PMBusPage::read_vout, 0x901, PB_STATUS_VOUT, &PMBusPage::status_vout,
         PB_STATUS_VOUT_OV_FAULT | PB_STATUS_VOUT_OV_WARN},
        {"vout over warning", &PMBusPage::read_vout, 0x801, PB_STATUS_VOUT, &PMBusPage::status_vout,
         PB_STATUS_VOUT_OV_WARN},
        {"vout under warning", &PMBusPage::read_vout, 0x1ff, PB_STATUS_VOUT, &PMBusPage::status_vout,
         PB_STATUS_VOUT_UV_WARN},
        {"vout under fault", &PMBusPage::read_vout, 0xff, PB_STATUS_VOUT, &PMBusPage::status_vout,
         PB_STATUS_VOUT_UV_FAULT | PB_STATUS_VOUT_UV_WARN},
        {"vin over warning", &PMBusPage::read_vin, 0x801, PB_STATUS_INPUT, &PMBusPage::status_input,
         PB_STATUS_INPUT_VIN_OV_WARN},
        {"vin under warning", &PMBusPage::read_vin, 0x1ff, PB_STATUS_INPUT, &PMBusPage::status_input,
         PB_STATUS_INPUT_VIN_UV_WARN},
        {"iout over-current warning", &PMBusPage::read_iout, 0x801, PB_STATUS_IOUT_POUT, &PMBusPage::status_iout,
         PB_STATUS_IOUT_OC_WARN},
        {"iout over-current fault", &PMBusPage::read_iout, 0x901, PB_STATUS_IOUT_POUT, &PMBusPage::status_iout,
         PB_STATUS_IOUT_OC_FAULT | PB_STATUS_IOUT_OC_WARN},
        {"pin over-power warning", &PMBusPage::read_pin, 0x801, PB_STATUS_INPUT, &PMBusPage::status_input,
         PB_STATUS_INPUT_PIN_OP_WARN},
        {"over-temperature warning", &PMBusPage::read_temperature_1, 0x801, PB_STATUS_TEMPERATURE,
         &PMBusPage::status_temperature, PB_STATUS_OT_WARN},
        {"over-temperature fault", &PMBusPage::read_temperature_1, 0x901, PB_STATUS_TEMPERATURE,
         &PMBusPage::status_temperature, PB_STATUS_OT_FAULT | PB_STATUS_OT_WARN},
    };
    PMBusPage& p = dev->pages[0];
    for (const Case& c : cases) {
        // Starting from an empty page keeps status bits of the previous case from leaking into
        // this one.
        p = PMBusPage{};
        // The comparison skips a page whose output is off, so without this no case would set a
        // bit.
        p.operation = PB_OP_ON;
        p.vout_ov_fault_limit = p.iout_oc_fault_limit = p.ot_fault_limit = 0x900;
        p.vout_ov_warn_limit = p.vin_ov_warn_limit = p.iout_oc_warn_limit = p.pin_op_warn_limit = p.ot_warn_limit =
            0x800;
        p.vout_uv_warn_limit = p.vin_uv_warn_limit = 0x200;
        p.vout_uv_fault_limit = 0x100;
        // 0x400 lies between the under limits, 0x100 and 0x200, and the over limits, 0x800 and
        // 0x900, so the starting point raises nothing.
        p.read_vout = p.read_vin = p.read_iout = p.read_pin = p.read_temperature_1 = 0x400;
        pmbus_check_limits(dev);
        EXPECT_EQ(p.status_word, 0) << c.name;
        p.*c.reading = c.value;
        pmbus_check_limits(dev);
        EXPECT_EQ(p.status_word, c.word) << c.name;
        EXPECT_EQ(p.*c.status, c.bit) << c.name;
        // Joining the four status bytes catches a bit set in a byte that the case does not name.
        EXPECT_EQ(p.status_vout | p.status_input | p.status_iout | p.status_temperature, c.bit) << c.name;
    }
}

// A new command answers for itself, whatever the last one left unread.
TEST_F(PMBusTest, UnreadBytesDoNotAnswerTheNextCommand) {
    dev->pages[0].vout_max = 0x0201;
    dev->capability = 0x20;
    // Only the low byte of 0x0201 is taken, leaving 0x02 on the stack. The next command must
    // answer 0x20, not that leftover.
    EXPECT_EQ(read(PMBUS_VOUT_MAX, 1), (Bytes{0x01}));
    EXPECT_EQ(read(PMBUS_CAPABILITY, 1), (Bytes{0x20}));
}

TEST_F(PMBusTest, DataFormats) {
    // The direct format encodes x as (m * x + b) * 10^R, and decoding reverses the steps.
    const PMBusCoefficients c{.m = 4, .b = 10, .R = -1};
    EXPECT_EQ(pmbus_direct_encode(c, 100), 41);   // (400 + 10) / 10
    EXPECT_EQ(pmbus_direct_decode(c, 41), 100u);  // (4.1 * 10 - 10) / 4 = 100 (not more)
    // (1 * 1000 + 0) * 100 is 100000, which does not fit 16 bits; the result is truncated to
    // 34464.
    EXPECT_EQ(pmbus_direct_encode({.m = 1, .b = 0, .R = 2}, 1000), uint16_t(100000));
    // A zero slope cannot be divided by, so decoding answers 0.
    EXPECT_EQ(pmbus_direct_decode({.m = 0, .b = 0, .R = 0}, 5), 0u);
    // The linear format scales by a power of two: encoding divides by 2^exponent, so 0x100 with
    // exponent 4 gives 0x10, and a negative exponent multiplies.
    EXPECT_EQ(pmbus_linear_encode(0x100, 4), 0x10);
    EXPECT_EQ(pmbus_linear_encode(0x10, -4), 0x100);
    EXPECT_EQ(pmbus_linear_decode(0x10, 4), 0x100);
    EXPECT_EQ(pmbus_linear_decode(0x100, -4), 0x10);
}

TEST_F(PMBusTest, SavedStateRefusesAnotherPageCount) {
    write({PMBUS_PAGE, 1});
    const VMStateDescription* vmsd = &vmstate_pmbus_device;
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);
    // Moving the page away from the saved 1 makes the check after loading meaningful.
    dev->page = 0;
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(dev->page, 1);
    // address, mode, data_len, data_buf, then the page count.
    Bytes hostile = saved;
    // The offset adds one address byte, two four-byte fields and the data buffer. The device has
    // two pages, so a stream that claims 200 must be refused.
    hostile[1 + 4 + 4 + SMBUS_DATA_MAX_LEN] = 200;
    EXPECT_LT(load_bytes(hostile, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
}

}  // namespace
}  // namespace zova
