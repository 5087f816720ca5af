#pragma once

// Least form of one method invocation on a served object and of the calling thread's current
// invocation, until the request dispatcher brings the full one: what the property provider copies
// into the activations it builds to check a caller's access to a property.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/pektra/activationResponse.h"
#include "tamsk/lib/pektra/requestContext.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class Activation : public Brask::ObjectImpl {
public:
   Activation(MoRef *object, const ManagedMethod *method, MethodArgs args, RequestContext *context,
              RequestContext *sessionContext, ActivationResponse *response, const Version *version)
      : _object(object), _method(method), _args(std::move(args)), _context(context),
        _sessionContext(sessionContext), _response(response), _version(version) {}

   MoRef *GetObject() const { return _object.GetPtr(); }
   const ManagedMethod *GetMethod() const { return _method; }
   void SetMethod(const ManagedMethod *method) { _method = method; }
   const MethodArgs &GetArgs() const { return _args; }
   RequestContext *GetRequestContext() const { return _context.GetPtr(); }
   RequestContext *GetSessionContext() const { return _sessionContext.GetPtr(); }
   ActivationResponse *GetResponse() const { return _response.GetPtr(); }
   const Version *GetVersion() const { return _version; }

   uint8_t GetFlags() const { return _flags; }
   void SetFlags(uint8_t flags) { _flags = flags; }
   // The caller on whose behalf the call runs, when another than the session's user.
   Brask::Object *GetCaller() const { return _caller.GetPtr(); }
   bool IsCallerGiven() const { return _callerGiven; }
   void SetCaller(Brask::Object *caller) {
      _caller = caller;
      _callerGiven = true;
   }
   uint8_t GetMode() const { return _mode; }
   void SetMode(uint8_t mode) { _mode = mode; }
   bool IsDeferred() const { return _deferred; }
   void SetDeferred(bool deferred) { _deferred = deferred; }
   // The caller's session, null outside one; the full activation takes it at construction.
   Brask::Session *GetSession() const { return _session.GetPtr(); }
   void SetSession(Brask::Session *session) { _session = session; }

private:
   Brask::Ref<MoRef> _object;
   const ManagedMethod *_method;
   MethodArgs _args;
   Brask::Ref<RequestContext> _context;
   Brask::Ref<RequestContext> _sessionContext;
   Brask::Ref<ActivationResponse> _response;
   const Version *_version;
   uint8_t _flags = 0;
   Brask::Ref<Brask::Object> _caller;
   bool _callerGiven = false;
   uint8_t _mode = 0;
   bool _deferred = false;
   Brask::Ref<Brask::Session> _session;
};

// The identifier of an object created within a session: "session[<key>]" and a new UUID text.
std::string FormatSession(Brask::Session *session);

// The calling thread's current activation, or null outside request processing (no new reference).
Activation *GetCurrentActivation();
void SetCurrentActivation(Activation *activation);

// Installs an activation as the thread's current one for a scope.
class ActivationScope {
public:
   explicit ActivationScope(Activation *activation) : _previous(GetCurrentActivation()) {
      SetCurrentActivation(activation);
   }
   ~ActivationScope() { SetCurrentActivation(_previous); }
   ActivationScope(const ActivationScope &) = delete;
   ActivationScope &operator=(const ActivationScope &) = delete;

private:
   Activation *_previous;
};

}  // namespace Pektra
