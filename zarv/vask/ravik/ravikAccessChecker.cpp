/*
 * Guards calls by comparing the called method and the session's auth data with a short list of
 * exceptions. Init runs once at start and leaves the user directory in a mutex-guarded global that
 * the checkers share. Validate then takes each call through a fixed order: checks off or login,
 * session data, logout, the kind of data, and last the user's rights in CheckPrivileged. Returning
 * lets the call run; a refusal leaves as a thrown fault.
 */
#include "zarv/vask/ravik/ravikAccessChecker.h"

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/authorize/userDirectory.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"

namespace {

using Brask::Service::GetDefaultLogger;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

// The management server's account on the host.
const std::string kZarvUser = "zarvuser";

// Guards the pointer and not the directory's use: callers copy the Ref under the lock and work on
// their copy.
std::mutex gDirectoryMutex;
Brask::Ref<Brask::Authorize::UserDirectory> gDirectory;  // under gDirectoryMutex

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(GetDefaultLogger(), level, format, args...);
}

}  // namespace

bool RavikAccessChecker::Init() {
   Brask::Ref<Brask::Authorize::UserDirectory> directory;
   try {
      if (!Vask::GetDefaultPrincipal(directory) || !directory) {
         Say(kLogError, "[RavikAccessChecker] Unable to create user directory");
         return false;
      }
   } catch (const Brask::Exception &) {
      Say(kLogError, "[RavikAccessChecker] Unable to create user directory");
      return false;
   }
   {
      // Published before the group is read, so GetUserDirectory returns the directory even when
      // Init goes on to return false.
      std::lock_guard<std::mutex> hold(gDirectoryMutex);
      gDirectory = directory;
   }
   try {
      // The group itself is dropped; the read serves to prove at start that the lookup works.
      Brask::Ref<Brask::Authorize::UserInfo> group;
      Vask::GetAdminGroupInfo(directory.GetPtr(), &group);
   } catch (const Brask::Authorize::AuthException &e) {
      Say(kLogError, "[RavikAccessChecker] Error getting admin group info: %1", &e);
      return false;
   }
   return true;
}

void RavikAccessChecker::Create(bool check, Brask::Ref<RavikAccessChecker> &out) {
   out = Brask::Ref<RavikAccessChecker>(new RavikAccessChecker(check));
}

Brask::Ref<Brask::Authorize::UserDirectory> RavikAccessChecker::GetUserDirectory() {
   std::lock_guard<std::mutex> hold(gDirectoryMutex);
   return gDirectory;
}

void RavikAccessChecker::CheckPrivileged(const std::string &method, const std::string &user, bool administrator) {
   Brask::Ref<Brask::Authorize::UserDirectory> directory = GetUserDirectory();
   // Before Init there is no directory, and the name must then match exactly: "ZarvUser" is not
   // the account.
   const bool zarvUser = directory ? directory->NamesEqual(user, kZarvUser) : user == kZarvUser;
   if (zarvUser || administrator) {
      return;
   }
   Say(kLogVerbose, "Disallowing method %1 for user %2", method, user);
   Brask::Ref<Tamsk::Fault::NoPermission> fault(new Tamsk::Fault::NoPermission());
   fault->ThrowFault();
}

// Both methods are looked up once, so Validate can compare pointers instead of names. The single
// summed kind has index 0, the index Validate passes to Note.
RavikAccessChecker::RavikAccessChecker(bool check)
    : _loginMethod(Pektra::GetManagedType<Vask::RavikService>()->FindMethod("login")),
      _logoutMethod(Pektra::GetManagedType<Vask::RavikService>()->FindMethod("logout")),
      _check(check),
      _refused(Brask::MakeRef<ZarvSummedLines>(
         GetDefaultLogger(),
         std::vector<ZarvSummedLines::Kind>{{kLogWarning, "privileged operations were refused, no auth data found"}})) {
}

RavikAccessChecker::~RavikAccessChecker() { _refused->Close(); }

void RavikAccessChecker::Validate(Pektra::Activation *activation) {
   if (!_check || activation->GetMethod() == _loginMethod) {
      return;
   }
   const std::string &method = activation->GetMethod()->GetName();
   Brask::Session *session = activation->GetSession();
   Brask::Ref<Brask::SessionAuthData> data;
   if (session != nullptr) {
      session->GetAuthData(data);
   }
   // Every logged-in session may end itself: one that could not would hold its place among the
   // server's sessions until it idles out.
   if (data && activation->GetMethod() == _logoutMethod) {
      return;
   }
   // Data of another kind was not attached by our login and vouches for nobody.
   auto *auth = dynamic_cast<RavikSessionAuthData *>(data.GetPtr());
   // Also reached without a session, since data then stays null and the cast yields null.
   if (auth == nullptr) {
      // The level is tested first, so with warnings off a refusal is not even noted. The fault
      // below is thrown whether or not a line was logged.
      if (GetDefaultLogger()->level >= kLogWarning && _refused->Note(0, Brask::Http::PeerAddress(session))) {
         Say(kLogWarning, "No auth data found for privileged operation %1 (session=%2)", method,
             session != nullptr ? session->GetId() : std::string());
      }
      Brask::Ref<Vask::Fault::NotAuthenticated> fault(new Vask::Fault::NotAuthenticated());
      fault->ThrowFault();
   }
   CheckPrivileged(method, auth->GetUserName(), auth->IsAdministrator());
}
