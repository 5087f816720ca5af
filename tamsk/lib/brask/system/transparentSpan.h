#pragma once

// A span that records nothing and only carries a span context, so work that waits in a queue
// remembers its poster's trace when no span could be started for it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opentracing/span.h>

#include "tamsk/lib/brask/system/tracing.h"

namespace Oprel {

class TransparentSpan : public opentracing::Span {
public:
   // The span owns the context from now on.
   explicit TransparentSpan(std::unique_ptr<opentracing::SpanContext> context) : _context(std::move(context)) {}

   void FinishWithOptions(const opentracing::FinishSpanOptions &) noexcept override {}
   void SetOperationName(opentracing::string_view) noexcept override {}
   void SetTag(opentracing::string_view, const opentracing::Value &) noexcept override {}
   void SetBaggageItem(opentracing::string_view, opentracing::string_view) noexcept override {}
   std::string BaggageItem(opentracing::string_view) const noexcept override { return std::string(); }
   void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>) noexcept override {}
   void Log(opentracing::SystemTime,
            std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>) noexcept override {}
   void Log(opentracing::SystemTime,
            const std::vector<std::pair<opentracing::string_view, opentracing::Value>> &) noexcept override {}
   const opentracing::SpanContext &context() const noexcept override { return *_context; }
   const opentracing::Tracer &tracer() const noexcept override { return Tracer::GetInstance(); }

private:
   std::unique_ptr<opentracing::SpanContext> _context;
};

}  // namespace Oprel
