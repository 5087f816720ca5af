#include "tamsk/lib/brask/system/posix/impersonatorPosix.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/misc/id.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/posix/authTokenHelperPosix.h"

namespace Brask::System {

namespace {

// The identity calls change the calling thread only: the others keep the superuser's rights.
int SetThreadEffectiveUid(uid_t uid) { return Id_SetThreadUids(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)); }

enum class Step { kGid, kGroups, kUid };

// The identity a switch started from, so that a switch that fails half-way can be taken back.
class IdentitySwitch {
public:
   explicit IdentitySwitch(const struct passwd &target) : _target(target), _uid(geteuid()), _gid(getegid()) {
      int count = getgroups(0, nullptr);
      if (count > 0) {
         _groups.resize(static_cast<size_t>(count));
         count = getgroups(count, _groups.data());
      }
      _groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
   }

   // Runs the steps in order; when one fails, those already done are undone, latest first, and
   // the failure is thrown.
   void Run(std::initializer_list<Step> steps) {
      std::vector<Step> done;
      for (Step step : steps) {
         if (!Apply(step)) {
            int error = errno;
            for (auto it = done.rbegin(); it != done.rend(); ++it) {
               Undo(*it);
            }
            throw SystemException(error);
         }
         done.push_back(step);
      }
      setenv("USER", _target.pw_name, 1);
      setenv("HOME", _target.pw_dir, 1);
      setenv("SHELL", _target.pw_shell, 1);
   }

private:
   bool Apply(Step step) {
      switch (step) {
      case Step::kGid:
         return Id_SetGid(_target.pw_gid) == 0;
      case Step::kGroups:
         return initgroups(_target.pw_name, _target.pw_gid) == 0;
      case Step::kUid:
         return SetThreadEffectiveUid(_target.pw_uid) == 0;
      }
      return false;
   }

   void Undo(Step step) {
      switch (step) {
      case Step::kGid:
         Id_SetGid(_gid);
         break;
      case Step::kGroups:
         setgroups(_groups.size(), _groups.data());
         break;
      case Step::kUid:
         SetThreadEffectiveUid(_uid);
         break;
      }
   }

   const struct passwd &_target;
   uid_t _uid;
   gid_t _gid;
   std::vector<gid_t> _groups;
};

}  // namespace

bool ImpersonatorPosix::Impersonate(const std::string &userName, AuthTokenHelper *record) {
   Ref<AuthTokenHelper> held(record);
   if (!held) {
      held = new AuthTokenHelperPosix(userName);
   }
   IdentitySwitch(*held->GetPasswdEntry()).Run({Step::kGid, Step::kGroups, Step::kUid});
   return true;
}

bool ImpersonatorPosix::StopImpersonating() {
   AuthTokenHelperPosix root(static_cast<uid_t>(0));
   // The superuser first: the group steps need its rights.
   IdentitySwitch(*root.GetPasswdEntry()).Run({Step::kUid, Step::kGid, Step::kGroups});
   return true;
}

std::string ImpersonatorPosix::GetCurrentUserName() {
   AuthTokenHelperPosix current(geteuid());
   return current.GetPasswdEntry()->pw_name;
}

}  // namespace Brask::System
