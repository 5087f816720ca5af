#pragma once

#include "tamsk/lib/brask/system/impersonator.h"

namespace Brask::System {

class ImpersonatorPosix : public Impersonator, public ObjectImpl {
public:
   bool Impersonate(const std::string &userName, AuthTokenHelper *record) override;
   bool StopImpersonating() override;
   std::string GetCurrentUserName() override;
};

}  // namespace Brask::System
