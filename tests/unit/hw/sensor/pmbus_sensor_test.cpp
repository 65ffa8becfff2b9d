// PMBus parts on the device base: the ADM1272 hot-swap controller, the multiphase regulators, the MAX31785 fan
// controller and the MAX34451 voltage and current monitor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/i2c/pmbus_device.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;
// Every part sits at this one bus address, so a test that creates several parts must unparent the
// old one before it creates the next.
constexpr uint8_t ADDR = 0x44;

// Each test calls create first, since all the other helpers go through the bus address or through
// dev. Registers are then checked from two sides: over the bus, as a guest sees them, and through
// properties or the pages array, as the rest of the machine sees them.
class PMBusSensorTest : public I2cBusTest {
protected:
    // Null until create runs, and stale after object_unparent until the next create replaces it.
    PMBusDevice* dev = nullptr;
    LogCapture log;

    // Capture starts before a part exists, so messages gather from the beginning. A test therefore
    // calls log.take() to drop earlier text just before the accesses whose messages it compares in
    // full.
    PMBusSensorTest() { log.start(LOGMASK_GUEST_ERRORS); }

    // The cold reset loads the default readings and registers that the tests expect, so it has to
    // come before the first access.
    void create(const char* type) {
        dev = PMBUS_DEVICE(i2c_slave_create_simple(bus, type, ADDR));
        device_cold_reset(dev);
    }

    // The first byte is the command code and the rest is its data, low byte first: {0xd8, 0x55,
    // 0x00} stores 0x0055.
    void write(const Bytes& bytes) { i2c_write_bytes(ADDR, bytes); }
    // The count may exceed what a register sends, which lets a test see what follows its last
    // byte. A command the part does not answer reads as 0xff.
    Bytes read(uint8_t command, int count) { return i2c_command_read(ADDR, command, size_t(count)); }
    // With error_abort a misspelt or missing property ends the run at once, so tests that expect
    // absence use object_property_find instead.
    uint64_t prop(const char* name) { return object_property_get_uint(dev, name, &error_abort); }
    void set_prop(const char* name, uint64_t value) { object_property_set_uint(dev, name, value, &error_abort); }
};

TEST_F(PMBusSensorTest, Adm1272ReadingsInDirectFormat) {
    create("adm1272");
    EXPECT_EQ(read(PMBUS_READ_VIN, 2), (Bytes{0xe7, 0x01}));  // 487
    // A register count stands for about 24.6 property units, and fractions are dropped both ways:
    // 12000 is stored as 487, and 487 reads back as 11989.
    EXPECT_EQ(prop("vin"), 11989u);
    EXPECT_EQ(read(PMBUS_READ_IOUT, 2), (Bytes{0xef, 0x09}));  // 2543
    EXPECT_EQ(read(PMBUS_READ_PIN, 2), (Bytes{0xb4, 0x03}));   // 948
    // A block read: the leading 10 is the length, and the ten characters follow it, which makes
    // eleven bytes.
    EXPECT_EQ(read(PMBUS_MFR_MODEL, 11), (Bytes{10, 'A', 'D', 'M', '1', '2', '7', '2', '-', 'A', '1'}));
    EXPECT_EQ(read(PMBUS_REVISION, 1), (Bytes{0x22}));
    EXPECT_EQ(read(PMBUS_CAPABILITY, 1), (Bytes{0x30}));
    set_prop("vin", 12000);
    EXPECT_EQ(dev->pages[0].read_vin, 487);
    // The reset leaves the fault limits at 0, so the first check reports both faults.
    EXPECT_EQ(dev->pages[0].status_word, 0xc000);
    // The two top bits of the status word summarise these registers: 0x8000 stands for the output
    // voltage status and 0x4000 for the output current status.
    EXPECT_EQ(dev->pages[0].status_vout, 0x80);
    EXPECT_EQ(dev->pages[0].status_iout, 0x80);

    // The peak follows a reading upward only.
    set_prop("vout", 20000);  // 812
    EXPECT_EQ(read(0xd2, 2), (Bytes{0x2c, 0x03}));
    set_prop("vout", 10000);
    // The new reading is about 406 counts, below the peak of 812, so the peak stays.
    EXPECT_EQ(read(0xd2, 2), (Bytes{0x2c, 0x03}));
    // Storing into the field goes around the property setter, so nothing has compared this reading
    // with the peak yet. The bus accesses that follow must bring the peak up to 0x1000.
    dev->pages[0].read_vout = 0x1000;
    write({0xf6, 0x10, 0x00});
    EXPECT_TRUE(dev->pages[0].status_vout & 0x40);
    EXPECT_EQ(read(0xd2, 2), (Bytes{0x00, 0x10}));
    EXPECT_EQ(read(0xf6, 2), (Bytes{0x10, 0x00}));
}

