#include "zarv/vask/ravik/core/ravikClientAdapter.h"

#include <exception>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"

using Brask::Ref;
using namespace Brask::Service;

namespace {

std::string TargetText(const Pektra::MoRef *moRef) { return moRef != nullptr ? moRef->ToString() : "(null)"; }

// The message alone (a fault's ends in a newline): the exception's record with its backtrace
// would fill the log for what is, more often than not, an answer the caller expects.
std::string MessageOf(const Brask::Exception &e) {
   std::string text = e.GetMessage();
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

// Rethrows what the call threw: an API fault as it is, any other framework failure as
// HostCommunication; both logged. An API fault is the host's answer, which its caller judges
// and reports (a power-off refused for a VM that went off just before is no failure); only a
// broken link is the adapter's error.
[[noreturn]] void Convert(const Pektra::ManagedMethod *method, const Pektra::MoRef *moRef) {
   Logger *logger = GetDefaultLogger();
   try {
      throw;
   } catch (const Pektra::MethodFault::Exception &e) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Got error invoking %1 on %2: %3", method->GetName(), TargetText(moRef),
             MessageOf(e));
      }
      throw;
   } catch (const Brask::Exception &e) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Got error invoking %1 on %2: %3. Converting to HostCommunication fault",
             method->GetName(), TargetText(moRef), MessageOf(e));
      }
      Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
      fault->ThrowFault();
   }
}

}  // namespace

void RavikClientAdapter::InvokeMethod(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                      Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                      Ref<Pektra::Any> &result) {
   try {
      _inner->InvokeMethod(moRef, method, args, context, result);
   } catch (const Brask::Exception &) {
      Convert(method, moRef);
   }
}

void RavikClientAdapter::InvokeMethodAsync(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                           Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                           Ref<Pektra::Any> &result) {
   try {
      _inner->InvokeMethodAsync(moRef, method, args, context, result);
   } catch (const Brask::Exception &) {
      Convert(method, moRef);
   }
}

void RavikClientAdapter::InvokeMethodWithCallback(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                                  Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                                  const Pektra::InvocationCallback &callback,
                                                  Ref<Brask::System::ScheduledItem> &pending) {
   _inner->InvokeMethodWithCallback(moRef, method, args, context, callback, pending);
}

void RavikClientAdapter::InvokeMethodAsyncWithCallback(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                                       Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                                       const Pektra::InvocationCallback &callback,
                                                       Ref<Brask::System::ScheduledItem> &pending) {
   _inner->InvokeMethodAsyncWithCallback(moRef, method, args, context, callback, pending);
}
