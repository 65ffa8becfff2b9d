// virtio-crypto behind the MMIO transport, over a built-in back end whose largest request is made small: the
// configuration space carries the back end's capabilities, and the asymmetric lengths a request announces are
// held to that bound before anything is allocated for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/crypto/cryptodev.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint32_t QSIZE = 16;
constexpr uint32_t DATAQ = 0, CTRLQ = 1;
constexpr uint64_t OUT = 0x40000, IN = 0x41000;
constexpr uint64_t V1 = uint64_t(1) << VIRTIO_F_VERSION_1;
constexpr uint32_t AKCIPHER_ENCRYPT = 0x04 << 8 | 0x02;
constexpr uint64_t LARGEST_REQUEST = 64;

class VirtioCryptoTest : public test::MmioDriver {
protected:
    VirtioCryptoTest() {
        backend_ = object_new(TYPE_CRYPTODEV_BACKEND_BUILTIN);
        object_property_add_child(object_get_objects_root(), "virtio-crypto-test-backend", backend_);
        object_unref(backend_);
        EXPECT_TRUE(user_creatable_complete(backend_, &error_abort));
        // The device takes its bounds from the back end when it is made.
        CRYPTODEV_BACKEND(backend_)->conf.max_size = LARGEST_REQUEST;
        VirtioBus* bus = make_transport();
        Device* dev = zdev_new("virtio-crypto-device");
        object_property_set_link(dev, "cryptodev", backend_, &error_abort);
        EXPECT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
        device_cold_reset(transport_);
        bring_up(V1, {QSIZE, QSIZE});
    }
    ~VirtioCryptoTest() override {
        drop_transport();
        object_unparent(backend_);
    }

    /// An AES-128-CBC session on data queue 0, made on the control queue: its id and status.
    std::pair<uint64_t, uint32_t> create_session() {
        uint8_t hdr[72] = {};
        const uint32_t fields[][2] = {{0, VIRTIO_CRYPTO_CIPHER_CREATE_SESSION}, {4, VIRTIO_CRYPTO_CIPHER_AES_CBC},
                                      {16, VIRTIO_CRYPTO_CIPHER_AES_CBC},       {20, 16},
                                      {24, VIRTIO_CRYPTO_OP_ENCRYPT},           {64, VIRTIO_CRYPTO_SYM_OP_CIPHER}};
        for (const auto& [offset, value] : fields) {
            std::memcpy(hdr + offset, &value, 4);
        }
        std::memcpy(ram_.data() + OUT, hdr, sizeof hdr);
        std::memset(ram_.data() + OUT + sizeof hdr, 0x42, 16);
        std::memset(ram_.data() + IN, 0xee, 16);
        desc(CTRLQ, 0, OUT, uint32_t(sizeof hdr) + 16, VRING_DESC_F_NEXT, 1);
        desc(CTRLQ, 1, IN, 16, VRING_DESC_F_WRITE);
        const uint16_t before = used_idx(CTRLQ);
        offer(CTRLQ, 0);
        EXPECT_EQ(used_idx(CTRLQ), uint16_t(before + 1));
        return {ram_.get<uint64_t>(IN), ram_.get<uint32_t>(IN + 8)};
    }
    /// A reset and the queues again.
    void reset_and_bring_up() {
        wr(0x070, 0);
        std::memset(ram_.data() + ring(0), 0, ring(2) - ring(0));
        bring_up(V1, {QSIZE, QSIZE});
    }

    Object* backend_ = nullptr;
};

// The capabilities in the configuration space are those of the back end when the device was made.
TEST_F(VirtioCryptoTest, TheConfigurationSpaceCarriesTheBackEndsCapabilities) {
    const CryptodevBackendConf& conf = CRYPTODEV_BACKEND(backend_)->conf;
    constexpr hwaddr CONFIG = 0x100;
    const std::pair<hwaddr, uint32_t> words[] = {
        {8, conf.crypto_services}, {12, conf.cipher_algo_l},        {16, conf.cipher_algo_h},
        {20, conf.hash_algo},      {24, conf.mac_algo_l},           {28, conf.mac_algo_h},
        {32, conf.aead_algo},      {36, conf.max_cipher_key_len},   {40, conf.max_auth_key_len},
        {44, conf.akcipher_algo},  {48, uint32_t(LARGEST_REQUEST)}, {52, 0},
    };
    EXPECT_NE(conf.crypto_services, 0u);
    for (const auto& [offset, value] : words) {
        EXPECT_EQ(rd(CONFIG + offset), value) << "at " << offset;
    }
}

// The sessions a driver made go with a reset of the device: one that makes a session and resets, again and again,
// never uses up the back end's table, and gets the same first id each time.
TEST_F(VirtioCryptoTest, AResetClosesTheSessionsTheDriverMade) {
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        const auto [id, status] = create_session();
        ASSERT_EQ(status, uint32_t(VIRTIO_CRYPTO_OK));
        EXPECT_EQ(id, 0u);
        reset_and_bring_up();
    }
}

// Source and destination are both allocated from what the request announces; together they may not pass the back
// end's largest request, or the device is broken before it allocates them.
TEST_F(VirtioCryptoTest, AsymmetricLengthsAreHeldToTheLargestRequest) {
    const struct {
        uint32_t src, dst;
        bool broken;
    } cases[] = {{24, 24, false}, {32, 32, false}, {40, 32, true}, {0xffff'fff0, 0xffff'fff0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " + " << c.dst);
        uint8_t hdr[72] = {};
        std::memcpy(hdr, &AKCIPHER_ENCRYPT, 4);
        std::memcpy(hdr + 24, &c.src, 4);
        std::memcpy(hdr + 28, &c.dst, 4);
        std::memcpy(ram_.data() + OUT, hdr, sizeof hdr);
        const uint32_t src = std::min<uint32_t>(c.src, 0x100);
        const uint32_t dst = std::min<uint32_t>(c.dst, 0x100);
        ram_[IN + dst] = 0xee;
        desc(DATAQ, 0, OUT, uint32_t(sizeof hdr) + src, VRING_DESC_F_NEXT, 1);
        desc(DATAQ, 1, IN, dst + 1, VRING_DESC_F_WRITE);
        const uint16_t before = used_idx(DATAQ);
        offer(DATAQ, 0);
        if (c.broken) {
            EXPECT_TRUE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET);
            EXPECT_EQ(used_idx(DATAQ), before);
            // A reset and the queues again, for the next case.
            reset_and_bring_up();
            continue;
        }
        EXPECT_FALSE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET);
        // The request reached the back end, which knows no such session.
        ASSERT_EQ(used_idx(DATAQ), uint16_t(before + 1));
        EXPECT_NE(ram_[IN + dst], 0xee);
    }
}

}  // namespace
}  // namespace zova
