#pragma once

// One method invocation on a served managed object (an activation), where its outcome goes, the
// checks applied to it, the process-wide adapter server that runs it, and the calling thread's
// current activation.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/pektra/requestContext.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class PropertyProvider;

// Receives the outcome of one invocation: exactly one of the two, from whoever completes the call.
class ActivationResponse : public virtual Brask::Object {
public:
   virtual void SetResult(const Any *result) = 0;
   virtual void SetFault(const MethodFault *fault) = 0;

protected:
   ~ActivationResponse() = default;
};

class Activation : public Brask::CommonObject {
public:
   // The request dispatcher's form, with the retained raw request and the clock tolerance.
   Activation(MoRef *moRef, const ManagedMethod *method, const MethodArgs &args, Brask::Session *session,
              RequestContext *context, ActivationResponse *response, const Version *version,
              std::shared_ptr<const std::string> rawRequest, int64_t clockTolerance);
   // Internal calls (property reads, the object browser): no raw request, tolerance 0.
   Activation(MoRef *moRef, const ManagedMethod *method, const MethodArgs &args, Brask::Session *session,
              RequestContext *context, ActivationResponse *response, const Version *version);
   ~Activation() override;

   MoRef *GetMoRef() const { return _moRef.GetPtr(); }
   MoRef *GetObject() const { return _moRef.GetPtr(); }
   // The served object once resolved.
   Brask::Object *GetTarget() const { return _object.GetPtr(); }
   void SetTarget(Brask::Object *object) { _object = object; }
   const ManagedMethod *GetMethod() const { return _method.GetPtr(); }
   void SetMethod(const ManagedMethod *method) { _method = const_cast<ManagedMethod *>(method); }
   const MethodArgs &GetArgs() const { return _args; }
   Brask::Session *GetSession() const { return _session.GetPtr(); }
   RequestContext *GetRequestContext() const { return _context.GetPtr(); }
   ActivationResponse *GetResponse() const { return _response.GetPtr(); }
   void SetResponse(ActivationResponse *response) { _response = response; }
   Any *GetExtra1() const { return _extra1.GetPtr(); }
   void SetExtra1(Any *value) { _extra1 = value; }
   Brask::Object *GetExtra2() const { return _extra2.GetPtr(); }
   void SetExtra2(Brask::Object *value) { _extra2 = value; }
   const Version *GetVersion() const { return _version; }
   const std::string &GetRawRequest() const { return *_rawRequest; }
   int64_t GetClockTolerance() const { return _clockTolerance; }

   // Five bytes that the record stores for its users and never reads itself.
   uint8_t GetFlag(size_t index) const { return _flags.at(index); }
   void SetFlag(size_t index, uint8_t value) { _flags.at(index) = value; }

   // The users' names for the flags. The first: the called code answers through the response
   // itself, later, so the dispatch sends no return value.
   bool IsDeferred() const { return _flags[0] != 0; }
   void SetDeferred(bool deferred) { _flags[0] = deferred; }
   // The third, which internal property reads copy from the current activation.
   uint8_t GetFlags() const { return _flags[2]; }
   void SetFlags(uint8_t flags) { _flags[2] = flags; }
   // The fourth: which internal property read built the activation (0 none).
   uint8_t GetMode() const { return _flags[3]; }
   void SetMode(uint8_t mode) { _flags[3] = mode; }
   // The fifth and the second object slot: the caller on whose behalf an internal read runs,
   // when another than the session's user.
   bool IsCallerGiven() const { return _flags[4] != 0; }
   Brask::Object *GetCaller() const { return _extra2.GetPtr(); }
   void SetCaller(Brask::Object *caller) {
      _extra2 = caller;
      _flags[4] = 1;
   }

private:
   Brask::Ref<MoRef> _moRef;
   Brask::Ref<Brask::Object> _object;
   Brask::Ref<ManagedMethod> _method;
   MethodArgs _args;
   Brask::Ref<Brask::Session> _session;
   Brask::Ref<RequestContext> _context;
   Brask::Ref<ActivationResponse> _response;
   Brask::Ref<Any> _extra1;
   Brask::Ref<Brask::Object> _extra2;
   const Version *_version;
   std::shared_ptr<const std::string> _rawRequest;
   int64_t _clockTolerance;
   std::array<uint8_t, 5> _flags{};
};

// A check applied to an activation before it runs; refuses by throwing a fault exception.
class ActivationValidator : public virtual Brask::Object {
public:
   virtual void Validate(Activation *activation) = 0;

protected:
   ~ActivationValidator() = default;
};

// Receives activations, checks them, finds their served objects and runs them.
class AdapterServer : public virtual Brask::Object {
public:
   // A task method called by its name without "_Task": the call completes before this returns.
   virtual void InvokeSync(Activation *activation) = 0;
   virtual void Dispatch(Activation *activation) = 0;
   // False when a check refused the call; the refusal's fault went to the activation's response.
   virtual bool ValidateActivation(Activation *activation) = 0;
   // Runs a validated activation.
   virtual void RunActivation(Activation *activation) = 0;
   // The served object that the reference names; Brask::NotFoundException when none is served.
   virtual void LookupObject(const MoRef *ref, Brask::Ref<PropertyProvider> &out) = 0;
   virtual void RegisterObject(ManagedObject *object) = 0;
   virtual void UnregisterObject(ManagedObject *object) = 0;
   // The value as the caller may see it (out holds what to return).
   virtual void FilterResult(Activation *activation, Any *value, Brask::Ref<Any> &out) = 0;

   // The reference forms that the property side uses.
   bool ValidateActivation(Activation &activation) { return ValidateActivation(&activation); }
   void FilterResult(Activation &activation, Any *value, Brask::Ref<Any> &out) {
      FilterResult(&activation, value, out);
   }

protected:
   ~AdapterServer() = default;
};

// The calling thread's current activation, or null (no new reference).
Activation *GetCurrentActivation();
// The thread slot holds one reference; the activation already current changes nothing.
void SetCurrentActivation(Activation *activation);

// Installs an activation as the thread's current one for a block and puts restore back at its end
// (null restore: no current activation afterwards). The caller passes as restore the activation
// that was current, whose reference then stays with the scope.
class ActivationScope {
public:
   ActivationScope(Activation *activation, Activation *restore);
   ~ActivationScope();
   ActivationScope(const ActivationScope &) = delete;
   ActivationScope &operator=(const ActivationScope &) = delete;

private:
   Activation *_restore;
};

// The process-wide adapter server, or null before one is installed (no new reference). It must
// not be replaced while calls are running.
AdapterServer *GetAdapterServer();
void SetAdapterServer(AdapterServer *server);

// "session[" + the session's identifier + "]" + a new UUID: the key of an object made within it.
std::string FormatSession(Brask::Session *session);

}  // namespace Pektra
