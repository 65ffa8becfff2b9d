// CXL fixed memory windows, the machine properties that describe them, and the routing of window accesses to
// the type-3 devices behind the host bridges.

#include "hw/cxl/cxl_host.h"

#include <optional>

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/cxl/cxl_device.h"
#include "hw/cxl/cxl_port.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_port.h"

namespace zova {
namespace {

/// Windows are whole multiples of the unit of device capacities.
constexpr uint64_t CXL_FMW_SIZE_UNIT = 256ull << 20;

// Builds one window from its user options and appends it as the last step, so a rejected option
// adds nothing to fixed_windows. num_targets later becomes the divisor that picks a host bridge in
// cxl_cfmws_find_device. A size of 300 MiB is refused, 512 MiB is accepted.
bool cxl_fixed_memory_window_config(CXLState* cxl_state, const CXLFixedMemoryWindowOptions& object, Error** errp) {
    auto fw = std::make_unique<CXLFixedWindow>();
    const size_t count = object.targets.size();
    // The window holds no more host bridges than it can name.
    if (count > CXL_FMW_MAX_TARGETS) {
        error_set_msg(errp, "Interleave ways: %d not supported", int(count));
        return false;
    }
    // The encoders return a value rather than a status, so their failure shows up in this local
    // error, which is then handed to the caller.
    LocalError err;
    fw->enc_int_ways = cxl_interleave_ways_enc(int(count), err.out());
    if (err) {
        error_forward(errp, err.release());
        return false;
    }
    fw->num_targets = uint8_t(count);
    fw->targets = object.targets;
    fw->size = object.size;
    if (object.size % CXL_FMW_SIZE_UNIT != 0) {
        error_set_msg(errp, "Size of a CXL fixed memory window must my a multiple of 256MiB");
        return false;
    }
    // The encoding is added to 8 to give the shift of the interleave granule, so leaving the
    // option out gives 1 << 8 bytes.
    if (object.interleave_granularity) {
        fw->enc_int_gran = cxl_interleave_granularity_enc(*object.interleave_granularity, err.out());
        if (err) {
            error_forward(errp, err.release());
            return false;
        }
    } else {
        fw->enc_int_gran = 0;  // 256 bytes
    }
    cxl_state->fixed_windows.push_back(std::move(fw));
    return true;
}

// Returns the options as they were given, because the windows hold the granularity and the ways in
// encoded form.
void machine_get_cfmw(Object*, Visitor* v, const char* name, CXLState* state, Error** errp) {
    visit_type(v, name, &state->cfmw_list, errp);
}

// Parses into a local list first, so malformed input changes nothing. The list for reading back is
// replaced after every window has been accepted.
void machine_set_cfmw(Object*, Visitor* v, const char* name, CXLState* state, Error** errp) {
    std::vector<CXLFixedMemoryWindowOptions> cfmw_list;
    if (!visit_type(v, name, &cfmw_list, errp)) {
        return;
    }
    for (const CXLFixedMemoryWindowOptions& window : cfmw_list) {
        if (!cxl_fixed_memory_window_config(state, window, errp)) {
            return;
        }
    }
    state->cfmw_list = std::move(cfmw_list);
}

/// The port that decoder 0 of a host bridge or switch sends `addr` to, when the decoder is committed.
std::optional<uint8_t> cxl_hdm_find_target(const uint32_t* cache_mem, hwaddr addr) {
    // The register cache is an array of 32-bit words, hence the division of the byte offset by 4.
    const uint32_t ctrl = cache_mem[CXL_HDM_DECODER0_CTRL / 4];
    if (!(ctrl & HDM_DECODER0_CTRL_COMMITTED)) {
        return std::nullopt;
    }
    const unsigned ig = ctrl & HDM_DECODER0_CTRL_IG_MASK;
    const unsigned iw = (ctrl & HDM_DECODER0_CTRL_IW_MASK) >> HDM_DECODER0_CTRL_IW_SHIFT;
    // Takes iw bits of the address above the granule. With ig 0 and iw 1, address 0x300 gives
    // (0x300 >> 8) & 1 = 1, the second target.
    const uint64_t target_idx = (addr >> (ig + 8)) & ((uint64_t{1} << iw) - 1);
    // The list names eight ports; an index beyond them routes nowhere.
    if (target_idx >= 8) {
        return std::nullopt;
    }
    const uint64_t list =
        uint64_t(cache_mem[CXL_HDM_DECODER0_TARGET_LIST_HI / 4]) << 32 | cache_mem[CXL_HDM_DECODER0_TARGET_LIST_LO / 4];
    // Each target is one byte, with targets 0 to 3 in the low word. A low word of 0x03020100 and
    // index 2 shift right by 16, and the cast keeps 0x02.
    return uint8_t(list >> (8 * target_idx));
}

/// The function in slot 0 below the port numbered `port` on `bus`.
PCIDevice* below_port(PCIBus* bus, uint8_t port) {
    // Returns null both when no port has that number and when the port's slot 0 is empty, so
    // callers need one check.
    PCIDevice* rp = pcie_find_port_by_pn(bus, port);
    if (!rp) {
        return nullptr;
    }
    return pci_bridge_get_sec_bus(PCI_BRIDGE(rp))->devices[0];
}

// Walks from the window to a host bridge, then through one or two committed decoders to a type-3
// device; a gap at any step gives null. The address is absolute, and each level picks its own bits
// from it. At most one switch level is followed.
PCIDevice* cxl_cfmws_find_device(CXLFixedWindow* fw, hwaddr addr) {
    // With two targets and the 256-byte granule, address 0x300 gives 3 % 2 = 1, the second host
    // bridge. The modulo also serves target counts that are not powers of two.
    const unsigned rb_index = unsigned((addr >> (8 + fw->enc_int_gran)) % fw->num_targets);
    PCIDevice* hb = fw->target_hbs[rb_index];
    if (!hb) {
        return nullptr;
    }
    CXLHost* host = pxb_cxl_host(hb);
    PCIBus* hb_bus = host->bus;
    if (!object_dynamic_cast(hb_bus, TYPE_CXL_BUS)) {
        return nullptr;
    }
    const std::optional<uint8_t> port = cxl_hdm_find_target(host->cxl_cstate.crb.cache_mem_registers.data(), addr);
    if (!port) {
        return nullptr;
    }
    PCIDevice* d = below_port(hb_bus, *port);
    if (!d) {
        return nullptr;
    }
    if (object_dynamic_cast(d, TYPE_CXL_TYPE3)) {
        return d;
    }
    // Through a switch: its upstream port's decoder picks the downstream port.
    if (!object_dynamic_cast(d, TYPE_CXL_USP)) {
        return nullptr;
    }
    const std::optional<uint8_t> downstream =
        cxl_hdm_find_target(cxl_usp_to_cstate(d)->crb.cache_mem_registers.data(), addr);
    if (!downstream) {
        return nullptr;
    }
    d = below_port(pci_bridge_get_sec_bus(PCI_BRIDGE(d)), *downstream);
    // What sits below a switch must be the memory device itself; a further switch ends the search.
    return d && object_dynamic_cast(d, TYPE_CXL_TYPE3) ? d : nullptr;
}

MemTxResult cxl_read_cfmws(CXLFixedWindow* fw, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    // The region hands over an offset into the window, while decoders and devices work on
    // host-physical addresses, so the base must be set before the first access.
    const hwaddr hpa = fw->base + addr;
    PCIDevice* d = cxl_cfmws_find_device(fw, hpa);
    if (!d) {
        *data = 0;
        return MEMTX_ERROR;  // no device owns the address
    }
    return cxl_type3_read(d, hpa, data, size, attrs);
}

// Unlike a read, a write that finds no device reports success, so the guest sees no bus error for
// it.
MemTxResult cxl_write_cfmws(CXLFixedWindow* fw, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    const hwaddr hpa = fw->base + addr;
    PCIDevice* d = cxl_cfmws_find_device(fw, hpa);
    if (!d) {
        return MEMTX_OK;  // dropped
    }
    return cxl_type3_write(d, hpa, data, size, attrs);
}

constexpr MemoryRegionOps cfmws_ops{
    .read_with_attrs = hook<cxl_read_cfmws>,
    .write_with_attrs = hook<cxl_write_cfmws>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
};

}  // namespace

// The properties keep pointers into the state, so it must stay at the same address for as long as
// they can be used.
void cxl_machine_init(Object* machine, CXLState* state) {
    object_property_add_ptr(machine, "cxl", &state->is_enabled, OBJ_PROP_FLAG_READWRITE);
    object_property_set_description(machine, "cxl", "Set on/off to enable/disable CXL instantiation");
    object_property_add(machine, "cxl-fmw", "CXLFixedMemoryWindow", hook<machine_get_cfmw>, hook<machine_set_cfmw>,
                        nullptr, state);
    object_property_set_description(machine, "cxl-fmw", "CXL Fixed Memory Windows (array)");
}

// Runs after the window property is set, since a window added later gets no region here. The raw
// pointer given to the region stays valid when the vector grows, because each window is a separate
// allocation.
void cxl_fmws_init_regions(Object* owner, CXLState* state) {
    for (const std::unique_ptr<CXLFixedWindow>& fw : state->fixed_windows) {
        memory_region_init_with_ops(&fw->mr, owner, &cfmws_ops, fw.get(), "cxl-fixed-memory-region", fw->size);
    }
}

// Turns the target paths into device pointers, so the host bridges must already exist. The index
// fits target_hbs because the configuration step limited the count. Until this has run the slots
// are null and accesses find no device.
bool cxl_fmws_link_targets(CXLState* state, Error** errp) {
    for (const std::unique_ptr<CXLFixedWindow>& fw : state->fixed_windows) {
        for (size_t i = 0; i < fw->targets.size(); ++i) {
            bool ambiguous = false;
            Object* o = object_resolve_path_type(fw->targets[i], TYPE_PXB_CXL_DEV, &ambiguous);
            if (!o) {
                error_set_msg(errp, "Could not resolve CXLFM target %s", fw->targets[i].c_str());
                return false;
            }
            fw->target_hbs[i] = PCI_DEVICE(o);
        }
    }
    return true;
}

// Looks at the direct children of the bus that are CXL root buses, and stops at the first failure.
// A machine without such buses passes whether CXL is on or off.
bool cxl_hook_up_pxb_registers(PCIBus* bus, CXLState* state, Error** errp) {
    for (PCIBus* child : bus->child) {
        if (!pci_bus_is_root(child) || !object_dynamic_cast(child, TYPE_CXL_BUS)) {
            continue;
        }
        if (!state->is_enabled) {
            error_set_msg(errp, "CXL host bridges present, but cxl=off");
            return false;
        }
        if (!pxb_cxl_hook_up_registers(state, child, errp)) {
            return false;
        }
    }
    return true;
}

}  // namespace zova
