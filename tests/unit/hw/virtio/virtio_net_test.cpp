// The virtio network card behind the MMIO transport, driven as a driver would through rings in guest memory,
// with a test client as its peer: frames both ways, the receive filter, control commands, and the malformed
// rings and frames that must break the device or drop the frame and harm nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/virtio_mmio.h"
#include "hw/virtio/virtio_net.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "schema/net.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/control/replay/replay_fixture.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint64_t BUF = 0x40000;
constexpr uint32_t RX = 0, TX = 1, CTRL = 2;

constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }
constexpr uint64_t V1 = bit(VIRTIO_F_VERSION_1);

// The peer: records what the card sends, and takes nothing while `busy` (for the busy peer's kind).
struct Peer : NetClientState {
    std::vector<std::string> frames;
    bool busy = false;
};

ssize_t peer_receive(Peer* p, const uint8_t* data, size_t size) {
    p->frames.emplace_back(reinterpret_cast<const char*>(data), size);
    return ssize_t(size);
}

constexpr NetClientInfo peer_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = hook<peer_receive>,
};

// A peer that can be busy: what the card sends it then waits in its queue.
ssize_t busy_peer_receive(Peer* p, const uint8_t* data, size_t size) {
    return p->busy ? 0 : peer_receive(p, data, size);
}

constexpr NetClientInfo busy_peer_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = hook<busy_peer_receive>,
};

// A peer that speaks the virtio-net header, of any length.
constexpr NetClientInfo vnet_peer_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = hook<peer_receive>,
    .has_vnet_hdr = [](NetClientState*) { return true; },
    .has_vnet_hdr_len = [](NetClientState*, int) { return true; },
    .using_vnet_hdr = [](NetClientState*, bool) {},
    .set_vnet_hdr_len = [](NetClientState*, int) {},
};

// A peer whose header is fixed at the 10 bytes of the basic virtio-net header.
constexpr NetClientInfo short_vnet_peer_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = hook<peer_receive>,
    .has_vnet_hdr = [](NetClientState*) { return true; },
    .has_vnet_hdr_len = [](NetClientState*, int len) { return len == 10; },
    .using_vnet_hdr = [](NetClientState*, bool) {},
    .set_vnet_hdr_len = [](NetClientState*, int) {},
};

class VirtioNetTest : public test::MmioDriver {
protected:
    ~VirtioNetTest() override {
        drop_transport();
        if (peer_) {
            zova_del_net_client(peer_);
        }
    }

    /// The card on a modern transport, with `options` set as "name=value" pairs before realize; a null value
    /// switches a feature on.
    void make(std::vector<std::pair<const char*, const char*>> options = {}, bool vnet_peer = false,
              const NetClientInfo* other_peer = nullptr) {
        VirtioBus* bus = make_transport();
        peer_ = zova_new_net_client<Peer>(other_peer  ? other_peer
                                          : vnet_peer ? &vnet_peer_info
                                                      : &peer_info,
                                          nullptr, "peer", "p0");
        auto* dev = zdev_new("virtio-net-device");
        zdev_prop_set_string(dev, "netdev", "p0");
        for (auto [name, value] : options) {
            if (value) {
                object_property_parse(dev, name, value, &error_abort);
            } else {
                zdev_prop_set_bit(dev, name, true);
            }
        }
        ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
        n_ = VIRTIO_NET(dev);
        device_cold_reset(transport_);
    }

    void setup(uint64_t features) {
        const bool ctrl = features & bit(VIRTIO_NET_F_CTRL_VQ);
        bring_up(features, ctrl ? std::vector<uint32_t>{256, 256, 64} : std::vector<uint32_t>{256, 256});
    }

