#include "zarv/vask/ravik/ravikAdapterServer.h"

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTrace.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikService.h"
#include "zarv/common/workItems.h"

using Brask::Ref;
using namespace Brask::Service;

namespace {

const char kTaskUser[] = "Username";

template <typename... Args>
void LogDefault(int level, const char *format, const Args &...args) {
   Brask::Service::LogIfEnabled(GetDefaultLogger(), level, format, args...);
}

// Puts the thread's operation id back when the call's packaging ends, however it ends.
class OpIdScope {
public:
   explicit OpIdScope(const std::string &opId) : _previous(SetLogContext("opID", opId)) {}
   ~OpIdScope() { SetLogContext("opID", _previous); }
   OpIdScope(const OpIdScope &) = delete;
   OpIdScope &operator=(const OpIdScope &) = delete;

private:
   std::string _previous;
};

std::string IncomingOpId(Pektra::Activation *activation) {
   Ref<Pektra::Any> value;
   if (Pektra::RequestContext *context = activation->GetRequestContext()) {
      context->GetValue("operationID", value);
   }
   auto *text = dynamic_cast<Pektra::Primitive<std::string> *>(value.GetPtr());
   return text != nullptr ? text->GetValue() : std::string();
}

}  // namespace

RavikAdapterServer::RavikAdapterServer() = default;

RavikAdapterServer::~RavikAdapterServer() = default;

void RavikAdapterServer::InvokeSync(Pektra::Activation *) {
   Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
   fault->ThrowFault();
}

void RavikAdapterServer::Dispatch(Pektra::Activation *activation) {
   ZarvPektra::LogInvocation(activation);
   if (!ValidateActivation(activation)) {
      return;
   }
   RunActivation(activation);
}

bool RavikAdapterServer::ValidateActivation(Pektra::Activation *activation) {
   for (const Ref<Pektra::ActivationValidator> &validator : _validators) {
      try {
         validator->Validate(activation);
      } catch (const Pektra::MethodFault::Exception &e) {
         if (Pektra::ActivationResponse *response = activation->GetResponse()) {
            response->SetFault(e.GetFault());
         }
         return false;
      }
   }
   return true;
}

void RavikAdapterServer::RunActivation(Pektra::Activation *activation) {
   Ref<ZarvPektra::ActivationResponder> responder(new ZarvPektra::ActivationResponder(
      activation, activation->GetResponse(), nullptr, Brask::System::GetClock().MonotonicMicros(), true));
   ZarvPektra::StartActivationSpan(responder.GetPtr());
   activation->SetResponse(responder.GetPtr());
   const Pektra::ManagedObjectType *collector = Pektra::GetManagedType<Pektra::Core::PropertyCollector>();
   auto *target = dynamic_cast<const Pektra::ManagedObjectType *>(activation->GetMoRef()->GetObjectType());
   if (target == nullptr || !target->IsA(collector)) {
      RunAsOperation(activation, responder.GetPtr());
      return;
   }
   LogDefault(kLogTrivia, "Dispatching the request (synchronous = %1).", false);
   RunOnThisThread(activation, responder.GetPtr());
}

void RavikAdapterServer::RunOnThisThread(Pektra::Activation *activation, Pektra::ActivationResponse *responder) {
   Ref<Pektra::ManagedObject> object;
   if (!ZarvPektra::FindMo(activation->GetMoRef(), object)) {
      Ref<Pektra::Fault::ManagedObjectNotFound> fault(new Pektra::Fault::ManagedObjectNotFound());
      fault->obj = activation->GetMoRef();
      responder->SetFault(fault.GetPtr());
      return;
   }
   try {
      Ref<Pektra::Any> result;
      activation->SetTarget(object.GetPtr());
      {
         Pektra::ActivationScope scope(activation, nullptr);
         activation->GetMethod()->Invoke(object.GetPtr(), const_cast<Pektra::MethodArgs &>(activation->GetArgs()),
                                         result);
      }
      if (!activation->IsDeferred()) {
         responder->SetResult(result.GetPtr());
      }
   } catch (const Pektra::MethodFault::Exception &e) {
      responder->SetFault(e.GetFault());
   } catch (const Brask::TypeMismatchException &e) {
      Ref<Pektra::Fault::InvalidType> fault(new Pektra::Fault::InvalidType());
      fault->argument = std::string(e.what());
      responder->SetFault(fault.GetPtr());
   } catch (const Brask::Exception &e) {
      LogDefault(kLogError, "Unexpected Exception: %1", &e);
      Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
      fault->reason = std::string(e.what());
      responder->SetFault(fault.GetPtr());
   } catch (...) {
      LogDefault(kLogError, "Unknown exception!");
      Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
      fault->reason = std::string("internal error");
      responder->SetFault(fault.GetPtr());
   }
}

