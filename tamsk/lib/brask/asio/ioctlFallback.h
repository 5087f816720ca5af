#pragma once

// The program defines its own ioctl (ioctlFallback.cpp): every call made inside the program reaches
// it first, and it passes each request on to the next definition unchanged, except that a FIONBIO
// switch refused with ENOTTY is made with fcntl instead. Some drivers answer FIONBIO with ENOTTY
// although their descriptors support non-blocking mode, and the reactor needs that mode.

namespace Brask {
namespace System {

// The signature of the next ioctl: descriptor, request, the single pointer argument.
using IoctlFunction = int (*)(int fd, unsigned long request, void *argument);

// For tests: routes the program's ioctl through `next` instead of the C library's (null restores
// it). Lets a test make a driver that refuses FIONBIO without having one.
void SetNextIoctlForTest(IoctlFunction next);

}  // namespace System
}  // namespace Brask
