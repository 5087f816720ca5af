#include <dlfcn.h>

#include "lib/misc/posix.h"

// TODO: convert the path to the current code set once code sets exist; UTF-8 is the only locale
// the agent runs under today.
extern "C" void *Posix_Dlopen(const char *pathName, int flags) {
   return dlopen(pathName, flags);
}
