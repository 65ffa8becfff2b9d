// The device target: a machine on the test accelerator, whose devices an input drives as a guest and the host
// would. The input is a sequence of operations: register reads and writes of a chosen width, memory fills that
// devices then fetch by DMA, interrupt lines, clock steps, and character and network input. The configuration
// (device_configs.cpp) names the machine and the devices whose registers the operations reach.
//
// The machine is built once. Each input runs in a forked child, so that it starts from the same state and its
// faults cannot harm the next one; the child hands its coverage back to the fuzzer before it ends.

#include <ftw.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/startup.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/iovec.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "control/ztest/ztest.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/chardev/char.h"
#include "host/net/net.h"
#include "host/tpm/tpm.h"
#include "host/tpm/tpm_backend.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gicv3.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/device.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "migration/migration.h"
#include "migration/ram_flags.h"
#include "tests/fuzz/device/device_configs.h"
#include "tests/fuzz/device/tpm_peer.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_disk.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// Bounds the work of one input.
constexpr size_t MAX_OPERATIONS = 4096;
constexpr uint64_t MAX_FILL = 1 << 20;
constexpr int64_t MAX_CLOCK_STEP_NS = int64_t{10} * 1000 * 1000 * 1000;
/// A reset of a whole board takes tens of milliseconds in this build.
constexpr int MAX_RESETS = 4;

struct Window {
    hwaddr base;
    uint64_t size;
    const MemoryRegion* mr = nullptr;
};

struct Line {
    Device* dev;
    std::string name;
    int n;
};

struct Rig {
    std::vector<Window> registers;  ///< Of the fuzzed devices, in the system address space.
    std::vector<PCIDevice*> pci;    ///< Those of them on a PCI bus, whose configuration space is fuzzed too.
    std::vector<Line> lines;        ///< Their interrupt and GPIO inputs.
    Window ram{};
    AddressSpace* as = &system_address_space;  ///< The first CPU's, where a board has one.
    Chardev* chr = nullptr;
    std::vector<NetClientState*> nics;
    bool dma_into_registers = false;  ///< As the configuration says.
    bool bus_attributes = false;      ///< As the configuration says.
    uint64_t pci_memory = 0;          ///< Where the BARs go, again after a reset.
    TPMBackend* tpm = nullptr;        ///< The back end of "fuzz-tpm", the target's own TPM, if there is one.
};
/// Never destroyed: the process can end from any thread while another still uses it.
Rig& rig = *new Rig;

// ---- Building the machine ----

bool owner_is_fuzzed(Object* owner, const std::vector<std::string>& types) {
    for (; owner; owner = owner->parent) {
        for (const std::string& type : types) {
            if (object_dynamic_cast(owner, type)) {
                return true;
            }
        }
    }
    return false;
}

/// A region of one of the types, or of that name: some older devices own no regions of their own.
bool region_is_fuzzed(const MemoryRegion* mr, const std::vector<std::string>& types) {
    return types.empty() || owner_is_fuzzed(mr->owner, types) ||
           std::find(types.begin(), types.end(), mr->name) != types.end();
}

void find_windows(const DeviceConfig& config) {
    const std::vector<std::string> types = split_words(config.fuzzed);
    // A board of several SoCs has no devices in the system space, only in its CPUs'.
    if (CPU* cpu = first_cpu(); cpu && cpu->as) {
        rig.as = cpu->as;
    }
    RcuReadGuard rcu;
    FlatView* view = address_space_to_flatview(rig.as);
    for (const FlatRange& range : view->ranges) {
        MemoryRegion* mr = range.mr;
        const uint64_t size = static_cast<uint64_t>(range.range.size);
        if (mr->is_ram && !mr->is_ram_device) {
            if (size > rig.ram.size) {
                rig.ram = {static_cast<hwaddr>(range.range.start), size, mr};
            }
            continue;
        }
        if (region_is_fuzzed(mr, types)) {
            rig.registers.push_back({static_cast<hwaddr>(range.range.start), size, mr});
        }
    }
}

