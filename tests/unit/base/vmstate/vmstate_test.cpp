// Saved state: the bytes that descriptions give, and the streams that loading refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/fifo8.h"
#include "base/vmstate/vmstate.h"
#include "base/zobject/json_writer.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using testing::ElementsAreArray;

// These tests save records through their descriptions into bytes in memory, compare those with
// byte lists written by hand, and load the lists back. save_record and load_record wrap
// saved_bytes and load_bytes, so a load's result is its own error or, if it returned 0, the error
// left on the stream. Each description refers to a field table declared before it, and the order
// of that table is the order of the bytes. Records are built inside each test, so the tests share
// constant data only. The last two tests work on the stream itself: its buffering, its first error
// and its shutdown.
template <class T>
Bytes save_record(const VMStateDescription& vmsd, T& record, int* result = nullptr, JsonWriter* json = nullptr) {
    return saved_bytes([&](ZOVAFile* f) {
        const int saved = vmstate_save_state_current(f, &vmsd, &record, json);
        if (result) {
            *result = saved;
        }
    });
}

/// In a stream a record is always followed by something, here the byte that ends a stream.
template <class T>
int load_record(const VMStateDescription& vmsd, T& record, Bytes bytes, int version = -1, bool end = true) {
    // A load that looks past the last field for a subsection would otherwise meet the end of the
    // data, and load_bytes would report that stream error even though the load returned 0.
    if (end) {
        bytes.push_back(0);
    }
    return load_bytes(std::move(bytes), [&](ZOVAFile* f) {
        // A negative version stands for the description's own. Any other is passed on unchanged,
        // also one outside the range that the description accepts.
        return vmstate_load_state(f, &vmsd, &record, version < 0 ? vmsd.version_id : version);
    });
}

// The two bytes of On differ, so a swapped order or a field saved with the wrong width shows in
// the comparison.
enum class Mode : uint16_t { Off, On = 0x1234 };

// The defaults are the values spelled out in scalar_bytes_v3, so changing one means changing its
// bytes there too.
struct Scalars {
    uint8_t u8 = 0x81;
    bool flag = true;
    Mode mode = Mode::On;
    int16_t s16 = -2;
    uint32_t pair[2] = {0x01020304, 0x05060708};
    int64_t s64 = -1;
    double real = 1.0;
    uint8_t later = 0x77;
};

// The entry for unused bytes has no member behind it and still takes three bytes in the stream.
// The member added in version 3 comes last, so cutting one byte off the full record gives a
// version 2 record.
constexpr VMStateField scalar_fields[] = {
    VMSTATE(Scalars, u8),   VMSTATE(Scalars, flag), VMSTATE(Scalars, mode),
    VMSTATE(Scalars, s16),  VMSTATE(Scalars, pair), VMSTATE(Scalars, s64),
    VMSTATE(Scalars, real), VMSTATE_UNUSED(3),      VMSTATE(Scalars, later).since(3),
};
// Versions 2 and 3 load with this description; 1 and 4 fall just outside its range.
constexpr VMStateDescription scalar_vmstate{
    .name = "scalars", .version_id = 3, .minimum_version_id = 2, .fields = scalar_fields};

// The record takes 34 bytes. Signed numbers are in two's complement, so -2 becomes ff fe, and the
// double is its IEEE 754 pattern, which for 1.0 is 3f f0 followed by zeros.
const Bytes scalar_bytes_v3 = {
    0x81,                                            // u8
    0x01,                                            // flag
    0x12, 0x34,                                      // mode, as its underlying type
    0xff, 0xfe,                                      // s16
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // pair
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // s64
    0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // real
    0x00, 0x00, 0x00,                                // unused
    0x77,                                            // later, from version 3
};

TEST(VMStateTest, NumbersHaveTheirWidthsInBigEndianOrder) {
    Scalars record;
    EXPECT_EQ(save_record(scalar_vmstate, record), scalar_bytes_v3);

    // Each member starts at a value other than the expected one, so a check below can't pass on a
    // default that the load never touched.
    Scalars loaded{.u8 = 0, .flag = false, .mode = Mode::Off, .s16 = 0, .pair = {}, .s64 = 0, .real = 0, .later = 0};
    Bytes bytes = scalar_bytes_v3;
    bytes[1] = 0x02;  // Any byte but 0 loads as true.
    ASSERT_EQ(load_record(scalar_vmstate, loaded, bytes), 0);
    EXPECT_EQ(loaded.u8, 0x81);
    EXPECT_TRUE(loaded.flag);
    EXPECT_EQ(loaded.mode, Mode::On);
    EXPECT_EQ(loaded.s16, -2);
    EXPECT_EQ(loaded.pair[1], 0x05060708u);
    EXPECT_EQ(loaded.s64, -1);
    EXPECT_EQ(loaded.real, 1.0);
    EXPECT_EQ(loaded.later, 0x77);
}

