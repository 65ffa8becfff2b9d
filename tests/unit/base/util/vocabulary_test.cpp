// The small types that every component is written with.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <list>
#include <random>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "base/util/intrusive_list.h"
#include "base/util/ref.h"

namespace zova {
namespace {

// Holds the basic types to a simpler picture of the same thing: the intrusive list to a std::list,
// references to a deletion flag, hooks to a sum that comes out as 42, and wire records to their
// bytes. The link lives inside the node, so a node can be in one list at a time and the list
// stores no copies.
struct Node {
    ListLink link;
};

template <class Range>
std::list<Node*> collect(const Range& range) {
    std::list<Node*> nodes;
    for (Node* node : range) {
        nodes.push_back(node);
    }
    return nodes;
}

TEST(IntrusiveList, AgreesWithStdListUnderRandomEdits) {
    std::array<Node, 8> nodes;
    IntrusiveList<Node, &Node::link> list;
    std::list<Node*> model;
    // The fixed seed gives the same edits on every run, so a failure can be repeated.
    std::mt19937 random(1);

    for (int step = 0; step < 2000; ++step) {
        Node* node = &nodes[random() % nodes.size()];
        if (node->link.linked()) {
            list.remove(node);
            model.remove(node);
        } else {
            // The + 1 makes the end a possible position and keeps the modulus above zero while the
            // model is empty.
            auto position = std::next(model.begin(), random() % (model.size() + 1));
            // A null position means the end of the list.
            list.insert_before(position == model.end() ? nullptr : *position, node);
            model.insert(position, node);
        }
        // Moves the front node to the back by way of a second list. The node has to leave `list`
        // first, since its one link can't serve both.
        if (!model.empty()) {
            IntrusiveList<Node, &Node::link> first;
            first.push_back(list.pop_front());
            list.splice_back(first);
            model.splice(model.end(), model, model.begin());
        }
        ASSERT_EQ(collect(list), model);
        // The backward walk follows the other half of the links, which a forward walk wouldn't
        // show to be broken.
        ASSERT_EQ(collect(list.reversed()), std::list<Node*>(model.rbegin(), model.rend()));
    }
}

TEST(Ref, DeletesWithTheLastReference) {
    struct Counted : RefCounted<Counted> {
        explicit Counted(bool* deleted) : deleted(deleted) {}
        ~Counted() { *deleted = true; }
        bool* deleted;
    };
    bool deleted = false;
    Ref<Counted> first = make_ref<Counted>(&deleted);
    Ref<Counted> second = first;
    first = nullptr;
    EXPECT_FALSE(deleted);
    // A move hands the reference over without adding one. If it left a count behind, the reset
    // below wouldn't delete the object.
    Ref<Counted> third = std::move(second);
    third.reset();
    EXPECT_TRUE(deleted);
}

TEST(Hook, AdjustsTheBasePointer) {
    struct Padding {
        int unused = 0;
    };
    struct Base {
        int base = 1;
    };
    // `Padding` comes first, so `Base` doesn't start where `Derived` does. A slot that merely
    // reinterpreted its Base pointer would read `own` from the wrong place.
    struct Derived : Padding, Base {
        int add(int value) { return own + value; }
        int own = 40;
    };
    Derived derived;
    int (*slot)(Base*, int) = hook<&Derived::add>;
    EXPECT_EQ(slot(&derived, 2), 42);
}

struct HookPadding {
    int unused = 0;
};
struct HookBase {
    int base = 1;
};
struct HookRecord : HookPadding, HookBase {
    int own = 40;
};
int record_first(HookRecord* r, int value) { return r->own + value; }
int record_last(int value, HookRecord* r) { return r->own + value; }
int record_between(HookBase* passed, int value, const HookRecord* r, int more) {
    return passed->base + value + r->own + more;
}

TEST(Hook, FindsTheRecordWhereverTheSlotPassesIt) {
    HookRecord record;
    // A void pointer carries no type to adjust by, so it has to hold the address of the whole
    // record, not that of its `HookBase` part.
    void* opaque = &record;
    int (*first)(void*, int) = hook<record_first>;
    int (*first_as_base)(HookBase*, int) = hook<record_first>;
    int (*last)(int, void*) = hook<record_last>;
    int (*between)(HookBase*, int, void*, int) = hook<record_between>;
    EXPECT_EQ(first(opaque, 2), 42);
    EXPECT_EQ(first_as_base(&record, 2), 42);
    EXPECT_EQ(last(2, opaque), 42);
    // The record is taken from the void argument, and the `HookBase` pointer is passed through as
    // it is: 1 + 0 + 40 + 1 = 42.
    EXPECT_EQ(between(&record, 0, opaque, 1), 42);
    // One function fitted to one slot is one pointer, so a slot can be removed by the pointer it was given.
    EXPECT_EQ(last, static_cast<int (*)(int, void*)>(hook<record_last>));
}

TEST(ByteOrder, RecordsHaveTheirWireLayout) {
    struct Header {
        uint8_t kind;
        be32 big;
        le16 little;
    };
    using Bytes = std::array<uint8_t, 7>;
    // std::bit_cast compiles only for equal sizes, so padding between the fields would already
    // fail here: 1 + 4 + 2 = 7.
    EXPECT_EQ(std::bit_cast<Bytes>(Header{1, 0x02030405, 0x0706}), (Bytes{1, 2, 3, 4, 5, 6, 7}));
}

// The value is cut to the field's width: 5 is 101 in binary, its low two bits are 01, and bits 4
// and 5 of 0xff become 0xdf.
static_assert(BitField{4, 2}.with(0xffu, 5) == 0xdf);
// A shift by 64 is undefined for a 64-bit value and would not compile in a constant expression, so
// the full width has to work without one.
static_assert(BitField{0, 64}.get(~uint64_t{0}) == ~uint64_t{0});
static_assert(BitField{60, 4}.get_signed(uint64_t{0xe} << 60) == -2);

}  // namespace
}  // namespace zova
