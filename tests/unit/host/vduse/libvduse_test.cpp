// The VDUSE device library against a stand-in kernel: creating and taking over devices, the kernel's
// requests, address translation, the split queues with their chains, interrupts and the reconnect log, and
// drivers that do what they must not.

#include "host/vduse/libvduse.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/host/vduse/fake_vduse_kernel.h"

namespace zova {
namespace {

// The rings of queue 0 start at the first address of the driver's memory, and DATA lies 1 MiB
// above them. With ranges of 0x10000 the two never share a region, so a test can unmap one and
// keep the other.
constexpr uint64_t RING0 = FAKE_IOVA_BASE;
constexpr uint64_t DATA = FAKE_IOVA_BASE + 0x100000;
// Several expected messages spell this number out, such as "Desc next is 16", "Virtqueue size
// exceeded: 16" and index 19, which is 16 + 3. They have to change together with it.
constexpr uint32_t QSIZE = 16;
constexpr uint64_t EVENT_IDX = 1ull << VIRTIO_RING_F_EVENT_IDX;
constexpr uint64_t NOTIFY_ON_EMPTY = 1ull << VIRTIO_F_NOTIFY_ON_EMPTY;
// VIRTIO_F_VERSION_1 is bit 32, so the shift needs a 64-bit one; a plain int would be too narrow.
constexpr uint64_t V1 = 1ull << VIRTIO_F_VERSION_1;

// pop() casts the pointer from vduse_queue_pop straight to this type, so the library's element has
// to stay the first member.
struct Element {
    VduseVirtqElement elem;
    int tag;
};

// The callbacks append the queue's descriptor here, and the tests count the entries to see how
// often a queue was enabled or disabled. Being global, the lists outlive a fixture and are cleared
// by its constructor.
std::vector<int> enabled, disabled;
void on_enable(VduseDev*, VduseVirtq* vq) { enabled.push_back(vduse_vq_fd(vq)); }
void on_disable(VduseDev*, VduseVirtq* vq) { disabled.push_back(vduse_vq_fd(vq)); }
const VduseOps ops{.enable_queue = on_enable, .disable_queue = on_disable};
// Its eight bytes are the whole configuration space, which sets the bound for the writes tested
// further down: two bytes at offset 4 fit, two at offset 7 do not.
const char config[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class LibVduseTest : public testing::Test {
public:
    LibVduseTest() {
        enabled.clear();
        disabled.clear();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/zova-vduse-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    ~LibVduseTest() override {
        if (dev_) {
            vduse_dev_release(dev_);
        }
        EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }

    // The fixture passes itself as the private pointer, which the creation test expects back from
    // vduse_dev_priv.
    VduseDev* create(const char* name = "vd0", uint16_t queues = 1) {
        return vduse_dev_create(name, 2, 0, vduse_base_features(), queues, sizeof(config), config, &ops, this);
    }
    std::string log_path() const { return dir_ + "/log"; }

    /// A device with its log, started by a driver that took `features`, with queue 0 of QSIZE entries.
    void start(uint64_t features = V1, uint16_t queues = 1) {
        // The order matters: the log is attached before the queue is set up, and the ring and the
        // driver's features are in place before status 0xf, because handling that request is what
        // starts the queue. ASSERT needs a function that returns void, so the results go into
        // members.
        dev_ = create("vd0", queues);
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(vduse_dev_attach_log(dev_, log_path().c_str()), 0);
        ASSERT_EQ(vduse_dev_setup_vq(dev_, 0, QSIZE), 0);
        q_.emplace(k_, "vd0", 0, QSIZE, RING0);
        k_.dev("vd0").driver_features = features;
        k_.send_status("vd0", 0xf);
        process();
        vq_ = vduse_dev_vq(dev_, 0);
        ASSERT_GE(vduse_vq_fd(vq_), 0);
    }

    /// Handles every request the stand-in has sent, and returns the answers.
    std::vector<VduseDevResponse> process() {
        pollfd p{vduse_dev_fd(dev_), POLLIN, 0};
        // A timeout of zero makes poll return at once, so the loop ends as soon as no request is
        // waiting. A request can be handled without being answered yet, so the result may hold
        // fewer answers than requests sent.
        while (poll(&p, 1, 0) == 1) {
            EXPECT_EQ(vduse_dev_process_request(dev_), 0);
        }
        std::vector<VduseDevResponse> answers;
        VduseDevResponse resp;
        while (k_.answer("vd0", &resp)) {
            answers.push_back(resp);
        }
        return answers;
    }

    // Returns null when there is nothing to hand out. The caller owns the element and gives it
    // back with free, after a push or a drop.
    Element* pop() { return static_cast<Element*>(vduse_queue_pop(vq_, sizeof(Element))); }

    /// What a pop said on standard error, with its result.
    std::string pop_error(Element** out = nullptr) {
        // GoogleTest allows one capture of standard error at a time, so this must not be called
        // while a test holds its own; such tests use pop() instead.
        testing::internal::CaptureStderr();
        Element* e = pop();
        const std::string err = testing::internal::GetCapturedStderr();
        if (out) {
            *out = e;
        } else {
            // Without `out` the element is released here; free accepts the null of a refused pop.
            free(e);
        }
        return err;
    }

    // The blocks of the queues follow each other in the file, so queue 1 would start
    // VDUSE_VQ_LOG_SIZE bytes into the mapping.
    VduseVirtqLogInflight* log_block(void* map, unsigned q) {
        return reinterpret_cast<VduseVirtqLogInflight*>(static_cast<uint8_t*>(map) + q * VDUSE_VQ_LOG_SIZE);
    }

protected:
    // Declared first and therefore destroyed last, after the driver's queue that is built on it.
    FakeVduseKernel k_;
    std::optional<FakeDriverQueue> q_;
    VduseDev* dev_ = nullptr;
    VduseVirtq* vq_ = nullptr;
    std::string dir_;
};

// Each case spoils one parameter and keeps the others good, so the refusal can come from that one
// alone. The names fail by length (256 bytes), by two dots in a row and by a slash.
TEST_F(LibVduseTest, BadParametersAreRefused) {
    const std::string long_name(256, 'a');
    const VduseOps half{.enable_queue = on_enable, .disable_queue = nullptr};
    struct Case {
        const char* name;
        uint64_t features;
        const char* config;
        const VduseOps* ops;
    } cases[] = {
        {long_name.c_str(), vduse_base_features(), config, &ops},
        {"a..b", vduse_base_features(), config, &ops},
        {"a/b", vduse_base_features(), config, &ops},
        {"vd", vduse_base_features() & ~V1, config, &ops},
        {"vd", vduse_base_features(), nullptr, &ops},
        {"vd", vduse_base_features(), config, &half},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vduse_dev_create(c.name, 2, 0, c.features, 1, sizeof(config), c.config, c.ops, nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid parameter for vduse\n") << c.name;
    }
    // The refusals come before the kernel is asked for anything, so no device may have appeared.
    EXPECT_TRUE(k_.devices.empty());
    // A name of 255 bytes is the longest.
    VduseDev* dev = vduse_dev_create(std::string(255, 'a').c_str(), 2, 0, vduse_base_features(), 1, sizeof(config),
                                     config, &ops, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vduse_dev_release(dev), 0);
}

TEST_F(LibVduseTest, CreationSendsTheRecordAndReleaseDestroys) {
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    const FakeVduseDevice& d = k_.dev("vd0");
    EXPECT_EQ(d.config.device_id, 2u);
    // Written out as a number so that a change to the base features shows up here. Bits 24, 28,
    // 29, 32 and 33 are set; 24, 29 and 32 are this file's NOTIFY_ON_EMPTY, EVENT_IDX and V1.
    EXPECT_EQ(d.config.features, 0x331000000ull);
    EXPECT_EQ(d.config.vq_align, 4096u);
    EXPECT_EQ(d.config_space, std::vector<uint8_t>(config, config + sizeof(config)));
    EXPECT_EQ(vduse_dev_priv(dev_), this);
    EXPECT_EQ(vduse_dev_release(std::exchange(dev_, nullptr)), 0);
    EXPECT_FALSE(k_.devices.count("vd0"));
}

// Creating a device that exists succeeds by taking it over. While it is busy the kernel does not
// let it go, so release reports -EBUSY and the device remains.
TEST_F(LibVduseTest, AnExistingDeviceIsTakenOverAndABusyOneStays) {
    k_.add_device("vd0", 1).busy = true;
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(vduse_dev_release(std::exchange(dev_, nullptr)), -EBUSY);
    EXPECT_TRUE(k_.devices.count("vd0"));
}

TEST_F(LibVduseTest, CreationFailuresAreReportedAndLeaveNoDevice) {
    // A case fails in one of two ways: `missing` names a node that cannot be opened, or `ioctl`
    // names a call that fails with EINVAL. Zero and null mean that way is not used.
    struct Case {
        const char* what;
        unsigned long ioctl;
        const char* missing;
        const char* message;
    } cases[] = {
        {"control", 0, "/dev/vduse/control", "Failed to open /dev/vduse/control: No such file or directory\n"},
        {"version", VDUSE_SET_API_VERSION, nullptr, "Failed to set api version 0: Invalid argument\n"},
        {"create", VDUSE_CREATE_DEV, nullptr, "Failed to create vduse device vd0: Invalid argument\n"},
        {"node", 0, "/dev/vduse/vd0",
         "Failed to open vduse dev vd0: No such file or directory\n"
         "Failed to init vduse device vd0: No such file or directory\n"},
        {"features", VDUSE_DEV_GET_FEATURES, nullptr,
         "Failed to get features: Invalid argument\nFailed to init vduse device vd0: Invalid argument\n"},
    };
    for (const Case& c : cases) {
        // The list keeps its entries between rounds, so without clearing it the node of an earlier
        // case would fail the later ones.
        k_.missing_nodes.clear();
        if (c.missing) {
            k_.missing_nodes.push_back(c.missing);
        }
        if (c.ioctl) {
            k_.fail_next[c.ioctl] = EINVAL;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(create(), nullptr) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        // In the last two cases the device has already been created when opening or reading it
        // fails, so the library has to destroy it again on the way out.
        EXPECT_FALSE(k_.devices.count("vd0")) << c.what;
    }
}

TEST_F(LibVduseTest, DevicesOfOthersOpenWithoutControl) {
    k_.add_device("other", 1);
    VduseDev* dev = vduse_dev_open_name("other", 1, &ops, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vduse_dev_release(dev), 0);
    EXPECT_TRUE(k_.devices.count("other"));
    EXPECT_EQ(k_.destroys, 0u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(vduse_dev_open_name("absent", 1, &ops, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open vduse dev absent: No such file or directory\n"
              "Failed to init vduse device absent: No such file or directory\n");

    const int fd = dup(k_.dev("other").process_end);
    dev = vduse_dev_open_fd(fd, 1, &ops, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vduse_dev_fd(dev), fd);
    EXPECT_EQ(vduse_dev_release(dev), 0);
    EXPECT_TRUE(k_.devices.count("other"));
}

TEST_F(LibVduseTest, ARequestTravelsFromTheAvailableToTheUsedRing) {
    start();
    EXPECT_EQ(enabled.size(), 1u);
    EXPECT_EQ(k_.dev("vd0").queues[0].max_size, QSIZE);
    // Starting the queue may raise an interrupt of its own, so the test counts from here.
    const unsigned irqs_at_start = q_->irqs();
    memcpy(k_.mem(DATA), "request", 7);
    // The part the device reads comes before the part it writes; the other order is refused as
    // malformed. The flag in each buffer is true for those the device writes.
    q_->add_chain({{DATA, 7, false}, {DATA + 0x1000, 64, true}});
    Element* e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elem.index, 0u);
    ASSERT_EQ(e->elem.out_num, 1u);
    ASSERT_EQ(e->elem.in_num, 1u);
    EXPECT_EQ(memcmp(e->elem.out_sg[0].iov_base, "request", 7), 0);
    EXPECT_EQ(e->elem.in_sg[0].iov_len, 64u);
    memcpy(e->elem.in_sg[0].iov_base, "answer", 6);
    EXPECT_EQ(pop(), nullptr);

    // The kernel asks where the queue stands.
    VduseDevRequest req{};
    req.type = VDUSE_GET_VQ_STATE;
    req.request_id = 9;
    k_.send("vd0", req);
    std::vector<VduseDevResponse> answers = process();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request_id, 9u);
    EXPECT_EQ(answers[0].result, VDUSE_REQ_RESULT_OK);
    // The request is popped but not yet pushed, and the index is already 1: the state counts the
    // entries taken from the available ring, not those completed.
    EXPECT_EQ(answers[0].vq_state.avail_index, 1);

    // The length is what the device wrote, 6 bytes, not the 64 the buffer offers; the used ring
    // has to carry that 6.
    vduse_queue_push(vq_, &e->elem, 6);
    vduse_queue_notify(vq_);
    free(e);
    EXPECT_EQ(q_->used_idx(), 1);
    EXPECT_EQ(q_->used_id(0), 0u);
    EXPECT_EQ(q_->used_len(0), 6u);
    EXPECT_EQ(memcmp(k_.mem(DATA + 0x1000), "answer", 6), 0);
    EXPECT_EQ(q_->irqs(), irqs_at_start + 1);

    // Unknown requests fail; a queue index out of range too.
    req.type = 7;
    k_.send("vd0", req);
    req.type = VDUSE_GET_VQ_STATE;
    // The device has a single queue, so index 5 names none. The earlier request left the index at
    // zero and was answered.
    req.vq_state.index = 5;
    k_.send("vd0", req);
    answers = process();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].result, VDUSE_REQ_RESULT_FAILED);
    EXPECT_EQ(answers[1].result, VDUSE_REQ_RESULT_FAILED);
}

TEST_F(LibVduseTest, MalformedChainsAreRefused) {
    start();
    // The third address is the first byte past the driver's memory, so no range covers it.
    struct Case {
        const char* message;
        std::vector<FakeDriverQueue::Buf> bufs;
    } cases[] = {
        {"Incorrect order for descriptors\n", {{DATA, 16, true}, {DATA + 0x100, 16, false}}},
        {"virtio: zero sized buffers are not allowed\n", {{DATA, 0, false}}},
        {"virtio: invalid address for buffers\n", {{FAKE_IOVA_BASE + FAKE_MEM_SIZE, 16, false}}},
    };
    for (const Case& c : cases) {
        q_->add_chain(c.bufs);
        EXPECT_EQ(pop_error(), c.message);
    }
    // A chain whose last descriptor points back to its first.
    const uint16_t head = q_->add_chain({{DATA, 16, false}, {DATA + 0x100, 16, false}});
    // The two descriptors of the chain lie next to each other, so head + 1 is its last. Giving it
    // a next flag and the head as target closes a ring that a walk without a bound would never
    // leave.
    q_->desc(head + 1).flags |= DESC_F_NEXT;
    q_->desc(head + 1).next = head;
    EXPECT_EQ(pop_error(), "Looped descriptor\n");
    // Next beyond the ring.
    const uint16_t far = q_->add_chain({{DATA, 16, false}});
    q_->desc(far).flags |= DESC_F_NEXT;
    // QSIZE is the smallest index outside the table, so this tests the exact edge.
    q_->desc(far).next = QSIZE;
    EXPECT_EQ(pop_error(), "Desc next is 16\nread descriptor error\n");
    // A head beyond the ring.
    q_->publish(QSIZE + 3);
    // 16 + 3 gives the 19 in the message.
    EXPECT_EQ(pop_error(), "Guest says index 19 is available\n");
    // Indirect tables of a size that is no multiple of a descriptor, or that are not mapped.
    q_->add_indirect(DATA + 0x2000, {{DATA, 16, false}, {DATA + 0x100, 16, false}}, 24);
    EXPECT_EQ(pop_error(), "Invalid size for indirect buffer table\n");
    // 32 bytes are two whole descriptors, so the size passes and the address is what fails.
    q_->add_indirect(FAKE_IOVA_BASE + FAKE_MEM_SIZE, {}, 32);
    EXPECT_EQ(pop_error(), "Invalid indirect buffer table\n");
    // None of them is in use; a good request after them is served.
    q_->add_chain({{DATA, 16, false}});
    // Each refused head was taken off the ring, or this pop would meet a bad one again.
    Element* e = pop();
    ASSERT_NE(e, nullptr);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);
}

// A range ends where the host mapping ends, so whatever crosses the border has to be gathered from
// two mappings, both for data and for descriptor tables.
TEST_F(LibVduseTest, BuffersAndTablesAcrossRangesArePiecedTogether) {
    k_.split_ranges(0x10000);
    start();
    // A buffer that ends 0x100 bytes into the next range.
    const uint64_t edge = DATA + 0x10000;
    // The buffer runs from 0x300 bytes before the border to 0x100 bytes after it. One descriptor
    // therefore becomes two entries in in_sg, of 0x300 and 0x100 bytes.
    q_->add_chain({{edge - 0x300, 0x400, true}});
    Element* e = pop();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->elem.in_num, 2u);
    EXPECT_EQ(e->elem.in_sg[0].iov_len, 0x300u);
    EXPECT_EQ(e->elem.in_sg[1].iov_len, 0x100u);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);

