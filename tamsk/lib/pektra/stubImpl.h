#pragma once

// The base of every generated client stub: the local stand-in of one remote managed object. Each
// generated method packs its arguments and hands one call to the stub's adapter, with the calling
// thread's request context set over the stub's own.

#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/pektra/requestContext.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class Stub : public virtual ManagedObject {
public:
   // The method's blocking form.
   virtual void _Invoke(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) = 0;
   // The method's task form; every generated method goes through it.
   virtual void _InvokeAsync(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) = 0;
   // The two forms without waiting: the callback gets the outcome (see StubAdapter).
   virtual void _InvokeWithCallback(const ManagedMethod *method, MethodArgs &args, const InvocationCallback &callback,
                                    Brask::Ref<Brask::System::ScheduledItem> &pending) = 0;
   virtual void _InvokeAsyncWithCallback(const ManagedMethod *method, MethodArgs &args,
                                         const InvocationCallback &callback,
                                         Brask::Ref<Brask::System::ScheduledItem> &pending) = 0;
   virtual StubAdapter *_GetStubAdapter() = 0;
   virtual RequestContext *_GetRequestContext() = 0;
   virtual void _SetRequestContext(RequestContext *context) = 0;

protected:
   ~Stub() = default;
};

class StubImpl : public virtual Stub, public Brask::ObjectImpl {
public:
   // adapter must not be null.
   StubImpl(MoRef *moRef, StubAdapter *adapter, RequestContext *context);
   ~StubImpl() override;

   MoRef *_GetMoRef() override { return _moRef.load(std::memory_order_acquire); }
   void _Invoke(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) override;
   void _InvokeAsync(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) override;
   void _InvokeWithCallback(const ManagedMethod *method, MethodArgs &args, const InvocationCallback &callback,
                            Brask::Ref<Brask::System::ScheduledItem> &pending) override;
   void _InvokeAsyncWithCallback(const ManagedMethod *method, MethodArgs &args, const InvocationCallback &callback,
                                 Brask::Ref<Brask::System::ScheduledItem> &pending) override;
   StubAdapter *_GetStubAdapter() override { return _adapter.GetPtr(); }
   RequestContext *_GetRequestContext() override;
   void _SetRequestContext(RequestContext *context) override;

   // A call whose result, if the server sends one, is dropped.
   static void InvokeNoResult(Stub *stub, const ManagedMethod *method, MethodArgs &args);

private:
   Brask::Ref<RequestContext> ContextForCall();

   std::atomic<MoRef *> _moRef;
   Brask::Ref<StubAdapter> _adapter;
   // Replaced by _SetRequestContext while calls on other threads read it.
   std::mutex _contextLock;
   Brask::Ref<RequestContext> _context;
};

}  // namespace Pektra
