// A stand-in for the kernel's VFIO side, for tests: a container, a group and one emulated PCI function whose
// configuration space and BARs are plain memory, answering every call that goes through `vfio_syscalls`.
// The DMA map that the IOMMU keeps is recorded so that a test can translate an I/O address back to memory.

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/vfio/vfio_kernel.h"

namespace zova {

// Replaces the `vfio_syscalls` table for its lifetime and answers the calls from members that a
// test sets, recording what was asked so that the test can check it. The table's functions find
// the object through `current()`, so one instance may live at a time. A descriptor's number tells
// `do_ioctl` whether container, group or device code answers, and a region offset carries the
// region's index in its high bits for `config_access` and `do_mmap`. Mappings land in `dma`, where
// `translate` looks them up, possibly from a device model's thread.
struct FakeVfioKernel {
    // The numbers encode the kind of object. Containers are 900, 910 and so on up to 990, other
    // groups are 1000 plus their number, and repeated opens of the first function take 951 and up,
    // leaving out multiples of ten. `do_ioctl` and `do_close` rely on this split, so a new kind of
    // descriptor needs numbers that collide with none of these.
    static constexpr int CONTAINER_FD = 900, GROUP_FD = 901, DEVICE_FD = 902, SECOND_DEVICE_FD = 903;
    // A region's file offset is its index shifted left by 40 bits, with the position inside the
    // region below. Byte 0x100 of BAR 2 is at 0x20000000100.
    static constexpr uint64_t REGION_SHIFT = 40;

    // What the kernel will answer; a test changes these before opening.
    int api_version = 0;
    // When false, hides VFIO_TYPE1_IOMMU alone; the v2 model is still offered as long as it is in
    // `extensions`.
    bool type1 = true;
    std::string group_link = "../../../kernel/iommu_groups/17";
    uint32_t group_flags = VFIO_GROUP_FLAGS_VIABLE;
    uint32_t num_regions = VFIO_PCI_NUM_REGIONS;
    std::vector<VfioIovaRange> iova_ranges;  ///< Empty: no range capability.
    std::map<unsigned long, int> fail;       ///< A request that fails, and its errno.
    std::set<int> groups{17};                ///< Group numbers that have a node.
    std::set<int> refusing_groups;           ///< Groups that an existing container does not take.
    std::set<unsigned long> extensions{VFIO_TYPE1_IOMMU, VFIO_TYPE1v2_IOMMU};
    int dma_avail = -1;                      ///< The DMA_AVAIL capability's count; -1 for none.
    std::set<unsigned long> refused_models;  ///< VFIO_SET_IOMMU fails for these.
    // Kept once for the whole object, not per container, and it selects which set of container
    // requests is answered from then on.
    unsigned long iommu_model = 0;           ///< What VFIO_SET_IOMMU chose.
    /// The sPAPR TCE IOMMU: a default 32-bit window, registered RAM and the windows made.
    struct Spapr {
        uint32_t dma32_start = 0;
        uint32_t dma32_size = 0x40000000;
        uint64_t pgsizes = 0x1000 | 0x10000 | 0x1000000;
        uint32_t min_levels = 0;  ///< Fewer levels are refused.
        // Creating a window does not advance this. A test that makes two windows has to move it in
        // between, or the second takes the first one's place in `windows`.
        uint64_t next_start = 0;  ///< Where the next window is placed.
        bool fail_register = false;
        bool enabled = false;
        std::map<uint64_t, uint64_t> registered;  ///< Host address to size.
        std::map<uint64_t, uint64_t> windows{{0, 0x40000000}};
        std::vector<VfioIommuSpaprTceCreate> creates;
        std::vector<uint64_t> removed;
    } spapr;
    uint64_t iommu_pgsizes = 0x1000;
    uint64_t migration_pgsizes = 0;  ///< Of the dirty-tracking capability; 0 for none.
    uint64_t max_dirty_bitmap_size = 0x10000;
    std::set<uint64_t> dirty_pages;  ///< I/O addresses of pages a device wrote, until a bitmap reports them.
    std::vector<VfioRegionSparseMmapArea> sparse_areas;  ///< Of BAR 0; empty for none.
    int fail_mmap_at = -1;                               ///< The mmap call, counted from 0, that fails.
    // Counts down with each refusal: with 2, two MAP_DMA calls fail and the third one maps.
    int map_busy = 0;                                    ///< This many MAP_DMA calls fail with EBUSY.
    bool refuse_top_unmap = false;                       ///< UNMAP_DMA refuses ranges that end at 2^64.
    int container_opens = 0;
    std::string subsystem = "/sys/bus/pci";  ///< Where the function's subsystem link leads.
    bool fail_bar_access = false;
    size_t map_limit = 0;  ///< The most mappings at once, as the kernel limits them; 0 for none.
    std::map<uint32_t, uint32_t> irq_flags{{VFIO_PCI_INTX_IRQ_INDEX, VFIO_IRQ_INFO_EVENTFD},
                                           {VFIO_PCI_MSI_IRQ_INDEX, VFIO_IRQ_INFO_EVENTFD},
                                           {VFIO_PCI_MSIX_IRQ_INDEX, VFIO_IRQ_INFO_EVENTFD}};

    std::map<uint32_t, uint32_t> irq_count;  ///< Vectors of an index; 1 where not given.
    uint32_t msi_limit = 0;   ///< Enabling more MSI vectors than this answers with this count; 0 for no limit.
    uint32_t msi_answer = 0;  ///< Every MSI enable is answered with this count; 0 for none.
    bool reset_flag = true;   ///< The device info offers VFIO_DEVICE_RESET.
    /// The functions a bus reset of either function would reset, as the hot-reset info reports them.
    std::vector<VfioPciDependentDevice> reset_domain;
    /// A second function, in group `second_group`, with only a configuration space (`config2`); empty for none.
    std::string second_function;
    int second_group = 18;
    std::vector<uint8_t> config2 = std::vector<uint8_t>(256);

