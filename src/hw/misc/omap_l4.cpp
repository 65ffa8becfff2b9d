// The OMAP2 L4 interconnect: the target agents that map each peripheral's regions of the L4 window and answer
// for their own small register block; with the SDRAM controller's register block and the die identification.

#include "hw/misc/omap_l4.h"
#include "base/util/error_report.h"

#include <cstdio>
#include <cstdlib>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Describes three register blocks as tables of rows, each bound to a record and turned into
// memory-region callbacks, with small hooks where an access needs more than the stored value.
// Set-up of the interconnect has a fixed order: omap_l4_create allocates the agent slots,
// omap_l4ta_get fills one from the SoC's tables and maps its registers, and only then can
// omap_l4_attach place a peripheral's regions through that agent. The TAP block takes this path,
// while the SDRAM controller's block is mapped straight into the address space. An unknown agent
// or region index is a set-up error and exits the program.
constexpr uint32_t OMAP_COMPONENT = 0x5a4f5641;  // the letters "ZOVA"

// The agent's registers are 16 bits wide to read and 32 bits to write.
uint32_t omap_l4ta_low_half(OmapTargetAgent*, hwaddr, uint32_t value) { return value & 0xffff; }

constexpr BitField TA_CONTROL_RESET{0};

// Bit 0 lies under the CONTROL row's read-only mask, so the register does not keep it. The bit
// acts here instead, by clearing bit 0 of the status, and the value is passed on unchanged.
uint32_t omap_l4ta_control(OmapTargetAgent* s, hwaddr, uint32_t value) {
    if (TA_CONTROL_RESET.get(value)) {
        s->status &= ~1u;
    }
    return value;
}

// A set bit in a row's .ro mask is one that a write leaves alone: ~0x18u keeps bits 3 and 4
// writable, and RO protects the whole register.
constexpr uint32_t RO = ~uint32_t{0};

// The record holds 32-bit values and the post_read hook cuts them down, so COMPONENT is stored as
// 0x5a4f5641 and reads as 0x5641. In CONTROL only bits 8 to 10 and bit 24 are writable.
constexpr RegisterRow<OmapTargetAgent> omap_l4ta_rows[] = {
    {.offset = 0x00,
     .name = "COMPONENT",
     .field = register_field<&OmapTargetAgent::component>,
     .ro = RO,
     .post_read = omap_l4ta_low_half},
    {.offset = 0x20,
     .name = "CONTROL",
     .field = register_field<&OmapTargetAgent::control>,
     .ro = ~0x01000700u,
     .pre_write = omap_l4ta_control,
     .post_read = omap_l4ta_low_half},
    {.offset = 0x28,
     .name = "STATUS",
     .field = register_field<&OmapTargetAgent::status>,
     .ro = RO,
     .post_read = omap_l4ta_low_half},
};
static_assert(register_rows_valid(omap_l4ta_rows));

constexpr RegisterMap<OmapTargetAgent> omap_l4ta_map{
    .rows = omap_l4ta_rows,
    .read_prefix = "omap_l4ta_read",
    .write_prefix = "omap_l4ta_write",
};

// The agent's registers are read as 16 bits and written as 32.
constexpr RegisterAccess omap_l4ta_access{
    .read_size = 2, .write_size = 4, .bad_read = omap_badwidth_read16, .bad_write = omap_badwidth_write32};
constexpr MemoryRegionOps omap_l4ta_ops = register_map_ops<omap_l4ta_map, omap_l4ta_access>;

// The idle mode starts at bit 3: 0x10 gives 2 and passes, 0x08 gives 1 and is logged. The message
// is the only effect, as the value is returned as it came.
uint32_t omap_sdrc_sysconfig(OmapSdrc*, hwaddr, uint32_t value) {
    if ((value >> 3) != 2) {
        log_guest_error("omap_sdrc_write: bad SDRAM idle mode %i\n", int(value >> 3));
    }
    return value;
}

