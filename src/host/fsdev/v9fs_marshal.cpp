// Packing and unpacking of 9P fields over scatter-gather vectors, and the protocol's counted strings.

#include "host/fsdev/v9fs_marshal.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "base/util/byte_order.h"

namespace zova {
namespace {

// Moves typed fields between C++ variables and a scatter-gather vector, driven by a format string.
// The two format walkers, v9fs_iov_vmarshal and v9fs_iov_vunmarshal, take one argument per letter
// and advance a byte offset by what each field used. Integers go through pack_int and unpack_int,
// and composite letters call back into the walkers with a format of their own, so all bytes end up
// in v9fs_iov_transfer. The first negative result stops the walk. The string helpers keep the rule
// that data is either null or a GLib allocation, which v9fs_string_free releases.
template <class T>
T wire_order(T value, bool bswap) {
    if constexpr (std::endian::native == std::endian::big) {
        // Only a big-endian host has anything to swap; with bswap false it passes the value in its
        // own byte order.
        return bswap ? byte_swap(value) : value;
    } else {
        (void)bswap;
        return value;
    }
}

template <class T>
ssize_t pack_int(const iovec* sg, unsigned num, size_t offset, bool bswap, T value) {
    value = wire_order(value, bswap);
    return v9fs_iov_transfer(&value, sg, num, offset, sizeof(value), true);
}

// The value is read into a local first, so on failure *out keeps what it held.
template <class T>
ssize_t unpack_int(const iovec* sg, unsigned num, size_t offset, bool bswap, T* out) {
    T value;
    const ssize_t copied = v9fs_iov_transfer(&value, sg, num, offset, sizeof(value), false);
    if (copied > 0) {
        *out = wire_order(value, bswap);
    }
    return copied;
}

}  // namespace

void v9fs_string_init(V9fsString* str) {
    str->size = 0;
    str->data = nullptr;
}

// Leaves the string empty, so freeing it again does nothing. ScopedV9fsString relies on this when
// a handler has already freed its string.
void v9fs_string_free(V9fsString* str) {
    g_free(str->data);
    str->data = nullptr;
    str->size = 0;
}

// The old text is freed before the new one is formatted, so no argument may point into str's own
// data.
void v9fs_string_sprintf(V9fsString* str, const char* format, ...) {
    v9fs_string_free(str);
    va_list ap;
    va_start(ap, format);
    str->data = g_strdup_vprintf(format, ap);
    va_end(ap);
    str->size = uint16_t(strlen(str->data));
}

// Copies through "%s", so the text ends at the first zero byte: four bytes "ab\0c" become "ab"
// with size 2. A source without data gives an allocated empty string, not a null one. lhs and rhs
// must be different objects, because lhs is freed first.
void v9fs_string_copy(V9fsString* lhs, const V9fsString* rhs) {
    v9fs_string_free(lhs);
    v9fs_string_sprintf(lhs, "%s", rhs->data ? rhs->data : "");
}

// The slot must hold null or an earlier result of this function, since the old array is freed
// first. One size_t with the count precedes the strings: for n = 3 on a 64-bit host that is 8 + 3
// * 16 = 56 bytes. The zeroed memory makes each element a valid empty string.
void v9fs_string_array_new(V9fsString** slot, size_t n) {
    v9fs_string_array_free(slot);
    auto* block = static_cast<size_t*>(g_malloc0(sizeof(size_t) + n * sizeof(V9fsString)));
    block[0] = n;
    *slot = reinterpret_cast<V9fsString*>(block + 1);
}

void v9fs_string_array_free(V9fsString** slot) {
    if (!*slot) {
        return;
    }
    // Steps back from the first string to the count, which is where the allocation really starts;
    // g_free must get that address.
    size_t* block = reinterpret_cast<size_t*>(*slot) - 1;
    for (size_t i = 0; i < block[0]; i++) {
        v9fs_string_free(&(*slot)[i]);
    }
    g_free(block);
    *slot = nullptr;
}

// Walks the elements, using up offset until it falls inside one, then copies piece by piece. With
// elements of 4 and 8 bytes, offset 6 and size 3, the first element is skipped, offset becomes 2,
// and bytes 2 to 4 of the second are copied. When the vector is too short, the bytes that did fit
// have already been moved by the time -ENOBUFS is returned.
ssize_t v9fs_iov_transfer(void* buf, const iovec* sg, unsigned num, size_t offset, size_t size, bool into_vector) {
    // Zero bytes succeed on any vector, even at an offset past its end; this is what lets an empty
    // string unpack at the very end of a message.
    if (size == 0 || num == 0) {
        return size == 0 ? 0 : -ENOBUFS;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    size_t copied = 0;
    for (unsigned i = 0; i < num && copied < size; i++) {
        if (offset >= sg[i].iov_len) {
            offset -= sg[i].iov_len;
            continue;
        }
        const size_t len = std::min(sg[i].iov_len - offset, size - copied);
        auto* element = static_cast<uint8_t*>(sg[i].iov_base) + offset;
        if (into_vector) {
            memcpy(element, bytes + copied, len);
        } else {
            memcpy(bytes + copied, element, len);
        }
        copied += len;
        // Only the first element used is entered part way; the later ones are read from their
        // start.
        offset = 0;
    }
    return copied < size ? -ENOBUFS : ssize_t(copied);
}

ssize_t v9fs_iov_from_buf(const iovec* sg, unsigned num, size_t offset, const void* buf, size_t size) {
    // Dropping const is sound because with into_vector true the buffer is only read.
    return v9fs_iov_transfer(const_cast<void*>(buf), sg, num, offset, size, true);
}

// Each argument is a pointer to the field's destination. On an error the fields before the failing
// one stay filled in, so strings already unpacked still belong to the caller, who must free them.
ssize_t v9fs_iov_vunmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, va_list ap) {
    size_t old_offset = offset;
    for (; *fmt; fmt++) {
        ssize_t copied = 0;
        switch (*fmt) {
        case 'b': copied = unpack_int(sg, num, offset, bswap, va_arg(ap, uint8_t*)); break;
        case 'w': copied = unpack_int(sg, num, offset, bswap, va_arg(ap, uint16_t*)); break;
        case 'd': copied = unpack_int(sg, num, offset, bswap, va_arg(ap, uint32_t*)); break;
        case 'q': copied = unpack_int(sg, num, offset, bswap, va_arg(ap, uint64_t*)); break;
        case 's': {
            auto* str = va_arg(ap, V9fsString*);
            // The length goes straight into str->size, and data is then overwritten without being
            // freed, so the caller passes a string that owns nothing.
            copied = v9fs_iov_unmarshal(sg, num, offset, bswap, "w", &str->size);
            if (copied > 0) {
                // One extra byte holds the terminator, so a string of length 0 still gets a valid,
                // non-null data. The text starts 2 bytes on, after the length: "abc" uses 2 + 3 =
                // 5 bytes.
                str->data = static_cast<char*>(g_malloc(size_t(str->size) + 1));
                const ssize_t data = v9fs_iov_transfer(str->data, sg, num, offset + 2, str->size, false);
                if (data < 0) {
                    v9fs_string_free(str);
                    copied = data;
                } else {
                    str->data[str->size] = 0;
                    copied += data;
                }
            }
            break;
        }
        case 'Q': {
            auto* qid = va_arg(ap, V9fsQID*);
            copied = v9fs_iov_unmarshal(sg, num, offset, bswap, "bdq", &qid->type, &qid->version, &qid->path);
            break;
        }
        case 'S': {
            auto* st = va_arg(ap, V9fsStat*);
            // The nested Q gets a pointer, like any other destination, and comes back to this
            // switch through the variadic wrapper.
            copied = v9fs_iov_unmarshal(sg, num, offset, bswap, "wwdQdddqsssssddd", &st->size, &st->type, &st->dev,
                                        &st->qid, &st->mode, &st->atime, &st->mtime, &st->length, &st->name, &st->uid,
                                        &st->gid, &st->muid, &st->extension, &st->n_uid, &st->n_gid, &st->n_muid);
            break;
        }
        case 'I': {
            auto* ia = va_arg(ap, V9fsIattr*);
            copied = v9fs_iov_unmarshal(sg, num, offset, bswap, "ddddqqqqq", &ia->valid, &ia->mode, &ia->uid, &ia->gid,
                                        &ia->size, &ia->atime_sec, &ia->atime_nsec, &ia->mtime_sec, &ia->mtime_nsec);
            break;
        }
        // The abort still stops a build in which assert is compiled out; going on would read the
        // remaining arguments with the wrong types.
        default: assert(!"9P unmarshal format letter"); abort();
        }
        if (copied < 0) {
            return copied;
        }
        offset += size_t(copied);
    }
    return ssize_t(offset - old_offset);
}

// Integers are passed by value, strings and structures by pointer. A failure leaves the earlier
// fields written in the vector.
ssize_t v9fs_iov_vmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, va_list ap) {
    size_t old_offset = offset;
    for (; *fmt; fmt++) {
        ssize_t copied = 0;
        switch (*fmt) {
        // Variadic arguments narrower than int arrive promoted to int, so b and w are fetched as
        // int and cut back to their width.
        case 'b': copied = pack_int(sg, num, offset, bswap, uint8_t(va_arg(ap, int))); break;
        case 'w': copied = pack_int(sg, num, offset, bswap, uint16_t(va_arg(ap, int))); break;
        case 'd': copied = pack_int(sg, num, offset, bswap, uint32_t(va_arg(ap, uint32_t))); break;
        case 'q': copied = pack_int(sg, num, offset, bswap, uint64_t(va_arg(ap, uint64_t))); break;
        case 's': {
            auto* str = va_arg(ap, const V9fsString*);
            copied = v9fs_iov_marshal(sg, num, offset, bswap, "w", str->size);
            // An empty string is just its two length bytes, and its data, which may be null, is
            // not touched.
            if (copied > 0 && str->size) {
                const ssize_t data = v9fs_iov_transfer(str->data, sg, num, offset + 2, str->size, true);
                copied = data < 0 ? data : copied + data;
            }
            break;
        }
        case 'Q': {
            auto* qid = va_arg(ap, const V9fsQID*);
            copied = v9fs_iov_marshal(sg, num, offset, bswap, "bdq", qid->type, qid->version, qid->path);
            break;
        }
        case 'S': {
            auto* st = va_arg(ap, const V9fsStat*);
            // st->size is packed as the caller set it; nothing here computes it. With all five
            // strings empty the record takes 63 bytes, and each string adds its length to that.
            copied = v9fs_iov_marshal(sg, num, offset, bswap, "wwdQdddqsssssddd", st->size, st->type, st->dev, &st->qid,
                                      st->mode, st->atime, st->mtime, st->length, &st->name, &st->uid, &st->gid,
                                      &st->muid, &st->extension, st->n_uid, st->n_gid, st->n_muid);
            break;
        }
        case 'A': {
            auto* sl = va_arg(ap, const V9fsStatL*);
            // This record has a fixed length: 8 for the mask, 13 for the qid, 3 * 4 and 15 * 8,
            // together 153 bytes. The argument types must match the letters exactly, as the
            // compiler does not check this format.
            copied = v9fs_iov_marshal(sg, num, offset, bswap, "qQdddqqqqqqqqqqqqqqq", sl->st_result_mask, &sl->qid,
                                      sl->st_mode, sl->st_uid, sl->st_gid, sl->st_nlink, sl->st_rdev, sl->st_size,
                                      sl->st_blksize, sl->st_blocks, sl->st_atime_sec, sl->st_atime_nsec,
                                      sl->st_mtime_sec, sl->st_mtime_nsec, sl->st_ctime_sec, sl->st_ctime_nsec,
                                      sl->st_btime_sec, sl->st_btime_nsec, sl->st_gen, sl->st_data_version);
            break;
        }
        default: assert(!"9P marshal format letter"); abort();
        }
        if (copied < 0) {
            return copied;
        }
        offset += size_t(copied);
    }
    return ssize_t(offset - old_offset);
}

ssize_t v9fs_iov_marshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = v9fs_iov_vmarshal(sg, num, offset, bswap, fmt, ap);
    va_end(ap);
    return ret;
}

ssize_t v9fs_iov_unmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ssize_t ret = v9fs_iov_vunmarshal(sg, num, offset, bswap, fmt, ap);
    va_end(ap);
    return ret;
}

}  // namespace zova
