/*
 * Lowers the soft descriptor limit, then opens /dev/null until the table is full.
 */
#include "lib/file/fullDescriptorTableTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FullDescriptorTable::FullDescriptorTable() {
   getrlimit(RLIMIT_NOFILE, &_before);
   int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
   if (probe < 0) {
      return;
   }
   _held.push_back(probe);
   rlimit lowered = _before;
   // If the probe gets 7, the limit becomes 11 and the loop takes 8, 9 and 10 before EMFILE.
   lowered.rlim_cur = static_cast<rlim_t>(probe) + 4;
   setrlimit(RLIMIT_NOFILE, &lowered);
   for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      _held.push_back(fd);
   }
   _full = errno == EMFILE;
}

FullDescriptorTable::~FullDescriptorTable() {
   for (int fd : _held) {
      ::close(fd);
   }
   setrlimit(RLIMIT_NOFILE, &_before);
}
