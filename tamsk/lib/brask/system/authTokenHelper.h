#pragma once

#include <pwd.h>

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask::System {

// Holds one entry of the system's user database; immutable once made.
class AuthTokenHelper : public virtual Object {
public:
   // The entry, whose strings stay valid while the object lives.
   virtual const struct passwd *GetPasswdEntry() const = 0;
   // Token log-ins are never preferred; logs "[IsTokenPreferred] Always false" at trivia.
   virtual bool IsTokenPreferred();

protected:
   virtual ~AuthTokenHelper() = default;
};

// The user record of a name; the out reference is cleared (nothing thrown) when there is none.
void CreateAuthToken(const std::string &userName, Ref<AuthTokenHelper> *out);

enum PamResult { kPamAuthenticated = 0, kPamRefused = 1, kPamNewPasswordRequired = 2 };

// Checks a local user's password with the host's PAM configuration under the service
// "brask/pamServiceName" (default "velmor-authd"). Logins are checked one at a time. On
// kPamAuthenticated the out reference holds the user's record.
int PamAuthenticate(const std::string &userName, const std::string &password, Ref<AuthTokenHelper> *out);

}  // namespace Brask::System
