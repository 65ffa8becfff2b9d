// The test device back end: a guest program ends the emulator with "<number>q", getting the exit status
// number * 2 + 1.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/chardev/char.h"

namespace zova {
namespace {

constexpr int BUF_SIZE = 32;

struct TestdevChardev : Chardev {
    uint8_t in_buf[BUF_SIZE] = {};
    int in_buf_used = 0;
};

inline constexpr ObjectCast<TestdevChardev> TESTDEV_CHARDEV{"chardev-testdev"};

/// The length of the packet at the front, or 0 when its command has not come yet.
int testdev_eat_packet(TestdevChardev* testdev) {
    const uint8_t* cbuf = testdev->in_buf;
    const int len = testdev->in_buf_used;
    int i = 0;
    while (i < len && isspace(cbuf[i])) {
        i++;
    }
    int arg = 0;
    while (i < len && isdigit(cbuf[i])) {
        arg = arg * 10 + (cbuf[i] - '0');
        i++;
    }
    while (i < len && isspace(cbuf[i])) {
        i++;
    }
    if (i == len) {
        return 0;
    }
    if (cbuf[i] == 'q') {
        exit(arg * 2 + 1);
    }
    return i + 1;
}

int testdev_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    TestdevChardev* testdev = TESTDEV_CHARDEV(chr);
    int orig_len = len;
    while (len) {
        const int tocopy = std::min(len, BUF_SIZE - testdev->in_buf_used);
        memcpy(testdev->in_buf + testdev->in_buf_used, buf, size_t(tocopy));
        testdev->in_buf_used += tocopy;
        buf += tocopy;
        len -= tocopy;
        while (testdev->in_buf_used > 0) {
            const int eaten = testdev_eat_packet(testdev);
            if (eaten == 0) {
                break;
            }
            testdev->in_buf_used -= eaten;
            memmove(testdev->in_buf, testdev->in_buf + eaten, size_t(testdev->in_buf_used));
        }
        if (testdev->in_buf_used == BUF_SIZE) {
            // Digits and white space that fill the buffer can never end in a command: drop them.
            testdev->in_buf_used = 0;
        }
    }
    return orig_len;
}

void char_testdev_class_init(ChardevClass* cc) { cc->chr_write = testdev_chr_write; }

const TypeRegistration<TestdevChardev> char_testdev_type{{
    .name = "chardev-testdev",
    .parent = TYPE_CHARDEV,
    .class_init = hook<char_testdev_class_init>,
}};

}  // namespace
}  // namespace zova