/// Whether the line is one that no board wires and the device refuses: a GIC has a line for each of a CPU's 32
/// internal interrupts after those of its shared ones, but the first 16 of them are software-generated.
bool line_is_unwired(Object* obj, const NamedGPIOList& list, size_t n) {
    if (!list.name.empty() ||
        !(object_dynamic_cast(obj, TYPE_ARM_GIC_COMMON) || object_dynamic_cast(obj, TYPE_ARM_GICV3_COMMON))) {
        return false;
    }
    const uint64_t shared = object_property_get_uint(obj, "num-irq", &error_abort) - 32;
    return n >= shared && (n - shared) % 32 < 16;
}

void find_devices(Object* root, const DeviceConfig& config) {
    const std::vector<std::string> types = split_words(config.fuzzed);
    object_child_foreach_recursive(root, [&](Object* obj) {
        auto* dev = static_cast<Device*>(object_dynamic_cast(obj, TYPE_DEVICE));
        if (!dev || types.empty() || !owner_is_fuzzed(obj, types)) {
            return 0;
        }
        if (auto* pci = static_cast<PCIDevice*>(object_dynamic_cast(obj, TYPE_PCI_DEVICE))) {
            rig.pci.push_back(pci);
        }
        for (const NamedGPIOList& list : dev->gpios) {
            for (size_t n = 0; n < list.in.size(); n++) {
                if (!line_is_unwired(obj, list, n)) {
                    rig.lines.push_back({dev, list.name, static_cast<int>(n)});
                }
            }
        }
        return 0;
    });
    // A board's own lines are all of its devices'; there are too many to be worth a byte each.
    if (types.empty()) {
        rig.lines.clear();
    }
}

/// The register windows, one a line by the index that an operation's window byte picks, with where each lies and
/// the type of the device and the name of the region it belongs to (the rest of the line): what the seed scripts find a
/// window by, so that a change of the board's map moves no seed onto another device. RAM is the last line.
void print_windows() {
    const auto print = [](const char* what, const Window& window) {
        const Object* owner = window.mr ? window.mr->owner : nullptr;
        const char* name = window.mr ? memory_region_get_name(window.mr) : "";
        printf("%s 0x%" PRIx64 " 0x%" PRIx64 " %s %s\n", what, static_cast<uint64_t>(window.base), window.size,
               owner ? object_get_typename(owner) : "-", name && *name ? name : "-");
    };
    for (size_t i = 0; i < rig.registers.size(); i++) {
        print(("window " + std::to_string(i)).c_str(), rig.registers[i]);
    }
    print("ram", rig.ram);
    fflush(stdout);
}

void collect_nic(NICState* nic, void*) {
    for (int i = 0; i < std::max(nic->queues, 1); i++) {
        if (NetClientState* nc = zova_get_subqueue(nic, i)) {
            rig.nics.push_back(nc);
        }
    }
}

bool device_init(std::string_view name) {
    const DeviceConfig* config = find_device_config(name);
    if (!config) {
        fprintf(stderr, "No device configuration '%.*s'; they are:\n", static_cast<int>(name.size()), name.data());
        for (const DeviceConfig& known : device_configs()) {
            fprintf(stderr, "  device-%s\n", known.name);
        }
        return false;
    }
    // "@tpm@" is the control channel of the target's own TPM process.
    std::string args = config->args;
    if (const size_t at = args.find("@tpm@"); at != std::string::npos) {
        const int fd = tpm_peer_open();
        if (fd < 0) {
            return false;
        }
        args.replace(at, 5, std::to_string(fd));
    }
    // "@tpm-device@" is the same TPM as a host's TPM device.
    if (const size_t at = args.find("@tpm-device@"); at != std::string::npos) {
        const std::string path = tpm_peer_open_device();
        if (path.empty()) {
            return false;
        }
        args.replace(at, std::string_view("@tpm-device@").size(), path);
    }
    if (!machine_start(args)) {
        return false;
    }
    Object* root = object_resolve_path("/machine");
    assign_pci_bars(root, config->pci_memory);
    main_loop_wait(true);
    if ((rig.tpm = tpm_find_backend("fuzz-tpm")) && !tpm_peer_ready()) {
        return false;
    }
    find_windows(*config);
    find_devices(root, *config);
    rig.chr = zova_chr_find("fuzz-chr");
    rig.dma_into_registers = config->dma_into_registers;
    rig.bus_attributes = config->bus_attributes;
    rig.pci_memory = config->pci_memory;
    zova_foreach_nic(collect_nic, nullptr);
    if (rig.registers.empty()) {
        fprintf(stderr, "device-%s: no registers of '%s' are mapped\n", config->name, config->fuzzed);
        return false;
    }
    fprintf(stderr, "device-%s: %zu register windows, %zu PCI functions, %zu input lines, %zu network queues\n",
            config->name, rig.registers.size(), rig.pci.size(), rig.lines.size(), rig.nics.size());
    if (const char* env = getenv("ZOVA_FUZZ_WINDOWS"); env && *env) {
        print_windows();
    }
    forked_runs_prepare();
    return true;
}

