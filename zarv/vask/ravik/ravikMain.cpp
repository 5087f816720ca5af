#include "zarv/vask/ravik/ravikMain.h"

#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"

// No module exists yet: the main thread serves the pool until it shuts down.
int32_t Ravik_Main() {
   Brask::Service::GetApp()->GetThreadPool()->RunMainThread();
   return 0;
}