void RavikAdapterServer::RunAsOperation(Pektra::Activation *activation, Pektra::ActivationResponse *responder) {
   const Pektra::ManagedMethod *method = activation->GetMethod();
   const std::string typeName = activation->GetMoRef()->GetObjectType()->GetName();
   const std::string tableKey = typeName + "::" + method->GetName();
   if (!RavikInvtHost::IsConnected()) {
      auto allowed = DisconnectedCalls().find(tableKey);
      if (allowed == DisconnectedCalls().end() || !allowed->second) {
         Ref<Pektra::Fault::HostNotReachable> fault(new Pektra::Fault::HostNotReachable());
         responder->SetFault(fault.GetPtr());
         return;
      }
   }
   const std::string callName = typeName + "." + method->GetName();
   uint32_t queueKind = static_cast<uint32_t>(LroQueueKind::ShortRunning);
   Vask::GetMethodSetting(tableKey, queueKind);
   if (queueKind > static_cast<uint32_t>(LroQueueKind::LongRunning)) {
      queueKind = static_cast<uint32_t>(LroQueueKind::ShortRunning);
   }
   const bool task = method->IsTask();

   std::string opId = IncomingOpId(activation);
   opId = !opId.empty() ? opId + "-" + Vask::NewOpIdSuffix(8) : Vask::NewOpIdSuffix(32);
   OpIdScope opIdScope(opId);

   Ref<RavikActivationLRO> lro;
   {
      Pektra::ActivationScope scope(activation, Pektra::GetCurrentActivation());
      lro = new RavikActivationLRO("", method->GetQualifiedName(), callName, opId, static_cast<LroQueueKind>(queueKind),
                                   activation, task, task);
   }
   // Refused logins are summed up: the login's own lines go with them.
   static const Pektra::ManagedMethod *const login = Pektra::GetManagedType<Vask::RavikService>()->FindMethod("login");
   if (method == login) {
      if (Ref<RavikServiceImpl> service = RavikServiceImpl::Get()) {
         lro->SetSummedLines(service->GetLoginLines());
      }
   }
   Ref<Tamsk::TaskReasonUser> reason(new Tamsk::TaskReasonUser());
   reason->userName = TaskUserName(activation);
   lro->SetReason(reason.GetPtr());
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   if (task) {
      responder->SetResult(lro->GetTaskMoRef());
   }
}

void RavikAdapterServer::LookupObject(const Pektra::MoRef *ref, Ref<Pektra::PropertyProvider> &out) {
   Ref<Pektra::ManagedObject> object;
   if (!ZarvPektra::FindMo(ref, object)) {
      throw Brask::NotFoundException("Object not found");
   }
   auto *provider = dynamic_cast<Pektra::PropertyProvider *>(object.GetPtr());
   if (provider == nullptr) {
      throw Brask::TypeMismatchException();
   }
   out = provider;
}

void RavikAdapterServer::RegisterObject(Pektra::ManagedObject *object) { ZarvPektra::RegisterMo(object); }

void RavikAdapterServer::UnregisterObject(Pektra::ManagedObject *object) { ZarvPektra::UnregisterMo(object); }

void RavikAdapterServer::FilterResult(Pektra::Activation *activation, Pektra::Any *value, Ref<Pektra::Any> &out) {
   Ref<Pektra::Any> current(value);
   for (const Ref<RavikResultFilter> &filter : _filters) {
      Ref<Pektra::Any> next;
      filter->Filter(activation, current.GetPtr(), next);
      current = next;
   }
   out = current;
}

void RavikAdapterServer::AddValidator(Pektra::ActivationValidator *validator) { _validators.emplace_back(validator); }

void RavikAdapterServer::AddResultFilter(RavikResultFilter *filter) { _filters.emplace_back(filter); }

const std::map<std::string, bool> &RavikAdapterServer::DisconnectedCalls() {
   static const std::map<std::string, bool> calls = {
      {Pektra::GetManagedType<Vask::RavikService>()->GetName() + "::login", true},
   };
   return calls;
}

std::string RavikAdapterServer::TaskUserName(Pektra::Activation *activation) {
   if (Brask::Session *session = activation->GetSession()) {
      Ref<Brask::SessionAuthData> auth;
      session->GetAuthData(auth);
      if (auth && !auth->GetUserName().empty()) {
         return auth->GetUserName();
      }
   }
   return kTaskUser;
}