    /// Offers `count` receive buffers of `size` bytes.
    void rx_buffers(unsigned count, uint32_t size) {
        for (unsigned i = 0; i < count; i++) {
            desc(RX, i, BUF + i * 0x2000, size, VRING_DESC_F_WRITE);
            offer(RX, uint16_t(i), i + 1 == count);
        }
    }
    ssize_t from_peer(const std::string& frame) {
        return zova_send_packet(peer_, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    }
    /// Sends a control command and answers its ack, or -1 when the device did not answer.
    int command(const std::string& out) {
        ram_.put_bytes(BUF + 0x10000, out);
        ram_.put<uint8_t>(BUF + 0x11000, 0xee);
        desc(CTRL, 0, BUF + 0x10000, uint32_t(out.size()), VRING_DESC_F_NEXT, 1);
        desc(CTRL, 1, BUF + 0x11000, 1, VRING_DESC_F_WRITE);
        const uint16_t before = used_idx(CTRL);
        offer(CTRL, 0);
        return used_idx(CTRL) == before ? -1 : ram_.get<uint8_t>(BUF + 0x11000);
    }

    Peer* peer_ = nullptr;
    VirtioNet* n_ = nullptr;
};

std::string frame_to(const std::string& mac, size_t size, uint16_t type = 0x0800) {
    std::string f = mac + std::string("\x52\x54\x00\x00\x00\x99", 6);
    f += char(type >> 8);
    f += char(type & 0xff);
    while (f.size() < size) {
        f += char('a' + f.size() % 26);
    }
    return f;
}

const std::string OWN_MAC("\x52\x54\x00\x12\x34\x56", 6);
const std::string BROADCAST(6, '\xff');

TEST_F(VirtioNetTest, FramesCrossBothWays) {
    make({{"mac", "52:54:00:12:34:56"}});
    setup(V1 | bit(VIRTIO_NET_F_MAC));
    rx_buffers(2, 1526);
    const std::string frame = frame_to(OWN_MAC, 100);
    EXPECT_EQ(from_peer(frame), 100);
    ASSERT_EQ(used_idx(RX), 1u);
    EXPECT_EQ(used_len(RX, 0), 112u);
    // A version 1 header without offloads: flags and GSO type clear, and one buffer.
    EXPECT_EQ(ram_.bytes(BUF, 12), std::string(10, '\0') + std::string("\1\0", 2));
    EXPECT_EQ(ram_.bytes(BUF + 12, 100), frame);

    // The guest's header stays in the guest.
    std::memset(ram_.data() + BUF + 0x8000, 0, 12);
    std::memcpy(ram_.data() + BUF + 0x8000 + 12, frame.data(), frame.size());
    desc(TX, 0, BUF + 0x8000, 112, 0);
    offer(TX, 0);
    ASSERT_EQ(peer_->frames.size(), 1u);
    EXPECT_EQ(peer_->frames[0], frame);
    EXPECT_EQ(used_idx(TX), 1u);
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, TheBottomHalfSendsOneBurstAtATime) {
    make({{"x-txburst", "1"}});
    setup(V1);
    const std::string frame = frame_to(BROADCAST, 64);
    for (unsigned i = 0; i < 3; i++) {
        std::memset(ram_.data() + BUF + 0x100 * i, 0, 12);
        std::memcpy(ram_.data() + BUF + 0x100 * i + 12, frame.data(), frame.size());
        desc(TX, i, BUF + 0x100 * i, 76, 0);
        offer(TX, uint16_t(i), i == 2);
    }
    // One frame per pass, the bottom half scheduled again while frames remain.
    EXPECT_EQ(peer_->frames.size(), 3u);
    EXPECT_EQ(used_idx(TX), 3u);
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, FramesWaitingAtTheirPeerGoWithAResetOfTheirQueue) {
    for (const bool whole_device : {false, true}) {
        SCOPED_TRACE(whole_device ? "device reset" : "queue reset");
        std::memset(ram_.data() + ring(RX), 0, 0x6000);
        make({}, false, &busy_peer_info);
        setup(V1);
        peer_->busy = true;
        // Three frames for a peer that takes none: the first waits at the peer, the others in the ring.
        const std::string frame = frame_to(BROADCAST, 64);
        for (unsigned i = 0; i < 3; i++) {
            std::memset(ram_.data() + BUF + 0x100 * i, 0, 12);
            std::memcpy(ram_.data() + BUF + 0x100 * i + 12, frame.data(), frame.size());
            desc(TX, i, BUF + 0x100 * i, 76, 0);
            offer(TX, uint16_t(i), i == 2);
        }
        ASSERT_EQ(used_idx(TX), 0u);
        // The driver sets up fresh rings after the reset.
        if (whole_device) {
            wr(0x070, 0);
            std::memset(ram_.data() + avail(TX), 0, 0x2000);
            setup(V1);
        } else {
            virtio_queue_reset(n_, TX);
            std::memset(ram_.data() + avail(TX), 0, 0x2000);
            wr(0x030, TX);
            wr(0x038, 256);
            wr(0x080, uint32_t(ring(TX)));
            wr(0x090, uint32_t(avail(TX)));
            wr(0x0a0, uint32_t(used(TX)));
            wr(0x044, 1);
        }
        // The peer takes frames again: none of the old ring's reaches it, or comes back in the new ring.
        Peer* peer = peer_;
        peer->busy = false;
        zova_flush_queued_packets(peer_);
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        EXPECT_TRUE(peer->frames.empty());
        EXPECT_EQ(used_idx(TX), 0u);
        EXPECT_EQ(virtio_get_queue(n_, TX)->inuse, 0u);
        // The new ring serves its first frame.
        offer(TX, 0);
        EXPECT_EQ(peer->frames.size(), 1u);
        EXPECT_EQ(used_idx(TX), 1u);
        EXPECT_FALSE(n_->broken);
        drop_transport();
        zova_del_net_client(std::exchange(peer_, nullptr));
    }
}

// A card unplugged while its peer holds a frame and more wait in the ring: giving the waiting frame back must not
// start the next one on a queue that is going away, whose completion would then find no queue.
TEST_F(VirtioNetTest, UnpluggedWithFramesWaitingAtItsPeer) {
    make({}, false, &busy_peer_info);
    setup(V1);
    peer_->busy = true;
    const std::string frame = frame_to(BROADCAST, 64);
    for (unsigned i = 0; i < 3; i++) {
        std::memset(ram_.data() + BUF + 0x100 * i, 0, 12);
        std::memcpy(ram_.data() + BUF + 0x100 * i + 12, frame.data(), frame.size());
        desc(TX, i, BUF + 0x100 * i, 76, 0);
        offer(TX, uint16_t(i), i == 2);
    }
    ASSERT_EQ(used_idx(TX), 0u);
    drop_transport();
    // Every frame of the ring went back to the guest, unsent, while its queue was still there.
    EXPECT_EQ(used_idx(TX), 3u);
    // The peer takes frames again: none of the removed card's is left for it.
    peer_->busy = false;
    zova_flush_queued_packets(peer_);
    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_TRUE(peer_->frames.empty());
}

TEST_F(VirtioNetTest, MergeableBuffersSpreadALargeFrame) {
    make();
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF));
    rx_buffers(4, 1500);
    EXPECT_EQ(from_peer(frame_to(BROADCAST, 4000)), 4000);
    ASSERT_EQ(used_idx(RX), 3u);
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 10), 3u);
    EXPECT_EQ(used_len(RX, 0) + used_len(RX, 1) + used_len(RX, 2), 4012u);
}