// ---- Running an input ----

enum class Op : uint8_t {
    Write,
    Read,
    WriteRamAddress,   ///< A register write of a DMA address: where descriptors and buffers go.
    Fill,              ///< RAM filled with a repeated pattern.
    FillRamAddresses,  ///< RAM filled with DMA addresses: the links of descriptor chains.
    Line,              ///< Or, with its top three bits set, a reset of the machine.
    ClockStep,
    CharInput,  ///< Or, with both width bits set, disk input.
    NetInput,
    PciConfigWrite,
    PciConfigRead,
    Count,
};

unsigned width_of(uint8_t op) { return 1u << ((op >> 4) & 3); }

hwaddr register_address(Reader& in, unsigned width) {
    const Window& window = rig.registers[in.take(1) % rig.registers.size()];
    const uint64_t offset = in.take(4) % window.size;
    return window.base + (offset & ~uint64_t{width - 1});
}

/// The attributes of a register access: in a configuration that gives them, the secure and unprivileged bits of its
/// operation byte; otherwise none.
MemTxAttrs register_attributes(uint8_t op) {
    if (!rig.bus_attributes) {
        return MEMTXATTRS_UNSPECIFIED;
    }
    MemTxAttrs attrs;
    attrs.secure = (op >> 6) & 1;
    attrs.user = (op >> 7) & 1;
    return attrs;
}

hwaddr ram_address(Reader& in) { return rig.ram.base + in.take(4) % std::max<uint64_t>(rig.ram.size, 1); }

/// An address that an input hands a device to fetch from or write to: in RAM, or, in a configuration that aims DMA
/// at the device itself and with the top bit of the word set, in one of its register windows.
hwaddr dma_address(Reader& in) {
    const uint64_t word = in.take(4);
    if (rig.dma_into_registers && (word & 0x80000000)) {
        const Window& window = rig.registers[((word >> 24) & 0x7f) % rig.registers.size()];
        return window.base + (word & 0xffffff) % window.size;
    }
    return rig.ram.base + word % std::max<uint64_t>(rig.ram.size, 1);
}

void fill_ram(hwaddr at, uint64_t length, std::span<const uint8_t> pattern) {
    length = std::min({length, MAX_FILL, rig.ram.base + rig.ram.size - at});
    if (pattern.empty() || !length) {
        return;
    }
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; i++) {
        bytes[i] = pattern[i % pattern.size()];
    }
    address_space_write(rig.as, at, MEMTXATTRS_UNSPECIFIED, bytes);
}

/// Resets of the machine so far in this input's child.
int resets = 0;

/// A reset of the machine as the guest asks for one, whatever its devices are in the middle of; then the BARs are
/// placed again, as firmware would place them at the next boot. After MAX_RESETS of them the input's resets do
/// nothing.
void reset_machine() {
    if (resets++ >= MAX_RESETS) {
        return;
    }
    system_reset_run(SHUTDOWN_CAUSE_GUEST_RESET);
    assign_pci_bars(object_resolve_path("/machine"), rig.pci_memory);
}

