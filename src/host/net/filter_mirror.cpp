// The mirror and redirector filters: packets of a back end's chain go to a character device, framed with
// their length; the redirector also takes them out of the chain, and puts packets read from a device in.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/net/filter.h"
#include "host/net/framing.h"
#include "host/net/net.h"

namespace zova {

namespace {

// Copies packets to a character device as length-prefixed frames, and for the redirector also
// reads such frames from a second device and injects them into the network. On the way out, both
// receive hooks use mirror_send_framed and differ in their result: the mirror lets every packet go
// on, while the redirector takes out what it sent. On the way in, device bytes collect in the read
// state, whose callback passes a finished packet to the rest of the chain. Setup finds the devices
// by name, so they must exist before the filter is set up.
struct MirrorFilter : NetFilter {
    std::string indev;
    std::string outdev;
    CharFrontEnd chr_in;
    CharFrontEnd chr_out;
    SocketReadState rs;
    // Adds a second word, the length of the virtio-net header, to each frame. Nothing in the frame
    // shows whether that word is there, so both ends of the device must agree on it.
    bool vnet_hdr = false;
};

[[maybe_unused]] inline constexpr ObjectCast<MirrorFilter> FILTER_MIRROR{TYPE_FILTER_MIRROR};
[[maybe_unused]] inline constexpr ObjectCast<MirrorFilter> FILTER_REDIRECTOR{TYPE_FILTER_REDIRECTOR};

// Sends the word in network byte order. The result is the device's own: a negative error or the
// number of bytes written, which the caller must compare with 4.
int write_word(CharFrontEnd* fe, uint32_t value) {
    const uint32_t word = htonl(value);
    return zova_chr_fe_write_all(fe, reinterpret_cast<const uint8_t*>(&word), sizeof word);
}

// The whole frame is written before this returns. Writing in place, rather than in a nested main loop,
// keeps other handlers from running (and perhaps deleting this filter) in the middle of a packet.
ssize_t mirror_send_framed(MirrorFilter* s, std::span<const iovec> iov) {
    const size_t size = iov_total_length(iov);
    // An empty packet makes no frame, and the 0 lets it go on even through the redirector.
    if (size == 0) {
        return 0;
    }
    // The device write takes one contiguous buffer, so the pieces are joined first.
    std::vector<uint8_t> buf(size);
    iov_to_buf_full(iov, 0, buf.data(), size);
    // Turns a write's result into 0 for complete or a negative error; 2 bytes written out of 4
    // become -EIO.
    auto check = [](int written, size_t wanted) -> ssize_t {
        if (written < 0) {
            return written;
        }
        return static_cast<size_t>(written) == wanted ? 0 : -EIO;
    };
    // The size counts the packet alone, not the words before it. A packet of 60 bytes makes a
    // frame of 4 + 60 = 64 bytes, or 4 + 4 + 60 = 68 with vnet_hdr.
    if (ssize_t result = check(write_word(&s->chr_out, static_cast<uint32_t>(size)), 4)) {
        return result;
    }
    if (s->vnet_hdr) {
        if (ssize_t result = check(write_word(&s->chr_out, static_cast<uint32_t>(s->netdev->vnet_hdr_len)), 4)) {
            return result;
        }
    }
    if (ssize_t result = check(zova_chr_fe_write_all(&s->chr_out, buf.data(), static_cast<int>(size)), size)) {
        return result;
    }
    return static_cast<ssize_t>(size);
}

ssize_t filter_mirror_receive_iov(MirrorFilter* s, NetClientState*, unsigned, std::span<const iovec> iov,
                                  NetPacketSent) {
    ssize_t result = mirror_send_framed(s, iov);
    if (result < 0) {
        error_report_msg("filter mirror send failed(%s)", strerror(static_cast<int>(-result)));
    }
    // A failed send is only reported: the packet itself was never taken from the chain.
    return 0;
}

ssize_t filter_redirector_receive_iov(MirrorFilter* s, NetClientState*, unsigned, std::span<const iovec> iov,
                                      NetPacketSent) {
    // With nobody at the other end of the device, packets stay in the chain instead of being lost.
    if (!zova_chr_fe_backend_connected(&s->chr_out)) {
        return 0;
    }
    ssize_t result = mirror_send_framed(s, iov);
    if (result < 0) {
        error_report_msg("filter redirector send failed(%s)", strerror(static_cast<int>(-result)));
    }
    // After a full send this is the packet's size, which ends its walk here. An error is non-zero
    // as well, so a packet that could not be sent does not go on either.
    return result;
}

void filter_mirror_cleanup(MirrorFilter* s) { zova_chr_fe_deinit(&s->chr_out, false); }

void filter_redirector_cleanup(MirrorFilter* s) {
    zova_chr_fe_deinit(&s->chr_in, false);
    zova_chr_fe_deinit(&s->chr_out, false);
}

// Runs for a packet completed in the read state. The sender given decides which way the packet
// travels: the back end itself for "tx", its peer for "rx". With direction "all", one frame is
// injected twice, once each way.
void redirector_rs_finalize(MirrorFilter* s, SocketReadState* rs) {
    const iovec iov{rs->buf.get(), rs->packet_len};
    if (s->direction == NET_FILTER_DIRECTION_ALL || s->direction == NET_FILTER_DIRECTION_TX) {
        zova_netfilter_pass_to_next(s->netdev, 0, {&iov, 1}, s);
    }
    // The first injection may have deleted the back end's peer.
    if ((s->direction == NET_FILTER_DIRECTION_ALL || s->direction == NET_FILTER_DIRECTION_RX) && s->netdev &&
        s->netdev->peer) {
        zova_netfilter_pass_to_next(s->netdev->peer, 0, {&iov, 1}, s);
    }
}

// A constant will do, because redirector_chr_read takes in all it is given; frames need not line
// up with reads, as the read state keeps a partial one.
int redirector_chr_can_read(void*) { return static_cast<int>(NET_BUFSIZE); }

void redirector_chr_read(MirrorFilter* s, const uint8_t* buf, int size) {
    if (net_fill_rstate(&s->rs, buf, static_cast<size_t>(size)) == -1) {
        // The stream has no marker to find the next frame by, so after a framing error the filter
        // stops reading for good.
        zova_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    }
}

void redirector_chr_event(MirrorFilter* s, CharEvent event) {
    if (event == CHAR_EVENT_CLOSED) {
        // Only setup installs these handlers, so a closed device ends the input of this filter.
        zova_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    }
}

void filter_mirror_setup(MirrorFilter* s, Error** errp) {
    // The property's setter refuses an empty name too, but it does not run when the property is
    // never given.
    if (s->outdev.empty()) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "filter-mirror parameter 'outdev' cannot be empty");
        return;
    }
    Chardev* chr = zova_chr_find(s->outdev);
    if (!chr) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", s->outdev.c_str());
        return;
    }
    zova_chr_fe_init(&s->chr_out, chr, errp);
}