TEST_F(PMBusSensorTest, Adm1272ManufacturerRegistersAndPowerCycle) {
    create("adm1272");
    EXPECT_EQ(read(0xd4, 2), (Bytes{0x35, 0x3f}));
    EXPECT_EQ(read(0xcc, 1), (Bytes{100}));
    EXPECT_EQ(read(0xf3, 2), (Bytes{0xff, 0xff}));
    EXPECT_EQ(read(0xf4, 2), (Bytes{0x00, 0x00}));
    EXPECT_EQ(read(0xdc, 8), Bytes(8, 0));
    // These values all differ from the defaults read above, so the restore below cannot pass by
    // accident.
    write({0xd4, 0x01, 0x02});
    write({0xcc, 7});
    write({0xd8, 0x55, 0x00});
    dev->pages[0].vout_mode = 0;
    EXPECT_EQ(read(0xd4, 2), (Bytes{0x01, 0x02}));
    // Writing 0xd9 acts as a command: it brings back the defaults, including vout_mode, which was
    // changed behind the bus.
    write({0xd9, 0});
    EXPECT_EQ(read(0xd4, 2), (Bytes{0x35, 0x3f}));
    EXPECT_EQ(read(0xcc, 1), (Bytes{100}));
    EXPECT_EQ(read(0xd8, 2), (Bytes{0x08, 0x00}));
    EXPECT_EQ(dev->pages[0].vout_mode, 0x40);
    log.take();
    EXPECT_EQ(read(0xe0, 1), (Bytes{0xff}));
    write({0xe1, 1});
    EXPECT_EQ(log.take(), "adm1272_read_byte: reading from unsupported register: 0xe0\n"
                          "adm1272_write_data: writing to unsupported register: 0xe1\n");
    // A bad property value leaves the register alone.
    LocalError err;
    // 70000 is above 65535, the largest sixteen-bit value. The error goes to a local object
    // because error_abort would end the run here.
    EXPECT_FALSE(object_property_set_uint(dev, "iout", 70000, err.out()));
    EXPECT_EQ(dev->pages[0].read_iout, 2543);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    write({0xd5, 0x12, 0x34});
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // The trailing zero tells the loader that no subsection follows the device's fields.
    saved.push_back(0);
    // The reset clears 0xd5 first, so 0x12, 0x34 can only come back from the loaded state.
    device_cold_reset(dev);
    EXPECT_EQ(read(0xd5, 2), (Bytes{0, 0}));
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(read(0xd5, 2), (Bytes{0x12, 0x34}));
}

