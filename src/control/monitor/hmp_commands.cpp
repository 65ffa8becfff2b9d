// The tables of the human monitor's commands, and the completion of command lines.
//
// A row gives a command's syntax and help. Its handler is attached by the component that implements it, through
// an HmpRegistration in the component's own file; a row without one says that the command is not available.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/trace/control.h"
#include "base/zapi/enum.h"
#include "control/monitor/hmp_monitor.h"
#include "schema/input.h"
#include "schema/migration.h"
#include "schema/net.h"
#include "schema/run_state.h"

namespace zova {
namespace {

constinit HmpCommand hmp_info_cmds[] = {
    {.name = "registers",
     .arg_types = "cpustate_all:-a,vcpu:i?",
     .synopsis = "[-a|vcpu]",
     .help_text =
         "show the cpu registers (-a: show register info for all cpus; vcpu: specific vCPU to query; show the current CPU's registers if no argument is specified)"},
    {.name = "history", .arg_types = "", .synopsis = "", .help_text = "show the command line history", .flags = "p"},
    {.name = "mtree",
     .arg_types = "flatview:-f,dispatch_tree:-d,owner:-o,disabled:-D",
     .synopsis = "[-f][-d][-o][-D]",
     .help_text =
         "show memory tree (-f: dump flat view for address spaces;-d: dump dispatch tree, valid with -f only);-o: dump region owners/parents;-D: dump disabled regions"},
    {.name = "sync-profile",
     .arg_types = "mean:-m,no_coalesce:-n,max:i?",
     .synopsis = "[-m] [-n] [max]",
     .help_text =
         "show synchronization profiling info, up to max entries (default: 10), sorted by total wait time. (-m: sort by mean wait time; -n: do not coalesce objects with the same call site)"},
    {.name = "capture", .arg_types = "", .synopsis = "", .help_text = "show capture information"},
    {.name = "trace-events",
     .arg_types = "name:s?,vcpu:i?",
     .synopsis = "[name] [vcpu]",
     .help_text =
         "show available trace-events & their state (name: event name pattern; vcpu: vCPU to query, default is any)",
     .has_completer = true},
    {.name = "dump", .arg_types = "", .synopsis = "", .help_text = "Display the latest dump status"},
    {.name = "version", .arg_types = "", .synopsis = "", .help_text = "show the version of ZOVA", .flags = "p"},
    {.name = "chardev", .arg_types = "", .synopsis = "", .help_text = "show the character devices", .flags = "p"},
    {.name = "pic", .arg_types = "", .synopsis = "", .help_text = "show PIC state"},
    {.name = "pci", .arg_types = "", .synopsis = "", .help_text = "show PCI info"},
    {.name = "kvm", .arg_types = "", .synopsis = "", .help_text = "show KVM information"},
    {.name = "status",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show the current VM status (running|paused)",
     .flags = "p"},
    {.name = "mice", .arg_types = "", .synopsis = "", .help_text = "show which guest mouse is receiving events"},
    {.name = "vnc", .arg_types = "", .synopsis = "", .help_text = "show the vnc server status"},
    {.name = "name", .arg_types = "", .synopsis = "", .help_text = "show the current VM name", .flags = "p"},
    {.name = "uuid", .arg_types = "", .synopsis = "", .help_text = "show the current VM UUID", .flags = "p"},
    {.name = "balloon", .arg_types = "", .synopsis = "", .help_text = "show balloon information"},
    {.name = "tpm", .arg_types = "", .synopsis = "", .help_text = "show the TPM device"},
    {.name = "memory-devices", .arg_types = "", .synopsis = "", .help_text = "show memory devices"},
    {.name = "iothreads", .arg_types = "", .synopsis = "", .help_text = "show iothreads", .flags = "p"},
    {.name = "vm-generation-id", .arg_types = "", .synopsis = "", .help_text = "Show Virtual Machine Generation ID"},
    {.name = "memory_size_summary",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show the amount of initially allocated and present hotpluggable (if enabled) memory in bytes."},
    {.name = "migrate", .arg_types = "", .synopsis = "", .help_text = "show migration status"},
    {.name = "migrate_capabilities",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show current migration capabilities"},
    {.name = "migrate_parameters", .arg_types = "", .synopsis = "", .help_text = "show current migration parameters"},
    {.name = "stats",
     .arg_types = "target:s,names:s?,provider:s?",
     .synopsis = "target [names] [provider]",
     .help_text =
         "show statistics for the given target (vm or vcpu); optionally filter byname (comma-separated list, or * for all) and provider"},
    {.name = "virtio", .arg_types = "", .synopsis = "", .help_text = "List all available virtio devices", .flags = "p"},
    {.name = "virtio-status",
     .arg_types = "path:s",
     .synopsis = "path",
     .help_text = "Display status of a given virtio device",
     .flags = "p"},
    {.name = "virtio-queue-status",
     .arg_types = "path:s,queue:i",
     .synopsis = "path queue",
     .help_text = "Display status of a given virtio queue",
     .flags = "p"},
    {.name = "virtio-vhost-queue-status",
     .arg_types = "path:s,queue:i",
     .synopsis = "path queue",
     .help_text = "Display status of a given vhost queue",
     .flags = "p"},
    {.name = "virtio-queue-element",
     .arg_types = "path:s,queue:i,index:i?",
     .synopsis = "path queue [index]",
     .help_text = "Display element of a given virtio queue",
     .flags = "p"},
    {.name = "rocker", .arg_types = "name:s", .synopsis = "name", .help_text = "Show rocker switch"},
    {.name = "rocker-ports", .arg_types = "name:s", .synopsis = "name", .help_text = "Show rocker ports"},
    {.name = "rocker-of-dpa-flows",
     .arg_types = "name:s,tbl_id:i?",
     .synopsis = "name [tbl_id]",
     .help_text = "Show rocker OF-DPA flow tables"},
    {.name = "rocker-of-dpa-groups",
     .arg_types = "name:s,type:i?",
     .synopsis = "name [type]",
     .help_text = "Show rocker OF-DPA groups"},
    {.name = "block",
     .arg_types = "nodes:-n,verbose:-v,device:B?",
     .synopsis = "[-n] [-v] [device]",
     .help_text = "show info of one block device or all block devices (-n: show named nodes; -v: show details)"},
    {.name = "blockstats", .arg_types = "", .synopsis = "", .help_text = "show block device statistics"},
    {.name = "block-jobs",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show progress of ongoing block device operations"},
    {.name = "snapshots", .arg_types = "", .synopsis = "", .help_text = "show the currently saved VM snapshots"},
    {.name = "irq",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show the interrupts statistics (if available)",
     .wants_text = true},
    {.name = "rdma", .arg_types = "", .synopsis = "", .help_text = "show RDMA state", .wants_text = true},
    {.name = "ramblock",
     .arg_types = "",
     .synopsis = "",
     .help_text = "Display system ramblock information",
     .wants_text = true},
    {.name = "cpus", .arg_types = "", .synopsis = "", .help_text = "show infos for each CPU"},
    {.name = "numa", .arg_types = "", .synopsis = "", .help_text = "show NUMA information", .wants_text = true},
    {.name = "zom-tree",
     .arg_types = "path:s?",
     .synopsis = "[path]",
     .help_text = "show ZOM composition tree",
     .flags = "p"},
    {.name = "roms", .arg_types = "", .synopsis = "", .help_text = "show roms", .wants_text = true},
    {.name = "memdev", .arg_types = "", .synopsis = "", .help_text = "show memory backends", .flags = "p"},
    {.name = "hotpluggable-cpus",
     .arg_types = "",
     .synopsis = "",
     .help_text = "Show information about hotpluggable CPUs",
     .flags = "p"},
    {.name = "ztree", .arg_types = "", .synopsis = "", .help_text = "show device tree"},
    {.name = "zdm", .arg_types = "", .synopsis = "", .help_text = "show zdev device model list"},
    {.name = "replay", .arg_types = "", .synopsis = "", .help_text = "show record/replay information"},
    {.name = "profile", .arg_types = "", .synopsis = "", .help_text = "show profiling information", .wants_text = true},
    {.name = "dirty_rate", .arg_types = "", .synopsis = "", .help_text = "show dirty rate information"},
    {.name = "vcpu_dirty_limit",
     .arg_types = "",
     .synopsis = "",
     .help_text = "show dirty page limit information of all vCPU"},
    {.name = "network", .arg_types = "", .synopsis = "", .help_text = "show the network state"},
    {.name = "usb", .arg_types = "", .synopsis = "", .help_text = "show guest USB devices", .wants_text = true},
    {.name = "jit", .arg_types = "", .synopsis = "", .help_text = "show dynamic compiler info"},
    {.name = "opcount", .arg_types = "", .synopsis = "", .help_text = "show dynamic compiler opcode counters"},
    {.name = "usbhost", .arg_types = "", .synopsis = "", .help_text = "show host USB devices"},
    {},
};

constinit HmpCommand hmp_cmds[] =
    {
        {.name = "help|?", .arg_types = "name:S?", .synopsis = "[cmd]", .help_text = "show the help", .flags = "p"},
        {.name = "logfile",
         .arg_types = "filename:F",
         .synopsis = "filename",
         .help_text = "output logs to 'filename'"},
        {.name = "trace-event",
         .arg_types = "name:s,option:b,vcpu:i?",
         .synopsis = "name on|off [vcpu]",
         .help_text = "changes status of a specific trace event (vcpu: vCPU to set, default is all)",
         .has_completer = true},
        {.name = "log",
         .arg_types = "items:s",
         .synopsis = "item1[,...]",
         .help_text = "activate logging of the specified items"},
        {.name = "singlestep",
         .arg_types = "option:s?",
         .synopsis = "[on|off]",
         .help_text = "run emulation in singlestep mode or switch to normal mode"},
        {.name = "gdbserver",
         .arg_types = "device:s?",
         .synopsis = "[device]",
         .help_text = "start gdbserver on given device (default 'tcp::1234'), stop with 'none'"},
        {.name = "x",
         .arg_types = "fmt:/,addr:l",
         .synopsis = "/fmt addr",
         .help_text = "virtual memory dump starting at 'addr'"},
        {.name = "xp",
         .arg_types = "fmt:/,addr:l",
         .synopsis = "/fmt addr",
         .help_text = "physical memory dump starting at 'addr'"},
        {.name = "gpa2hva",
         .arg_types = "addr:l",
         .synopsis = "addr",
         .help_text = "print the host virtual address corresponding to a guest physical address"},
        {.name = "gpa2hpa",
         .arg_types = "addr:l",
         .synopsis = "addr",
         .help_text = "print the host physical address corresponding to a guest physical address"},
        {.name = "gva2gpa",
         .arg_types = "addr:l",
         .synopsis = "addr",
         .help_text = "print the guest physical address corresponding to a guest virtual address"},
        {.name = "print|p",
         .arg_types = "fmt:/,val:l",
         .synopsis = "/fmt expr",
         .help_text = "print expression value (use $reg for CPU register access)"},
        {.name = "i", .arg_types = "fmt:/,addr:i,index:i.", .synopsis = "/fmt addr", .help_text = "I/O port read"},
        {.name = "o", .arg_types = "fmt:/,addr:i,val:i", .synopsis = "/fmt addr value", .help_text = "I/O port write"},
        {.name = "sum",
         .arg_types = "start:i,size:i",
         .synopsis = "addr size",
         .help_text = "compute the checksum of a memory region"},
        {.name = "mouse_move",
         .arg_types = "dx_str:s,dy_str:s,dz_str:s?",
         .synopsis = "dx dy [dz]",
         .help_text = "send mouse move events"},
        {.name = "mouse_button",
         .arg_types = "button_state:i",
         .synopsis = "state",
         .help_text = "change mouse button state (1=L, 2=M, 4=R)"},
        {.name = "wavcapture",
         .arg_types = "path:F,audiodev:s,freq:i?,bits:i?,nchannels:i?",
         .synopsis = "path audiodev [frequency [bits [channels]]]",
         .help_text = "capture audio to a wave file (default frequency=44100 bits=16 channels=2)"},
        {.name = "stopcapture", .arg_types = "n:i", .synopsis = "capture index", .help_text = "stop capture"},
        {.name = "boot_set",
         .arg_types = "bootdevice:s",
         .synopsis = "bootdevice",
         .help_text = "define new values for the boot device list"},
        {.name = "dump-guest-memory",
         .arg_types = "paging:-p,detach:-d,windmp:-w,zlib:-z,lzo:-l,snappy:-s,filename:F,begin:l?,length:l?",
         .synopsis = "[-p] [-d] [-z|-l|-s|-w] filename [begin length]",
         .help_text =
             "dump guest memory into file 'filename'.\n\t\t\t-p: do paging to get guest's memory mapping.\n\t\t\t-d: return immediately (do not wait for completion).\n\t\t\t-z: dump in kdump-compressed format, with zlib compression.\n\t\t\t-l: dump in kdump-compressed format, with lzo compression.\n\t\t\t-s: dump in kdump-compressed format, with snappy compression.\n\t\t\t-w: dump in Windows crashdump format (can be used instead of ELF-dump converting),\n\t\t\t    for Windows x86 and x64 guests with vmcoreinfo driver only.\n\t\t\tbegin: the starting physical address.\n\t\t\tlength: the memory size, in bytes."},
        {.name = "watchdog_action",
         .arg_types = "action:s",
         .synopsis = "[reset|shutdown|poweroff|pause|debug|none]",
         .help_text = "change watchdog action",
         .has_completer = true},
        {.name = "info",
         .arg_types = "item:s?",
         .synopsis = "[subcommand]",
         .help_text = "show various information about the system state",
         .flags = "p",
         .subcommands = hmp_info_cmds},
        {.name = "migrate",
         .arg_types = "detach:-d,blk:-b,inc:-i,resume:-r,uri:s",
         .synopsis = "[-d] [-b] [-i] [-r] uri",
         .help_text =
             "migrate to URI (using -d to not wait for completion)\n\t\t\t -b for migration without shared storage with full copy of disk\n\t\t\t -i for migration without shared storage with incremental copy of disk (base image shared between src and destination)\n\t\t\t -r to resume a paused migration"},
        {.name = "migrate_cancel", .arg_types = "", .synopsis = "", .help_text = "cancel the current VM migration"},
        {.name = "migrate_continue",
         .arg_types = "state:s",
         .synopsis = "state",
         .help_text = "Continue migration from the given paused state"},
        {.name = "migrate_incoming",
         .arg_types = "uri:s",
         .synopsis = "uri",
         .help_text = "Continue an incoming migration from an -incoming defer"},
        {.name = "migrate_recover",
         .arg_types = "uri:s",
         .synopsis = "uri",
         .help_text = "Continue a paused incoming postcopy migration"},
        {.name = "migrate_pause",
         .arg_types = "",
         .synopsis = "",
         .help_text = "Pause an ongoing migration (postcopy-only)"},
        {.name = "migrate_set_capability",
         .arg_types = "capability:s,state:b",
         .synopsis = "capability state",
         .help_text = "Enable/Disable the usage of a capability for migration",
         .has_completer = true},
        {.name = "migrate_set_parameter",
         .arg_types = "parameter:s,value:s",
         .synopsis = "parameter value",
         .help_text = "Set the parameter for migration",
         .has_completer = true},
        {.name = "migrate_start_postcopy",
         .arg_types = "",
         .synopsis = "",
         .help_text =
             "Followup to a migration command to switch the migration to postcopy mode. The postcopy-ram capability must be set on both source and destination before the original migration command ."},
        {.name = "x_colo_lost_heartbeat",
         .arg_types = "",
         .synopsis = "",
         .help_text = "Tell COLO that heartbeat is lost,\n\t\t\ta failover or takeover is needed."},
        {.name = "client_migrate_info",
         .arg_types = "protocol:s,hostname:s,port:i?,tls-port:i?,cert-subject:s?",
         .synopsis = "protocol hostname port tls-port cert-subject",
         .help_text = "set migration information for remote display"},
        {.name = "quit|q", .arg_types = "", .synopsis = "", .help_text = "quit the emulator", .flags = "p"},
        {.name = "exit_preconfig",
         .arg_types = "",
         .synopsis = "",
         .help_text = "exit the preconfig state",
         .flags = "p"},
        {.name = "savevm",
         .arg_types = "name:s?",
         .synopsis = "tag",
         .help_text = "save a VM snapshot. If no tag is provided, a new snapshot is created"},
        {.name = "loadvm",
         .arg_types = "name:s",
         .synopsis = "tag",
         .help_text = "restore a VM snapshot from its tag",
         .has_completer = true},
        {.name = "delvm",
         .arg_types = "name:s",
         .synopsis = "tag",
         .help_text = "delete a VM snapshot from its tag",
         .has_completer = true},
        {.name = "stop|s", .arg_types = "", .synopsis = "", .help_text = "stop emulation"},
        {.name = "cont|c", .arg_types = "", .synopsis = "", .help_text = "resume emulation"},
        {.name = "system_wakeup", .arg_types = "", .synopsis = "", .help_text = "wakeup guest from suspend"},
        {.name = "sync-profile",
         .arg_types = "op:s?",
         .synopsis = "[on|off|reset]",
         .help_text =
             "enable, disable or reset synchronization profiling. With no arguments, prints whether profiling is on or off."},
        {.name = "system_reset", .arg_types = "", .synopsis = "", .help_text = "reset the system"},
        {.name = "system_powerdown", .arg_types = "", .synopsis = "", .help_text = "send system power down event"},
        {.name = "cpu", .arg_types = "index:i", .synopsis = "index", .help_text = "set the default CPU"},
        {.name = "memsave",
         .arg_types = "val:l,size:i,filename:s",
         .synopsis = "addr size file",
         .help_text =
             "save to disk virtual memory dump starting at 'addr' of size 'size'. The size is an "
             "expression, in which '/' divides: quote the file name, as in memsave 0x40000000 4096 \"/tmp/v.bin\""},
        {.name = "pmemsave",
         .arg_types = "val:l,size:i,filename:s",
         .synopsis = "addr size file",
         .help_text =
             "save to disk physical memory dump starting at 'addr' of size 'size'. The size is an "
             "expression, in which '/' divides: quote the file name, as in pmemsave 0x40000000 4096 \"/tmp/p.bin\""},
        {.name = "nmi", .arg_types = "", .synopsis = "", .help_text = "inject an NMI"},
        {.name = "ringbuf_write",
         .arg_types = "device:s,data:s",
         .synopsis = "device data",
         .help_text = "Write to a ring buffer character device",
         .has_completer = true},
        {.name = "ringbuf_read",
         .arg_types = "device:s,size:i",
         .synopsis = "device size",
         .help_text = "Read from a ring buffer character device",
         .has_completer = true},
        {.name = "announce_self",
         .arg_types = "interfaces:s?,id:s?",
         .synopsis = "[interfaces] [id]",
         .help_text = "Trigger GARP/RARP announcements"},
        {.name = "balloon",
         .arg_types = "value:M",
         .synopsis = "target",
         .help_text = "request VM to change its memory allocation (in MB)"},
        {.name = "set_link",
         .arg_types = "name:s,up:b",
         .synopsis = "name on|off",
         .help_text = "change the link status of a network adapter",
         .has_completer = true},
        {.name = "change",
         .arg_types = "device:B,force:-f,target:F,arg:s?,read-only-mode:s?",
         .synopsis = "device [-f] filename [format [read-only-mode]]",
         .help_text = "change a removable medium, optional format, use -f to force the operation"},
        {.name = "screendump",
         .arg_types = "filename:F,format:-fs,device:s?,head:i?",
         .synopsis = "filename [-f format] [device [head]]",
         .help_text =
             "save screen from head 'head' of display device 'device'in specified format 'format' as image 'filename'.Currently only 'png' and 'ppm' formats are supported.",
         .runs_in_coroutine = true},
        {.name = "sendkey",
         .arg_types = "keys:s,hold-time:i?",
         .synopsis = "keys [hold_ms]",
         .help_text = "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)",
         .has_completer = true},
        {.name = "set_password",
         .arg_types = "protocol:s,password:s,display:-ds,connected:s?",
         .synopsis = "protocol password [-d display] [action-if-connected]",
         .help_text = "set spice/vnc password"},
        {.name = "expire_password",
         .arg_types = "protocol:s,time:s,display:-ds",
         .synopsis = "protocol time [-d display]",
         .help_text = "set spice/vnc password expire-time"},
        {.name = "netdev_add",
         .arg_types = "netdev:O",
         .synopsis = "[user|tap|socket|stream|dgram|vde|bridge|hubport|netmap|vhost-user],id=str[,prop=value][,...]",
         .help_text = "add host network device",
         .flags = "p",
         .has_completer = true},
        {.name = "netdev_del",
         .arg_types = "id:s",
         .synopsis = "id",
         .help_text = "remove host network device",
         .flags = "p",
         .has_completer = true},
        {.name = "object_add",
         .arg_types = "object:S",
         .synopsis = "[zom-type=]type,id=str[,prop=value][,...]",
         .help_text = "create ZOM object",
         .flags = "p",
         .has_completer = true},
        {.name = "object_del",
         .arg_types = "id:s",
         .synopsis = "id",
         .help_text = "destroy ZOM object",
         .flags = "p",
         .has_completer = true},
        {.name = "getfd",
         .arg_types = "fdname:s",
         .synopsis = "getfd name",
         .help_text = "receive a file descriptor via SCM rights and assign it a name",
         .flags = "p"},
        {.name = "closefd",
         .arg_types = "fdname:s",
         .synopsis = "closefd name",
         .help_text = "close a file descriptor previously passed via SCM rights",
         .flags = "p"},
        {.name = "chardev-add",
         .arg_types = "args:s",
         .synopsis = "args",
         .help_text = "add chardev",
         .has_completer = true},
        {.name = "chardev-change", .arg_types = "id:s,args:s", .synopsis = "id args", .help_text = "change chardev"},
        {.name = "chardev-remove",
         .arg_types = "id:s",
         .synopsis = "id",
         .help_text = "remove chardev",
         .has_completer = true},
        {.name = "chardev-send-break",
         .arg_types = "id:s",
         .synopsis = "id",
         .help_text = "send a break on chardev",
         .has_completer = true},
        {.name = "commit",
         .arg_types = "device:B",
         .synopsis = "device|all",
         .help_text = "commit changes to the disk images (if -snapshot is used) or backing files"},
        {.name = "block_resize",
         .arg_types = "device:B,size:o",
         .synopsis = "device size",
         .help_text = "resize a block image",
         .flags = "p",
         .runs_in_coroutine = true},
        {.name = "block_stream",
         .arg_types = "device:B,speed:o?,base:s?",
         .synopsis = "device [speed [base]]",
         .help_text = "copy data from a backing file into a block device",
         .flags = "p"},
        {.name = "block_job_set_speed",
         .arg_types = "device:B,speed:o",
         .synopsis = "device speed",
         .help_text = "set maximum speed for a background block operation",
         .flags = "p"},
        {.name = "block_job_cancel",
         .arg_types = "force:-f,device:B",
         .synopsis = "[-f] device",
         .help_text =
             "stop an active background block operation (use -f\n\t\t\t if you want to abort the operation immediately\n\t\t\t instead of keep running until data is in sync)",
         .flags = "p"},
        {.name = "block_job_complete",
         .arg_types = "device:B",
         .synopsis = "device",
         .help_text = "stop an active background block operation",
         .flags = "p"},
        {.name = "block_job_pause",
         .arg_types = "device:B",
         .synopsis = "device",
         .help_text = "pause an active background block operation",
         .flags = "p"},
        {.name = "block_job_resume",
         .arg_types = "device:B",
         .synopsis = "device",
         .help_text = "resume a paused background block operation",
         .flags = "p"},
        {.name = "eject",
         .arg_types = "force:-f,device:B",
         .synopsis = "[-f] device",
         .help_text = "eject a removable medium (use -f to force it)"},
        {.name = "drive_del", .arg_types = "id:B", .synopsis = "device", .help_text = "remove host block device"},
        {.name = "snapshot_blkdev",
         .arg_types = "reuse:-n,device:B,snapshot-file:s?,format:s?",
         .synopsis = "[-n] device [new-image-file] [format]",
         .help_text =
             "initiates a live snapshot\n\t\t\tof device. If a new image file is specified, the\n\t\t\tnew image file will become the new root image.\n\t\t\tIf format is specified, the snapshot file will\n\t\t\tbe created in that format.\n\t\t\tThe default format is zcow2.  The -n flag requests ZOVA\n\t\t\tto reuse the image found in new-image-file, instead of\n\t\t\trecreating it from scratch."},
        {.name = "snapshot_blkdev_internal",
         .arg_types = "device:B,name:s",
         .synopsis = "device name",
         .help_text =
             "take an internal snapshot of device.\n\t\t\tThe format of the image used by device must\n\t\t\tsupport it, such as zcow2.\n\t\t\t"},
        {.name = "snapshot_delete_blkdev_internal",
         .arg_types = "device:B,name:s,id:s?",
         .synopsis = "device name [id]",
         .help_text =
             "delete an internal snapshot of device.\n\t\t\tIf id is specified, zova will try delete\n\t\t\tthe snapshot matching both id and name.\n\t\t\tThe format of the image used by device must\n\t\t\tsupport it, such as zcow2.\n\t\t\t"},
        {.name = "drive_mirror", .arg_types = "reuse:-n,full:-f,device:B,target:s,format:s?", .synopsis = "[-n] [-f] device target [format]", .help_text = "initiates live storage\n\t\t\tmigration for a device. The device's contents are\n\t\t\tcopied to the new image file, including data that\n\t\t\tis written after the command is started.\n\t\t\tThe -n flag requests ZOVA to reuse the image found\n\t\t\tin new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests ZOVA to copy the whole disk,\n\t\t\tso that the result does not need a backing file.\n\t\t\t"},
        {.name = "drive_backup",
         .arg_types = "reuse:-n,full:-f,compress:-c,device:B,target:s,format:s?",
         .synopsis = "[-n] [-f] [-c] device target [format]",
         .help_text =
             "initiates a point-in-time\n\t\t\tcopy for a device. The device's contents are\n\t\t\tcopied to the new image file, excluding data that\n\t\t\tis written after the command is started.\n\t\t\tThe -n flag requests ZOVA to reuse the image found\n\t\t\tin new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests ZOVA to copy the whole disk,\n\t\t\tso that the result does not need a backing file.\n\t\t\tThe -c flag requests ZOVA to compress backup data\n\t\t\t(if the target format supports it).\n\t\t\t"},
        {.name = "drive_add",
         .arg_types = "node:-n,pci_addr:s,opts:s",
         .synopsis =
             "[-n] [[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d][,index=i]\n[,snapshot=on|off][,cache=on|off]\n[,readonly=on|off][,copy-on-read=on|off]",
         .help_text = "add drive to PCI storage controller"},
        {.name = "nbd_server_start",
         .arg_types = "all:-a,writable:-w,uri:s",
         .synopsis = "nbd_server_start [-a] [-w] host:port",
         .help_text = "serve block devices on the given host and port",
         .flags = "p"},
        {.name = "nbd_server_add",
         .arg_types = "writable:-w,device:B,name:s?",
         .synopsis = "nbd_server_add [-w] device [name]",
         .help_text = "export a block device via NBD",
         .flags = "p"},
        {.name = "nbd_server_remove",
         .arg_types = "force:-f,name:s",
         .synopsis = "nbd_server_remove [-f] name",
         .help_text = "remove an export previously exposed via NBD",
         .flags = "p"},
        {.name = "nbd_server_stop",
         .arg_types = "",
         .synopsis = "nbd_server_stop",
         .help_text = "stop serving block devices using the NBD protocol",
         .flags = "p"},
        {.name = "block_set_io_throttle",
         .arg_types = "device:B,bps:l,bps_rd:l,bps_wr:l,iops:l,iops_rd:l,iops_wr:l",
         .synopsis = "device bps bps_rd bps_wr iops iops_rd iops_wr",
         .help_text = "change I/O throttle limits for a block drive",
         .flags = "p"},
        {.name = "zova-io",
         .arg_types = "zdev:-d,device:B,command:s",
         .synopsis = "[-d] [device] \"[command]\"",
         .help_text =
             "run a zova-io command on a block device\n\t\t\t-d: [device] is a device ID rather than a drive ID or node name"},
        {.name = "device_add",
         .arg_types = "device:O",
         .synopsis = "driver[,prop=value][,...]",
         .help_text = "add device, like -device on the command line",
         .has_completer = true},
        {.name = "device_del",
         .arg_types = "id:s",
         .synopsis = "device",
         .help_text = "remove device",
         .has_completer = true},
        {.name = "replay_break",
         .arg_types = "icount:l",
         .synopsis = "icount",
         .help_text = "set breakpoint at the specified instruction count"},
        {.name = "replay_delete_break", .arg_types = "", .synopsis = "", .help_text = "remove replay breakpoint"},
        {.name = "replay_seek",
         .arg_types = "icount:l",
         .synopsis = "icount",
         .help_text = "replay execution to the specified instruction count"},
        {.name = "dumpdtb",
         .arg_types = "filename:F",
         .synopsis = "filename",
         .help_text = "dump the FDT in dtb format to 'filename'"},
        {.name = "zom-list",
         .arg_types = "path:s?",
         .synopsis = "path",
         .help_text = "list ZOM properties",
         .flags = "p"},
        {.name = "zom-get",
         .arg_types = "path:s,property:s",
         .synopsis = "path property",
         .help_text = "print ZOM property",
         .flags = "p"},
        {.name = "zom-set",
         .arg_types = "json:-j,path:s,property:s,value:S",
         .synopsis = "[-j] path property value",
         .help_text = "set ZOM property.\n\t\t\t-j: the value is specified in json format.",
         .flags = "p"},
        {.name = "pcie_aer_inject_error",
         .arg_types =
             "advisory_non_fatal:-a,correctable:-c,id:s,error_status:s,header0:i?,header1:i?,header2:i?,header3:i?,prefix0:i?,prefix1:i?,prefix2:i?,prefix3:i?",
         .synopsis = "[-a] [-c] id <error_status> [<tlp header> [<tlp header prefix>]]",
         .help_text =
             "inject pcie aer error\n\t\t\t -a for advisory non fatal error\n\t\t\t -c for correctable error\n\t\t\t<id> = zdev device id\n\t\t\t<error_status> = error string or 32bit\n\t\t\t<tlp header> = 32bit x 4\n\t\t\t<tlp header prefix> = 32bit x 4"},
        {.name = "calc_dirty_rate",
         .arg_types = "dirty_ring:-r,dirty_bitmap:-b,second:l,sample_pages_per_GB:l?",
         .synopsis = "[-r] [-b] second [sample_pages_per_GB]",
         .help_text =
             "start a round of guest dirty rate measurement (using -r to\n\t\t\t specify dirty ring as the method of calculation and\n\t\t\t -b to specify dirty bitmap as method of calculation)"},
        {.name = "set_vcpu_dirty_limit",
         .arg_types = "dirty_rate:l,cpu_index:l?",
         .synopsis = "dirty_rate [cpu_index]",
         .help_text = "set dirty page rate limit, use cpu_index to set limit\n\t\t\t\t\t on a specified virtual cpu"},
        {.name = "cancel_vcpu_dirty_limit",
         .arg_types = "cpu_index:l?",
         .synopsis = "[cpu_index]",
         .help_text =
             "cancel dirty page rate limit, use cpu_index to cancel\n\t\t\t\t\t limit on a specified virtual cpu"},
        {.name = "mouse_set",
         .arg_types = "index:i",
         .synopsis = "index",
         .help_text = "set which mouse device receives events"},
        {},
};

/// The rows without the terminating one.
std::span<HmpCommand> rows_of(HmpCommand* table) {
    size_t count = 0;
    while (table[count].name) {
        ++count;
    }
    return {table, count};
}

void sort_table(HmpCommand* table) {
    std::ranges::sort(rows_of(table),
                      [](const HmpCommand& a, const HmpCommand& b) { return strcmp(a.name, b.name) < 0; });
}

/// The principal name, as handlers register it.
std::string_view principal_name(const HmpCommand& row) {
    const std::string_view name = row.name;
    return name.substr(0, name.find('|'));
}

void attach_handlers(HmpCommand* table, std::string_view prefix) {
    for (HmpCommand& row : rows_of(table)) {
        const std::string name = std::string(prefix) + std::string(principal_name(row));
        if (const HmpHandler* handler = hmp_find_handler(name)) {
            assert(!row.cmd && !row.cmd_info_hrt);
            row.cmd = handler->cmd;
            row.cmd_info_hrt = handler->cmd_info_hrt;
            row.completer = handler->completer;
        }
        if (!row.completer && row.has_completer) {
            row.completer = hmp_builtin_completer(row.name);
        }
    }
}

// Completion.

void offer_enum_names(HmpCompletion* completion, std::span<const char* const> names) {
    for (const char* name : names) {
        if (name) {
            completion->offer(name);
        }
    }
}

void offer_on_off(HmpCompletion* completion) {
    completion->offer("on");
    completion->offer("off");
}

void complete_trace_event_name(HmpCompletion* completion) {
    const std::string pattern = std::string(completion->word) + "*";
    for (const TraceEvent* event : trace_events_matching(pattern.c_str())) {
        completion->offer(event->name);
    }
}

void complete_trace_event(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        complete_trace_event_name(completion);
    } else if (completion->word_count == 3) {
        offer_on_off(completion);
    }
}

void complete_info_trace_events(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        complete_trace_event_name(completion);
    }
}

void complete_watchdog_action(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        offer_enum_names(completion, zapi_enum_names<WatchdogAction>());
    }
}

void complete_migrate_set_capability(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        offer_enum_names(completion, zapi_enum_names<MigrationCapability>());
    } else if (completion->word_count == 3) {
        offer_on_off(completion);
    }
}

void complete_migrate_set_parameter(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        offer_enum_names(completion, zapi_enum_names<MigrationParameter>());
    }
}

