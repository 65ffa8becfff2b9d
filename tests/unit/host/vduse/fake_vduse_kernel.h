// A stand-in for the kernel's VDUSE side, for tests: it answers the library's calls on the control and device
// nodes, hands out guest memory from a memfd as the kernel hands out its I/O address ranges, and plays the
// driver: split rings in that memory, status changes and address-map updates sent as requests on a socket
// pair that the library reads as its device node.

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/util/host_memory.h"
#include "host/vduse/libvduse.h"

namespace zova {

inline constexpr uint64_t FAKE_IOVA_BASE = 0x10000000;
inline constexpr size_t FAKE_MEM_SIZE = 4 << 20;
inline constexpr uint16_t DESC_F_NEXT = 1, DESC_F_WRITE = 2, DESC_F_INDIRECT = 4;

struct FakeVring {
    uint64_t desc = 0, avail = 0, used = 0;
};

struct FakeVduseQueue {
    uint16_t max_size = 0;
    uint32_t num = 0;
    bool ready = false;
    FakeVring ring;
    int kick_fd = -1;  ///< The kernel's own reference to the queue's eventfd.
    unsigned irqs = 0;
};

/// What the creation record said.
struct FakeCreation {
    uint32_t vendor_id = 0, device_id = 0;
    uint64_t features = 0;
    uint32_t vq_num = 0, vq_align = 0;
};

struct FakeVduseDevice {
    FakeCreation config;
    std::vector<uint8_t> config_space;
    std::vector<FakeVduseQueue> queues;
    uint64_t driver_features = 0;
    int kernel_end = -1;   ///< Where the kernel writes requests and reads answers.
    int process_end = -1;  ///< Opened as the device node.
    unsigned config_irqs = 0;
    bool busy = false;
};

/// A range of guest memory as the kernel gives it out.
struct FakeIotlbRange {
    uint64_t start, last, offset;
    uint8_t perm;
};

class FakeVduseKernel {
public:
    FakeVduseKernel() {
        current() = this;
        saved_ = vduse_syscalls;
        vduse_syscalls.open = [](const char* path, int flags) { return current()->open(path, flags); };
        vduse_syscalls.ioctl = [](int fd, unsigned long request, void* arg) {
            return current()->ioctl(fd, request, arg);
        };
        mem_ = static_cast<uint8_t*>(zova_memfd_alloc("fake-vduse", FAKE_MEM_SIZE, 0, &memfd_, nullptr));
        EXPECT_NE(mem_, nullptr);
        ranges.push_back({FAKE_IOVA_BASE, FAKE_IOVA_BASE + FAKE_MEM_SIZE - 1, 0, VDUSE_ACCESS_RW});
    }
    ~FakeVduseKernel() {
        vduse_syscalls = saved_;
        for (auto& [name, dev] : devices) {
            close_device(dev);
        }
        zova_memfd_unmap_close(mem_, FAKE_MEM_SIZE, memfd_);
        current() = nullptr;
    }

    // ---- What the tests set and look at ----

    std::map<std::string, FakeVduseDevice> devices;
    std::vector<FakeIotlbRange> ranges;
    /// An ioctl that fails once with the given errno.
    std::map<unsigned long, int> fail_next;
    /// Node paths that cannot be opened.
    std::vector<std::string> missing_nodes;
    unsigned iotlb_lookups = 0;
    /// What the next address lookup answers, whatever the address.
    std::optional<FakeIotlbRange> next_answer;
    unsigned destroys = 0;
    std::vector<std::string> config_writes;

    uint8_t* mem(uint64_t iova) { return mem_ + (iova - FAKE_IOVA_BASE); }
    template <class T>
    T& at(uint64_t iova) {
        return *reinterpret_cast<T*>(mem(iova));
    }

    /// Splits the guest memory into ranges of `size` bytes each.
    void split_ranges(uint64_t size) {
        ranges.clear();
        for (uint64_t off = 0; off < FAKE_MEM_SIZE; off += size) {
            ranges.push_back({FAKE_IOVA_BASE + off, FAKE_IOVA_BASE + off + size - 1, off, VDUSE_ACCESS_RW});
        }
    }

    FakeVduseDevice& dev(const std::string& name) { return devices.at(name); }