TEST_F(PMBusSensorTest, RegulatorPagesAndProperties) {
    create("isl69260");
    EXPECT_EQ(prop("vin[0]"), 1100u);
    EXPECT_EQ(prop("vout[1]"), 1000u);
    EXPECT_EQ(prop("temp2[0]"), 25u);
    // The property set mirrors the pages: vin and temp2 exist for page 0 alone, while temp3 exists
    // for page 1 too.
    EXPECT_EQ(object_property_find(dev, "vin[1]"), nullptr);
    EXPECT_EQ(object_property_find(dev, "temp2[1]"), nullptr);
    EXPECT_NE(object_property_find(dev, "temp3[1]"), nullptr);
    set_prop("vout[1]", 1234);
    EXPECT_EQ(dev->pages[1].read_vout, 1234);
    EXPECT_EQ(read(PMBUS_VOUT_COMMAND, 2), (Bytes{0x84, 0x03}));  // 900
    write({PMBUS_PAGE, 1});
    EXPECT_EQ(read(PMBUS_READ_VOUT, 2), (Bytes{0xd2, 0x04}));
    log.take();
    // Page 1 is still selected and has no input voltage, so a standard command is reported as
    // unsupported there.
    EXPECT_EQ(read(PMBUS_READ_VIN, 1), (Bytes{0xff}));
    EXPECT_EQ(read(0xad, 1), (Bytes{0xff}));
    write({0xd0, 1});
    EXPECT_EQ(log.take(), "isl_pmbus_vr_read_byte: reading from unsupported register: 0x88\n"
                          "isl_pmbus_vr_read_byte: reading from unsupported register: 0xad\n"
                          "isl_pmbus_vr_write_data: write to unsupported register: 0xd0\n");
}

TEST_F(PMBusSensorTest, RegulatorVariants) {
    create("isl69259");
    // The register sends six bytes, and the seventh read finds nothing left and gives 0xff. The
    // isl69260 does not answer this command at all.
    EXPECT_EQ(read(0xad, 7), (Bytes{0x04, 0x00, 0x81, 0xd2, 0x49, 0x3c, 0xff}));
    EXPECT_EQ(dev->num_pages, 2);
    object_unparent(dev);

    create("raa228000");
    EXPECT_EQ(dev->num_pages, 1);
    EXPECT_EQ(prop("vin[0]"), 0u);
    EXPECT_EQ(prop("temp3[0]"), 0u);
    EXPECT_EQ(object_property_find(dev, "vout[1]"), nullptr);
    EXPECT_EQ(read(PMBUS_VOUT_MAX, 2), (Bytes{0xfc, 0x08}));  // 2300
    object_unparent(dev);

    create("raa229004");
    EXPECT_EQ(prop("iin[1]"), 40u);
    EXPECT_EQ(read(PMBUS_CAPABILITY, 1), (Bytes{0x40}));
}

TEST_F(PMBusSensorTest, Max34451ChannelsByPage) {
    create("max34451");
    EXPECT_EQ(dev->num_pages, 21);
    write({PMBUS_PAGE, 3});
    // Each page keeps its own copy: 0x1234 goes to page 3, and page 4 still reads zero.
    write({0x5e, 0x34, 0x12});
    EXPECT_EQ(read(0x5e, 2), (Bytes{0x34, 0x12}));
    write({PMBUS_PAGE, 4});
    EXPECT_EQ(read(0x5e, 2), (Bytes{0x00, 0x00}));
    // ton_delay has 12 entries: page 14 answers nothing, silently.
    log.take();
    write({PMBUS_PAGE, 14});
    write({0x60, 0x01, 0x00});
    EXPECT_EQ(read(0x60, 1), (Bytes{0xff}));
    EXPECT_EQ(read(0x62, 2), (Bytes{0xff, 0xff}));  // nor is it there for ton_max_fault_limit
    EXPECT_EQ(log.take(), "");
    write({PMBUS_PAGE, 3});
    EXPECT_EQ(read(0x62, 2), (Bytes{0xff, 0xff}));
    EXPECT_EQ(read(0xe4, 2), (Bytes{0x20, 0x00}));
    EXPECT_EQ(read(PMBUS_MFR_LOCATION, 8), (Bytes{0x30, 0x31, 0x30, 0x31, 0x30, 0x31, 0x30, 0x31}));
    EXPECT_EQ(read(PMBUS_MFR_ID, 2), (Bytes{0x4d, 0x4d}));  // an empty stack asks again
    EXPECT_EQ(read(0xda, 4), (Bytes{0, 0, 0, 0}));

    // The all-channel status answers only with every page selected.
    EXPECT_EQ(read(0xe0, 1), (Bytes{0xff}));
    write({PMBUS_PAGE, 0xff});
    EXPECT_EQ(read(0xe0, 2), (Bytes{0x01, 0x00}));

    // Temperature peaks: entry 0 from any power page, the page's own from a temperature page.
    object_property_set_uint(dev, "temperature[2]", 3000, &error_abort);
    object_property_set_uint(dev, "temperature[0]", 2600, &error_abort);
    write({PMBUS_PAGE, 2});
    EXPECT_EQ(read(0xd6, 2), (Bytes{0x28, 0x0a}));  // 2600
    // Pages from 16 up are the temperature pages, so page 18 shows sensor 2, while page 2 above
    // fell back to sensor 0.
    write({PMBUS_PAGE, 18});
    EXPECT_EQ(read(0xd6, 2), (Bytes{0xb8, 0x0b}));  // 3000
    EXPECT_EQ(read(PMBUS_READ_TEMPERATURE_1, 2), (Bytes{0xb8, 0x0b}));
}

