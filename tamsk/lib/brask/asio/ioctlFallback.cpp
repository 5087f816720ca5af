#include "tamsk/lib/brask/asio/ioctlFallback.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include <atomic>

namespace Brask {
namespace System {
namespace {

std::atomic<IoctlFunction> gTestNext{nullptr};

// Without a further definition there is nothing to pass the request to; the caller sees the
// request refused as unsupported.
int NoIoctl(int, unsigned long, void *) {
   errno = ENOSYS;
   return -1;
}

IoctlFunction FindNextIoctl() {
   // One lookup, guarded by the thread-safe initialisation of the static.
   static const IoctlFunction next = [] {
      void *symbol = dlsym(RTLD_NEXT, "ioctl");
      return symbol ? reinterpret_cast<IoctlFunction>(symbol) : &NoIoctl;
   }();
   return next;
}

}  // namespace

void SetNextIoctlForTest(IoctlFunction next) { gTestNext.store(next); }

}  // namespace System
}  // namespace Brask

// Hidden, so that it is never exported: the libraries the program loads keep the C library's.
extern "C" __attribute__((visibility("hidden"))) int ioctl(int fd, unsigned long request, ...) __THROW {
   va_list args;
   va_start(args, request);
   void *argument = va_arg(args, void *);
   va_end(args);

   using namespace Brask::System;
   IoctlFunction next = gTestNext.load();
   if (next == nullptr) {
      next = FindNextIoctl();
   }
   // Linux request numbers are 32-bit.
   int result = next(fd, static_cast<uint32_t>(request), argument);
   if (result != -1 || errno != ENOTTY || request != FIONBIO) {
      return result;
   }
   int flags = fcntl(fd, F_GETFL);
   if (flags != -1) {
      int on = *static_cast<const int *>(argument);
      int newFlags = on == 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
      result = fcntl(fd, F_SETFL, newFlags);
      if (result != -1) {
         return result;
      }
   }
   errno = ENOTTY;
   return -1;
}
