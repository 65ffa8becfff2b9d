// Writers of a console's picture. Each writes to `fd`, which the caller keeps and closes.

#pragma once

#include <pixman.h>

#include "base/util/error.h"

namespace zova {

bool ppm_save(int fd, pixman_image_t* image, Error** errp);
bool png_save(int fd, pixman_image_t* image, Error** errp);

}  // namespace zova
