/*
 * Holds the data of one method call and two reference-counted slots: the current activation of
 * each thread and the adapter server of the process. SetCurrentActivation and ActivationScope both
 * change the thread's slot and account for its reference, the scope installing its restore value
 * when it ends.
 */
#include "tamsk/lib/public/pektra/activation.h"

#include <atomic>

#include "tamsk/lib/brask/main/conversions.h"

#include "tamsk/lib/brask/main/conversions.h"

namespace Pektra {

namespace {

// Each slot holds one reference on what it points to.
thread_local Activation *tCurrentActivation = nullptr;
std::atomic<AdapterServer *> gAdapterServer{nullptr};

// A missing raw request becomes one shared empty string, so _rawRequest is not null until the
// destructor resets it.
std::shared_ptr<const std::string> EmptyRawRequest() {
   static const auto empty = std::make_shared<const std::string>();
   return empty;
}

}  // namespace

Activation::Activation(MoRef *moRef, const ManagedMethod *method, const MethodArgs &args, Brask::Session *session,
                       RequestContext *context, ActivationResponse *response, const Version *version,
                       std::shared_ptr<const std::string> rawRequest, int64_t clockTolerance)
    : _moRef(moRef),
      _method(const_cast<ManagedMethod *>(method)),
      _args(args),
      _session(session),
      _context(context),
      _response(response),
      _version(version),
      _rawRequest(rawRequest ? std::move(rawRequest) : EmptyRawRequest()),
      _clockTolerance(clockTolerance) {}

Activation::Activation(MoRef *moRef, const ManagedMethod *method, const MethodArgs &args, Brask::Session *session,
                       RequestContext *context, ActivationResponse *response, const Version *version)
    : Activation(moRef, method, args, session, context, response, version, nullptr, 0) {}

Activation::~Activation() {
   // The documented release order: the raw request's share, extra2, extra1, response, context,
   // session, the arguments, method, object and reference.
   _rawRequest.reset();
   _extra2 = nullptr;
   _extra1 = nullptr;
   _response = nullptr;
   _context = nullptr;
   _session = nullptr;
   _args.clear();
   _method = nullptr;
   _object = nullptr;
   _moRef = nullptr;
}

Activation *GetCurrentActivation() { return tCurrentActivation; }

void SetCurrentActivation(Activation *activation) {
   Activation *old = tCurrentActivation;
   if (old == activation) {
      return;
   }
   // The new reference is taken and the slot switched before the old one is released, because the
   // release may destroy the old activation.
   if (activation) {
      activation->IncRef();
   }
   tCurrentActivation = activation;
   if (old) {
      old->DecRef();
   }
}

// The counting relies on restore being null or the activation that is current: the slot's
// reference on it is then set aside, and the destructor puts it back.
ActivationScope::ActivationScope(Activation *activation, Activation *restore) : _restore(restore) {
   Activation *current = tCurrentActivation;
   if (activation != current) {
      // With a restore, the slot's reference on the current one stays for the restore.
      if (!restore && current) {
         current->DecRef();
      }
      if (activation) {
         activation->IncRef();
      }
      tCurrentActivation = activation;
   } else if (restore && activation) {
      // Already current: this extra reference pays for the one the destructor drops, so the slot
      // still owns one afterwards.
      activation->IncRef();
   }
}

ActivationScope::~ActivationScope() {
   // Releases what the slot holds by now, which need not be the activation the constructor
   // installed.
   Activation *current = tCurrentActivation;
   tCurrentActivation = _restore;
   if (current) {
      current->DecRef();
   }
}

AdapterServer *GetAdapterServer() { return gAdapterServer.load(std::memory_order_acquire); }

void SetAdapterServer(AdapterServer *server) {
   // Setting the same server again adds one reference and drops one; adding first keeps it from
   // being destroyed in between.
   if (server) {
      server->IncRef();
   }
   AdapterServer *old = gAdapterServer.exchange(server, std::memory_order_acq_rel);
   if (old) {
      old->DecRef();
   }
}

std::string FormatSession(Brask::Session *session) {
   return "session[" + (session != nullptr ? session->GetKey() : std::string()) + "]" + Brask::GenerateUuid();
}

}  // namespace Pektra
