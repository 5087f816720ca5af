#pragma once

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/authTokenHelper.h"

namespace Brask::System {

// Switches the calling thread's group id and effective user id to another user and back to the
// superuser. The supplementary groups and the environment (USER, HOME, SHELL) change for the whole
// process. A failed switch is undone and thrown as SystemException for its errno.
class Impersonator : public virtual Object {
public:
   // Without a record the user is looked up by name.
   virtual bool Impersonate(const std::string &userName, AuthTokenHelper *record) = 0;
   virtual bool StopImpersonating() = 0;
   // The name of the effective user.
   virtual std::string GetCurrentUserName() = 0;

protected:
   virtual ~Impersonator() = default;
};

}  // namespace Brask::System