// Only the idle mode is kept; the memory's own set-up reads 0 and ignores writes.
constexpr RegisterRow<OmapSdrc> omap_sdrc_rows[] = {
    {.offset = 0x00, .name = "SDRC_REVISION", .reset = 0x20, .ro = RO},
    {.offset = 0x10,
     .name = "SDRC_SYSCONFIG",
     .field = register_field<&OmapSdrc::config>,
     .reset = 0x10,
     .ro = ~0x18u,
     .pre_write = omap_sdrc_sysconfig},
    {.offset = 0x14, .name = "SDRC_SYSSTATUS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x40, .name = "SDRC_CS_CFG"},
    {.offset = 0x44, .name = "SDRC_SHARING"},
    {.offset = 0x48, .name = "SDRC_ERR_ADDR", .ro = RO},
    {.offset = 0x4c, .name = "SDRC_ERR_TYPE"},
    {.offset = 0x60, .name = "SDRC_DLLA_CTRL"},
    {.offset = 0x64, .name = "SDRC_DLLA_STATUS", .ro = RO},
    {.offset = 0x68, .name = "SDRC_DLLB_CTRL"},
    {.offset = 0x6c, .name = "SDRC_DLLB_STATUS", .ro = RO},
    {.offset = 0x70, .name = "SDRC_POWER"},
    {.offset = 0x80, .name = "SDRC_CS0", .count = 11},
    {.offset = 0xb0, .name = "SDRC_CS1", .count = 7},
    {.offset = 0xd4, .name = "SDRC_CS1_REFRESH", .count = 2},
};
static_assert(register_rows_valid(omap_sdrc_rows));

constexpr RegisterMap<OmapSdrc> omap_sdrc_map{
    .rows = omap_sdrc_rows,
    .read_prefix = "omap_sdrc_read",
    .write_prefix = "omap_sdrc_write",
};

constexpr MemoryRegionOps omap_sdrc_ops = register_map_ops<omap_sdrc_map, omap_access32>;

// ---- TAP ----

uint32_t omap_tap_idcode(OmapMpuState* s, hwaddr, uint32_t) {
    // The three OMAP2 models share one code here and are told apart by the production ID. The
    // default branch returns nothing, so it relies on hardware_error not coming back.
    switch (s->mpu_model) {
    case omap2420:
    case omap2422:
    case omap2423: return 0x5b5d902f;
    case omap3430: return 0x5b68a02f;
    case omap3530: return 0x1b7ae02f;
    default: hardware_error("%s: Bad mpu model\n", "omap_tap_read");
    }
}

// Answers for both PRODUCTION_ID_0 and PRODUCTION_ID_2. The 3430 and 3530 share a value here and
// differ in IDCODE.
uint32_t omap_tap_production_id(OmapMpuState* s, hwaddr, uint32_t) {
    switch (s->mpu_model) {
    case omap2420: return 0x000254f0;
    case omap2422: return 0x000400f0;
    case omap2423: return 0x000800f0;
    case omap3430:
    case omap3530: return 0x000000f0;
    default: hardware_error("%s: Bad mpu model\n", "omap_tap_read");
    }
}

// The low half repeats bits 12 to 27 of the model's IDCODE: 0x5b5d902f gives 0xb5d9, hence
// 0xcafeb5d9. A new model needs a case in all three of these functions.
uint32_t omap_tap_production_id_1(OmapMpuState* s, hwaddr, uint32_t) {
    switch (s->mpu_model) {
    case omap2420:
    case omap2422:
    case omap2423: return 0xcafeb5d9;
    case omap3430: return 0xcafeb68a;
    case omap3530: return 0xcafeb7ae;
    default: hardware_error("%s: Bad mpu model\n", "omap_tap_read");
    }
}

// Every register is read-only, and a write to one is logged as to a bad register.
constexpr RegisterRow<OmapMpuState> omap_tap_rows[] = {
    {.offset = 0x204, .name = "IDCODE", .no_write = true, .post_read = omap_tap_idcode},
    {.offset = 0x208, .name = "PRODUCTION_ID_0", .no_write = true, .post_read = omap_tap_production_id},
    {.offset = 0x20c, .name = "PRODUCTION_ID_1", .no_write = true, .post_read = omap_tap_production_id_1},
    {.offset = 0x210, .name = "PRODUCTION_ID_2", .no_write = true, .post_read = omap_tap_production_id},
    {.offset = 0x218, .name = "DIE_ID_0", .reset = OMAP_COMPONENT, .no_write = true},
    {.offset = 0x21c, .name = "DIE_ID_1", .reset = 0x54000000, .no_write = true},
    {.offset = 0x220, .name = "DIE_ID_2/DIE_ID_3", .count = 2, .reset = OMAP_COMPONENT, .no_write = true},
};
static_assert(register_rows_valid(omap_tap_rows));

constexpr RegisterMap<OmapMpuState> omap_tap_map{
    .rows = omap_tap_rows,
    .read_prefix = "omap_tap_read",
    .write_prefix = "omap_tap_write",
};

constexpr MemoryRegionOps omap_tap_ops = register_map_ops<omap_tap_map, omap_access32>;

}  // namespace

