// The "IDE" bus and its drives: "ide-hd" and "ide-cd" with their block settings and identity strings, the
// binding of a block backend to a drive position, and what boards use to make buses and plug legacy drives.

#include <cstdio>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/process.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/drive.h"
#include "hw/ide/ide.h"
#include "machine/board/boot_order.h"
#include "machine/device/fw_path.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Plugging a drive runs in two stages: the common realize step claims a unit slot on the bus, then
// the hook of the concrete class checks the block settings and binds the backend to the register
// state at `bus->ifs[unit]`. Settings flow from the `IDEDevice` properties into that `IDEState`,
// and generated identity strings flow back. A failure in the second stage runs the unrealize path,
// which frees the slot again. The bus must already know its unit count when a drive is realized,
// and the boot order is told about a drive only once everything else has succeeded.
void copy_text(char* field, size_t capacity, const char* text) { std::snprintf(field, capacity, "%s", text); }

// Names the channel, not the drive: both units of bus 1 give "drive@1", and ide_unit_suffix tells
// them apart. The index prints in hexadecimal.
std::string ide_bus_fw_path(Device* dev) {
    auto* bus = IDE_BUS(zdev_get_parent_bus(dev));
    return string_printf("%s@%x", zdev_fw_name(dev), unsigned(bus->bus_index));
}

// A bus that never watched the run state has a null entry. Clearing the entry makes a second call
// harmless.
void ide_bus_unrealize(IDEBus* bus) {
    if (bus->run_state_entry) {
        vm_state_change_handler_remove(bus->run_state_entry);
        bus->run_state_entry = nullptr;
    }
}

void ide_bus_class_init(BusClass* k) {
    k->get_fw_dev_path = hook<ide_bus_fw_path>;
    k->unrealize = hook<ide_bus_unrealize>;
}

const TypeRegistration<IDEBus> ide_bus_type{{
    .name = TYPE_IDE_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<ide_bus_class_init>,
}};

// The block layer calls these with the `IDEState` that ide_init_drive registers next to the
// callback table.
bool ide_cd_is_tray_open(IDEState* s) { return s->tray_open; }
bool ide_cd_is_medium_locked(IDEState* s) { return s->tray_locked; }

const BlockDevOps ide_cd_block_ops{
    .change_media_cb = hook<ide_cd_media_changed>,
    .eject_request = hook<ide_cd_eject_requested>,
    .is_medium_locked = hook<ide_cd_is_medium_locked>,
    .is_tray_open = hook<ide_cd_is_tray_open>,
};

// Disks only follow size changes; they have no tray to lock or eject.
const BlockDevOps ide_hd_block_ops{.resize_cb = hook<ide_resize_cb>};

// Registration and removal in the boot order must use the same suffix, or the entry is not found
// again. Realize lets only units 0 and 1 through, so two strings are enough.
const char* ide_unit_suffix(uint32_t unit) { return unit ? "/disk@1" : "/disk@0"; }