    /// A device whose driver offers the migration region, as region MIGRATION_INDEX: while saving it produces
    /// `source` through its data window, as much at a time as the window holds; while resuming it takes in what
    /// is placed in the window.
    static constexpr uint32_t MIGRATION_INDEX = 9;
    struct MigrationDevice {
        bool present = false;
        uint64_t size = 0x1800;         ///< Of the region.
        uint64_t data_offset = 0x1000;  ///< Where the data window starts; it runs to the region's end.
        bool mmap_window = false;       ///< The window can be mapped.
        uint32_t state = VFIO_DEVICE_STATE_RUNNING;
        std::vector<uint8_t> source;
        size_t produced = 0;
        uint64_t chunk = 0;  ///< In the window now.
        std::vector<uint8_t> received;
        std::vector<uint64_t> confirmed;  ///< Each data_size written while resuming.
        std::vector<uint32_t> states;     ///< Each state written.
        bool fail_state_write = false;
        bool fails_into_error = false;  ///< A refused state write leaves the device in its error state.
        std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1800);
        // What is left to hand out while saving; a part counts as gone once it has been put into
        // the window, before anyone has read it.
        uint64_t pending() const { return (state & VFIO_DEVICE_STATE_SAVING) ? source.size() - produced : 0; }
    } migration;

    // The emulated function.
    std::vector<uint8_t> config = std::vector<uint8_t>(256);
    std::vector<uint64_t> bar_size = {0x4000, 0, 0x1000, 0, 0, 0};
    std::vector<std::vector<uint8_t>> bars;
    std::vector<uint8_t> rom;      ///< The option ROM region; empty for none.
    std::vector<uint8_t> vga;      ///< The legacy VGA region; empty for none.
    size_t rom_served = SIZE_MAX;  ///< Reads of the ROM return nothing past this many bytes.
    /// Config bits that read back as zero whatever is written, as the ROM register's size bits do.
    std::vector<uint8_t> config_ro = std::vector<uint8_t>(256);
    /// Config bits that keep their value whatever is written, as a function stuck in a power state has them.
    std::vector<uint8_t> config_stuck = std::vector<uint8_t>(256);

    // What the process did.
    std::set<int> open_fds;
    std::vector<std::string> opened;
    struct Dma {
        uint64_t vaddr, size;
    };
    // One map serves every container, keyed by where each mapping starts.
    std::map<uint64_t, Dma> dma;      ///< By I/O address; under `dma_lock`.
    std::vector<uint32_t> map_flags;  ///< Of each mapping made.
    mutable std::mutex dma_lock;      ///< A device model may translate from its own thread.
    std::vector<std::pair<uint64_t, uint64_t>> unmaps;
    bool dirty_tracking = false;
    bool refuse_dirty_start = false;    ///< VFIO_IOMMU_DIRTY_PAGES with START fails with EINVAL.
    std::vector<uint32_t> dirty_flags;  ///< Of each VFIO_IOMMU_DIRTY_PAGES call.
    std::vector<std::pair<uint64_t, uint64_t>> bitmap_queries;
    std::vector<std::pair<uint64_t, uint64_t>> bitmap_unmaps;  ///< Those of `unmaps` that took a bitmap.
    std::map<uint32_t, int> irq_fd;                    ///< The eventfd bound to subindex 0 of each interrupt index.
    std::map<uint32_t, std::vector<int32_t>> irq_fds;  ///< Every subindex of each index, as the kernel holds them.
    int intx_unmasks = 0;
    struct Mapping {
        void* addr;
        size_t length;
        off_t offset;
    };
    std::vector<Mapping> mmaps;
    int resets = 0;
    std::vector<int> reset_fds;                    ///< The device of each VFIO_DEVICE_RESET.
    std::vector<std::vector<int32_t>> hot_resets;  ///< The group descriptors of each VFIO_DEVICE_PCI_HOT_RESET.
    std::vector<VfioIrqSet> irq_sets;

    // `current()` is set before the table is installed, because the table's functions dereference
    // it at once. The destructor undoes the two in the opposite order for the same reason.
    FakeVfioKernel() {
        for (uint64_t size : bar_size) {
            bars.emplace_back(size);
        }
        current() = this;
        saved = vfio_syscalls;
        vfio_syscalls = table;
    }
    ~FakeVfioKernel() {
        vfio_syscalls = saved;
        current() = nullptr;
    }
    FakeVfioKernel(const FakeVfioKernel&) = delete;

    // Reallocates and zeroes the BAR, so pointers that `do_mmap` handed out for it may no longer
    // be valid. Call it before the device is mapped and before a device model's thread starts
    // polling.
    void set_bar_size(int index, uint64_t size) {
        bar_size[size_t(index)] = size;
        bars[size_t(index)].assign(size, 0);
    }
    uint16_t command() const { return uint16_t(config[4] | config[5] << 8); }
    /// The memory at `iova`, or null when the IOMMU has nothing mapped there for `length` bytes.
    uint8_t* translate(uint64_t iova, uint64_t length) const {
        // The lock covers the lookup, not the use of the returned pointer: the memory behind the
        // mapping has to stay alive while the caller works with it.
        std::lock_guard guard(dma_lock);
        // The mapping that could hold `iova` is the one before the first that starts above it.
        // With 0x2000 bytes mapped at 0x10000, address 0x11800 fits for 0x800 bytes (0x1800 +
        // 0x800 = 0x2000) but not for one more. A range that runs on into a neighbouring mapping
        // is refused too, as the two need not be adjacent in memory.
        auto it = dma.upper_bound(iova);
        if (it == dma.begin()) {
            return nullptr;
        }
        --it;
        if (iova - it->first + length > it->second.size) {
            return nullptr;
        }
        return reinterpret_cast<uint8_t*>(it->second.vaddr + (iova - it->first));
    }

    // Returns a reference so that the constructor and destructor can assign to the pointer.
    static FakeVfioKernel*& current() {
        static FakeVfioKernel* k = nullptr;
        return k;
    }

private:
    VfioSyscalls saved{};
    int mmap_calls = 0;

    // Sets errno and returns -1 if the test asked for this request to fail. The entry stays in
    // `fail`, so the request goes on failing until the test removes it.
    int failed(unsigned long request) {
        auto it = fail.find(request);
        if (it == fail.end()) {
            return 0;
        }
        errno = it->second;
        return -1;
    }

