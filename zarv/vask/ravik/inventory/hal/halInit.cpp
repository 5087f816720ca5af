// The start of the host-agent abstraction.

#include "zarv/vask/ravik/inventory/hal/halInit.h"

#include <mutex>

using Brask::Ref;

namespace {

struct HalObjects {
   std::mutex guard;
   Ref<Brask::Service::Logger> logger;
};

HalObjects &Objects() {
   static HalObjects *objects = new HalObjects();
   return *objects;
}

}  // namespace

Brask::Service::Logger *Hal::Logger() {
   HalObjects &objects = Objects();
   std::lock_guard<std::mutex> hold(objects.guard);
   if (!objects.logger) {
      objects.logger = Brask::Service::CreateLogger("Hal");
   }
   return objects.logger.GetPtr();
}
