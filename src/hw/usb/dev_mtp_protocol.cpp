// The protocol engine of "usb-mtp": containers from the bulk OUT endpoint, the operations on the object tree, data
// phases and responses on bulk IN, events on the interrupt endpoint, the write path that stores the objects the
// guest sends, and the class request that cancels a transaction.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <span>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/usb/desc.h"
#include "hw/usb/mtp.h"

namespace zova {
namespace {

// Parses each command container into an MTPControl, runs it, and leaves the outcome in three slots
// of the device state: data_in for data to send, data_out for data to receive, result for the
// response. One transaction runs at a time, as a new command stalls while any slot is taken, and
// bulk IN sends data_in before result. Storing a file takes two transactions: the object info
// leaves name, format and size in the shared dataset and sets write_pending, then the object's
// bytes go to the file buffer by buffer.
ZOVA_TRACE_EVENT(usb_mtp_command, "dev %d, code 0x%x, trans 0x%x, args 0x%x, 0x%x, 0x%x, 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_success, "dev %d, trans 0x%x, args 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_error, "dev %d, code 0x%x, trans 0x%x, args 0x%x, 0x%x");
ZOVA_TRACE_EVENT(usb_mtp_data_in, "dev %d, trans 0x%x, len %d");
ZOVA_TRACE_EVENT(usb_mtp_xfer, "dev %d, ep %d, %d/%zd");
ZOVA_TRACE_EVENT(usb_mtp_nak, "dev %d, ep %d");
ZOVA_TRACE_EVENT(usb_mtp_stall, "dev %d, reason: %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_device_info, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_open_session, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_close_session, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_storage_ids, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_storage_info, "dev %d");
ZOVA_TRACE_EVENT(usb_mtp_op_get_num_objects, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object_handles, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object_info, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_object, "dev %d, handle 0x%x, path %s");
ZOVA_TRACE_EVENT(usb_mtp_op_get_partial_object, "dev %d, handle 0x%x, path %s, offset %ld, length %ld");
ZOVA_TRACE_EVENT(usb_mtp_op_unknown, "dev %d, command 0x%x");

/// File data sent to the guest is read in pieces of this size.
constexpr size_t MTP_READ_PIECE = 64 * 1024;

// ---- Data sets ----

std::unique_ptr<MTPData> usb_mtp_data_alloc(uint16_t code, uint32_t trans) {
    // Code and transaction id are kept because the header of the data container repeats those of
    // the command.
    auto d = std::make_unique<MTPData>();
    d->code = code;
    d->trans = trans;
    return d;
}

// The other add functions end up here, so length follows the size of the buffer while a data set
// is built. For an object read from a file, length is the number of file bytes to send instead,
// and data is only a transfer buffer.
void usb_mtp_add_u8(MTPData& d, uint8_t v) {
    d.data.push_back(v);
    d.length = d.data.size();
}

// Low byte first, as MTP wants it on any host: 0x1234 becomes 34 12. The wider versions split the
// value in the same order.
void usb_mtp_add_u16(MTPData& d, uint16_t v) {
    usb_mtp_add_u8(d, uint8_t(v));
    usb_mtp_add_u8(d, uint8_t(v >> 8));
}

void usb_mtp_add_u32(MTPData& d, uint32_t v) {
    usb_mtp_add_u16(d, uint16_t(v));
    usb_mtp_add_u16(d, uint16_t(v >> 16));
}

void usb_mtp_add_u64(MTPData& d, uint64_t v) {
    usb_mtp_add_u32(d, uint32_t(v));
    usb_mtp_add_u32(d, uint32_t(v >> 32));
}

// An array is a 32-bit count and then the elements. An empty one still writes its zero count,
// which keeps the fields after it at the place where the guest expects them.
void usb_mtp_add_u16_array(MTPData& d, std::span<const uint16_t> vals) {
    usb_mtp_add_u32(d, uint32_t(vals.size()));
    for (uint16_t v : vals) {
        usb_mtp_add_u16(d, v);
    }
}

void usb_mtp_add_u32_array(MTPData& d, std::span<const uint32_t> vals) {
    usb_mtp_add_u32(d, uint32_t(vals.size()));
    for (uint32_t v : vals) {
        usb_mtp_add_u32(d, v);
    }
}

void usb_mtp_add_wstr(MTPData& d, const wchar_t* str) {
    // The count is one byte and includes the terminating unit: longer strings are cut.
    const size_t len = std::min<size_t>(wcslen(str), 254);
    if (len == 0) {
        usb_mtp_add_u8(d, 0);
        return;
    }
    // The count covers the terminating zero: "ABC" is sent as 4 and then four 16-bit units, nine
    // bytes in all. At the limit, 254 characters and the zero make 255, the most that one byte can
    // hold. An empty string is the single byte 0, without a terminator.
    usb_mtp_add_u8(d, uint8_t(len + 1));
    for (size_t i = 0; i < len; i++) {
        usb_mtp_add_u16(d, uint16_t(str[i]));
    }
    usb_mtp_add_u16(d, 0);
}

// Converts twice, first to measure and then to fill the buffer. A name that is not valid in the
// host's locale cannot be converted and reaches the guest as "Oops"; the object itself stays
// usable through its handle.
void usb_mtp_add_str(MTPData& d, const char* str) {
    const size_t len = mbstowcs(nullptr, str, 0);
    if (len == size_t(-1)) {
        usb_mtp_add_wstr(d, L"Oops");
        return;
    }
    std::vector<wchar_t> wstr(len + 1);
    mbstowcs(wstr.data(), str, len + 1);
    usb_mtp_add_wstr(d, wstr.data());
}

// MTP's text form of a time, here in UTC: time 0 becomes 19700101T000000.
void usb_mtp_add_time(MTPData& d, time_t time) {
    char buf[32];
    struct tm tm {};
    gmtime_r(&time, &tm);
    strftime(buf, sizeof(buf), "%Y%m%dT%H%M%S", &tm);
    usb_mtp_add_str(d, buf);
}

// There is room for one response, and queueing a second one trips the assertion, so each path
// through an operation has to queue once and then stop. nargs says how many of the three arguments
// are sent, and usb_mtp_data_in has buffer space for no more than three.
void usb_mtp_queue_result(MTPState* s, uint16_t code, uint32_t trans, uint32_t nargs, uint32_t arg0 = 0,
                          uint32_t arg1 = 0, uint32_t arg2 = 0) {
    assert(!s->result);
    auto r = std::make_unique<MTPResponse>();
    r->code = code;
    r->trans = trans;
    r->nargs = nargs;
    r->args[0] = arg0;
    r->args[1] = arg1;
    r->args[2] = arg2;
    s->result = std::move(r);
}

// A command in parsed form. argv beyond argc is zero, so an operation can read an argument that
// the guest left out and gets 0, which several of them take as the default.
struct MTPControl {
    uint16_t code;
    uint32_t trans;
    uint32_t argc;
    uint32_t argv[5];
};

std::unique_ptr<MTPData> usb_mtp_get_device_info(MTPState* s, const MTPControl* c) {
    // What the guest is told it may use. Each code here needs its case in usb_mtp_command, and a
    // new case there stays unannounced until it is added here.
    static constexpr uint16_t ops[] = {
        CMD_GET_DEVICE_INFO,      CMD_OPEN_SESSION,
        CMD_CLOSE_SESSION,        CMD_GET_STORAGE_IDS,
        CMD_GET_STORAGE_INFO,     CMD_GET_NUM_OBJECTS,
        CMD_GET_OBJECT_HANDLES,   CMD_GET_OBJECT_INFO,
        CMD_DELETE_OBJECT,        CMD_SEND_OBJECT_INFO,
        CMD_SEND_OBJECT,          CMD_GET_OBJECT,
        CMD_GET_PARTIAL_OBJECT,   CMD_GET_OBJECT_PROPS_SUPPORTED,
        CMD_GET_OBJECT_PROP_DESC, CMD_GET_OBJECT_PROP_VALUE,
    };
    static constexpr uint16_t fmt[] = {FMT_UNDEFINED_OBJECT, FMT_ASSOCIATION};
    trace_usb_mtp_op_get_device_info(s->addr);
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    // The guest finds these fields by position alone, so their order and widths are fixed, and a
    // field without content still has to be written.
    usb_mtp_add_u16(*d, 100);
    usb_mtp_add_u32(*d, 0x00000006);
    usb_mtp_add_u16(*d, 0x0064);
    usb_mtp_add_wstr(*d, L"");
    usb_mtp_add_u16(*d, 0x0000);
    usb_mtp_add_u16_array(*d, ops);
    usb_mtp_add_u16_array(*d, {});
    usb_mtp_add_u16_array(*d, {});
    usb_mtp_add_u16_array(*d, {});
    usb_mtp_add_u16_array(*d, fmt);
    usb_mtp_add_wstr(*d, L"ZOVA");
    usb_mtp_add_wstr(*d, L"ZOVA filesharing");
    usb_mtp_add_wstr(*d, L"0.1");
    usb_mtp_add_wstr(*d, L"0123456789abcdef0123456789abcdef");
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_storage_ids(MTPState* s, const MTPControl* c) {
    static constexpr uint32_t ids[] = {MTP_STORAGE_ID};
    trace_usb_mtp_op_get_storage_ids(s->addr);
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    usb_mtp_add_u32_array(*d, ids);
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_storage_info(MTPState* s, const MTPControl* c) {
    trace_usb_mtp_op_get_storage_info(s->addr);
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    const bool writable = s->flags & MTP_FLAG_WRITABLE;
    usb_mtp_add_u16(*d, writable ? 0x0003 : 0x0001);  // fixed RAM or fixed ROM
    usb_mtp_add_u16(*d, 0x0002);                      // generic hierarchical
    usb_mtp_add_u16(*d, writable ? 0x0000 : 0x0001);  // read-write or read-only
    struct statvfs buf {};
    if (statvfs(s->root.c_str(), &buf) == 0) {
        // The factor is widened before the multiplication so that large file systems do not
        // overflow: 4096 * 1000 blocks gives 4096000 bytes. f_bavail counts the blocks open to
        // ordinary users, without those reserved for root.
        usb_mtp_add_u64(*d, uint64_t(buf.f_frsize) * buf.f_blocks);
        usb_mtp_add_u64(*d, uint64_t(buf.f_frsize) * buf.f_bavail);
        usb_mtp_add_u32(*d, uint32_t(buf.f_ffree));
    } else {
        // Five 32-bit words take the place of two 64-bit sizes and one 32-bit count, 20 bytes
        // either way, so the strings that follow stay in position.
        usb_mtp_add_u32(*d, 0xffffffff);
        usb_mtp_add_u32(*d, 0xffffffff);
        usb_mtp_add_u32(*d, 0xffffffff);
        usb_mtp_add_u32(*d, 0xffffffff);
        usb_mtp_add_u32(*d, 0xffffffff);
    }
    usb_mtp_add_str(*d, s->desc.c_str());
    usb_mtp_add_wstr(*d, L"123456789abcdef");
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_object_handles(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object_handles(s->addr, o->handle, o->path.c_str());
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    std::vector<uint32_t> handles;
    // Only direct children are returned; the guest walks deeper by asking again with one of these
    // handles.
    for (const MTPObject* child : o->children) {
        handles.push_back(child->handle);
    }
    usb_mtp_add_u32_array(*d, handles);
    return d;
}

// The same layout that usb_mtp_write_metadata reads from the guest: the format lies at byte 4, the
// size at 8 and the name at 52. A change to the fields before the name would move it.
std::unique_ptr<MTPData> usb_mtp_get_object_info(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object_info(s->addr, o->handle, o->path.c_str());
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    const bool dir = o->format == FMT_ASSOCIATION;
    usb_mtp_add_u32(*d, MTP_STORAGE_ID);
    usb_mtp_add_u16(*d, o->format);
    usb_mtp_add_u16(*d, 0);
    // The field has 32 bits, so a larger file, say 5 GiB, is given as 0xffffffff. The exact size
    // is available as PROP_OBJECT_SIZE, which has 64 bits.
    usb_mtp_add_u32(*d, o->stat.st_size > 0xffffffff ? 0xffffffff : uint32_t(o->stat.st_size));
    usb_mtp_add_u16(*d, 0);
    for (int i = 0; i < 6; i++) {
        usb_mtp_add_u32(*d, 0);
    }
    usb_mtp_add_u32(*d, o->parent ? o->parent->handle : 0);
    usb_mtp_add_u16(*d, dir ? 0x0001 : 0);  // generic folder
    usb_mtp_add_u32(*d, dir ? 0x0001 : 0);
    usb_mtp_add_u32(*d, 0);
    usb_mtp_add_str(*d, o->name.c_str());
    usb_mtp_add_time(*d, o->stat.st_ctime);
    usb_mtp_add_time(*d, o->stat.st_mtime);
    usb_mtp_add_wstr(*d, L"");
    return d;
}

// Opens the file but reads nothing yet: usb_mtp_data_in reads as the guest fetches packets. The
// length comes from the stored stat, so a file that has grown since is sent only up to the old
// size. If a symbolic link has taken the file's place, O_NOFOLLOW makes the open fail and the
// guest gets a general error.
std::unique_ptr<MTPData> usb_mtp_get_object(MTPState* s, const MTPControl* c, MTPObject* o) {
    trace_usb_mtp_op_get_object(s->addr, o->handle, o->path.c_str());
    const int fd = open(o->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) {
        return nullptr;
    }
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    d->fd = fd;
    d->length = uint64_t(o->stat.st_size);
    d->data.resize(512);
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_partial_object(MTPState* s, const MTPControl* c, MTPObject* o) {
    // Needs all three arguments, handle, offset and length, since a missing length would otherwise
    // pass as zero.
    if (c->argc <= 2) {
        return nullptr;
    }
    trace_usb_mtp_op_get_partial_object(s->addr, o->handle, o->path.c_str(), long(c->argv[1]), long(c->argv[2]));
    const int fd = open(o->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) {
        return nullptr;
    }
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    d->fd = fd;
    d->data.resize(512);
    const uint64_t size = uint64_t(o->stat.st_size);
    // Offset and length are cut to the file. With a size of 1000, offset 900 and length 500 give
    // 100 bytes; offset 2000 becomes 1000 and leaves a length of 0, which is sent as a data phase
    // without content.
    const uint64_t offset = std::min<uint64_t>(c->argv[1], size);
    // usb_mtp_data_in reads on from the current file position and does not seek, so the position
    // has to be set here.
    if (lseek(d->fd, off_t(offset), SEEK_SET) < 0) {
        return nullptr;
    }
    d->length = std::min<uint64_t>(c->argv[2], size - offset);
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_object_props_supported(const MTPControl* c) {
    // Each property needs a case in both usb_mtp_get_object_prop_desc and
    // usb_mtp_get_object_prop_value, with the same type in the two.
    static constexpr uint16_t props[] = {PROP_STORAGE_ID,
                                         PROP_OBJECT_FORMAT,
                                         PROP_OBJECT_SIZE,
                                         PROP_PARENT_OBJECT,
                                         PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER,
                                         PROP_NAME};
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    usb_mtp_add_u16_array(*d, props);
    return d;
}

// Each case writes the property code, its data type, a zero for "get only", and a default value.
// The default must be as wide as the type, because the guest skips over it to reach the group
// code: four bytes for UINT32, sixteen for UINT128, one zero count byte for a string. Null means
// an unknown property, and the caller turns that into an error response.
std::unique_ptr<MTPData> usb_mtp_get_object_prop_desc(const MTPControl* c) {
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    const uint16_t prop = uint16_t(c->argv[0]);
    switch (prop) {
    case PROP_STORAGE_ID:
    case PROP_PARENT_OBJECT:
        usb_mtp_add_u16(*d, prop);
        usb_mtp_add_u16(*d, DATA_TYPE_UINT32);
        usb_mtp_add_u8(*d, 0);
        usb_mtp_add_u32(*d, 0);
        break;
    case PROP_OBJECT_FORMAT:
        usb_mtp_add_u16(*d, prop);
        usb_mtp_add_u16(*d, DATA_TYPE_UINT16);
        usb_mtp_add_u8(*d, 0);
        usb_mtp_add_u16(*d, 0);
        break;
    case PROP_OBJECT_SIZE:
        usb_mtp_add_u16(*d, prop);
        usb_mtp_add_u16(*d, DATA_TYPE_UINT64);
        usb_mtp_add_u8(*d, 0);
        usb_mtp_add_u64(*d, 0);
        break;
    case PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER:
        usb_mtp_add_u16(*d, prop);
        usb_mtp_add_u16(*d, DATA_TYPE_UINT128);
        usb_mtp_add_u8(*d, 0);
        usb_mtp_add_u64(*d, 0);
        usb_mtp_add_u64(*d, 0);
        break;
    case PROP_NAME:
        usb_mtp_add_u16(*d, prop);
        usb_mtp_add_u16(*d, DATA_TYPE_STRING);
        usb_mtp_add_u8(*d, 0);
        usb_mtp_add_u8(*d, 0);
        break;
    default: return nullptr;
    }
    usb_mtp_add_u32(*d, 0);  // group code
    usb_mtp_add_u8(*d, 0);   // no form
    return d;
}

std::unique_ptr<MTPData> usb_mtp_get_object_prop_value(const MTPControl* c, MTPObject* o) {
    std::unique_ptr<MTPData> d = usb_mtp_data_alloc(c->code, c->trans);
    switch (uint16_t(c->argv[1])) {
    case PROP_STORAGE_ID: usb_mtp_add_u32(*d, MTP_STORAGE_ID); break;
    case PROP_PARENT_OBJECT: usb_mtp_add_u32(*d, o->parent ? o->parent->handle : 0); break;
    case PROP_OBJECT_FORMAT: usb_mtp_add_u16(*d, o->format); break;
    case PROP_OBJECT_SIZE: usb_mtp_add_u64(*d, uint64_t(o->stat.st_size)); break;
    case PROP_PERSISTENT_UNIQUE_OBJECT_IDENTIFIER:
        // The 128-bit value is two 64-bit halves, low half first: eight zero bytes, then the
        // handle.
        usb_mtp_add_u64(*d, 0);
        usb_mtp_add_u64(*d, o->handle);
        break;
    case PROP_NAME: usb_mtp_add_str(*d, o->name.c_str()); break;
    default: return nullptr;
    }
    return d;
}

// ---- The write path ----

bool write_retry(int fd, const uint8_t* buf, uint64_t size, off_t offset) {
    if (lseek(fd, offset, SEEK_SET) < 0) {
        return size == 0;
    }
    uint64_t done = 0;
    // write may take less than it is given: of 1000 bytes it may store 600, and the next round
    // then writes 400 from buf + 600. A signal just repeats the call. A return of 0 counts as
    // failure, since the loop would otherwise go round without progress.
    while (done < size) {
        const ssize_t ret = write(fd, buf + done, size - done);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ret == 0) {
            return false;
        }
        done += uint64_t(ret);
    }
    return true;
}

/// Takes the next piece of an object sent to the device; true once the transfer is over, with its result queued.
bool usb_mtp_write_step(MTPState* s, MTPData* d, MTPObject* parent, uint32_t handle) {
    // WRITE_START creates the folder or opens the file and then falls into the write,
    // WRITE_CONTINUE stores a full buffer in the middle of an object, and WRITE_END stores the
    // last one and checks the total. Host errors are mostly reported to the guest as
    // RES_STORE_FULL, whatever their cause.
    std::string path;
    switch (d->write_status) {
    case WRITE_START:
        if (!parent || !s->write_pending) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, d->trans, 0);
            return false;
        }
        if (s->dataset.has_filename) {
            path = parent->path + "/" + s->dataset.filename;
        }
        if (s->dataset.format == FMT_ASSOCIATION) {
            // A folder has no content, so this finishes it. A directory that already exists makes
            // mkdir fail and is answered with an error.
            if (mkdir(path.c_str(), 0755) != 0) {
                usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            } else {
                usb_mtp_queue_result(s, RES_OK, d->trans, 3, MTP_STORAGE_ID, s->dataset.parent_handle, handle);
            }
            return true;
        }
        // An object that replaces a file replaces all of it.
        d->fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (d->fd == -1) {
            usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            return true;
        }
        // An empty object needs no data.
        if (s->dataset.size == 0) {
            // The open above has already created the file or cut it to nothing, which is all that
            // an empty object asks for.
            usb_mtp_queue_result(s, RES_OK, d->trans, 0);
            return true;
        }
        // A first buffer that is not marked pending holds the whole object, so this one call
        // opens, writes and finishes. With pending set the buffer is merely full and more data
        // follows, so the state stays WRITE_START and the step returns after the write.
        if (d->length != MTP_WRITE_BUF_SZ && !d->pending) {
            d->write_status = WRITE_END;
        }
        [[fallthrough]];
    case WRITE_CONTINUE:
    case WRITE_END:
        // offset counts all bytes received and data_offset those in this buffer, so the difference
        // is where the buffer belongs in the file. After a first buffer of 1000 bytes and 200
        // more, 1200 - 200 = 1000.
        if (!write_retry(d->fd, d->data.data(), d->data_offset, off_t(d->offset - d->data_offset))) {
            usb_mtp_queue_result(s, RES_STORE_FULL, d->trans, 0);
            return true;
        }
        if (d->write_status != WRITE_END) {
            return false;
        }
        // Everything arrived: the size must be the announced one.
        if (s->dataset.size != 0xffffffff && s->dataset.size != d->offset) {
            usb_mtp_queue_result(s, RES_INCOMPLETE_TRANSFER, d->trans, 0);
        } else if (parent) {
            // If the object replaced a known file, its stored stat is refreshed, so that the next
            // object info shows the new size. A new file has no object at this point unless the
            // monitor has already reported it, and that is no error.
            MTPObject* o = usb_mtp_object_lookup_name(parent, s->dataset.filename.c_str());
            if (o && lstat(o->path.c_str(), &o->stat) != 0) {
                usb_mtp_queue_result(s, RES_INCOMPLETE_TRANSFER, d->trans, 0);
            } else {
                usb_mtp_queue_result(s, RES_OK, d->trans, 0);
            }
        } else {
            usb_mtp_queue_result(s, RES_OK, d->trans, 0);
        }
        break;
    default: usb_mtp_queue_result(s, RES_OK, d->trans, 0); break;
    }
    return true;
}

// The parent is looked up by handle on each call, because a host change between two packets may
// have freed the object. The handle argument matters only for a folder, whose response is sent
// from here; the file path passes 0.
void usb_mtp_write_data(MTPState* s, uint32_t handle) {
    MTPData* d = s->data_out.get();
    MTPObject* parent = usb_mtp_object_lookup(s, s->dataset.parent_handle);
    assert(d != nullptr);
    if (!usb_mtp_write_step(s, d, parent, handle)) {
        return;
    }
    // The transfer is over, with success or not. The data set is used up as well: with
    // write_pending cleared, another CMD_SEND_OBJECT is refused until a new object info arrives.
    if (d->fd != -1) {
        close(d->fd);
        d->fd = -1;
    }
    s->dataset.filename.clear();
    s->dataset.has_filename = false;
    s->dataset.size = 0;
    s->write_pending = false;
}

void usb_mtp_write_metadata(MTPState* s, uint64_t dlen) {
    MTPData* d = s->data_out.get();
    const uint8_t* data = d->data.data();
    MTPObject* parent = usb_mtp_object_lookup(s, s->dataset.parent_handle);
    // The number that the next new object will get. The guest is told this handle before the file
    // exists, and file_monitor_event hands it out when the host reports the file, provided that no
    // other object was added first.
    uint32_t next_handle = s->next_handle;

    // The fixed part of the data set reaches the name's count byte at 52.
    if (dlen < 53) {
        usb_mtp_queue_result(s, RES_INVALID_DATASET, d->trans, 0);
        return;
    }
    // The file name: a count byte at 52, 16-bit units from 53, as far as the data set reaches.
    const size_t units = std::min<size_t>(data[52], size_t((dlen - 53) / 2));
    // The smaller of two counts wins, the one the guest states and the one its data has room for.
    // With 61 bytes there are (61 - 53) / 2 = 4 units, so a stated count of 200 is read as 4. One
    // more element holds a zero in case the name came without a terminator.
    std::vector<wchar_t> wide(units + 1, 0);
    for (size_t i = 0; i < units; i++) {
        // Builds a unit from its two bytes, low one first: 41 00 gives 0x0041, the letter A.
        wide[i] = wchar_t(data[53 + 2 * i] | data[54 + 2 * i] << 8);
    }
    wide[units] = 0;
    std::string filename;
    const size_t len = wcstombs(nullptr, wide.data(), 0);
    if (len != size_t(-1)) {
        filename.resize(len);
        // The extra character is the terminating null, which lands on the null that std::string
        // already keeps behind its contents. The conversion stops at the first zero unit, so a
        // terminator sent by the guest does not become part of the name.
        wcstombs(filename.data(), wide.data(), len + 1);
    }
    // A name is one element of a path.
    if (filename.find('/') != std::string::npos) {
        usb_mtp_queue_result(s, RES_PARAMETER_NOT_SUPPORTED, d->trans, 0);
        return;
    }
    if (!parent) {
        // The parent went away with a host change before the data arrived.
        usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, d->trans, 0);
        return;
    }
    // Sending a name that already exists replaces that object, so the guest gets the handle it
    // already knows instead of a new one.
    if (MTPObject* o = usb_mtp_object_lookup_name(parent, filename.c_str())) {
        next_handle = o->handle;
    }
    s->dataset.filename = filename;
    s->dataset.has_filename = true;
    s->dataset.format = load_le<uint16_t>(data + 4);
    s->dataset.size = load_le<uint32_t>(data + 8);
    // Set only after all the checks have passed; usb_mtp_command accepts CMD_SEND_OBJECT on the
    // strength of this flag.
    s->write_pending = true;
    // A folder is complete with its object info and is created at once, with the response coming
    // from usb_mtp_write_step. For a file the response is sent now, and its content comes in a
    // transaction of its own.
    if (s->dataset.format == FMT_ASSOCIATION) {
        usb_mtp_write_data(s, next_handle);
    } else {
        usb_mtp_queue_result(s, RES_OK, d->trans, 3, MTP_STORAGE_ID, s->dataset.parent_handle, next_handle);
    }
}

/// One OUT packet of a data phase, read from the packet straight into the phase's buffer; `header` is the
/// container of its first packet, already taken from the packet, null for the others.
void usb_mtp_get_data(MTPState* s, const uint8_t* header, USBPacket* p) {
    // The buffer moves through three stages: sized from the container's length on the first
    // packet, filled by this and later packets, and written out when it is full or the transfer
    // ends. data_offset is the fill level of the buffer, while offset runs on over the whole
    // object.
    MTPData* d = s->data_out.get();
    if (d->first) {
        // The container's length includes its 12-byte header: 112 announces 100 bytes of data. The
        // buffer is capped however much is announced, so an object of any size passes through in
        // pieces. Capped, the first buffer is 12 bytes shorter than the later ones, so header and
        // data together fill MTP_WRITE_BUF_SZ.
        const uint32_t total = load_le<uint32_t>(header) - 12;
        const uint64_t grow = total < MTP_WRITE_BUF_SZ ? total : MTP_WRITE_BUF_SZ - 12;
        d->data.resize(d->data.size() + grow);
        d->length += grow;
        d->offset = 0;
        d->first = false;
        d->pending = false;
        d->data_offset = 0;
        d->write_status = WRITE_START;
    }
    // After a full buffer went to the file, the next bytes start a new one.
    auto refill = [d] {
        std::fill(d->data.begin(), d->data.end(), 0);
        d->data.resize(MTP_WRITE_BUF_SZ);
        d->length = MTP_WRITE_BUF_SZ;
        d->pending = false;
        d->write_status = WRITE_CONTINUE;
        d->data_offset = 0;
    };
    // A full buffer was written out at the end of the previous packet and is emptied only now.
    // Until this packet came it was unknown whether data or just the empty closing packet would
    // follow.
    if (d->pending) {
        refill();
    }
    const uint16_t code = d->code;
    // On the first packet the 12 header bytes have been taken out already and are not counted
    // again.
    size_t left = p->iov.size - size_t(p->actual_length);
    while (left > 0) {
        if (d->data_offset >= d->length) {
            // A packet that runs past the buffer's end: the full buffer goes to the file, and the rest of the
            // packet fills the next one. A data set takes no more than its announced length.
            if (code != CMD_SEND_OBJECT) {
                break;
            }
            d->pending = true;
            usb_mtp_write_data(s, 0);
            // A result this early means that the object cannot be stored, or needs no data. The
            // rest of the packet is thrown away, and usb_mtp_data_out drops the packets after it.
            if (s->result) {
                usb_packet_skip(p, left);
                return;
            }
            refill();
        }
        // Limited by the space in the buffer and by what the packet still holds. With 60 bytes
        // free and 64 left, 60 are copied, the loop writes the buffer out, and the last 4 go into
        // the next one.
        const size_t chunk = size_t(std::min<uint64_t>(d->length - d->data_offset, left));
        usb_packet_copy(p, d->data.data() + d->data_offset, chunk);
        d->offset += chunk;
        d->data_offset += chunk;
        left -= chunk;
    }
    usb_packet_skip(p, left);

    switch (code) {
    case CMD_SEND_OBJECT_INFO:
        // The data set is acted on only when it is complete; until then the packets just collect
        // in the buffer.
        if (d->data_offset >= d->length) {
            if (!s->result) {
                usb_mtp_write_metadata(s, d->length);
            }
            // Releasing data_out lets the guest fetch the response, as usb_mtp_data_in stalls
            // while it is set.
            s->data_out.reset();
        }
        break;
    case CMD_SEND_OBJECT:
        // A short packet ends the transfer.
        if (p->iov.size % 64 || p->iov.size == 0) {
            // The length tells whether the file is open yet. A first buffer is always shorter than
            // MTP_WRITE_BUF_SZ, so the full size can only come from a refill, after an earlier
            // write opened the file. A 100-byte object ends in its first buffer and takes
            // WRITE_START, which opens the file and goes on to the end by itself.
            d->write_status = d->length == MTP_WRITE_BUF_SZ ? WRITE_END : WRITE_START;
            usb_mtp_write_data(s, 0);
            s->data_out.reset();
            break;
        }
        // The buffer filled up exactly at the end of a packet. It is written now but marked
        // pending, because the transfer only ends with a short or empty packet.
        if (d->data_offset >= d->length) {
            d->pending = true;
            usb_mtp_write_data(s, 0);
        }
        break;
    default: p->status = USB_RET_STALL; break;
    }
}

// ---- Operations ----

MTPObject* usb_mtp_parent(MTPState* s, uint32_t handle) {
    // Both special values stand for the top of the storage, and the result is null if there is no
    // root. Other handles are searched for in the whole list.
    if (handle == 0 || handle == 0xffffffff) {
        return s->objects.front();
    }
    return usb_mtp_object_lookup(s, handle);
}

// Checks the arguments and runs the operation. An error queues its response and returns at once.
// Operations that send data, or just succeed, break out of the switch to the shared end; those
// that receive data fill data_out and return without a response, which is queued once the data is
// in.
void usb_mtp_command(MTPState* s, const MTPControl* c) {
    std::unique_ptr<MTPData> data_in;
    MTPObject* o = nullptr;
    uint32_t nres = 0;
    uint32_t res0 = 0;

    // Relies on the numeric order of the codes: those below CMD_CLOSE_SESSION work without a
    // session. Opening one is exempt by name, while closing one that is not open gets the error.
    if (c->code >= CMD_CLOSE_SESSION && s->session == 0 && c->code != CMD_OPEN_SESSION) {
        usb_mtp_queue_result(s, RES_SESSION_NOT_OPEN, c->trans, 0);
        return;
    }
    // 0xffffffff means all storages, which is the same as the single one here. On false the error
    // response is already queued, so the caller has to return without queueing another.
    auto storage_ok = [&]() {
        if (c->argv[0] != MTP_STORAGE_ID && c->argv[0] != 0xffffffff) {
            usb_mtp_queue_result(s, RES_INVALID_STORAGE_ID, c->trans, 0);
            return false;
        }
        return true;
    };

    switch (c->code) {
    case CMD_GET_DEVICE_INFO: data_in = usb_mtp_get_device_info(s, c); break;
    case CMD_OPEN_SESSION:
        if (s->session) {
            usb_mtp_queue_result(s, RES_SESSION_ALREADY_OPEN, c->trans, 1, s->session);
            return;
        }
        // A session id of 0 is refused because 0 in s->session means that no session is open.
        if (c->argv[0] == 0) {
            usb_mtp_queue_result(s, RES_INVALID_PARAMETER, c->trans, 0);
            return;
        }
        trace_usb_mtp_op_open_session(s->addr);
        s->session = c->argv[0];
        // Only the root is created here; its contents are read when the guest first lists it.
        usb_mtp_object_alloc(s, s->next_handle++, nullptr, s->root.c_str());
        {
            LocalError err;
            s->file_monitor = zova_file_monitor_new(err.out());
            // The session goes on without a monitor: folders are then listed without a watch, and
            // no change events are produced.
            if (!s->file_monitor) {
                error_report_prefixed(err.release(), "usb-mtp: file monitoring init failed: ");
            }
        }
        s->events.clear();
        break;
    case CMD_CLOSE_SESSION:
        trace_usb_mtp_op_close_session(s->addr);
        s->session = 0;
        // Numbering starts again with the next session, so handles must not be carried over from
        // one session to another.
        s->next_handle = 0;
        // The monitor goes before the objects, so no event can look for a folder that is being
        // freed. Once the root is gone the list has to be empty, since every other object hangs
        // below it.
        usb_mtp_file_monitor_cleanup(s);
        if (MTPObject* root = s->objects.front()) {
            usb_mtp_object_free(s, root);
        }
        assert(s->objects.empty());
        break;
    case CMD_GET_STORAGE_IDS: data_in = usb_mtp_get_storage_ids(s, c); break;
    case CMD_GET_STORAGE_INFO:
        if (!storage_ok()) {
            return;
        }
        data_in = usb_mtp_get_storage_info(s, c);
        break;
    case CMD_GET_NUM_OBJECTS:
    case CMD_GET_OBJECT_HANDLES:
        if (!storage_ok()) {
            return;
        }
        if (c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_SPEC_BY_FORMAT_UNSUPPORTED, c->trans, 0);
            return;
        }
        o = usb_mtp_parent(s, c->argv[2]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        if (o->format != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, c->trans, 0);
            return;
        }
        // Folders are read one level at a time, when the guest first asks. After that the monitor
        // keeps the children up to date, and the directory is not read again in this session.
        if (!o->have_children) {
            usb_mtp_object_readdir(s, o);
        }
        if (c->code == CMD_GET_NUM_OBJECTS) {
            trace_usb_mtp_op_get_num_objects(s->addr, o->handle, o->path.c_str());
            nres = 1;
            res0 = o->nchildren;
        } else {
            data_in = usb_mtp_get_object_handles(s, c, o);
        }
        break;
    case CMD_GET_OBJECT_INFO:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_info(s, c, o);
        break;
    case CMD_DELETE_OBJECT: {
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
            return;
        }
        if (c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_SPEC_BY_FORMAT_UNSUPPORTED, c->trans, 0);
            return;
        }
        // 0xffffffff asks for every object, which comes to the same as deleting the root.
        o = c->argv[0] == 0xffffffff ? s->objects.front() : usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        int ret = 0;
        if (o == s->objects.front()) {
            // Deleting the root, or every object, deletes what lies under it: the exported directory stays.
            std::vector<MTPObject*> children(o->children.begin(), o->children.end());
            for (MTPObject* child : children) {
                ret |= usb_mtp_delete_tree(s, child);
            }
        } else {
            ret = usb_mtp_delete_tree(s, o);
        }
        // Bit 1 decides: a result of 3, some deleted and some not, and a result of 2, nothing
        // deleted, are both reported as a partial delete. Bit 0 has no influence here.
        usb_mtp_queue_result(s, (ret & 2) ? RES_PARTIAL_DELETE : RES_OK, c->trans, 0);
        return;
    }
    case CMD_GET_OBJECT:
    case CMD_GET_PARTIAL_OBJECT:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o || o->format == FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        if (c->code == CMD_GET_OBJECT) {
            data_in = usb_mtp_get_object(s, c, o);
        } else {
            data_in = usb_mtp_get_partial_object(s, c, o);
        }
        if (!data_in) {
            usb_mtp_queue_result(s, RES_GENERAL_ERROR, c->trans, 0);
            return;
        }
        if (c->code == CMD_GET_PARTIAL_OBJECT) {
            nres = 1;
            // Tells the guest how many bytes really come, after the request was cut to the file's
            // size. It has to be read here, before data_in is moved away below.
            res0 = uint32_t(data_in->length);
        }
        break;
    case CMD_SEND_OBJECT_INFO:
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
        } else if (c->argv[0] && c->argv[0] != MTP_STORAGE_ID) {
            usb_mtp_queue_result(s, RES_STORE_NOT_AVAILABLE, c->trans, 0);
        } else if (c->argv[0] == 0 && c->argv[1] != 0) {
            usb_mtp_queue_result(s, RES_DESTINATION_UNSUPPORTED, c->trans, 0);
        } else {
            o = usb_mtp_parent(s, c->argv[1]);
            if (!o) {
                usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            } else {
                if (o->format != FMT_ASSOCIATION) {
                    usb_mtp_queue_result(s, RES_INVALID_PARENT_OBJECT, c->trans, 0);
                }
                // The handle is kept, not the pointer, because the object may be freed before the
                // data arrives.
                s->dataset.parent_handle = o->handle;
            }
        }
        s->data_out = usb_mtp_data_alloc(c->code, c->trans);
        return;
    case CMD_SEND_OBJECT:
        if (!(s->flags & MTP_FLAG_WRITABLE)) {
            usb_mtp_queue_result(s, RES_STORE_READ_ONLY, c->trans, 0);
            return;
        }
        if (!s->write_pending) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, c->trans, 0);
            return;
        }
        // Nothing is written or opened yet. usb_mtp_get_data takes over with the data container,
        // and the response follows when the object is stored.
        s->data_out = usb_mtp_data_alloc(c->code, c->trans);
        return;
    case CMD_GET_OBJECT_PROPS_SUPPORTED:
        if (c->argv[0] != FMT_UNDEFINED_OBJECT && c->argv[0] != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_FORMAT_CODE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_props_supported(c);
        break;
    case CMD_GET_OBJECT_PROP_DESC:
        if (c->argv[1] != FMT_UNDEFINED_OBJECT && c->argv[1] != FMT_ASSOCIATION) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_FORMAT_CODE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_prop_desc(c);
        if (!data_in) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_PROP_CODE, c->trans, 0);
            return;
        }
        break;
    case CMD_GET_OBJECT_PROP_VALUE:
        o = usb_mtp_object_lookup(s, c->argv[0]);
        if (!o) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_HANDLE, c->trans, 0);
            return;
        }
        data_in = usb_mtp_get_object_prop_value(c, o);
        if (!data_in) {
            usb_mtp_queue_result(s, RES_INVALID_OBJECT_PROP_CODE, c->trans, 0);
            return;
        }
        break;
    default:
        trace_usb_mtp_op_unknown(s->addr, c->code);
        usb_mtp_queue_result(s, RES_OPERATION_NOT_SUPPORTED, c->trans, 0);
        return;
    }
    // Data phase, then the response.
    if (data_in) {
        // Holds because usb_mtp_data_out accepts a command only when no data and no response are
        // waiting.
        assert(!s->data_in);
        s->data_in = std::move(data_in);
    }
    // Queued together with the data but sent after it, which leaves usb_mtp_data_in time to change
    // the code if reading the file fails.
    usb_mtp_queue_result(s, RES_OK, c->trans, nres, res0);
}
// Writes the header common to all containers: length, type, code and transaction id, 12 bytes in
// all. The length includes the header itself, so a response with one argument has 16.
void put_container(uint8_t* b, uint32_t length, uint16_t type, uint16_t code, uint32_t trans) {
    store_le<uint32_t>(b, length);
    b[4] = uint8_t(type);
    b[5] = uint8_t(type >> 8);
    b[6] = uint8_t(code);
    b[7] = uint8_t(code >> 8);
    store_le<uint32_t>(b + 8, trans);
}

