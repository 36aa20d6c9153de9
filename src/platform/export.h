// How a symbol is made visible outside the shared library. The Windows DLL
// exports by ordinal through its module-definition file instead.
#pragma once

#if defined(_WIN32)
#define OS_EXPORT_SYMBOL
#else
#define OS_EXPORT_SYMBOL __attribute__((visibility("default")))
#endif
