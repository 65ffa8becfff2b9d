// The SVE permutes and selections: element moves within and between vectors, and the predicate permutes. Each
// reads all its sources into scratch before it writes, as a destination is often also a source.

#pragma once

#include <cstring>

#include "arm/helpers/sve.h"

namespace zova {

namespace sve_detail {

/// A copy of a register image's live part.
struct Image {
    alignas(16) uint8_t bytes[VEC_MAX_BYTES];
    Image(const void* source, intptr_t size) { std::memcpy(bytes, source, size); }
};

}  // namespace sve_detail

/// TBL (and, with `Extend`, SVE2's TBX): d[i] = n[m[i]], or 0 (with TBX, d[i]) when m[i] is out of range.
template <class T>
void sve_tbl(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const sve_detail::Image table(n, simd_oprsz(desc)), indices(m, simd_oprsz(desc));
    for (intptr_t i = 0; i < count; i++) {
        const T index = lane_get<T>(indices.bytes, i);
        lane_set<T>(d, i, uint64_t(index) < uint64_t(count) ? lane_get<T>(table.bytes, index) : T(0));
    }
}

/// SVE2's TBL of two registers (n, n2) and TBX, which keeps d where the index is out of range.
template <class T>
void sve2_tbl(void* d, const void* n, const void* n2, const void* m, SimdDesc desc) {
    const intptr_t oprsz = simd_oprsz(desc);
    const intptr_t count = oprsz / intptr_t{sizeof(T)};
    uint8_t table[2 * VEC_MAX_BYTES];
    std::memcpy(table, n, oprsz);
    std::memcpy(table + oprsz, n2, oprsz);
    const sve_detail::Image indices(m, oprsz);
    for (intptr_t i = 0; i < count; i++) {
        const T index = lane_get<T>(indices.bytes, i);
        lane_set<T>(d, i, uint64_t(index) < uint64_t(2 * count) ? lane_get<T>(table, index) : T(0));
    }
}

template <class T>
void sve2_tbx(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const sve_detail::Image table(n, simd_oprsz(desc)), indices(m, simd_oprsz(desc));
    for (intptr_t i = 0; i < count; i++) {
        const T index = lane_get<T>(indices.bytes, i);
        if (uint64_t(index) < uint64_t(count)) {
            lane_set<T>(d, i, lane_get<T>(table.bytes, index));
        }
    }
}

/// DUP (indexed): every element is element `index` of the descriptor's data, or 0 beyond the vector.
template <class T>
void sve_dup_index(void* d, const void* n, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const intptr_t index = simd_data(desc);
    const T value = index < count ? lane_get<T>(n, index) : T(0);
    for (intptr_t i = 0; i < count; i++) {
        lane_set<T>(d, i, value);
    }
}

/// INSR: shifts the elements up by one and puts the scalar in element 0.
template <class T>
void sve_insr(void* d, const void* n, uint64_t value, SimdDesc desc) {
    const intptr_t size = simd_oprsz(desc);
    std::memmove(static_cast<char*>(d) + sizeof(T), n, size - sizeof(T));
    lane_set<T>(d, 0, T(value));
}

/// REV (vector).
template <class T>
void sve_rev(void* d, const void* n, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const sve_detail::Image source(n, simd_oprsz(desc));
    for (intptr_t i = 0; i < count; i++) {
        lane_set<T>(d, i, lane_get<T>(source.bytes, count - 1 - i));
    }
}

/// SUNPK and UUNPK: the elements of the low or (data 1) high half, widened from N to T.
template <class T, class N>
void sve_unpk(void* d, const void* n, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const sve_detail::Image source(n, simd_oprsz(desc));
    const intptr_t base = simd_data(desc) ? count : 0;
    for (intptr_t i = 0; i < count; i++) {
        lane_set<T>(d, i, T(lane_get<N>(source.bytes, base + i)));
    }
}

enum class SvePermute : uint8_t { Zip, Uzp, Trn };

/// ZIP, UZP and TRN of elements of T (also the 16-byte elements of the quadword forms); data 1 is the second form.
/// The quadword forms work on the largest multiple of 32 bytes and zero the rest.
template <size_t Size, SvePermute Kind>
void sve_permute(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t oprsz = simd_oprsz(desc);
    const intptr_t used = oprsz / (2 * Size) * (2 * Size);
    const intptr_t count = used / intptr_t{Size};
    const int odd = simd_data(desc) & 1;
    const sve_detail::Image a(n, oprsz), b(m, oprsz);
    uint8_t out[VEC_MAX_BYTES] = {};
    const auto put = [&](intptr_t i, const sve_detail::Image& source, intptr_t j) {
        std::memcpy(out + i * Size, source.bytes + j * Size, Size);
    };
    for (intptr_t i = 0; i < count; i++) {
        switch (Kind) {
        case SvePermute::Zip: put(i, i % 2 ? b : a, odd * count / 2 + i / 2); break;
        case SvePermute::Uzp: {
            const intptr_t j = 2 * i + odd;
            put(i, j < count ? a : b, j < count ? j : j - count);
            break;
        }
        case SvePermute::Trn: put(i, i % 2 ? b : a, (i & ~intptr_t{1}) + odd); break;
        }
    }
    std::memcpy(d, out, oprsz);
}

/// EXT: the bytes of n from the data's offset on, followed by those of m; an offset beyond the vector takes n.
inline void sve_ext(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t oprsz = simd_oprsz(desc);
    intptr_t offset = simd_data(desc);
    if (offset >= oprsz) {
        offset = 0;
    }
    const sve_detail::Image a(n, oprsz), b(m, oprsz);
    std::memcpy(d, a.bytes + offset, oprsz - offset);
    std::memcpy(static_cast<char*>(d) + oprsz - offset, b.bytes, offset);
}

/// COMPACT: the active elements, packed from element 0, then zeros.
template <class T>
void sve_compact(void* d, const void* n, const void* pg, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    const sve_detail::Image source(n, simd_oprsz(desc));
    intptr_t j = 0;
    for (intptr_t i = 0; i < count; i++) {
        if (pred_active(pg, std::countr_zero(sizeof(T)), i)) {
            lane_set<T>(d, j++, lane_get<T>(source.bytes, i));
        }
    }
    for (; j < count; j++) {
        lane_set<T>(d, j, T(0));
    }
}

/// REVD, of SME: swaps the doublewords of each active quadword.
inline void sme_revd(void* d, const void* n, const void* pg, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / 16; i < count; i++) {
        if (pred_active(pg, 4, i)) {
            const uint64_t low = lane_get<uint64_t>(n, 2 * i), high = lane_get<uint64_t>(n, 2 * i + 1);
            lane_set<uint64_t>(d, 2 * i, high);
            lane_set<uint64_t>(d, 2 * i + 1, low);
        }
    }
}