// Serves one bulk IN packet. Data comes first, over as many packets as it takes, and the response
// goes out in a packet of its own after it. With neither waiting nothing is copied, and
// usb_mtp_handle_data turns that into a NAK, so the guest tries again.
void usb_mtp_data_in(MTPState* s, USBPacket* p) {
    if (s->data_out) {
        trace_usb_mtp_stall(s->addr, "awaiting data-out");
        p->status = USB_RET_STALL;
        return;
    }
    if (p->iov.size < 12) {
        trace_usb_mtp_stall(s->addr, "packet too small");
        p->status = USB_RET_STALL;
        return;
    }
    if (MTPData* d = s->data_in.get()) {
        uint64_t dlen;
        if (d->first) {
            trace_usb_mtp_data_in(s->addr, d->trans, int(d->length));
            const uint64_t total = d->length + 12;
            uint8_t header[12];
            // A total that does not fit the 32-bit field is sent as 0xffffffff; the transfer
            // itself still runs to the real length.
            put_container(header, total > 0xffffffff ? 0xffffffff : uint32_t(total), CONTAINER_DATA, d->code, d->trans);
            usb_packet_copy(p, header, sizeof(header));
            d->first = false;
            // The header takes 12 bytes of the first packet only. With 1000 bytes of data and
            // packets of 512, the first carries 500 and the second the other 500, and then the
            // data phase is over.
            dlen = std::min<uint64_t>(d->length - d->offset, p->iov.size - 12);
        } else {
            dlen = std::min<uint64_t>(d->length - d->offset, p->iov.size);
        }
        if (d->fd == -1) {
            usb_packet_copy(p, d->data.data() + d->offset, dlen);
        } else {
            // The file goes through a buffer of a fixed size, however large the guest makes its packet.
            if (d->data.size() < MTP_READ_PIECE) {
                d->data.resize(MTP_READ_PIECE);
            }
            for (uint64_t done = 0; done < dlen;) {
                // The packet is served in pieces: 100000 bytes take one read of 65536 and one of
                // 34464.
                const size_t piece = size_t(std::min<uint64_t>(dlen - done, MTP_READ_PIECE));
                const ssize_t got = read(d->fd, d->data.data(), piece);
                if (got < 0 || size_t(got) != piece) {
                    // The file shrank: zeros go instead, and the transfer is incomplete.
                    memset(d->data.data(), 0, piece);
                    // The promised length has been announced already, so the full number of bytes
                    // must still go out. The response is still waiting in its slot and can carry
                    // the bad news.
                    if (s->result) {
                        s->result->code = RES_INCOMPLETE_TRANSFER;
                    }
                }
                usb_packet_copy(p, d->data.data(), piece);
                done += piece;
            }
        }
        d->offset += dlen;
        // Frees the slot, so the next IN packet gets the response. For an empty file this already
        // holds after the header.
        if (d->offset == d->length) {
            s->data_in.reset();
        }
    } else if (MTPResponse* r = s->result.get()) {
        // The header and the three arguments a response can have, 24 bytes.
        uint8_t buf[12 + 3 * 4];
        const uint32_t len = 12 + 4 * r->nargs;
        put_container(buf, len, CONTAINER_RESPONSE, r->code, r->trans);
        for (uint32_t i = 0; i < r->nargs; i++) {
            store_le<uint32_t>(buf + 12 + 4 * i, r->args[i]);
        }
        usb_packet_copy(p, buf, len);
        if (r->code == RES_OK) {
            trace_usb_mtp_success(s->addr, r->trans, r->args[0], r->args[1]);
        } else {
            trace_usb_mtp_error(s->addr, r->code, r->trans, r->args[0], r->args[1]);
        }
        s->result.reset();
    }
}