TEST(VMStateTest, FieldsOfLaterVersionsAreAbsentFromOlderStreams) {
    // The value 0x55 is neither the member's default nor the byte in the version 3 list, so
    // finding it after the load shows that the member was left alone.
    Scalars record{.later = 0x55};
    Bytes older(scalar_bytes_v3.begin(), scalar_bytes_v3.end() - 1);
    ASSERT_EQ(load_record(scalar_vmstate, record, older, 2), 0);
    EXPECT_EQ(record.later, 0x55);

    // The save at version 2 leaves the member out as well, and gives the same 33 bytes that were
    // just loaded.
    const Bytes saved =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_v(f, &scalar_vmstate, &record, nullptr, 2); });
    EXPECT_EQ(saved, older);

    EXPECT_EQ(load_record(scalar_vmstate, record, scalar_bytes_v3, 4), -EINVAL);
    EXPECT_EQ(load_record(scalar_vmstate, record, scalar_bytes_v3, 1), -EINVAL);
}

TEST(VMStateTest, TruncatedStreamIsRefused) {
    // Length 1 stops after the first member, 10 falls between the two elements of pair, and 33
    // lacks just the last byte. The end byte must stay off here: added to the 33 bytes, it would
    // pass for the missing member and the load would succeed.
    for (size_t length : {size_t(0), size_t(1), size_t(10), scalar_bytes_v3.size() - 1}) {
        Scalars record;
        const Bytes truncated(scalar_bytes_v3.begin(), scalar_bytes_v3.begin() + length);
        EXPECT_EQ(load_record(scalar_vmstate, record, truncated, -1, false), -EIO) << length;
    }
}

// Three counts go with three kinds of storage: a fixed array of four words, a vector that grows up
// to a limit given in the table, and a bitmap with room for 128 bits.
struct Fifo {
    uint8_t count = 0;
    uint16_t words[4] = {};
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    uint64_t bitmap[2] = {};
};

// Each count stands before the data that it measures, because a load has to know the count when it
// reaches the data. With the order reversed it would use whatever the record held before.
constexpr VMStateField fifo_fields[] = {
    VMSTATE(Fifo, count),  VMSTATE_VARRAY(Fifo, words, count),
    VMSTATE(Fifo, length), VMSTATE_VBUFFER_ALLOC(Fifo, bytes, length, 16),
    VMSTATE(Fifo, bits),   VMSTATE_BITMAP(Fifo, bitmap, bits),
};
constexpr VMStateDescription fifo_vmstate{.name = "fifo", .version_id = 1, .fields = fifo_fields};

TEST(VMStateTest, VariableLengthsTravelAsTheirCountSays) {
    // The third word lies beyond the count of 2, so it must not be written. The 65 bits need a
    // second 64-bit word for the last one, so both words travel whole.
    Fifo record{.count = 2,
                .words = {0xa1a2, 0xb1b2, 0xc1c2},
                .length = 3,
                .bytes = {7, 8, 9},
                .bits = 65,
                .bitmap = {0x1122334455667788, 1}};
    const Bytes expected = {
        0x02, 0xa1, 0xa2, 0xb1, 0xb2,                    // count, words[0..1]
        0x00, 0x00, 0x00, 0x03, 0x07, 0x08, 0x09,        // length, bytes
        0x00, 0x00, 0x00, 0x41,                          // bits
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // the first word
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // and the second
    };
    EXPECT_EQ(save_record(fifo_vmstate, record), expected);

    Fifo loaded;
    ASSERT_EQ(load_record(fifo_vmstate, loaded, expected), 0);
    EXPECT_EQ(loaded.count, 2);
    EXPECT_EQ(loaded.words[1], 0xb1b2);
    // The sender's third word was 0xc1c2; the zero shows that nothing beyond the count arrived.
    EXPECT_EQ(loaded.words[2], 0);
    EXPECT_THAT(loaded.bytes, ElementsAre(7, 8, 9));
    EXPECT_EQ(loaded.bitmap[0], 0x1122334455667788u);
    EXPECT_EQ(loaded.bitmap[1], 1u);

    // With all counts at zero only the counts are written: one byte, then four for length and four
    // for bits.
    Fifo empty;
    EXPECT_EQ(save_record(fifo_vmstate, empty), Bytes(9, 0));
}