/// SPLICE: the active segment of n (from the first to the last active element), then m's elements from 0.
inline void sve_splice(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    const intptr_t oprsz = simd_oprsz(desc);
    const unsigned esz = simd_data(desc);
    const sve_detail::Image a(n, oprsz), b(m, oprsz);
    intptr_t first = -1, last = -1;
    for (intptr_t i = 0; i < oprsz >> esz; i++) {
        if (pred_active(pg, esz, i)) {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    intptr_t length = 0;
    if (first >= 0) {
        length = (last - first + 1) << esz;
        std::memcpy(d, a.bytes + (first << esz), length);
    }
    std::memcpy(static_cast<char*>(d) + length, b.bytes, oprsz - length);
}

// Predicate permutes, on the predicate size of the PredDesc; the data's bit 0 is the second (odd, high) form.

/// ZIP, UZP and TRN of predicate elements of 2^esz bits.
template <SvePermute Kind>
void sve_permute_p(void* d, const void* n, const void* m, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    const unsigned esize = 1u << pred_desc_esz(pred_desc);
    const intptr_t count = bits / esize;
    const int odd = pred_desc_data(pred_desc) & 1;
    uint64_t a[SVE_PRED_MAX_WORDS], b[SVE_PRED_MAX_WORDS];
    std::memcpy(a, n, sizeof(a));
    std::memcpy(b, m, sizeof(b));
    const auto get = [&](const uint64_t* p, intptr_t e) { return p[e * esize / 64] >> (e * esize % 64) & 1; };
    SvePredResult out;
    for (intptr_t i = 0; i < count; i++) {
        bool value = false;
        switch (Kind) {
        case SvePermute::Zip: value = get(i % 2 ? b : a, odd * count / 2 + i / 2); break;
        case SvePermute::Uzp: {
            const intptr_t j = 2 * i + odd;
            value = j < count ? get(a, j) : get(b, j - count);
            break;
        }
        case SvePermute::Trn: value = get(i % 2 ? b : a, (i & ~intptr_t{1}) + odd); break;
        }
        if (value) {
            out.set_bit(i * esize);
        }
    }
    out.store(d);
}

/// REV of predicate elements.
inline void sve_rev_p(void* d, const void* n, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    const unsigned esize = 1u << pred_desc_esz(pred_desc);
    const intptr_t count = bits / esize;
    SvePredResult out;
    for (intptr_t i = 0; i < count; i++) {
        const intptr_t j = (count - 1 - i) * esize;
        if (pred_word(n, j / 64) >> (j % 64) & 1) {
            out.set_bit(i * esize);
        }
    }
    out.store(d);
}

/// PUNPKLO and PUNPKHI: the byte predicate bits of the low or high half, spread to halfword elements.
inline void sve_punpk_p(void* d, const void* n, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    const intptr_t half = bits / 2;
    const intptr_t base = (pred_desc_data(pred_desc) & 1) ? half : 0;
    SvePredResult out;
    for (intptr_t i = 0; i < half; i++) {
        const intptr_t j = base + i;
        if (pred_word(n, j / 64) >> (j % 64) & 1) {
            out.set_bit(2 * i);
        }
    }
    out.store(d);
}

}  // namespace zova
