// Passwords that secrets, the LUKS driver and the HTTP block driver hold are wiped before their memory goes back to
// the allocator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/util/error.h"
#include "base/util/scope_guard.h"
#include "base/zom/object.h"
#include "host/block/core/block.h"
#include "host/crypto/block.h"
#include "host/crypto/secret.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/freed_memory.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

// Long enough that a string keeps it on the heap rather than in itself.
constexpr char FIRST[] = "first-password-of-forty-characters-TAIL";
// The end of FIRST, which is what the watches look for. Writing "short" over the old value changes
// only its first bytes, and an allocator may reuse the start of a freed block for its own data, so
// an unwiped password would still show here.
constexpr char TAIL[] = "-characters-TAIL";

TEST(SecretWipe, DataGivenAgainLeavesNothingOfTheOldValue) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    struct Case {
        const char* again;
    };
    // A longer value takes a new buffer and frees the old; a shorter one is written over the old one's start.
    for (const Case& c : {Case{"second-password-that-is-longer-than-the-first-one"}, Case{"short"}}) {
        SCOPED_TRACE(c.again);
        Object* secret = object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "again",
                                               {{"data", FIRST}}, &error_abort);
        {
            // Starts once the secret holds FIRST, so it covers both the replacement and the
            // release of the object. The hits are read while the watch is still alive.
            const FreedMemoryWatch watch(TAIL);
            object_property_set_str(secret, "data", c.again, &error_abort);
            // Frees the last buffer inside the watched span, and also gives up the id "again",
            // which the next pass uses for its own secret.
            object_unparent(secret);
            EXPECT_EQ(watch.hits(), 0u);
        }
    }
}

// Read callback for the LUKS block; opaque points to the file descriptor. A partial read counts as
// a failure just as an error does, and success is 0 rather than a byte count.
int read_file(ZCryptoBlock*, size_t offset, uint8_t* buf, size_t len, void* opaque, Error** errp) {
    if (pread(*static_cast<int*>(opaque), buf, len, off_t(offset)) != ssize_t(len)) {
        error_set_msg(errp, "short read");
        return -1;
    }
    return 0;
}

// Counterpart of read_file with the same rules, needed because amending takes both callbacks.
int write_file(ZCryptoBlock*, size_t offset, const uint8_t* buf, size_t len, void* opaque, Error** errp) {
    if (pwrite(*static_cast<int*>(opaque), buf, len, off_t(offset)) != ssize_t(len)) {
        error_set_msg(errp, "short write");
        return -1;
    }
    return 0;
}

TEST(LuksWipe, AddingAKeyslotWipesTheUnlockingPasswordWhenTheNewOneIsMissing) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    char pattern[] = "/tmp/zova-luks-wipe-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Guards run in reverse order of their creation: the secret goes first, then the descriptor is
    // closed, and the directory is removed last.
    const ScopeGuard remove_dir([&] { command_output_ok("rm -rf " + dir); });
    const std::string image = dir + "/volume";
    command_output_ok("truncate -s 4M " + image);
    // printf adds no newline, so the key file holds exactly the bytes that the secret "unlock"
    // gets below.
    command_output_ok(std::string("printf ") + FIRST + " > " + dir + "/key");
    int status = 0;
    command_output("cryptsetup -q luksFormat --type luks1 --pbkdf-force-iterations 1000 --cipher aes-cbc-plain64 "
                   "--key-size 256 --key-file " +
                       dir + "/key " + image + " 2>&1",
                   &status);
    // A host where cryptsetup is absent or refuses the format says nothing about wiping, so the
    // test is skipped rather than failed.
    if (status != 0) {
        GTEST_SKIP() << "cryptsetup cannot format here";
    }
    const int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const ScopeGuard close_fd([fd] { close(fd); });
    Object* secret = object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "unlock", {{"data", FIRST}},
                                           &error_abort);
    const ScopeGuard remove_secret([secret] { object_unparent(secret); });

    // The callbacks take a void pointer to a non-const int, which the const fd cannot provide. The
    // copy must outlive both the open and the amend, as both are given its address.
    int fd_copy = fd;
    // No secret is named here, and the block is opened with NO_IO, so the password first comes
    // into play in the amend call, under the watch.
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
    ZCryptoBlock* block =
        zcrypto_block_open(options, "", read_file, &fd_copy, ZCRYPTO_BLOCK_OPEN_NO_IO, 1, &error_abort);
    ASSERT_TRUE(block);
    // "unlock" exists and "no-such-secret" does not, so the amend has a password to unlock with
    // but cannot get the one to add.
    const ZCryptoBlockAmendOptionsLUKS add{
        .state = ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE, .new_secret = "no-such-secret", .secret = "unlock"};
    LocalError err;
    {
        // The secret object outlives this scope, so its own copy is not freed here and any hit
        // comes from the amend call.
        const FreedMemoryWatch watch(TAIL);
        EXPECT_EQ(
            zcrypto_block_amend_options(block, read_file, write_file, &fd_copy,
                                        ZCryptoBlockAmendOptions{{ZCRYPTO_BLOCK_FORMAT_LUKS}, add}, false, err.out()),
            -1);
        EXPECT_EQ(watch.hits(), 0u);
    }
    // Pins the cause of the failure: an error about the unlocking secret would also return -1, yet
    // would not test this path.
    EXPECT_STREQ(err.message(), "No secret with id 'no-such-secret'");
    zcrypto_block_free(block);
}

// The passwords that the HTTP driver takes from secrets go with its node, here one whose server cannot be reached.
class CurlWipe : public MainLoopTest {};

TEST_F(CurlWipe, APasswordFromASecretIsWipedWhenTheNodeGoes) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // A value of its own, which no earlier case can have left unwiped in freed memory that is handed out again.
    static constexpr char PASSWORD[] = "http-password-of-forty-characters-HTTP";
    static constexpr char PASSWORD_TAIL[] = "-characters-HTTP";
    Object* secret = object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "http-password",
                                           {{"data", PASSWORD}}, &error_abort);
    const ScopeGuard remove_secret([secret] { object_unparent(secret); });
    // Both options name the same secret, one in each pass, so each gets a node and a watch of its
    // own.
    for (const char* option : {"password-secret", "proxy-password-secret"}) {
        SCOPED_TRACE(option);
        LocalError err;
        const FreedMemoryWatch watch(PASSWORD_TAIL);
        // The open fails, so no node is returned and there is nothing to unref: whatever the
        // driver took from the secret has to be released within this call. The secret itself lives
        // on until the guard runs.
        EXPECT_EQ(bdrv_open(nullptr, nullptr,
                            node_options(std::string(R"({"driver": "http", "url": "http://127.0.0.1:1/disk", ")") +
                                         option + R"(": "http-password"})"),
                            0, err.out()),
                  nullptr);
        EXPECT_NE(err.message(), nullptr);
        EXPECT_EQ(watch.hits(), 0u);
    }
}

}  // namespace
}  // namespace zova
