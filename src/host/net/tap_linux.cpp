// The Linux TUN/TAP device: opening an interface and the ioctls that set its header, offloads and queues.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "host/net/tap.h"
#include "schema/net.h"

namespace zova {

namespace {

// Opens tap interfaces through the kernel's tun device and wraps the ioctls that configure an open
// descriptor. tap_open produces a descriptor that the caller owns, and the other functions take
// one and keep no state of their own, so the kernel holds all settings. Failures fall into three
// groups: errors handed back to the caller, refusals expected from older kernels, and header
// failures that abort because frames would then be parsed at the wrong offset.
constexpr const char* TUN_DEVICE = "/dev/net/tun";

// Cuts the name to size - 1 characters and terminates it, so 15 characters fit in IFNAMSIZ. The
// "%s" format keeps the %d in "tap%d" as plain text for the kernel to fill in.
void copy_ifname(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from); }

}  // namespace

// On success the caller owns the returned descriptor; every failure after the open closes it and
// returns -1 with errp set.
int tap_open(char* ifname, size_t ifname_size, int* vnet_hdr, bool vnet_hdr_required, bool mq_required, Error** errp) {
    int fd;
    do {
        fd = open(TUN_DEVICE, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "could not open %s", TUN_DEVICE);
        return -1;
    }
    ifreq request{};
    // IFF_NO_PI leaves out the packet information that the kernel would otherwise put before each
    // frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    unsigned int features = 0;
    if (ioctl(fd, TUNGETFEATURES, &features) == -1) {
        warn_report_msg("TUNGETFEATURES failed: %s", strerror(errno));
        // With no known features the optional flags stay off, and a required header or multiqueue
        // ends in an error below.
        features = 0;
    }
    if (features & IFF_ONE_QUEUE) {
        request.ifr_flags |= IFF_ONE_QUEUE;
    }
    if (*vnet_hdr) {
        if (features & IFF_VNET_HDR) {
            *vnet_hdr = 1;
            request.ifr_flags |= IFF_VNET_HDR;
        } else {
            *vnet_hdr = 0;
        }
        if (vnet_hdr_required && !*vnet_hdr) {
            error_set_msg(errp, "vnet_hdr=1 requested, but no kernel support for IFF_VNET_HDR available");
            close(fd);
            return -1;
        }
        // The device's header starts at the plain 10 bytes; cards that want more ask later.
        int length = 10;
        ioctl(fd, TUNSETVNETHDRSZ, &length);
    }
    if (mq_required) {
        if (!(features & IFF_MULTI_QUEUE)) {
            error_set_msg(errp, "multiqueue required, but no kernel support for IFF_MULTI_QUEUE available");
            close(fd);
            return -1;
        }
        request.ifr_flags |= IFF_MULTI_QUEUE;
    }
    // The kernel replaces %d with the first free number, so an empty name may come back as tap0.
    copy_ifname(request.ifr_name, IFNAMSIZ, ifname[0] ? ifname : "tap%d");
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        if (ifname[0]) {
            // The message is built before close, which may change errno.
            error_set_errno_msg(errp, errno, "could not configure %s (%s)", TUN_DEVICE, request.ifr_name);
        } else {
            error_set_errno_msg(errp, errno, "could not configure %s", TUN_DEVICE);
        }
        close(fd);
        return -1;
    }
    // TUNSETIFF writes the chosen name back into the request, and this is how the caller learns
    // it.
    copy_ifname(ifname, ifname_size, request.ifr_name);
    zova_try_set_nonblock(fd);
    return fd;
}

bool tap_set_sndbuf(int fd, const NetdevTapOptions* tap, Error** errp) {
    int limit = INT_MAX;
    // An absent or zero option keeps INT_MAX. Larger values are clamped, so 3000000000 becomes
    // 2147483647 instead of turning negative.
    if (tap->sndbuf && *tap->sndbuf) {
        limit = *tap->sndbuf > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(*tap->sndbuf);
    }
    // A kernel that refuses the default limit is tolerated; only a limit the user gave, even 0,
    // makes the failure an error.
    if (ioctl(fd, TUNSETSNDBUF, &limit) == -1 && tap->sndbuf) {
        error_set_errno_msg(errp, errno, "TUNSETSNDBUF ioctl failed");
        return false;
    }
    return true;
}

int tap_probe_vnet_hdr(int fd, Error** errp) {
    ifreq request{};
    if (ioctl(fd, TUNGETIFF, &request) != 0) {
        error_set_errno_msg(errp, errno, "Unable to query TUNGETIFF on FD %d", fd);
        return -1;
    }
    // This is the flag bit itself, not 1, so callers should test for nonzero.
    return request.ifr_flags & IFF_VNET_HDR;
}

