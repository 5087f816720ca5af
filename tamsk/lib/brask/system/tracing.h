#pragma once

// The thin tracing layer over OpenTracing. The process contains no tracer of its own: one is present
// only when a tracing implementation has filled the exported table, and without one no spans are
// started and only span contexts travel.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <opentracing/span.h>
#include <opentracing/tracer.h>
#include <opentracing/value.h>

namespace Oprel {

class Tracer {
public:
   // Filled by an installed tracing implementation; the process itself only reads it.
   // 0: the tracer that starts the spans of work items; 1: its scope manager; 2: the active
   // distributed tracer.
   static std::atomic<void *> _ptrs[3];
   // The process's tracer singleton; a no-op tracer until an implementation replaces it, so that
   // spans that only carry a context always have a tracer to name.
   static std::shared_ptr<opentracing::Tracer> _instance;

   static opentracing::Tracer *GetTracer() {
      return static_cast<opentracing::Tracer *>(_ptrs[0].load(std::memory_order_acquire));
   }
   static void *GetScopeManager() { return _ptrs[1].load(std::memory_order_acquire); }
   static opentracing::Tracer *GetActive() {
      return static_cast<opentracing::Tracer *>(_ptrs[2].load(std::memory_order_acquire));
   }
   static opentracing::Tracer &GetInstance();
};

// The calling thread's active span (not owned), null when it has none.
opentracing::Span *GetActiveSpan();
void SetActiveSpan(opentracing::Span *span);
// Returns the active span; a non-null span becomes active, null leaves the active span as it is.
opentracing::Span *ExchangeActiveSpan(opentracing::Span *span);
// Returns the active span and leaves the thread with none.
opentracing::Span *TakeActiveSpan();

using StartSpanOptionList = std::initializer_list<opentracing::option_wrapper<opentracing::StartSpanOption>>;

// Starts a span (null without a tracer, or when the tracer starts none). Every span of one request
// carries the operation name of the chain's first span as its "workflow" baggage and tag.
std::unique_ptr<opentracing::Span> StartSpan(const opentracing::Tracer *tracer, opentracing::string_view operationName,
                                             StartSpanOptionList options = {});

using TypeTag = std::pair<opentracing::Value, opentracing::Value>;

// The tag helpers do nothing for a null span.
void SetTag(opentracing::Span *span, const char *key, size_t keyLength, const opentracing::Value &value);
void SetEntityTag(opentracing::Span *span, const opentracing::Value &value);
void SetSessionTag(opentracing::Span *span, const opentracing::Value &value);
void SetTaskTags(opentracing::Span *span, const opentracing::Value &taskId);
void SetErrorTags(opentracing::Span *span, const TypeTag &error);
// (demangled type name, or the name as given when it does not demangle; the value).
TypeTag MakeTypeTag(const char *mangledTypeName, std::string &&value);

}  // namespace Oprel
