// "can-host-socketcan": a bridge between a CAN bus and a Linux SocketCAN interface, through a raw CAN socket
// that carries classic and, where the interface has them, CAN FD frames.

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zom/property.h"
#include "host/net/can/can_host.h"

namespace zova {
namespace {

// Opens a raw CAN socket on a named host interface and moves frames both ways between it and the
// bus. Connecting sets up and binds the socket, and only then stores the descriptor and registers
// the read handler; from there the main loop drives host frames onto the bus, while bus frames
// arrive through the client's receive callback and are written at once. The descriptor doubles as
// the connection state, with -1 meaning not connected. Frames cross without conversion, which is
// why the layouts and flag bits are asserted equal here.
static_assert(sizeof(canfd_frame) == sizeof(ZovaCanFrame) && sizeof(can_frame) == ZOVA_CAN_MTU);
static_assert(offsetof(canfd_frame, data) == offsetof(ZovaCanFrame, data));
static_assert(CAN_EFF_FLAG == ZOVA_CAN_EFF_FLAG && CAN_RTR_FLAG == ZOVA_CAN_RTR_FLAG &&
              CAN_ERR_FLAG == ZOVA_CAN_ERR_FLAG);

constexpr uint32_t CAN_ERR_MASK_ALL = 0xffffffffu;

int host_open_socket() { return socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW); }
int host_ioctl(int fd, unsigned long request, struct ifreq* ifr) { return ioctl(fd, request, ifr); }
int host_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    return setsockopt(fd, level, name, value, length);
}
int host_bind(int fd, const struct sockaddr* address, socklen_t length) { return bind(fd, address, length); }

constexpr SocketCanCalls host_calls{host_open_socket, host_ioctl, host_setsockopt, host_bind};
constinit const SocketCanCalls* calls = &host_calls;

void can_host_socketcan_read(CanHostSocketCAN* c) {
    // A raw CAN socket hands over one whole frame per read, and the length tells its kind: 16
    // bytes for a classic frame, 72 for an FD one.
    const ssize_t ret = read(c->fd, c->buf, sizeof c->buf[0]);
    if (ret < 0) {
        warn_report_msg("CAN bus host read failed (%s)", std::strerror(errno));
        return;
    }
    if (ret == 0) {
        return;
    }
    c->bufcnt = 1;
    c->bufptr = 0;
    // Classic frames have no flags, so the byte is cleared; a stray FD bit would make a receiving
    // bridge treat the frame as FD.
    if (!c->bus_client.fd_mode) {
        c->buf[0].flags = 0;
    } else if (size_t(ret) > ZOVA_CAN_MTU) {
        c->buf[0].flags |= ZOVA_CAN_FRMF_TYPE_FD;
    }
    // Delivery happens inside this call, so the buffer can be reused for the next read. The
    // sending client is skipped, so the frame is not echoed to the host.
    can_bus_client_send(&c->bus_client, c->buf, size_t(c->bufcnt));
}

bool can_host_socketcan_can_receive(CanBusClient*) { return true; }

CanHostSocketCAN* socketcan_of(CanBusClient* client) {
    // Steps back from the embedded member to its bridge. This holds only for clients that carry
    // this file's info table, since only they sit inside a CanHostSocketCAN.
    return reinterpret_cast<CanHostSocketCAN*>(reinterpret_cast<char*>(client) -
                                               offsetof(CanHostSocketCAN, bus_client));
}

ssize_t can_host_socketcan_receive(CanBusClient* client, const ZovaCanFrame* frames, size_t frames_cnt) {
    CanHostSocketCAN* c = socketcan_of(client);
    // Only the first frame is looked at and written, so an empty batch has nothing to send.
    if (c->fd < 0 || frames_cnt == 0) {
        return -1;
    }
    const ZovaCanFrame* frame = frames;
    size_t frame_size;
    if (frame->flags & ZOVA_CAN_FRMF_TYPE_FD) {
        // An interface without FD frames cannot carry this one.
        if (!c->bus_client.fd_mode) {
            return 0;
        }
        frame_size = ZOVA_CANFD_MTU;
    } else {
        frame_size = ZOVA_CAN_MTU;
    }
    // The kernel tells classic from FD by the length written, so it must be exactly 16 or 72
    // bytes, whatever the length of the data inside.
    const ssize_t res = write(c->fd, frame, frame_size);
    if (res == 0) {
        warn_report_msg("[cansocketcan]: write message to host returns zero");
        return -1;
    }
    if (res < 0) {
        warn_report_msg("[cansocketcan]: write to host failed (%s)", std::strerror(errno));
        return -1;
    }
    if (size_t(res) != frame_size) {
        warn_report_msg("[cansocketcan]: write to host truncated");
        return -1;
    }
    return 1;
}

constexpr CanBusClientInfo can_host_socketcan_bus_client_info{
    .can_receive = can_host_socketcan_can_receive,
    .receive = can_host_socketcan_receive,
};