TEST_F(VirtioNetTest, AFrameTooLargeForOneBufferIsDroppedAndTheBufferKept) {
    make();
    // Legacy-sized headers: no version 1, no mergeable buffers.
    setup(0);
    rx_buffers(1, 1526);
    EXPECT_EQ(from_peer(frame_to(BROADCAST, 1600)), 1600);
    EXPECT_EQ(used_idx(RX), 0u);
    EXPECT_EQ(from_peer(frame_to(BROADCAST, 60)), 60);
    ASSERT_EQ(used_idx(RX), 1u);
    EXPECT_EQ(used_len(RX, 0), 70u);
}

TEST_F(VirtioNetTest, FilterFollowsTheControlCommands) {
    make({{"mac", "52:54:00:12:34:56"}});
    setup(V1 | bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_RX) | bit(VIRTIO_NET_F_CTRL_VLAN));
    rx_buffers(8, 1526);
    auto delivered = [&](const std::string& frame) {
        const uint16_t before = used_idx(RX);
        from_peer(frame);
        return used_idx(RX) != before;
    };
    // Promiscuous until the driver says otherwise.
    EXPECT_TRUE(delivered(frame_to(std::string("\x02\x00\x00\x00\x00\x01", 6), 60)));
    EXPECT_EQ(command(std::string("\x00\x00\x00", 3)), 0);  // promisc off
    EXPECT_FALSE(delivered(frame_to(std::string("\x02\x00\x00\x00\x00\x01", 6), 60)));
    EXPECT_TRUE(delivered(frame_to(OWN_MAC, 60)));
    // Frames too short to hold an address are dropped, and so are tagged ones too short for the tag.
    const std::string own = frame_to(OWN_MAC, 60, 0x8100);
    for (size_t size : {1, 6, 13, 15}) {
        EXPECT_FALSE(delivered(own.substr(0, size))) << size;
    }
    EXPECT_TRUE(delivered(frame_to(BROADCAST, 60)));
    EXPECT_EQ(command(std::string("\x00\x05\x01", 3)), 0);  // nobcast
    EXPECT_FALSE(delivered(frame_to(BROADCAST, 60)));
    // VLAN 5 passes only once it is added; 4096 is no VLAN id.
    std::string tagged = frame_to(OWN_MAC, 60, 0x8100);
    tagged[14] = 0;
    tagged[15] = 5;
    EXPECT_FALSE(delivered(tagged));
    EXPECT_EQ(command(std::string("\x02\x00\x05\x00", 4)), 0);
    EXPECT_TRUE(delivered(tagged));
    EXPECT_EQ(command(std::string("\x02\x00\x00\x10", 4)), 1);
    EXPECT_EQ(command(std::string("\x07\x00", 2)), 1);  // No such class.

    // A unicast table of 65 entries overflows but the multicast part is still read; a trailing byte refuses
    // the whole command and keeps the table.
    std::string table("\x01\x00", 2);
    table += std::string("\x41\x00\x00\x00", 4) + std::string(65 * 6, '\x02');
    table += std::string("\x01\x00\x00\x00", 4) + std::string("\x01\x00\x5e\x00\x00\x01", 6);
    EXPECT_EQ(command(table), 0);
    EXPECT_EQ(n_->mac_table.uni_overflow, 1);
    EXPECT_EQ(n_->mac_table.in_use, 1u);
    EXPECT_EQ(command(table + "x"), 1);
    EXPECT_EQ(n_->mac_table.in_use, 1u);
    RxFilterInfo info;
    virtio_net_query_rxfilter(zova_get_queue(n_->nic), &info);
    EXPECT_FALSE(info.broadcast_allowed);
    EXPECT_TRUE(info.unicast_overflow);
    EXPECT_EQ(info.multicast_table, std::vector<std::string>{"01:00:5e:00:00:01"});
    EXPECT_EQ(info.vlan_table, std::vector<int64_t>{5});
    EXPECT_EQ(info.vlan, RX_STATE_NORMAL);
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, OnlyAWholeUdpFrameFromPort67HasItsChecksumsFilledIn) {
    make({}, true);
    setup(V1);
    ASSERT_EQ(n_->host_hdr_len, 12u);
    // A header asking for the checksum, then IPv4 and UDP from port `port`, cut at `size` bytes of frame.
    auto udp = [](uint8_t port, size_t size) {
        std::string f(12, '\0');
        f[0] = char(VIRTIO_NET_HDR_F_NEEDS_CSUM);
        std::string frame = frame_to(BROADCAST, 14);
        std::string ip(20, '\0');
        ip[0] = 0x45;
        ip[3] = 20 + 8 + 32;
        ip[8] = 64;
        ip[9] = 17;
        std::string udp_header("\x00\x00\x00\x44\x00\x28\x00\x00", 8);
        udp_header[1] = char(port);
        frame += ip + udp_header + std::string(32, 'd');
        return f + frame.substr(0, size);
    };
    struct Case {
        uint8_t port;
        size_t size;
        bool filled;
    };
    // A frame that ends before the source port is not taken for an offer.
    const Case cases[] = {{67, 74, true}, {68, 74, false}, {67, 30, false}, {67, 35, false}};
    rx_buffers(std::size(cases), 1526);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(from_peer(udp(c.port, c.size)), ssize_t(12 + c.size)) << i;
        ASSERT_EQ(used_idx(RX), i + 1) << i;
        EXPECT_EQ(ram_.get<uint8_t>(BUF + i * 0x2000), c.filled ? 0 : VIRTIO_NET_HDR_F_NEEDS_CSUM) << i;
    }
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, RssRefusesTablesThatNameAbsentQueues) {
    make({{"rss", nullptr}});
    setup(V1 | bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_RSS));
    auto rss = [](uint16_t mask, std::vector<uint16_t> table, uint8_t key_length) {
        std::string c("\x04\x01", 2);
        c += std::string("\x12\x00\x00\x00", 4);  // TCPv4, UDPv4, TCPv6
        c += char(mask & 0xff);
        c += char(mask >> 8);
        c += std::string(2, '\0');
        for (uint16_t entry : table) {
            c += char(entry & 0xff);
            c += char(entry >> 8);
        }
        c += std::string("\x01\x00", 2);
        c += char(key_length);
        c += std::string(key_length, '\x6d');
        return c;
    };
    // No steering program is ever loaded: the fallback is told of once, however often the guest asks.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(command(rss(0, {0}, 40)), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Can't load eBPF RSS - fallback to software RSS\n");
    EXPECT_TRUE(n_->rss_data.enabled);
    // One queue pair: entry 1 names a pair that does not exist.
    EXPECT_EQ(command(rss(1, {0, 1}, 40)), 1);
    EXPECT_FALSE(n_->rss_data.enabled);
    EXPECT_EQ(command(rss(2, {0, 0, 0}, 40)), 1);  // Not a power of two.
    EXPECT_EQ(command(rss(0, {0}, 41)), 1);        // Key too long.
    EXPECT_EQ(command(rss(0, {0}, 0)), 1);         // Hash types without a key.
    EXPECT_FALSE(n_->rss_data.enabled);
    // Steering to the only pair still delivers.
    EXPECT_EQ(command(rss(0, {0}, 40)), 0);
    rx_buffers(1, 1526);
    from_peer(frame_to(BROADCAST, 80));
    EXPECT_EQ(used_idx(RX), 1u);

    // The configuration travels; a table entry naming an absent pair does not load.
    const VMStateDescription* outer = DEVICE_GET_CLASS(n_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, outer, n_), 0); });
    saved.push_back(0);
    // A table of three entries, which no command could set.
    n_->rss_data.indirections_table.assign(3, 0);
    n_->rss_data.indirections_len = 3;
    auto odd = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, outer, n_), 0); });
    odd.push_back(0);
    virtio_net_disable_rss(n_);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); }), 0);
    EXPECT_TRUE(n_->rss_data.enabled);
    EXPECT_EQ(n_->rss_data.hash_types, 0x12u);
    EXPECT_EQ(n_->rss_data.indirections_table, std::vector<uint16_t>{0});
    // The table follows the subsection's name, its version and the fields before it: its one entry becomes 1.
    const std::string name = "virtio-net-device/rss";
    const auto at = std::search(saved.begin(), saved.end(), name.begin(), name.end());
    ASSERT_NE(at, saved.end());
    const size_t table = size_t(at - saved.begin()) + name.size() + 4 + 3 + 4 + 2 + 2 + 40;
    auto bad = saved;
    bad[table] = 0;
    bad[table + 1] = 1;
    EXPECT_NE(load_bytes(bad, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); }), 0);
    // Before the key: the table's length (a power of two up to 128) and the default queue, each checked too.
    for (auto [offset, value] : {std::pair{table - 44, 0}, {table - 42, 1}}) {
        bad = saved;
        bad[offset] = 0;
        bad[offset + 1] = uint8_t(value);
        EXPECT_NE(load_bytes(bad, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); }), 0)
            << offset << " " << value;
    }
    EXPECT_NE(load_bytes(odd, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); }), 0);
}

