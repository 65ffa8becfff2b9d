// The program's version.

#pragma once

namespace zova {

inline constexpr int ZOVA_VERSION_MAJOR = 7;
inline constexpr int ZOVA_VERSION_MINOR = 2;
inline constexpr int ZOVA_VERSION_MICRO = 0;
inline constexpr char ZOVA_VERSION[] = "7.2.0";

}  // namespace zova