    int do_open(const char* path, int flags) {
        // Recorded before the path is judged, so failed opens are listed too.
        opened.push_back(path);
        // A host program that the emulator starts must not inherit the device.
        EXPECT_TRUE(flags & O_CLOEXEC) << path;
        int fd = -1;
        int number = -1;
        if (std::string(path) == "/dev/vfio/vfio") {
            // Each open gives a new container, 900 first and then 910, and the count never goes
            // back on close. Ten opens fit; an eleventh would get 1000, which the other methods
            // take for a group.
            fd = CONTAINER_FD + 10 * container_opens++;
        } else if (sscanf(path, "/dev/vfio/%d", &number) == 1 && groups.count(number) &&
                   std::string(path) == "/dev/vfio/" + std::to_string(number) && number != 17) {
            // Group 17 is kept out of this branch and gets GROUP_FD below, through the last
            // component of `group_link`. The path is rebuilt from the parsed number and compared
            // because sscanf accepts trailing text, such as "18x".
            fd = 1000 + number;
        } else if (std::string(path) == "/dev/vfio/" + group_link.substr(group_link.rfind('/') + 1)) {
            fd = GROUP_FD;
        }
        // A group that is still open cannot be opened a second time, so a leaked group descriptor
        // shows up as a failed open.
        if (fd < 0 || open_fds.count(fd)) {
            errno = ENOENT;
            return -1;
        }
        open_fds.insert(fd);
        return fd;
    }

    int do_close(int fd) {
        // Closing a descriptor twice, or one that was never handed out, fails the test but not the
        // call.
        EXPECT_TRUE(open_fds.erase(fd)) << "closing " << fd;
        if (fd >= CONTAINER_FD && fd < 1000 && fd % 10 == 0) {
            // The last reference to the container takes its mappings with it.
            std::lock_guard guard(dma_lock);
            dma.clear();
        }
        return 0;
    }

    ssize_t do_readlink(const char* path, char* buf, size_t size) {
        std::string link;
        if (std::string(path) == "/sys/bus/pci/devices/0000:01:00.0/iommu_group") {
            link = group_link;
        } else if (!second_function.empty() &&
                   std::string(path) == "/sys/bus/pci/devices/" + second_function + "/iommu_group") {
            link = "../../../kernel/iommu_groups/" + std::to_string(second_group);
        } else {
            errno = ENOENT;
            return -1;
        }
        // As with readlink(2), the result is cut to the buffer and has no terminating zero; the
        // caller has to use the returned length.
        const size_t n = std::min(size, link.size());
        std::memcpy(buf, link.data(), n);
        return ssize_t(n);
    }

    int do_ioctl(int fd, unsigned long request, void* arg) {
        // Checked before the descriptor is looked at, so an entry in `fail` applies to containers,
        // groups and devices alike.
        if (failed(request)) {
            return -1;
        }
        if (fd >= CONTAINER_FD && fd < 1000 && fd % 10 == 0) {
            return container_ioctl(request, arg);
        }
        if (fd == GROUP_FD || fd >= 1000) {
            return group_ioctl(fd, request, arg);
        }
        // Reopened devices are numbered from 951; multiples of ten in that range are containers
        // and were taken above.
        if (fd == DEVICE_FD || fd == SECOND_DEVICE_FD || (fd > 950 && fd < 1000 && fd % 10)) {
            return device_ioctl(fd, request, arg);
        }
        errno = EBADF;
        return -1;
    }

    /// Writes the dirty bits of a range into the caller's bitmap, and cleans them.
    int fill_bitmap(uint64_t iova, uint64_t size, const VfioBitmap& bitmap) {
        // One bit per page, in whole 64-bit words. A range of 0x41000 bytes has 65 pages and needs
        // two words, so a bitmap of fewer than 16 bytes is refused.
        const uint64_t pages = (size + bitmap.pgsize - 1) / bitmap.pgsize;
        EXPECT_EQ(bitmap.pgsize, 0x1000u);
        if (!dirty_tracking || bitmap.size < (pages + 63) / 64 * 8) {
            errno = EINVAL;
            return -1;
        }
        auto* words = reinterpret_cast<uint64_t*>(bitmap.data);
        for (auto it = dirty_pages.lower_bound(iova); it != dirty_pages.end() && *it < iova + size;) {
            const uint64_t page = (*it - iova) / bitmap.pgsize;
            // Bits are added to what the buffer holds, so the caller has to pass it zeroed. For a
            // range at 0x10000, a dirty page at 0x51000 is page 65, which is bit 1 of word 1.
            words[page / 64] |= uint64_t{1} << (page % 64);
            // Erasing the page makes the next query report it clean unless it is dirtied again.
            // `erase` returns the next element, which keeps the iteration valid.
            it = dirty_pages.erase(it);
        }
        return 0;
    }

    /// The sPAPR TCE models share request numbers with type1.
    int spapr_ioctl(unsigned long request, void* arg) {
        Spapr& p = spapr;
        switch (request) {
        case VFIO_IOMMU_ENABLE: p.enabled = true; return 0;
        case VFIO_IOMMU_SPAPR_TCE_GET_INFO: {
            auto* info = static_cast<VfioIommuSpaprTceInfo*>(arg);
            EXPECT_EQ(info->argsz, 32u);
            info->dma32_window_start = p.dma32_start;
            info->dma32_window_size = p.dma32_size;
            info->ddw.pgsizes = p.pgsizes;
            return 0;
        }
        case VFIO_IOMMU_SPAPR_REGISTER_MEMORY:
        case VFIO_IOMMU_SPAPR_UNREGISTER_MEMORY: {
            auto* reg = static_cast<VfioIommuSpaprRegisterMemory*>(arg);
            EXPECT_EQ(reg->argsz, 24u);
            if (request == VFIO_IOMMU_SPAPR_UNREGISTER_MEMORY) {
                // The comma expression sets errno and yields -1 when nothing was registered at
                // that address. The size given is not compared with the registered one.
                return p.registered.erase(reg->vaddr) ? 0 : (errno = ENOENT, -1);
            }
            if (p.fail_register) {
                errno = ENOMEM;
                return -1;
            }
            p.registered[reg->vaddr] = reg->size;
            return 0;
        }
        case VFIO_IOMMU_SPAPR_TCE_CREATE: {
            auto* create = static_cast<VfioIommuSpaprTceCreate*>(arg);
            EXPECT_EQ(create->argsz, 40u);
            // Recorded before the level check, so a caller that retries with more levels leaves
            // all its attempts here.
            p.creates.push_back(*create);
            if (create->levels < p.min_levels) {
                errno = EINVAL;
                return -1;
            }
            // The kernel chooses where the window goes and answers through the caller's structure;
            // I/O addresses for the window have to be based on this value.
            create->start_addr = p.next_start;
            p.windows[create->start_addr] = create->window_size;
            return 0;
        }
        case VFIO_IOMMU_SPAPR_TCE_REMOVE: {
            auto* remove = static_cast<VfioIommuSpaprTceRemove*>(arg);
            EXPECT_EQ(remove->argsz, 16u);
            p.removed.push_back(remove->start_addr);
            return p.windows.erase(remove->start_addr) ? 0 : (errno = EINVAL, -1);
        }
        case VFIO_IOMMU_MAP_DMA:
        // Mappings share the type1 code and the `dma` map, so `translate` works the same under
        // either kind of IOMMU.
        case VFIO_IOMMU_UNMAP_DMA: return type1_ioctl(request, arg);
        }
        errno = ENOTTY;
        return -1;
    }

