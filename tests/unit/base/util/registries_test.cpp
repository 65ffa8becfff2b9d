// Transactions, the yank registry and growable buffers.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/util/buffer.h"
#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/transaction.h"
#include "base/util/yank.h"
#include "schema/yank.h"

namespace zova {
namespace {

// Checks transactions, the yank registry, callback equality and growable buffers. The transaction
// and yank callbacks append to this one list, so its order shows which ran and when. It is shared
// by those tests and has to be empty before an action whose trace is compared.
std::vector<std::string> happened;

struct Step {
    std::string name;
};

// opaque must be a Step, which is what the tests hand to tran_add() along with these operations.
void record(void* opaque, const char* what) { happened.push_back(static_cast<Step*>(opaque)->name + " " + what); }

constexpr TranActionOps FULL{
    .abort = [](void* o) { record(o, "abort"); },
    .commit = [](void* o) { record(o, "commit"); },
    .clean = [](void* o) { record(o, "clean"); },
};
// abort and commit stay null, so such a step takes part only in the cleaning.
constexpr TranActionOps CLEAN_ONLY{.clean = [](void* o) { record(o, "clean"); }};

TEST(Transaction, StepsRunNewestFirstAndAreAllCleaned) {
    Step a{"A"}, b{"B"}, c{"C"};
    Tran tran;
    tran_add(&tran, &FULL, &a);
    tran_add(&tran, &CLEAN_ONLY, &c);
    tran_add(&tran, &FULL, &b);
    happened.clear();
    tran_abort(&tran);
    // The steps were added as A, C, B and run backwards. All aborts come before the first clean,
    // and C, which has no abort, appears only in the second round.
    EXPECT_EQ(happened, (std::vector<std::string>{"B abort", "A abort", "B clean", "C clean", "A clean"}));

    // The same transaction is used again. Had the abort left its steps in place, C would be
    // cleaned once more below.
    tran_add(&tran, &FULL, &a);
    tran_add(&tran, &FULL, &b);
    happened.clear();
    tran_commit(&tran);
    EXPECT_EQ(happened, (std::vector<std::string>{"B commit", "A commit", "B clean", "A clean"}));
}

YankInstance chardev(const char* id) {
    return {.type = YANK_INSTANCE_TYPE_CHARDEV, .u = YankInstanceChardev{.id = id}};
}
YankInstance block_node(const char* name) {
    return {.type = YANK_INSTANCE_TYPE_BLOCK_NODE, .u = YankInstanceBlockNode{.node_name = name}};
}

// Takes over the error: the text is copied before the error is destroyed, and a null error gives
// an empty string. Callers reset their own pointer with std::exchange, so that it does not dangle
// and the next call starts with null.
std::string error_text(Error* err) {
    std::string text = err ? err->message : "";
    error_destroy(err);
    return text;
}

TEST(Yank, InstancesAreUniqueAndYankedTogetherOrNotAtAll) {
    Step s0{"c0 first"}, s1{"c0 second"};
    Error* err = nullptr;
    // Those that the process had already, of chardevs and nodes that its other cases made, are listed first.
    const size_t before = zmp_query_yank(&err).size();
    ASSERT_TRUE(yank_register_instance(chardev("c0"), &err));
    EXPECT_FALSE(yank_register_instance(chardev("c0"), &err));
    EXPECT_EQ(error_text(std::exchange(err, nullptr)), "duplicate yank instance");
    // An instance is identified by its type and name together, so a block node may be called c0
    // next to the chardev c0.
    ASSERT_TRUE(yank_register_instance(block_node("c0"), &err));
    ASSERT_TRUE(yank_register_instance({.type = YANK_INSTANCE_TYPE_MIGRATION}, &err));

    // The lambda becomes a plain function pointer with a name, so that the same pointer can be
    // given again when unregistering.
    void (*const yank)(Step*) = [](Step* s) { happened.push_back(s->name); };
    yank_register_function(chardev("c0"), {yank, &s0});
    yank_register_function(chardev("c0"), {yank, &s1});

    // One unknown instance, and nothing is cut.
    happened.clear();
    // c0 is known and comes first, so the empty list shows that all the names are looked up before
    // any function runs.
    zmp_yank({chardev("c0"), chardev("c1")}, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_class_of(err), ErrorClass::DeviceNotFound);
    EXPECT_EQ(error_text(std::exchange(err, nullptr)), "Instance not found");
    EXPECT_TRUE(happened.empty());

    // The block node has no functions and adds nothing. Those of the chardev run newest first.
    zmp_yank({block_node("c0"), chardev("c0")}, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(happened, (std::vector<std::string>{"c0 second", "c0 first"}));

    std::vector<YankInstance> listed = zmp_query_yank(&err);
    ASSERT_EQ(listed.size(), before + 3);
    // New instances are listed after the older ones, so dropping the first `before` entries leaves
    // the three made here.
    listed.erase(listed.begin(), listed.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(listed[0].type, YANK_INSTANCE_TYPE_CHARDEV);
    EXPECT_EQ(listed[1].type, YANK_INSTANCE_TYPE_BLOCK_NODE);
    EXPECT_EQ(listed[2].type, YANK_INSTANCE_TYPE_MIGRATION);

    // Only the callback made alike goes: the other one on the same function stays.
    yank_unregister_function(chardev("c0"), {yank, &s0});
    happened.clear();
    zmp_yank({chardev("c0")}, &err);
    EXPECT_EQ(happened, (std::vector<std::string>{"c0 second"}));
    // The function goes before its instance, so the instance has none left when it is
    // unregistered.
    yank_unregister_function(chardev("c0"), {yank, &s1});
    yank_unregister_instance(chardev("c0"));
    EXPECT_EQ(zmp_query_yank(&err).size(), before + 2);
    // The instances are the process's: a later case, or this one run again, registers them anew.
    yank_unregister_instance(block_node("c0"));
    yank_unregister_instance({.type = YANK_INSTANCE_TYPE_MIGRATION});
}

void note(Step* s) { happened.push_back(s->name); }
// Has the same signature as note(), so two callbacks can differ in nothing but their function.
void note_twice(Step* s) { happened.insert(happened.end(), 2, s->name); }

TEST(Callback, EqualWhenMadeFromOneFunctionAndOneArgument) {
    Step a{"a"}, b{"b"};
    using Call = Callback<void()>;
    const Call call{note, &a};
    EXPECT_TRUE(call == Call(note, &a));
    // A copy equals its source, so equality rests on the function and argument held and not on the
    // object's identity.
    EXPECT_TRUE(Call(call) == call);
    EXPECT_FALSE(call == Call(note, &b));
    EXPECT_FALSE(call == Call(note_twice, &a));
    EXPECT_FALSE(call == Call());
    EXPECT_TRUE(Call() == Call(nullptr));
}

TEST(Buffer, GrowsToPowersOfTwoAndRefitsAfterConsuming) {
    Buffer buffer;
    buffer_setup(&buffer, "test %d", 1);
    EXPECT_EQ(buffer.name, "test 1");
    const std::string text(10, 'x');
    buffer_ensure_room(&buffer, 10);
    // Ten bytes already get the smallest capacity seen here, 4096. Room for 5000 more makes 10 +
    // 5000 = 5010, and the next power of two is 8192.
    EXPECT_EQ(buffer.capacity, 4096u);
    buffer_append_bytes(&buffer, text.data(), text.size());
    buffer_ensure_room(&buffer, 5000);
    EXPECT_EQ(buffer.capacity, 8192u);
    const std::string more(5000, 'y');
    buffer_append_bytes(&buffer, more.data(), more.size());
    // Of the 5010 bytes the ten x and 4990 of the y go. The ten left move to the front, and the
    // capacity falls back to 4096.
    buffer_consume_front(&buffer, 5000);
    EXPECT_EQ(buffer.offset, 10u);
    EXPECT_EQ(buffer.capacity, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.buffer), 10), "yyyyyyyyyy");
}

TEST(Buffer, MovesHandOverOrAppend) {
    Buffer from, to;
    buffer_ensure_room(&from, 3);
    buffer_append_bytes(&from, "abc", 3);
    const uint8_t* storage = from.buffer;
    // The target is empty, so it takes over the storage itself, as the equal pointer shows, and
    // the source is left without any.
    buffer_move(&to, &from);
    EXPECT_EQ(to.buffer, storage);
    EXPECT_EQ(to.offset, 3u);
    EXPECT_EQ(from.buffer, nullptr);
    EXPECT_EQ(from.capacity, 0u);

    buffer_ensure_room(&from, 2);
    buffer_append_bytes(&from, "de", 2);
    // Now the target holds data, so the bytes are appended to it. The source gives up its storage
    // in this case too.
    buffer_move(&to, &from);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(to.buffer), to.offset), "abcde");
    EXPECT_EQ(from.buffer, nullptr);
    buffer_reset_data(&to);
    EXPECT_TRUE(buffer_is_empty_check(&to));
    buffer_free(&to);
    EXPECT_EQ(to.capacity, 0u);
}

}  // namespace
}  // namespace zova
