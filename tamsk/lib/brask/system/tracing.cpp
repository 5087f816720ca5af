/*
 * Holds the process's tracer table and each thread's active span, and starts and tags spans
 * through OpenTracing. StartSpan settles the workflow name and hands the span to the caller
 * without making it active; that takes a separate call to SetActiveSpan or ExchangeActiveSpan. The
 * named tag helpers all go through SetTag, the one place where a null span is dropped.
 */
#include "tamsk/lib/brask/system/tracing.h"

#include <cstdlib>

#include <opentracing/noop.h>

#include "tamsk/lib/brask/main/demangle.h"

namespace Oprel {

namespace {

// Borrowed: whoever sets it must replace or clear it before the span is destroyed.
thread_local opentracing::Span *t_activeSpan = nullptr;

const std::string kEntityTag = "entity";
const std::string kSessionTag = "session";
const std::string kTaskTag = "task";
const std::string kTaskIdTag = "task.id";
const std::string kErrorTag = "error";
const std::string kErrorTypeTag = "error.type";
const std::string kErrorWhatTag = "error.what";
const std::string kWorkflow = "workflow";

}  // namespace

std::atomic<void *> Tracer::_ptrs[3] = {nullptr, nullptr, nullptr};
std::shared_ptr<opentracing::Tracer> Tracer::_instance = opentracing::MakeNoopTracer();

opentracing::Tracer &Tracer::GetInstance() { return *_instance; }

opentracing::Span *GetActiveSpan() { return t_activeSpan; }

void SetActiveSpan(opentracing::Span *span) { t_activeSpan = span; }

// Handing back a null result does not restore "no active span"; that takes SetActiveSpan(nullptr)
// or TakeActiveSpan.
opentracing::Span *ExchangeActiveSpan(opentracing::Span *span) {
   opentracing::Span *old = t_activeSpan;
   if (span) {
      t_activeSpan = span;
   }
   return old;
}

opentracing::Span *TakeActiveSpan() { return std::exchange(t_activeSpan, nullptr); }

std::unique_ptr<opentracing::Span> StartSpan(const opentracing::Tracer *tracer, opentracing::string_view operationName,
                                             StartSpanOptionList options) {
   if (!tracer) {
      return nullptr;
   }
   opentracing::StartSpanOptions startOptions;
   // The wrappers only refer to their options, which need to live no longer than this call.
   for (const auto &option : options) {
      option.get().Apply(startOptions);
   }
   std::unique_ptr<opentracing::Span> span = tracer->StartSpanWithOptions(operationName, startOptions);
   if (span) {
      // Baggage passes from parent to child, so a name found here comes from the chain:
      // "readInventory" under "login" keeps "login", while a span without a parent takes its own
      // name.
      std::string workflow = span->BaggageItem(kWorkflow);
      if (workflow.empty()) {
         workflow.assign(operationName.data(), operationName.size());
      }
      // The baggage carries the name on to later child spans; the tag records it on this span.
      span->SetBaggageItem(kWorkflow, workflow);
      span->SetTag(kWorkflow, workflow);
   }
   return span;
}

void SetTag(opentracing::Span *span, const char *key, size_t keyLength, const opentracing::Value &value) {
   if (span) {
      span->SetTag(opentracing::string_view(key, keyLength), value);
   }
}

void SetEntityTag(opentracing::Span *span, const opentracing::Value &value) {
   SetTag(span, kEntityTag.data(), kEntityTag.size(), value);
}

void SetSessionTag(opentracing::Span *span, const opentracing::Value &value) {
   SetTag(span, kSessionTag.data(), kSessionTag.size(), value);
}

void SetTaskTags(opentracing::Span *span, const opentracing::Value &taskId) {
   SetTag(span, kTaskTag.data(), kTaskTag.size(), true);
   SetTag(span, kTaskIdTag.data(), kTaskIdTag.size(), taskId);
}

void SetErrorTags(opentracing::Span *span, const TypeTag &error) {
   SetTag(span, kErrorTag.data(), kErrorTag.size(), true);
   SetTag(span, kErrorTypeTag.data(), kErrorTypeTag.size(), error.first);
   SetTag(span, kErrorWhatTag.data(), kErrorWhatTag.size(), error.second);
}

// The status is left unread, since a name that does not demangle comes back as it was given.
TypeTag MakeTypeTag(const char *mangledTypeName, std::string &&value) {
   int status = 0;
   std::string typeName = Brask::DemangledName(mangledTypeName, status);
   return TypeTag(opentracing::Value(std::move(typeName)), opentracing::Value(std::move(value)));
}

}  // namespace Oprel