TEST_F(VirtioNetTest, MalformedChainsBreakTheDevice) {
    struct Case {
        const char* what;
        uint32_t queue;
        uint16_t flags;
        uint32_t len;
    };
    for (const Case& c : {
             Case{"receive buffer without device-writable part", RX, 0, 1526},
             Case{"transmit chain without device-readable part", TX, VRING_DESC_F_WRITE, 64},
             Case{"control command without its headers", CTRL, 0, 1},
         }) {
        make();
        setup(V1 | bit(VIRTIO_NET_F_CTRL_VQ));
        desc(c.queue, 0, BUF, c.len, c.flags);
        offer(c.queue, 0);
        if (c.queue == RX) {
            from_peer(frame_to(BROADCAST, 60));
        }
        EXPECT_TRUE(n_->broken) << c.what;
        EXPECT_TRUE(peer_->frames.empty()) << c.what;
        drop_transport();
        zova_del_net_client(peer_);
        peer_ = nullptr;
    }
}

TEST_F(VirtioNetTest, AFrameWaitsForRoomAndGoesWhenTheGuestAddsBuffers) {
    make();
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF));
    rx_buffers(1, 1000);
    EXPECT_EQ(from_peer(frame_to(BROADCAST, 1900)), 0);
    EXPECT_EQ(used_idx(RX), 0u);
    // The kick on the receive queue delivers what waited.
    desc(RX, 1, BUF + 0x2000, 1000, VRING_DESC_F_WRITE);
    offer(RX, 1);
    ASSERT_EQ(used_idx(RX), 2u);
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 10), 2u);
    EXPECT_FALSE(n_->broken);
}

