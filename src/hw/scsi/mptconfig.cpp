// The configuration pages of the LSI SAS 1068: each page is a layout written in a small format language, filled
// on demand from the adapter's state and the devices on its bus, and copied into the guest's buffer.
//
// Format letters, each taking the next argument: b, w, l, q for 1, 2, 4 and 8 bytes, little-endian; sN for N
// bytes of a text, zero-filled. A '*' before a letter makes that field zero without taking an argument.

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "base/trace/trace.h"
#include "hw/scsi/mptsas_internal.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(mptsas_config_sas_device, "dev %p address %d (port %d, handles: phy %d dev %d) page %d");
ZOVA_TRACE_EVENT(mptsas_config_sas_phy, "dev %p address %d (port %d, handles: phy %d dev %d) page %d");

// The low four bits of a request's type byte can hold the plain types, and the highest of them,
// 0x0F, says that the real type is in a separate byte. The extended types start at 0x10, so both
// kinds can share one lookup table without clashing.
constexpr uint8_t MPI_CONFIG_PAGETYPE_IO_UNIT = 0x00;
constexpr uint8_t MPI_CONFIG_PAGETYPE_IOC = 0x01;
constexpr uint8_t MPI_CONFIG_PAGETYPE_MANUFACTURING = 0x09;
constexpr uint8_t MPI_CONFIG_PAGETYPE_EXTENDED = 0x0F;
constexpr uint8_t MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT = 0x10;
constexpr uint8_t MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE = 0x12;
constexpr uint8_t MPI_CONFIG_EXTPAGETYPE_SAS_PHY = 0x13;

// mptsas_process_config relies on this numbering: a value above PAGE_READ_NVRAM is refused. The
// three read actions share one path, since the builders know a single version of a page.
enum ConfigAction : uint8_t {
    MPI_CONFIG_ACTION_PAGE_HEADER = 0,
    MPI_CONFIG_ACTION_PAGE_READ_CURRENT = 1,
    MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT = 2,
    MPI_CONFIG_ACTION_PAGE_DEFAULT = 3,
    MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM = 4,
    MPI_CONFIG_ACTION_PAGE_READ_DEFAULT = 5,
    MPI_CONFIG_ACTION_PAGE_READ_NVRAM = 6,
};

constexpr uint32_t MPI_SAS_DEVICE_INFO_END_DEVICE = 0x00000001;
constexpr uint32_t MPI_SAS_DEVICE_INFO_SSP_TARGET = 0x00000400;
constexpr uint8_t MPI_SAS_IOUNIT0_RATE_3_0 = 0x09;
constexpr uint8_t MPI_SAS_IOUNIT0_RATE_FAILED_SPEED_NEGOTIATION = 0x02;
constexpr uint8_t LINK_RATE = 0x98;

/// One argument of a page format: a number, or a text for an 's' field.
struct PackArg {
    // Widened to 64 bits; the walker later stores just the low bytes that the field's letter asks
    // for.
    uint64_t value = 0;
    const char* text = nullptr;
    // Both constructors are implicit, which lets a page pass a plain braced list. A literal 0
    // matches this template exactly and so becomes a number, not a null text.
    template <class T>
    requires std::is_integral_v<T> PackArg(T v) : value(uint64_t(v)) {}  // Numbers and texts mix in one list.
    PackArg(const char* t) : text(t) {}
};