void can_host_socketcan_disconnect(CanHost* ch) {
    auto* c = static_cast<CanHostSocketCAN*>(ch);
    if (c->fd >= 0) {
        // The handler goes before the close, so that the main loop never watches a closed
        // descriptor or one whose number was reused. Setting -1 afterwards makes a second
        // disconnect harmless and lets the name be changed again.
        main_loop_set_fd_handler(c->fd, nullptr, nullptr);
        close(c->fd);
        c->fd = -1;
    }
    c->rfilter.clear();
}

void can_host_socketcan_connect(CanHost* ch, Error** errp) {
    auto* c = static_cast<CanHostSocketCAN*>(ch);
    if (c->ifname.empty()) {
        error_set_msg(errp, "'if' property not set");
        return;
    }
    const int s = calls->open_socket();
    if (s < 0) {
        error_set_errno_msg(errp, errno, "failed to create CAN_RAW socket");
        return;
    }

    struct ifreq ifr {};
    // The structure starts zeroed and at most 15 characters are copied, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, c->ifname.c_str(), IFNAMSIZ - 1);
    if (calls->ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        error_set_errno_msg(errp, errno, "SocketCAN host interface %s not available", c->ifname.c_str());
        close(s);
        return;
    }
    // The index is saved now because the MTU query below writes its answer into the same union.
    const int ifindex = ifr.ifr_ifindex;
    if (calls->ioctl(s, SIOCGIFMTU, &ifr) < 0) {
        error_set_errno_msg(errp, errno, "SocketCAN host interface %s SIOCGIFMTU failed", c->ifname.c_str());
        close(s);
        return;
    }
    // The MTU shows what the interface carries: 72 or more allows FD frames, 16 means classic
    // only. If the option is refused, the bridge goes on with classic frames.
    if (size_t(ifr.ifr_mtu) >= ZOVA_CANFD_MTU) {
        const int enable_canfd = 1;
        if (calls->setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable_canfd, sizeof enable_canfd)) {
            warn_report_msg("SocketCAN host interface %s enabling CAN FD failed", c->ifname.c_str());
        } else {
            c->bus_client.fd_mode = true;
        }
    }

    // Error frames too, and every data frame.
    c->err_mask = CAN_ERR_MASK_ALL;
    calls->setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &c->err_mask, sizeof c->err_mask);
    // A zero mask compares no bits, so this one filter accepts every data frame. Error frames are
    // governed by the separate option above.
    c->rfilter.assign(1, ZovaCanFilter{.can_id = 0, .can_mask = 0});
    calls->setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, c->rfilter.data(),
                      socklen_t(c->rfilter.size() * sizeof c->rfilter[0]));

    struct sockaddr_can addr {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    // The descriptor is not stored in the bridge yet, so each failure path has to close it here;
    // disconnect would not find it.
    if (calls->bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        error_set_errno_msg(errp, errno, "failed to bind to host interface %s", c->ifname.c_str());
        close(s);
        c->rfilter.clear();
        return;
    }

    c->fd = s;
    // Must be set before the caller puts the client on the bus, which calls through this pointer.
    ch->bus_client.info = &can_host_socketcan_bus_client_info;
    main_loop_set_fd_handler(c->fd, {can_host_socketcan_read, c}, nullptr);
}

std::string can_host_socketcan_get_if(CanHostSocketCAN* c, Error**) { return c->ifname; }

void can_host_socketcan_set_if(CanHostSocketCAN* c, const std::string& value, Error** errp) {
    // The limit leaves room for the terminator: with a 16-byte field, 15 characters pass and 16
    // are refused.
    if (value.size() >= sizeof(ifreq{}.ifr_name)) {
        error_set_msg(errp, "CAN interface name longer than %zd characters", ssize_t(sizeof(ifreq{}.ifr_name) - 1));
        return;
    }
    if (c->fd != -1) {
        error_set_msg(errp, "CAN interface already connected");
        return;
    }
    c->ifname = value;
}

void can_host_socketcan_init(CanHostSocketCAN* c) { c->fd = -1; }

void can_host_socketcan_class_init(CanHostClass* k) {
    object_class_property_add_str(k, "if", hook<can_host_socketcan_get_if>, hook<can_host_socketcan_set_if>);
    k->connect = hook<can_host_socketcan_connect>;
    k->disconnect = hook<can_host_socketcan_disconnect>;
}

const TypeRegistration<CanHostSocketCAN> can_host_socketcan_type{{
    .name = TYPE_CAN_HOST_SOCKETCAN,
    .parent = TYPE_CAN_HOST,
    .instance_init = hook<can_host_socketcan_init>,
    .class_init = hook<can_host_socketcan_class_init>,
}};

}  // namespace

void can_host_socketcan_set_calls(const SocketCanCalls* replacement) {
    // Only the pointer is kept, so the replacement table must outlive its use.
    calls = replacement ? replacement : &host_calls;
}

}  // namespace zova