void usb_mtp_data_out(MTPState* s, USBPacket* p) {
    // Packets after the first carry bare data. They must not be parsed as containers, even if
    // their bytes happen to look like a header.
    if (s->data_out && !s->data_out->first) {
        // A packet within a data phase, of any length. A response already went: the rest of the data is dropped.
        if (s->result) {
            usb_packet_skip(p, p->iov.size);
        } else {
            usb_mtp_get_data(s, nullptr, p);
        }
        return;
    }
    // Only a packet that starts a container must hold its header.
    if (p->iov.size < 12) {
        trace_usb_mtp_stall(s->addr, "packet too small");
        p->status = USB_RET_STALL;
        return;
    }
    // The header, and for a command its parameters: at most 32 bytes.
    std::array<uint8_t, 32> buf{};
    usb_packet_copy(p, buf.data(), 12);
    const uint32_t length = load_le<uint32_t>(buf.data());
    const uint16_t type = load_le<uint16_t>(buf.data() + 4);
    const uint16_t code = load_le<uint16_t>(buf.data() + 6);
    const uint32_t trans = load_le<uint32_t>(buf.data() + 8);
    switch (type) {
    case CONTAINER_COMMAND: {
        // The previous transaction has to be finished, up to and including the fetch of its
        // response, before a new command is taken.
        if (s->data_in || s->data_out || s->result) {
            trace_usb_mtp_stall(s->addr, "transaction inflight");
            p->status = USB_RET_STALL;
            return;
        }
        // The number of parameters follows from the length: 24 gives (24 - 12) / 4 = 3. More than
        // five are cut to five, which fills the 32-byte buffer exactly.
        uint32_t argc = (length - 12) / 4;
        size_t need;
        if (argc > 5) {
            argc = 5;
            need = 32;
        } else {
            need = 12 + 4 * size_t(argc);
        }
        if (p->iov.size < need) {
            trace_usb_mtp_stall(s->addr, "packet too small");
            p->status = USB_RET_STALL;
            return;
        }
        usb_packet_copy(p, buf.data() + 12, need - 12);
        // Takes whatever follows the parameters out of the packet, so that it counts as received
        // in full.
        usb_packet_skip(p, p->iov.size - need);
        MTPControl cmd{.code = code, .trans = trans, .argc = argc, .argv = {}};
        for (uint32_t i = 0; i < argc; i++) {
            cmd.argv[i] = load_le<uint32_t>(buf.data() + 12 + 4 * i);
        }
        trace_usb_mtp_command(s->addr, cmd.code, cmd.trans, cmd.argv[0], cmd.argv[1], cmd.argv[2], cmd.argv[3],
                              cmd.argv[4]);
        usb_mtp_command(s, &cmd);
        break;
    }
    case CONTAINER_DATA:
        if (s->result) {
            usb_packet_skip(p, p->iov.size - 12);
            return;
        }
        // Data that no command has asked for is swallowed and answered with an error. There is no
        // transaction to name, so the id in the response is 0.
        if (!s->data_out) {
            usb_packet_skip(p, p->iov.size - 12);
            usb_mtp_queue_result(s, RES_INVALID_OBJECTINFO, 0, 0);
            return;
        }
        usb_mtp_get_data(s, buf.data(), p);
        break;
    default: p->status = USB_RET_STALL; break;
    }
}