// Second stage of realize for both drive kinds. `dev->unit` must already be checked, because it
// indexes the two-element `ifs` array. Each early return leaves an error in `errp`, on which
// ide_zdev_realize undoes the slot claim.
void ide_dev_initfn(IDEDevice* dev, IDEDriveKind kind, Error** errp) {
    auto* bus = IDE_BUS(zdev_get_parent_bus(dev));
    IDEState* s = &bus->ifs[dev->unit];
    if (!dev->conf.blk) {
        if (kind != IDE_CD) {
            error_set_msg(errp, "No drive specified");
            return;
        }
        // An empty drive, for a medium to be inserted later.
        dev->conf.blk = blk_new(zova_get_aio_context(), 0, BLK_PERM_ALL);
        const int ret = blk_attach_dev(dev->conf.blk, dev);
        // Nothing else can hold a backend that was created one line earlier, so attaching to it
        // cannot meet another owner.
        assert(ret == 0);
    }
    // UINT32_MAX stands for "not set" and becomes 512. An explicit 0 is kept as it is, 512 passes,
    // and a value such as 4096 is refused.
    if (dev->conf.discard_granularity == UINT32_MAX) {
        dev->conf.discard_granularity = 512;
    } else if (dev->conf.discard_granularity && dev->conf.discard_granularity != 512) {
        error_set_msg(errp, "discard_granularity must be 512 for ide");
        return;
    }
    if (!blkconf_blocksizes(&dev->conf, errp)) {
        return;
    }
    // The transfer code counts in sectors of 512 bytes throughout, for example `512 * n` for a PIO
    // block, so no other logical size can work.
    if (dev->conf.logical_block_size != 512) {
        error_set_msg(errp, "logical_block_size must be 512 for IDE");
        return;
    }
    // The limits for cylinders, heads and sectors match the registers: a head number has the four
    // low bits of `select`, hence 16. They also fit the 16-bit and 8-bit results of
    // ide_drive_geometry. A CD drive has no CHS geometry to settle.
    if (kind != IDE_CD) {
        if (!blkconf_geometry(&dev->conf, &dev->chs_translation, 65535, 16, 255, errp)) {
            return;
        }
    }
    if (!blkconf_apply_backend_options(&dev->conf, kind == IDE_CD, kind != IDE_CD, errp)) {
        return;
    }
    // Strings that were not set go in as null, which makes ide_init_drive choose defaults.
    if (ide_init_drive(s, dev->conf.blk, kind, dev->version ? dev->version->c_str() : nullptr,
                       dev->serial ? dev->serial->c_str() : nullptr, dev->model ? dev->model->c_str() : nullptr,
                       dev->wwn, dev->conf.cyls, dev->conf.heads, dev->conf.secs, int(dev->chs_translation),
                       errp) < 0) {
        return;
    }
    // Reads the chosen defaults back, so that the properties show what the drive reports. The
    // model is not copied back and stays unset.
    if (!dev->version) {
        dev->version = s->version_text;
    }
    if (!dev->serial) {
        dev->serial = s->serial_text;
    }
    // Comes last, so a drive that fails one of the checks above never enters the boot order.
    add_boot_device_path(dev->conf.bootindex, dev, ide_unit_suffix(dev->unit));
    add_boot_device_lchs(dev, ide_unit_suffix(dev->unit), dev->conf.lcyls, dev->conf.lheads, dev->conf.lsecs);
}

void ide_hd_realize(IDEDevice* dev, Error** errp) { ide_dev_initfn(dev, IDE_HD, errp); }
void ide_cd_realize(IDEDevice* dev, Error** errp) { ide_dev_initfn(dev, IDE_CD, errp); }

// The bus and the boot order forget the drive, which may go while its controller stays.
void ide_zdev_unrealize(Device* base) {
    auto* dev = IDE_DEVICE(base);
    auto* bus = IDE_BUS(zdev_get_parent_bus(dev));
    // A device without a unit has never been given a suffix, so there is nothing to look up.
    if (dev->unit != UINT32_MAX) {
        boot_device_path_remove(dev, ide_unit_suffix(dev->unit));
        boot_device_lchs_remove(dev, ide_unit_suffix(dev->unit));
    }
    // Compares pointers instead of trusting `unit`, so a device can clear only a slot that it
    // holds itself.
    if (bus->unit0_device == dev) {
        bus->unit0_device = nullptr;
    }
    if (bus->unit1_device == dev) {
        bus->unit1_device = nullptr;
    }
}

void ide_zdev_realize(Device* base, Error** errp) {
    auto* dev = IDE_DEVICE(base);
    auto* bus = IDE_BUS(zdev_get_parent_bus(dev));
    // Picks unit 0, or unit 1 when 0 is taken. With both taken it still picks 1 and fails below as
    // "in use"; on a bus with one unit, a second drive gets 1 and fails the count check.
    if (dev->unit == UINT32_MAX) {
        dev->unit = bus->unit0_device ? 1 : 0;
    }
    if (dev->unit >= uint32_t(bus->unit_count)) {
        error_set_msg(errp, "Can't create IDE unit %d, bus supports only %d units", int(dev->unit), bus->unit_count);
        return;
    }
    switch (dev->unit) {
    case 0:
        if (bus->unit0_device) {
            error_set_msg(errp, "IDE unit %d is in use", int(dev->unit));
            return;
        }
        // The slot is claimed before the class hook runs, so a failing hook has to give it back.
        bus->unit0_device = dev;
        break;
    case 1:
        if (bus->unit1_device) {
            error_set_msg(errp, "IDE unit %d is in use", int(dev->unit));
            return;
        }
        bus->unit1_device = dev;
        break;
    // Reached when a controller announces more than two units: the bus has slots for two only.
    default: error_set_msg(errp, "Invalid IDE unit %d", int(dev->unit)); return;
    }
    // A local error shows a failure even when the caller passed no `errp`.
    LocalError local;
    IDE_DEVICE_GET_CLASS(dev)->realize(dev, local.out());
    if (local) {
        // The unit stays free for another drive.
        ide_zdev_unrealize(dev);
        local.forward(errp);
    }
}

