/*
 * Keeps one request context per thread and puts text values into it for the life of a scope. A
 * scope saves what its key held, writes its own value and puts the saved one back at its end, so
 * nested scopes on one key must end innermost first. GetMerged joins the thread's context with a
 * stub's for an outgoing call.
 */
#include "tamsk/lib/pektra/threadRequestContext.h"

#include <utility>

namespace Pektra {
namespace ThreadRequestContext {

namespace {

// Released when the thread ends.
thread_local Brask::Ref<RequestContext> tContext;

RequestContext *GetOrCreate() {
   if (!tContext) {
      CreateRequestContext(tContext);
   }
   return tContext.GetPtr();
}

}  // namespace

RequestContext *Get() { return tContext.GetPtr(); }

std::string GetValue(const std::string &key) {
   if (!tContext) {
      return std::string();
   }
   Brask::Ref<Any> value = tContext->GetValue(key);
   // The cast gives null for an unset key and for a value that is not text, so both read as empty.
   auto *text = dynamic_cast<Primitive<std::string> *>(value.GetPtr());
   return text ? text->GetValue() : std::string();
}

Brask::Ref<RequestContext> GetMerged(RequestContext *stubContext) {
   RequestContext *thread = tContext.GetPtr();
   if (!thread) {
      // With only one context present the caller gets that very object, not a copy.
      return Brask::Ref<RequestContext>(stubContext);
   }
   if (!stubContext) {
      return Brask::Ref<RequestContext>(thread);
   }
   Brask::Ref<RequestContext> merged;
   thread->Merge(stubContext, merged);
   return merged;
}

ScopedValue::ScopedValue(const std::string &key, const std::string &value) : _active(true), _key(key) {
   RequestContext *context = GetOrCreate();
   context->GetValue(key, _previous);
   if (_previous) {
      context->SetValue(key, nullptr);
   }
   Brask::Ref<Any> text(new Primitive<std::string>(value));
   context->SetValue(key, text.GetPtr());
}

ScopedValue::~ScopedValue() {
   if (!_active) {
      return;
   }
   RequestContext *context = GetOrCreate();
   context->SetValue(_key, nullptr);
   // With nothing saved this passes null again, and the key ends unset.
   context->SetValue(_key, _previous.GetPtr());
}

void ScopedValue::Set(const std::string &key, const std::string &value) {
   if (_active && key == _key) {
      RequestContext *context = GetOrCreate();
      context->SetValue(key, nullptr);
      Brask::Ref<Any> text(new Primitive<std::string>(value));
      context->SetValue(key, text.GetPtr());
      return;
   }
   // The old state ends (restoring its key) when the swapped-out scope goes.
   ScopedValue fresh(key, value);
   // The new key is already set here. The old state moves into fresh, whose destructor restores
   // the old key, or does nothing if the scope was inactive.
   Swap(fresh);
}

void ScopedValue::Swap(ScopedValue &other) noexcept {
   std::swap(_active, other._active);
   std::swap(_key, other._key);
   std::swap(_previous, other._previous);
}

}  // namespace ThreadRequestContext
}  // namespace Pektra
