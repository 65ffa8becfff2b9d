// The virtio transport of the 9P server behind virtio-mmio: its configuration space, a request and its reply
// through the queue, and the requests that break the device.

#include <gtest/gtest.h>

#include <cstring>

#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/zom/object.h"
#include "host/fsdev/fsdev.h"
#include "hw/9pfs/9p.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova::test {
namespace {

// Drives the 9P device as a guest would, through mmio registers and a queue in guest memory. A
// test calls make() to build and start the device, then send() to place a message at REQUEST and
// offer it with a reply buffer at REPLY. Results are read back from the used ring, the reply bytes
// and the status register, where the needs-reset bit shows that the device gave up on the queue.
constexpr uint64_t REQUEST = 0x40000, REPLY = 0x50000;

class Virtio9pTest : public MmioDriver {
protected:
    void make(const char* tag) {
        LocalError err;
        const UniqueOpts opts(
            zova_opts_parse_text(zova_find_opts_group("fsdev", &error_abort), "synth,id=v9", true, &error_abort));
        // The backend outlives the device, and make() runs more than once in a process, so it is
        // added only the first time.
        if (!zova_fsdev_find("v9")) {
            ASSERT_EQ(zova_fsdev_add(opts.get(), &error_abort), 0);
        }
        VirtioBus* bus = make_transport();
        Device* dev = zdev_new("virtio-9p-device");
        object_property_parse(dev, "fsdev", "v9", &error_abort);
        object_property_parse(dev, "mount_tag", tag, &error_abort);
        ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
        device_cold_reset(transport_);
        // Bit 0 is the mount tag feature, accepted along with version 1; the one queue has 128
        // entries.
        bring_up((uint64_t(1) << VIRTIO_F_VERSION_1) | 1, {128});
    }

    /// Sends `message` in one element with `reply_space` bytes for the reply, and runs the queue.
    void send(const std::string& message, uint32_t reply_space, uint16_t head = 0) {
        ram_.put_bytes(REQUEST, message);
        // The readable part has to precede the writable one in a chain, so the reply descriptor
        // comes second.
        desc(0, head, REQUEST, uint32_t(message.size()), VRING_DESC_F_NEXT, uint16_t(head + 1));
        desc(0, head + 1, REPLY, reply_space, VRING_DESC_F_WRITE);
        offer(0, head);
    }

    static std::string tversion(uint32_t msize) {
        // Room for the size, type and tag (4 + 1 + 2 bytes), filled in last because the size
        // counts the whole message, itself included: 21 bytes here.
        std::string m(7, '\0');
        const char version[] = "9P2000.L";
        m += std::string(reinterpret_cast<const char*>(&msize), 4);
        // The length is given explicitly, since the second byte is a NUL that would otherwise end
        // the string.
        m += std::string("\x08\x00", 2) + version;
        const uint32_t size = uint32_t(m.size());
        memcpy(m.data(), &size, 4);
        m[4] = char(P9_TVERSION);
        m[5] = 0x34;
        m[6] = 0x12;
        return m;
    }
};

TEST_F(Virtio9pTest, ConfigurationHoldsTheTagAndRequestsAreServed) {
    make("hello");
    // The configuration space starts at 0x100 with a 16-bit length; the tag follows at 0x102.
    EXPECT_EQ(rd(0x100, MO_16), 5u);
    std::string tag;
    for (int i = 0; i < 5; i++) {
        tag += char(rd(0x102 + i, MO_8));
    }
    EXPECT_EQ(tag, "hello");
    // Selects the low 32 feature bits, which the next read returns.
    wr(0x014, 0);
    EXPECT_TRUE(rd(0x010) & 1);  // the mount tag feature

    send(tversion(8192), 4096);
    ASSERT_EQ(used_idx(0), 1);
    const std::string reply = ram_.bytes(REPLY, last_used_len(0));
    ASSERT_EQ(reply.size(), 7u + 4 + 2 + 8);
    EXPECT_EQ(uint8_t(reply[4]), P9_RVERSION);
    // The tag 0x1234 comes back as sent, low byte first.
    EXPECT_EQ(reply.substr(5, 2), "\x34\x12");
    EXPECT_EQ(reply.substr(13), "9P2000.L");
    EXPECT_FALSE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET);
}

TEST_F(Virtio9pTest, MalformedRequestsBreakTheDevice) {
    struct Case {
        std::string message;
        uint32_t reply_space;
    };
    // The first message claims 7 bytes but carries 5, too few for a header. The second is well
    // formed, but 6 bytes cannot hold even the header of its reply.
    for (const Case& c : {Case{std::string("\x07\0\0\0\x64", 5), 4096}, Case{tversion(8192), 6}}) {
        make("t");
        send(c.message, c.reply_space);
        EXPECT_TRUE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET);
        // The broken request is not handed back to the guest.
        EXPECT_EQ(used_idx(0), 0);
        // The next round builds a new device, as this one stays broken until reset.
        drop_transport();
    }
}

TEST_F(Virtio9pTest, LongTagsAreRefused) {
    const UniqueOpts opts(
        zova_opts_parse_text(zova_find_opts_group("fsdev", &error_abort), "synth,id=v9long", true, &error_abort));
    ASSERT_EQ(zova_fsdev_add(opts.get(), &error_abort), 0);
    VirtioBus* bus = make_transport();
    Device* dev = zdev_new("virtio-9p-device");
    object_property_parse(dev, "fsdev", "v9long", &error_abort);
    object_property_parse(dev, "mount_tag", std::string(32, 'x').c_str(), &error_abort);
    LocalError err;
    // The failure is expected, so the error is collected here; error_abort would end the process.
    EXPECT_FALSE(zdev_realize_and_unref(dev, bus, err.out()));
    EXPECT_STREQ(err.message(),
                 ("mount tag '" + std::string(32, 'x') + "' (32 bytes) is longer than maximum (31 bytes)").c_str());
}

}  // namespace
}  // namespace zova::test