// Sends one event per packet, oldest first. An empty queue gives a NAK, which makes the guest poll
// again later, and a packet too small for the event stalls while the event stays in the queue.
void usb_mtp_event(MTPState* s, USBPacket* p) {
    if (s->events.empty()) {
        p->status = USB_RET_NAK;
        return;
    }
    if (p->iov.size <= 15) {
        trace_usb_mtp_stall(s->addr, "packet too small to send event");
        p->status = USB_RET_STALL;
        return;
    }
    const MTPEvent e = s->events.front();
    s->events.pop_front();
    uint8_t buf[16];
    // 16 bytes are the header and one parameter, the object's handle. The transaction id is 0
    // because a change on the host belongs to no command.
    put_container(buf, 16, CONTAINER_EVENT, uint16_t(e.code), 0);
    store_le<uint32_t>(buf + 12, e.handle);
    usb_packet_copy(p, buf, sizeof(buf));
}

}  // namespace

void usb_mtp_handle_control(MTPState* s, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    if (request == (ClassInterfaceOutRequest | 0x64)) {
        // Cancel request.
        trace_usb_mtp_stall(s->addr, "unknown control request");
        const uint16_t code = load_le<uint16_t>(data);
        if (length < 2 || code != EVT_CANCEL_TRANSACTION) {
            p->status = USB_RET_STALL;
            return;
        }
        // Response, outgoing data and incoming data are all dropped, so the next command finds the
        // slots free and is not stalled. The session and the object tree are left as they are.
        s->result.reset();
        s->data_in.reset();
        // A half-finished store is forgotten, so the guest has to send the object info again
        // before it can send the object.
        if (s->write_pending) {
            s->dataset.filename.clear();
            s->dataset.has_filename = false;
            s->write_pending = false;
            s->dataset.size = 0;
        }
        s->data_out.reset();
        return;
    }
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    trace_usb_mtp_stall(s->addr, "unknown control request");
}

// Hands a packet to the function of its endpoint and settles the status afterwards. Events return
// directly, since usb_mtp_event sets its own status; on the bulk endpoints a stall set by the
// handler is kept.
void usb_mtp_handle_data(MTPState* s, USBPacket* p) {
    switch (p->ep->nr) {
    case 1: usb_mtp_data_in(s, p); break;
    case 2: usb_mtp_data_out(s, p); break;
    case 3: usb_mtp_event(s, p); return;
    default:
        trace_usb_mtp_stall(s->addr, "invalid endpoint");
        p->status = USB_RET_STALL;
        return;
    }
    if (p->status != USB_RET_SUCCESS) {
        return;
    }
    // A zero-length packet that ends a data phase has done all it can.
    if (p->actual_length == 0 && p->iov.size != 0) {
        trace_usb_mtp_nak(s->addr, p->ep->nr);
        p->status = USB_RET_NAK;
    } else {
        trace_usb_mtp_xfer(s->addr, p->ep->nr, p->actual_length, ssize_t(p->iov.size));
    }
}

}  // namespace zova
