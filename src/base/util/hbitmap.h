// Hierarchical bitmaps: one bit per granule of 2^granularity items, under six levels of summary words,
// so that searching a sparse bitmap over a disk-sized range skips empty stretches 64 words at a time.
// The bitmap has no lock: callers serialise writers. Every limit below is an assertion.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zova {

struct Error;

inline constexpr unsigned HBITMAP_LEVELS = 7;
inline constexpr unsigned HBITMAP_LOG_MAX_SIZE = 41;

struct Hbitmap {
    /// Items covered, at most INT64_MAX.
    uint64_t orig_size = 0;
    /// Bits (granules): ceil(orig_size / 2^granularity), at most 2^41.
    uint64_t size = 0;
    /// Set bits in the bottom level.
    uint64_t count = 0;
    unsigned granularity = 0;
    /// Records which item ranges of this bitmap changed. Not owned; it must be detached before destruction.
    Hbitmap* meta = nullptr;
    /// Level 0 is the top and always one word, whose bit 63 is a sentinel that is always set. Bit j of word w
    /// at level L-1 is set exactly when word 64w + j of level L is non-zero. Level 6 has one bit per granule.
    std::array<std::vector<uint64_t>, HBITMAP_LEVELS> levels;

    Hbitmap() = default;
    Hbitmap(const Hbitmap&) = delete;
    Hbitmap& operator=(const Hbitmap&) = delete;
    ~Hbitmap();
};

/// Walks the set granules. It holds no reference and must not outlive the bitmap or span a truncate; words
/// are re-read at each step, so bits cleared between steps are not reported once their word is reached.
struct HbitmapIter {
    const Hbitmap* hb = nullptr;
    unsigned granularity = 0;
    /// Index of the current bottom-level word.
    uint64_t pos = 0;
    /// For each level, the bits of the current word not yet visited.
    std::array<uint64_t, HBITMAP_LEVELS> cur{};
};

std::unique_ptr<Hbitmap> hbitmap_alloc(uint64_t size, unsigned granularity);
/// Resizes to `size` items; shrinking clears what lies past the new end.
void hbitmap_truncate(Hbitmap* hb, uint64_t size);
/// result = a | b. All three cover the same items; result may be a or b.
void hbitmap_merge(const Hbitmap* a, const Hbitmap* b, Hbitmap* result);

bool hbitmap_get(const Hbitmap* hb, uint64_t item);
void hbitmap_set(Hbitmap* hb, uint64_t start, uint64_t count);
/// `start` is granule-aligned, and so is `count` unless the range ends at orig_size.
void hbitmap_reset(Hbitmap* hb, uint64_t start, uint64_t count);
void hbitmap_clear_all(Hbitmap* hb);

bool hbitmap_is_empty(const Hbitmap* hb);
unsigned hbitmap_granularity_of(const Hbitmap* hb);
/// Items under the set bits: count · 2^granularity.
uint64_t hbitmap_size_in_items(const Hbitmap* hb);
/// Set bits between two bit positions, both included.
uint64_t hbitmap_count_between(const Hbitmap* hb, uint64_t first, uint64_t last);

// Searches within [start, start + count); -1 when there is none.
int64_t hbitmap_next_dirty(const Hbitmap* hb, int64_t start, int64_t count);
int64_t hbitmap_next_zero(const Hbitmap* hb, int64_t start, int64_t count);
/// The first dirty run within [start, end), at most `max_dirty_count` items long.
bool hbitmap_next_dirty_area(const Hbitmap* hb, int64_t start, int64_t end, int64_t max_dirty_count,
                             int64_t* dirty_start, int64_t* dirty_count);
/// The state of item `start`, and in `pnum` the length of the run from it with that state, within `count`.
bool hbitmap_status(const Hbitmap* hb, int64_t start, int64_t count, int64_t* pnum);

void hbitmap_iter_init(HbitmapIter* hbi, const Hbitmap* hb, uint64_t first);
/// The first item of the next set granule, or -1 at the end.
int64_t hbitmap_iter_step(HbitmapIter* hbi);
/// Moves to the next non-zero bottom word and returns it, or 0 at the end.
uint64_t hbitmap_iter_skip_words(HbitmapIter* hbi);

// The serialized form is the bottom level's words, little-endian, in order. A range starts at a multiple of
// the unit (64 granules) and covers whole units unless it reaches the last bit. `finish` rebuilds the upper
// levels and the count; a run of calls may leave that to its last one.
bool hbitmap_serializable_check(const Hbitmap* hb);
uint64_t hbitmap_serialization_unit(const Hbitmap* hb);
uint64_t hbitmap_serialized_size(const Hbitmap* hb, uint64_t start, uint64_t count);
void hbitmap_serialize_range(const Hbitmap* hb, std::span<uint8_t> buffer, uint64_t start, uint64_t count);
void hbitmap_deserialize_range(Hbitmap* hb, std::span<const uint8_t> buffer, uint64_t start, uint64_t count,
                               bool finish);
void hbitmap_deserialize_zero_range(Hbitmap* hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_one_range(Hbitmap* hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_rebuild_upper_levels(Hbitmap* hb);

/// The hexadecimal SHA-256 of the bottom level's words in memory order.
std::optional<std::string> hbitmap_bottom_digest(const Hbitmap* hb, Error** errp);

}  // namespace zova
