// The dump filter: copies every packet it sees into a capture file, with the guest's time, and lets it go on.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/async/clock.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "host/net/filter.h"
#include "machine/runstate/rtc.h"

namespace zova {

namespace {

// Writes a pcap capture: one file header at setup, then a record header and the packet's first
// bytes for each packet seen. Setup opens the file and stores the descriptor only once the file
// header is written, and the receive hook treats a negative descriptor as "not dumping". A write
// error closes the file and ends the capture, but the network traffic carries on, because the
// receive hook returns 0 on every path.
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t PCAP_LINKTYPE_ETHERNET = 1;

// Written to the file as raw memory in the host's byte order; a reader finds out from the magic
// number whether it must swap bytes.
struct PcapFileHeader {
    uint32_t magic = PCAP_MAGIC;
    uint16_t version_major = 2;
    uint16_t version_minor = 4;
    int32_t thiszone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 0;
    uint32_t linktype = PCAP_LINKTYPE_ETHERNET;
};
// Padding would shift everything that follows in the file, so the layout is pinned: 4 + 2 + 2 + 4
// * 4 = 24 bytes.
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
    uint32_t ts_sec = 0;
    uint32_t ts_usec = 0;
    // caplen counts the bytes stored after this header, len those the packet had; they differ when
    // the packet was cut.
    uint32_t caplen = 0;
    uint32_t len = 0;
};
static_assert(sizeof(PcapRecordHeader) == 16);

struct FilterDump : NetFilter {
    // Seconds since the epoch, added to the virtual clock's seconds to date each record.
    int64_t start_ts = 0;
    int fd = -1;
    // The limit per packet that setup took from maxlen; a later change of maxlen does not alter
    // the open capture.
    int pcap_caplen = 0;
    std::string file;
    uint32_t maxlen = 65536;
};

inline constexpr ObjectCast<FilterDump> FILTER_DUMP{TYPE_FILTER_DUMP};

// Resetting the descriptor makes a second call harmless: cleanup may follow a write error that has
// already closed the file.
void dump_close(FilterDump* nfds) {
    if (nfds->fd >= 0) {
        zova_close_fd(nfds->fd);
        nfds->fd = -1;
    }
}

ssize_t filter_dump_receive_iov(FilterDump* nfds, NetClientState*, unsigned, std::span<const iovec> iov,
                                NetPacketSent) {
    const size_t size = iov_total_length(iov);
    if (nfds->fd < 0) {
        return 0;
    }
    const int64_t ts = zova_clock_now_ns(ZovaClockType::Virtual);
    const size_t caplen = std::min(size, static_cast<size_t>(nfds->pcap_caplen));
    PcapRecordHeader header;
    header.ts_sec = static_cast<uint32_t>(ts / NANOSECONDS_PER_SECOND + nfds->start_ts);
    // The whole seconds are dropped here since ts_sec has them. A clock of 2,500,000,000 ns gives
    // start_ts + 2 seconds and 500,000 microseconds.
    header.ts_usec = static_cast<uint32_t>((ts / 1000) % 1000000);
    header.caplen = static_cast<uint32_t>(caplen);
    header.len = static_cast<uint32_t>(size);

    std::vector<iovec> parts;
    parts.reserve(iov.size() + 1);
    parts.push_back({&header, sizeof header});
    size_t left = caplen;
    // Gathers the pieces without copying them, cutting the last one to fit. With a limit of 96 and
    // pieces of 14 and 1486 bytes, it takes 14 and then 82; caplen is 96 and len 1500.
    for (const iovec& part : iov) {
        if (!left) {
            break;
        }
        const size_t take = std::min(left, part.iov_len);
        parts.push_back({part.iov_base, take});
        left -= take;
    }
    ssize_t written;
    do {
        written = writev(nfds->fd, parts.data(), static_cast<int>(parts.size()));
    } while (written == -1 && errno == EINTR);
    // A short write counts as a failure too: it leaves a broken record, after which a reader could
    // not find the next one. In the example above, 16 + 96 = 112 bytes are expected.
    if (written != static_cast<ssize_t>(sizeof header + caplen)) {
        error_report_msg("network dump write error - stopping dump");
        dump_close(nfds);
    }
    return 0;
}

void net_dump_state_init(FilterDump* nfds, const char* filename, uint32_t snaplen, Error** errp) {
    // An existing file of that name is emptied, so each successful opening starts a new capture.
    const int fd = zova_open_plain(filename, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "net dump: can't open %s", filename);
        return;
    }
    PcapFileHeader header;
    header.snaplen = snaplen;
    if (write(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        error_set_errno_msg(errp, errno, "net dump write error");
        zova_close_fd(fd);
        return;
    }
    nfds->fd = fd;
    // Clamped because the field is a signed int: a maxlen of 3,000,000,000 becomes 2,147,483,647
    // here.
    nfds->pcap_caplen = static_cast<int>(std::min<uint32_t>(snaplen, INT32_MAX));
    tm date{};
    rtc_get_date_time(&date, 0);
    nfds->start_ts = mktime(&date);
}

void filter_dump_setup(FilterDump* nfds, Error** errp) {
    if (nfds->file.empty()) {
        error_set_msg(errp, "dump filter needs 'file' property set!");
        return;
    }
    net_dump_state_init(nfds, nfds->file.c_str(), nfds->maxlen, errp);
}

void filter_dump_cleanup(FilterDump* nfds) { dump_close(nfds); }

std::string filter_dump_get_file(FilterDump* nfds, Error**) { return nfds->file; }
void filter_dump_set_file(FilterDump* nfds, const std::string& value, Error**) { nfds->file = value; }

void filter_dump_get_maxlen(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = FILTER_DUMP(obj)->maxlen;
    visit_type(v, name, &value, errp);
}

void filter_dump_set_maxlen(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    // Parsing into a local and checking it first keeps the old limit when the new value is
    // refused.
    if (value == 0) {
        error_set_msg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(obj), name, value);
        return;
    }
    FILTER_DUMP(obj)->maxlen = value;
}

void filter_dump_class_init(ObjectClass* oc) {
    NetFilterClass* nfc = NETFILTER_CLASS(oc);
    nfc->setup = hook<filter_dump_setup>;
    nfc->cleanup = hook<filter_dump_cleanup>;
    nfc->receive_iov = hook<filter_dump_receive_iov>;
    object_class_property_add_str(oc, "file", hook<filter_dump_get_file>, hook<filter_dump_set_file>);
    object_class_property_add(oc, "maxlen", "uint32", filter_dump_get_maxlen, filter_dump_set_maxlen);
}

const TypeRegistration<FilterDump> filter_dump_type{{
    .name = TYPE_FILTER_DUMP,
    .parent = TYPE_NETFILTER,
    .class_init = hook<filter_dump_class_init>,
}};

}  // namespace

}  // namespace zova