    // An indirect table of four descriptors whose middle lies on the boundary.
    const uint64_t table = edge - 32;
    q_->add_indirect(table,
                     {{DATA, 8, false}, {DATA + 0x10, 8, false}, {DATA + 0x20, 8, true}, {DATA + 0x30, 8, true}});
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elem.out_num, 2u);
    EXPECT_EQ(e->elem.in_num, 2u);
    // The first and last buffers lie 0x30 bytes apart in one range, so their host addresses must
    // too. The last descriptor comes from beyond the border, which shows that the second half of
    // the table was read correctly.
    EXPECT_EQ(e->elem.in_sg[1].iov_base, static_cast<uint8_t*>(e->elem.out_sg[0].iov_base) + 0x30);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);
}

TEST_F(LibVduseTest, BuffersMustAllowWhatTheDeviceDoesWithThem) {
    k_.split_ranges(0x100000);
    // With ranges of 1 MiB, number 1 starts at DATA and number 2 at DATA + 0x100000. The rings are
    // in number 0, which keeps its access, so the queue itself still works.
    k_.ranges[1].perm = VDUSE_ACCESS_RO;
    k_.ranges[2].perm = VDUSE_ACCESS_WO;
    start();
    struct Case {
        uint64_t iova;
        bool write;
        bool ok;
    } cases[] = {
        {DATA, false, true},
        {DATA, true, false},
        {DATA + 0x100000, true, true},
        {DATA + 0x100000, false, false},
    };
    // The device must be able to read an out buffer and to write an in buffer, so the read-only
    // range serves the first kind and the write-only range the second.
    for (const Case& c : cases) {
        q_->add_chain({{c.iova, 16, c.write}});
        Element* e = nullptr;
        const std::string err = pop_error(&e);
        EXPECT_EQ(e != nullptr, c.ok) << std::hex << c.iova << c.write;
        EXPECT_EQ(err, c.ok ? "" : "virtio: invalid address for buffers\n");
        if (e) {
            vduse_queue_push(vq_, &e->elem, 0);
            free(e);
        }
    }
}