TEST(VMStateTest, CountsBeyondCapacityAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Each count goes just past its room, or far past it: 5 words against 4, 0x11 or 17 bytes
    // against 16, and 0x81 or 129 bits against 128. The five words are all present, so it is the
    // count that is refused and not a lack of data.
    const Case cases[] = {
        {"five words in room for four", {0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a buffer above its limit", {0x00, 0x00, 0x00, 0x00, 0x11}},
        {"a buffer of 4 GiB", {0x00, 0xff, 0xff, 0xff, 0xff}},
        {"a bitmap of 129 bits in two words", {0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x81}},
    };
    for (const Case& c : cases) {
        Fifo record;
        EXPECT_EQ(load_record(fifo_vmstate, record, c.bytes), -EINVAL) << c.what;
        // The vector must not have been sized by the refused length, which in one case is close to
        // 4 GiB.
        EXPECT_LE(record.bytes.size(), 16u) << c.what;
    }

    // Saving checks the count too, since 9 words would be read from an array of 4. The bytes are
    // ignored here and only the result of the save matters.
    Fifo corrupt{.count = 9};
    int result = 0;
    save_record(fifo_vmstate, corrupt, &result);
    EXPECT_EQ(result, -EINVAL);
}

struct Settings {
    uint32_t lines = 0x10;
    int32_t level = 5;
};

// Both fields are checked against what the record already holds: lines must equal it, and level
// may not exceed it. The value in place before the load is therefore the limit.
constexpr VMStateField settings_fields[] = {
    VMSTATE_EQUAL(Settings, lines).hint("lines must match"),
    VMSTATE_AT_MOST(Settings, level),
};
constexpr VMStateDescription settings_vmstate{.name = "settings", .version_id = 1, .fields = settings_fields};

TEST(VMStateTest, EqualAndAtMostCheckWhatTheyLoad) {
    Settings record;
    EXPECT_EQ(save_record(settings_vmstate, record), Bytes({0, 0, 0, 0x10, 0, 0, 0, 5}));

    // With a local level of 5, the levels 0 and 5 load and 6 doesn't. The level -1 is below the
    // limit and still refused, so the accepted range begins at zero. The third case fails on lines
    // although its level would fit.
    const struct {
        uint32_t lines;
        int32_t level;
        int result;
    } cases[] = {{0x10, 0, 0}, {0x10, 5, 0}, {0x11, 3, -EINVAL}, {0x10, -1, -EINVAL}, {0x10, 6, -EINVAL}};
    for (const auto& c : cases) {
        Settings loaded;
        Bytes bytes(8);
        store_be<uint32_t>(bytes.data(), c.lines);
        store_be<uint32_t>(bytes.data() + 4, uint32_t(c.level));
        EXPECT_EQ(load_record(settings_vmstate, loaded, bytes), c.result) << c.lines << " " << c.level;
        EXPECT_EQ(loaded.lines, 0x10u);
        // A refused load leaves the local level at 5, also where lines was refused first and the
        // stream's level was 3.
        EXPECT_EQ(loaded.level, c.result == 0 ? c.level : 5);
    }
}

struct Leaf {
    uint16_t value = 0;
};
constexpr VMStateField leaf_fields[] = {VMSTATE(Leaf, value)};
constexpr VMStateDescription leaf_vmstate{.name = "leaf", .version_id = 1, .fields = leaf_fields};

// The slots are a fixed array of owning pointers that may be null, while the queue and the map
// hold as many leaves as the stream brings.
struct Tree {
    std::unique_ptr<Leaf> slots[2];
    std::list<Leaf> queue;
    std::map<uint32_t, Leaf> map;
};

constexpr VMStateField tree_fields[] = {
    VMSTATE_STRUCT(Tree, slots, leaf_vmstate),
    VMSTATE_QUEUE(Tree, queue, leaf_vmstate).since(1),
    VMSTATE_MAP(Tree, map, leaf_vmstate).since(1),
};
constexpr VMStateDescription tree_vmstate{.name = "tree", .version_id = 1, .fields = tree_fields};

TEST(VMStateTest, PointersQueuesAndMaps) {
    Tree record;
    record.slots[1] = std::make_unique<Leaf>(Leaf{0x0102});
    record.queue = {{3}, {4}};
    record.map = {{9, {5}}};
    // A null slot is one marker byte. In the queue each element follows a 1, and a 0 ends the
    // list. The map begins with its number of nodes in four bytes, then each node is a 1, the key
    // in eight bytes and the leaf, with a 0 at the end. The 32-bit key 9 is thus widened to 64
    // bits.
    const Bytes expected = {
        VMS_NULLPTR_MARKER,
        0x01,
        0x02,  // slots
        1,
        0x00,
        0x03,
        1,
        0x00,
        0x04,
        0,  // queue
        0,
        0,
        0,
        1,
        1,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        9,
        0x00,
        0x05,
        0,  // map
    };
    EXPECT_EQ(save_record(tree_vmstate, record), expected);

    Tree loaded;
    // The second slot needs a leaf before the load, which puts the value into it; the first stays
    // null to match the marker.
    loaded.slots[1] = std::make_unique<Leaf>();
    ASSERT_EQ(load_record(tree_vmstate, loaded, expected), 0);
    EXPECT_EQ(loaded.slots[0], nullptr);
    EXPECT_EQ(loaded.slots[1]->value, 0x0102);
    ASSERT_EQ(loaded.queue.size(), 2u);
    EXPECT_EQ(loaded.queue.back().value, 4);
    ASSERT_EQ(loaded.map.count(9), 1u);
    EXPECT_EQ(loaded.map[9].value, 5);

    Bytes not_null = expected;
    // Where the local slot is null, the stream must hold the marker, and any other byte is
    // refused.
    not_null[0] = 0x31;
    Tree refused;
    EXPECT_EQ(load_record(tree_vmstate, refused, not_null), -EINVAL);

    // The node count must match the nodes that follow.
    for (uint8_t count : {0, 2}) {
        // Byte 13 is the lowest byte of the map's node count. One node follows, so both 0 and 2
        // contradict it.
        Bytes inconsistent = expected;
        inconsistent[13] = count;
        Tree other;
        // With the slot filled, the load gets past the slots and the refusal comes from the map.
        other.slots[1] = std::make_unique<Leaf>();
        EXPECT_EQ(load_record(tree_vmstate, other, inconsistent), -EINVAL) << int(count);
    }
}

struct Device {
    uint8_t base = 1;
    uint8_t extra = 2;
    bool extra_needed = true;
};

// The flag itself is never sent. It decides on the saving side alone whether the subsection is
// written.
bool extra_is_needed(Device* s) { return s->extra_needed; }

constexpr VMStateField extra_fields[] = {VMSTATE(Device, extra)};
// The name begins with that of the parent and a slash. Loading uses this prefix to tell a
// subsection of this record from one that belongs to another.
constexpr VMStateDescription extra_vmstate{
    .name = "dev/extra", .version_id = 3, .needed = hook<extra_is_needed>, .fields = extra_fields};
constexpr const VMStateDescription* device_subsections[] = {&extra_vmstate};
constexpr VMStateField device_fields[] = {VMSTATE(Device, base)};
constexpr VMStateDescription device_vmstate{
    .name = "dev", .version_id = 1, .fields = device_fields, .subsections = device_subsections};
// This has the same name and fields as the description above but lists no subsections, so it
// stands for a receiver that doesn't know the extra one.
constexpr VMStateDescription bare_vmstate{.name = "dev", .version_id = 1, .fields = device_fields};

TEST(VMStateTest, SubsectionsAreWrittenWhenNeeded) {
    Device record;
    // After the base come the subsection's marker 5, the length 9 of its name, the name, the
    // version in four bytes and the extra member. The version thus occupies bytes 12 to 15.
    const Bytes with = {1, 5, 9, 'd', 'e', 'v', '/', 'e', 'x', 't', 'r', 'a', 0, 0, 0, 3, 2};
    EXPECT_EQ(save_record(device_vmstate, record), with);
    record.extra_needed = false;
    EXPECT_EQ(save_record(device_vmstate, record), Bytes{1});

    Device loaded{.base = 0, .extra = 0};
    Bytes newer = with;
    newer[15] = 0x03;
    newer[14] = 0x01;  // Version 259 is read as 3.
    ASSERT_EQ(load_record(device_vmstate, loaded, newer), 0);
    EXPECT_EQ(loaded.extra, 2);

    // The prefix says that the subsection belongs to this record, so it can't be left for someone
    // else, and not finding it is an error.
    EXPECT_EQ(load_record(bare_vmstate, loaded, with), -ENOENT);

    // A subsection of another record ends this one's, and stays in the stream.
    Bytes foreign = with;
    foreign[3] = 'x';
    // The stream has to be looked at after the load and before it is closed, which load_record
    // gives no chance to do.
    const int result = load_bytes(foreign, [&](ZOVAFile* f) {
        const int loaded_result = vmstate_load_state(f, &device_vmstate, &loaded, 1);
        // Reading the marker here shows that the load only looked ahead at the foreign subsection
        // and consumed none of it.
        EXPECT_EQ(zova_file_get_byte(f), 5);
        return loaded_result;
    });
    EXPECT_EQ(result, 0);
}

TEST(VMStateTest, DescriptionOfWhatWasWritten) {
    struct Words {
        uint32_t regs[4] = {};
        uint8_t x = 0;
        uint8_t y = 0;
    };
    // The third field takes the name of the second, which makes two neighbours with one name. The
    // description must number them, or a reader couldn't tell them apart.
    static constexpr VMStateField fields[] = {VMSTATE(Words, regs), VMSTATE(Words, x), VMSTATE(Words, y).named("x")};
    static constexpr VMStateDescription vmsd{.name = "words", .version_id = 2, .fields = fields};
    Words record;
    std::unique_ptr<JsonWriter> json = json_writer_new(false);
    // The save adds its members to an object that is already open, so the caller opens and closes
    // it.
    json_writer_open_object(json.get(), nullptr);
    save_record(vmsd, record, nullptr, json.get());
    json_writer_close_object(json.get());
    EXPECT_EQ(json_writer_get(json.get()),
              R"({"vmsd_name": "words", "version": 2, "fields": [)"
              R"({"name": "regs", "array_len": 4, "type": "uint32", "size": 4}, )"
              R"({"name": "x[0]", "type": "uint8", "size": 1}, {"name": "x[1]", "type": "uint8", "size": 1}]})");
}

TEST(VMStateTest, FifoKeepsItsBytesAndChecksItsIndices) {
    Fifo8 fifo(4);
    fifo8_push_all(&fifo, std::array<uint8_t, 3>{1, 2, 3});
    fifo8_pop(&fifo);
    // The pop moves the head to 1 and leaves a count of 2, but the popped byte stays in the
    // storage. All four bytes travel, followed by head and count in four bytes each.
    const Bytes expected = {1, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(save_record(vmstate_fifo8, fifo), expected);

    Fifo8 loaded(4);
    ASSERT_EQ(load_record(vmstate_fifo8, loaded, expected), 0);
    EXPECT_EQ(fifo8_pop(&loaded), 2);

    Bytes bad_head = expected;
    // In a buffer of 4 the head may be 0 to 3, so 4 is the first bad one. The count may be 4, for
    // a full buffer, and 5 is the first bad one there.
    bad_head[7] = 4;
    EXPECT_EQ(load_record(vmstate_fifo8, loaded, bad_head), -EINVAL);
    Bytes bad_count = expected;
    bad_count[11] = 5;
    EXPECT_EQ(load_record(vmstate_fifo8, loaded, bad_count), -EINVAL);
}

TEST(VMStateTest, StreamKeepsTheFirstError) {
    auto channel = make_ref<MemoryChannel>();
    channel->fail_writes = true;
    ZOVAFile* f = zova_file_new_output(channel);
    // The number waits in the stream's buffer, so the flush is what meets the refusing channel and
    // sets the error.
    zova_file_put_be32(f, 1);
    zova_fflush(f);
    EXPECT_EQ(zova_file_last_error(f), -EIO);
    zova_file_set_error(f, -EINVAL);
    EXPECT_EQ(zova_file_last_error(f), -EIO);
    // A stream in error reports that its limit is reached.
    EXPECT_TRUE(zova_file_rate_limit(f));
    EXPECT_EQ(zova_fclose(f), -EIO);

    // Writes that fill the batch and the buffer arrive whole and in order.
    Bytes big(3 * IO_BUF_SIZE + 5);
    for (size_t i = 0; i < big.size(); ++i) {
        // Because 7 is odd, any 256 bytes in a row all differ, so a lost or shifted byte shows.
        big[i] = uint8_t(i * 7);
    }
    const Bytes kept(100, 0xee);
    const Bytes out = saved_bytes([&](ZOVAFile* out_file) {
        for (int i = 0; i < 70; ++i) {
            // The source alternates between two neighbouring bytes and a plain byte comes between
            // the calls, so pieces of both kinds must be kept in order. The source also outlives
            // the close in saved_bytes, so it remains valid however late the bytes are taken.
            zova_file_put_buffer_async(out_file, std::span(kept).subspan(i % 2, 1), false);
            zova_file_put_byte(out_file, uint8_t(i));
        }
        zova_file_put_buffer(out_file, big);
        zova_put_counted_string(out_file, "name");
    });
    // The 70 rounds give two bytes each, and the string gives a length byte and four letters.
    ASSERT_EQ(out.size(), 140 + big.size() + 5);
    EXPECT_EQ(out[139], 69);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + 140));
    const int result = load_bytes(out, [&](ZOVAFile* in) {
        zova_file_discard(in, 140);
        Bytes back(big.size());
        EXPECT_EQ(zova_file_get_buffer(in, back), big.size());
        EXPECT_EQ(back, big);
        EXPECT_EQ(zova_get_counted_string(in), "name");
        // Nothing is left by now, so the string is empty and the stream takes an error, which
        // load_bytes reports in place of the 0 returned below.
        EXPECT_EQ(zova_get_counted_string(in), "");
        return 0;
    });
    EXPECT_EQ(result, -EIO);  // Reading past the end.
}

TEST(VMStateTest, StreamThatEndsOrFailsSaysWhyAndReadsNoFurther) {
    enum class Shutdown { Never, BeforeReading, AfterReading };
    struct Case {
        const char* read_failure;
        Shutdown shutdown;
        const char* message;  ///< Of the stream's error.
    };
    // A shutdown gives its own reason, unless the stream had failed already: the first failure tells why.
    const Case cases[] = {
        {nullptr, Shutdown::Never, "Unexpected end-of-file before all data were read"},
        {"Unable to read from socket: Connection reset by peer", Shutdown::Never,
         "Unable to read from socket: Connection reset by peer"},
        {nullptr, Shutdown::BeforeReading, "Stream shut down by the test"},
        {"Unable to read from socket: Connection reset by peer", Shutdown::AfterReading,
         "Unable to read from socket: Connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto channel = make_ref<MemoryChannel>();
        channel->data = {0x12, 0x34};
        channel->read_failure = c.read_failure;
        ZOVAFile* f = zova_file_new_input(channel);
        if (c.shutdown == Shutdown::BeforeReading) {
            // The channel has no shutdown of its own, hence the result, yet the stream still
            // records the reason and stops reading.
            EXPECT_EQ(zova_file_shutdown(f, "Stream shut down by %s", "the test"), -ENOSYS);
        }
        // The channel holds two of the four bytes, and the missing ones count as zeros.
        EXPECT_EQ(zova_file_get_be32(f), c.shutdown == Shutdown::BeforeReading ? 0u : 0x12340000u);
        EXPECT_EQ(zova_file_last_error(f), -EIO);
        // The read above has already failed, so this second reason must not replace the first.
        if (c.shutdown == Shutdown::AfterReading) {
            EXPECT_EQ(zova_file_shutdown(f, "Stream shut down by %s", "the test"), -ENOSYS);
        }
        // The count is taken after the first failure, so the comparison below shows whether later
        // reads touched the channel.
        const size_t reads = channel->reads;
        // Whatever is read after the failure is zeros, and the channel, which may be gone, is left alone.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(zova_file_get_be64(f), 0u);
            uint8_t page[64];
            EXPECT_EQ(zova_file_get_buffer(f, page), 0u);
        }
        EXPECT_EQ(channel->reads, reads);
        LocalError err;
        EXPECT_EQ(zova_file_get_error_obj(f, err.out()), -EIO);
        EXPECT_EQ(std::string(err.message()), c.message);
        LocalError explained;
        zova_file_error_with_reason(f, explained.out(), "Can't read %s", "it");
        EXPECT_EQ(std::string(explained.message()), std::string("Can't read it: ") + c.message);
        EXPECT_EQ(zova_fclose(f), -EIO);
    }
    // A failure that came without words is told by its number.
    auto channel = make_ref<MemoryChannel>();
    ZOVAFile* f = zova_file_new_input(channel);
    // Only a number is set here, so the explanation falls back on the system's text for it.
    zova_file_set_error(f, -EINVAL);
    LocalError explained;
    zova_file_error_with_reason(f, explained.out(), "Can't read");
    EXPECT_EQ(std::string(explained.message()), "Can't read: Invalid argument");
    EXPECT_EQ(zova_fclose(f), -EINVAL);
}

}  // namespace
}  // namespace zova
