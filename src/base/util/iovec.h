// Scatter-gather vectors. They describe buffers and never own them.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdio>
#include <span>
#include <vector>

namespace zova {

// Plain arrays of elements. A range that reaches past the end is cut there, to nothing if need be; each
// function returns the number of bytes that it handled.

size_t iov_total_length(std::span<const iovec> iov);
size_t iov_from_buf_full(std::span<const iovec> iov, size_t offset, const void* buf, size_t bytes);
size_t iov_to_buf_full(std::span<const iovec> iov, size_t offset, void* buf, size_t bytes);
size_t iov_memset(std::span<const iovec> iov, size_t offset, int value, size_t bytes);

/// Describes a byte range of `src` in `dst`, as far as that has room. Returns the number of elements used.
size_t iov_copy(std::span<iovec> dst, std::span<const iovec> src, size_t offset, size_t bytes);

/// Transfers a byte range over a socket. The result is short at end of file and when the socket would
/// block after some progress, and -1 with errno on any other failure.
ssize_t iov_send_recv(int socket, std::span<const iovec> iov, size_t offset, size_t bytes, bool send);

void iov_dump_hex(std::span<const iovec> iov, FILE* stream, const char* prefix, size_t limit);

/// The element that a drop shortened, and what it was before.
struct IovDropUndo {
    iovec* trimmed = nullptr;
    iovec original = {};
};

/// These narrow the span and shorten at most one element in place.
size_t iov_drop_front(std::span<iovec>& iov, size_t bytes);
size_t iov_drop_back(std::span<iovec>& iov, size_t bytes);
size_t iov_drop_front_undoable(std::span<iovec>& iov, size_t bytes, IovDropUndo* undo);
size_t iov_drop_back_undoable(std::span<iovec>& iov, size_t bytes, IovDropUndo* undo);
/// Restores the shortened element. The caller keeps its own copy of the span.
void iov_drop_undo(const IovDropUndo* undo);

/// A vector with its total size. It starts empty and growable; one over a single buffer allocates nothing.
/// Read the first three fields freely, and change them only through the functions below.
struct ZovaIovec {
    ZovaIovec() = default;
    /// A fixed vector over one buffer.
    ZovaIovec(const void* base, size_t length);
    ZovaIovec(const ZovaIovec&) = delete;
    ZovaIovec& operator=(const ZovaIovec&) = delete;

    std::span<iovec> elements() const { return {iov, static_cast<size_t>(niov)}; }

    iovec* iov = nullptr;  ///< Points at `owned`, at `local_iov` or at a caller's array.
    int niov = 0;
    size_t size = 0;

    bool growable = true;
    iovec local_iov = {};
    std::vector<iovec> owned;
};

// Each of these first discards what the vector held.

/// Empty and growable, with room for `hint` elements.
void zova_iovec_alloc(ZovaIovec* ziov, int hint);
/// Uses the caller's array in place.
void zova_iovec_wrap_external(ZovaIovec* ziov, std::span<iovec> elements);
void zova_iovec_init_over_buf(ZovaIovec* ziov, const void* base, size_t length);
/// A head buffer, a range of `mid`, and a tail buffer; any may be empty. -EINVAL, with nothing changed, if
/// that overflows or takes more than IOV_MAX elements.
int zova_iovec_init_extended(ZovaIovec* ziov, void* head, size_t head_length, const ZovaIovec* mid, size_t mid_offset,
                             size_t mid_length, void* tail, size_t tail_length);
void zova_iovec_init_slice(ZovaIovec* ziov, const ZovaIovec* source, size_t offset, size_t length);
/// Back to the state of a new vector. The destructor makes this unnecessary at the end of its life.
void zova_iovec_release(ZovaIovec* ziov);

// These need a growable vector.

void zova_iovec_reset(ZovaIovec* ziov);
void zova_iovec_add(ZovaIovec* ziov, const void* base, size_t length);
/// Both append a byte range of the source, and return its length.
size_t zova_iovec_concat_iov(ZovaIovec* dst, std::span<const iovec> src, size_t offset, size_t bytes);
size_t zova_iovec_append_range(ZovaIovec* dst, const ZovaIovec* src, size_t offset, size_t bytes);
/// Appends elements of the same lengths as those of `src`, and that overlap as they do, but lie in `buf`.
void zova_iovec_clone_into_buffer(ZovaIovec* dst, const ZovaIovec* src, void* buf);

/// The elements that a byte range touches, and how much of the first and last lies outside it.
struct IovSlice {
    std::span<iovec> elements;
    size_t head = 0;
    size_t tail = 0;
};

// These three need a range that lies within the vector.
IovSlice ziov_slice(const ZovaIovec* ziov, size_t offset, size_t length);
int zova_iovec_count_in_range(const ZovaIovec* ziov, size_t offset, size_t length);
bool zova_iovec_is_zero(const ZovaIovec* ziov, size_t offset, size_t bytes);

/// The buffer of a vector that was made over one.
void* zova_iovec_buf(const ZovaIovec* ziov);
size_t zova_iovec_copy_to_buf(const ZovaIovec* ziov, size_t offset, void* buf, size_t bytes);
size_t zova_iovec_copy_from_buf(const ZovaIovec* ziov, size_t offset, const void* buf, size_t bytes);
size_t zova_iovec_fill(const ZovaIovec* ziov, size_t offset, int value, size_t bytes);
/// The offset at which two vectors of the same shape first differ, or -1.
ssize_t zova_iovec_compare(const ZovaIovec* a, const ZovaIovec* b);
void zova_iovec_discard_back(ZovaIovec* ziov, size_t bytes);

}  // namespace zova