TEST_F(LibVduseTest, TranslationUsesItsRegionsAndAsksTheKernelOnlyForNewOnes) {
    k_.split_ranges(0x10000);
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    // The length goes in as what is wanted and comes back as what is contiguous. Of 0x20000 bytes
    // from DATA + 0x10, the range has 0x10000 - 0x10 left, which is 0xfff0.
    uint64_t len = 0x20000;
    uint8_t* p = static_cast<uint8_t*>(vduse_iova_to_va(dev_, &len, DATA + 0x10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 0x10000u - 0x10);
    *p = 0x5a;
    EXPECT_EQ(*k_.mem(DATA + 0x10), 0x5a);
    const unsigned lookups = k_.iotlb_lookups;
    len = 0x100;
    // This address lies in the region found above, 0x10 bytes further on, so the pointer follows
    // from the first one and the kernel's lookup count stays put.
    EXPECT_EQ(vduse_iova_to_va(dev_, &len, DATA + 0x20), p + 0x10);
    EXPECT_EQ(len, 0x100u);
    EXPECT_EQ(k_.iotlb_lookups, lookups);
    len = 1;
    EXPECT_EQ(vduse_iova_to_va(dev_, &len, FAKE_IOVA_BASE + FAKE_MEM_SIZE), nullptr);
}

TEST_F(LibVduseTest, KernelAnswersThatDoNotFitFailTheTranslation) {
    k_.split_ranges(0x10000);
    start();
    // This range holds neither the rings nor anything translated so far, so the library has to ask
    // the kernel and meets the prepared answer.
    const uint64_t addr = DATA + 0x40000;
    // In the third answer, last - start + 1 wraps to 0, so the size would look empty. In the
    // fourth, the offset UINT64_MAX - 0x800 plus a size of 0x1000 passes the end of 64 bits.
    const FakeIotlbRange answers[] = {
        {addr + 0x1000, addr + 0x2000, 0, VDUSE_ACCESS_RW},         // not the address asked for
        {addr, addr - 1, 0, VDUSE_ACCESS_RW},                       // ends before it starts
        {0, UINT64_MAX, 0, VDUSE_ACCESS_RW},                        // the whole address space
        {addr, addr + 0xfff, UINT64_MAX - 0x800, VDUSE_ACCESS_RW},  // an offset that wraps
    };
    for (const FakeIotlbRange& answer : answers) {
        k_.next_answer = answer;
        uint64_t len = 16;
        EXPECT_EQ(vduse_iova_to_va(dev_, &len, addr), nullptr) << std::hex << answer.start << " " << answer.last;
    }
    // A range without access gives no buffers.
    k_.next_answer = FakeIotlbRange{addr, addr + 0xfff, 0x140000, 0};
    // The answer itself is well formed here, but with no permission bits neither kind of buffer
    // may use it.
    q_->add_chain({{addr, 16, false}});
    EXPECT_EQ(pop_error(), "virtio: invalid address for buffers\n");
}

TEST_F(LibVduseTest, ARegionBeyondTheLastSlotFailsItsTranslation) {
    // 4 MiB in 257 pieces and more.
    k_.split_ranges(0x2000);
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    // Each step of 0x2000 enters another range, so every lookup takes a slot of its own until all
    // VDUSE_MAX_IOVA_REGIONS are filled.
    for (unsigned i = 0; i < VDUSE_MAX_IOVA_REGIONS; i++) {
        uint64_t len = 1;
        ASSERT_NE(vduse_iova_to_va(dev_, &len, FAKE_IOVA_BASE + i * 0x2000), nullptr) << i;
    }
    uint64_t len = 1;
    EXPECT_EQ(vduse_iova_to_va(dev_, &len, FAKE_IOVA_BASE + VDUSE_MAX_IOVA_REGIONS * 0x2000), nullptr);
    len = 1;
    // The full table must not cost the regions already in it: the first address still translates.
    EXPECT_NE(vduse_iova_to_va(dev_, &len, FAKE_IOVA_BASE), nullptr);
}

TEST_F(LibVduseTest, AddressMapUpdatesUnmapOnlyWholeRegions) {
    k_.split_ranges(0x10000);
    start();
    uint64_t len = 1;
    ASSERT_NE(vduse_iova_to_va(dev_, &len, DATA), nullptr);
    // Tells from outside whether the region of DATA is still known: 0 lookups if it is, 1 if it
    // was unmapped and had to be asked for again. The translation maps it again, so each case
    // starts from the same state.
    const auto lookups_for_data = [&] {
        const unsigned before = k_.iotlb_lookups;
        uint64_t l = 1;
        EXPECT_NE(vduse_iova_to_va(dev_, &l, DATA), nullptr);
        return k_.iotlb_lookups - before;
    };
    // The region of DATA runs from DATA to DATA + 0xffff. The last case covers it with room on
    // both sides; the second stops at half of it and must leave it alone.
    struct Case {
        uint64_t start, last;
        unsigned lookups;
    } cases[] = {
        {DATA, DATA, 0},                      // start equal to last: nothing
        {DATA, DATA + 0x8000, 0},             // a part of the region
        {DATA - 0x10000, DATA + 0x1ffff, 1},  // all of it
    };
    for (const Case& c : cases) {
        k_.send_iotlb_update("vd0", c.start, c.last);
        const std::vector<VduseDevResponse> answers = process();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, VDUSE_REQ_RESULT_OK);
        EXPECT_EQ(lookups_for_data(), c.lookups) << std::hex << c.start;
    }
    // The rings are mapped again after an update that took them away.
    k_.send_iotlb_update("vd0", RING0, RING0 + 0xffff);
    process();
    // The queue's pointers into the unmapped region are gone, so this request is served only if
    // the library looks the rings up anew.
    q_->add_chain({{DATA, 16, false}});
    Element* e = pop();
    ASSERT_NE(e, nullptr);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);
    EXPECT_EQ(q_->used_idx(), 1);
}

