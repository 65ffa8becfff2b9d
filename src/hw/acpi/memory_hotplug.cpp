// ACPI memory hot-plug: the slot registers, the plug and unplug steps, and the AML that drives them.

#include "hw/acpi/memory_hotplug.h"

#include <cinttypes>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/board/machine.h"
#include "machine/device/device.h"
#include "machine/device/hotplug.h"
#include "schema/acpi.h"
#include "schema/machine.h"
#include "schema/zdev.h"

namespace zova {
namespace {

// Lets a guest discover, accept and eject DIMMs through a small register window, and generates the
// AML that operates it. MemHotplugState is shared by both halves of the device side: the plug
// callbacks set flags in a slot and send an ACPI event, and the register handlers show those flags
// for the slot named by the selector. In the guest, the scan method walks the slots, notifies the
// matching memory device and acknowledges the flag. An eject travels back through the flags
// register to the hotplug handler, which removes the DIMM. The slot array is sized in
// acpi_memory_hotplug_init, which must run before the other functions can find a slot.
ZOVA_TRACE_EVENT(mhp_acpi_write_slot, "set active slot: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_invalid_slot_selected, "0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_write_ost_ev, "slot[0x%x] OST EVENT: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_write_ost_status, "slot[0x%x] OST STATUS: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_clear_insert_evt, "slot[0x%x] clear insert event");
ZOVA_TRACE_EVENT(mhp_acpi_clear_remove_evt, "slot[0x%x] clear remove event");
ZOVA_TRACE_EVENT(mhp_acpi_ejecting_invalid_slot, "0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_pc_dimm_delete_failed, "slot[0x%x] pc-dimm delete failed");
ZOVA_TRACE_EVENT(mhp_acpi_pc_dimm_deleted, "slot[0x%x] pc-dimm deleted");
ZOVA_TRACE_EVENT(mhp_acpi_read_addr_lo, "slot[0x%x] addr lo: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_read_addr_hi, "slot[0x%x] addr hi: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_read_size_lo, "slot[0x%x] size lo: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_read_size_hi, "slot[0x%x] size hi: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_read_pxm, "slot[0x%x] proximity: 0x%x");
ZOVA_TRACE_EVENT(mhp_acpi_read_flags, "slot[0x%x] flags: 0x%x");

// The registers, acting on the selected slot.
enum MemHotplugReg : hwaddr {
    // An offset can mean one thing on read and another on write. Reading 0x00 returns the low
    // address half of the selected DIMM, so the selector cannot be read back.
    MHP_ADDR_LO = 0x00,  // write: the selector
    MHP_ADDR_HI = 0x04,  // write: the _OST event
    MHP_SIZE_LO = 0x08,  // write: the _OST status
    MHP_SIZE_HI = 0x0c,
    MHP_PXM = 0x10,
    // Byte 0x14 is bit 160, the distance the AML flag field skips; the two must change together.
    MHP_FLAGS = 0x14,
};

// The bit positions must match the order of the one-bit fields in the AML. On write, a 1 in the
// inserting or removing bit clears that event.
constexpr uint32_t MHP_FLAG_ENABLED = 1 << 0;
constexpr uint32_t MHP_FLAG_INSERTING = 1 << 1;
constexpr uint32_t MHP_FLAG_REMOVING = 1 << 2;
// Write-only: the read handler does not report this bit.
constexpr uint32_t MHP_FLAG_EJECT = 1 << 3;

// Slot devices are named MP plus two hex digits to fit the four characters of an ACPI name, which
// leaves 00 to FF.
constexpr uint32_t ACPI_MAX_RAM_SLOTS = 256;

// Builds the report for one slot from the last values the guest wrote. The device field stays
// unset when the slot is empty or its DIMM has no id; the slot number, as decimal text, still
// identifies the entry.
ACPIOSTInfo acpi_memory_ost_status_info(const MemStatus& mdev, uint32_t slot) {
    ACPIOSTInfo info;
    if (mdev.dimm && !mdev.dimm->id.empty()) {
        info.device = mdev.dimm->id;
    }
    info.slot = std::to_string(slot);
    info.slot_type = ACPISlotType::ACPI_SLOT_TYPE_DIMM;
    info.source = mdev.ost_event;
    info.status = mdev.ost_status;
    return info;
}

// A device in a slot is expected to have these properties, so a failed lookup goes to error_abort
// instead of back to the guest's register access.
uint64_t dimm_uint(Device* dimm, const char* name) { return object_property_get_uint(dimm, name, &error_abort); }

uint64_t acpi_memory_hotplug_read(MemHotplugState* mem_st, hwaddr addr, unsigned) {
    // The selector is stored unchecked when written, so it has to be tested here before it indexes
    // the array. The 0 returned makes a slot that does not exist look disabled, with no events
    // pending.
    if (mem_st->selector >= mem_st->dev_count) {
        trace_mhp_acpi_invalid_slot_selected(mem_st->selector);
        return 0;
    }
    const MemStatus& mdev = mem_st->devs[mem_st->selector];
    const uint32_t slot = mem_st->selector;
    uint32_t value = 0;
    switch (addr) {
    case MHP_ADDR_LO:
        // Address and size are 64-bit properties split over two registers: 0x140000000 reads as
        // 0x40000000 here and as 1 from MHP_ADDR_HI. An empty slot reads 0 in both.
        value = mdev.dimm ? uint32_t(dimm_uint(mdev.dimm, "addr")) : 0;
        trace_mhp_acpi_read_addr_lo(slot, value);
        break;
    case MHP_ADDR_HI:
        value = mdev.dimm ? uint32_t(dimm_uint(mdev.dimm, "addr") >> 32) : 0;
        trace_mhp_acpi_read_addr_hi(slot, value);
        break;
    case MHP_SIZE_LO:
        value = mdev.dimm ? uint32_t(dimm_uint(mdev.dimm, "size")) : 0;
        trace_mhp_acpi_read_size_lo(slot, value);
        break;
    case MHP_SIZE_HI:
        value = mdev.dimm ? uint32_t(dimm_uint(mdev.dimm, "size") >> 32) : 0;
        trace_mhp_acpi_read_size_hi(slot, value);
        break;
    case MHP_PXM:
        value = mdev.dimm ? uint32_t(dimm_uint(mdev.dimm, "node")) : 0;
        trace_mhp_acpi_read_pxm(slot, value);
        break;
    case MHP_FLAGS:
        // A DIMM that was just hot-plugged reads 0x3, enabled and inserting; after the guest
        // acknowledges the insertion it reads 0x1.
        value = (mdev.is_enabled ? MHP_FLAG_ENABLED : 0) | (mdev.is_inserting ? MHP_FLAG_INSERTING : 0) |
                (mdev.is_removing ? MHP_FLAG_REMOVING : 0);
        trace_mhp_acpi_read_flags(slot, value);
        break;
    // Offsets are matched exactly, so an access into the middle of a register, such as 0x15, also
    // ends here and reads all ones.
    default: value = ~uint32_t{0}; break;
    }
    return value;
}

// Finishes a removal when the guest asks for it. The hotplug handler does the unplugging; if it
// fails, the DIMM stays and management is told through events, because a register write cannot
// return an error to the guest.
void acpi_memory_eject(MemStatus* mdev, uint32_t slot) {
    // Kept in a local because the handler clears mdev->dimm during the unplug, while the device is
    // still needed below for object_unparent.
    Device* dimm = mdev->dimm;
    // An eject of an empty slot, for instance a repeated one, is only traced.
    if (!dimm) {
        trace_mhp_acpi_ejecting_invalid_slot(slot);
        return;
    }
    LocalError err;
    // The DIMM's slot is emptied inside the handler's unplug.
    if (Object* handler = zdev_get_hotplug_handler(dimm)) {
        hotplug_handler_unplug(handler, dimm, err.out());
    }
    if (err) {
        trace_mhp_acpi_pc_dimm_delete_failed(slot);
        zapi_event_emit_mem_unplug_error(dimm->id, err.message());
        std::optional<std::string> id;
        // The id is optional in this event; a DIMM created without one is identified by its object
        // path alone.
        if (!dimm->id.empty()) {
            id = dimm->id;
        }
        zapi_event_emit_device_unplug_guest_error(id, object_get_canonical_path(dimm));
        return;
    }
    trace_mhp_acpi_pc_dimm_deleted(slot);
    // Must come last: it detaches the device from the object tree and may drop the final reference
    // to it.
    object_unparent(dimm);
}

void acpi_memory_hotplug_write(MemHotplugState* mem_st, hwaddr addr, uint64_t data, unsigned) {
    if (!mem_st->dev_count) {
        return;
    }
    // The selector register is exempt, so a guest that chose a slot out of range can select
    // another. Any other write needs a valid slot, because the cases below index the array without
    // checking again.
    if (addr != MHP_ADDR_LO && mem_st->selector >= mem_st->dev_count) {
        trace_mhp_acpi_invalid_slot_selected(mem_st->selector);
        return;
    }
    const uint32_t value = uint32_t(data);
    switch (addr) {
    case MHP_ADDR_LO:
        mem_st->selector = value;
        trace_mhp_acpi_write_slot(mem_st->selector);
        return;
    case MHP_ADDR_HI: {
        MemStatus& mdev = mem_st->devs[mem_st->selector];
        // Only remembered here. The report goes out with the status write, so the guest has to
        // write the event first.
        mdev.ost_event = value;
        trace_mhp_acpi_write_ost_ev(mem_st->selector, mdev.ost_event);
        return;
    }
    case MHP_SIZE_LO: {
        MemStatus& mdev = mem_st->devs[mem_st->selector];
        mdev.ost_status = value;
        trace_mhp_acpi_write_ost_status(mem_st->selector, mdev.ost_status);
        // The status write completes an _OST report and sends the stored event and status
        // together.
        zapi_event_emit_acpi_device_ost(acpi_memory_ost_status_info(mdev, mem_st->selector));
        return;
    }
    case MHP_FLAGS: {
        MemStatus& mdev = mem_st->devs[mem_st->selector];
        // One write performs at most one action, with insertion tested first, then removal, then
        // eject. A value of 0x6 clears only the insertion event, and 0xA would not eject.
        if (value & MHP_FLAG_INSERTING) {
            mdev.is_inserting = false;
            trace_mhp_acpi_clear_insert_evt(mem_st->selector);
        } else if (value & MHP_FLAG_REMOVING) {
            mdev.is_removing = false;
            trace_mhp_acpi_clear_remove_evt(mem_st->selector);
        } else if (value & MHP_FLAG_EJECT) {
            acpi_memory_eject(&mdev, mem_st->selector);
        }
        return;
    }
    // MHP_SIZE_HI and MHP_PXM have no write meaning and are dropped here along with unknown
    // offsets.
    default: return;
    }
}

// Accesses of one to four bytes cover both kinds of AML field used below: dwords for the values
// and single bytes for the flags.
constexpr MemoryRegionOps acpi_memory_hotplug_ops{
    .read = hook<acpi_memory_hotplug_read>,
    .write = hook<acpi_memory_hotplug_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// The slot record named by the DIMM's "slot", or null with `errp` set.
MemStatus* acpi_memory_slot_status(MemHotplugState* mem_st, Device* dimm, Error** errp) {
    // A local error is needed to see whether the lookup failed, since the caller's errp may be
    // null.
    LocalError err;
    const int64_t slot = object_property_get_int(dimm, "slot", err.out());
    if (err) {
        err.forward(errp);
        return nullptr;
    }
    // The sign is tested before the cast to unsigned. With four slots, 0 to 3 pass, while -1 and 4
    // are refused.
    if (slot < 0 || uint64_t(slot) >= mem_st->dev_count) {
        error_set_msg(errp, "acpi_memory_slot_status: device [%s] returned invalid memory slot[%d]",
                      object_get_canonical_path(dimm).c_str(), int(slot));
        return nullptr;
    }
    return &mem_st->devs[size_t(slot)];
}

// The dimm pointer is left out because it means something only inside one process;
// acpi_memory_plug_cb sets it.
constexpr VMStateField memhp_device_fields[] = {
    VMSTATE(MemStatus, is_enabled),
    VMSTATE(MemStatus, is_inserting),
    VMSTATE(MemStatus, ost_event),
    VMSTATE(MemStatus, ost_status),
};
constexpr VMStateDescription vmstate_memhp_sts{
    .name = "memory hotplug device state", .version_id = 1, .minimum_version_id = 1, .fields = memhp_device_fields};

// The array length comes from dev_count, which is not itself in the stream. Both sides must
// therefore have the same number of slots, set up before the state is loaded.
constexpr VMStateField memhp_fields[] = {
    VMSTATE(MemHotplugState, selector),
    VMSTATE_STRUCT_VARRAY(MemHotplugState, devs, dev_count, vmstate_memhp_sts),
};

}  // namespace

const VMStateDescription vmstate_memory_hotplug{
    .name = "memory hotplug state", .version_id = 1, .minimum_version_id = 1, .fields = memhp_fields};

void acpi_memory_hotplug_init(MemoryRegion* container, Object* owner, MemHotplugState* state, hwaddr io_base) {
    const Machine* machine = current_machine;
    state->dev_count = machine ? uint32_t(machine->ram_slots) : 0;
    // Without slots no register window is mapped and the array stays empty; later slot lookups
    // then fail with an error.
    if (!state->dev_count) {
        return;
    }
    // The array is filled before the region is attached, because the handlers index it. It is not
    // resized afterwards in this code, so the MemStatus pointers handed out by the slot lookup
    // stay valid.
    state->devs.assign(state->dev_count, MemStatus{});
    memory_region_init_with_ops(&state->io, owner, &acpi_memory_hotplug_ops, state, "acpi-mem-hotplug",
                                ACPI_MEMORY_HOTPLUG_IO_LEN);
    memory_region_attach_subregion(container, io_base, &state->io);
}

void acpi_memory_plug_cb(Object* hotplug_dev, MemHotplugState* mem_st, Device* dev, Error** errp) {
    MemStatus* mdev = acpi_memory_slot_status(mem_st, dev, errp);
    // A device whose class is not hotpluggable leaves the slot untouched and reports no error.
    if (!mdev || !DEVICE_GET_CLASS(dev)->hotpluggable) {
        return;
    }
    mdev->dimm = dev;
    mdev->is_enabled = true;
    // A DIMM present from the start is enabled without an event; only one added at run time has to
    // be announced.
    if (dev->hotplugged) {
        // The flag is set before the event is sent, because the guest's scan reacts to the event
        // by looking for it.
        mdev->is_inserting = true;
        acpi_send_event(hotplug_dev, ACPI_MEMORY_HOTPLUG_STATUS);
    }
}

// Only asks the guest to give up the DIMM. The slot stays enabled and occupied until the guest
// writes the eject bit, which leads to acpi_memory_eject.
void acpi_memory_unplug_request_cb(Object* hotplug_dev, MemHotplugState* mem_st, Device* dev, Error** errp) {
    MemStatus* mdev = acpi_memory_slot_status(mem_st, dev, errp);
    if (!mdev) {
        return;
    }
    mdev->is_removing = true;
    acpi_send_event(hotplug_dev, ACPI_MEMORY_HOTPLUG_STATUS);
}

// The final step of a removal. From here on the slot reads as disabled, with address, size and
// proximity 0.
void acpi_memory_unplug_cb(MemHotplugState* mem_st, Device* dev, Error** errp) {
    MemStatus* mdev = acpi_memory_slot_status(mem_st, dev, errp);
    if (!mdev) {
        return;
    }
    mdev->is_enabled = false;
    mdev->dimm = nullptr;
}

// Appends one entry per slot, including empty ones, in slot order and after whatever the list
// already holds.
void acpi_memory_ospm_status(MemHotplugState* mem_st, std::vector<ACPIOSTInfo>* list) {
    for (uint32_t slot = 0; slot < mem_st->dev_count; ++slot) {
        list->push_back(acpi_memory_ost_status_info(mem_st->devs[slot], slot));
    }
}

// Emits two devices: one that claims the register block, and a container with the slot devices and
// the methods they share. Those methods all work by selecting a slot and then using the registers.
// The optional event handler ties the scan to the platform's event.
void build_memory_hotplug_aml(Aml* table, uint32_t nr_mem, const char* res_root, const char* event_handler_method,
                              AmlRegionSpace rs, hwaddr memhp_io_base) {
    // The names the AML uses.
    constexpr const char* MEMORY_SLOTS_NUMBER = "MDNR";
    constexpr const char* MEMORY_HOTPLUG_IO_REGION = "HPMR";
    constexpr const char* MEMORY_SLOT_ADDR_LOW = "MRBL";
    constexpr const char* MEMORY_SLOT_ADDR_HIGH = "MRBH";
    constexpr const char* MEMORY_SLOT_SIZE_LOW = "MRLL";
    constexpr const char* MEMORY_SLOT_SIZE_HIGH = "MRLH";
    constexpr const char* MEMORY_SLOT_PROXIMITY = "MPX";
    constexpr const char* MEMORY_SLOT_ENABLED = "MES";
    constexpr const char* MEMORY_SLOT_INSERT_EVENT = "MINS";
    constexpr const char* MEMORY_SLOT_REMOVE_EVENT = "MRMV";
    constexpr const char* MEMORY_SLOT_EJECT = "MEJ";
    constexpr const char* MEMORY_SLOT_SLECTOR = "MSEL";
    constexpr const char* MEMORY_SLOT_OST_EVENT = "MOEV";
    constexpr const char* MEMORY_SLOT_OST_STATUS = "MOSC";
    constexpr const char* MEMORY_SLOT_LOCK = "MLCK";
    constexpr const char* MEMORY_SLOT_STATUS_METHOD = "MRST";
    constexpr const char* MEMORY_SLOT_CRS_METHOD = "MCRS";
    constexpr const char* MEMORY_SLOT_OST_METHOD = "MOST";
    constexpr const char* MEMORY_SLOT_PROXIMITY_METHOD = "MPXM";
    constexpr const char* MEMORY_SLOT_EJECT_METHOD = "MEJ0";
    constexpr const char* MEMORY_SLOT_NOTIFY_METHOD = "MTFY";
    constexpr const char* MEMORY_SLOT_SCAN_METHOD = "MSCN";
    constexpr const char* MEMORY_DEVICES_CONTAINER = "\\_SB.MHPC";

    // The register block, in a device of its own that claims the resource.
    const std::string mhp_res_path = string_printf("%s.%s", res_root, MEMORY_HOTPLUG_DEVICE);
    Aml* mem_ctrl_dev = aml_device_object("%s", mhp_res_path.c_str());
    {
        aml_append(mem_ctrl_dev, aml_named_value("_HID", aml_string_object("PNP0A06")));
        aml_append(mem_ctrl_dev, aml_named_value("_UID", aml_string_object("Memory hotplug resources")));
        Aml* crs = aml_resource_template_object();
        // The I/O descriptor takes a 16-bit base and the memory descriptor a 32-bit one, so the
        // window must lie below 64 KiB or 4 GiB respectively.
        if (rs == AML_SYSTEM_IO) {
            aml_append(crs, aml_io_descriptor(AML_DECODE16, uint16_t(memhp_io_base), uint16_t(memhp_io_base), 0,
                                              ACPI_MEMORY_HOTPLUG_IO_LEN));
        } else {
            aml_append(crs, aml_memory32_fixed_descriptor(uint32_t(memhp_io_base), ACPI_MEMORY_HOTPLUG_IO_LEN,
                                                          AML_READ_WRITE));
        }
        aml_append(mem_ctrl_dev, aml_named_value("_CRS", crs));
        aml_append(mem_ctrl_dev, aml_operation_region_object(MEMORY_HOTPLUG_IO_REGION, rs, aml_integer(memhp_io_base),
                                                             ACPI_MEMORY_HOTPLUG_IO_LEN));
    }
    aml_append(table, mem_ctrl_dev);

    assert(nr_mem <= ACPI_MAX_RAM_SLOTS);
    // The fields live in the container while the region belongs to the other device, so they refer
    // to it by its full path.
    const std::string region = string_printf("%s.%s", mhp_res_path.c_str(), MEMORY_HOTPLUG_IO_REGION);
    Aml* dev_container = aml_device_object("%s", MEMORY_DEVICES_CONTAINER);
    aml_append(dev_container, aml_named_value("_HID", aml_string_object("PNP0A06")));
    aml_append(dev_container, aml_named_value("_UID", aml_string_object("DIMM devices")));
    aml_append(dev_container, aml_named_value(MEMORY_SLOTS_NUMBER, aml_integer(nr_mem)));

    // The read side of the registers: five dwords from offset 0x00 to 0x10.
    Aml* field = aml_field_object(region.c_str(), AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element(MEMORY_SLOT_ADDR_LOW, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_ADDR_HIGH, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_SIZE_LOW, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_SIZE_HIGH, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_PROXIMITY, 32));
    aml_append(dev_container, field);

    // Write-as-zeros matters here. A preserving field would read the flags and write them back
    // with the new bit: ejecting a slot whose flags read 0x3 would write 0xB, and the device would
    // clear the insertion event instead. This way it receives 0x8.
    field = aml_field_object(region.c_str(), AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    // 160 bits are 20 bytes, which puts the next field at MHP_FLAGS, offset 0x14.
    aml_append(field, aml_reserved_field_element(160));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_ENABLED, 1));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_INSERT_EVENT, 1));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_REMOVE_EVENT, 1));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_EJECT, 1));
    aml_append(dev_container, field);

    // The write side, laid over the same offsets as the address and size fields above: selector at
    // 0x00, event at 0x04, status at 0x08.
    field = aml_field_object(region.c_str(), AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element(MEMORY_SLOT_SLECTOR, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_OST_EVENT, 32));
    aml_append(field, aml_named_field_element(MEMORY_SLOT_OST_STATUS, 32));
    aml_append(dev_container, field);

    Aml* slots_nr = aml_name_path("%s", MEMORY_SLOTS_NUMBER);
    Aml* zero = aml_integer(0);
    Aml* one = aml_integer(1);
    Aml* ctrl_lock = aml_name_path("%s", MEMORY_SLOT_LOCK);
    Aml* slot_selector = aml_name_path("%s", MEMORY_SLOT_SLECTOR);

    Aml* method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    // With no slots the container reports itself as not present.
    Aml* ifctx = aml_if_block(aml_lequal_op(slots_nr, zero));
    aml_append(ifctx, aml_return_op(zero));
    aml_append(method, ifctx);
    aml_append(method, aml_return_op(aml_integer(0xb)));  // present, enabled, functioning
    aml_append(dev_container, method);

    // Guards the selector, which all slots share. Selecting a slot and using its registers must
    // happen under one hold of this mutex, or another method could switch the slot in between.
    aml_append(dev_container, aml_mutex(MEMORY_SLOT_LOCK, 0));

    method = aml_method(MEMORY_SLOT_SCAN_METHOD, 0, AML_NOTSERIALIZED);
    {
        Aml* idx = aml_local(0);
        Aml* eject_req = aml_integer(3);
        Aml* dev_chk = aml_integer(1);
        // Returns before the mutex is taken, so this path has nothing to release.
        ifctx = aml_if_block(aml_lequal_op(slots_nr, zero));
        aml_append(ifctx, aml_return_op(zero));
        aml_append(method, ifctx);
        aml_append(method, aml_store_op(zero, idx));
        // A timeout of 0xffff waits without limit, so the result of the acquire need not be
        // tested.
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        // Over every slot: device check for an insertion, eject request for a removal, then acknowledge it.
        Aml* while_ctx = aml_while_block(aml_lless_op(idx, slots_nr));
        // The flag fields below refer to whichever slot was selected last, so this store has to
        // precede them.
        aml_append(while_ctx, aml_store_op(idx, slot_selector));
        Aml* insert = aml_name_path("%s", MEMORY_SLOT_INSERT_EVENT);
        ifctx = aml_if_block(aml_lequal_op(insert, one));
        aml_append(ifctx, aml_method_call2(MEMORY_SLOT_NOTIFY_METHOD, idx, dev_chk));
        // Writing 1 clears the event in the device. Without it the next scan would notify the
        // guest again for the same DIMM.
        aml_append(ifctx, aml_store_op(one, insert));
        aml_append(while_ctx, ifctx);
        // Insertion and removal are alternatives within one pass: a slot with both flags set gets
        // only the device check this time.
        Aml* else_ctx = aml_else_block();
        Aml* remove = aml_name_path("%s", MEMORY_SLOT_REMOVE_EVENT);
        Aml* ifctx2 = aml_if_block(aml_lequal_op(remove, one));
        aml_append(ifctx2, aml_method_call2(MEMORY_SLOT_NOTIFY_METHOD, idx, eject_req));
        aml_append(ifctx2, aml_store_op(one, remove));
        aml_append(else_ctx, ifctx2);
        aml_append(while_ctx, else_ctx);
        aml_append(while_ctx, aml_add_op(idx, one, idx));
        aml_append(method, while_ctx);
        aml_append(method, aml_release_op(ctrl_lock));
        aml_append(method, aml_return_op(one));
    }
    aml_append(dev_container, method);

    method = aml_method(MEMORY_SLOT_STATUS_METHOD, 1, AML_NOTSERIALIZED);
    {
        Aml* slot_enabled = aml_name_path("%s", MEMORY_SLOT_ENABLED);
        aml_append(method, aml_store_op(zero, aml_local(0)));
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        // The argument is the slot device's _UID, a string such as "0x0A", which ToInteger turns
        // into the slot number 10.
        aml_append(method, aml_store_op(aml_to_integer_op(aml_arg(0)), slot_selector));
        ifctx = aml_if_block(aml_lequal_op(slot_enabled, one));
        // 0xf means present, enabled, shown and functioning; a slot that is not enabled keeps the
        // 0 stored at the start.
        aml_append(ifctx, aml_store_op(aml_integer(0xf), aml_local(0)));
        aml_append(method, ifctx);
        // The result already sits in a local, so another method may change the selector once the
        // mutex is free.
        aml_append(method, aml_release_op(ctrl_lock));
        aml_append(method, aml_return_op(aml_local(0)));
    }
    aml_append(dev_container, method);

    // Serialized because the method creates named objects while it runs; a second concurrent call
    // would fail on names that already exist.
    method = aml_method(MEMORY_SLOT_CRS_METHOD, 1, AML_SERIALIZED);
    {
        Aml* mr64 = aml_name_path("MR64");
        Aml* mr32 = aml_name_path("MR32");
        Aml* minl = aml_name_path("MINL");
        Aml* minh = aml_name_path("MINH");
        Aml* maxl = aml_name_path("MAXL");
        Aml* maxh = aml_name_path("MAXH");
        Aml* lenl = aml_name_path("LENL");
        Aml* lenh = aml_name_path("LENH");
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        aml_append(method, aml_store_op(aml_to_integer_op(aml_arg(0)), slot_selector));

        Aml* crs_tmpl = aml_resource_template_object();
        // The numbers are placeholders. The minimum, maximum and length are overwritten through
        // the fields created below before the template is returned.
        aml_append(crs_tmpl,
                   aml_qword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                               AML_READ_WRITE, 0, 0, 0xfffffffffffffffeULL, 0, 0xffffffffffffffffULL));
        aml_append(method, aml_named_value("MR64", crs_tmpl));
        // Byte offsets inside the QWord descriptor: six bytes of header and flags and eight of
        // granularity put the minimum at 14, followed by the maximum at 22, the translation at 30
        // and the length at 38. Each is patched as two dwords.
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(14), "MINL"));
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(18), "MINH"));
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(38), "LENL"));
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(42), "LENH"));
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(22), "MAXL"));
        aml_append(method, aml_create_dword_field_op(mr64, aml_integer(26), "MAXH"));

        aml_append(method, aml_store_op(aml_name_path("%s", MEMORY_SLOT_ADDR_HIGH), minh));
        aml_append(method, aml_store_op(aml_name_path("%s", MEMORY_SLOT_ADDR_LOW), minl));
        aml_append(method, aml_store_op(aml_name_path("%s", MEMORY_SLOT_SIZE_HIGH), lenh));
        aml_append(method, aml_store_op(aml_name_path("%s", MEMORY_SLOT_SIZE_LOW), lenl));

        // The last byte: base + length - 1, with carry and borrow across the halves.
        aml_append(method, aml_add_op(minl, lenl, maxl));
        aml_append(method, aml_add_op(minh, lenh, maxh));
        // A low sum smaller than one of its addends means that the 32-bit addition wrapped.
        ifctx = aml_if_block(aml_lless_op(maxl, minl));
        aml_append(ifctx, aml_add_op(maxh, one, maxh));
        aml_append(method, ifctx);
        // Tests for a low half of 0, which the decrement below will wrap, so the borrow has to be
        // taken before that decrement.
        ifctx = aml_if_block(aml_lless_op(maxl, one));
        aml_append(ifctx, aml_subtract_op(maxh, one, maxh));
        aml_append(method, ifctx);
        aml_append(method, aml_subtract_op(maxl, one, maxl));

        // Below 4 GiB the range is described with 32-bit fields.
        ifctx = aml_if_block(aml_lequal_op(maxh, zero));
        crs_tmpl = aml_resource_template_object();
        aml_append(crs_tmpl, aml_dword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                                         AML_READ_WRITE, 0, 0, 0xfffffffe, 0, 0xffffffff));
        aml_append(ifctx, aml_named_value("MR32", crs_tmpl));
        // The DWord descriptor has a four-byte granularity, so the minimum is at 10, the maximum
        // at 14 and the length, after the translation, at 22.
        aml_append(ifctx, aml_create_dword_field_op(mr32, aml_integer(10), "MIN"));
        aml_append(ifctx, aml_create_dword_field_op(mr32, aml_integer(14), "MAX"));
        aml_append(ifctx, aml_create_dword_field_op(mr32, aml_integer(22), "LEN"));
        aml_append(ifctx, aml_store_op(minl, aml_name_path("MIN")));
        aml_append(ifctx, aml_store_op(maxl, aml_name_path("MAX")));
        aml_append(ifctx, aml_store_op(lenl, aml_name_path("LEN")));
        // This branch returns on its own and must release the mutex itself; the release further
        // down serves only the 64-bit path.
        aml_append(ifctx, aml_release_op(ctrl_lock));
        aml_append(ifctx, aml_return_op(mr32));
        aml_append(method, ifctx);

        aml_append(method, aml_release_op(ctrl_lock));
        aml_append(method, aml_return_op(mr64));
    }
    aml_append(dev_container, method);

    method = aml_method(MEMORY_SLOT_PROXIMITY_METHOD, 1, AML_NOTSERIALIZED);
    {
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        aml_append(method, aml_store_op(aml_to_integer_op(aml_arg(0)), slot_selector));
        // Copied into a local while the slot is still selected; reading the field after the
        // release could return another slot's node.
        aml_append(method, aml_store_op(aml_name_path("%s", MEMORY_SLOT_PROXIMITY), aml_local(0)));
        aml_append(method, aml_release_op(ctrl_lock));
        aml_append(method, aml_return_op(aml_local(0)));
    }
    aml_append(dev_container, method);

    method = aml_method(MEMORY_SLOT_OST_METHOD, 4, AML_NOTSERIALIZED);
    {
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        aml_append(method, aml_store_op(aml_to_integer_op(aml_arg(0)), slot_selector));
        // The event goes first because the device sends its report on the status write that
        // follows. The fourth argument, the _OST buffer, is not passed on.
        aml_append(method, aml_store_op(aml_arg(1), aml_name_path("%s", MEMORY_SLOT_OST_EVENT)));
        aml_append(method, aml_store_op(aml_arg(2), aml_name_path("%s", MEMORY_SLOT_OST_STATUS)));
        aml_append(method, aml_release_op(ctrl_lock));
    }
    aml_append(dev_container, method);

    method = aml_method(MEMORY_SLOT_EJECT_METHOD, 2, AML_NOTSERIALIZED);
    {
        aml_append(method, aml_acquire_op(ctrl_lock, 0xffff));
        aml_append(method, aml_store_op(aml_to_integer_op(aml_arg(0)), slot_selector));
        // The device carries out the eject while handling this write, with the mutex still held.
        // The second argument, handed on from _EJ0, is not used.
        aml_append(method, aml_store_op(one, aml_name_path("%s", MEMORY_SLOT_EJECT)));
        aml_append(method, aml_release_op(ctrl_lock));
    }
    aml_append(dev_container, method);

    // One device per slot, each asking the methods above about itself.
    for (uint32_t i = 0; i < nr_mem; ++i) {
        Aml* dev = aml_device_object("MP%02X", i);
        Aml* uid = aml_name_path("_UID");
        // The number must equal the slot index, because the shared methods use it as the selector
        // value. It is a string, which is why they convert it.
        aml_append(dev, aml_named_value("_UID", aml_string_object("0x%02X", i)));
        aml_append(dev, aml_named_value("_HID", aml_eisaid("PNP0C80")));

        method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return_op(aml_method_call1(MEMORY_SLOT_CRS_METHOD, uid)));
        aml_append(dev, method);

        method = aml_method("_STA", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return_op(aml_method_call1(MEMORY_SLOT_STATUS_METHOD, uid)));
        aml_append(dev, method);

        method = aml_method("_PXM", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return_op(aml_method_call1(MEMORY_SLOT_PROXIMITY_METHOD, uid)));
        aml_append(dev, method);

        method = aml_method("_OST", 3, AML_NOTSERIALIZED);
        // Puts the slot's own _UID in front of the three _OST arguments, so they arrive shifted by
        // one.
        aml_append(method, aml_method_call4(MEMORY_SLOT_OST_METHOD, uid, aml_arg(0), aml_arg(1), aml_arg(2)));
        aml_append(dev, method);

        method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
        aml_append(method, aml_method_call2(MEMORY_SLOT_EJECT_METHOD, uid, aml_arg(0)));
        aml_append(dev, method);

        aml_append(dev_container, dev);
    }

    method = aml_method(MEMORY_SLOT_NOTIFY_METHOD, 2, AML_NOTSERIALIZED);
    // Notify needs a device named in the AML, so the slot number is turned into a name by
    // comparing it with every index in turn. For slot 1 only the second block matches and notifies
    // MP01.
    for (uint32_t i = 0; i < nr_mem; ++i) {
        ifctx = aml_if_block(aml_lequal_op(aml_arg(0), aml_integer(i)));
        aml_append(ifctx, aml_notify_op(aml_name_path("MP%02X", i), aml_arg(1)));
        aml_append(method, ifctx);
    }
    aml_append(dev_container, method);
    aml_append(table, dev_container);

    // With a null name no handler is emitted, and the scan method has to be called from AML built
    // elsewhere.
    if (event_handler_method) {
        method = aml_method(event_handler_method, 0, AML_NOTSERIALIZED);
        aml_append(method,
                   aml_method_call0(string_printf("%s.%s", MEMORY_DEVICES_CONTAINER, MEMORY_SLOT_SCAN_METHOD).c_str()));
        aml_append(table, method);
    }
}

}  // namespace zova