/// Walks `fmt`; with `out` it also writes at `at`. Returns the size.
size_t config_walk(uint8_t* out, const char* fmt, std::initializer_list<PackArg> args) {
    // The list must hold one argument for each letter without a star, in the same order. The
    // packers walk a page twice with the same list: first without a buffer to learn the size, then
    // again to fill a buffer of that size.
    const PackArg* arg = args.begin();
    size_t size = 0;
    while (*fmt) {
        // A starred field moves the position forward but writes nothing, so its zero comes from
        // the buffer, which the caller must have cleared beforehand.
        bool skip = false;
        if (*fmt == '*') {
            skip = true;
            fmt++;
        }
        size_t n = 0;
        const char letter = *fmt++;
        switch (letter) {
        case 'b': n = 1; break;
        case 'w': n = 2; break;
        case 'l': n = 4; break;
        case 'q': n = 8; break;
        // strtoul also moves fmt past the digits, so the next round starts at the next letter: at
        // the digits of "s16s8" it yields 16 and leaves fmt at "s8".
        case 's': n = size_t(strtoul(fmt, const_cast<char**>(&fmt), 10)); break;
        default: assert(!"a page format of the tables below");
        }
        if (!skip) {
            assert(arg != args.end());
            if (out) {
                if (letter == 's') {
                    // A null text leaves the field as the buffer had it. strncpy cuts a longer
                    // text at n bytes, and a text of exactly n bytes is stored without a
                    // terminator, as in the last field of manufacturing page 0.
                    if (arg->text) {
                        std::strncpy(reinterpret_cast<char*>(out + size), arg->text, n);
                    }
                } else {
                    for (size_t i = 0; i < n; i++) {
                        // Taking the bytes by shifts makes the result independent of the host's
                        // byte order: 0x0102 in a w field becomes 02 01.
                        out[size + i] = uint8_t(arg->value >> (8 * i));
                    }
                }
            }
            arg++;
        }
        size += n;
    }
    return size;
}

/// A standard page: the header comes first in the format, and its length byte is set here.
int mptsas_config_pack(std::vector<uint8_t>* data, const char* fmt, std::initializer_list<PackArg> args) {
    const size_t size = config_walk(nullptr, fmt, args);
    // The length byte counts 32-bit words, so a standard page must be a multiple of four bytes and
    // shorter than 1024. Manufacturing page 1, for instance, is 4 + 256 = 260 bytes and stores 65.
    assert(size / 4 < 256 && (size % 4) == 0);
    // Null data asks for the size alone. Header, write and zero-length requests use this to learn
    // a page's length without building it.
    if (data) {
        data->assign(size, 0);
        config_walk(data->data(), fmt, args);
        (*data)[1] = uint8_t(size / 4);
    }
    return int(size);
}

/// An extended page: the same with a 16-bit length.
int mptsas_config_pack_ext(std::vector<uint8_t>* data, const char* fmt, std::initializer_list<PackArg> args) {
    const size_t size = config_walk(nullptr, fmt, args);
    assert(size < 65536 && (size % 4) == 0);
    if (data) {
        data->assign(size, 0);
        config_walk(data->data(), fmt, args);
        // The extended header reserves a starred word at offset 4 for this length, again counted
        // in 32-bit words. Byte 1, where a standard page has its length, stays zero.
        mpt_put(*data, 4, size / 4, 2);
    }
    return int(size);
}

// ---- Handles ----

int phy_handle(int port) { return port + 1; }

// A port is a target id on channel 0, and LUN 0 stands for the device there. Null means an empty
// port. Nothing is cached, so a device that comes or goes shows up in the next page built.
SCSIDevice* port_device(MPTSASState* s, int port) { return scsi_device_find(&s->bus, 0, port, 0); }

// Device handles begin at 9, after the phy handles 1 to 8 of eight ports, so the two ranges do not
// overlap. Port 2 gives 11 with a device and 0 without. device_port_from_address undoes this sum,
// so the offset has to change in both places.
int dev_handle(MPTSASState* s, int port) { return port_device(s, port) ? port + 9 : 0; }

// An empty port reports no device bits, in step with the zero handle from dev_handle.
uint32_t device_info(MPTSASState* s, int port) {
    return port_device(s, port) ? MPI_SAS_DEVICE_INFO_END_DEVICE | MPI_SAS_DEVICE_INFO_SSP_TARGET : 0;
}

// ---- Pages ----

using PageBuilder = int (*)(MPTSASState* s, std::vector<uint8_t>* data, int address);

// A builder returns the page's size in bytes or a negative errno, and fills data when it is not
// null. The last parameter is the page address, which matters to the phy and device pages; the
// plain pages leave it unnamed.
int manufacturing_0(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbbs16s8s16s16s16",
                              {0x00, 0x00, MPI_CONFIG_PAGETYPE_MANUFACTURING, "ZOVA MPT Fusion", "2.5",
                               "ZOVA MPT Fusion", "ZOVA", "0000111122223333"});
}