TEST_F(LibVduseTest, EventIndexInterruptsOnlyWhenTheDriverAsks) {
    start(V1 | EVENT_IDX);
    const unsigned base = q_->irqs();
    for (int i = 0; i < 2; i++) {
        q_->add_chain({{DATA, 16, false}});
        Element* e = pop();
        ASSERT_NE(e, nullptr);
        // Each pop moves avail_event to the index of the next entry, which asks the driver to kick
        // when it adds that one.
        EXPECT_EQ(q_->avail_event(), i + 1);
        vduse_queue_push(vq_, &e->elem, 0);
        vduse_queue_notify(vq_);
        free(e);
    }
    // The first push interrupts; the second finds used_event where it was.
    EXPECT_EQ(q_->irqs(), base + 1);
    // An interrupt is due when the used index passes used_event. The third push moves it from 2 to
    // 3 and so passes 2; the second moved it from 1 to 2, beyond an event it had already passed.
    q_->set_used_event(2);
    q_->add_chain({{DATA, 16, false}});
    Element* e = pop();
    vduse_queue_push(vq_, &e->elem, 0);
    vduse_queue_notify(vq_);
    free(e);
    EXPECT_EQ(q_->irqs(), base + 2);
}

TEST_F(LibVduseTest, NoInterruptFlagAndNotifyOnEmpty) {
    start(V1 | NOTIFY_ON_EMPTY);
    const unsigned base = q_->irqs();
    // In the available ring, flag 1 is the driver's wish for no interrupts. It holds for the first
    // push, since b is still in use and the queue is not empty yet.
    q_->set_avail_flags(1);
    q_->add_chain({{DATA, 16, false}});
    q_->add_chain({{DATA, 16, false}});
    Element* a = pop();
    Element* b = pop();
    vduse_queue_push(vq_, &a->elem, 0);
    vduse_queue_notify(vq_);
    EXPECT_EQ(q_->irqs(), base);
    // The queue has run empty: that interrupts whatever the flag says.
    vduse_queue_push(vq_, &b->elem, 0);
    vduse_queue_notify(vq_);
    EXPECT_EQ(q_->irqs(), base + 1);
    free(a);
    free(b);
}

