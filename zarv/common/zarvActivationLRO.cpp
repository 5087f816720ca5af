/*
 * Carries out one management call and delivers its outcome. InvokeActivation finds the target
 * object, checks its type and runs the property read or method. A normal return goes to
 * FinishActivation, unless the call is tracked asynchronously, while an exception goes to
 * HandleException, which turns it into a fault for HandleFault. _resultSent and _hasTask then
 * decide whether the outcome goes to the response or only into the statistics. The member
 * _activation is read and cleared under _lock, and the call itself runs without that lock.
 */
#include "zarv/common/zarvActivationLRO.h"

#include <thread>

#include "lib/misc/verify.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPektra.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(ZarvCommon::GetModuleLogger("Pektra"), level, format, args...);
}

// Callers dereference the returned Ref inside the call to HandleFault; the temporary lives until
// that call returns, so the fault stays valid for its duration.
Ref<Pektra::MethodFault> SystemError(const std::string &reason) {
   Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   return fault;
}

// Does nothing unless the setting is on. The handlers call it after HandleFault, so the fault is
// recorded before the process stops.
void CrashRule() {
   if (ZarvConfig::GetBool(false, "debug.crashOnError")) {
      PANIC();
   }
}

Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> gMeterFactory;

}  // namespace

// The base class takes these values in a different order, with the activation text first and the
// name third.
ZarvActivationLRO::ZarvActivationLRO(const std::string &name, const std::string &activationText,
                                     const std::string &description, const std::string &opId, LroQueueKind queueKind,
                                     Pektra::Activation *activation, bool resultSent, bool task)
    : ZarvLRO(activationText, task, name, description, opId, queueKind, task ? 0 : 2, false, activation),
      _activationText(activationText),
      _resultSent(resultSent),
      _hasTask(task) {}

// Builds the path under which the later counters are filed: the statistics name, "Task" if there
// is one, then Actv='...' with the description. Nothing is popped here.
void ZarvActivationLRO::PushStatsScope() {
   _stats.PushName(GetStatsName());
   if (_hasTask) {
      _stats.PushName("Task");
   }
   _stats.PushName("Actv='" + GetDescription() + "'");
}

std::string ZarvActivationLRO::GetDescription() {
   return !_activationText.empty() ? _activationText : ZarvLRO::GetDescription();
}

// Runs the call at most once per invocation and reports every exception from it through
// HandleException. The local reference self keeps this object alive until the end, even if the
// called method leads others to drop theirs.
void ZarvActivationLRO::InvokeActivation() {
   Ref<Pektra::Activation> activation;
   {
      // Copies the reference under the lock, so the activation stays alive for this call even if
      // the member is cleared meanwhile.
      ZarvMutexHold hold(_lock.GetPtr());
      activation = _activation;
   }
   if (!activation) {
      return;
   }
   Ref<Pektra::ActivationResponse> response(activation->GetResponse());
   Pektra::MoRef *target = activation->GetMoRef();
   const Pektra::ManagedMethod *method = activation->GetMethod();

   Ref<Pektra::ManagedObject> object;
   // The object may have gone since the call was queued; the caller then gets a fault that names
   // the target.
   if (!ZarvPektra::FindMo(target, object)) {
      Ref<Pektra::Fault::ManagedObjectNotFound> fault(new Pektra::Fault::ManagedObjectNotFound());
      fault->obj = target;
      HandleFault(activation.GetPtr(), *fault, nullptr);
      return;
   }
   const Pektra::ManagedObjectType *declaring = method->GetDeclaringType();
   // Invoke must not be handed an object of an unrelated type, so this check comes before the
   // dispatch.
   if (!object->GetManagedType()->IsA(declaring)) {
      Ref<Pektra::Fault::InvalidType> fault(new Pektra::Fault::InvalidType());
      fault->argument = declaring->GetWsdlName();
      HandleFault(activation.GetPtr(), *fault, nullptr);
      return;
   }

   // The agent serves no objects that forward their calls to another service, so every call runs
   // here: a property read through the provider, anything else through the type's dispatcher.
   Ref<ZarvActivationLRO> self(this);
   auto *provider = dynamic_cast<Pektra::PropertyProvider *>(object.GetPtr());
   const Pektra::ManagedProperty *property = method->GetProperty();
   // Used on both ways out. With asynchronous tracking the member is kept, because the call has
   // not finished when the method returns.
   auto clear = [this] {
      Pektra::SetCurrentActivation(nullptr);
      if (!_asyncTracking) {
         ZarvMutexHold hold(_lock.GetPtr());
         _activation = nullptr;
      }
   };
   Ref<Pektra::Any> result;
   try {
      {
         ZarvMutexHold hold(_lock.GetPtr());
         // Checked again, since the member may have been cleared after the copy was taken.
         if (_activation) {
            Pektra::SetCurrentActivation(_activation.GetPtr());
         }
      }
      activation->SetTarget(object.GetPtr());
      // Needs both: a method that stands for a property, and an object that can serve properties.
      // Otherwise the method is invoked.
      if (property != nullptr && provider != nullptr) {
         provider->_FetchProperty(property, result);
      } else {
         method->Invoke(object.GetPtr(), const_cast<Pektra::MethodArgs &>(activation->GetArgs()), result);
      }
      if (!_asyncTracking) {
         FinishActivation(response.GetPtr(), result.GetPtr());
      }
   } catch (...) {
      // Saved before clear runs, and passed on so that HandleException can sort it by type. An
      // exception from FinishActivation arrives here as well.
      std::exception_ptr error = std::current_exception();
      clear();
      HandleException(activation.GetPtr(), error);
      return;
   }
   clear();
}

