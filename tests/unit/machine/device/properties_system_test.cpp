// The structured property kinds: what each accepts, what it refuses and how it reads back.

#include "machine/device/properties_system.h"

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "base/zom/property.h"
#include "machine/device/device.h"

namespace zova {
namespace {

// Gives one device a field for each structured property kind and feeds text through the setters,
// checking the error, the stored field and the text that reads back. Each test starts with a fresh
// device, but values carry over within a test, and the checks use this to show that a refused
// value leaves the earlier one in place. Successful results of `parse` start with "=", which keeps
// a value that reads back apart from an error message.
struct Settings : Device {
    MACAddr mac;
    int32_t devfn = -1;
    PCIHostDeviceAddress host;
    ReservedRegion region;
    ZovaUUID uuid;
    uint32_t block_size = 0;
};

constexpr Property settings_properties[] = {
    PROPERTY_AS(Settings, mac, "mac", zdev_prop_macaddr),
    PROPERTY_AS(Settings, devfn, "addr", zdev_prop_pci_devfn, -1),
    PROPERTY_AS(Settings, host, "host", zdev_prop_pci_host_devaddr),
    PROPERTY_AS(Settings, region, "region", zdev_prop_reserved_region),
    PROPERTY_AS(Settings, uuid, "uuid", zdev_prop_uuid),
    PROPERTY_AS(Settings, block_size, "block-size", zdev_prop_blocksize),
};

void settings_class_init(DeviceClass* dc, void*) { device_class_set_props(dc, settings_properties); }

const TypeRegistration<Settings> settings_type{{
    .name = "test-settings",
    .parent = TYPE_DEVICE,
    .class_init = hook<settings_class_init>,
}};

class SystemPropertyTest : public testing::Test {
protected:
    SystemPropertyTest() : s(Ref<Settings>::adopt(zdev_new<Settings>("test-settings"))) {}

    /// The error message of parsing `text`, or "".
    std::string error_of(const char* name, const char* text) {
        LocalError err;
        // The return value is not needed: an empty message stands for success.
        object_property_parse(s.get(), name, text, err.out());
        return err.message();
    }

    /// The error message, or "=" and the text that the property reads back.
    std::string parse(const char* name, const char* text) {
        const std::string error = error_of(name, text);
        // Reads back only after a successful parse. A failing read ends the program through
        // error_abort, so it cannot pass for a refusal.
        return error.empty() ? "=" + object_property_get_str(s.get(), name, &error_abort).value_or("") : error;
    }