// With the link down the frames are answered unsent. A guest on another CPU that offers each buffer again as soon
// as it comes back gets at most a ring's worth of them a kick, and the rest in the main loop's next turns.
TEST_F(VirtioNetTest, WithTheLinkDownAGuestThatKeepsOfferingDoesNotHoldTheKick) {
    constexpr unsigned QSIZE = 256, FRAMES = 20000;
    make();
    setup(V1);
    zmp_set_link("p0", false, &error_abort);
    for (unsigned i = 0; i < QSIZE; i++) {
        desc(TX, i, BUF + 0x100 * i, 64, 0);
    }
    const auto ring16 = [&](uint64_t at) {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + at));
    };
    const auto make_available = [&](uint16_t idx, uint16_t head) {
        ram_.put<uint16_t>(avail(TX) + 4 + 2 * (idx % QSIZE), head);
        ring16(avail(TX) + 2).store(uint16_t(idx + 1), std::memory_order_release);
    };
    for (unsigned i = 0; i < QSIZE; i++) {
        make_available(uint16_t(i), uint16_t(i));
    }
    std::atomic<bool> started{false};
    std::thread guest([&] {
        started = true;
        for (uint16_t seen = 0, next = QSIZE; next < FRAMES;) {
            for (const uint16_t now = ring16(used(TX) + 2).load(std::memory_order_acquire);
                 seen != now && next < FRAMES; seen++) {
                make_available(next++, uint16_t(ram_.get<uint32_t>(used(TX) + 4 + 8 * (seen % QSIZE))));
            }
        }
    });
    while (!started) {
    }
    wr(0x050, TX);
    const uint16_t first = ring16(used(TX) + 2).load(std::memory_order_acquire);
    // The guest kicks again for what it offered since, as a driver does.
    while (ring16(used(TX) + 2).load(std::memory_order_acquire) != FRAMES) {
        wr(0x050, TX);
        while (aio_poll(zova_get_aio_context(), false)) {
        }
    }
    guest.join();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, QSIZE);
    EXPECT_TRUE(peer_->frames.empty());
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, AnEmptyFrameIsCompletedAndTheQueueGoesOn) {
    make();
    setup(V1);
    // Only a header, or less: nothing to send, but the guest gets its buffer back and later frames still go.
    desc(TX, 0, BUF, 8, 0);
    offer(TX, 0);
    desc(TX, 1, BUF + 0x100, 12, 0);
    offer(TX, 1);
    EXPECT_EQ(used_idx(TX), 2u);
    const std::string frame = frame_to(BROADCAST, 64);
    std::memset(ram_.data() + BUF + 0x200, 0, 12);
    std::memcpy(ram_.data() + BUF + 0x200 + 12, frame.data(), frame.size());
    desc(TX, 2, BUF + 0x200, 76, 0);
    offer(TX, 2);
    EXPECT_EQ(used_idx(TX), 3u);
    EXPECT_EQ(peer_->frames, std::vector<std::string>{frame});
    EXPECT_FALSE(n_->broken);
}

