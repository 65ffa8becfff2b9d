// The registry of option groups, and configuration files. Main thread only.

#pragma once

#include <cstdio>
#include <span>

#include "base/options/opts.h"

namespace zova {

/// Makes a group known to -set, -readconfig and the monitor.
void config_register_vm_group(ZovaOptsGroup* group);
/// Adds a group to those whose parameters together describe a drive.
void config_register_drive_group(ZovaOptsGroup* group);

/// At namespace scope, beside the group: `const OptsGroupRegistration rtc_group{&rtc_opts};`
struct OptsGroupRegistration {
    explicit OptsGroupRegistration(ZovaOptsGroup* group) { config_register_vm_group(group); }
};

std::span<ZovaOptsGroup* const> vm_config_groups();
std::span<ZovaOptsGroup* const> drive_config_groups();

ZovaOptsGroup* zova_find_opts_group(std::string_view name, Error** errp);
/// The same, but reports a missing group itself.
ZovaOptsGroup* zova_opts_list_lookup(std::string_view name);
/// The group's set without an id, made if need be.
ZovaOpts* zova_find_opts_singleton(std::string_view name);

/// Receives a section's group name, and its id and entries as strings.
using ConfigSectionHandler = Callback<void(const char* group, ZDict* section, Error** errp)>;

// Reading returns the number of sections, or -errno with an error.
int zova_read_config_file(const char* filename, ConfigSectionHandler handler, Error** errp);
int zova_config_foreach(FILE* stream, ConfigSectionHandler handler, const char* filename, Error** errp);
/// Turns each section into a set of one of `groups`.
int zova_config_parse_file(FILE* stream, std::span<ZovaOptsGroup* const> groups, const char* filename, Error** errp);
void config_group_parse_into_opts(std::span<ZovaOptsGroup* const> groups, const char* group, const ZDict* section,
                                  Error** errp);

/// Moves the entries "GROUP.key" and "GROUP.N.key" of `options` into sets of `groups`.
bool config_parse_zdict_section(ZDict* options, std::span<ZovaOptsGroup* const> groups, Error** errp);

}  // namespace zova