    /// A device that exists before the process starts, as one left by an earlier process.
    FakeVduseDevice& add_device(const std::string& name, uint32_t vq_num) {
        FakeVduseDevice& d = devices[name];
        d.config.vq_num = vq_num;
        d.queues.resize(vq_num);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        d.kernel_end = sv[0];
        d.process_end = sv[1];
        return d;
    }

    // ---- The driver's side ----

    /// A queue of `num` entries whose rings lie at `base`, as the driver sets it up before DRIVER_OK.
    void set_ring(const std::string& name, unsigned q, uint32_t num, uint64_t base) {
        FakeVduseQueue& queue = dev(name).queues.at(q);
        queue.num = num;
        queue.ring = {base, base + 0x4000, base + 0x8000};
        queue.ready = true;
        memset(mem(base), 0, 0xa000);
    }

    void send(const std::string& name, const VduseDevRequest& req) {
        ASSERT_EQ(write(dev(name).kernel_end, &req, sizeof(req)), ssize_t(sizeof(req)));
    }
    /// The answer, if one is there.
    bool answer(const std::string& name, VduseDevResponse* resp) {
        const ssize_t n = recv(dev(name).kernel_end, resp, sizeof(*resp), MSG_DONTWAIT);
        if (n < 0) {
            return false;
        }
        EXPECT_EQ(n, ssize_t(sizeof(*resp)));
        return true;
    }
    void send_status(const std::string& name, uint8_t status, uint32_t id = 1) {
        VduseDevRequest req{};
        req.type = VDUSE_SET_STATUS;
        req.request_id = id;
        req.status = status;
        send(name, req);
    }
    void send_iotlb_update(const std::string& name, uint64_t start, uint64_t last, uint32_t id = 2) {
        VduseDevRequest req{};
        req.type = VDUSE_UPDATE_IOTLB;
        req.request_id = id;
        req.iova.start = start;
        req.iova.last = last;
        send(name, req);
    }

    void kick(const std::string& name, unsigned q) {
        ASSERT_GE(dev(name).queues.at(q).kick_fd, 0);
        eventfd_write(dev(name).queues.at(q).kick_fd, 1);
    }

private:
    static FakeVduseKernel*& current() {
        static FakeVduseKernel* kernel = nullptr;
        return kernel;
    }

    void close_device(FakeVduseDevice& d) {
        for (FakeVduseQueue& q : d.queues) {
            if (q.kick_fd >= 0) {
                close(q.kick_fd);
                q.kick_fd = -1;
            }
        }
        close(d.kernel_end);
        close(d.process_end);
    }

    int fail(int err) {
        errno = err;
        return -1;
    }

    int open(const char* path, int flags) {
        const std::string p = path;
        // A host program that the emulator starts must not inherit the device.
        EXPECT_TRUE(flags & O_CLOEXEC) << p;
        for (const std::string& missing : missing_nodes) {
            if (missing == p) {
                return fail(ENOENT);
            }
        }
        if (p == "/dev/vduse/control") {
            // The library owns and closes it; a character device tells it from the device nodes.
            return ::open("/dev/null", O_RDWR | O_CLOEXEC);
        }
        const std::string prefix = "/dev/vduse/";
        if (p.compare(0, prefix.size(), prefix) != 0 || !devices.count(p.substr(prefix.size()))) {
            return fail(ENOENT);
        }
        FakeVduseDevice& d = devices[p.substr(prefix.size())];
        return fcntl(d.process_end, F_DUPFD_CLOEXEC, 0);
    }

    /// The device whose node `fd` is a copy of.
    FakeVduseDevice* device_of(int fd) {
        struct stat st, node;
        if (fstat(fd, &st) < 0) {
            return nullptr;
        }
        for (auto& [name, d] : devices) {
            if (fstat(d.process_end, &node) == 0 && node.st_ino == st.st_ino && node.st_dev == st.st_dev) {
                return &d;
            }
        }
        return nullptr;
    }

    static bool is_control(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    }