void ZarvActivationLRO::FinishActivation(Pektra::ActivationResponse *response, Pektra::Any *result) {
   if (!_resultSent) {
      if (response != nullptr) {
         response->SetResult(result);
      }
      // The value went out through the response, so this object records its end without one.
      SetResult(nullptr);
      return;
   }
   if (_hasTask) {
      int64_t now = Brask::System::GetClock().MonotonicMicros();
      // Counted from queueing, so the wait is included, and cut to whole milliseconds: 1500
      // microseconds become 1.
      int64_t elapsed = (now - static_cast<int64_t>(GetQueueTime())) / 1000;
      _stats.AddCounter("TotalTime", elapsed, gMeterFactory);
   }
}

void ZarvActivationLRO::HandleFault(Pektra::Activation *activation, const Pektra::MethodFault &fault,
                                    const Brask::System::Backtrace *backtrace) {
   // With both flags set the caller already has an answer, so the fault is only counted; otherwise
   // the response carries it, if there is one.
   if (_resultSent && _hasTask) {
      _stats.AddCounter("Errors", 1);
   } else if (activation != nullptr && activation->GetResponse() != nullptr) {
      activation->GetResponse()->SetFault(&fault);
   }
   // Done in either case, so that this object ends as failed too.
   SetFault(fault, backtrace);
}

// Rethrows to select by type, so the handlers must stay ordered from special to general:
// MethodNotFound before MethodFault, both before Exception. Method faults, type mismatches and
// framework exceptions become faults without a log line here; the unexpected kinds are logged and
// end in CrashRule.
void ZarvActivationLRO::HandleException(Pektra::Activation *activation, std::exception_ptr error) {
   try {
      std::rethrow_exception(error);
   } catch (const Pektra::Fault::MethodNotFound::Exception &e) {
      // A call of a method the object does not have is unexpected here, but the caller gets one
      // answer, and the one that says what went wrong.
      Say(kLogError, "Unhandled Exception: %1", &e);
      if (e.GetFault() != nullptr) {
         HandleFault(activation, *e.GetFault(), e.GetBacktrace());
      } else {
         HandleFault(activation, *SystemError(e.GetMessage()), e.GetBacktrace());
      }
      CrashRule();
   } catch (const Pektra::MethodFault::Exception &e) {
      // An exception may come without its fault object; its message then becomes a SystemError.
      if (e.GetFault() != nullptr) {
         HandleFault(activation, *e.GetFault(), e.GetBacktrace());
      } else {
         HandleFault(activation, *SystemError(e.GetMessage()), e.GetBacktrace());
      }
   } catch (const Brask::TypeMismatchException &e) {
      Ref<Pektra::Fault::InvalidType> fault(new Pektra::Fault::InvalidType());
      fault->argument = e.GetMessage();
      HandleFault(activation, *fault, e.GetBacktrace());
   } catch (const Brask::Exception &e) {
      HandleFault(activation, *SystemError(e.GetMessage()), e.GetBacktrace());
   } catch (const VmRootError &e) {
      HandleFault(activation, *SystemError(e.Describe()), nullptr);
      // Called after the fault has been set, so the caller's answer does not depend on what this
      // handler does.
      ZarvCommon::HandleRootError(e, std::this_thread::get_id());
   } catch (const Brask::Throwable &e) {
      Say(kLogError, "Unhandled Exception: %1", e.GetMessage());
      HandleFault(activation, *SystemError(e.GetMessage()), e.GetBacktrace());
      CrashRule();
   } catch (const std::exception &e) {
      Say(kLogError, "Unhandled exception: %1", e.what());
      HandleFault(activation, *SystemError(e.what()), nullptr);
      CrashRule();
   } catch (...) {
      // Nothing can be read from an exception of unknown type, so a fixed text stands in for the
      // message.
      Say(kLogError, "Unhandled exception: %1", "unknown exception");
      HandleFault(activation, *SystemError("unknown exception"), nullptr);
      CrashRule();
   }
}