void filter_redirector_setup(MirrorFilter* s, Error** errp) {
    if (s->indev.empty() && s->outdev.empty()) {
        error_set_msg(errp, "filter redirector needs 'indev' or 'outdev' at least one property set");
        return;
    }
    if (!s->indev.empty() && s->indev == s->outdev) {
        error_set_msg(errp, "'indev' and 'outdev' could not be same for filter redirector");
        return;
    }
    // Must come before the handlers are installed, as they feed this state. The callback keeps a
    // bare pointer to the filter, so the handlers must be gone before the filter is. The reader
    // takes vnet_hdr now, so the property has to be set by this point.
    net_socket_rs_init(
        &s->rs, [s](SocketReadState* rs) { redirector_rs_finalize(s, rs); }, s->vnet_hdr);
    if (!s->indev.empty()) {
        Chardev* chr = zova_chr_find(s->indev);
        if (!chr) {
            error_set_with_class(errp, ErrorClass::DeviceNotFound, "IN Device '%s' not found", s->indev.c_str());
            return;
        }
        if (!zova_chr_fe_init(&s->chr_in, chr, errp)) {
            return;
        }
        zova_chr_fe_set_handlers(&s->chr_in, {redirector_chr_can_read, s}, {redirector_chr_read, s},
                                 {redirector_chr_event, s}, nullptr, nullptr, true);
    }
    if (!s->outdev.empty()) {
        Chardev* chr = zova_chr_find(s->outdev);
        if (!chr) {
            error_set_with_class(errp, ErrorClass::DeviceNotFound, "OUT Device '%s' not found", s->outdev.c_str());
            return;
        }
        zova_chr_fe_init(&s->chr_out, chr, errp);
    }
}

std::string get_indev(MirrorFilter* s, Error**) { return s->indev; }
void set_indev(MirrorFilter* s, const std::string& value, Error**) { s->indev = value; }
std::string get_outdev(MirrorFilter* s, Error**) { return s->outdev; }

void filter_mirror_set_outdev(MirrorFilter* s, const std::string& value, Error** errp) {
    s->outdev = value;
    if (s->outdev.empty()) {
        error_set_msg(errp, "filter mirror needs 'outdev' property set");
    }
}

// Unlike the mirror's setter, this accepts an empty name: a redirector may have just one device,
// and setup checks the combination.
void set_outdev(MirrorFilter* s, const std::string& value, Error**) { s->outdev = value; }
bool get_vnet_hdr(MirrorFilter* s, Error**) { return s->vnet_hdr; }
void set_vnet_hdr(MirrorFilter* s, bool value, Error**) { s->vnet_hdr = value; }

// The mirror has no "indev" property, so the input half of MirrorFilter stays idle for this type.
void filter_mirror_class_init(ObjectClass* oc) {
    NetFilterClass* nfc = NETFILTER_CLASS(oc);
    nfc->setup = hook<filter_mirror_setup>;
    nfc->cleanup = hook<filter_mirror_cleanup>;
    nfc->receive_iov = hook<filter_mirror_receive_iov>;
    object_class_property_add_str(oc, "outdev", hook<get_outdev>, hook<filter_mirror_set_outdev>);
    object_class_property_add_bool(oc, "vnet_hdr_support", hook<get_vnet_hdr>, hook<set_vnet_hdr>);
}

void filter_redirector_class_init(ObjectClass* oc) {
    NetFilterClass* nfc = NETFILTER_CLASS(oc);
    nfc->setup = hook<filter_redirector_setup>;
    nfc->cleanup = hook<filter_redirector_cleanup>;
    nfc->receive_iov = hook<filter_redirector_receive_iov>;
    object_class_property_add_str(oc, "indev", hook<get_indev>, hook<set_indev>);
    object_class_property_add_str(oc, "outdev", hook<get_outdev>, hook<set_outdev>);
    object_class_property_add_bool(oc, "vnet_hdr_support", hook<get_vnet_hdr>, hook<set_vnet_hdr>);
}

const TypeRegistration<MirrorFilter> filter_mirror_type{{
    .name = TYPE_FILTER_MIRROR,
    .parent = TYPE_NETFILTER,
    .class_init = hook<filter_mirror_class_init>,
}};

// Shares its instance struct with the mirror; only the class hooks and properties tell the two
// types apart.
const TypeRegistration<MirrorFilter> filter_redirector_type{{
    .name = TYPE_FILTER_REDIRECTOR,
    .parent = TYPE_NETFILTER,
    .class_init = hook<filter_redirector_class_init>,
}};

}  // namespace

}  // namespace zova