    int ioctl(int fd, unsigned long request, void* arg) {
        if (const auto it = fail_next.find(request); it != fail_next.end()) {
            const int err = it->second;
            fail_next.erase(it);
            return fail(err);
        }
        if (is_control(fd)) {
            return control_ioctl(request, arg);
        }
        FakeVduseDevice* d = device_of(fd);
        if (!d) {
            return fail(ENOTTY);
        }
        switch (request) {
        case VDUSE_DEV_GET_FEATURES: *static_cast<uint64_t*>(arg) = d->driver_features; return 0;
        case VDUSE_DEV_SET_CONFIG: {
            const auto* data = static_cast<const VduseConfigData*>(arg);
            if (data->offset + data->length > d->config_space.size()) {
                return fail(EINVAL);
            }
            memcpy(d->config_space.data() + data->offset, data->buffer, data->length);
            config_writes.push_back(std::to_string(data->offset) + "+" + std::to_string(data->length));
            return 0;
        }
        case VDUSE_DEV_INJECT_CONFIG_IRQ: d->config_irqs++; return 0;
        case VDUSE_VQ_SETUP: {
            const auto* cfg = static_cast<const VduseVqConfig*>(arg);
            if (cfg->index >= d->queues.size()) {
                return fail(EINVAL);
            }
            d->queues[cfg->index].max_size = cfg->max_size;
            return 0;
        }
        case VDUSE_VQ_GET_INFO: {
            auto* info = static_cast<VduseVqInfo*>(arg);
            if (info->index >= d->queues.size()) {
                return fail(EINVAL);
            }
            const FakeVduseQueue& q = d->queues[info->index];
            info->num = q.num;
            info->desc_addr = q.ring.desc;
            info->driver_addr = q.ring.avail;
            info->device_addr = q.ring.used;
            info->ready = q.ready;
            return 0;
        }
        case VDUSE_VQ_SETUP_KICKFD: {
            const auto* e = static_cast<const VduseVqEventfd*>(arg);
            if (e->index >= d->queues.size()) {
                return fail(EINVAL);
            }
            FakeVduseQueue& q = d->queues[e->index];
            if (q.kick_fd >= 0) {
                close(q.kick_fd);
                q.kick_fd = -1;
            }
            if (e->fd != VDUSE_EVENTFD_DEASSIGN) {
                q.kick_fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
            }
            return 0;
        }
        case VDUSE_VQ_INJECT_IRQ: {
            const uint32_t index = *static_cast<const uint32_t*>(arg);
            if (index >= d->queues.size()) {
                return fail(EINVAL);
            }
            d->queues[index].irqs++;
            return 0;
        }
        case VDUSE_IOTLB_GET_FD: {
            auto* entry = static_cast<VduseIotlbEntry*>(arg);
            iotlb_lookups++;
            if (next_answer) {
                const FakeIotlbRange r = *std::exchange(next_answer, std::nullopt);
                entry->start = r.start;
                entry->last = r.last;
                entry->offset = r.offset;
                entry->perm = r.perm;
                return fcntl(memfd_, F_DUPFD_CLOEXEC, 0);
            }
            for (const FakeIotlbRange& r : ranges) {
                if (entry->start >= r.start && entry->start <= r.last) {
                    entry->start = r.start;
                    entry->last = r.last;
                    entry->offset = r.offset;
                    entry->perm = r.perm;
                    return fcntl(memfd_, F_DUPFD_CLOEXEC, 0);
                }
            }
            return fail(EINVAL);
        }
        default: return fail(ENOTTY);
        }
    }

    int control_ioctl(unsigned long request, void* arg) {
        switch (request) {
        case VDUSE_SET_API_VERSION: return *static_cast<uint64_t*>(arg) == VDUSE_API_VERSION ? 0 : fail(EINVAL);
        case VDUSE_CREATE_DEV: {
            const auto* cfg = static_cast<const VduseDevConfig*>(arg);
            const std::string name(cfg->name, strnlen(cfg->name, sizeof(cfg->name)));
            if (devices.count(name)) {
                return fail(EEXIST);
            }
            FakeVduseDevice& d = add_device(name, cfg->vq_num);
            d.config = {cfg->vendor_id, cfg->device_id, cfg->features, cfg->vq_num, cfg->vq_align};
            d.config_space.assign(cfg->config, cfg->config + cfg->config_size);
            return 0;
        }
        case VDUSE_DESTROY_DEV: {
            const char* name = static_cast<const char*>(arg);
            const auto it = devices.find(std::string(name, strnlen(name, VDUSE_NAME_MAX)));
            if (it == devices.end()) {
                return fail(ENOENT);
            }
            destroys++;
            if (it->second.busy) {
                return fail(EBUSY);
            }
            close_device(it->second);
            devices.erase(it);
            return 0;
        }
        default: return fail(ENOTTY);
        }
    }

