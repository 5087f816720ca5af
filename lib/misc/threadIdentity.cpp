#include "lib/misc/threadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "lib/string/str.h"

namespace {

struct ThreadIdentity {
  // The id is trusted only while the remembered process is the current one, so a child made by fork
  // reads its own.
  pid_t pid = 0;
  pid_t tid = 0;
  char name[32] = {};
  int counter = 0;  // nothing in this system raises it
};

thread_local ThreadIdentity tIdentity;

}  // namespace

pid_t Thread_GetKernelId(void) {
  pid_t pid = getpid();
  if (tIdentity.pid != pid) {
    tIdentity.tid = static_cast<pid_t>(syscall(SYS_gettid));
    tIdentity.pid = pid;
  }
  return tIdentity.tid;
}

const char *Thread_CurName(void) {
  if (tIdentity.name[0] == '\0') {
    Str_Snprintf(tIdentity.name, sizeof tIdentity.name, "host-%lu", static_cast<unsigned long>(Thread_GetKernelId()));
  }
  return tIdentity.name;
}

bool Thread_CounterRaised(void) {
  return tIdentity.counter > 0;
}
