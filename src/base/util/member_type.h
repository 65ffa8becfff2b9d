// For tables whose rows name a member of a record.

#pragma once

#include <cstddef>
#include <type_traits>

/// The type of whatever offsetof(Record, member) locates, which may be nested: `port[1].status`.
#define MEMBER_TYPE(Record, member) std::remove_reference_t<decltype(static_cast<Record*>(nullptr)->member)>
