// 9P messages as bytes: typed fields packed into and out of a scatter-gather vector, by a format of one
// letter per field, and the counted strings of the protocol.
//
// Letters: b w d q (1, 2, 4, 8-byte integers), s (counted string), Q (qid), S (9P2000.u stat), A (9P2000.L
// attributes; packing only), I (9P2000.L set-attributes; unpacking only). Formats are fixed strings of the
// program: a letter outside its direction's set is our own mistake and asserts.

#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zova {

/// A counted string. `data`, when there is one, is owned and always followed by a zero byte.
struct V9fsString {
    uint16_t size = 0;
    char* data = nullptr;
};

struct V9fsQID {
    uint8_t type = 0;
    uint32_t version = 0;
    uint64_t path = 0;
};

struct V9fsStat {
    uint16_t size = 0;
    uint16_t type = 0;
    uint32_t dev = 0;
    V9fsQID qid;
    uint32_t mode = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;
    uint64_t length = 0;
    V9fsString name;
    V9fsString uid;
    V9fsString gid;
    V9fsString muid;
    V9fsString extension;
    uint32_t n_uid = 0;
    uint32_t n_gid = 0;
    uint32_t n_muid = 0;
};

struct V9fsStatL {
    uint64_t st_result_mask = 0;
    V9fsQID qid;
    uint32_t st_mode = 0;
    uint32_t st_uid = 0;
    uint32_t st_gid = 0;
    uint64_t st_nlink = 0;
    uint64_t st_rdev = 0;
    uint64_t st_size = 0;
    uint64_t st_blksize = 0;
    uint64_t st_blocks = 0;
    uint64_t st_atime_sec = 0;
    uint64_t st_atime_nsec = 0;
    uint64_t st_mtime_sec = 0;
    uint64_t st_mtime_nsec = 0;
    uint64_t st_ctime_sec = 0;
    uint64_t st_ctime_nsec = 0;
    uint64_t st_btime_sec = 0;
    uint64_t st_btime_nsec = 0;
    uint64_t st_gen = 0;
    uint64_t st_data_version = 0;
};

struct V9fsIattr {
    uint32_t valid = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    uint64_t atime_sec = 0;
    uint64_t atime_nsec = 0;
    uint64_t mtime_sec = 0;
    uint64_t mtime_nsec = 0;
};

void v9fs_string_init(V9fsString* str);
void v9fs_string_free(V9fsString* str);

/// A counted string that frees itself: what a request handler unpacks into and drops when it returns.
struct ScopedV9fsString {
    V9fsString str;

    ScopedV9fsString() = default;
    ScopedV9fsString(const ScopedV9fsString&) = delete;
    ScopedV9fsString& operator=(const ScopedV9fsString&) = delete;
    ~ScopedV9fsString() { v9fs_string_free(&str); }

    V9fsString* get() { return &str; }
};
[[gnu::format(printf, 2, 3)]] void v9fs_string_sprintf(V9fsString* str, const char* format, ...);
void v9fs_string_copy(V9fsString* lhs, const V9fsString* rhs);

/// A block of strings that keeps its count in front of them, so that freeing needs no count.
void v9fs_string_array_new(V9fsString** slot, size_t n);
void v9fs_string_array_free(V9fsString** slot);

/// Copies between `buf` and the vector, starting `offset` bytes into it: the count, or -ENOBUFS when the vector
/// ends first.
ssize_t v9fs_iov_transfer(void* buf, const iovec* sg, unsigned num, size_t offset, size_t size, bool into_vector);
ssize_t v9fs_iov_from_buf(const iovec* sg, unsigned num, size_t offset, const void* buf, size_t size);

/// The number of bytes moved, or the first field's negative error. `bswap` converts to and from little-endian.
ssize_t v9fs_iov_vmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, va_list ap);
ssize_t v9fs_iov_vunmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, va_list ap);
ssize_t v9fs_iov_marshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, ...);
ssize_t v9fs_iov_unmarshal(const iovec* sg, unsigned num, size_t offset, bool bswap, const char* fmt, ...);

}  // namespace zova
