// core/windows.hpp: the Windows API header without its rarely used parts, on
// Windows only; every file of the tree that calls the Windows API includes it.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
