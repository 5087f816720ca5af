#include "tamsk/lib/pektra/stubImpl.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/threadRequestContext.h"

namespace Pektra {

StubImpl::StubImpl(MoRef *moRef, StubAdapter *adapter, RequestContext *context)
    : _moRef(moRef), _adapter(adapter), _context(context) {
   if (!adapter) {
      throw Brask::InvalidArgumentException("adapter");
   }
   if (moRef) {
      moRef->IncRef();
   }
}

StubImpl::~StubImpl() {
   _context = nullptr;
   _adapter = nullptr;
   if (MoRef *moRef = _moRef.exchange(nullptr)) {
      moRef->DecRef();
   }
}

RequestContext *StubImpl::_GetRequestContext() {
   std::lock_guard<std::mutex> lock(_contextLock);
   return _context.GetPtr();
}

void StubImpl::_SetRequestContext(RequestContext *context) {
   Brask::Ref<RequestContext> incoming(context);
   std::lock_guard<std::mutex> lock(_contextLock);
   _context.Swap(incoming);
}

Brask::Ref<RequestContext> StubImpl::ContextForCall() {
   Brask::Ref<RequestContext> own;
   {
      std::lock_guard<std::mutex> lock(_contextLock);
      own = _context;
   }
   return ThreadRequestContext::GetMerged(own.GetPtr());
}

void StubImpl::_Invoke(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) {
   Brask::Ref<RequestContext> context = ContextForCall();
   _adapter->InvokeMethod(_GetMoRef(), method, args, context.GetPtr(), result);
}

void StubImpl::_InvokeAsync(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) {
   Brask::Ref<RequestContext> context = ContextForCall();
   _adapter->InvokeMethodAsync(_GetMoRef(), method, args, context.GetPtr(), result);
}

void StubImpl::_InvokeWithCallback(const ManagedMethod *method, MethodArgs &args, const InvocationCallback &callback,
                                   Brask::Ref<Brask::System::ScheduledItem> &pending) {
   Brask::Ref<RequestContext> context = ContextForCall();
   _adapter->InvokeMethodWithCallback(_GetMoRef(), method, args, context.GetPtr(), callback, pending);
}

void StubImpl::_InvokeAsyncWithCallback(const ManagedMethod *method, MethodArgs &args,
                                        const InvocationCallback &callback,
                                        Brask::Ref<Brask::System::ScheduledItem> &pending) {
   Brask::Ref<RequestContext> context = ContextForCall();
   _adapter->InvokeMethodAsyncWithCallback(_GetMoRef(), method, args, context.GetPtr(), callback, pending);
}

void StubImpl::InvokeNoResult(Stub *stub, const ManagedMethod *method, MethodArgs &args) {
   Brask::Ref<Any> ignored;
   stub->_InvokeAsync(method, args, ignored);
}

}  // namespace Pektra