void run_operation(Reader& in) {
    const uint8_t op = static_cast<uint8_t>(in.take(1));
    const unsigned width = width_of(op);
    switch (static_cast<Op>(op % static_cast<uint8_t>(Op::Count))) {
    case Op::Write: {
        const hwaddr addr = register_address(in, width);
        address_space_store(rig.as, addr, in.take(width), width, std::endian::little, register_attributes(op), nullptr);
        break;
    }
    case Op::Read:
        address_space_load(rig.as, register_address(in, width), width, std::endian::little, register_attributes(op),
                           nullptr);
        break;
    case Op::WriteRamAddress: {
        const hwaddr addr = register_address(in, width);
        address_space_store(rig.as, addr, dma_address(in), width, std::endian::little, register_attributes(op),
                            nullptr);
        break;
    }
    case Op::Fill: {
        const hwaddr at = ram_address(in);
        const uint64_t length = in.take(2) << ((op >> 4) & 7);
        fill_ram(at, length, in.take_bytes(in.take(1) % 32 + 1));
        break;
    }
    case Op::FillRamAddresses: {
        const hwaddr at = ram_address(in);
        const uint64_t length = in.take(2) << ((op >> 4) & 7);
        const hwaddr first = dma_address(in);
        const uint64_t step = in.take(2);
        std::vector<uint8_t> pattern;
        for (unsigned i = 0; i < 8; i++) {
            const uint64_t address = first + i * step;
            for (unsigned b = 0; b < width; b++) {
                pattern.push_back(static_cast<uint8_t>(address >> (8 * b)));
            }
        }
        fill_ram(at, length, pattern);
        break;
    }
    case Op::Line: {
        if (op >> 5 == 7) {
            reset_machine();
            break;
        }
        if (rig.lines.empty()) {
            break;
        }
        const Line& line = rig.lines[in.take(1) % rig.lines.size()];
        zova_set_irq(zdev_get_gpio_in_named(line.dev, line.name, line.n), (op >> 4) & 1);
        break;
    }
    case Op::ClockStep: {
        const int64_t step = static_cast<int64_t>(in.take(2)) << ((op >> 4) % 16 * 2);
        step_clock(std::min(step, MAX_CLOCK_STEP_NS));
        break;
    }
    case Op::CharInput: {
        if (((op >> 4) & 3) == 3) {
            // Disk input: more bytes for the disk's reads, and whether its reads and writes fail.
            const auto bytes = in.take_bytes(in.take(2));
            disk_input().bytes.insert(disk_input().bytes.end(), bytes.begin(), bytes.end());
            disk_input().reads_fail = op & 0x40;
            disk_input().writes_fail = op & 0x80;
            break;
        }
        const auto bytes = in.take_bytes(in.take(1));
        // As the character layer does: no more than the front end takes, and nothing when it takes nothing.
        if (const int n = rig.chr ? std::min<int>(zova_chr_be_can_write(rig.chr), bytes.size()) : 0; n > 0) {
            zova_chr_be_write(rig.chr, bytes.data(), n);
        }
        break;
    }
    case Op::NetInput: {
        const auto frame = in.take_bytes(in.take(2) % 2048);
        if (!rig.nics.empty()) {
            NetClientState* nc = rig.nics[((op >> 4) & 15) % rig.nics.size()];
            zova_receive_packet(nc, frame.data(), frame.size());
        }
        break;
    }
    case Op::PciConfigWrite:
    case Op::PciConfigRead: {
        if (rig.pci.empty()) {
            break;
        }
        PCIDevice* dev = rig.pci[in.take(1) % rig.pci.size()];
        const uint32_t limit = pci_config_size(dev);
        const unsigned len = std::min(width, 4u);
        const uint32_t offset = static_cast<uint32_t>(in.take(2) % limit) & ~(len - 1);
        if (static_cast<Op>(op % static_cast<uint8_t>(Op::Count)) == Op::PciConfigWrite) {
            pci_host_config_write_common(dev, offset, limit, static_cast<uint32_t>(in.take(4)), len);
        } else {
            pci_host_config_read_common(dev, offset, limit, len);
        }
        break;
    }
    case Op::Count: break;
    }
    // What the operation scheduled: bottom halves, completions, and a TPM command to its end.
    disk_clock_advance(DISK_CLOCK_STEP_NS);
    main_loop_wait(true);
    if (rig.tpm) {
        tpm_backend_finish_sync(rig.tpm);
    }
}

void run_operations(std::span<const uint8_t> input) {
    tpm_peer_restart_in_child();
    disk_clock_start();
    Reader in(input);
    for (size_t n = 0; n < MAX_OPERATIONS && !in.done(); n++) {
        run_operation(in);
        forked_child_check_heap();
    }
}

