#include "tamsk/lib/brask/system/posix/pamAuthenticatePosix.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/misc/posix.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {

namespace {

using PamStart = int (*)(const char *, const char *, const struct pam_conv *, pam_handle_t **);
using PamEnd = int (*)(pam_handle_t *, int);
using PamCall = int (*)(pam_handle_t *, int);

struct PamLibrary {
   void *handle = nullptr;
   PamStart start = nullptr;
   PamEnd end = nullptr;
   PamCall authenticate = nullptr;
   PamCall setcred = nullptr;
   PamCall acctMgmt = nullptr;
};

// Everything below is touched only with the login lock held.
PamLibrary g_pam;
const char *g_userName = nullptr;
const char *g_password = nullptr;
const struct pam_conv g_conversation = {&PamDetail::Conversation, nullptr};

std::atomic<LockableObject *> g_loginLock{nullptr};

LockableObject &LoginLock() {
   LockableObject *lock = g_loginLock.load(std::memory_order_acquire);
   if (lock != nullptr) {
      return *lock;
   }
   Ref<LockableObject> made;
   GetSystemFactory()->CreateMutex(&made);
   LockableObject *expected = nullptr;
   if (g_loginLock.compare_exchange_strong(expected, made.GetPtr(), std::memory_order_acq_rel)) {
      return *made.Detach();  // kept for the life of the process
   }
   return *expected;  // another thread won; ours is released
}

template <class... A>
void Log(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(Service::GetDefaultLogger(), level, format, args...);
}

std::string LoaderError() {
   const char *text = dlerror();
   return text != nullptr ? text : "";
}

// Opens the library once all five functions are there; a failed attempt is retried next time.
bool OpenLibrary() {
   if (g_pam.handle != nullptr) {
      return true;
   }
   void *handle = Posix_Dlopen("libpam.so.0", RTLD_LAZY | RTLD_GLOBAL);
   if (handle == nullptr) {
      Log(Service::kLogError, "System PAM libraries are unusable: %1", LoaderError());
      return false;
   }
   PamLibrary pam;
   const char *const names[] = {"pam_start", "pam_end", "pam_authenticate", "pam_setcred", "pam_acct_mgmt"};
   void **slots[] = {reinterpret_cast<void **>(&pam.start), reinterpret_cast<void **>(&pam.end),
                     reinterpret_cast<void **>(&pam.authenticate), reinterpret_cast<void **>(&pam.setcred),
                     reinterpret_cast<void **>(&pam.acctMgmt)};
   for (size_t i = 0; i < 5; ++i) {
      dlerror();
      *slots[i] = dlsym(handle, names[i]);
      if (*slots[i] == nullptr) {
         Log(Service::kLogError, "PAM library does not contain required function: %1", LoaderError());
         dlclose(handle);
         return false;
      }
   }
   pam.handle = handle;
   g_pam = pam;
   Log(Service::kLogInfo, "PAM symbols loaded.");
   return true;
}

std::string PamServiceName() {
   std::string name = "velmor-authd";
   Service::App *app = Service::GetApp();
   Ref<Service::Config::View> root;
   if (app != nullptr && app->GetConfig() != nullptr && app->GetConfig()->GetRootView(root)) {
      root->GetString("brask/pamServiceName", name);
   }
   return name;
}

int Check(const std::string &service, const std::string &userName, const std::string &password,
          Ref<AuthTokenHelper> *out) {
   if (!OpenLibrary()) {
      return kPamRefused;
   }
   PamDetail::SetCredentials(userName.c_str(), password.c_str());
   pam_handle_t *handle = nullptr;
   int result = g_pam.start(service.c_str(), userName.c_str(), &g_conversation, &handle);
   if (result != PAM_SUCCESS) {
      g_pam.end(handle, result);
      return kPamRefused;
   }
   result = g_pam.authenticate(handle, 0);
   if (result != PAM_SUCCESS) {
      g_pam.end(handle, result);
      return kPamRefused;
   }
   result = g_pam.acctMgmt(handle, 0);
   if (result != PAM_SUCCESS) {
      g_pam.end(handle, result);
      return result == PAM_NEW_AUTHTOK_REQD ? kPamNewPasswordRequired : kPamRefused;
   }
   result = g_pam.setcred(handle, PAM_ESTABLISH_CRED);
   if (result != PAM_SUCCESS) {
      g_pam.end(handle, result);
      return kPamRefused;
   }
   g_pam.end(handle, PAM_SUCCESS);
   CreateAuthToken(userName, out);
   return *out ? kPamAuthenticated : kPamRefused;
}

}  // namespace

namespace PamDetail {

void SetCredentials(const char *userName, const char *password) {
   g_userName = userName;
   g_password = password;
}

int Conversation(int count, const struct pam_message **messages, struct pam_response **responses, void *) {
   if (count < 0) {
      return PAM_CONV_ERR;
   }
   auto *answers =
      static_cast<struct pam_response *>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof **responses));
   if (answers == nullptr) {
      return PAM_CONV_ERR;
   }
   for (int i = 0; i < count; ++i) {
      const char *text = nullptr;
      switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
         text = g_password;
         break;
      case PAM_PROMPT_ECHO_ON:
         text = g_userName;
         break;
      case PAM_TEXT_INFO:
         break;
      default:
         for (int j = 0; j < i; ++j) {
            std::free(answers[j].resp);
         }
         std::free(answers);
         return PAM_CONV_ERR;
      }
      answers[i].resp = text != nullptr ? strdup(text) : nullptr;
      answers[i].resp_retcode = 0;
   }
   *responses = answers;
   return PAM_SUCCESS;
}

int Authenticate(const std::string &service, const std::string &userName, const std::string &password,
                 Ref<AuthTokenHelper> *out) {
   LockableObject &lock = LoginLock();
   LockHolder<LockableObject> hold(lock);
   int result = Check(service, userName, password, out);
   // The caller's strings may go away once the login is over.
   SetCredentials(nullptr, nullptr);
   return result;
}

}  // namespace PamDetail

int PamAuthenticate(const std::string &userName, const std::string &password, Ref<AuthTokenHelper> *out) {
   return PamDetail::Authenticate(PamServiceName(), userName, password, out);
}

}  // namespace Brask::System
