#pragma once

// Decides, before a call of the agent's SOAP port runs, whether its caller may run it. Login of the
// agent's service is open to everybody, since it is how a caller gets the session data every other
// call needs, and logout to every session with session data; everything else needs a session of
// the management server's account on the host ("zarvuser") or of a user that holds the host's
// administrator role.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/public/pektra/activation.h"

class ZarvSummedLines;

namespace Brask::Authorize {
class UserDirectory;
}

class RavikAccessChecker : public Pektra::ActivationValidator, public Brask::ObjectImpl {
public:
   // The start step: makes the user directory of the configured default principal and reads the
   // administrators' group ("root"); false, logged, when either fails.
   static bool Init();
   // A checker in out (releasing what out held); with check false it lets every call through.
   static void Create(bool check, Brask::Ref<RavikAccessChecker> &out);
   // The directory the start step made; null before it.
   static Brask::Ref<Brask::Authorize::UserDirectory> GetUserDirectory();

   // Throws NoPermission, with the verbose line "Disallowing method %1 for user %2", for a user
   // that is neither the management server's account nor an administrator: one that may call
   // nothing but login and logout.
   static void CheckPrivileged(const std::string &method, const std::string &user, bool administrator);

   // Refuses by throwing the fault the caller receives: NotAuthenticated without session data,
   // NoPermission as CheckPrivileged says.
   void Validate(Pektra::Activation *activation) override;

protected:
   explicit RavikAccessChecker(bool check);
   ~RavikAccessChecker() override;

private:
   const Pektra::ManagedMethod *_loginMethod;
   const Pektra::ManagedMethod *_logoutMethod;
   bool _check;
   // Anyone can call without logging in as often as it likes: its refusals are summed.
   Brask::Ref<ZarvSummedLines> _refused;
};
