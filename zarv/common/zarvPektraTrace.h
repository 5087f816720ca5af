#pragma once

// What the agent's SOAP layer adds around every served call: the invocation log at the verbosity
// the settings ask for per managed type, the call's tracing span, and the responder that passes
// the outcome through the adapter server's result pass, logs it, forwards it and counts it.

#include <cstdint>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/public/pektra/activation.h"

namespace opentracing {
inline namespace v3 {
class Span;
}  // namespace v3
}  // namespace opentracing

namespace ZarvPektra {

// Reads the "trace.pektra" settings; run once by the layer's start, before requests arrive.
void InitDebuggingInfo();

// "none" 0, "verbose" 1, "trivia" 2, in any letter case; any other text 0.
int32_t ParseVerbosity(const std::string &text);
// "info" 5, "verbose" 6, "trivia" 7, in any letter case; any other text 0.
int32_t ParseLogLevel(const std::string &text);

// Whether the call's arguments and result are printed.
bool IsVerboseActivation(const Pektra::Activation *activation);
// The start line, and the arguments of verbose calls.
void LogInvocation(const Pektra::Activation *activation);
// The end line; value is the result or the fault (or none).
void LogInvokeResult(const Pektra::Activation *activation, const Pektra::Any *value);

// Put in front of an activation's response target: the outcome goes through the adapter server's
// result pass, the log, the wrapped target and the statistics, and closes the call's span.
class ActivationResponder : public Pektra::ActivationResponse, public Brask::ObjectImpl {
public:
   // startMicros is of the monotonic clock.
   ActivationResponder(Pektra::Activation *activation, Pektra::ActivationResponse *wrapped,
                       std::unique_ptr<opentracing::Span> span, int64_t startMicros, bool countStats);
   ~ActivationResponder() override;

   // An exception of the result pass reaches the caller; later failures are logged and end here.
   void SetResult(const Pektra::Any *result) override;
   void SetFault(const Pektra::MethodFault *fault) override;

   Pektra::Activation *GetActivation() const { return _activation; }
   Pektra::ActivationResponse *GetWrapped() const { return _wrapped.GetPtr(); }
   opentracing::Span *GetSpan() const { return _span.get(); }
   void SetSpan(std::unique_ptr<opentracing::Span> span);

private:
   void FinishSpan();

   // The responder is used only while its activation exists.
   Pektra::Activation *_activation;
   Brask::Ref<Pektra::ActivationResponse> _wrapped;
   std::unique_ptr<opentracing::Span> _span;
   int64_t _startMicros;
   bool _countStats;
};

// Starts the span of the responder's call, under the caller's tracing context; nothing without a
// tracer.
void StartActivationSpan(ActivationResponder *responder);

// Tests only: the settings as before InitDebuggingInfo.
void ResetDebuggingInfoForTest();

}  // namespace ZarvPektra