// The windows live inside the ta array, so they are released here, before the array is destroyed
// with the other members.
OmapL4::~OmapL4() {
    for (int i = 0; i < ta_num; i++) {
        memory_region_release(&ta[size_t(i)].iomem);
    }
}

// Detaching comes before rcu_delete because the windows are part of the bus's own memory; a
// container that still linked to one would be left pointing at freed memory.
void omap_l4_free(OmapL4* bus) {
    for (int i = 0; i < bus->ta_num; i++) {
        MemoryRegion* mr = &bus->ta[size_t(i)].iomem;
        if (mr->klass && mr->container) {
            memory_region_del_subregion(mr->container, mr);
        }
    }
    rcu_delete(bus);  // whose destructor releases the windows
}

// The array is sized once and never grows, so the agent pointers that omap_l4ta_get hands out stay
// valid for the life of the bus. The address space is only borrowed.
OmapL4Ptr omap_l4_create(MemoryRegion* address_space, hwaddr base, int ta_num) {
    OmapL4Ptr bus(new OmapL4);
    bus->address_space = address_space;
    bus->base = base;
    bus->ta_num = ta_num;
    bus->ta = std::make_unique<OmapTargetAgent[]>(size_t(ta_num));
    return bus;
}

// The slot has the same index as the matching table entry, so the agents table needs at least
// ta_num entries. The agent keeps a pointer into the regions table, which must therefore outlive
// the bus. With region 5 and ta_region 1, start is &regions[5] and the agent's own registers are
// in regions[6].
OmapTargetAgent* omap_l4ta_get(OmapL4* bus, const OmapL4Region* regions, const OmapL4Agent* agents, int ta_id) {
    int i = 0;
    while (i < bus->ta_num && agents[i].ta != ta_id) {
        i++;
    }
    if (i >= bus->ta_num) {
        error_print_fmt("%s: bad target agent (%i)\n", "omap_l4ta_get", ta_id);
        exit(255);
    }
    OmapTargetAgent* ta = &bus->ta[size_t(i)];
    const OmapL4Agent& info = agents[i];
    // The bus, start and regions fields must be set before omap_l4_attach below, which checks and
    // computes with them.
    ta->bus = bus;
    ta->start = &regions[info.region];
    ta->regions = info.regions;
    ta->component = OMAP_COMPONENT;
    ta->control = 0x200;
    ta->status = 0;
    memory_region_init_with_ops(&ta->iomem, nullptr, &omap_l4ta_ops, ta, "omap.l4ta", ta->start[info.ta_region].size);
    omap_l4_attach(ta, info.ta_region, &ta->iomem);
    return ta;
}

hwaddr omap_l4_attach(OmapTargetAgent* ta, int region, MemoryRegion* mr) {
    if (region < 0 || region >= ta->regions) {
        error_print_fmt("%s: bad io region (%i)\n", "omap_l4_attach", region);
        exit(255);
    }
    const hwaddr base = ta->bus->base + ta->start[region].offset;
    // A null region asks for the address alone, and nothing is mapped.
    if (mr) {
        memory_region_attach_subregion(ta->bus->address_space, base, mr);
    }
    return base;
}

// Does no range check, unlike omap_l4_attach, so the index must be from 0 to regions - 1.
hwaddr omap_l4ta_region_base(OmapTargetAgent* ta, int region) { return ta->bus->base + ta->start[region].offset; }
uint64_t omap_l4ta_region_size(OmapTargetAgent* ta, int region) { return ta->start[region].size; }

OmapSdrcPtr omap_sdrc_create(MemoryRegion* address_space, hwaddr base) {
    OmapSdrcPtr owner(new OmapSdrc);
    OmapSdrc* s = owner.get();
    // The reset comes before the mapping, so the block has its reset values by the time it can be
    // reached.
    omap_sdrc_regs_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_sdrc_ops, s, "omap.sdrc", 0x1000);
    memory_region_attach_subregion(address_space, base, &s->iomem);
    return owner;
}

void omap_sdrc_free(OmapSdrc* s) { omap_block_retire(s, {&s->iomem}); }

void omap_sdrc_regs_reset(OmapSdrc* s) { register_map_reset(omap_sdrc_map, s, RegisterReset::Cold); }

// The block has no record of its own: its callbacks get the SoC state and look at mpu_model on
// each read.
void omap_tap_create(OmapTargetAgent* ta, OmapMpuState* mpu) {
    memory_region_init_with_ops(&mpu->tap, nullptr, &omap_tap_ops, mpu, "omap.tap", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &mpu->tap);
}

}  // namespace zova