TEST_F(PMBusSensorTest, Max34451PeaksAndReadOnlyRegisters) {
    create("max34451");
    set_prop("vout[5]", 1200);
    set_prop("vout[5]", 1100);
    // A reading of zero does not count as a minimum. If it did, the minimum would drop from 1100
    // to 0 whenever an output is off.
    set_prop("vout[5]", 0);
    write({PMBUS_PAGE, 5});
    EXPECT_EQ(read(0xd4, 2), (Bytes{0xb0, 0x04}));  // peak 1200
    EXPECT_EQ(read(0xd7, 2), (Bytes{0x4c, 0x04}));  // minimum 1100
    EXPECT_EQ(read(PMBUS_READ_VOUT, 2), (Bytes{0, 0}));

    log.take();
    write({PMBUS_PAGE, 4});
    // Writing a read-only register logs a message and also raises the communication error in the
    // selected page's status, leaving page 3 untouched.
    write({0xe2, 1, 0});
    EXPECT_TRUE(dev->pages[4].status_word & PB_STATUS_CML);
    EXPECT_EQ(dev->pages[4].status_cml, 0x40);
    EXPECT_EQ(dev->pages[3].status_cml, 0);
    // This write is accepted without a message, which is why the expected log goes from 0xe2
    // straight to 0xc5.
    write({0xee, 0});
    write({0xc5, 0});
    EXPECT_EQ(read(0xef, 1), (Bytes{0xff}));
    EXPECT_EQ(log.take(), "max34451_write_data: writing to read-only register 0xe2\n"
                          "max34451_write_data: writing to unsupported register: 0xc5\n"
                          "max34451_read_byte: reading from unsupported register: 0xef\n");

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    write({0xd9, 1, 2, 3, 4});
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);
    // Zeroes overwrite the value in place of a reset, so the bytes read at the end must come from
    // the load.
    write({0xd9, 0, 0, 0, 0});
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(read(0xd9, 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(PMBusSensorTest, Max31785Fans) {
    create("max31785");
    EXPECT_EQ(dev->num_pages, 23);
    write({PMBUS_PAGE, 2});
    write({PMBUS_FAN_COMMAND_1, 0x00, 0x10});
    // The speed follows the command at three times its value: 0x1000 gives 0x3000.
    EXPECT_EQ(read(PMBUS_READ_FAN_SPEED_1, 2), (Bytes{0x00, 0x30}));
    EXPECT_EQ(read(PMBUS_FAN_CONFIG_1_2, 1), (Bytes{0x80}));
    dev->pages[2].status_fans_1_2 = 0x42;
    // The status goes out as a sixteen-bit word, so a zero byte follows 0x42.
    EXPECT_EQ(read(PMBUS_STATUS_FANS_1_2, 2), (Bytes{0x42, 0x00}));
    write({0xf9, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(read(0xf9, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(read(PMBUS_MFR_REVISION, 2), (Bytes{0x30, 0x30}));

    write({PMBUS_PAGE, 7});
    // Page 7 lies past the fan pages, so the command is dropped and the speed register does not
    // answer.
    write({PMBUS_FAN_COMMAND_1, 0x00, 0x10});
    EXPECT_EQ(dev->pages[7].fan_command_1, 0);
    EXPECT_EQ(read(PMBUS_READ_FAN_SPEED_1, 1), (Bytes{0xff}));
    write({0xd6, 0x21, 0x00});
    EXPECT_EQ(read(0xd6, 2), (Bytes{0x21, 0x00}));
    // Without OPERATION on, no limit is checked however hot it runs.
    dev->pages[7].read_temperature_1 = 0xffff;
    write({0xd9, 1});
    EXPECT_EQ(dev->pages[7].status_word, 0);
    // Every page selected: a per-page register answers nothing.
    write({PMBUS_PAGE, 0xff});
    // Register 0xd1 answers on every single page, but with all pages selected there is no one
    // value to send.
    EXPECT_EQ(read(0xd1, 1), (Bytes{0xff}));
    log.take();
    write({PMBUS_PAGE, 0});
    // The message carries the name of the shared PMBus base, which refuses this write itself,
    // whereas the unknown 0xf2 is reported by the part.
    write({PMBUS_READ_FAN_SPEED_1, 1, 0});
    EXPECT_EQ(read(0xf2, 1), (Bytes{0xff}));
    EXPECT_EQ(log.take(), "pmbus_write_data: writing to read-only register 0x90\n"
                          "max31785_read_byte: reading from unsupported register: 0xf2\n");
}

// Each manufacturer register a part keeps for each page: written and read back at its width on a page it answers
// on, and silent (a write dropped, a read answering nothing) on a page it does not.
struct PageRegisterCase {
    const char* type;
    uint8_t code;
    uint8_t on_page;
    int off_page;        // -1: the register answers on every page
    int bytes;           // written, and read back
    int read_bytes = 0;  // where a read sends more than a write takes: the written bytes, then zeroes
};

// Many rows take the last page that answers and the first that does not, such as 5 and 6 for fan
// registers or 11 and 12 on the max34451, to catch a bound that is off by one.
constexpr PageRegisterCase page_register_cases[] = {
    {"max31785", 0xd1, 0, -1, 2},  {"max31785", 0xd4, 17, 0, 2},     {"max31785", 0xd6, 6, 0, 2},
    {"max31785", 0xd7, 22, 16, 2}, {"max31785", 0xd9, 0, -1, 1},     {"max31785", 0xdd, 22, -1, 4},
    {"max31785", 0xf0, 16, 17, 2}, {"max31785", 0xf1, 5, 6, 2},      {"max31785", 0xf5, 0, 6, 2},
    {"max31785", 0xf6, 0, 6, 2},   {"max31785", 0xf7, 0, 6, 2},      {"max31785", 0xf8, 0, 6, 2},
    {"max31785", 0xf9, 5, 6, 8},   {"max34451", 0x5e, 15, 16, 2},    {"max34451", 0x5f, 0, 16, 2},
    {"max34451", 0x60, 11, 12, 2}, {"max34451", 0x62, 0, 12, 2},     {"max34451", 0x64, 0, 12, 2},
    {"max34451", 0xd2, 11, 12, 4}, {"max34451", 0xd4, 15, 16, 2},    {"max34451", 0xd5, 0, 16, 2},
    {"max34451", 0xd7, 0, 16, 2},  {"max34451", 0xd9, 15, 16, 4},    {"max34451", 0xdf, 0, 12, 2},
    {"max34451", 0xe4, 0, 16, 2},  {"max34451", 0xe6, 0, 12, 2},     {"max34451", 0xe7, 0, 12, 4},
    {"max34451", 0xe8, 11, 12, 4}, {"max34451", 0xf0, 20, 15, 2, 4},
};

TEST_F(PMBusSensorTest, PageRegistersByWidthAndPage) {
    for (const PageRegisterCase& c : page_register_cases) {
        SCOPED_TRACE(std::string(c.type) + " register " + std::to_string(c.code));
        create(c.type);
        Bytes value;
        for (int i = 0; i < c.bytes; i++) {
            // The bytes run 0x11, 0x22 and so on up to 0x88 for eight, so a swapped or missing
            // byte shows, and none equals the 0xff of a silent page.
            value.push_back(uint8_t(0x11 * (i + 1)));
        }
        Bytes command{c.code};
        command.insert(command.end(), value.begin(), value.end());
        Bytes expected = value;
        // For the max34451's 0xf0, two bytes are written and four read, so the expected value
        // becomes 0x11, 0x22, 0, 0.
        expected.resize(size_t(c.read_bytes ? c.read_bytes : c.bytes), 0);

        log.take();
        write({PMBUS_PAGE, c.on_page});
        write(command);
        EXPECT_EQ(read(c.code, int(expected.size())), expected);
        if (c.off_page >= 0) {
            write({PMBUS_PAGE, uint8_t(c.off_page)});
            write(command);
            EXPECT_EQ(read(c.code, 1), (Bytes{0xff}));
        }
        // A register missing on the selected page is no guest error, so neither the dropped write
        // nor the empty read may log.
        EXPECT_EQ(log.take(), "");
        object_unparent(dev);
    }
}

// The temperature peak is written on a temperature page, and read off them as the first sensor's.
TEST_F(PMBusSensorTest, Max34451TemperaturePeakOffItsPages) {
    create("max34451");
    write({PMBUS_PAGE, 16});
    write({0xd6, 0x34, 0x12});
    write({PMBUS_PAGE, 17});
    write({0xd6, 0x78, 0x56});
    EXPECT_EQ(read(0xd6, 2), (Bytes{0x78, 0x56}));
    write({PMBUS_PAGE, 3});
    // This write is dropped: the read that follows gives page 16's 0x1234, not 0xabcd.
    write({0xd6, 0xcd, 0xab});
    EXPECT_EQ(read(0xd6, 2), (Bytes{0x34, 0x12}));
    // The average current is read-only, and answers on the power pages alone.
    EXPECT_EQ(read(0xe2, 2), (Bytes{0, 0}));
    write({PMBUS_PAGE, 16});
    EXPECT_EQ(read(0xe2, 1), (Bytes{0xff}));
}

// Location, date and serial number start as "01010101" on both Maxim parts, take a write of eight bytes on any
// page, and come back from a saved state.
TEST_F(PMBusSensorTest, MaximManufacturerStrings) {
    const Bytes ascii_01{'0', '1', '0', '1', '0', '1', '0', '1'};
    for (const char* type : {"max31785", "max34451"}) {
        SCOPED_TRACE(type);
        create(type);
        write({PMBUS_PAGE, 3});
        for (uint8_t code : {PMBUS_MFR_LOCATION, PMBUS_MFR_DATE, PMBUS_MFR_SERIAL}) {
            EXPECT_EQ(read(code, 8), ascii_01);
            // The code is sent twice, first as the command and then as the first data byte, so
            // each register holds different content and a mix-up between them would show.
            write({code, code, 2, 3, 4, 5, 6, 7, 8});
        }
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        saved.push_back(0);
        // The reset brings the default strings back, which the next read confirms before the load
        // replaces them.
        device_cold_reset(dev);
        EXPECT_EQ(read(PMBUS_MFR_DATE, 8), ascii_01);
        ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
        for (uint8_t code : {PMBUS_MFR_LOCATION, PMBUS_MFR_DATE, PMBUS_MFR_SERIAL}) {
            EXPECT_EQ(read(code, 8), (Bytes{code, 2, 3, 4, 5, 6, 7, 8}));
        }
        EXPECT_EQ(log.take(), "");
        object_unparent(dev);
    }
}

}  // namespace
}  // namespace zova