void device_run(std::span<const uint8_t> input) { run_forked(run_operations, input, machine_empty_folder); }

// ---- The migration target ----
//
// The same machines, loading a saved state: the machine's own, as it saved it at start-up, changed as the input
// says. The input is a sequence of edits, each an offset into the stream (3 bytes), a length and as many bytes
// to put there, the first byte saying whether they replace what is there or go in before it. After the load the
// machine runs on: its clock moves and its registers are read, which is where a state that was let in would do
// harm. Then the guest resets the machine once, which meets every device's loaded state, and the machine runs on
// as after the load.

/// Memory that a stream reads from or writes to.
class MemoryChannel : public StreamChannel {
public:
    explicit MemoryChannel(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}

    bool write_all(std::span<const iovec> buffers, Error**) override {
        for (const iovec& buffer : buffers) {
            const auto* base = static_cast<const uint8_t*>(buffer.iov_base);
            bytes_.insert(bytes_.end(), base, base + buffer.iov_len);
        }
        return true;
    }

    ssize_t read(std::span<uint8_t> buffer, Error**) override {
        const size_t n = std::min(buffer.size(), bytes_.size() - at_);
        memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

/// Never destroyed, as the rig.
std::vector<uint8_t>& saved_state = *new std::vector<uint8_t>;

bool migration_init(std::string_view name) {
    if (!device_init(name)) {
        return false;
    }
    // A destination refuses every stream while one of its devices cannot migrate or blocks migration, before it reads
    // a section: such a machine leaves nothing to fuzz.
    if (LocalError blocked; migration_is_blocked(blocked.out())) {
        fprintf(stderr, "migration-%.*s: the machine cannot migrate: %s\n", static_cast<int>(name.size()), name.data(),
                blocked.message());
        return false;
    }
    // As a migration does, the run state first: the destination looks for it.
    global_state_store();
    const Ref<MemoryChannel> channel = make_ref<MemoryChannel>();
    ZOVAFile* f = zova_file_new_output(channel);
    const int ret = savevm_device_state(f);
    zova_fclose(f);
    if (ret < 0) {
        fprintf(stderr, "migration-%.*s: the machine cannot save its state (%d)\n", static_cast<int>(name.size()),
                name.data(), ret);
        return false;
    }
    saved_state = channel->bytes();
    // The description that a migration sends last, which the destination reads and drops.
    saved_state.insert(saved_state.end(), {ZOVA_VM_VMDESCRIPTION, 0, 0, 0, 2, '{', '}'});
    fprintf(stderr, "migration-%.*s: %zu bytes of saved state\n", static_cast<int>(name.size()), name.data(),
            saved_state.size());
    return true;
}

/// The stream `base` with the input's edits made to it.
std::vector<uint8_t> edited_stream(const std::vector<uint8_t>& base, std::span<const uint8_t> input) {
    std::vector<uint8_t> stream = base;
    Reader in(input);
    while (!in.done()) {
        const uint8_t how = static_cast<uint8_t>(in.take(1));
        const size_t at = in.take(3) % (stream.size() + 1);
        const auto bytes = in.take_bytes(in.take(1));
        if (how & 1) {
            stream.insert(stream.begin() + at, bytes.begin(), bytes.end());
        } else {
            stream.resize(std::max(stream.size(), at + bytes.size()));
            std::copy(bytes.begin(), bytes.end(), stream.begin() + at);
        }
        if (how & 2) {
            stream.resize(at + bytes.size());
        }
    }
    return stream;
}

/// A second of the clock and a read of each register window's first registers.
void run_after_load() {
    step_clock(1000 * 1000 * 1000);
    for (const Window& window : rig.registers) {
        for (uint64_t offset = 0; offset < std::min<uint64_t>(window.size, 256); offset += 4) {
            address_space_load(rig.as, window.base + offset, 4, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
        }
    }
    main_loop_wait(true);
}

void load_changed_state(std::span<const uint8_t> input) {
    ZOVAFile* f = zova_file_new_input(make_ref<MemoryChannel>(edited_stream(saved_state, input)));
    const int ret = zova_loadvm_state(f);
    zova_fclose(f);
    if (ret < 0) {
        return;
    }
    run_after_load();
    reset_machine();
    run_after_load();
}

void migration_run(std::span<const uint8_t> input) { run_forked(load_changed_state, input, machine_empty_folder); }

const FuzzTargetRegistration device_target{{.name = "device", .init = device_init, .run = device_run, .forks = true}};
const FuzzTargetRegistration migration_target{
    {.name = "migration", .init = migration_init, .run = migration_run, .forks = true}};

// ---- Streams of sections that the machine's own state has not ----

/// A section's header as the loader reads it: a START one names its section, instance 0, and its version.
void put_section_header(ZOVAFile* f, uint8_t type, uint32_t id, const char* idstr, uint32_t version) {
    zova_file_put_byte(f, type);
    zova_file_put_be32(f, id);
    if (type == ZOVA_VM_SECTION_START) {
        zova_put_counted_string(f, idstr);
        zova_file_put_be32(f, 0);
        zova_file_put_be32(f, version);
    }
}

void put_section_footer(ZOVAFile* f, uint32_t id) {
    zova_file_put_byte(f, ZOVA_VM_SECTION_FOOTER);
    zova_file_put_be32(f, id);
}

/// Ends the stream that `f` writes into `channel`, with the description that a migration sends last, and returns
/// its bytes.
std::vector<uint8_t> ended_stream(ZOVAFile* f, const MemoryChannel& channel, const char* target,
                                  std::string_view name) {
    zova_file_put_byte(f, ZOVA_VM_EOF);
    zova_fclose(f);
    std::vector<uint8_t> stream = channel.bytes();
    stream.insert(stream.end(), {ZOVA_VM_VMDESCRIPTION, 0, 0, 0, 2, '{', '}'});
    fprintf(stderr, "%s-%.*s: %zu bytes of stream\n", target, static_cast<int>(name.size()), name.data(),
            stream.size());
    return stream;
}

void load_edited_stream(const std::vector<uint8_t>& base, std::span<const uint8_t> input) {
    ZOVAFile* f = zova_file_new_input(make_ref<MemoryChannel>(edited_stream(base, input)));
    zova_loadvm_state(f);
    zova_fclose(f);
}

// ---- The ram section target ----
//
// The same machines, loading a stream that holds only the "ram" section: the list of the machine's blocks, then a
// page record of each kind (whole, zero, as differences, deflated) in its first part and more in a second, changed
// by the input's edits as in the migration target. Decompression is on, so that deflated pages are taken.

std::vector<uint8_t>& ram_stream = *new std::vector<uint8_t>;

bool ram_section_init(std::string_view name) {
    if (!device_init(name)) {
        return false;
    }
    migrate_get_current()->capabilities[size_t(MIGRATION_CAPABILITY_COMPRESS)] = true;
    std::vector<const RAMBlock*> blocks;
    uint64_t total = 0;
    {
        RcuReadGuard rcu;
        for (const RAMBlock* block : ram_blocks()) {
            if (ram_block_is_migratable(block) && block->idstr.size() <= UINT8_MAX) {
                blocks.push_back(block);
                total += block->used_length;
            }
        }
    }
    const RAMBlock* first = nullptr;
    for (const RAMBlock* block : blocks) {
        if (block->host && block->used_length >= 4 * TARGET_PAGE_SIZE) {
            first = block;
            break;
        }
    }
    if (!first) {
        fprintf(stderr, "ram-section-%.*s: the machine has no RAM block to load pages into\n",
                static_cast<int>(name.size()), name.data());
        return false;
    }
    const Ref<MemoryChannel> channel = make_ref<MemoryChannel>();
    ZOVAFile* f = zova_file_new_output(channel);
    savevm_state_header(f);
    const auto section = [&](uint8_t type) { put_section_header(f, type, 7, "ram", 4); };
    const auto footer = [&] { put_section_footer(f, 7); };
    section(ZOVA_VM_SECTION_START);
    zova_file_put_be64(f, total | RAM_SAVE_FLAG_MEM_SIZE);
    for (const RAMBlock* block : blocks) {
        zova_put_counted_string(f, block->idstr);
        zova_file_put_be64(f, block->used_length);
    }
    std::vector<uint8_t> page(TARGET_PAGE_SIZE, 0x5a);
    zova_file_put_be64(f, 0 | RAM_SAVE_FLAG_PAGE);
    zova_put_counted_string(f, first->idstr);
    zova_file_put_buffer(f, page);
    zova_file_put_be64(f, TARGET_PAGE_SIZE | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
    zova_file_put_byte(f, 0xa5);
    // Unchanged bytes, then changed ones, twice over.
    const uint8_t delta[] = {0x10, 0x04, 1, 2, 3, 4, 0x80, 0x01, 0x02, 9, 9};
    zova_file_put_be64(f, 0 | RAM_SAVE_FLAG_XBZRLE | RAM_SAVE_FLAG_CONTINUE);
    zova_file_put_byte(f, ENCODING_FLAG_XBZRLE);
    zova_file_put_be16(f, sizeof(delta));
    zova_file_put_buffer(f, delta);
    std::vector<uint8_t> deflated(compressBound(TARGET_PAGE_SIZE));
    uLongf deflated_len = deflated.size();
    compress2(deflated.data(), &deflated_len, page.data(), page.size(), 1);
    zova_file_put_be64(f, 2 * TARGET_PAGE_SIZE | RAM_SAVE_FLAG_COMPRESS_PAGE | RAM_SAVE_FLAG_CONTINUE);
    zova_file_put_be32(f, uint32_t(deflated_len));
    zova_file_put_buffer(f, std::span(deflated).first(deflated_len));
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    footer();
    section(ZOVA_VM_SECTION_END);
    zova_file_put_be64(f, 3 * TARGET_PAGE_SIZE | RAM_SAVE_FLAG_ZERO);
    zova_put_counted_string(f, first->idstr);
    zova_file_put_byte(f, 0);
    zova_file_put_be64(f, 3 * TARGET_PAGE_SIZE | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE);
    zova_file_put_buffer(f, page);
    zova_file_put_be64(f, RAM_SAVE_FLAG_EOS);
    footer();
    ram_stream = ended_stream(f, *channel, "ram-section", name);
    return true;
}

void ram_section_run(std::span<const uint8_t> input) {
    run_forked([](std::span<const uint8_t> edits) { load_edited_stream(ram_stream, edits); }, input,
               machine_empty_folder);
}

const FuzzTargetRegistration ram_section_target{
    {.name = "ram-section", .init = ram_section_init, .run = ram_section_run, .forks = true}};

// ---- The disk sections target ----
//
// The same machines, loading a stream of the two sections that carry disks, each in its setup part and its last:
// "dirty-bitmap", which starts two bitmaps on the machine's first named disk, gives one of them bits and zeros and
// completes both, and "block", which writes a chunk of data and a chunk of zeros to that disk and reports its
// progress. The input's edits change it as in the migration target.

std::vector<uint8_t>& disk_stream = *new std::vector<uint8_t>;

bool disk_sections_init(std::string_view name) {
    if (!device_init(name)) {
        return false;
    }
    BlockBackend* disk = nullptr;
    for (BlockBackend* blk : blk_all()) {
        if (*blk_name(blk) && blk_root_bs(blk) && !bdrv_is_read_only(blk_root_bs(blk))) {
            disk = blk;
            break;
        }
    }
    // The block section's records: a chunk of 1 MiB at a sector number, shifted by the sector's bits.
    constexpr int64_t CHUNK = 1 << 20;
    constexpr int SECTOR_BITS = 9;
    const int64_t length = disk ? blk_getlength(disk) : 0;
    if (length < 2 * CHUNK) {
        fprintf(stderr, "disk-sections-%.*s: the machine has no writable disk of two chunks or more\n",
                static_cast<int>(name.size()), name.data());
        return false;
    }
    const std::string disk_name = blk_name(disk);
    // What the sender would send of bits over the whole disk, at the first bitmap's granularity.
    constexpr uint32_t GRANULARITY = 65536;
    BdrvDirtyBitmap* scratch =
        bdrv_create_dirty_bitmap(blk_root_bs(disk), GRANULARITY, "disk-sections-scratch", &error_abort);
    const uint64_t bits_size = (bdrv_dirty_bitmap_serialization_size(scratch, 0, uint64_t(length)) + 31) & ~31ull;
    // A range of zeros starts and ends where a serialized word does.
    const uint64_t zeros = bdrv_dirty_bitmap_serialization_align(scratch);
    bdrv_release_dirty_bitmap(scratch);
    if (2 * zeros > uint64_t(length)) {
        fprintf(stderr, "disk-sections-%.*s: the disk is shorter than two words of its bitmap\n",
                static_cast<int>(name.size()), name.data());
        return false;
    }

    const Ref<MemoryChannel> channel = make_ref<MemoryChannel>();
    ZOVAFile* f = zova_file_new_output(channel);
    savevm_state_header(f);
    // Both sections are at version 1.
    const auto section = [&](uint8_t type, uint32_t id, const char* idstr) {
        put_section_header(f, type, id, idstr, 1);
    };
    const auto footer = [&](uint32_t id) { put_section_footer(f, id); };
    // The record flags of the two sections, as their senders write them.
    constexpr uint8_t EOS = 0x01, ZEROES = 0x02, BITMAP_NAME = 0x04, DEVICE_NAME = 0x08, START = 0x10;
    constexpr uint8_t COMPLETE = 0x20, BITS = 0x40, START_ENABLED = 0x01;
    constexpr uint64_t DEVICE_BLOCK = 0x01, BLOCK_EOS = 0x02, PROGRESS = 0x04, ZERO_BLOCK = 0x08;

    section(ZOVA_VM_SECTION_START, 1, "dirty-bitmap");
    zova_file_put_byte(f, START | DEVICE_NAME | BITMAP_NAME);
    zova_put_counted_string(f, disk_name);
    zova_put_counted_string(f, "bitmap0");
    zova_file_put_be32(f, GRANULARITY);
    zova_file_put_byte(f, START_ENABLED);
    zova_file_put_byte(f, START | BITMAP_NAME);
    zova_put_counted_string(f, "bitmap1");
    zova_file_put_be32(f, 512);
    zova_file_put_byte(f, 0);
    zova_file_put_byte(f, EOS);
    footer(1);

    section(ZOVA_VM_SECTION_START, 2, "block");
    zova_file_put_be64(f, DEVICE_BLOCK);
    zova_put_counted_string(f, disk_name);
    zova_file_put_buffer(f, std::vector<uint8_t>(CHUNK, 0x5a));
    zova_file_put_be64(f, uint64_t(CHUNK >> SECTOR_BITS) << SECTOR_BITS | DEVICE_BLOCK | ZERO_BLOCK);
    zova_put_counted_string(f, disk_name);
    zova_file_put_be64(f, uint64_t(100) << SECTOR_BITS | PROGRESS);
    zova_file_put_be64(f, BLOCK_EOS);
    footer(2);

    section(ZOVA_VM_SECTION_END, 1, nullptr);
    zova_file_put_byte(f, BITS | BITMAP_NAME);
    zova_put_counted_string(f, "bitmap0");
    zova_file_put_be64(f, 0);
    zova_file_put_be32(f, uint32_t(length >> SECTOR_BITS));
    zova_file_put_be64(f, bits_size);
    std::vector<uint8_t> bits(bits_size, 0);
    bits[0] = 0x81;
    zova_file_put_buffer(f, bits);
    zova_file_put_byte(f, BITS | ZEROES);
    zova_file_put_be64(f, zeros >> SECTOR_BITS);
    zova_file_put_be32(f, uint32_t(zeros >> SECTOR_BITS));
    zova_file_put_byte(f, COMPLETE);
    zova_file_put_byte(f, COMPLETE | BITMAP_NAME);
    zova_put_counted_string(f, "bitmap1");
    zova_file_put_byte(f, EOS);
    footer(1);
    section(ZOVA_VM_SECTION_END, 2, nullptr);
    zova_file_put_be64(f, BLOCK_EOS);
    footer(2);
    disk_stream = ended_stream(f, *channel, "disk-sections", name);
    return true;
}

void disk_sections_run(std::span<const uint8_t> input) {
    run_forked([](std::span<const uint8_t> edits) { load_edited_stream(disk_stream, edits); }, input,
               machine_empty_folder);
}

const FuzzTargetRegistration disk_sections_target{
    {.name = "disk-sections", .init = disk_sections_init, .run = disk_sections_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