    int container_ioctl(unsigned long request, void* arg) {
        if (iommu_model == VFIO_SPAPR_TCE_IOMMU || iommu_model == VFIO_SPAPR_TCE_v2_IOMMU) {
            // The three requests that negotiate the model are answered the same way whatever the
            // model is; the rest go to the sPAPR code, as the same number can mean something else
            // there.
            switch (request) {
            case VFIO_GET_API_VERSION:
            case VFIO_CHECK_EXTENSION:
            case VFIO_SET_IOMMU: break;
            default: return spapr_ioctl(request, arg);
            }
        }
        return type1_ioctl(request, arg);
    }

    int type1_ioctl(unsigned long request, void* arg) {
        switch (request) {
        case VFIO_GET_API_VERSION: return api_version;
        case VFIO_CHECK_EXTENSION:
            // The argument is a number passed in the pointer, not an address. The answer is 1 or
            // 0.
            return extensions.count(reinterpret_cast<uintptr_t>(arg)) &&
                   (type1 || reinterpret_cast<uintptr_t>(arg) != VFIO_TYPE1_IOMMU);
        case VFIO_SET_IOMMU:
            // Only `refused_models` is consulted, not `extensions`, so a test can offer a model
            // and still have it refused when chosen.
            if (refused_models.count(reinterpret_cast<uintptr_t>(arg))) {
                errno = EINVAL;
                return -1;
            }
            iommu_model = reinterpret_cast<uintptr_t>(arg);
            return 0;
        case VFIO_IOMMU_GET_INFO: {
            auto* info = static_cast<VfioIommuType1Info*>(arg);
            // The capabilities, each as the bytes of its record with the chain link left to fill.
            std::vector<std::vector<uint8_t>> caps;
            if (!iova_ranges.empty()) {
                const VfioIommuType1InfoCapIovaRange cap{.header = {VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, 1, 0},
                                                         .nr_iovas = uint32_t(iova_ranges.size()),
                                                         .reserved = 0};
                std::vector<uint8_t> bytes(sizeof(cap) + iova_ranges.size() * sizeof(VfioIovaRange));
                std::memcpy(bytes.data(), &cap, sizeof(cap));
                std::memcpy(bytes.data() + sizeof(cap), iova_ranges.data(), iova_ranges.size() * sizeof(VfioIovaRange));
                caps.push_back(bytes);
            }
            if (dma_avail >= 0) {
                const VfioIommuType1InfoDmaAvail avail{{VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, 1, 0}, uint32_t(dma_avail)};
                // Takes 16 bytes, a multiple of eight, so that a migration record placed after
                // this one keeps its 64-bit fields aligned.
                caps.emplace_back(16);
                std::memcpy(caps.back().data(), &avail, sizeof(avail));
            }
            if (migration_pgsizes) {
                const VfioIommuType1InfoCapMigration migration{.header = {VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION, 1, 0},
                                                               .flags = 0,
                                                               .pad = 0,
                                                               .pgsize_bitmap = migration_pgsizes,
                                                               .max_dirty_bitmap_size = max_dirty_bitmap_size};
                caps.emplace_back(sizeof(migration));
                std::memcpy(caps.back().data(), &migration, sizeof(migration));
            }
            uint32_t need = uint32_t(sizeof(VfioIommuType1Info));
            for (const auto& cap : caps) {
                need += uint32_t(cap.size());
            }
            // The caller's size is saved before `argsz` is overwritten with the size needed. A
            // first call with a bare structure thus gets the page sizes and the full size but no
            // capabilities, and a second call with that much room gets the chain.
            const uint32_t given = info->argsz;
            info->argsz = need;
            info->flags = VFIO_IOMMU_INFO_PGSIZES;
            info->iova_pgsizes = iommu_pgsizes;
            if (given >= need && !caps.empty()) {
                info->flags |= VFIO_IOMMU_INFO_CAPS;
                info->cap_offset = sizeof(VfioIommuType1Info);
                auto* bytes = reinterpret_cast<uint8_t*>(info);
                uint32_t at = info->cap_offset;
                for (size_t i = 0; i < caps.size(); i++) {
                    // Links are offsets from the start of the info structure, not from the record,
                    // and 0 ends the chain. Starting at offset c with records of 32 and 16 bytes,
                    // the first links to c + 32 and the second holds 0.
                    const uint32_t next = i + 1 < caps.size() ? at + uint32_t(caps[i].size()) : 0;
                    std::memcpy(bytes + at, caps[i].data(), caps[i].size());
                    reinterpret_cast<VfioInfoCapHeader*>(bytes + at)->next = next;
                    at += uint32_t(caps[i].size());
                }
            }
            return 0;
        }
        case VFIO_IOMMU_DIRTY_PAGES: {
            auto* dirty = static_cast<VfioIommuType1DirtyBitmap*>(arg);
            // Recorded first, so a refused start is visible to the test as well.
            dirty_flags.push_back(dirty->flags);
            // Start and stop carry only the 8-byte head; a bitmap query appends the range and the
            // bitmap description, 48 bytes in all.
            if (dirty->flags == VFIO_IOMMU_DIRTY_PAGES_FLAG_START || dirty->flags == VFIO_IOMMU_DIRTY_PAGES_FLAG_STOP) {
                EXPECT_EQ(dirty->argsz, 8u);
                if (refuse_dirty_start && dirty->flags == VFIO_IOMMU_DIRTY_PAGES_FLAG_START) {
                    errno = EINVAL;
                    return -1;
                }
                dirty_tracking = dirty->flags == VFIO_IOMMU_DIRTY_PAGES_FLAG_START;
                return 0;
            }
            EXPECT_EQ(dirty->flags, VFIO_IOMMU_DIRTY_PAGES_FLAG_GET_BITMAP);
            auto* get = static_cast<VfioIommuType1DirtyBitmapGet*>(arg);
            EXPECT_EQ(get->head.argsz, 48u);
            bitmap_queries.emplace_back(get->iova, get->size);
            return fill_bitmap(get->iova, get->size, get->bitmap);
        }
        case VFIO_IOMMU_MAP_DMA: {
            auto* map = static_cast<VfioIommuType1DmaMap*>(arg);
            EXPECT_EQ(map->argsz, 32u);
            EXPECT_TRUE(map->flags & VFIO_DMA_MAP_FLAG_READ);
            // The busy countdown comes before the limit check, and neither failure leaves a trace
            // in `map_flags` or `dma`.
            if (map_busy > 0) {
                map_busy--;
                errno = EBUSY;
                return -1;
            }
            if (map_limit && dma.size() >= map_limit) {
                errno = ENOSPC;
                return -1;
            }
            map_flags.push_back(map->flags);
            std::lock_guard guard(dma_lock);
            // A mapping at an I/O address already in the map replaces the old one, and overlaps
            // with other mappings are not looked for.
            dma[map->iova] = Dma{map->vaddr, map->size};
            return 0;
        }
        case VFIO_IOMMU_UNMAP_DMA: {
            auto* unmap = static_cast<VfioIommuType1DmaUnmap*>(arg);
            if (unmap->flags & VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP) {
                EXPECT_EQ(unmap->argsz, 48u);
                auto* with = static_cast<VfioIommuType1DmaUnmapBitmap*>(arg);
                bitmap_unmaps.emplace_back(unmap->iova, unmap->size);
                // The bitmap is filled while the mapping still exists, and if that fails the
                // mapping stays. The attempt has already been noted in `bitmap_unmaps`, though not
                // in `unmaps`.
                if (fill_bitmap(unmap->iova, unmap->size, with->bitmap)) {
                    return -1;
                }
            } else {
                EXPECT_EQ(unmap->argsz, 24u);
            }
            // A range ending at 2^64 wraps to 0 when its end is computed: 0xfffffffffffff000 +
            // 0x1000. The size is tested first because an empty range at address 0 gives the same
            // sum.
            if (refuse_top_unmap && unmap->size && unmap->iova + unmap->size == 0) {
                errno = EINVAL;
                return -1;
            }
            unmaps.emplace_back(unmap->iova, unmap->size);
            std::lock_guard guard(dma_lock);
            // A mapping goes as a whole, judged by where it starts: one that starts below the
            // range stays, even if it reaches into it.
            for (auto it = dma.lower_bound(unmap->iova); it != dma.end() && it->first < unmap->iova + unmap->size;) {
                it = dma.erase(it);
            }
            return 0;
        }
        }
        errno = ENOTTY;
        return -1;
    }