int manufacturing_1(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*s256", {0x00, 0x01, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_2(MPTSASState* s, std::vector<uint8_t>* data, int) {
    // The ids are read from the PCI class, so the device id reported here is the one the adapter
    // is registered with.
    const PCIDeviceClass* pcic = PCI_DEVICE_GET_CLASS(s);
    return mptsas_config_pack(data, "b*bbbwb*b*l",
                              {0x00, 0x02, MPI_CONFIG_PAGETYPE_MANUFACTURING, pcic->device_id, pcic->revision});
}

int manufacturing_3(MPTSASState* s, std::vector<uint8_t>* data, int) {
    const PCIDeviceClass* pcic = PCI_DEVICE_GET_CLASS(s);
    return mptsas_config_pack(data, "b*bbbwb*b*l",
                              {0x00, 0x03, MPI_CONFIG_PAGETYPE_MANUFACTURING, pcic->device_id, pcic->revision});
}

int manufacturing_4(MPTSASState*, std::vector<uint8_t>* data, int) {
    // Everything after the header is starred, so the page is 112 bytes of which just the header is
    // filled. The long format is there to give the right length.
    return mptsas_config_pack(data, "b*bbb*l*b*b*b*b*b*b*w*s56*l*l*l*l*l*l*b*b*w*b*b*w*l*l",
                              {0x05, 0x04, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_5(MPTSASState* s, std::vector<uint8_t>* data, int) {
    // sas_addr is the user's property or, when that was zero, the address that mptsas_scsi_realize
    // derived from the PCI position.
    return mptsas_config_pack(data, "b*bbbq*b*b*w*l*l", {0x02, 0x05, MPI_CONFIG_PAGETYPE_MANUFACTURING, s->sas_addr});
}

int manufacturing_6(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l", {0x00, 0x06, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_7(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*l*l*s16*b*b*w", {0x00, 0x07, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_8(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l", {0x00, 0x08, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_9(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l", {0x00, 0x09, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int manufacturing_10(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l", {0x00, 0x0a, MPI_CONFIG_PAGETYPE_MANUFACTURING});
}

int io_unit_0(MPTSASState* s, std::vector<uint8_t>* data, int) {
    // "ZOVAMPS" in the low seven bytes, the function's device and function number in the top one.
    uint64_t unique = uint64_t(s->devfn) << 56;
    const char* text = "ZOVAMPS";
    for (int i = 0; i < 7; i++) {
        // The inner cast to uint8_t keeps a signed char from spreading its sign into the higher
        // bytes. The first letter lands lowest: 'Z' is byte 0 and 'S' is byte 6, which leaves byte
        // 7 for devfn.
        unique |= uint64_t(uint8_t(text[i])) << (8 * i);
    }
    return mptsas_config_pack(data, "b*bbbq", {0x00, 0x00, MPI_CONFIG_PAGETYPE_IO_UNIT, unique});
}

int io_unit_1(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbbl", {0x02, 0x01, MPI_CONFIG_PAGETYPE_IO_UNIT, 0x41});
}

int io_unit_2(MPTSASState* s, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbbllbbw*b*b*w*b*b*w*b*b*w*l",
                              {0x02, 0x02, MPI_CONFIG_PAGETYPE_IO_UNIT, 0, 0x100, 0, s->devfn, 0});
}

int io_unit_3(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*b*b*w*l", {0x01, 0x03, MPI_CONFIG_PAGETYPE_IO_UNIT});
}

int io_unit_4(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*l*q", {0x00, 0x04, MPI_CONFIG_PAGETYPE_IO_UNIT});
}

int ioc_0(MPTSASState* s, std::vector<uint8_t>* data, int) {
    // The one-byte revision is followed by three zero bytes, which put class_id on a four-byte
    // boundary at offset 20.
    const PCIDeviceClass* pcic = PCI_DEVICE_GET_CLASS(s);
    return mptsas_config_pack(data, "b*bbb*l*lwwb*b*b*blww",
                              {0x01, 0x00, MPI_CONFIG_PAGETYPE_IOC, pcic->vendor_id, pcic->device_id, pcic->revision,
                               pcic->class_id, pcic->subsystem_vendor_id, pcic->subsystem_id});
}

int ioc_1(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*l*b*b*b*b", {0x03, 0x01, MPI_CONFIG_PAGETYPE_IOC});
}

int ioc_2(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*b*b*b*b", {0x04, 0x02, MPI_CONFIG_PAGETYPE_IOC});
}

int ioc_3(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*b*b*w", {0x00, 0x03, MPI_CONFIG_PAGETYPE_IOC});
}

int ioc_4(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*b*b*w", {0x00, 0x04, MPI_CONFIG_PAGETYPE_IOC});
}

int ioc_5(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*b*b*w", {0x00, 0x05, MPI_CONFIG_PAGETYPE_IOC});
}

int ioc_6(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack(data, "b*bbb*l*b*b*b*b*b*b*b*b*b*b*w*l*l*l*l*b*b*w*w*w*w*w*l*l*l",
                              {0x01, 0x06, MPI_CONFIG_PAGETYPE_IOC});
}

int sas_io_unit_0(MPTSASState* s, std::vector<uint8_t>* data, int) {
    // The pack writes the header and the port count and reserves eight zeroed 16-byte slots, and
    // the loop then fills one slot per port. MPTSAS_NUM_PORTS must therefore not exceed eight
    // unless the format grows with it.
    const int size = mptsas_config_pack_ext(
        data, "b*bbb*wb*b*w*wb*b*w*s16*s16*s16*s16*s16*s16*s16*s16",
        {0x04, 0x00, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, MPTSAS_NUM_PORTS});
    if (data) {
        for (int i = 0; i < int(MPTSAS_NUM_PORTS); i++) {
            const int handle = dev_handle(s, i);
            // The fixed part takes 16 bytes and a slot adds up to 4 + 4 + 2 + 2 + 4 = 16, so port
            // 2 starts at 16 + 32 = 48. A port without a device has both handles zero and reports
            // a failed speed negotiation instead of a rate.
            config_walk(data->data() + 16 + 16 * i, "bbbblwwl",
                        {i, 0, 0, handle ? MPI_SAS_IOUNIT0_RATE_3_0 : MPI_SAS_IOUNIT0_RATE_FAILED_SPEED_NEGOTIATION,
                         device_info(s, i), handle, handle, 0});
        }
    }
    return size;
}

int sas_io_unit_1(MPTSASState* s, std::vector<uint8_t>* data, int) {
    const int size = mptsas_config_pack_ext(
        data, "b*bbb*wb*b*w*w*w*wb*b*b*b*s12*s12*s12*s12*s12*s12*s12*s12",
        {0x07, 0x01, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, MPTSAS_NUM_PORTS});
    if (data) {
        for (int i = 0; i < int(MPTSAS_NUM_PORTS); i++) {
            // The fixed part is 20 bytes here, four more than in page 0, and a slot is 12 bytes,
            // so port 1 starts at 32. The rate is the same constant with or without a device; the
            // device bits show whether the port is in use.
            config_walk(data->data() + 20 + 12 * i, "bbbblww", {i, 0, 0, LINK_RATE, device_info(s, i), 0, 0});
        }
    }
    return size;
}

int sas_io_unit_2(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack_ext(data, "b*bbb*wb*b*b*b*w*w*w*b*b*w",
                                  {0x06, 0x02, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT});
}

int sas_io_unit_3(MPTSASState*, std::vector<uint8_t>* data, int) {
    return mptsas_config_pack_ext(data, "b*bbb*wb*b*l*l*l*l*l*l*l*l*l",
                                  {0x06, 0x03, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT});
}

// Turns a phy page address into a phy index. The top four bits choose the form: form 0 carries the
// phy in the low 8 bits, form 1 in the low 16, so 0x10000003 gives phy 3. Another form, or an
// index past the last port, gives -EINVAL, which mptsas_process_config reports as an invalid page.
int phy_from_address(MPTSASState* s, int address, int page) {
    const int form = (uint32_t(address) >> 28) & 0xf;
    int phy = -EINVAL;
    if (form == 0) {
        phy = address & 0xff;
    } else if (form == 1) {
        phy = address & 0xffff;
    }
    if (phy < 0 || phy >= int(MPTSAS_NUM_PORTS)) {
        trace_mptsas_config_sas_phy(s, address, -EINVAL, -1, -1, page);
        return -EINVAL;
    }
    trace_mptsas_config_sas_phy(s, address, phy, phy_handle(phy), dev_handle(s, phy), page);
    return phy;
}

int sas_phy_0(MPTSASState* s, std::vector<uint8_t>* data, int address) {
    const int phy = phy_from_address(s, address, 0);
    if (phy < 0) {
        return phy;
    }
    // An empty port is no error here: the phy exists by itself, so the page is built with zero
    // handles and zero device bits. The device pages, by contrast, fail for an empty port.
    const int handle = dev_handle(s, phy);
    return mptsas_config_pack_ext(
        data, "b*bbb*wb*bw*wqwb*blbb*b*b*l",
        {0x01, 0x00, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_PHY, handle, s->sas_addr, handle, phy,
         handle ? MPI_SAS_DEVICE_INFO_END_DEVICE : 0, LINK_RATE, LINK_RATE});
}

int sas_phy_1(MPTSASState* s, std::vector<uint8_t>* data, int address) {
    // The phy is resolved just to validate the address; the body of the page is zero whichever phy
    // was named.
    const int phy = phy_from_address(s, address, 1);
    if (phy < 0) {
        return phy;
    }
    return mptsas_config_pack_ext(data, "b*bbb*wb*b*l*l*l*l*l",
                                  {0x01, 0x01, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_PHY});
}

/// The port of a SAS device page address, or a negative errno.
int device_port_from_address(MPTSASState* s, int address, int page) {
    // Form 0 asks for the next device after a handle, form 1 names a bus and a target, and form 2
    // names a device by its own handle.
    const int form = (uint32_t(address) >> 28) & 0xf;
    int port = -EINVAL;
    switch (form) {
    case 0: {
        int handle = address & 0xffff;
        // handle - 9 is the port of the given device and + 1 moves past it: handle 10 is port 1,
        // so the search begins at port 2. 0xffff begins at port 0. A guest can walk the devices by
        // feeding back the last handle it got, until running off the end gives -EINVAL.
        int i = handle == 0xffff ? 0 : handle - 9 + 1;
        port = -EINVAL;
        for (; i >= 0 && i < int(MPTSAS_NUM_PORTS); i++) {
            if (port_device(s, i)) {
                port = i;
                break;
            }
        }
        break;
    }
    case 1:
        // Bits 8 to 15 are the bus, where nothing but 0 is accepted, and the target id is the port
        // number itself.
        if (((address >> 8) & 0xff) == 0 && (address & 0xff) < int(MPTSAS_NUM_PORTS)) {
            port = address & 0xff;
        }
        break;
    case 2: {
        const int handle = address & 0xffff;
        // The inverse of dev_handle. Handle 0, which an empty port reports, lies outside the range
        // and stays -EINVAL.
        if (handle >= 9 && handle < 9 + int(MPTSAS_NUM_PORTS)) {
            port = handle - 9;
        }
        break;
    }
    default: break;
    }
    if (port < 0) {
        trace_mptsas_config_sas_device(s, address, port, -1, -1, page);
        return port;
    }
    trace_mptsas_config_sas_device(s, address, port, phy_handle(port), dev_handle(s, port), page);
    // Forms 1 and 2 check the number alone, so an empty port is caught here. The device page
    // builders depend on it: they look the device up again and use it without a null check.
    return port_device(s, port) ? port : -ENOENT;
}

int sas_device_0(MPTSASState* s, std::vector<uint8_t>* data, int address) {
    const int port = device_port_from_address(s, address, 0);
    if (port < 0) {
        return port;
    }
    // The page carries the device's own wwn, while the phy page carries the adapter's sas_addr.
    SCSIDevice* dev = port_device(s, port);
    return mptsas_config_pack_ext(data, "b*bbb*wb*b*w*wqwbbwbblwb*b",
                                  {0x05, 0x00, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE,
                                   dev->wwn, phy_handle(port), port, 0, dev_handle(s, port), port, 0,
                                   MPI_SAS_DEVICE_INFO_END_DEVICE | MPI_SAS_DEVICE_INFO_SSP_TARGET, 0x0007, port});
}

int sas_device_1(MPTSASState* s, std::vector<uint8_t>* data, int address) {
    const int port = device_port_from_address(s, address, 1);
    if (port < 0) {
        return port;
    }
    SCSIDevice* dev = port_device(s, port);
    return mptsas_config_pack_ext(data, "b*bbb*wb*b*lq*lwbb*s20",
                                  {0x00, 0x01, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE,
                                   dev->wwn, dev_handle(s, port), port, 0});
}

int sas_device_2(MPTSASState* s, std::vector<uint8_t>* data, int address) {
    const int port = device_port_from_address(s, address, 2);
    if (port < 0) {
        return port;
    }
    SCSIDevice* dev = port_device(s, port);
    return mptsas_config_pack_ext(
        data, "b*bbb*wb*bql",
        {0x01, 0x02, MPI_CONFIG_PAGETYPE_EXTENDED, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, dev->wwn, 0});
}

// One row of the page table, with number and type together as the key.
struct ConfigPage {
    uint8_t number;
    uint8_t type;
    PageBuilder mpt_config_build;
};

// Each type in this table has a page 1, and mptsas_process_config leans on that to tell an unknown
// number from an unknown type, so a new type needs a page 1 too. A builder must also write its
// row's number into byte 2, since the read path asserts it.
constexpr ConfigPage mptsas_config_pages[] = {
    {0, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_0},
    {1, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_1},
    {2, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_2},
    {3, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_3},
    {4, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_4},
    {5, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_5},
    {6, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_6},
    {7, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_7},
    {8, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_8},
    {9, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_9},
    {10, MPI_CONFIG_PAGETYPE_MANUFACTURING, manufacturing_10},
    {0, MPI_CONFIG_PAGETYPE_IO_UNIT, io_unit_0},
    {1, MPI_CONFIG_PAGETYPE_IO_UNIT, io_unit_1},
    {2, MPI_CONFIG_PAGETYPE_IO_UNIT, io_unit_2},
    {3, MPI_CONFIG_PAGETYPE_IO_UNIT, io_unit_3},
    {4, MPI_CONFIG_PAGETYPE_IO_UNIT, io_unit_4},
    {0, MPI_CONFIG_PAGETYPE_IOC, ioc_0},
    {1, MPI_CONFIG_PAGETYPE_IOC, ioc_1},
    {2, MPI_CONFIG_PAGETYPE_IOC, ioc_2},
    {3, MPI_CONFIG_PAGETYPE_IOC, ioc_3},
    {4, MPI_CONFIG_PAGETYPE_IOC, ioc_4},
    {5, MPI_CONFIG_PAGETYPE_IOC, ioc_5},
    {6, MPI_CONFIG_PAGETYPE_IOC, ioc_6},
    {0, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, sas_io_unit_0},
    {1, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, sas_io_unit_1},
    {2, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, sas_io_unit_2},
    {3, MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, sas_io_unit_3},
    {0, MPI_CONFIG_EXTPAGETYPE_SAS_PHY, sas_phy_0},
    {1, MPI_CONFIG_EXTPAGETYPE_SAS_PHY, sas_phy_1},
    {0, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, sas_device_0},
    {1, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, sas_device_1},
    {2, MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, sas_device_2},
};

const ConfigPage* mptsas_find_config_page(int type, int number) {
    for (const ConfigPage& page : mptsas_config_pages) {
        if (page.type == type && page.number == number) {
            return &page;
        }
    }
    return nullptr;
}

}  // namespace

// Answers one configuration request: the page is found by type and number, measured or built as
// the action demands, and for reads copied to the guest. The outcome travels in a 24-byte reply,
// which mptsas_reply sends through the doorbell or the reply FIFO.
void mptsas_process_config(MPTSASState* s, std::span<const uint8_t> req) {
    uint8_t reply[24] = {};
    reply[0] = req[0];
    // Message lengths count 32-bit words: 6 for these 24 bytes.
    reply[2] = 6;
    reply[3] = req[3];
    mpt_put(reply, 8, mpt_get(req, 8, 4), 4);
    // The request's four page header bytes are echoed, so a refused request shows the guest what
    // it asked for.
    std::memcpy(reply + 20, &req[20], 4);

    const uint8_t action = req[0];
    // The upper four bits of the type byte take no part in the lookup.
    int type = req[23] & 0x0f;
    uint16_t status = MPI_IOCSTATUS_SUCCESS;
    std::vector<uint8_t> data;
    const bool extended = type == MPI_CONFIG_PAGETYPE_EXTENDED;
    if (extended) {
        type = req[6];
        // Without this check the shared table would match a plain page: an extended request with
        // type 0x09 would find a manufacturing page.
        if (type < MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT) {
            mpt_put(reply, 14, MPI_IOCSTATUS_CONFIG_INVALID_TYPE, 2);
            mptsas_reply(s, reply);
            return;
        }
        reply[6] = uint8_t(type);
    }
    const int number = req[22];
    const int address = int(mpt_get(req, 24, 4));
    const ConfigPage* page = mptsas_find_config_page(type, number);
    int length = 0;
    if (action > MPI_CONFIG_ACTION_PAGE_READ_NVRAM) {
        status = MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
    } else if (!page) {
        // Manufacturing page 11 is answered as an invalid page, because page 1 of that type
        // exists; type 0x02 has no rows and is answered as an invalid type.
        status =
            mptsas_find_config_page(type, 1) ? MPI_IOCSTATUS_CONFIG_INVALID_PAGE : MPI_IOCSTATUS_CONFIG_INVALID_TYPE;
    } else {
        switch (action) {
        case MPI_CONFIG_ACTION_PAGE_DEFAULT:
        case MPI_CONFIG_ACTION_PAGE_HEADER:
            length = page->mpt_config_build(s, nullptr, address);
            if (length < 0) {
                status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
            }
            break;
        case MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT:
        case MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM:
            length = page->mpt_config_build(s, nullptr, address);
            // Pages are computed from the adapter's state and have no place to store a change, so
            // a write to an existing page is refused as not committed. The builder still runs
            // first, because it may reject the address.
            status = length < 0 ? MPI_IOCSTATUS_CONFIG_INVALID_PAGE : MPI_IOCSTATUS_CONFIG_CANT_COMMIT;
            break;
        default: {
            // The word is laid out like a scatter-gather element, with flags in the top byte and a
            // 24-bit length below. The flag 0x02 marks a 64-bit address, whose high half follows
            // at offset 36.
            const uint32_t flags_and_length = mpt_get(req, 28, 4);
            const uint32_t dmalen = flags_and_length & 0xffffff;
            // A read with a zero-length buffer works as a length query: nothing is copied, and the
            // reply still carries the page length.
            if (dmalen == 0) {
                length = page->mpt_config_build(s, nullptr, address);
                if (length < 0) {
                    status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
                }
                break;
            }
            uint64_t pa = mpt_get(req, 32, 4);
            if (flags_and_length & 0x02000000) {
                pa |= uint64_t(mpt_get(req, 36, 4)) << 32;
            }
            length = page->mpt_config_build(s, &data, address);
            if (length < 0) {
                status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
                break;
            }
            assert(data[2] == page->number);
            // A short buffer gets the start of the page, while the reply reports the length of the
            // whole page.
            pci_dma_write(s, pa, data.data(), std::min<size_t>(size_t(length), dmalen));
            break;
        }
        }
    }
    // The length goes into bytes 4 and 5 for an extended page and into byte 21 for a standard one.
    // Doing this on success alone keeps a negative length out of the reply.
    if (status == MPI_IOCSTATUS_SUCCESS) {
        if (extended) {
            mpt_put(reply, 4, uint32_t(length / 4), 2);
            reply[6] = uint8_t(type);
        } else {
            reply[21] = uint8_t(length / 4);
        }
    }
    mpt_put(reply, 14, status, 2);
    mptsas_reply(s, reply);
}

}  // namespace zova
