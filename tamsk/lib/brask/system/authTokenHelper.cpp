#include "tamsk/lib/brask/system/authTokenHelper.h"

#include "tamsk/lib/brask/main/logger.h"

namespace Brask::System {

bool AuthTokenHelper::IsTokenPreferred() {
   Service::Logger *logger = Service::GetDefaultLogger();
   if (logger->level >= Service::kLogTrivia) {
      Service::Log(logger, Service::kLogTrivia, "[IsTokenPreferred] Always false");
   }
   return false;
}

}  // namespace Brask::System