void ide_dev_get_bootindex(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    auto* d = IDE_DEVICE(obj);
    visit_type_int32(v, name, &d->conf.bootindex, errp);
}

void ide_dev_set_bootindex(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    auto* d = IDE_DEVICE(obj);
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // Checked before it is stored, so a rejected index leaves the old one in force.
    if (!check_boot_index(boot_index, errp)) {
        return;
    }
    d->conf.bootindex = boot_index;
    // Without a unit there is no suffix to register under. ide_dev_initfn later registers the
    // index stored here.
    if (d->unit != UINT32_MAX) {
        add_boot_device_path(d->conf.bootindex, d, ide_unit_suffix(d->unit));
    }
}

void ide_dev_instance_init(IDEDevice* dev) {
    object_property_add(dev, "bootindex", "int32", ide_dev_get_bootindex, ide_dev_set_bootindex);
    // Goes through the setter, but `unit` is still UINT32_MAX at this point, so nothing enters the
    // boot order.
    object_property_set_int(dev, "bootindex", -1, nullptr);
}

// The default asks ide_zdev_realize to choose a free unit.
constexpr Property ide_props[] = {PROPERTY(IDEDevice, unit, "unit", UINT32_MAX)};

void ide_device_class_init(IDEDeviceClass* k) {
    // The qualification matters: `IDEDeviceClass` has a `realize` of its own that hides the one of
    // `DeviceClass`. The base hook set here claims the slot and then calls the derived one, which
    // ide_hd_class_init and ide_cd_class_init fill in.
    k->DeviceClass::realize = ide_zdev_realize;
    k->DeviceClass::unrealize = ide_zdev_unrealize;
    k->categories |= DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_IDE_BUS;
    device_class_set_props(k, ide_props);
}

const TypeRegistration<IDEDevice, IDEDeviceClass> ide_device_type{{
    .name = TYPE_IDE_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_init = hook<ide_dev_instance_init>,
    .abstract = true,
    .class_init = hook<ide_device_class_init>,
}};

#define IDE_DRIVE_PROPERTIES                                                                                         \
    BLOCK_PROPERTIES(IDEDevice, conf), BLOCK_ERROR_PROPERTIES(IDEDevice, conf), PROPERTY(IDEDevice, version, "ver"), \
        PROPERTY(IDEDevice, wwn, "wwn", 0), PROPERTY(IDEDevice, serial, "serial"), PROPERTY(IDEDevice, model, "model")

// Geometry, translation and rotation rate are offered for disks only; a CD drive has just the
// shared list.
constexpr Property ide_hd_properties[] = {
    IDE_DRIVE_PROPERTIES,
    BLOCK_GEOMETRY_PROPERTIES(IDEDevice, conf),
    PROPERTY_AS(IDEDevice, chs_translation, "bios-chs-trans", zdev_prop_bios_chs_trans,
                BiosAtaTranslation::BIOS_ATA_TRANSLATION_AUTO),
    PROPERTY(IDEDevice, rotation_rate, "rotation_rate", 0),
};

constexpr Property ide_cd_properties[] = {IDE_DRIVE_PROPERTIES};

void ide_hd_class_init(IDEDeviceClass* k) {
    k->realize = ide_hd_realize;
    k->fw_name = "drive";
    k->desc = "virtual IDE disk";
    device_class_set_props(k, ide_hd_properties);
}

void ide_cd_class_init(IDEDeviceClass* k) {
    k->realize = ide_cd_realize;
    k->fw_name = "drive";
    k->desc = "virtual IDE CD-ROM";
    device_class_set_props(k, ide_cd_properties);
}

const TypeRegistration<IDEDevice, IDEDeviceClass> ide_hd_type{{
    .name = TYPE_IDE_HD,
    .parent = TYPE_IDE_DEVICE,
    .class_init = hook<ide_hd_class_init>,
}};

const TypeRegistration<IDEDevice, IDEDeviceClass> ide_cd_type{{
    .name = TYPE_IDE_CD,
    .parent = TYPE_IDE_DEVICE,
    .class_init = hook<ide_cd_class_init>,
}};

}  // namespace