    VduseSyscalls saved_{};
    uint8_t* mem_ = nullptr;
    int memfd_ = -1;
};

/// The driver's view of one split queue in the stand-in's memory.
class FakeDriverQueue {
public:
    FakeDriverQueue(FakeVduseKernel& kernel, const std::string& name, unsigned q, uint32_t num, uint64_t base)
        : k_(kernel), name_(name), q_(q), num_(num), base_(base) {
        kernel.set_ring(name, q, num, base);
    }

    struct Buf {
        uint64_t iova;
        uint32_t len;
        bool write;
    };

    /// Writes the chain into free descriptors and returns its head; `flags_of` can alter a descriptor.
    uint16_t add_chain(const std::vector<Buf>& bufs, bool publish = true) {
        const uint16_t head = next_desc_;
        for (size_t i = 0; i < bufs.size(); i++) {
            const uint16_t d = uint16_t((head + i) % num_);
            desc(d) = {bufs[i].iova, bufs[i].len,
                       uint16_t((bufs[i].write ? DESC_F_WRITE : 0) | (i + 1 < bufs.size() ? DESC_F_NEXT : 0)),
                       uint16_t((d + 1) % num_)};
        }
        next_desc_ = uint16_t((head + bufs.size()) % num_);
        if (publish) {
            this->publish(head);
        }
        return head;
    }
    /// One descriptor that points at an indirect table at `table` holding the chain.
    uint16_t add_indirect(uint64_t table, const std::vector<Buf>& bufs, uint32_t len_override = 0) {
        for (size_t i = 0; i < bufs.size(); i++) {
            write_desc(table + 16 * i,
                       {bufs[i].iova, bufs[i].len,
                        uint16_t((bufs[i].write ? DESC_F_WRITE : 0) | (i + 1 < bufs.size() ? DESC_F_NEXT : 0)),
                        uint16_t(i + 1)});
        }
        const uint16_t head = next_desc_;
        desc(head) = {table, len_override ? len_override : uint32_t(16 * bufs.size()), DESC_F_INDIRECT, 0};
        next_desc_ = uint16_t((head + 1) % num_);
        publish(head);
        return head;
    }
    void publish(uint16_t head) {
        avail()[2 + avail_idx_ % num_] = head;
        avail_idx_++;
        avail()[1] = avail_idx_;
    }

    struct VringDescRec {
        uint64_t addr;
        uint32_t len;
        uint16_t flags;
        uint16_t next;
    };
    VringDescRec& desc(unsigned i) { return reinterpret_cast<VringDescRec*>(k_.mem(base_))[i]; }
    void write_desc(uint64_t iova, const VringDescRec& d) { memcpy(k_.mem(iova), &d, sizeof(d)); }
    uint16_t* avail() { return reinterpret_cast<uint16_t*>(k_.mem(base_ + 0x4000)); }
    uint16_t used_idx() { return reinterpret_cast<uint16_t*>(k_.mem(base_ + 0x8000))[1]; }
    uint32_t used_id(unsigned i) { return reinterpret_cast<uint32_t*>(k_.mem(base_ + 0x8000 + 4))[2 * (i % num_)]; }
    uint32_t used_len(unsigned i) {
        return reinterpret_cast<uint32_t*>(k_.mem(base_ + 0x8000 + 4))[2 * (i % num_) + 1];
    }
    void set_used_event(uint16_t value) { avail()[2 + num_] = value; }
    void set_avail_flags(uint16_t value) { avail()[0] = value; }
    uint16_t avail_event() { return *reinterpret_cast<uint16_t*>(k_.mem(base_ + 0x8000 + 4 + 8 * num_)); }
    unsigned irqs() { return k_.dev(name_).queues.at(q_).irqs; }
    void kick() { k_.kick(name_, q_); }
    uint16_t avail_index() const { return avail_idx_; }

private:
    FakeVduseKernel& k_;
    std::string name_;
    unsigned q_;
    uint32_t num_;
    uint64_t base_;
    uint16_t next_desc_ = 0;
    uint16_t avail_idx_ = 0;
};

}  // namespace zova