void complete_netdev_add(HmpCompletion* completion) {
    if (completion->word_count == 2) {
        offer_enum_names(completion, zapi_enum_names<NetClientDriver>());
    }
}

void complete_sendkey(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    // Only the last key of a combination such as ctrl-alt-f1 is completed.
    if (const size_t dash = completion->word.rfind('-'); dash != std::string_view::npos) {
        completion->word = completion->word.substr(dash + 1);
    }
    offer_enum_names(completion, zapi_enum_names<ZKeyCode>());
}

void hmp_complete_file_name(HmpCompletion* completion) {
    const std::string input(completion->word);
    const size_t slash = input.rfind('/');
    const std::string directory_part =
        slash == std::string::npos ? "" : input.substr(0, std::min<size_t>(slash + 1, 1023));
    const std::string prefix = slash == std::string::npos ? input : input.substr(slash + 1);
    DIR* dir = opendir(directory_part.empty() ? "." : directory_part.c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(prefix)) {
            continue;
        }
        std::string candidate = (directory_part + std::string(name)).substr(0, 1023);
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            candidate += '/';
        }
        completion->candidates.push_back(candidate);
    }
    closedir(dir);
}

void complete_in_table(const HmpCommand* table, std::span<const std::string> words, HmpCompletion* completion) {
    if (words.size() <= 1) {
        completion->word = words.empty() ? std::string_view() : std::string_view(words[0]);
        for (const HmpCommand* row = table; row->name; ++row) {
            if (!hmp_command_available(row)) {
                continue;
            }
            for (std::string_view rest = row->name;;) {
                const size_t bar = rest.find('|');
                completion->offer(rest.substr(0, bar).substr(0, 126));
                if (bar == std::string_view::npos) {
                    break;
                }
                rest = rest.substr(bar + 1);
            }
        }
        return;
    }
    const HmpCommand* row = table;
    while (row->name && !(hmp_command_available(row) && hmp_name_matches(words[0], row->name))) {
        ++row;
    }
    if (!row->name) {
        return;
    }
    if (row->subcommands) {
        complete_in_table(row->subcommands, words.subspan(1), completion);
        return;
    }
    completion->word = words.back();
    if (row->completer) {
        completion->word_count = words.size();
        row->completer(completion);
        return;
    }
    // The letter of the argument being typed: one item for each complete word, flags aside.
    std::vector<std::string> letters;
    for (std::string_view rest = row->arg_types; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const size_t colon = item.find(':');
        letters.emplace_back(colon == std::string_view::npos ? "" : item.substr(colon + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    size_t index = 0;
    for (size_t word = 1; word + 1 < words.size() && index < letters.size(); ++word) {
        ++index;
        while (index < letters.size() && letters[index].starts_with("?")) {
            ++index;
        }
    }
    while (index < letters.size() && letters[index].starts_with("-")) {
        ++index;
    }
    // Past the last item there is nothing to offer.
    if (index >= letters.size()) {
        return;
    }
    switch (letters[index][0]) {
    case 'F': hmp_complete_file_name(completion); break;
    case 'B':
        if (hmp_block_device_completer) {
            hmp_block_device_completer(completion);
        }
        break;
    case 's':
    case 'S':
        if (std::string_view(row->name) == "help|?") {
            complete_in_table(table, words.subspan(1), completion);
        }
        break;
    default: break;
    }
}

}  // namespace

std::span<HmpCommand> hmp_main_table() { return rows_of(hmp_cmds); }
std::span<HmpCommand> hmp_info_table() { return rows_of(hmp_info_cmds); }
HmpCommand* hmp_main_table_start() { return hmp_cmds; }

HmpCompleterFn hmp_builtin_completer(const char* row_name) {
    static constexpr std::pair<const char*, HmpCompleterFn> completers[] = {
        {"trace-event", complete_trace_event},
        {"trace-events", complete_info_trace_events},
        {"watchdog_action", complete_watchdog_action},
        {"migrate_set_capability", complete_migrate_set_capability},
        {"migrate_set_parameter", complete_migrate_set_parameter},
        {"netdev_add", complete_netdev_add},
        {"sendkey", complete_sendkey},
    };
    for (const auto& [name, completer] : completers) {
        if (strcmp(name, row_name) == 0) {
            return completer;
        }
    }
    return nullptr;
}

void hmp_setup_command_tables() {
    sort_table(hmp_cmds);
    sort_table(hmp_info_cmds);
    attach_handlers(hmp_cmds, "");
    attach_handlers(hmp_info_cmds, "info ");
    // A handler for a command that no row has is our own mistake.
    for (const HmpHandler& handler : hmp_registered_handlers()) {
        std::string_view name = handler.name;
        const bool info = name.starts_with("info ");
        const HmpCommand* table = info ? hmp_info_cmds : hmp_cmds;
        if (info) {
            name.remove_prefix(5);
        }
        [[maybe_unused]] const bool found =
            std::ranges::any_of(rows_of(const_cast<HmpCommand*>(table)),
                                [&](const HmpCommand& row) { return principal_name(row) == name; });
        assert(found);
    }
}

void hmp_complete_line(Monitor*, ReadlineState* rs, const std::string& text) {
    std::vector<std::string> words;
    if (!hmp_split_words(text.c_str(), &words)) {
        return;
    }
    if (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
        if (words.size() >= HMP_MAX_ARGS) {
            return;
        }
        words.emplace_back();
    }
    HmpCompletion completion;
    complete_in_table(hmp_cmds, words, &completion);
    readline_state_set_candidate_offset(rs, int(completion.word.size()));
    for (const std::string& candidate : completion.candidates) {
        readline_state_add_candidate(rs, candidate);
    }
}

}  // namespace zova
