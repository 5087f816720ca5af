#pragma once

// The hypervisor socket layer's options, on a Linux kernel: option 0x1015 binds an IPv4 socket to
// a kernel network interface (value: the NUL-ended interface name), which Linux does with
// SO_BINDTODEVICE and the same bytes.

#include <sys/socket.h>

#define UW_SOCKET_SO_BINDTOSKARN 0x1015

// setsockopt with the hypervisor's socket-level options mapped onto the kernel's; every other
// option goes through unchanged. Returns setsockopt's result with errno set on failure.
extern "C" int SkarnSetSockOpt(int fd, int level, int name, const void *value, socklen_t length);