TEST_F(LibVduseTest, AFullQueueHandsOutNoMore) {
    start();
    std::vector<Element*> elems;
    for (unsigned i = 0; i < QSIZE; i++) {
        q_->add_chain({{DATA, 16, false}});
        elems.push_back(pop());
        ASSERT_NE(elems.back(), nullptr);
    }
    // A driver that publishes more than the ring holds.
    q_->publish(0);
    EXPECT_EQ(pop_error(), "Virtqueue size exceeded: 16\n");
    // Refusing the extra entry leaves the requests already handed out intact, and they can still
    // be completed.
    for (Element* e : elems) {
        vduse_queue_push(vq_, &e->elem, 0);
        free(e);
    }
}

TEST_F(LibVduseTest, AnAvailableIndexBeyondTheRingIsRefusedBeforeAHeadIsTaken) {
    start();
    // One chain, named by every entry of the ring, and an index that claims 65535 of them.
    const uint16_t head = q_->add_chain({{DATA, 16, false}}, false);
    for (unsigned i = 0; i < QSIZE; i++) {
        // The available ring starts with its flags and its index, one 16-bit word each, so entry i
        // is word 2 + i.
        q_->avail()[2 + i] = head;
    }
    // A ring of 16 entries cannot have 65535 outstanding. Without the check against its size, the
    // loop below would be served the same chain over and over.
    q_->avail()[1] = 0xffff;
    unsigned taken = 0;
    testing::internal::CaptureStderr();
    while (Element* e = pop()) {
        vduse_queue_push(vq_, &e->elem, 0);
        free(e);
        taken++;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Guest moved used index from 0 to 65535\n");
    EXPECT_EQ(taken, 0u);
}

TEST_F(LibVduseTest, ARestartedProcessResubmitsInSubmissionOrder) {
    // What a process left behind: heads 3 and 6 in flight with counters 7 and 5, and the driver's ring with
    // two entries published and none used.
    {
        FakeVduseDevice& d = k_.add_device("vd0", 1);
        d.queues[0].max_size = QSIZE;
    }
    q_.emplace(k_, "vd0", 0, QSIZE, RING0);
    for (const uint16_t head : {3, 6}) {
        q_->desc(head) = {DATA + head * 0x100, 16, 0, 0};
        q_->publish(head);
    }
    const std::string log = log_path();
    {
        const int fd = open(log.c_str(), O_RDWR | O_CREAT, 0600);
        // A grown file reads as zeros, so every descriptor not set below counts as not in flight.
        ASSERT_EQ(ftruncate(fd, VDUSE_VQ_LOG_SIZE), 0);
        void* map = mmap(nullptr, VDUSE_VQ_LOG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        VduseVirtqLogInflight* block = log_block(map, 0);
        // The first value marks the descriptor as in flight and the last is its counter, which
        // gives the order of submission. Head 6 with counter 5 was therefore taken before head 3
        // with counter 7.
        block->desc[3] = {1, {}, 0, 7};
        block->desc[6] = {1, {}, 0, 5};
        // Beyond this queue's ring: never resubmitted.
        block->desc[QSIZE + 4] = {1, {}, 0, 6};
        munmap(map, VDUSE_VQ_LOG_SIZE);
        close(fd);
    }
    k_.dev("vd0").driver_features = V1;
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(vduse_dev_attach_log(dev_, log.c_str()), 0);
    // The queue was running: setting it up enables it at once.
    ASSERT_EQ(vduse_dev_setup_vq(dev_, 0, QSIZE), 0);
    vq_ = vduse_dev_vq(dev_, 0);
    ASSERT_EQ(enabled.size(), 1u);
    // Both entries of the available ring belong to requests in flight, so these two pops come from
    // the log, in the order of the counters. The third pop finds nothing, or a request would be
    // served twice.
    Element* first = pop();
    Element* second = pop();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->elem.index, 6u);
    EXPECT_EQ(second->elem.index, 3u);
    EXPECT_EQ(pop(), nullptr);
    // A new request counts on from the largest.
    q_->desc(9) = {DATA, 16, 0, 0};
    q_->publish(9);
    Element* third = pop();
    ASSERT_NE(third, nullptr);
    {
        const int fd = open(log.c_str(), O_RDONLY);
        void* map = mmap(nullptr, VDUSE_VQ_LOG_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        // The largest counter in the log was 7, so the new request gets 8. A smaller one would put
        // it before older requests after the next restart.
        EXPECT_EQ(log_block(map, 0)->desc[9].counter, 8u);
        EXPECT_EQ(log_block(map, 0)->desc[9].inflight, 1);
        // The entry beyond the ring was cleared as well as passed over, so no later restart finds
        // it.
        EXPECT_EQ(log_block(map, 0)->desc[QSIZE + 4].inflight, 0);
        munmap(map, VDUSE_VQ_LOG_SIZE);
        close(fd);
    }
    for (Element* e : {first, second, third}) {
        vduse_queue_push(vq_, &e->elem, 0);
        free(e);
    }
    EXPECT_EQ(q_->used_idx(), 3);
}

// A drop puts nothing in the used ring and leaves the log entry in flight. After the second
// request the used index is 1 with one entry in flight, so the next process reads on from 1 + 1 =
// 2. Without the log entry it would start at 1 and serve the second request again.
TEST_F(LibVduseTest, ADroppedRequestStaysInTheLogSoATakeOverReadsOnFromTheRightEntry) {
    start();
    const uint16_t dropped = q_->add_chain({{DATA, 16, false}});
    Element* e = pop();
    ASSERT_NE(e, nullptr);
    vduse_queue_drop(vq_, &e->elem);
    free(e);
    q_->add_chain({{DATA, 16, false}});
    e = pop();
    ASSERT_NE(e, nullptr);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);

    // The process goes while the kernel keeps the device; the next one takes it over.
    k_.dev("vd0").busy = true;
    // The busy device refuses to go, so its rings and the log file remain for the next process.
    // Clearing the mark afterwards lets the destructor destroy the device.
    EXPECT_EQ(vduse_dev_release(std::exchange(dev_, nullptr)), -EBUSY);
    k_.dev("vd0").busy = false;
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(vduse_dev_attach_log(dev_, log_path().c_str()), 0);
    ASSERT_EQ(vduse_dev_setup_vq(dev_, 0, QSIZE), 0);
    vq_ = vduse_dev_vq(dev_, 0);
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elem.index, dropped);
    // Dropping it again leaves it in flight, and the entries after it must still be handed out.
    vduse_queue_drop(vq_, &e->elem);
    free(e);
    // The next entry is a new one, not the one already served.
    const uint16_t fresh = q_->add_chain({{DATA, 16, false}});
    e = pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elem.index, fresh);
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);
    EXPECT_EQ(pop(), nullptr);
}

