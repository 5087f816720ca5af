#include "lib/misc/productState.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_capabilities{0};
}

extern "C" void ProductState_SetCapabilities(uint32_t capabilities) { g_capabilities.store(capabilities); }

extern "C" int ProductState_HasCapabilities(uint32_t capabilities) {
   return (g_capabilities.load() & capabilities) == capabilities;
}