    int group_ioctl(int fd, unsigned long request, void* arg) {
        switch (request) {
        case VFIO_GROUP_GET_STATUS: static_cast<VfioGroupStatus*>(arg)->flags = group_flags; return 0;
        case VFIO_GROUP_SET_CONTAINER:
            // Only the first container is refused, so a caller that opens another one can attach
            // the group there. Group 18 in `refusing_groups` means descriptor 1018 fails on 900
            // and succeeds on 910.
            if (fd >= 1000 && refusing_groups.count(fd - 1000) && *static_cast<int*>(arg) == CONTAINER_FD) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        case VFIO_GROUP_UNSET_CONTAINER: return 0;
        case VFIO_GROUP_GET_DEVICE_FD:
            if (!second_function.empty() && static_cast<const char*>(arg) == second_function &&
                fd == 1000 + second_group) {
                // Unlike the first function, the second can be open only once at a time.
                if (open_fds.count(SECOND_DEVICE_FD)) {
                    errno = EBUSY;
                    return -1;
                }
                open_fds.insert(SECOND_DEVICE_FD);
                return SECOND_DEVICE_FD;
            }
            if (std::string(static_cast<const char*>(arg)) != "0000:01:00.0") {
                errno = ENODEV;
                return -1;
            }
            {
                // Every open is a descriptor of its own.
                int fd = DEVICE_FD;
                // Takes the first free number: 902, then 951 to 959, then 961, since after a 9 the
                // step is 2 to pass over the container numbers. A number is used again once it has
                // been closed.
                while (open_fds.count(fd)) {
                    fd = fd == DEVICE_FD ? 951 : fd + (fd % 10 == 9 ? 2 : 1);
                }
                open_fds.insert(fd);
                return fd;
            }
        }
        errno = ENOTTY;
        return -1;
    }

