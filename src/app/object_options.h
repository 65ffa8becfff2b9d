// The -object option. Objects are created in stages, since some need other back ends and some are needed by them.

#pragma once

namespace zova {

struct Error;
struct ZDict;

enum class ObjectStage {
    ThreadContexts,
    Early,  ///< Before the character devices and the drives.
    Late,   ///< After those, the accelerator and the net clients.
};

/// Queues the object that a section of a configuration file describes.
void object_options_add(ZDict* section, Error** errp);

/// Creates the queued objects of one stage. A failure ends the program.
void create_user_objects(ObjectStage stage);

}  // namespace zova
