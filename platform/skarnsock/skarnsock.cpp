#include "platform/skarnsock/skarnsock.h"

extern "C" int SkarnSetSockOpt(int fd, int level, int name, const void *value, socklen_t length) {
   if (level == SOL_SOCKET && name == UW_SOCKET_SO_BINDTOSKARN) {
      name = SO_BINDTODEVICE;
   }
   return setsockopt(fd, level, name, value, length);
}