// An IPv4 TCP segment behind a 12-byte header: `payload` bytes at sequence number `seq`.
std::string tcp_segment(uint32_t seq, size_t payload, uint8_t flags = 0x10) {
    std::string f(12, '\0');
    f += frame_to(BROADCAST, 14);
    std::string ip(20, '\0');
    ip[0] = 0x45;
    const uint16_t total = uint16_t(20 + 20 + payload);
    ip[2] = char(total >> 8);
    ip[3] = char(total);
    ip[6] = 0x40;  // Don't fragment.
    ip[8] = 64;
    ip[9] = 6;
    ip.replace(12, 8, std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8));
    std::string tcp(20, '\0');
    tcp[0] = 0x13;
    tcp[1] = char(0x88);
    tcp[2] = 0x00;
    tcp[3] = 0x50;
    for (int i = 0; i < 4; i++) {
        tcp[4 + i] = char(seq >> (24 - 8 * i));
    }
    tcp[11] = 1;
    tcp[12] = 0x50;
    tcp[13] = char(flags);
    tcp[14] = 0x10;
    return f + ip + tcp + std::string(payload, 'p');
}

TEST_F(VirtioNetTest, InOrderSegmentsAreCoalescedUntilAFinalOne) {
    make({{"guest_rsc_ext", nullptr}}, true);
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF) | bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_RSC_EXT));
    ASSERT_TRUE(n_->rsc4_enabled);
    rx_buffers(4, 4096);
    EXPECT_EQ(from_peer(tcp_segment(1000, 1448)), ssize_t(12 + 54 + 1448));
    EXPECT_EQ(from_peer(tcp_segment(2448, 1448)), ssize_t(12 + 54 + 1448));
    EXPECT_EQ(used_idx(RX), 0u);  // Both wait in the cache.
    // A FIN delivers the flow's cached segment, then itself.
    from_peer(tcp_segment(3896, 10, 0x11));
    ASSERT_EQ(used_idx(RX), 2u);
    EXPECT_EQ(ram_.get<uint8_t>(BUF), 4);                      // Coalescing information,
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 1), 1);                  // TCPv4,
    EXPECT_EQ(ram_.get<uint16_t>(BUF + 6), 2u);                // of two segments.
    EXPECT_EQ(used_len(RX, 0), uint32_t(12 + 54 + 2 * 1448));  // The payloads follow each other,
    EXPECT_EQ(uint8_t(ram_.bytes(BUF + 12 + 14 + 2, 1)[0]) << 8 | uint8_t(ram_.bytes(BUF + 12 + 14 + 3, 1)[0]),
              20 + 20 + 2 * 1448);  // and the IP length covers both.
    EXPECT_EQ(used_len(RX, 1), uint32_t(12 + 54 + 10));
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, ASegmentIsAppendedAtTheEndOfTheCachedPacketNotItsPadding) {
    make({{"guest_rsc_ext", nullptr}}, true);
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF) | bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_RSC_EXT));
    rx_buffers(4, 4096);
    // One byte of data, padded to the Ethernet minimum of 60 bytes, then padded to the largest frame a peer
    // sends, which is longer than the largest coalesced packet.
    const size_t paddings[] = {5, NET_BUFSIZE - (12 + 54 + 1)};
    for (size_t round = 0; round < std::size(paddings); round++) {
        const uint32_t seq = 1000 + 10000 * uint32_t(round);
        from_peer(tcp_segment(seq, 1) + std::string(paddings[round], '\0'));
        from_peer(tcp_segment(seq + 1, 100));
        from_peer(tcp_segment(seq + 101, 10, 0x11));
        ASSERT_EQ(used_idx(RX), 2 * round + 2) << round;
        EXPECT_EQ(used_len(RX, 2 * round), uint32_t(12 + 54 + 101)) << round;
        EXPECT_EQ(ram_.bytes(BUF + 2 * round * 0x2000 + 12 + 54, 101), std::string(101, 'p')) << round;
    }
}