    Ref<Settings> s;
};

TEST_F(SystemPropertyTest, MacAddresses) {
    // Dashes are accepted as separators, but the address reads back with colons.
    EXPECT_EQ(parse("mac", "52-54-00-12-34-56"), "=52:54:00:12:34:56");
    EXPECT_EQ(s->mac.a[5], 0x56);
    // In turn: a last byte of one digit, one of three digits, five bytes instead of six, and a
    // digit that is not hexadecimal.
    for (const char* bad : {"52:54:00:12:34:5", "52:54:00:12:34:567", "52:54:00:12:34", "52:54:00:12:34:5g"}) {
        EXPECT_EQ(parse("mac", bad), std::string("Property 'test-settings.mac' doesn't take value '") + bad + "'");
    }
    EXPECT_EQ(s->mac.a[5], 0x56);
}

TEST_F(SystemPropertyTest, DeviceAndFunctionNumbers) {
    // Text is a hexadecimal slot with an optional function, stored as slot * 8 + function: "06"
    // gives 6 * 8 = 48 and "1f.7" gives 31 * 8 + 7 = 255. Hence "6.8" fails on the function, which
    // ends at 7, and "20.0" on the slot, which ends at 1f.
    const struct {
        const char* text;
        int32_t devfn;  ///< -1: refused.
    } cases[] = {{"06", 48},
                 {"06.0", 48},
                 {"1f.7", 255},
                 {"6.8", -1},
                 {"20.0", -1},
                 {"6x", -1},
                 {"", -1},
                 // Numbers beyond 32 bits are not cut down to a slot or function that fits.
                 {"100000006", -1},
                 {"06.100000001", -1}};
    for (const auto& c : cases) {
        // Starts each case from 3, which no accepted case yields, so a refused text that still
        // wrote to the field would show.
        s->devfn = 3;
        const std::string error = error_of("addr", c.text);
        if (c.devfn < 0) {
            EXPECT_EQ(error, std::string("Property 'test-settings.addr' doesn't take value '") + c.text + "'");
            EXPECT_EQ(s->devfn, 3);
        } else {
            EXPECT_EQ(error, "") << c.text;
            EXPECT_EQ(s->devfn, c.devfn) << c.text;
        }
    }

    // A number, as JSON gives it, is read once, as a number.
    ASSERT_TRUE(object_property_set_int(s.get(), "addr", 5, &error_abort));
    EXPECT_EQ(s->devfn, 5);
    ASSERT_TRUE(object_property_set_int(s.get(), "addr", 255, &error_abort));
    LocalError err;
    // One above 255, the highest slot and function together. The lower bound in the message, -1,
    // is the property's default.
    EXPECT_FALSE(object_property_set_int(s.get(), "addr", 256, err.out()));
    EXPECT_STREQ(err.message(), "Parameter 'addr' expects a value between -1 and 255");
    EXPECT_EQ(s->devfn, 255);
}

TEST_F(SystemPropertyTest, HostAddressesAndRegions) {
    // The address of a device that was never given one reads as this text, yet the same text is
    // refused as input: slot ff and function f are out of range.
    EXPECT_EQ(parse("host", "ffff:ff:ff.f"), "Property 'test-settings.host' doesn't take value 'ffff:ff:ff.f'");
    EXPECT_EQ(object_property_get_str(s.get(), "host", &error_abort), "ffff:ff:ff.f");
    // A missing domain means 0, and short fields read back padded with zeros.
    EXPECT_EQ(parse("host", "04:10.0"), "=0000:04:10.0");
    EXPECT_EQ(parse("host", "1:04:1f.7"), "=0001:04:1f.7");
    for (const char* bad : {"04:20.0", "04:10.8", "10000:00:00.0", "04:10.0x", "04.0", ":04:10.0"}) {
        EXPECT_NE(parse("host", bad).find("doesn't take value"), std::string::npos) << bad;
    }

    EXPECT_EQ(parse("region", "0xFEE00000:0xFEEFFFFF:0"), "=0xfee00000:0xfeefffff:0");
    EXPECT_EQ(parse("region", "0x1-0x2:0"), "reserved region fields must be separated with ':'");
    EXPECT_EQ(parse("region", "x:0x2:0"), "start address of 'region' must be a hexadecimal integer");
    EXPECT_EQ(parse("region", "0x1:y:0"), "end address of 'region' must be a hexadecimal integer");
    EXPECT_EQ(parse("region", "0x1:0x2:x"), "type of 'region' must be a non-negative decimal integer");
    // Still the end from the accepted region. The last refused text had a valid end, 0x2, and
    // failed only at its type, so nothing is stored until all three fields are good.
    EXPECT_EQ(s->region.high, 0xfeefffffu);
}

TEST_F(SystemPropertyTest, UuidsAndBlockSizes) {
    // 36 characters of UUID and the "=" in front.
    EXPECT_EQ(parse("uuid", "auto").size(), 37u);
    EXPECT_FALSE(zova_uuid_is_zero(s->uuid));
    EXPECT_EQ(parse("uuid", "12345678-9abc-def0-1234-56789ABCDEF0"), "=12345678-9abc-def0-1234-56789abcdef0");
    EXPECT_NE(parse("uuid", "1234").find("doesn't take value"), std::string::npos);

    EXPECT_EQ(error_of("block-size", "4096"), "");
    EXPECT_EQ(s->block_size, 4096u);
    // Zero is accepted although it lies below the minimum of 512.
    EXPECT_EQ(error_of("block-size", "0"), "");
    EXPECT_EQ(parse("block-size", "256"),
              "Property .block-size doesn't take value 256 (minimum: 512, maximum: 2097152)");
    EXPECT_EQ(parse("block-size", "4194304"),
              "Property .block-size doesn't take value 4194304 (minimum: 512, maximum: 2097152)");
    // 1536 is 3 * 512: within the bounds, so only the power of 2 check can refuse it.
    EXPECT_EQ(parse("block-size", "1536"), "Property .block-size doesn't take value '1536', it's not a power of 2");
    // The 0 stored before the three refusals.
    EXPECT_EQ(s->block_size, 0u);
}

}  // namespace
}  // namespace zova
