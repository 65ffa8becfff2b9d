// Located<T>: something from the command line that is acted on later, with the place that gave it.

#pragma once

#include <utility>

#include "base/util/error_report.h"

namespace zova {

/// Act on it under `LocScope location(item.loc);`, so that messages name the option.
template <class T>
struct Located {
    /// Takes the current location.
    explicit Located(T value) : value(std::move(value)) { loc_save_current(&loc); }

    T value;
    Loc loc;
};

}  // namespace zova