// Each flow that the peer starts caches a buffer for the largest coalesced packet until the drain timer goes. A peer
// that starts flows faster than that holds only so many: the oldest goes to the guest to make room.
TEST_F(VirtioNetTest, ThePeersFlowsHoldABoundedCache) {
    make({{"guest_rsc_ext", nullptr}}, true);
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF) | bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_RSC_EXT));
    rx_buffers(4, 4096);
    constexpr unsigned FLOWS = 2000;
    for (unsigned port = 0; port < FLOWS; port++) {
        std::string segment = tcp_segment(1000, 10);
        segment[12 + 14 + 20] = char(0x80 | port >> 8);
        segment[12 + 14 + 20 + 1] = char(port);
        ASSERT_EQ(from_peer(segment), ssize_t(segment.size()));
    }
    ASSERT_EQ(n_->rsc_chains.size(), 1u);
    EXPECT_LE(n_->rsc_chains.front().buffers.size(), 256u);
    // The oldest flows went to the guest as far as it had room.
    EXPECT_EQ(used_idx(RX), 4u);
    EXPECT_EQ(used_len(RX, 0), uint32_t(12 + 54 + 10));
    EXPECT_FALSE(n_->broken);
}

TEST_F(VirtioNetTest, APeerWhoseHeaderDiffersFromTheGuestsIsNotCoalesced) {
    make({{"guest_rsc_ext", nullptr}}, false, &short_vnet_peer_info);
    setup(V1 | bit(VIRTIO_NET_F_MRG_RXBUF) | bit(VIRTIO_NET_F_GUEST_TSO4) | bit(VIRTIO_NET_F_RSC_EXT));
    ASSERT_EQ(n_->host_hdr_len, 10u);
    ASSERT_EQ(n_->guest_hdr_len, 12u);
    rx_buffers(4, 4096);
    // The frame goes to the guest as it is: nothing waits to be coalesced.
    from_peer(tcp_segment(1000, 1448));
    EXPECT_EQ(used_idx(RX), 1u);
}

TEST_F(VirtioNetTest, ALoadKeepsTheVlanFilter) {
    make();
    setup(V1 | bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_CTRL_VLAN));
    EXPECT_EQ(command(std::string("\x02\x00\x05\x00", 4)), 0);
    const VMStateDescription* outer = DEVICE_GET_CLASS(n_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, outer, n_), 0); });
    saved.push_back(0);
    n_->vlans.fill(0);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); }), 0);
    EXPECT_EQ(n_->vlans[0], 1u << 5);
    EXPECT_EQ(n_->vlans[1], 0u);
}

TEST_F(VirtioNetTest, ALoadAnnouncesWithTheMigrationSettings) {
    make();
    setup(V1 | bit(VIRTIO_NET_F_CTRL_VQ) | bit(VIRTIO_NET_F_GUEST_ANNOUNCE));
    const VMStateDescription* outer = DEVICE_GET_CLASS(n_)->vmsd;
    auto saved = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, outer, n_), 0); });
    saved.push_back(0);
    // The settings that migrate-set-parameters gave, in place of the defaults.
    const AnnounceHooks kept = announce_hooks;
    announce_hooks.migration_params = [] {
        return AnnounceParameters{.initial = 20, .max = 60, .rounds = 2, .step = 40};
    };
    const int loaded =
        load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, outer, n_, outer->version_id); });
    announce_hooks = kept;
    ASSERT_EQ(loaded, 0);
    const AnnounceParameters& p = n_->announce_timer.params;
    EXPECT_EQ(std::tuple(p.initial, p.max, p.rounds, p.step), std::tuple(20, 60, 2, 40));
    EXPECT_EQ(n_->announce_timer.round, 2);
}

TEST_F(VirtioNetTest, RealizeRefusesBadSettings) {
    VirtioBus* bus = make_transport();
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    for (const Case& c : {
             Case{"rx_queue_size", "128", "Invalid rx_queue_size (= 128), must be a power of 2 between 256 and 1024."},
             Case{"tx_queue_size", "2048", "Invalid tx_queue_size (= 2048), must be a power of 2 between 256 and 1024"},
             Case{"duplex", "HALF", "'duplex' must be 'half' or 'full'"},
             Case{"speed", "-5", "'speed' must be between 0 and INT_MAX"},
             Case{"x-txburst", "0", "'x-txburst' must be at least 1"},
         }) {
        auto* dev = zdev_new("virtio-net-device");
        object_property_parse(dev, c.name, c.value, &error_abort);
        LocalError err;
        EXPECT_FALSE(zdev_realize_and_unref(dev, bus, err.out())) << c.name;
        EXPECT_STREQ(err.message(), c.message);
    }
    // A netdev that does not exist.
    auto* dev = zdev_new("virtio-net-device");
    LocalError err;
    EXPECT_FALSE(object_property_set_str(dev, "netdev", "nothing", err.out()));
    EXPECT_STREQ(err.message(), "Property 'virtio-net-device.netdev' can't find value 'nothing'");
    object_unref(dev);
}