// The probe is a real setting: on success checksum and UFO offload stay on until
// tap_fd_set_offload replaces them. Checksum is included because the kernel takes segmentation
// offloads only along with it.
bool tap_probe_has_ufo(int fd) {
    unsigned offload = TUN_F_CSUM | TUN_F_UFO;
    return ioctl(fd, TUNSETOFFLOAD, offload) == 0;
}

// Tries the length on the live device and then puts the original back, so a true result leaves the
// header size unchanged.
bool tap_probe_vnet_hdr_len(int fd, int length) {
    int original;
    if (ioctl(fd, TUNGETVNETHDRSZ, &original) == -1) {
        return false;
    }
    if (ioctl(fd, TUNSETVNETHDRSZ, &length) == -1) {
        return false;
    }
    // The device must not be left with a header size that nobody chose.
    if (ioctl(fd, TUNSETVNETHDRSZ, &original) == -1) {
        fprintf(stderr, "TUNGETVNETHDRSZ ioctl() failed: %s. Exiting.\n", strerror(errno));
        abort();
    }
    return true;
}

void tap_fd_set_vnet_hdr_len(int fd, int length) {
    if (ioctl(fd, TUNSETVNETHDRSZ, &length) == -1) {
        fprintf(stderr, "TUNSETVNETHDRSZ ioctl() failed: %s. Exiting.\n", strerror(errno));
        abort();
    }
}

// Only EINVAL is returned, so that the caller can cope with a kernel lacking the call; other
// failures abort.
int tap_fd_set_vnet_le(int fd, bool on) {
    int value = on ? 1 : 0;
    if (ioctl(fd, TUNSETVNETLE, &value) == 0) {
        return 0;
    }
    if (errno == EINVAL) {
        return -errno;
    }
    error_report_msg("TUNSETVNETLE ioctl() failed: %s.", strerror(errno));
    abort();
}

int tap_fd_set_vnet_be(int fd, bool on) {
    int value = on ? 1 : 0;
    if (ioctl(fd, TUNSETVNETBE, &value) == 0) {
        return 0;
    }
    if (errno == EINVAL) {
        return -errno;
    }
    error_report_msg("TUNSETVNETBE ioctl() failed: %s.", strerror(errno));
    abort();
}

void tap_fd_set_offload(int fd, int csum, int tso4, int tso6, int ecn, int ufo) {
    if (ioctl(fd, TUNSETOFFLOAD, 0) != 0 && errno == EINVAL) {
        // A kernel without offloads.
        return;
    }
    unsigned offload = 0;
    // The segmentation flags depend on checksum offload: csum=0 with tso4=1 gives 0. ECN in turn
    // needs one of the two TSO flags.
    if (csum) {
        offload |= TUN_F_CSUM;
        if (tso4) {
            offload |= TUN_F_TSO4;
        }
        if (tso6) {
            offload |= TUN_F_TSO6;
        }
        if ((tso4 || tso6) && ecn) {
            offload |= TUN_F_TSO_ECN;
        }
        if (ufo) {
            offload |= TUN_F_UFO;
        }
    }
    if (ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
        // UFO is the flag a kernel may lack, so it is given up first to save the rest. A second
        // refusal is only printed, which leaves the offloads cleared by the call at the top.
        offload &= ~TUN_F_UFO;
        if (ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
            fprintf(stderr, "TUNSETOFFLOAD ioctl() failed: %s\n", strerror(errno));
        }
    }
}

namespace {

int tap_fd_set_queue(int fd, short flags, const char* message) {
    ifreq request{};
    request.ifr_flags = flags;
    int result = ioctl(fd, TUNSETQUEUE, &request);
    if (result != 0) {
        // Saved before reporting, since the report may change errno.
        result = -errno;
        error_report_msg("%s", message);
    }
    return result;
}

}  // namespace

int tap_fd_enable(int fd) { return tap_fd_set_queue(fd, IFF_ATTACH_QUEUE, "could not enable queue"); }

int tap_fd_disable(int fd) { return tap_fd_set_queue(fd, IFF_DETACH_QUEUE, "could not disable queue"); }

int tap_fd_get_ifname(int fd, char* ifname, Error** errp) {
    ifreq request{};
    if (ioctl(fd, TUNGETIFF, &request) != 0) {
        error_set_msg(errp, "TUNGETIFF ioctl() failed: %s", strerror(errno));
        return -1;
    }
    // Copies all IFNAMSIZ bytes whatever the name's length, so the caller's buffer must be at
    // least that large.
    memcpy(ifname, request.ifr_name, IFNAMSIZ);
    return 0;
}

// The kernel reads the program's descriptor through the pointer; -1 there removes the current
// program.
int tap_fd_set_steering_ebpf(int fd, int program_fd) {
    if (ioctl(fd, TUNSETSTEERINGEBPF, &program_fd) != 0) {
        error_report_msg("Issue while setting TUNSETSTEERINGEBPF: %s with fd: %d, prog_fd: %d", strerror(errno), fd,
                         program_fd);
        return -1;
    }
    return 0;
}

}  // namespace zova
