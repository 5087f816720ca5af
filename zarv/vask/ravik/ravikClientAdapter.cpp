#include "zarv/vask/ravik/ravikClientAdapter.h"

using Brask::Ref;

void RavikClientAdapter::InvokeMethod(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                      Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                      Ref<Pektra::Any> &result) {
   _inner->InvokeMethod(moRef, method, args, context, result);
}

void RavikClientAdapter::InvokeMethodAsync(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method,
                                           Pektra::MethodArgs &args, Pektra::RequestContext *context,
                                           Ref<Pektra::Any> &result) {
   _inner->InvokeMethodAsync(moRef, method, args, context, result);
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