/// Under record and replay a transmit pass waits in the replay queue for its turn. A card that goes meanwhile, as
/// device_del takes it, sends nothing more, and its pass has nothing left to run on the freed queue.
TEST_F(VirtioNetTest, RemovedWithATransmitPassInTheReplayQueue) {
    test::expect_owner_gone_in_record_and_replay(
        REPLAY_ASYNC_EVENT_BH,
        [this](bool holding_the_replay_lock) {
            make();
            setup(V1);
            const std::string frame = frame_to(BROADCAST, 64);
            std::memset(ram_.data() + BUF, 0, 12);
            std::memcpy(ram_.data() + BUF + 12, frame.data(), frame.size());
            desc(TX, 0, BUF, 76, 0);
            offer(TX, 0);
            test::expect(peer_->frames.empty(), "the frame waits for the pass");
            test::release_owner(holding_the_replay_lock, test::Turn::Dropped, [this] { drop_transport(); });
        },
        [this] { test::expect(peer_->frames.empty(), "nothing is sent"); });
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

// The standby card hides a primary that names it until the driver accepts the standby feature.
class VirtioNetFailoverTest : public MainLoopTest {
protected:
    VirtioNetFailoverTest() {
        test::memory_map_ready();
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
    }
    ~VirtioNetFailoverTest() override {
        object_unparent(host_);
        zova_del_net_client(peer_);
    }
    VirtIODevice* make_standby(const char* id) {
        peer_ = zova_new_net_client<Peer>(&peer_info, nullptr, "peer", "f0");
        PCIDevice* nic = pci_new(-1, "virtio-net-pci");
        nic->id = id;
        zdev_prop_set_string(nic, "netdev", "f0");
        zdev_prop_set_bit(nic, "failover", true);
        EXPECT_TRUE(pci_realize_and_unref(nic, host_->bus, &error_abort));
        return virtio_bus_get_device(&static_cast<VirtioPCI*>(nic)->bus);
    }
    static Ref<ZDict> primary(const char* id, const char* pair) {
        Ref<ZDict> opts = zdict_create();
        zdict_put_string(opts.get(), "driver", "e1000");
        if (id) {
            zdict_put_string(opts.get(), "id", id);
        }
        zdict_put_string(opts.get(), "failover_pair_id", pair);
        return opts;
    }

    GPEXHost* host_ = nullptr;
    Peer* peer_ = nullptr;
};

TEST_F(VirtioNetFailoverTest, APrimaryStaysHiddenAndOnlyOneIsAccepted) {
    make_standby("standby0");
    LocalError none;
    EXPECT_TRUE(zdev_should_hide_device(primary("hostnic0", "standby0").get(), false, none.out()));
    // The same primary again is still the one remembered; another is refused.
    EXPECT_TRUE(zdev_should_hide_device(primary("hostnic0", "standby0").get(), false, none.out()));
    LocalError second;
    EXPECT_FALSE(zdev_should_hide_device(primary("hostnic1", "standby0").get(), false, second.out()));
    EXPECT_STREQ(second.message(),
                 "Cannot attach more than one primary device to 'standby0': 'hostnic0' and 'hostnic1'");
    LocalError anonymous;
    EXPECT_FALSE(zdev_should_hide_device(primary(nullptr, "standby0").get(), false, anonymous.out()));
    EXPECT_STREQ(anonymous.message(), "Device with failover_pair_id needs to have id");
    // A primary for another card is not this one's to hide.
    EXPECT_FALSE(zdev_should_hide_device(primary("hostnic2", "other").get(), false, none.out()));
}

TEST_F(VirtioNetFailoverTest, ACardWithoutANameHasNoPrimary) {
    VirtIODevice* standby = make_standby("");
    LocalError err;
    EXPECT_FALSE(zdev_should_hide_device(primary("hostnic0", "").get(), false, err.out()));
    EXPECT_FALSE(err);
    // Nor is any PCI device without a pair taken for its primary, here one whose unplug would be pending.
    standby->guest_features |= bit(VIRTIO_NET_F_STANDBY);
    for (PCIDevice* dev : host_->bus->devices) {
        if (dev) {
            dev->pending_deleted_event = true;
        }
    }
    EXPECT_FALSE(VIRTIO_DEVICE_GET_CLASS(standby)->primary_unplug_pending(standby));
    for (PCIDevice* dev : host_->bus->devices) {
        if (dev) {
            dev->pending_deleted_event = false;
        }
    }
}

}  // namespace
}  // namespace zova
