// What the stand-in VFIO kernel lacks for quirks, displays and platform devices, laid over it: device-specific
// regions with their type and further capabilities, ioeventfds, graphics planes and dma-bufs, registers of a BAR
// that are more than memory, and a platform device of its own group. Calls it does not take go to the kernel
// beneath.

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {

// Replaces entries of the global syscall table with handlers that answer for a few made-up
// descriptors and pass the rest to the table they found. The replaced entries are plain functions
// without state, so they reach the live object through a static pointer; one object can therefore
// be live at a time, built after the kernel beneath and destroyed before it. Tests fill the public
// fields, run the device code, then read what was recorded. Region offsets carry the region index
// above a fixed shift, so reads, writes and mappings are sorted by descriptor and index.
struct FakeVfioExtras {
    static constexpr int PLATFORM_GROUP_FD = 1100, PLATFORM_DEVICE_FD = 1101, COMPAT_FD = 1102;

    /// A region past the standard ones.
    struct Region {
        // Reported through the type capability, which region_info puts first in the chain.
        uint32_t type = 0, subtype = 0;
        // Backs reads, writes and mappings alike. do_mmap hands out pointers into it, so it must
        // not be resized while a mapping is in use.
        std::vector<uint8_t> data;
        std::vector<std::vector<uint8_t>> caps;  ///< Further capabilities, each with room for its header first.
        bool mmap = false;
        size_t readable = SIZE_MAX;  ///< Reads give nothing past this many bytes.
    };
    std::map<uint32_t, Region> regions;  ///< By index.

    // A refusal is ENOTTY; the request is recorded either way.
    bool accept_ioeventfd = true;
    std::vector<VfioDeviceIoeventfd> ioeventfds;  ///< What the kernel was asked, in order.
    bool reset_works = true;

    /// A BAR access that the test serves itself: returns true when it did.
    std::function<bool(int bar, uint64_t offset, uint8_t* buf, size_t count, bool write)> bar_access;

    // Graphics planes: the answer to each probe flag (absent: the query fails) and to each plane type.
    std::map<uint32_t, bool> gfx_probe;                 ///< VFIO_GFX_PLANE_TYPE_DMABUF or _REGION → supported.
    std::map<uint32_t, VfioDeviceGfxPlaneInfo> planes;  ///< By plane type.
    std::vector<uint32_t> dmabuf_ids;                   ///< Of each buffer handed out.

    // The platform device, named `platform_name` under /sys/bus/platform/devices.
    std::string platform_name = "fff51000.ethernet";
    // The part after the last slash is the group number, so "21" makes /dev/vfio/21 the group's
    // node. An empty string makes reading the link fail with ENOENT.
    std::string platform_group_link = "../../../../kernel/iommu_groups/21";
    bool platform_present = false;
    // The length is given because the list holds NUL bytes: 16 characters and a NUL, then 12 and a
    // NUL, make 30. Built from the literal alone, the string would stop after the first 16.
    std::string compatible = std::string("calxeda,hb-xgmac\0vendor,other\0", 30);
    // Turned into regions by add_platform_device, so a test that wants other sizes sets them
    // before that call.
    std::vector<uint64_t> platform_region_size = {0x1000, 0x2000};
    std::vector<std::vector<uint8_t>> platform_regions;
    // One entry for each interrupt index; the length is also the interrupt count that the device
    // reports.
    std::vector<uint32_t> platform_irq_flags = {VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_AUTOMASKED,
                                                VFIO_IRQ_INFO_EVENTFD};
    // The last eventfd given for each index, whatever action came with it.
    std::map<uint32_t, int> platform_irq_fd;
    std::vector<uint32_t> platform_unmasks;
    int compat_reads = 0;

    // The table is copied before anything is replaced, so entries not set here stay as they were
    // and the handlers can fall through to `below`. The lambdas capture nothing because the
    // entries are plain function pointers, hence the detour through current().
    explicit FakeVfioExtras(FakeVfioKernel& below_kernel) : kernel(below_kernel) {
        below = vfio_syscalls;
        current() = this;
        VfioSyscalls t = below;
        t.open = [](const char* path, int flags) { return current()->do_open(path, flags); };
        t.close = [](int fd) { return current()->do_close(fd); };
        t.ioctl = [](int fd, unsigned long request, void* arg) { return current()->do_ioctl(fd, request, arg); };
        t.readlink = [](const char* path, char* buf, size_t size) { return current()->do_readlink(path, buf, size); };
        t.pread = [](int fd, void* buf, size_t count, off_t offset) {
            return current()->access(fd, static_cast<uint8_t*>(buf), count, offset, false);
        };
        // The shared handler takes a writable buffer. With `write` set it only copies out of it,
        // and a bar_access hook has to do the same.
        t.pwrite = [](int fd, const void* buf, size_t count, off_t offset) {
            return current()->access(fd, static_cast<uint8_t*>(const_cast<void*>(buf)), count, offset, true);
        };
        t.mmap = [](void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
            return current()->do_mmap(addr, length, prot, flags, fd, offset);
        };
        t.munmap = [](void* addr, size_t length) { return current()->do_munmap(addr, length); };
        t.stat = [](const char* path, struct stat* st) { return current()->do_stat(path, st); };
        vfio_syscalls = t;
    }
    // Puts back the whole table as it was at construction, so stacked overlays have to be undone
    // in the reverse of the order in which they were laid.
    ~FakeVfioExtras() {
        vfio_syscalls = below;
        current() = nullptr;
    }
    FakeVfioExtras(const FakeVfioExtras&) = delete;

    /// Adds region `index` and raises the device's region count to cover it.
    Region& add_region(uint32_t index, uint32_t type, uint32_t subtype, size_t size) {
        // Adding an index again reuses its entry: the bytes are zeroed, while caps, mmap and
        // readable keep their values. The returned reference stays good when further regions are
        // added, since map nodes do not move.
        Region& r = regions[index];
        r.type = type;
        r.subtype = subtype;
        r.data.assign(size, 0);
        // Index 9 raises a count of 9 to 10; an index already covered leaves the count alone.
        kernel.num_regions = std::max(kernel.num_regions, index + 1);
        return r;
    }

    // Makes the platform paths answer here instead of beneath, and rebuilds the regions zeroed.
    // Pointers from earlier mappings of them do not survive this.
    void add_platform_device() {
        platform_present = true;
        platform_regions.clear();
        for (uint64_t size : platform_region_size) {
            platform_regions.emplace_back(size);
        }
    }

    // Null outside the lifetime of an overlay. The handlers rely on it being set, so they may run
    // only between construction and destruction.
    static FakeVfioExtras*& current() {
        static FakeVfioExtras* e = nullptr;
        return e;
    }

private:
    FakeVfioKernel& kernel;
    VfioSyscalls below{};
    // Holds the platform group, its device and the compatible file while they are open;
    // descriptors from the kernel beneath do not enter it.
    std::set<int> open_fds;
    struct Mapping {
        void* addr;
        size_t length;
    };
    std::vector<Mapping> mmaps;

    std::string platform_path() const { return "/sys/bus/platform/devices/" + platform_name; }

    int do_open(const char* path, int flags) {
        const std::string p = path;
        // Checked for paths that are passed on as well: without close-on-exec a descriptor would
        // leak into child processes.
        EXPECT_TRUE(flags & O_CLOEXEC) << p;
        int fd = -1;
        if (platform_present && p == "/dev/vfio/" + platform_group_link.substr(platform_group_link.rfind('/') + 1)) {
            fd = PLATFORM_GROUP_FD;
        } else if (platform_present && p == platform_path() + "/of_node/compatible") {
            fd = COMPAT_FD;
        } else {
            return below.open(path, flags);
        }
        // Each of these opens once at a time, as a real VFIO group node does, so code that forgets
        // to close one meets EBUSY at its next open.
        if (open_fds.count(fd)) {
            errno = EBUSY;
            return -1;
        }
        open_fds.insert(fd);
        return fd;
    }

    int do_close(int fd) {
        // The number erased tells whether the descriptor was ours. A second close, or the close of
        // a dma-buf's eventfd, goes on to the kernel beneath.
        if (open_fds.erase(fd)) {
            return 0;
        }
        return below.close(fd);
    }

    ssize_t do_readlink(const char* path, char* buf, size_t size) {
        if (platform_present && std::string(path) == platform_path() + "/iommu_group") {
            if (platform_group_link.empty()) {
                errno = ENOENT;
                return -1;
            }
            // As with the system call, the text is cut to `size` and gets no terminator, so the
            // caller has to go by the returned length.
            const size_t n = std::min(size, platform_group_link.size());
            std::memcpy(buf, platform_group_link.data(), n);
            return ssize_t(n);
        }
        return below.readlink(path, buf, size);
    }

    int do_stat(const char* path, struct stat* st) {
        if (platform_present && std::string(path) == platform_path()) {
            *st = {};
            st->st_mode = S_IFDIR | 0755;
            return 0;
        }
        return below.stat(path, st);
    }

    int do_ioctl(int fd, unsigned long request, void* arg) {
        if (fd == PLATFORM_GROUP_FD) {
            return platform_group_ioctl(request, arg);
        }
        if (fd == PLATFORM_DEVICE_FD) {
            return platform_device_ioctl(request, arg);
        }
        if (fd != FakeVfioKernel::DEVICE_FD) {
            return below.ioctl(fd, request, arg);
        }
        switch (request) {
        case VFIO_DEVICE_GET_INFO: {
            const int ret = below.ioctl(fd, request, arg);
            // Applied after the kernel beneath has answered, and looked up on each query, so a
            // change shows at the next one.
            if (!reset_works) {
                static_cast<VfioDeviceInfo*>(arg)->flags &= ~VFIO_DEVICE_FLAGS_RESET;
            }
            return ret;
        }
        case VFIO_DEVICE_GET_REGION_INFO: {
            auto* info = static_cast<VfioRegionInfo*>(arg);
            auto it = regions.find(info->index);
            // An index found in `regions` hides the kernel's own region of that index.
            if (it == regions.end()) {
                return below.ioctl(fd, request, arg);
            }
            return region_info(info, it->second);
        }
        case VFIO_DEVICE_IOEVENTFD: {
            auto* request_ = static_cast<VfioDeviceIoeventfd*>(arg);
            EXPECT_EQ(request_->argsz, 32u);
            // Recorded before a refusal, so a test also sees the attempts that fail.
            ioeventfds.push_back(*request_);
            if (!accept_ioeventfd) {
                errno = ENOTTY;
                return -1;
            }
            return 0;
        }
        case VFIO_DEVICE_QUERY_GFX_PLANE: return query_plane(static_cast<VfioDeviceGfxPlaneInfo*>(arg));
        case VFIO_DEVICE_GET_GFX_DMABUF: {
            dmabuf_ids.push_back(*static_cast<uint32_t*>(arg));
            return eventfd(0, EFD_CLOEXEC);  // stands in for the buffer; its user closes it
        }
        }
        return below.ioctl(fd, request, arg);
    }

    static constexpr uint64_t SHIFT = FakeVfioKernel::REGION_SHIFT;

    // Follows VFIO's argsz protocol: argsz comes back as the size needed, and the capabilities are
    // written only if the buffer already had that size. With further capabilities of 16 and 24
    // bytes the need is 32 + 16 + 16 + 24 = 88: a first call with 32 gets argsz 88 and cap_offset
    // 0, a second with 88 gets the chain.
    int region_info(VfioRegionInfo* info, const Region& r) {
        uint32_t need = 32 + sizeof(VfioRegionInfoCapType);
        for (const auto& cap : r.caps) {
            need += uint32_t(cap.size());
        }
        // Kept before argsz is overwritten, since it is what tells how much room the buffer has.
        const uint32_t given = info->argsz;
        info->argsz = need;
        info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_CAPS |
                      (r.mmap ? VFIO_REGION_INFO_FLAG_MMAP : 0);
        info->size = r.data.size();
        info->offset = uint64_t(info->index) << SHIFT;
        if (given < need) {
            info->cap_offset = 0;
            return 0;
        }
        auto* bytes = reinterpret_cast<uint8_t*>(info);
        info->cap_offset = 32;
        uint32_t at = 32;
        // Links count from the start of `info`, and 0 ends the chain. With the 16 and 24 byte
        // capabilities, the type entry at 32 points to 48, the entry there to 64, and the one at
        // 64 holds 0.
        const uint32_t type_next = r.caps.empty() ? 0 : at + uint32_t(sizeof(VfioRegionInfoCapType));
        const VfioRegionInfoCapType type{{VFIO_REGION_INFO_CAP_TYPE, 1, type_next}, r.type, r.subtype};
        std::memcpy(bytes + at, &type, sizeof(type));
        at += sizeof(type);
        for (size_t i = 0; i < r.caps.size(); i++) {
            std::memcpy(bytes + at, r.caps[i].data(), r.caps[i].size());
            // Only the link is written over; id and version come from the test's bytes, so each
            // entry has to be at least a header long.
            auto* hdr = reinterpret_cast<VfioInfoCapHeader*>(bytes + at);
            at += uint32_t(r.caps[i].size());
            hdr->next = i + 1 < r.caps.size() ? at : 0;
        }
        return 0;
    }

    int query_plane(VfioDeviceGfxPlaneInfo* plane) {
        EXPECT_EQ(plane->argsz, 64u);
        // Without the probe bit the kind is left, so probes and real queries are decided by the
        // same table.
        const uint32_t kind = plane->flags & ~VFIO_GFX_PLANE_TYPE_PROBE;
        // Counting first keeps the lookup from inserting an entry for a kind the test did not
        // name.
        if (!gfx_probe.count(kind) || !gfx_probe[kind]) {
            errno = EINVAL;
            return -1;
        }
        if (plane->flags & VFIO_GFX_PLANE_TYPE_PROBE) {
            return 0;
        }
        // The whole structure is replaced below, so the caller's flags and plane type are set
        // aside and put back.
        const uint32_t type = plane->drm_plane_type, flags = plane->flags;
        auto it = planes.find(type);
        *plane = it == planes.end() ? VfioDeviceGfxPlaneInfo{} : it->second;  // none: nothing shown now
        plane->flags = flags;
        plane->drm_plane_type = type;
        return 0;
    }

    int platform_group_ioctl(unsigned long request, void* arg) {
        switch (request) {
        case VFIO_GROUP_GET_STATUS: static_cast<VfioGroupStatus*>(arg)->flags = VFIO_GROUP_FLAGS_VIABLE; return 0;
        case VFIO_GROUP_SET_CONTAINER:
        case VFIO_GROUP_UNSET_CONTAINER: return 0;
        case VFIO_GROUP_GET_DEVICE_FD:
            // The device is handed out once: a request while it is open fails just as a wrong name
            // does, and closing it makes it available again.
            if (std::string(static_cast<const char*>(arg)) != platform_name || open_fds.count(PLATFORM_DEVICE_FD)) {
                errno = ENODEV;
                return -1;
            }
            open_fds.insert(PLATFORM_DEVICE_FD);
            return PLATFORM_DEVICE_FD;
        }
        errno = ENOTTY;
        return -1;
    }

    int platform_device_ioctl(unsigned long request, void* arg) {
        switch (request) {
        case VFIO_DEVICE_GET_INFO: {
            auto* info = static_cast<VfioDeviceInfo*>(arg);
            info->flags = VFIO_DEVICE_FLAGS_PLATFORM;
            info->num_regions = uint32_t(platform_regions.size());
            info->num_irqs = uint32_t(platform_irq_flags.size());
            return 0;
        }
        case VFIO_DEVICE_GET_REGION_INFO: {
            auto* info = static_cast<VfioRegionInfo*>(arg);
            if (info->index >= platform_regions.size()) {
                errno = EINVAL;
                return -1;
            }
            // With no capabilities to add, the plain 32 bytes suffice and the caller need not ask
            // twice.
            info->argsz = 32;
            info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_MMAP;
            info->size = platform_regions[info->index].size();
            info->offset = uint64_t(info->index) << SHIFT;
            return 0;
        }
        case VFIO_DEVICE_GET_IRQ_INFO: {
            auto* info = static_cast<VfioIrqInfo*>(arg);
            EXPECT_EQ(info->argsz, 16u);
            if (info->index >= platform_irq_flags.size()) {
                errno = EINVAL;
                return -1;
            }
            info->flags = platform_irq_flags[info->index];
            info->count = 1;
            return 0;
        }
        case VFIO_DEVICE_SET_IRQS: {
            auto* set = static_cast<VfioIrqSet*>(arg);
            // The two checks are independent: an unmask that brings an eventfd is noted in both
            // records.
            if (set->flags & VFIO_IRQ_SET_ACTION_UNMASK) {
                platform_unmasks.push_back(set->index);
            }
            if (set->flags & VFIO_IRQ_SET_DATA_EVENTFD) {
                int32_t efd;
                // The descriptor follows the header as raw payload. One is read, in line with the
                // count of 1 reported for each index.
                std::memcpy(&efd, reinterpret_cast<uint8_t*>(set) + sizeof(VfioIrqSet), sizeof(efd));
                platform_irq_fd[set->index] = efd;
            }
            return 0;
        }
        }
        errno = ENOTTY;
        return -1;
    }

    ssize_t access(int fd, uint8_t* buf, size_t count, off_t offset, bool write) {
        // Position 0x10 of region 2 arrives as (2 << SHIFT) + 0x10 and is split again here. The
        // compatible file uses plain offsets, which end up whole in `within`.
        const uint64_t index = uint64_t(offset) >> SHIFT;
        const uint64_t within = uint64_t(offset) & ((1ull << SHIFT) - 1);
        if (fd == COMPAT_FD) {
            // The access that finds the end of the file counts too.
            compat_reads++;
            if (write || within >= compatible.size()) {
                return 0;
            }
            const size_t n = std::min(count, compatible.size() - size_t(within));
            std::memcpy(buf, compatible.data() + within, n);
            return ssize_t(n);
        }
        std::vector<uint8_t>* data = nullptr;
        size_t end = SIZE_MAX;
        if (fd == PLATFORM_DEVICE_FD && index < platform_regions.size()) {
            data = &platform_regions[index];
        } else if (fd == FakeVfioKernel::DEVICE_FD && regions.count(uint32_t(index))) {
            // Added regions are looked up before the BAR hook, so one added at an index below 6
            // keeps bar_access from being asked. A hook that returns false leaves the access to
            // the kernel beneath.
            data = &regions[uint32_t(index)].data;
            end = write ? SIZE_MAX : regions[uint32_t(index)].readable;
        } else if (fd == FakeVfioKernel::DEVICE_FD && index < 6 && bar_access &&
                   bar_access(int(index), within, buf, count, write)) {
            return ssize_t(count);
        }
        if (!data) {
            return write ? below.pwrite(fd, buf, count, offset) : below.pread(fd, buf, count, offset);
        }
        // Accesses are cut short as on a file. With 0x10 readable of 0x1000 bytes, a read of 8 at
        // 0xc gives 4 and one at 0x10 gives 0; a write is bounded by the data alone.
        end = std::min(end, data->size());
        if (within >= end) {
            return 0;
        }
        const size_t n = std::min(count, end - size_t(within));
        write ? std::memcpy(data->data() + within, buf, n) : std::memcpy(buf, data->data() + within, n);
        return ssize_t(n);
    }

    void* do_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
        const uint64_t index = uint64_t(offset) >> SHIFT;
        const uint64_t within = uint64_t(offset) & ((1ull << SHIFT) - 1);
        std::vector<uint8_t>* data = nullptr;
        if (fd == PLATFORM_DEVICE_FD && index < platform_regions.size()) {
            data = &platform_regions[index];
        } else if (fd == FakeVfioKernel::DEVICE_FD && regions.count(uint32_t(index))) {
            data = &regions[uint32_t(index)].data;
        }
        if (!data) {
            return below.mmap(addr, length, prot, flags, fd, offset);
        }
        // A private mapping would keep stores from reaching the region, so it is refused like an
        // empty one or one that runs past the end.
        if (!(flags & MAP_SHARED) || within + length > data->size() || !length) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // The address lies in the region's own bytes, so a store through the mapping shows in
        // later reads and the other way round.
        void* p = data->data() + within;
        mmaps.push_back({p, length});
        return p;
    }

    // Recognised by the exact pair of address and length. Such a mapping must not reach the real
    // munmap, because its memory belongs to a vector.
    int do_munmap(void* addr, size_t length) {
        for (auto it = mmaps.begin(); it != mmaps.end(); ++it) {
            if (it->addr == addr && it->length == length) {
                mmaps.erase(it);
                return 0;
            }
        }
        return below.munmap(addr, length);
    }
};

}  // namespace zova
