// Scatter-gather vectors.

#include "base/util/iovec.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <numeric>

#include "base/util/file.h"
#include "base/util/strings.h"
#include "base/util/zero_test.h"

namespace zova {
namespace {

// Describes scattered memory as arrays of address and length pairs, and copies, fills, compares,
// slices or sends byte ranges of it. Most byte access goes through `for_each_piece`, which turns
// an offset and a length into contiguous pieces and cuts the range at the end of the array.
// `ZovaIovec` adds a running total and is either growable, with its elements in `owned`, or fixed
// over `local_iov` or a caller's array; the functions below keep `iov`, `niov` and `size` in step
// with that storage. `ziov_slice` finds elements without cutting, so its range must lie inside the
// vector.
uint8_t* base_of(const iovec& element) { return static_cast<uint8_t*>(element.iov_base); }

/// Calls `visit(piece, length, done)` for each non-empty piece of a byte range, and returns its total length.
template <class Visit>
size_t for_each_piece(std::span<const iovec> iov, size_t offset, size_t bytes, Visit visit) {
    // With lengths 4, 0 and 6, offset 5 and 3 bytes, the first element leaves offset 1, the empty
    // one is skipped, and the third is visited once at its byte 1 with length 3 and `done` 0.
    size_t done = 0;
    for (auto element = iov.begin(); element != iov.end() && done < bytes; ++element) {
        // The `>=` also skips an empty element when the offset is 0, so `visit` never gets a zero
        // length.
        if (offset >= element->iov_len) {
            offset -= element->iov_len;
            continue;
        }
        const size_t length = std::min(element->iov_len - offset, bytes - done);
        visit(base_of(*element) + offset, length, done);
        done += length;
        // Only the first visited element starts in its middle; the later ones are read from their
        // beginning.
        offset = 0;
    }
    return done;
}

/// Moves past the elements that `offset` covers, and leaves in it what lies within the next.
iovec* skip_bytes(iovec* element, size_t& offset) {
    // The test for 0 comes first, so that an offset used up at the very end of the array never
    // reads the element past it.
    for (; offset > 0 && offset >= element->iov_len; ++element) {
        offset -= element->iov_len;
    }
    return element;
}

// Must run before the element is shortened, since it saves the current value. A null `trimmed`
// clears the record, which turns a later undo into a no-op.
void remember(IovDropUndo* undo, iovec* trimmed) {
    if (undo) {
        *undo = trimmed ? IovDropUndo{trimmed, *trimmed} : IovDropUndo{};
    }
}

bool range_is_inside(const ZovaIovec* ziov, size_t offset, size_t length) {
    // Compares without adding, because `offset + length` could wrap. With size 8, length 2 and
    // offset SIZE_MAX the sum would be 1 and pass, whereas here the offset is held against 6.
    return length <= ziov->size && offset <= ziov->size - length;
}

}  // namespace

size_t iov_total_length(std::span<const iovec> iov) {
    return std::accumulate(iov.begin(), iov.end(), size_t{0}, [](size_t sum, iovec e) { return sum + e.iov_len; });
}

size_t iov_from_buf_full(std::span<const iovec> iov, size_t offset, const void* buf, size_t bytes) {
    return for_each_piece(iov, offset, bytes, [=](uint8_t* piece, size_t length, size_t done) {
        // `done` is the position in the flat buffer. memmove allows `buf` to overlap the elements.
        memmove(piece, static_cast<const uint8_t*>(buf) + done, length);
    });
}

size_t iov_to_buf_full(std::span<const iovec> iov, size_t offset, void* buf, size_t bytes) {
    return for_each_piece(iov, offset, bytes, [=](const uint8_t* piece, size_t length, size_t done) {
        memmove(static_cast<uint8_t*>(buf) + done, piece, length);
    });
}

size_t iov_memset(std::span<const iovec> iov, size_t offset, int value, size_t bytes) {
    return for_each_piece(iov, offset, bytes,
                          [=](uint8_t* piece, size_t length, size_t) { memset(piece, value, length); });
}

// Copies no payload: the new elements point into the same memory as `src`. Once `dst` is full, the
// remaining pieces are passed over.
size_t iov_copy(std::span<iovec> dst, std::span<const iovec> src, size_t offset, size_t bytes) {
    size_t count = 0;
    for_each_piece(src, offset, bytes, [&](uint8_t* piece, size_t length, size_t) {
        if (count < dst.size()) {
            dst[count++] = {piece, length};
        }
    });
    return count;
}

ssize_t iov_send_recv(int socket, std::span<const iovec> iov, size_t offset, size_t bytes, bool send) {
    // Works on a private copy, because `iov_drop_front` shortens elements in place and the
    // caller's array is const. One slot per source element is enough, as each yields at most one
    // piece.
    std::vector<iovec> scratch(iov.size());
    std::span<iovec> rest(scratch.data(), iov_copy(scratch, iov, offset, bytes));
    ssize_t total = 0;
    while (!rest.empty()) {
        // The kernel refuses a message with more than IOV_MAX elements, so a longer array goes out
        // in several calls.
        msghdr message{.msg_iov = rest.data(), .msg_iovlen = std::min<size_t>(rest.size(), IOV_MAX)};
        const ssize_t done =
            retry_on_eintr([&] { return send ? sendmsg(socket, &message, 0) : recvmsg(socket, &message, 0); });
        if (done < 0) {
            // Progress is reported only for EAGAIN. Any other error gives -1 even if earlier
            // rounds moved bytes.
            return errno == EAGAIN && total > 0 ? total : -1;
        }
        if (done == 0 && !send) {
            break;
        }
        // After 7 bytes of pieces with lengths 4 and 6, the first is dropped and the second
        // shrinks to its last 3 bytes, where the next round resumes.
        total += iov_drop_front(rest, done);
    }
    return total;
}

void iov_dump_hex(std::span<const iovec> iov, FILE* stream, const char* prefix, size_t limit) {
    std::vector<uint8_t> flat(std::min(iov_total_length(iov), limit));
    iov_to_buf_full(iov, 0, flat.data(), flat.size());
    hexdump_to_file(stream, prefix, flat);
}

size_t iov_drop_front_undoable(std::span<iovec>& iov, size_t bytes, IovDropUndo* undo) {
    size_t left = bytes;
    // The `<=` also drops elements that are used up exactly, and empty ones at the front even when
    // `bytes` is 0. What remains at the front is therefore longer than `left`.
    for (; !iov.empty() && iov.front().iov_len <= left; iov = iov.subspan(1)) {
        left -= iov.front().iov_len;
    }
    remember(undo, iov.empty() ? nullptr : &iov.front());
    if (iov.empty()) {
        // The array ran out first, so the result is the total it held: 10 for a request of 12 on
        // 10 bytes.
        return bytes - left;
    }
    iov.front() = {base_of(iov.front()) + left, iov.front().iov_len - left};
    return bytes;
}

size_t iov_drop_back_undoable(std::span<iovec>& iov, size_t bytes, IovDropUndo* undo) {
    size_t left = bytes;
    // Mirrors the front version, but the shortened element keeps its base: dropping 7 bytes from
    // lengths 4 and 6 leaves one element of length 3.
    for (; !iov.empty() && iov.back().iov_len <= left; iov = iov.first(iov.size() - 1)) {
        left -= iov.back().iov_len;
    }
    remember(undo, iov.empty() ? nullptr : &iov.back());
    if (iov.empty()) {
        return bytes - left;
    }
    iov.back().iov_len -= left;
    return bytes;
}

size_t iov_drop_front(std::span<iovec>& iov, size_t bytes) { return iov_drop_front_undoable(iov, bytes, nullptr); }

size_t iov_drop_back(std::span<iovec>& iov, size_t bytes) { return iov_drop_back_undoable(iov, bytes, nullptr); }

// One element is all there is to restore, since the drops narrow the span without writing to the
// elements they remove.
void iov_drop_undo(const IovDropUndo* undo) {
    if (undo->trimmed) {
        *undo->trimmed = undo->original;
    }
}

ZovaIovec::ZovaIovec(const void* base, size_t length) { zova_iovec_init_over_buf(this, base, length); }

void zova_iovec_release(ZovaIovec* ziov) {
    ziov->iov = nullptr;
    ziov->niov = 0;
    ziov->size = 0;
    ziov->growable = true;
    // Assigning a new vector gives the element storage back, where `clear` would keep it as
    // `zova_iovec_reset` does. The buffers described are not touched.
    ziov->owned = std::vector<iovec>();
}

void zova_iovec_alloc(ZovaIovec* ziov, int hint) {
    zova_iovec_release(ziov);
    ziov->owned.reserve(hint);
}

// The array must outlive its use here. The total is taken once, so later changes that the caller
// makes to the lengths go unnoticed.
void zova_iovec_wrap_external(ZovaIovec* ziov, std::span<iovec> elements) {
    zova_iovec_release(ziov);
    ziov->iov = elements.data();
    ziov->niov = elements.size();
    ziov->size = iov_total_length(elements);
    ziov->growable = false;
}

void zova_iovec_init_over_buf(ZovaIovec* ziov, const void* base, size_t length) {
    // `zova_iovec_release` leaves `local_iov` alone, so it can be filled beforehand. The vector
    // then points into itself, which is why a member-wise copy would refer to the wrong object.
    ziov->local_iov = {const_cast<void*>(base), length};
    zova_iovec_wrap_external(ziov, {&ziov->local_iov, 1});
}

int zova_iovec_init_extended(ZovaIovec* ziov, void* head, size_t head_length, const ZovaIovec* mid, size_t mid_offset,
                             size_t mid_length, void* tail, size_t tail_length) {
    // The second test relies on the first, which ensures that its subtraction does not wrap.
    if (head_length > SIZE_MAX - mid_length || tail_length > SIZE_MAX - mid_length - head_length) {
        return -EINVAL;
    }
    // `mid` is not read when `mid_length` is 0, so it may then be null.
    const IovSlice slice = mid_length ? ziov_slice(mid, mid_offset, mid_length) : IovSlice{};
    const size_t count = (head_length > 0) + slice.elements.size() + (tail_length > 0);
    if (count > IOV_MAX) {
        return -EINVAL;
    }

    // A single piece needs no allocation. Its address is computed before `ziov` is changed, so
    // this path also works when `ziov` is `mid`.
    if (count == 1) {
        void* base = head_length ? head : tail_length ? tail : base_of(slice.elements.front()) + slice.head;
        zova_iovec_init_over_buf(ziov, base, head_length + mid_length + tail_length);
        return 0;
    }
    // The slice points into `mid`'s element array, which the following alloc would discard if both
    // were the same vector.
    assert(ziov != mid);
    zova_iovec_alloc(ziov, count);
    if (head_length) {
        zova_iovec_add(ziov, head, head_length);
    }
    zova_iovec_concat_iov(ziov, slice.elements, slice.head, mid_length);
    if (tail_length) {
        zova_iovec_add(ziov, tail, tail_length);
    }
    return 0;
}

void zova_iovec_init_slice(ZovaIovec* ziov, const ZovaIovec* source, size_t offset, size_t length) {
    const IovSlice slice = ziov_slice(source, offset, length);
    // As in `zova_iovec_init_extended`, one element gives a fixed vector and may be sliced in
    // place. An empty range on an element boundary touches no element and gives an empty growable
    // vector.
    if (slice.elements.size() == 1) {
        zova_iovec_init_over_buf(ziov, base_of(slice.elements.front()) + slice.head, length);
        return;
    }
    assert(ziov != source);
    zova_iovec_alloc(ziov, slice.elements.size());
    zova_iovec_concat_iov(ziov, slice.elements, slice.head, length);
}

void zova_iovec_reset(ZovaIovec* ziov) {
    assert(ziov->growable);
    ziov->owned.clear();
    ziov->niov = 0;
    ziov->size = 0;
}

void zova_iovec_add(ZovaIovec* ziov, const void* base, size_t length) {
    assert(ziov->growable);
    ziov->owned.push_back({const_cast<void*>(base), length});
    // push_back may move the array, so the pointer is refreshed each time, and spans taken from
    // `elements()` earlier must not be used afterwards.
    ziov->iov = ziov->owned.data();
    ziov->niov += 1;
    ziov->size += length;
}

// `src` must not lie in `dst`'s own array, which can move while it is being walked.
size_t zova_iovec_concat_iov(ZovaIovec* dst, std::span<const iovec> src, size_t offset, size_t bytes) {
    return for_each_piece(src, offset, bytes,
                          [=](uint8_t* piece, size_t length, size_t) { zova_iovec_add(dst, piece, length); });
}

size_t zova_iovec_append_range(ZovaIovec* dst, const ZovaIovec* src, size_t offset, size_t bytes) {
    return zova_iovec_concat_iov(dst, src->elements(), offset, bytes);
}

// Only the layout is built; no payload is copied. `buf` needs room for the distinct bytes of
// `src`, for which `src->size` is always enough.
void zova_iovec_clone_into_buffer(ZovaIovec* dst, const ZovaIovec* src, void* buf) {
    const size_t first = dst->niov;
    for (const iovec& element : src->elements()) {
        zova_iovec_add(dst, element.iov_base, element.iov_len);
    }
    // Pointers are collected after the last add, because adding can move the elements. Sorting
    // them instead of the elements keeps the order of the vector.
    std::vector<iovec*> by_address;
    for (iovec& element : dst->elements().subspan(first)) {
        by_address.push_back(&element);
    }
    std::ranges::stable_sort(by_address, {}, &iovec::iov_base);

    auto* position = static_cast<uint8_t*>(buf);
    uintptr_t covered_end = 0;
    for (iovec* element : by_address) {
        const auto base = reinterpret_cast<uintptr_t>(element->iov_base);
        // Take 10 bytes at 100, 10 at 104 and 4 at 200. They land at `buf` + 0, + 4 and + 14: the
        // second shares 6 bytes with the first, and the gap before the third vanishes.
        const size_t overlap = covered_end > base ? covered_end - base : 0;
        element->iov_base = position - overlap;
        // An element wholly inside earlier ones adds nothing; the min keeps the step from going
        // negative.
        position += element->iov_len - std::min(overlap, element->iov_len);
        covered_end = std::max(covered_end, base + element->iov_len);
    }
}

IovSlice ziov_slice(const ZovaIovec* ziov, size_t offset, size_t length) {
    assert(range_is_inside(ziov, offset, length));
    // Reduces `offset` to the position within the first element, which becomes the slice's head.
    iovec* first = skip_bytes(ziov->iov, offset);
    size_t remainder = offset + length;
    iovec* end = skip_bytes(first, remainder);
    // With three elements of 4 bytes, offset 5 and length 5, `first` is the second element with
    // head 1, and the remainder ends as 2 in the third. That one is included and has tail 2.
    const size_t tail = remainder ? end++->iov_len - remainder : 0;
    return {{first, end}, offset, tail};
}

int zova_iovec_count_in_range(const ZovaIovec* ziov, size_t offset, size_t length) {
    return ziov_slice(ziov, offset, length).elements.size();
}

bool zova_iovec_is_zero(const ZovaIovec* ziov, size_t offset, size_t bytes) {
    assert(range_is_inside(ziov, offset, bytes));
    bool zero = true;
    for_each_piece(ziov->elements(), offset, bytes, [&](const uint8_t* piece, size_t length, size_t) {
        // After the first nonzero piece the others are not scanned. An empty range counts as zero.
        zero = zero && buffer_is_all_zero(piece, length);
    });
    return zero;
}

void* zova_iovec_buf(const ZovaIovec* ziov) {
    // Holds only after `zova_iovec_init_over_buf`; wrapping a caller's array of one element does
    // not qualify.
    assert(ziov->iov == &ziov->local_iov);
    return ziov->local_iov.iov_base;
}

size_t zova_iovec_copy_to_buf(const ZovaIovec* ziov, size_t offset, void* buf, size_t bytes) {
    return iov_to_buf_full(ziov->elements(), offset, buf, bytes);
}

size_t zova_iovec_copy_from_buf(const ZovaIovec* ziov, size_t offset, const void* buf, size_t bytes) {
    return iov_from_buf_full(ziov->elements(), offset, buf, bytes);
}

size_t zova_iovec_fill(const ZovaIovec* ziov, size_t offset, int value, size_t bytes) {
    return iov_memset(ziov->elements(), offset, value, bytes);
}

ssize_t zova_iovec_compare(const ZovaIovec* a, const ZovaIovec* b) {
    assert(a->niov == b->niov);
    size_t offset = 0;
    for (int i = 0; i < a->niov; ++i) {
        const size_t length = a->iov[i].iov_len;
        assert(length == b->iov[i].iov_len);
        const uint8_t* bytes = base_of(a->iov[i]);
        const size_t same = std::mismatch(bytes, bytes + length, base_of(b->iov[i])).first - bytes;
        if (same < length) {
            // Counts from the start of the vector: a difference at byte 2 of the second element,
            // after a first of 4, gives 6.
            return offset + same;
        }
        offset += length;
    }
    return -1;
}

void zova_iovec_discard_back(ZovaIovec* ziov, size_t bytes) {
    assert(ziov->size >= bytes);
    std::span<iovec> elements = ziov->elements();
    // Shortens the last remaining element where it lives, so a wrapped caller's array is changed
    // too.
    ziov->size -= iov_drop_back(elements, bytes);
    ziov->niov = elements.size();
    if (ziov->growable) {
        // Keeps `owned` as long as `niov`, so the next add lands right behind the last element.
        // Shrinking does not move the array, and `iov` stays valid.
        ziov->owned.resize(elements.size());
    }
}

}  // namespace zova
