#include "platform/skarnsock/skarnsock.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Socket {
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   ~Socket() { close(fd); }
};

std::string BoundDevice(int fd) {
   char name[32] = {};
   socklen_t length = sizeof(name);
   if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) {
      return "<error>";
   }
   return std::string(name, strnlen(name, length));
}

TEST(SkarnSock, BindToSkarnBindsTheSocketToTheNamedInterface) {
   Socket s;
   ASSERT_GE(s.fd, 0);
   const char name[] = "lo";
   EXPECT_EQ(0, SkarnSetSockOpt(s.fd, SOL_SOCKET, UW_SOCKET_SO_BINDTOSKARN, name, sizeof(name)));
   EXPECT_EQ("lo", BoundDevice(s.fd));
}

TEST(SkarnSock, MissingInterfaceFailsWithTheKernelsError) {
   Socket s;
   const char name[] = "nosuch0";
   errno = 0;
   EXPECT_EQ(-1, SkarnSetSockOpt(s.fd, SOL_SOCKET, UW_SOCKET_SO_BINDTOSKARN, name, sizeof(name)));
   EXPECT_EQ(ENODEV, errno);
   EXPECT_EQ("", BoundDevice(s.fd));
}

TEST(SkarnSock, OtherOptionsPassThrough) {
   Socket s;
   int one = 1;
   EXPECT_EQ(0, SkarnSetSockOpt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
   int value = 0;
   socklen_t length = sizeof(value);
   ASSERT_EQ(0, getsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &value, &length));
   EXPECT_EQ(1, value);
}

}  // namespace
