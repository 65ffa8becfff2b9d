// Capture of a device's traffic into a pcap file of Linux usbmon records with the 64-byte header, so that packet
// analysers decode it as USB. Control transfers are recorded as whole requests, data transfers per packet; every
// event is flushed at once and write errors are ignored.

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "hw/usb/usb.h"

namespace zova {
namespace {

// Written in the host's byte order, which is little-endian on every supported host.
struct [[gnu::packed]] PcapFileHeader {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t version_major = 2;
    uint16_t version_minor = 4;
    int32_t thiszone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 4096 + 64;
    uint32_t linktype = 220;  // Linux usbmon, 64-byte header
};
static_assert(sizeof(PcapFileHeader) == 24);

struct [[gnu::packed]] PcapRecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
};
static_assert(sizeof(PcapRecordHeader) == 16);

struct [[gnu::packed]] UsbmonPacket {
    uint64_t id = 0;
    uint8_t type = 0;
    uint8_t xfer_type = 0;
    uint8_t epnum = 0;
    uint8_t devnum = 0;
    uint16_t busnum = 0;
    char flag_setup = 0;
    char flag_data = 0;
    int64_t ts_sec = 0;
    int32_t ts_usec = 0;
    int32_t status = 0;
    uint32_t length = 0;
    uint32_t len_cap = 0;
    uint8_t setup[8] = {};
    int32_t interval = 0;
    int32_t start_frame = 0;
    uint32_t xfer_flags = 0;
    uint32_t ndesc = 0;
};
static_assert(sizeof(UsbmonPacket) == 64);

constexpr size_t CTRL_CAPTURE = 4096;
constexpr size_t DATA_CAPTURE = 256;

int usbmon_status(const USBPacket* p) {
    switch (p->status) {
    case USB_RET_SUCCESS: return 0;
    case USB_RET_NODEV: return -19;  // ENODEV
    default: return -121;            // EREMOTEIO
    }
}

uint8_t usbmon_xfer_type(uint8_t ep_type) {
    switch (ep_type) {
    case USB_ENDPOINT_XFER_ISOC: return 0;
    case USB_ENDPOINT_XFER_INT: return 1;
    case USB_ENDPOINT_XFER_CONTROL: return 2;
    // Bulk, and an endpoint that the current interfaces do not describe, which only a bulk-like data path reaches.
    default: return 3;
    }
}

void usb_pcap_write_record(FILE* fp, UsbmonPacket* event, const void* data, size_t data_len) {
    timeval now{};
    gettimeofday(&now, nullptr);
    event->ts_sec = now.tv_sec;
    event->ts_usec = int32_t(now.tv_usec);
    const PcapRecordHeader record{
        .ts_sec = uint32_t(now.tv_sec),
        .ts_usec = uint32_t(now.tv_usec),
        .incl_len = event->len_cap,
        .orig_len = uint32_t(64 + event->length),
    };
    fwrite(&record, sizeof(record), 1, fp);
    fwrite(event, sizeof(*event), 1, fp);
    if (data_len) {
        fwrite(data, data_len, 1, fp);
    }
    fflush(fp);
}

}  // namespace

void usb_pcap_init(FILE* fp) {
    const PcapFileHeader header;
    fwrite(&header, sizeof(header), 1, fp);
    fflush(fp);
}

void usb_pcap_ctrl(USBPacket* p, bool setup) {
    USBDevice* dev = p->ep->dev;
    if (!dev->pcap) {
        return;
    }
    const bool in = dev->setup_buf[0] & USB_DIR_IN;
    UsbmonPacket event;
    event.type = setup ? 'S' : 'C';
    event.xfer_type = 2;
    event.epnum = in ? 0x80 : 0;
    event.devnum = dev->addr;
    event.flag_setup = setup ? 0 : '-';
    event.flag_data = '=';
    event.length = uint32_t(dev->setup_len);
    if (setup) {
        memcpy(event.setup, dev->setup_buf, sizeof(event.setup));
    } else {
        event.status = usbmon_status(p);
    }
    size_t captured = std::min<size_t>(size_t(std::max(dev->setup_len, 0)), CTRL_CAPTURE);
    if (in == setup) {
        // Submit of an IN request carries no data yet; completion of an OUT request has none to show.
        event.flag_data = in ? '<' : '>';
        event.length = 0;
        captured = 0;
    }
    event.len_cap = uint32_t(64 + captured);
    usb_pcap_write_record(dev->pcap, &event, dev->data_buf, captured);
}

void usb_pcap_data(USBPacket* p, bool setup) {
    USBDevice* dev = p->ep->dev;
    if (!dev->pcap || p->ep->nr == 0) {
        return;
    }
    UsbmonPacket event;
    event.id = p->id;
    event.type = setup ? 'S' : 'C';
    event.xfer_type = usbmon_xfer_type(p->ep->type);
    event.epnum = uint8_t(p->ep->nr | (p->pid == USB_TOKEN_IN ? 0x80 : 0));
    event.devnum = dev->addr;
    event.flag_setup = '-';
    event.flag_data = '=';
    const size_t size = usb_packet_size(p);
    event.length = uint32_t(size);
    size_t captured = std::min(size, DATA_CAPTURE);
    if (setup) {
        if (p->pid == USB_TOKEN_IN) {
            event.flag_data = '<';
            event.length = 0;
            captured = 0;
        }
    } else {
        event.status = usbmon_status(p);
        const size_t actual = size_t(std::max(p->actual_length, 0));
        event.length = uint32_t(std::min(size, actual));
        captured = std::min(captured, actual);
        if (p->pid != USB_TOKEN_IN) {
            event.flag_data = '>';
            event.length = 0;
            captured = 0;
        }
    }
    uint8_t data[DATA_CAPTURE];
    const ZovaIovec* iov = p->combined ? &p->combined->iov : &p->iov;
    zova_iovec_copy_to_buf(iov, 0, data, captured);
    event.len_cap = uint32_t(64 + captured);
    usb_pcap_write_record(dev->pcap, &event, data, captured);
}

}  // namespace zova
