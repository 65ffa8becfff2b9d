// The type-length-value messages in the rocker's descriptor buffers: an 8-byte header (type, length with the
// header, reserved) and the payload, each padded to a multiple of 8. Values are little-endian; a payload shorter
// than its value reads as zero-extended, so a short TLV never makes a reader pass the bytes it was given.

#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/util/byte_order.h"

namespace zova {

inline constexpr size_t ROCKER_TLV_HDRLEN = 8;

inline constexpr size_t rocker_tlv_align(size_t length) { return (length + 7) & ~size_t{7}; }
inline constexpr size_t rocker_tlv_total_size(size_t payload) { return rocker_tlv_align(ROCKER_TLV_HDRLEN + payload); }

/// One parsed TLV: its payload. An empty `data` with `present` false is an absent type.
struct RockerTlv {
    std::span<const uint8_t> data;
    bool present = false;
    uint16_t length = 0;  ///< With the header.
};

/// The TLVs of a sequence by type, 1 to Max; the last of a type wins and other types are skipped.
template <size_t Max>
struct RockerTlvs {
    std::array<RockerTlv, Max + 1> at{};
    const RockerTlv& operator[](size_t type) const { return at[type]; }
    bool has(size_t type) const { return at[type].present; }
};

template <size_t Max>
RockerTlvs<Max> rocker_tlv_parse(std::span<const uint8_t> buf) {
    RockerTlvs<Max> tlvs;
    while (buf.size() >= ROCKER_TLV_HDRLEN) {
        const uint32_t type = load_le<uint32_t>(buf.data());
        const uint16_t length = load_le<uint16_t>(buf.data() + 4);
        if (length < ROCKER_TLV_HDRLEN || length > buf.size()) {
            break;
        }
        if (type >= 1 && type <= Max) {
            tlvs.at[type] = {buf.subspan(ROCKER_TLV_HDRLEN, length - ROCKER_TLV_HDRLEN), true, length};
        }
        buf = buf.subspan(std::min(buf.size(), rocker_tlv_align(length)));
    }
    return tlvs;
}

template <class T>
T rocker_tlv_get(const RockerTlv& tlv) {
    uint8_t bytes[sizeof(T)] = {};
    memcpy(bytes, tlv.data.data(), std::min(tlv.data.size(), sizeof bytes));
    return load_le<T>(bytes);
}

inline uint8_t rocker_tlv_get_u8(const RockerTlv& tlv) { return rocker_tlv_get<uint8_t>(tlv); }
inline uint16_t rocker_tlv_get_le16(const RockerTlv& tlv) { return rocker_tlv_get<uint16_t>(tlv); }
inline uint32_t rocker_tlv_get_le32(const RockerTlv& tlv) { return rocker_tlv_get<uint32_t>(tlv); }
inline uint64_t rocker_tlv_get_le64(const RockerTlv& tlv) { return rocker_tlv_get<uint64_t>(tlv); }

/// Copies a field in network order byte for byte, zero-filled where the payload is short.
inline void rocker_tlv_copy(const RockerTlv& tlv, void* out, size_t size) {
    memset(out, 0, size);
    memcpy(out, tlv.data.data(), std::min(tlv.data.size(), size));
}

/// Two bytes in network order, as they stand in the payload.
inline uint16_t rocker_tlv_get_be16_raw(const RockerTlv& tlv) {
    uint16_t raw = 0;
    rocker_tlv_copy(tlv, &raw, sizeof raw);
    return raw;
}

/// Writes TLVs into a buffer of fixed size, zero-filling the padding.
class RockerTlvWriter {
public:
    explicit RockerTlvWriter(std::span<uint8_t> buf) : buf_(buf) {}

    void put(uint32_t type, const void* data, size_t size) {
        const size_t total = rocker_tlv_total_size(size);
        if (pos_ + total > buf_.size()) {
            overflow_ = true;
            return;
        }
        uint8_t* p = buf_.data() + pos_;
        memset(p, 0, total);
        store_le<uint32_t>(p, type);
        store_le<uint16_t>(p + 4, uint16_t(ROCKER_TLV_HDRLEN + size));
        memcpy(p + ROCKER_TLV_HDRLEN, data, size);
        pos_ += total;
    }
    template <class T>
    void put_le(uint32_t type, T value) {
        uint8_t bytes[sizeof(T)];
        store_le<T>(bytes, value);
        put(type, bytes, sizeof bytes);
    }
    /// A nest: its header now, its length once it is closed.
    size_t nest_start(uint32_t type) {
        const size_t start = pos_;
        if (pos_ + ROCKER_TLV_HDRLEN > buf_.size()) {
            overflow_ = true;
            return start;
        }
        memset(buf_.data() + pos_, 0, ROCKER_TLV_HDRLEN);
        store_le<uint32_t>(buf_.data() + pos_, type);
        pos_ += ROCKER_TLV_HDRLEN;
        return start;
    }
    void nest_end(size_t start) {
        if (!overflow_) {
            store_le<uint16_t>(buf_.data() + start + 4, uint16_t(pos_ - start));
        }
    }
    size_t size() const { return pos_; }
    bool overflow() const { return overflow_; }

private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

}  // namespace zova