TEST_F(LibVduseTest, ResetDisablesTheQueuesAndZeroesTheLog) {
    start();
    q_->add_chain({{DATA, 16, false}});
    Element* e = pop();
    vduse_queue_push(vq_, &e->elem, 0);
    free(e);
    k_.send_status("vd0", 0);
    ASSERT_EQ(process().size(), 1u);
    EXPECT_EQ(disabled.size(), 1u);
    EXPECT_EQ(vduse_vq_fd(vq_), -1);
    EXPECT_EQ(k_.dev("vd0").queues[0].kick_fd, -1);
    EXPECT_EQ(pop(), nullptr);
    const int fd = open(log_path().c_str(), O_RDONLY);
    // Filled with 0xff first, so bytes that were not read could not pass for a zeroed log.
    std::vector<uint8_t> bytes(VDUSE_VQ_LOG_SIZE, 0xff);
    ASSERT_EQ(read(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    EXPECT_EQ(bytes, std::vector<uint8_t>(VDUSE_VQ_LOG_SIZE, 0));
    // The driver starts it again.
    k_.send_status("vd0", 0xf);
    process();
    EXPECT_EQ(enabled.size(), 2u);
    EXPECT_GE(vduse_vq_fd(vq_), 0);
}

// Requests in use hold pointers into the driver's memory, so an unmap or a reset may take effect
// only once the last of them is pushed or dropped. Until then the answers are held back.
TEST_F(LibVduseTest, ResetAndUnmapWaitForTheRequestsInUse) {
    start();
    q_->add_chain({{DATA, 16, true}});
    q_->add_chain({{DATA + 0x100, 16, true}});
    Element* a = pop();
    Element* b = pop();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    k_.send_iotlb_update("vd0", FAKE_IOVA_BASE, FAKE_IOVA_BASE + FAKE_MEM_SIZE - 1);
    k_.send_status("vd0", 0);
    EXPECT_TRUE(process().empty());
    // The buffers are still mapped while their requests live.
    memset(a->elem.in_sg[0].iov_base, 0xaa, 16);
    q_->add_chain({{DATA, 16, false}});
    // A waiting reset also stops new requests from being handed out; otherwise a busy driver could
    // put it off without end.
    EXPECT_EQ(pop(), nullptr);
    vduse_queue_push(vq_, &a->elem, 16);
    free(a);
    // One of the two requests is done, but the other still holds both answers back.
    EXPECT_TRUE(process().empty());
    // One that is dropped no longer counts.
    vduse_queue_drop(vq_, &b->elem);
    free(b);
    std::vector<VduseDevResponse> answers = process();
    ASSERT_EQ(answers.size(), 2u);
    // The reset was sent second but is answered first; the unmap that came before it follows.
    EXPECT_EQ(answers[0].request_id, 2u);
    EXPECT_EQ(answers[1].request_id, 1u);
    EXPECT_EQ(disabled.size(), 1u);
    EXPECT_EQ(*k_.mem(DATA), 0xaa);
}

TEST_F(LibVduseTest, RandomRingsAndRequestsStayInsideTheDriversMemory) {
    k_.split_ranges(0x40000);
    start(V1 | EVENT_IDX | NOTIFY_ON_EMPTY);
    // A fixed seed makes a failing run repeat exactly. Any extra call of pick changes all values
    // after it.
    std::mt19937 random(31);
    const auto pick = [&](uint64_t n) { return uint64_t(random() % n); };
    unsigned served = 0;
    // The capture spans all rounds, since refused chains write a great many messages; their text
    // is not checked.
    testing::internal::CaptureStderr();
    for (int round = 0; round < 400; round++) {
        // Descriptors anywhere near the memory, with any flags and links.
        for (unsigned i = 0; i < QSIZE; i++) {
            // Addresses run from 0x800 bytes below the memory to 0x7ff past its size, and next
            // goes up to 19, so both edges are crossed. The flags take all combinations of the
            // lowest three bits.
            q_->desc(i) = {FAKE_IOVA_BASE + pick(FAKE_MEM_SIZE + 0x1000) - 0x800, uint32_t(pick(0x50000)),
                           uint16_t(pick(8)), uint16_t(pick(QSIZE + 4))};
        }
        // Indirect tables in the data area, as random as the rest.
        for (unsigned i = 0; i < 64; i++) {
            q_->write_desc(DATA + 16 * i, {FAKE_IOVA_BASE + pick(FAKE_MEM_SIZE), uint32_t(pick(0x2000)),
                                           uint16_t(pick(8)), uint16_t(pick(70))});
        }
        for (unsigned n = pick(6); n > 0; n--) {
            q_->publish(uint16_t(pick(QSIZE + 2)));
        }
        q_->set_used_event(uint16_t(pick(65536)));
        std::vector<Element*> popped;
        while (Element* e = pop()) {
            ASSERT_LE(e->elem.in_num + e->elem.out_num, 1024u);
            for (unsigned i = 0; i < e->elem.in_num; i++) {
                // Filling every writable buffer, and reading the last byte of each readable one,
                // would touch foreign memory if a translation were too long. The volatile keeps
                // the compiler from removing the read. Its index of length - 1 relies on empty
                // buffers being refused.
                memset(e->elem.in_sg[i].iov_base, 0x77, e->elem.in_sg[i].iov_len);
            }
            for (unsigned i = 0; i < e->elem.out_num; i++) {
                volatile uint8_t sink =
                    static_cast<uint8_t*>(e->elem.out_sg[i].iov_base)[e->elem.out_sg[i].iov_len - 1];
                (void)sink;
            }
            popped.push_back(e);
            served++;
        }
        for (Element* e : popped) {
            // About one request in four is dropped, so the queue's count of requests in use has to
            // come down both ways. All are finished before the round ends, so the reset below does
            // not have to wait.
            if (pick(4)) {
                vduse_queue_push(vq_, &e->elem, uint32_t(pick(100)));
                vduse_queue_notify(vq_);
            } else {
                vduse_queue_drop(vq_, &e->elem);
            }
            free(e);
        }
        // Now and then the kernel asks something, or the driver resets and starts again.
        if (pick(8) == 0) {
            VduseDevRequest req{};
            // Takes in the known kinds of request and may hit an unknown one. The kinds share
            // their storage, so random addresses also serve as odd queue indexes and states.
            req.type = uint32_t(pick(4));
            req.request_id = uint32_t(round);
            req.iova.start = FAKE_IOVA_BASE + pick(FAKE_MEM_SIZE);
            req.iova.last = req.iova.start + pick(0x80000);
            k_.send("vd0", req);
            process();
        }
        if (pick(40) == 0) {
            k_.send_status("vd0", 0);
            process();
            // After a reset the ring indexes begin again, so the driver's side is built anew
            // before the queue is started.
            q_.emplace(k_, "vd0", 0, QSIZE, RING0);
            k_.send_status("vd0", 0xf);
            process();
            vq_ = vduse_dev_vq(dev_, 0);
        }
    }
    testing::internal::GetCapturedStderr();
    // Guards against a run that passes because nearly everything was refused.
    EXPECT_GT(served, 50u);
}

TEST_F(LibVduseTest, TheLogMustBeAFileOfOurOwn) {
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    const std::string target = dir_ + "/target";
    const std::string link = dir_ + "/link";
    ASSERT_EQ(close(open(target.c_str(), O_RDWR | O_CREAT, 0600)), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(close(open(foreign.c_str(), O_RDWR | O_CREAT, 0600)), 0);
    // Giving a file to another user needs privileges. Without them the file remains our own, and
    // that case is left out below.
    const bool can_chown = chown(foreign.c_str(), geteuid() + 1, getegid()) == 0;
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> refused = {link, fifo, dir_ + "/absent/log"};
    if (can_chown) {
        refused.push_back(foreign);
    }
    for (const std::string& path : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vduse_dev_attach_log(dev_, path.c_str()), -EINVAL) << path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get vduse log\n");
    }
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Opening the link was refused before anything was written: the file behind it was not grown
    // to the size of a log.
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(vduse_dev_attach_log(dev_, log_path().c_str()), 0);
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    // One block, as the device has one queue. The mode keeps other users from reading or changing
    // the log.
    EXPECT_EQ(st.st_size, off_t(VDUSE_VQ_LOG_SIZE));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LibVduseTest, ConfigurationWritesRaiseTheInterrupt) {
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    const char bytes[2] = {9, 9};
    // The size comes before the offset: two bytes at offset 4. The refused write below would end
    // at 7 + 2 = 9, past the eight bytes, and must not raise an interrupt.
    EXPECT_EQ(vduse_dev_write_config(dev_, 2, 4, bytes), 0);
    EXPECT_EQ(k_.dev("vd0").config_space[4], 9);
    EXPECT_EQ(k_.dev("vd0").config_irqs, 1u);
    EXPECT_EQ(vduse_dev_write_config(dev_, 2, 7, bytes), -EINVAL);
    EXPECT_EQ(k_.dev("vd0").config_irqs, 1u);
}

TEST_F(LibVduseTest, QueueSetUpChecksItsArguments) {
    dev_ = create();
    ASSERT_NE(dev_, nullptr);
    // The largest queue has 1024 entries, so 1025 is the first size refused; the last call shows
    // that 1024 passes. Index 1 is the first beyond a device with one queue.
    EXPECT_EQ(vduse_dev_setup_vq(dev_, 0, 1025), -EINVAL);
    EXPECT_EQ(vduse_dev_setup_vq(dev_, 1, 16), -EINVAL);
    // The kernel's error comes back as a negative number, and the queue can still be set up by a
    // later call.
    k_.fail_next[VDUSE_VQ_SETUP] = EIO;
    EXPECT_EQ(vduse_dev_setup_vq(dev_, 0, 16), -EIO);
    EXPECT_EQ(vduse_dev_setup_vq(dev_, 0, 1024), 0);
    EXPECT_TRUE(enabled.empty());
}

// Each case breaks one step of starting a queue. The driver's status is still answered, but the
// queue must end as if never started: no callback, no kick descriptor on either side, and nothing
// to pop.
TEST_F(LibVduseTest, AQueueThatCannotStartStaysDisabled) {
    struct Case {
        const char* message;
        unsigned long ioctl;
        bool ring_past_the_end;
        bool unlogged_batch_out_of_range;
    } cases[] = {
        {"Failed to get vq[0] info: Input/output error\n", VDUSE_VQ_GET_INFO, false, false},
        {"Failed to setup kick fd for vq[0]\n", VDUSE_VQ_SETUP_KICKFD, false, false},
        {"Failed to update vring for vq[0]\n", 0, true, false},
        {"Failed to check inflights for vq[0]\n", 0, false, true},
    };
    for (const Case& c : cases) {
        dev_ = create();
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(vduse_dev_attach_log(dev_, log_path().c_str()), 0);
        q_.emplace(k_, "vd0", 0, QSIZE, RING0);
        if (c.ring_past_the_end) {
            // Leaves 16 bytes of memory for a used ring whose 16 entries alone need 128. It has to
            // follow the emplace, which places the rings.
            k_.dev("vd0").queues[0].ring.used = FAKE_IOVA_BASE + FAKE_MEM_SIZE - 16;
        }
        if (c.unlogged_batch_out_of_range) {
            // The ring has an entry that the log does not know of, and its head is no descriptor.
            reinterpret_cast<uint16_t*>(k_.mem(RING0 + 0x8000))[1] = 1;
            const int fd = open(log_path().c_str(), O_RDWR);
            void* map = mmap(nullptr, VDUSE_VQ_LOG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            // Heads count from 0, so the maximum size is the first value that names no descriptor
            // in the log.
            log_block(map, 0)->last_batch_head = VDUSE_QUEUE_MAX_SIZE;
            munmap(map, VDUSE_VQ_LOG_SIZE);
            close(fd);
        }
        if (c.ioctl) {
            k_.fail_next[c.ioctl] = EIO;
        }
        k_.dev("vd0").driver_features = V1;
        k_.send_status("vd0", 0xf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(process().size(), 1u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        VduseVirtq* vq = vduse_dev_vq(dev_, 0);
        EXPECT_TRUE(enabled.empty()) << c.message;
        // Pairs with the kick_fd check below: the library and the kernel must both have let go of
        // the descriptor.
        EXPECT_EQ(vduse_vq_fd(vq), -1);
        EXPECT_EQ(k_.dev("vd0").queues[0].kick_fd, -1);
        EXPECT_EQ(vduse_queue_pop(vq, sizeof(Element)), nullptr);
        EXPECT_EQ(vduse_dev_release(std::exchange(dev_, nullptr)), 0);
        // The next case starts from a new log, not from blocks this one has altered.
        unlink(log_path().c_str());
    }
}

}  // namespace
}  // namespace zova