    int device_ioctl(int fd, unsigned long request, void* arg) {
        switch (request) {
        case VFIO_DEVICE_GET_INFO: {
            auto* info = static_cast<VfioDeviceInfo*>(arg);
            info->flags = VFIO_DEVICE_FLAGS_PCI | (reset_flag ? VFIO_DEVICE_FLAGS_RESET : 0);
            // The migration region comes after the standard ones, so the count has to reach at
            // least 10 for a caller to look at index 9.
            info->num_regions = migration.present ? std::max(num_regions, MIGRATION_INDEX + 1) : num_regions;
            info->num_irqs = 5;
            return 0;
        }
        case VFIO_DEVICE_GET_REGION_INFO: {
            auto* info = static_cast<VfioRegionInfo*>(arg);
            // Kept before `argsz` is replaced by the size needed, which is 32 bytes for the info,
            // 16 for the capability head and 16 per area: two sparse areas need 80.
            const uint32_t given = info->argsz;
            if (info->index == MIGRATION_INDEX && migration.present) {
                return migration_region_info(info, given);
            }
            const uint32_t need = info->index == 0 && !sparse_areas.empty()
                                      ? uint32_t(32 + 16 + sparse_areas.size() * sizeof(VfioRegionSparseMmapArea))
                                      : 32u;
            info->argsz = need;
            if (info->index == 0 && !sparse_areas.empty() && given >= need) {
                info->cap_offset = 32;
                const VfioRegionInfoCapSparseMmap cap{
                    {VFIO_REGION_INFO_CAP_SPARSE_MMAP, 1, 0}, uint32_t(sparse_areas.size()), 0};
                auto* bytes = reinterpret_cast<uint8_t*>(info);
                std::memcpy(bytes + 32, &cap, sizeof(cap));
                std::memcpy(bytes + 48, sparse_areas.data(), sparse_areas.size() * sizeof(VfioRegionSparseMmapArea));
            }
            info->offset = uint64_t(info->index) << REGION_SHIFT;
            // A size of 0 is how an absent region looks, so an empty `rom` or `vga` reads as a
            // function without one.
            info->size = info->index < 6    ? bar_size[info->index]
                         : info->index == 6 ? rom.size()
                         : info->index == 7 ? (fd == SECOND_DEVICE_FD ? config2.size() : config.size())
                         : info->index == 8 ? vga.size()
                                            : 0;
            // The capability flag is set even when the buffer was too small for the chain;
            // together with the larger `argsz` it tells the caller to ask again.
            info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
                          (info->index < 6 ? VFIO_REGION_INFO_FLAG_MMAP : 0) |
                          (info->index == 0 && !sparse_areas.empty() ? VFIO_REGION_INFO_FLAG_CAPS : 0);
            return 0;
        }
        case VFIO_DEVICE_GET_IRQ_INFO: {
            auto* info = static_cast<VfioIrqInfo*>(arg);
            EXPECT_EQ(info->argsz, 16u);
            info->flags = irq_flags.count(info->index) ? irq_flags[info->index] : 0;
            info->count = irq_count.count(info->index) ? irq_count[info->index] : 1;
            return 0;
        }
        case VFIO_DEVICE_SET_IRQS: {
            auto* set = static_cast<VfioIrqSet*>(arg);
            // Copies only the fixed head; the descriptors that follow it in memory are picked up
            // further down.
            irq_sets.push_back(*set);
            if (set->flags == (VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK) &&
                set->index == VFIO_PCI_INTX_IRQ_INDEX) {
                intx_unmasks++;
            }
            // A trigger with no data and a count of 0 switches the whole index off, which drops
            // its bindings.
            if (set->flags == (VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER) && set->count == 0) {
                irq_fds.erase(set->index);
                irq_fd.erase(set->index);
                return 0;
            }
            if (!(set->flags & VFIO_IRQ_SET_DATA_EVENTFD)) {
                return 0;
            }
            EXPECT_EQ(set->argsz, sizeof(VfioIrqSet) + 4 * size_t(set->count));
            // A positive result means that no vector was enabled and names how many could be. With
            // a limit of 4, a request for 8 returns 4 and binds nothing, and a second request for
            // 4 goes through.
            if (set->index == VFIO_PCI_MSI_IRQ_INDEX && msi_limit && set->count > msi_limit) {
                return int(msi_limit);
            }
            if (set->index == VFIO_PCI_MSI_IRQ_INDEX && msi_answer) {
                return int(msi_answer);
            }
            std::vector<int32_t> fds(set->count);
            std::memcpy(fds.data(), reinterpret_cast<uint8_t*>(set) + sizeof(VfioIrqSet), 4 * fds.size());
            auto& bound = irq_fds[set->index];
            // Grows the table to cover the range and marks new slots unbound with -1. Binding
            // subindexes 2 and 3 of an empty index gives four slots, of which 0 and 1 hold -1.
            // Slots outside the range keep their binding.
            if (bound.size() < set->start + set->count) {
                bound.resize(set->start + set->count, -1);
            }
            std::copy(fds.begin(), fds.end(), bound.begin() + set->start);
            // `irq_fd` repeats the first binding because a device model signals that one.
            if (set->start == 0 && !fds.empty()) {
                irq_fd[set->index] = fds[0];
            }
            return 0;
        }
        case VFIO_DEVICE_RESET:
            // Only recorded: registers, configuration space and interrupt bindings keep their
            // contents.
            resets++;
            reset_fds.push_back(fd);
            return 0;
        case VFIO_DEVICE_GET_PCI_HOT_RESET_INFO: {
            auto* info = static_cast<VfioPciHotResetInfo*>(arg);
            const size_t need = sizeof(VfioPciHotResetInfo) + reset_domain.size() * sizeof(VfioPciDependentDevice);
            // The count is filled in before the size check, so a caller that gets ENOSPC knows how
            // much room to bring the next time.
            info->count = uint32_t(reset_domain.size());
            if (info->argsz < need) {
                errno = ENOSPC;
                return -1;
            }
            std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeof(VfioPciHotResetInfo), reset_domain.data(),
                        reset_domain.size() * sizeof(VfioPciDependentDevice));
            return 0;
        }
        case VFIO_DEVICE_PCI_HOT_RESET: {
            auto* reset = static_cast<VfioPciHotReset*>(arg);
            EXPECT_EQ(reset->argsz, sizeof(VfioPciHotReset) + 4 * size_t(reset->count));
            std::vector<int32_t> fds(reset->count);
            std::memcpy(fds.data(), reinterpret_cast<uint8_t*>(reset) + sizeof(VfioPciHotReset), 4 * fds.size());
            hot_resets.push_back(fds);
            return 0;
        }
        }
        errno = ENOTTY;
        return -1;
    }

    int migration_region_info(VfioRegionInfo* info, uint32_t given) {
        const VfioRegionInfoCapType type{
            {VFIO_REGION_INFO_CAP_TYPE, 1, 0}, VFIO_REGION_TYPE_MIGRATION, VFIO_REGION_SUBTYPE_MIGRATION};
        const VfioRegionInfoCapSparseMmap sparse{{VFIO_REGION_INFO_CAP_SPARSE_MMAP, 1, 0}, 1, 0};
        const VfioRegionSparseMmapArea area{migration.data_offset, migration.size - migration.data_offset};
        // 32 bytes of info and a 16-byte type record, and for a mappable window another 32: the
        // sparse record's head and its one area. That makes 48 or 80.
        const uint32_t need = 32 + 16 + (migration.mmap_window ? 32 : 0);
        // Brings the backing memory to the configured size, so a test that changes `size` needs
        // the region queried before it is accessed. Repeating the query at the same size leaves
        // mapped pointers valid.
        migration.bytes.resize(migration.size);
        info->argsz = need;
        info->offset = uint64_t(MIGRATION_INDEX) << REGION_SHIFT;
        info->size = migration.size;
        info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_CAPS |
                      (migration.mmap_window ? VFIO_REGION_INFO_FLAG_MMAP : 0);
        if (given >= need) {
            auto* bytes = reinterpret_cast<uint8_t*>(info);
            info->cap_offset = 32;
            std::memcpy(bytes + 32, &type, sizeof(type));
            if (migration.mmap_window) {
                // The sparse record directly follows the type record, 32 + 16 = 48 bytes into the
                // buffer, and its area comes 16 bytes after that.
                reinterpret_cast<VfioInfoCapHeader*>(bytes + 32)->next = 48;
                std::memcpy(bytes + 48, &sparse, sizeof(sparse));
                std::memcpy(bytes + 64, &area, sizeof(area));
            }
        }
        return 0;
    }

    /// The head of the migration region acts on the device; the rest is the data window.
    ssize_t migration_access(uint8_t* buf, size_t count, uint64_t within, bool write) {
        MigrationDevice& m = migration;
        if (within + count > m.size) {
            errno = EINVAL;
            return -1;
        }
        uint64_t value = 0;
        if (write) {
            std::memcpy(&value, buf, std::min<size_t>(count, 8));
        }
        // A register is recognised by its exact start; other offsets fall to the window case,
        // which expects them to be at or beyond `data_offset`.
        switch (within) {
        case offsetof(VfioDeviceMigrationInfo, device_state):
            if (!write) {
                std::memcpy(buf, &m.state, std::min<size_t>(count, 4));
                return ssize_t(count);
            }
            // A refused write is not added to `states`. The device stays in its old state unless
            // `fails_into_error` is set, and a later read shows which of the two happened.
            if (m.fail_state_write) {
                if (m.fails_into_error) {
                    m.state = VFIO_DEVICE_STATE_ERROR;
                }
                errno = EIO;
                return -1;
            }
            m.state = uint32_t(value);
            m.states.push_back(m.state);
            return ssize_t(count);
        case offsetof(VfioDeviceMigrationInfo, pending_bytes): value = m.pending(); break;
        case offsetof(VfioDeviceMigrationInfo, data_offset):
            if (!write && (m.state & VFIO_DEVICE_STATE_SAVING)) {
                // Asking where the data is makes the device put its next part there.
                m.chunk = std::min<uint64_t>(m.pending(), m.size - m.data_offset);
                std::memcpy(m.bytes.data() + m.data_offset, m.source.data() + m.produced, m.chunk);
                m.produced += m.chunk;
            }
            value = m.data_offset;
            break;
        case offsetof(VfioDeviceMigrationInfo, data_size):
            if (write) {
                EXPECT_EQ(m.state, VFIO_DEVICE_STATE_RESUMING);
                EXPECT_LE(value, m.size - m.data_offset);
                // Writing the size is what hands the data over, so the caller has to fill the
                // window first. The bytes are taken from the start of the window.
                m.received.insert(m.received.end(), m.bytes.begin() + long(m.data_offset),
                                  m.bytes.begin() + long(m.data_offset + value));
                m.confirmed.push_back(value);
                return ssize_t(count);
            }
            value = m.chunk;
            break;
        default:
            EXPECT_GE(within, m.data_offset);
            // The window is the same memory that `do_mmap` hands out, so data placed through a
            // mapping and data written here are equivalent.
            write ? std::memcpy(m.bytes.data() + within, buf, count) : std::memcpy(buf, m.bytes.data() + within, count);
            return ssize_t(count);
        }
        if (!write) {
            // Registers are at most 8 bytes wide; a 4-byte read gets the low half on a
            // little-endian host.
            std::memcpy(buf, &value, std::min<size_t>(count, 8));
        }
        return ssize_t(count);
    }

    // Serves both pread and pwrite for every region, not just configuration space. The index in
    // the offset picks the region, and accesses that no branch takes end in EINVAL. Descriptors
    // from a repeated open, 951 and up, answer ioctls but have no region access here.
    ssize_t config_access(int fd, void* buf, size_t count, off_t offset, bool write) {
        const uint64_t index = uint64_t(offset) >> REGION_SHIFT;
        if (fd == DEVICE_FD && index == MIGRATION_INDEX && migration.present) {
            return migration_access(static_cast<uint8_t*>(buf), count, uint64_t(offset) & ((1ull << REGION_SHIFT) - 1),
                                    write);
        }
        if (fd == DEVICE_FD && index < 6) {
            const uint64_t within = uint64_t(offset) & ((1ull << REGION_SHIFT) - 1);
            if (within + count > bar_size[index] || fail_bar_access) {
                errno = EIO;
                return -1;
            }
            uint8_t* at = bars[index].data() + within;
            // A plain copy without side effects: a device model learns of a register write only by
            // looking at the memory.
            write ? std::memcpy(at, buf, count) : std::memcpy(buf, at, count);
            return ssize_t(count);
        }
        if (fd == DEVICE_FD && index == VFIO_PCI_ROM_REGION_INDEX && !write) {
            const uint64_t within = uint64_t(offset) & ((1ull << REGION_SHIFT) - 1);
            // Reads stop at `rom_served` or the ROM's end, whichever is lower. With 0x1000 bytes
            // of ROM and 0x200 served, 0x100 bytes at 0x180 come back as a short read of 0x80, and
            // a read at 0x200 returns 0. Writes to the ROM skip this branch and get EINVAL.
            const size_t end = std::min(rom.size(), rom_served);
            if (within >= end) {
                return 0;
            }
            const size_t n = std::min<size_t>(count, end - within);
            std::memcpy(buf, rom.data() + within, n);
            return ssize_t(n);
        }
        if (fd == DEVICE_FD && index == VFIO_PCI_VGA_REGION_INDEX) {
            const uint64_t within = uint64_t(offset) & ((1ull << REGION_SHIFT) - 1);
            // An empty `vga` makes any access of one byte or more fail here.
            if (within + count > vga.size()) {
                errno = EINVAL;
                return -1;
            }
            write ? std::memcpy(vga.data() + within, buf, count) : std::memcpy(buf, vga.data() + within, count);
            return ssize_t(count);
        }
        const uint64_t config_base = uint64_t(VFIO_PCI_CONFIG_REGION_INDEX) << REGION_SHIFT;
        if (fd == SECOND_DEVICE_FD && uint64_t(offset) >= config_base &&
            uint64_t(offset) - config_base + count <= config2.size()) {
            // The second function's space is plain memory; the `config_ro` and `config_stuck`
            // masks do not apply to it.
            uint8_t* at = config2.data() + (uint64_t(offset) - config_base);
            write ? std::memcpy(at, buf, count) : std::memcpy(buf, at, count);
            return ssize_t(count);
        }
        if (fd != DEVICE_FD || uint64_t(offset) < config_base ||
            uint64_t(offset) - config_base + count > config.size()) {
            errno = EINVAL;
            return -1;
        }
        const uint64_t at_offset = uint64_t(offset) - config_base;
        uint8_t* at = config.data() + at_offset;
        // The old bytes are needed to put stuck bits back after the copy.
        const std::vector<uint8_t> before(at, at + count);
        write ? std::memcpy(at, buf, count) : std::memcpy(buf, at, count);
        for (size_t i = 0; write && i < count && at_offset + i < config_stuck.size(); i++) {
            const uint8_t stuck = config_stuck[at_offset + i];
            // Takes stuck bits from the old value and the rest from the write: with mask 0x03 over
            // an old 0x03, writing 0x00 leaves 0x03. The loop also stops at the mask's end, so a
            // test may enlarge `config` without enlarging the masks.
            at[i] = uint8_t((at[i] & ~stuck) | (before[i] & stuck));
        }
        for (size_t i = 0; write && i < count && at_offset + i < config_ro.size(); i++) {
            // Applied after the stuck bits, so a bit in both masks becomes zero. Writing 0xff
            // under a mask of 0x0f reads back as 0xf0.
            at[i] &= uint8_t(~config_ro[at_offset + i]);
        }
        return ssize_t(count);
    }

    void* do_mmap(void*, size_t length, int prot, int flags, int fd, off_t offset) {
        const uint64_t index = uint64_t(offset) >> REGION_SHIFT;
        const uint64_t within = uint64_t(offset) & ((1ull << REGION_SHIFT) - 1);
        if (fd == DEVICE_FD && index == MIGRATION_INDEX && migration.mmap_window && (flags & MAP_SHARED) &&
            within == migration.data_offset && within + length <= migration.size) {
            // Mappings point straight into the region's own memory, so they and pread or pwrite
            // see the same bytes. This branch accepts only a mapping that begins where the window
            // does, and `fail_mmap_at` does not count it.
            void* p = migration.bytes.data() + within;
            mmaps.push_back({p, length, offset});
            return p;
        }
        if (fd != DEVICE_FD || index >= 6 || !(flags & MAP_SHARED) || within + length > bar_size[index] || !length) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        (void)prot;
        // The counter moves only while a failure is requested and only for BAR mappings that
        // passed the checks above. With 1, the first succeeds, the second fails and later ones
        // succeed again.
        if (fail_mmap_at >= 0 && mmap_calls++ == fail_mmap_at) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        void* p = bars[index].data() + within;
        mmaps.push_back({p, length, offset});
        return p;
    }

    int do_munmap(void* addr, size_t length) {
        for (auto it = mmaps.begin(); it != mmaps.end(); ++it) {
            // Address and length must both match one mapping, so unmapping part of one fails the
            // test. Each call removes a single entry, which leaves any leaked mapping in `mmaps`
            // for the test to find.
            if (it->addr == addr && it->length == length) {
                mmaps.erase(it);
                return 0;
            }
        }
        ADD_FAILURE() << "unmapping what was not mapped";
        return -1;
    }

    int do_stat(const char* path, struct stat* st) {
        // Only the two functions' directories exist, and the second one only when it has a name.
        if (std::string(path) != "/sys/bus/pci/devices/0000:01:00.0" &&
            (second_function.empty() || std::string(path) != "/sys/bus/pci/devices/" + second_function)) {
            errno = ENOENT;
            return -1;
        }
        *st = {};
        st->st_mode = S_IFDIR | 0755;
        return 0;
    }

    char* do_realpath(const char* path, char* resolved) {
        const std::string p = path;
        // Paths other than the first function's subsystem link resolve to themselves, whether or
        // not they exist in `do_stat`.
        const std::string target = p == "/sys/bus/pci/devices/0000:01:00.0/subsystem" ? subsystem : p;
        // The caller has to supply a buffer of at least 4096 bytes; it is also what gets returned,
        // so there is nothing to free.
        std::snprintf(resolved, 4096, "%s", target.c_str());
        return resolved;
    }

    // The entries are plain function pointers, which cannot carry an object, so each lambda
    // captures nothing and goes through `current()`.
    static constexpr VfioSyscalls table{
        .open = [](const char* path, int flags) { return current()->do_open(path, flags); },
        .close = [](int fd) { return current()->do_close(fd); },
        .ioctl = [](int fd, unsigned long request, void* arg) { return current()->do_ioctl(fd, request, arg); },
        .readlink = [](const char* path, char* buf, size_t size) { return current()->do_readlink(path, buf, size); },
        .pread = [](int fd, void* buf, size_t count,
                    off_t offset) { return current()->config_access(fd, buf, count, offset, false); },
        .pwrite =
            [](int fd, const void* buf, size_t count, off_t offset) {
                // Dropping const is sound because `config_access` only reads from the buffer when
                // `write` is true.
                return current()->config_access(fd, const_cast<void*>(buf), count, offset, true);
            },
        .mmap = [](void* addr, size_t length, int prot, int flags, int fd,
                   off_t offset) { return current()->do_mmap(addr, length, prot, flags, fd, offset); },
        .munmap = [](void* addr, size_t length) { return current()->do_munmap(addr, length); },
        .stat = [](const char* path, struct stat* st) { return current()->do_stat(path, st); },
        .realpath = [](const char* path, char* resolved) { return current()->do_realpath(path, resolved); },
    };
};

}  // namespace zova
