// The table of all command-line options, in the order of the help.

#include "app/option_table.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/util/version.h"

namespace zova {
namespace {

// Keeps the name, flags and help text of the options in constant arrays, one for each section of
// the help. The sections array ties these arrays to their headings, and both readers walk it:
// option_table_find to look up a name, print_help to print the texts. An option added to one of
// the arrays is therefore known to both at once, and its place in the array is its place in the
// help. Nothing here changes at run time, so the functions can be called in any order.
constexpr unsigned FLAG = 0;
// The flags are separate bits: ARG is 1 and OPTION_OTHER_TARGET is 2, so the two together are 3.
// takes_argument tests the low bit alone, which gives true for 3 but false for 2 and for FLAG,
// which is 0.
constexpr unsigned ARG = OPTION_HAS_ARG;

// Literals that follow each other without a comma are joined into one help text, so each line of
// it needs its own newline. Descriptions start after 16 columns: "-version" has 8 characters and 8
// spaces follow it, and continuation lines begin with 16 spaces. An entry that leaves the text
// out, as help and M do, gets the default of ZovaOption instead of a null pointer; these two are
// described in the texts of h and machine.
constexpr ZovaOption standard_options[] = {
    {"h", FLAG, "-h or -help     display this help and exit\n"},
    {"help", FLAG},
    {"version", FLAG, "-version        display version information and exit\n"},
    {"machine", ARG,
     "-machine [type=]name[,prop[=value][,...]]\n"
     "                select the board ('-machine help' lists the boards,\n"
     "                '-machine name,help' the properties of one); -M is short for it\n"},
    {"M", ARG},
    {"cpu", ARG, "-cpu cpu        select CPU ('-cpu help' for list)\n"},
    {"accel", ARG,
     "-accel [accel=]accelerator[,prop[=value][,...]]\n"
     "                select the accelerator ('-accel help' for list)\n"
     "                thread=single|multi runs all vCPUs in one thread or each in its own\n"
     "                tb-size=n sets the size of the translation cache in MiB\n"},
    {"smp", ARG,
     "-smp [[cpus=]n][,maxcpus=maxcpus][,sockets=sockets][,dies=dies][,clusters=clusters][,cores=cores][,threads=threads]\n"
     "                start with n CPUs (default 1); maxcpus is the product of the\n"
     "                levels of the topology, and those left out are derived from it\n"},
    {"numa", ARG,
     "-numa node[,mem=size][,cpus=firstcpu[-lastcpu]][,nodeid=node][,initiator=node]\n"
     "-numa node[,memdev=id][,cpus=firstcpu[-lastcpu]][,nodeid=node][,initiator=node]\n"
     "-numa dist,src=source,dst=destination,val=distance\n"
     "-numa cpu,node-id=node[,socket-id=x][,core-id=y][,thread-id=z]\n"
     "                describe NUMA nodes, the distances between them and their CPUs\n"},
    {"add-fd", ARG,
     "-add-fd fd=fd,set=set[,opaque=opaque]\n"
     "                put an inherited descriptor into the set that /dev/fdset/<set> names\n"},
    {"set", ARG,
     "-set group.id.arg=value\n"
     "                set a parameter of the earlier -group option that has this id\n"},
    {"global", ARG,
     "-global driver.property=value\n"
     "-global driver=driver,property=property,value=value\n"
     "                set a property of every device of a type\n"},
    {"boot", ARG,
     "-boot [order=drives][,once=drives][,menu=on|off]\n"
     "      [,splash=file][,splash-time=ms][,reboot-timeout=ms][,strict=on|off]\n"
     "                tell the firmware what to boot from\n"},
    {"m", ARG,
     "-m [size=]megs[,slots=n,maxmem=size]\n"
     "                set the size of guest RAM, and the room for hot-plugged memory\n"},
    {"mem-path", ARG, "-mem-path FILE  provide backing storage for guest RAM\n"},
    {"mem-prealloc", FLAG, "-mem-prealloc   preallocate guest memory (use with -mem-path)\n"},
    {"k", ARG, "-k language     use keyboard layout (for example 'fr' for French)\n"},
    {"audio-help", FLAG, "-audio-help     show -audiodev equivalent of the currently specified audio settings\n"},
    {"audio", ARG,
     "-audio [driver=]driver,model=value[,prop[=value][,...]]\n"
     "                add an audio back end and a sound card that uses it\n"},
    {"audiodev", ARG,
     "-audiodev [driver=]driver,id=id[,prop[=value][,...]]\n"
     "                add an audio back end\n"},
    {"device", ARG,
     "-device driver[,prop[=value][,...]]\n"
     "                add a device ('-device help' lists the drivers,\n"
     "                '-device driver,help' the properties of one)\n"},
    {"name", ARG,
     "-name string1[,process=string2][,debug-threads=on|off]\n"
     "                name the guest, the host process and, for debugging, its threads\n"},
    {"uuid", ARG,
     "-uuid %08x-%04x-%04x-%04x-%012x\n"
     "                set the machine's UUID\n"},
};

// One text covers both drives of a pair: fda speaks for fdb, hda for hdb and hdc for hdd. The
// second entry must still be there, since the lookup goes by name and not by help text, and it
// should stay next to the first. The iscsi entry keeps that name and its argument known to the
// lookup although its text says that the feature is not supported; sandbox further down is the
// same case.
constexpr ZovaOption block_options[] = {
    {"fda", ARG, "-fda/-fdb file  use 'file' as floppy disk 0/1 image\n"},
    {"fdb", ARG},
    {"hda", ARG, "-hda/-hdb file  use 'file' as IDE hard disk 0/1 image\n"},
    {"hdb", ARG},
    {"hdc", ARG, "-hdc/-hdd file  use 'file' as IDE hard disk 2/3 image\n"},
    {"hdd", ARG},
    {"cdrom", ARG, "-cdrom file     use 'file' as IDE cdrom image (cdrom is ide1 master)\n"},
    {"blockdev", ARG,
     "-blockdev [driver=]driver[,node-name=N][,discard=ignore|unmap]\n"
     "          [,cache.direct=on|off][,cache.no-flush=on|off][,read-only=on|off][,...]\n"
     "                add a block node\n"},
    {"drive", ARG,
     "-drive [file=file][,if=type][,bus=n][,unit=m][,media=d][,index=i]\n"
     "       [,format=f][,id=name][,cache=mode][,snapshot=on|off][,readonly=on|off][,...]\n"
     "                add a drive; with if=none it is left for a -device to take\n"},
    {"mtdblock", ARG, "-mtdblock file  use 'file' as on-board Flash memory image\n"},
    {"sd", ARG, "-sd file        use 'file' as SecureDigital card image\n"},
    {"snapshot", FLAG, "-snapshot       write to temporary files instead of disk image files\n"},
    {"fsdev", ARG,
     "-fsdev local,id=id,path=path,security_model=mapped-xattr|mapped-file|passthrough|none\n"
     "       [,writeout=immediate][,readonly=on]\n"
     "                export a host directory, for a 9P device to serve\n"},
    {"zedivo", ARG,
     "-zedivo local,path=path,mount_tag=tag,security_model=mapped-xattr|mapped-file|passthrough|none\n"
     "                shorthand for -fsdev together with a virtio-9p-pci device\n"},
    {"iscsi", ARG,
     "-iscsi [user=user][,password=password]\n"
     "                iSCSI session parameters (not supported in this build)\n"},
};

// The two do not have to be given together: the handler of usbdevice in ports.cpp switches the
// machine's usb option on by itself before it queues the device.
constexpr ZovaOption usb_options[] = {
    {"usb", FLAG, "-usb            enable on-board USB host controller (if not enabled by default)\n"},
    {"usbdevice", ARG, "-usbdevice name add the host or guest USB device 'name'\n"},
};

// The entries g, no-fd-bootchk, no-hpet and acpitable are for other targets and have no text, so
// they are found by name but the help does not describe them. They still need the right argument
// bit: g has flags 3 and owns the word after it, while no-hpet has flags 2 and does not. Without
// ARG on g, takes_argument would deny its value.
constexpr ZovaOption display_options[] = {
    {"display", ARG,
     "-display vnc=<display>[,<optargs>]\n"
     "-display none\n"
     "                select the display\n"},
    {"nographic", FLAG, "-nographic      disable graphical output and redirect serial I/Os to console\n"},
    {"portrait", FLAG, "-portrait       rotate graphical output 90 deg left (only PXA LCD)\n"},
    {"rotate", ARG, "-rotate <deg>   rotate graphical output some deg left (only PXA LCD)\n"},
    {"vga", ARG,
     "-vga [std|cirrus|vmware|qxl|xenfb|tcx|cg3|virtio|none]\n"
     "                select the video card ('-vga help' for list)\n"},
    {"full-screen", FLAG, "-full-screen    start in full screen\n"},
    {"g", ARG | OPTION_OTHER_TARGET},
    {"vnc", ARG, "-vnc <display>  shorthand for -display vnc=<display>\n"},
    {"win2k-hack", FLAG, "-win2k-hack     delay the interrupt of every 16th written IDE sector block\n"},
    {"no-fd-bootchk", OPTION_OTHER_TARGET},
    {"no-acpi", FLAG, "-no-acpi        disable ACPI\n"},
    {"no-hpet", OPTION_OTHER_TARGET},
    {"acpitable", ARG | OPTION_OTHER_TARGET},
    {"smbios", ARG,
     "-smbios file=binary\n"
     "-smbios type=n[,field=value][,...]\n"
     "                load an SMBIOS entry from a file, or set fields of one\n"},
};

// The list promised for "-netdev help" does not come from this table. backend_options_print_help
// in startup.cpp prints it, once all options have been read, when it finds a netdev set whose type
// is a request for help.
constexpr ZovaOption network_options[] = {
    {"netdev", ARG,
     "-netdev tap,id=str[,fd=h][,fds=x:y:...:z][,ifname=name][,script=file][,downscript=dfile]\n"
     "-netdev type,id=str[,prop=value][,...]\n"
     "                add a network back end ('-netdev help' lists the types)\n"},
    {"nic", ARG,
     "-nic [tap|bridge|l2tpv3|vhost-user|socket][,option][,...][mac=macaddr]\n"
     "-nic none\n"
     "                give an on-board or default network card a back end, or have no card\n"},
    {"net", ARG,
     "-net nic[,macaddr=mac][,model=type][,name=str][,addr=str][,vectors=v]\n"
     "-net type[,option][,...]\n"
     "                connect a network card or a back end to hub 0\n"},
};

// A section of its own for the full syntax. Options that take a character device in the short
// syntax, such as serial and monitor, are listed with the expert options.
constexpr ZovaOption chardev_options[] = {
    {"chardev", ARG,
     "-chardev help\n"
     "-chardev backend,id=id[,mux=on|off][,logfile=path][,logappend=on|off][,...]\n"
     "                add a character device\n"},
};

// Flags belong to the option and not to its forms, so the passthrough and emulator variants share
// one entry and one text.
constexpr ZovaOption tpm_options[] = {
    {"tpmdev", ARG,
     "-tpmdev passthrough,id=id[,path=path][,cancel-path=path]\n"
     "                use path to provide path to a character device; default is /dev/tpm0\n"
     "                use cancel-path to provide path to TPM's cancel sysfs entry; if\n"
     "                not provided it will be searched for in /sys/class/misc/tpm?/device\n"
     "-tpmdev emulator,id=id,chardev=dev\n"
     "                configure the TPM device using chardev backend\n"},
};

constexpr ZovaOption boot_options[] = {
    {"bios", ARG, "-bios file      set the filename for the BIOS\n"},
    {"pflash", ARG, "-pflash file    use 'file' as a parallel flash image\n"},
    {"kernel", ARG, "-kernel bzImage use 'bzImage' as kernel image\n"},
    {"append", ARG, "-append cmdline use 'cmdline' as kernel command line\n"},
    {"initrd", ARG, "-initrd file    use 'file' as initial ram disk\n"},
    {"dtb", ARG, "-dtb    file    use 'file' as device tree image\n"},
};

// Case matters here: s and S are different options, and so are d and D. The xen entries show that
// OPTION_OTHER_TARGET does not hide an option from the help, because print_help looks at the text
// and never at the flags. The entries ztest and ztest-log are left undescribed by giving them no
// text; startup.cpp uses the value of ztest-log only when ztest is given too.
constexpr ZovaOption expert_options[] = {
    {"compat", ARG,
     "-compat [deprecated-input=accept|reject|crash][,deprecated-output=accept|hide]\n"
     "-compat [unstable-input=accept|reject|crash][,unstable-output=accept|hide]\n"
     "                say how the monitor treats deprecated and unstable interfaces\n"},
    {"fw_cfg", ARG,
     "-fw_cfg [name=]<name>,file=<file>\n"
     "-fw_cfg [name=]<name>,string=<str>\n"
     "                add an item to the firmware configuration device\n"},
    {"serial", ARG, "-serial dev     redirect the serial port to char device 'dev'\n"},
    {"parallel", ARG, "-parallel dev   redirect the parallel port to char device 'dev'\n"},
    {"monitor", ARG, "-monitor dev    redirect the monitor to char device 'dev'\n"},
    {"zmp", ARG, "-zmp dev        like -monitor but opens in 'control' mode\n"},
    {"zmp-pretty", ARG, "-zmp-pretty dev like -zmp but uses pretty JSON formatting\n"},
    {"mon", ARG,
     "-mon [chardev=]name[,mode=readline|control][,pretty[=on|off]]\n"
     "                put a monitor on a character device\n"},
    {"debugcon", ARG, "-debugcon dev   redirect the debug console to char device 'dev'\n"},
    {"pidfile", ARG, "-pidfile file   write PID to 'file'\n"},
    {"singlestep", FLAG, "-singlestep     always run in singlestep mode\n"},
    {"preconfig", FLAG, "--preconfig     pause ZOVA before machine is initialized (experimental)\n"},
    {"S", FLAG, "-S              freeze CPU at startup (use 'c' to start execution)\n"},
    {"overcommit", ARG,
     "-overcommit [mem-lock=on|off][cpu-pm=on|off]\n"
     "                mem-lock=on keeps all memory resident on the host\n"},
    {"gdb", ARG,
     "-gdb dev        accept gdb connection on 'dev'. (ZOVA defaults to starting\n"
     "                the guest at once; add -S to make it wait for the debugger.)\n"},
    {"s", FLAG, "-s              shorthand for -gdb tcp::1234\n"},
    {"d", ARG, "-d item1,...    enable logging of specified items (use '-d help' for a list of log items)\n"},
    {"D", ARG, "-D logfile      output log to logfile (default stderr)\n"},
    {"dfilter", ARG, "-dfilter range,..  filter debug output to range of addresses (useful for -d cpu,exec,etc..)\n"},
    {"seed", ARG, "-seed number       seed the pseudo-random number generator\n"},
    {"L", ARG, "-L path         set the directory for the BIOS, VGA BIOS and keymaps\n"},
    {"enable-kvm", FLAG, "-enable-kvm     enable KVM full virtualization support\n"},
    {"xen-domid", ARG | OPTION_OTHER_TARGET, "-xen-domid id   specify xen guest domain id\n"},
    {"xen-attach", OPTION_OTHER_TARGET, "-xen-attach     attach to existing xen domain\n"},
    {"xen-domid-restrict", OPTION_OTHER_TARGET, "-xen-domid-restrict     restrict set of available xen operations\n"},
    {"no-reboot", FLAG, "-no-reboot      exit instead of rebooting\n"},
    {"no-shutdown", FLAG, "-no-shutdown    stop before shutdown\n"},
    {"action", ARG,
     "-action reboot=reset|shutdown\n"
     "-action shutdown=poweroff|pause\n"
     "-action panic=pause|shutdown|exit-failure|none\n"
     "-action watchdog=reset|shutdown|poweroff|inject-nmi|pause|debug|none\n"
     "                say what these events in the guest lead to\n"},
    {"loadvm", ARG,
     "-loadvm [tag|id]\n"
     "                start from a saved snapshot\n"},
    {"daemonize", FLAG, "-daemonize      daemonize ZOVA after initializing\n"},
    {"option-rom", ARG, "-option-rom rom load a file, rom, into the option ROM space\n"},
    {"rtc", ARG,
     "-rtc [base=utc|localtime|<datetime>][,clock=host|rt|vm][,driftfix=none|slew]\n"
     "                set the guest's date, and the clock that advances it\n"},
    {"icount", ARG,
     "-icount [shift=N|auto][,align=on|off][,sleep=on|off][,rr=record|replay,rrfile=<filename>[,rrsnapshot=<snapshot>]]\n"
     "                let each instruction take 2^N ns of virtual time, and record or\n"
     "                replay the run\n"},
    {"watchdog-action", ARG,
     "-watchdog-action reset|shutdown|poweroff|inject-nmi|pause|debug|none\n"
     "                shorthand for -action watchdog=...\n"},
    {"echr", ARG, "-echr chr       set terminal escape character instead of ctrl-a\n"},
    {"incoming", ARG,
     "-incoming tcp:[host]:port[,to=maxport][,ipv4=on|off][,ipv6=on|off]\n"
     "-incoming unix:path|fd:fd|exec:command|defer\n"
     "                wait for an incoming migration; 'defer' leaves the address to the monitor\n"},
    {"only-migratable", FLAG, "-only-migratable     allow only migratable devices\n"},
    {"nodefaults", FLAG, "-nodefaults     don't create default devices\n"},
    {"chroot", ARG, "-chroot dir     chroot to dir just before starting the VM\n"},
    {"runas", ARG,
     "-runas user     change to user id user just before starting the VM\n"
     "                'user' may also be numeric, as uid:gid\n"},
    {"prom-env", ARG | OPTION_OTHER_TARGET},
    {"semihosting", FLAG, "-semihosting    semihosting mode\n"},
    {"semihosting-config", ARG,
     "-semihosting-config [enable=on|off][,target=native|gdb|auto][,chardev=id][,userspace=on|off][,arg=str[,...]]\n"
     "                say who serves semihosting calls, and the guest's command line\n"},
    {"old-param", FLAG, "-old-param      old param mode\n"},
    {"sandbox", ARG,
     "-sandbox on[,obsolete=allow|deny][,elevateprivileges=allow|deny|children]\n"
     "                filter system calls (not supported in this build)\n"},
    {"readconfig", ARG,
     "-readconfig <file>\n"
     "                read options from a configuration file\n"},
    {"no-user-config", FLAG,
     "-no-user-config\n"
     "                do not read the default configuration file\n"},
    {"trace", ARG,
     "-trace [[enable=]<pattern>][,events=<file>][,file=<file>]\n"
     "                log the trace events that match ('-trace help' for list)\n"},
    {"plugin", ARG,
     "-plugin [file=]<file>[,<argname>=<argvalue>]\n"
     "                load a plugin\n"},
    {"ztest", ARG},
    {"ztest-log", ARG},
    {"async-teardown", FLAG, "-async-teardown enable asynchronous teardown\n"},
    {"msg", ARG,
     "-msg [timestamp[=on|off]][,guest-name=[on|off]]\n"
     "                put the time or the guest's name before error messages\n"},
    {"dump-vmstate", ARG,
     "-dump-vmstate <file>\n"
     "                describe the saved state of every device type in JSON, and exit\n"},
    {"enable-sync-profile", FLAG,
     "-enable-sync-profile\n"
     "                measure how long threads wait for locks\n"},
};

constexpr ZovaOption object_options[] = {
    {"object", ARG,
     "-object TYPENAME[,PROP1=VALUE1,...]\n"
     "                create an object under /objects ('-object help' lists the types)\n"},
};

// Refers to a heading and an option array without owning either. That is sound because the arrays
// are constants at namespace scope and live as long as the program.
struct Section {
    const char* heading;
    // Takes its length from the array it is made from, so usb_options gives a span of 2, and
    // adding an entry there needs no count to be updated.
    std::span<const ZovaOption> options;
};

// The only link between the option arrays and the code below. An array that is not listed here is
// neither searched nor printed. The order is that of the help; it does not affect the lookup as
// long as no name occurs twice, and a second entry with the same name would never be found. The
// arrays must be defined above this point.
constexpr Section sections[] = {
    {"Standard options:", standard_options},   {"Block device options:", block_options},
    {"USB convenience options:", usb_options}, {"Display options:", display_options},
    {"Network options:", network_options},     {"Character device options:", chardev_options},
    {"TPM device options:", tpm_options},      {"Boot Image or Kernel specific:", boot_options},
    {"Debug/Expert options:", expert_options}, {"Generic object creation:", object_options},
};

}  // namespace

// Expects the name without its dash and compares it whole, with case: "usb" passes over the
// standard and block sections and stops at the first USB entry, while "usbd" matches nothing and
// gives null. A linear search is enough for a table of this size.
const ZovaOption* option_table_find(std::string_view name) {
    for (const Section& section : sections) {
        // The projection hands the name of each entry to the comparison. It is a const char*, but
        // the other side is a string_view, so the characters are compared and not the addresses,
        // and the name passed in need not end in a null character.
        if (const auto found = std::ranges::find(section.options, name, &ZovaOption::name);
            found != section.options.end()) {
            // Turns the span's iterator into a plain pointer to the entry in the constant array.
            // It stays valid for the whole run, and the caller must not free it.
            return &*found;
        }
    }
    // Reached only after every section has been searched, since a miss in one section just moves
    // on to the next.
    return nullptr;
}

void print_version() {
    printf("ZOVA emulator version %s\n", ZOVA_VERSION);
    puts("A full-system emulator of ARM machines");
}

// Writes to standard output and returns; ending the program is left to the caller. The version
// lines come first, so the output of -help contains that of -version.
void print_help() {
    print_version();
    // The program name is the one that GLib holds for the process, so no argv has to be passed in
    // here.
    printf("usage: %s [options] [disk_image]\n\n'disk_image' is a raw hard disk image for IDE hard disk 0\n",
           g_get_prgname());
    for (const Section& section : sections) {
        // The leading newline sets each section off with a blank line, as the option texts end
        // with just one newline.
        printf("\n%s\n", section.heading);
        for (const ZovaOption& option : section.options) {
            // Must not become a printf with the text as its format: the help of uuid contains
            // "%08x-%04x", which would be read as conversions with no arguments behind them. fputs
            // also adds no newline, which suits texts that bring their own.
            fputs(option.help, stdout);
        }
    }
    // Keys and hints that belong to no option, and so have no entry in the table. Being one joined
    // literal, it is written by a single call after the last section.
    fputs("\nDuring emulation, the following keys are useful:\n"
          "ctrl-alt-f      toggle full screen\n"
          "ctrl-alt-n      switch to virtual console 'n'\n"
          "ctrl-alt        toggle mouse and keyboard grab\n"
          "\nWhen using -nographic, press 'ctrl-a h' to get some help.\n"
          "\nWhen reporting a problem, give the whole command line and the output of -version.\n",
          stdout);
}

}  // namespace zova