// Returns 0, or -1 with `errp` set when a disk has no medium or is read-only. A CD drive passes
// without either check, since it may start empty.
int ide_init_drive(IDEState* s, BlockBackend* blk, IDEDriveKind kind, const char* version, const char* serial,
                   const char* model, uint64_t wwn, uint32_t cylinders, uint32_t heads, uint32_t sectors, int chs_trans,
                   Error** errp) {
    s->backend = blk;
    s->drive_kind = kind;
    s->nb_sectors = int64_t(blk_get_geometry(blk));
    s->smart_on = 1;
    s->smart_autosave_on = 1;
    s->smart_error_count = 0;
    s->selftest_count = 0;
    s->cylinders = int32_t(cylinders);
    // The power-on copies keep the configured geometry, because cmd_specify later overwrites
    // `heads` and `sectors` alone.
    s->heads = s->power_on_heads = int32_t(heads);
    s->sectors = s->power_on_sectors = int32_t(sectors);
    s->chs_translation = chs_trans;
    s->wwn = wwn;
    if (kind == IDE_CD) {
        blk_set_dev_ops(blk, &ide_cd_block_ops, s);
    } else {
        if (!blk_is_inserted(s->backend)) {
            error_set_msg(errp, "Device needs media, but drive is empty");
            return -1;
        }
        if (!blk_is_writable(blk)) {
            error_set_msg(errp, "Can't use a read-only drive");
            return -1;
        }
        blk_set_dev_ops(blk, &ide_hd_block_ops, s);
    }
    if (serial) {
        copy_text(s->serial_text, sizeof(s->serial_text), serial);
    } else {
        // Zero-padded to five digits: serial number 7 gives "ZM00007". All identity texts are cut
        // to their field, 20 characters here plus the terminator.
        std::snprintf(s->serial_text, sizeof(s->serial_text), "ZM%05d", s->serial_number);
    }
    if (model) {
        copy_text(s->model_text, sizeof(s->model_text), model);
    } else {
        switch (kind) {
        case IDE_CD: copy_text(s->model_text, sizeof(s->model_text), "ZOVA DVD-ROM"); break;
        case IDE_CFATA: copy_text(s->model_text, sizeof(s->model_text), "ZOVA MICRODRIVE"); break;
        default: copy_text(s->model_text, sizeof(s->model_text), "ZOVA HARDDISK"); break;
        }
    }
    copy_text(s->version_text, sizeof(s->version_text), version ? version : hw_version_get());
    // Runs once kind, geometry and identity are stored, so the reset acts on a complete drive.
    ide_reset(s);
    blk_iostatus_enable(blk);
    return 0;
}

// `size` describes storage that the controller owns. The unit count starts at 0, with which
// ide_zdev_realize refuses every drive, so this call has to precede plugging.
void ide_bus_create(IDEBus* bus, size_t size, Device* parent, int bus_index, int unit_count) {
    zbus_init(bus, size, TYPE_IDE_BUS, parent, {});
    bus->bus_index = bus_index;
    bus->unit_count = unit_count;
}

IDEDevice* ide_bus_add_drive(IDEBus* bus, int unit, DriveInfo* drive) {
    Device* dev = zdev_new(drive->media_cd ? TYPE_IDE_CD : TYPE_IDE_HD);
    // Unit and backend must be set before realize, which reads both. The returned pointer carries
    // no reference of its own.
    zdev_prop_set_uint32(dev, "unit", uint32_t(unit));
    zdev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(drive), &error_fatal);
    zdev_realize_and_unref(dev, bus, &error_fatal);
    return IDE_DEVICE(dev);
}

// `list` must have room for `n` entries.
void ide_legacy_drives(DriveInfo** list, int n) {
    for (int i = 0; i < n; i++) {
        list[i] = drive_get_by_index(IF_IDE, i);
    }
}

// Reports the current geometry, including one set by cmd_specify. For anything but a hard disk
// with a backend it returns -1 and leaves the outputs untouched.
int ide_drive_geometry(IDEBus* bus, int unit, uint16_t* cylinders, uint8_t* heads, uint8_t* sectors) {
    IDEState* s = &bus->ifs[unit];
    if (s->drive_kind != IDE_HD || !s->backend) {
        return -1;
    }
    *cylinders = uint16_t(s->cylinders);
    *heads = uint8_t(s->heads);
    *sectors = uint8_t(s->sectors);
    return 0;
}

int ide_drive_chs_translation(IDEBus* bus, int unit) { return bus->ifs[unit].chs_translation; }

}  // namespace zova
