#pragma once

// The agent's wrapper around the stub adapter through which it calls the local host-management
// service. Every call goes to the wrapped adapter. A blocking call's failure that is not a fault of
// the host's API (a dropped connection, a time-out, a broken reply) reaches the agent's code as the
// fault HostCommunication, so that its callers need to know only faults; the callback forms hand
// their callbacks the error unchanged, since the update loop tells a broken connection from a
// fault by it. It reports an empty server identifier, so that the references it makes name the
// local service.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/soapStubAdapter.h"

class RavikClientAdapter : public virtual Pektra::StubAdapter, public Brask::ObjectImpl {
public:
   explicit RavikClientAdapter(Pektra::SoapStubAdapter *inner) : _inner(inner) {}

   void InvokeMethod(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method, Pektra::MethodArgs &args,
                     Pektra::RequestContext *context, Brask::Ref<Pektra::Any> &result) override;
   void InvokeMethodAsync(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method, Pektra::MethodArgs &args,
                          Pektra::RequestContext *context, Brask::Ref<Pektra::Any> &result) override;
   void InvokeMethodWithCallback(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method, Pektra::MethodArgs &args,
                                 Pektra::RequestContext *context, const Pektra::InvocationCallback &callback,
                                 Brask::Ref<Brask::System::ScheduledItem> &pending) override;
   void InvokeMethodAsyncWithCallback(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                      Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                      const Pektra::InvocationCallback &callback,
                                      Brask::Ref<Brask::System::ScheduledItem> &pending) override;
   std::string GetServerGuid() const override { return std::string(); }

   // Drops the wrapped adapter's connections; calls in flight fail.
   void Reset() { _inner->Reset(); }
   Pektra::SoapStubAdapter *GetInner() const { return _inner.GetPtr(); }

private:
   Brask::Ref<Pektra::SoapStubAdapter> _inner;
};
