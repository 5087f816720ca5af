#include "tamsk/lib/brask/system/authTokenHelper.h"

#include "tamsk/lib/brask/main/logHook.h"

namespace Brask::System {

bool AuthTokenHelper::IsTokenPreferred() {
   if (Service::IsLogEnabled(Service::kLogTrivia)) {
      Service::LogRecord(Service::kLogTrivia, "App", "[IsTokenPreferred] Always false");
   }
   return false;
}

}  // namespace Brask::System
