/*
 * Traces calls into served objects: a log line when a call starts and another when it ends,
 * counters for its time or error, and a tracing span around it. The settings decide whether lines
 * are written, at which level, and whether arguments and results are shown. The responder stands
 * between a call and its real response: an outcome goes through the adapter server's result
 * filter, is logged, delivered and counted, and then the span is finished.
 */
#include "zarv/common/zarvPektraTrace.h"

#include <opentracing/ext/tags.h>
#include <opentracing/span.h>

#include <cctype>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"
#include "tamsk/lib/pektra/valuePrinter.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvProfiler.h"

namespace ZarvPektra {

namespace {

using Brask::Ref;
using namespace Brask::Service;

constexpr uint64_t kDefaultVerboseBytes = 1048576;

// Written by InitDebuggingInfo before the adapters accept calls; read without a lock afterwards.
struct TraceSettings {
   bool calls = true;
   // A limit of 0 doesn't mean unlimited: arguments and results are then replaced by a note that
   // they are not shown.
   uint64_t verboseBytes = kDefaultVerboseBytes;
   // 0, 1 or 2, as ParseVerbosity gives it; at 0 no call shows its arguments or result.
   int32_t verbosity = 0;
   int32_t logLevel = kLogVerbose;
   // The general verbosity that calls on this type need before their values are shown; 0 here
   // keeps them out at any verbosity.
   std::unordered_map<const Pektra::Type *, int32_t> perType;
};

TraceSettings &Settings() {
   // Allocated once and never destroyed, so a call that ends during process exit can still read
   // it.
   static TraceSettings *settings = new TraceSettings();
   return *settings;
}

Logger *PektraLogger() { return ZarvCommon::GetModuleLogger("Pektra"); }

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(PektraLogger(), level, format, args...);
}

std::string Lower(const std::string &text) {
   std::string lower(text);
   for (char &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   return lower;
}

std::string SessionId(const Pektra::Activation *activation) {
   Brask::Session *session = activation->GetSession();
   return session != nullptr ? session->GetId() : std::string();
}

// The readable text of a value, cut at the byte limit. Secrets inside the value stay hidden.
std::string ValueText(const Pektra::Any *value, uint64_t limit) {
   Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
   Pektra::PrintValueTruncated(*text, value, limit, Pektra::SimpleTextVisitor::kHideSecrets);
   return std::string(text->GetString());
}

Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> gMeterFactory;

// A call inside a long-running operation counts in that operation's builder, whose scope already
// names the activation; any other in the thread's own, under the activation's scope.
void CountActivation(const Pektra::Activation *activation, const char *name, int64_t value, bool meter) {
   if (ZarvLRO *lro = ZarvLRO::GetCurrent()) {
      if (meter) {
         lro->GetStats().AddCounter(name, value, gMeterFactory);
      } else {
         lro->GetStats().AddCounter(name, value);
      }
      return;
   }
   Brask::PerfCounter::LwStatsBuilder *builder = &ZarvProfiler::GetThreadStatsBuilder();
   builder->PushName("ActivationStats");
   builder->PushKeyValue("Actv", activation->GetMethod()->GetQualifiedName());
   if (meter) {
      builder->AddCounter(name, value, gMeterFactory);
   } else {
      builder->AddCounter(name, value);
   }
   // PushName and PushKeyValue each opened a level, so two pops are needed; one too few would file
   // the thread's later counters under this activation.
   builder->PopName();
   builder->PopName();
}

// A call that completes after the layer stopped has no result pass left; its value goes as it is.
void PassResult(Pektra::Activation *activation, Pektra::Any *value, Ref<Pektra::Any> &out) {
   if (Pektra::AdapterServer *server = Pektra::GetAdapterServer()) {
      server->FilterResult(activation, value, out);
   } else {
      out = value;
   }
}

void TagFailure(opentracing::Span *span, const Brask::Exception &e) {
   if (span != nullptr) {
      Oprel::SetErrorTags(span, Oprel::MakeTypeTag(typeid(e).name(), std::string(e.GetMessage())));
   }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

int32_t ParseVerbosity(const std::string &text) {
   std::string lower = Lower(text);
   if (lower == "verbose") {
      return 1;
   }
   if (lower == "trivia") {
      return 2;
   }
   return 0;
}

int32_t ParseLogLevel(const std::string &text) {
   std::string lower = Lower(text);
   if (lower == "info") {
      return kLogInfo;
   }
   if (lower == "verbose") {
      return kLogVerbose;
   }
   if (lower == "trivia") {
      return kLogTrivia;
   }
   return kLogNone;
}

// Later sources win: the plain settings come first, then the keys under trace/pektra in the
// application's configuration. Without an application, a configuration or a root view, the plain
// settings stand.
void InitDebuggingInfo() {
   TraceSettings &settings = Settings();
   settings.verboseBytes = kDefaultVerboseBytes;
   settings.calls = ZarvConfig::GetBool(true, "trace.pektra.calls");
   settings.verboseBytes = static_cast<uint64_t>(
      ZarvConfig::GetLong(static_cast<int64_t>(kDefaultVerboseBytes), "trace.pektra.verboseLogBytes"));
   settings.verbosity = ParseVerbosity(ZarvConfig::GetStringOr("none", "trace.pektra.verbosity"));
   settings.logLevel = ParseLogLevel(ZarvConfig::GetStringOr("verbose", "trace.pektra.logLevel"));
   // Calls on the property collector show their values only at trivia. The entry is made before
   // the configuration keys are read, so a key for this type can replace it.
   settings.perType[Pektra::GetManagedType<Pektra::Core::PropertyCollector>()] = 2;

   if (!IsAppInitialized() || GetApp()->GetConfig() == nullptr) {
      return;
   }
   Ref<Config::View> root;
   if (!GetApp()->GetConfig()->GetRootView(root) || !root) {
      return;
   }
   std::vector<std::string> keys;
   root->GetChildrenNamed("trace/pektra", "verbosity", keys);
   for (const std::string &key : keys) {
      std::string text;
      root->GetString("trace/pektra/" + key, text);
      if (key == "verbosity") {
         settings.verbosity = ParseVerbosity(text);
         continue;
      }
      // A key such as verbosity[Console] becomes a type name in two cuts: the 10 characters of
      // verbosity[ go first, leaving Console], then the closing bracket.
      std::string typeName = key;
      size_t open = typeName.find("verbosity[");
      if (open != std::string::npos) {
         typeName.erase(open, 10);
      }
      size_t close = typeName.find(']');
      if (close != std::string::npos) {
         typeName.erase(close, 1);
      }
      const Pektra::Type *type = nullptr;
      // A name that makes GetType throw becomes a null type, so it gets the same warning as a type
      // of the wrong kind, and the loop goes on to the other keys.
      try {
         type = Pektra::GetTypeMap()->GetType(typeName);
      } catch (const Brask::TypeMismatchException &) {
         type = nullptr;
      }
      if (type == nullptr || type->GetKind() != Pektra::kKindManagedObject) {
         Say(kLogWarning, "[%1] Ignoring trace verbosity level for unknown/invalid managed-object type: %2",
             "InitDebuggingInfo", typeName);
         continue;
      }
      settings.perType[type] = ParseVerbosity(text);
   }
}

void ResetDebuggingInfoForTest() {
   TraceSettings &settings = Settings();
   settings = TraceSettings();
}

// A type's entry is a threshold for the general verbosity and doesn't replace it. With the
// property collector's 2, a general verbose (1) fails 1 >= 2 and shows nothing, while trivia (2)
// passes. Calls without a reference, or whose type has no entry, need 1. The lookup takes the
// reference's exact type, so an entry for a base type doesn't cover derived ones.
bool IsVerboseActivation(const Pektra::Activation *activation) {
   const TraceSettings &settings = Settings();
   const Pektra::MoRef *ref = activation->GetMoRef();
   auto found = ref != nullptr ? settings.perType.find(ref->GetObjectType()) : settings.perType.end();
   if (found == settings.perType.end()) {
      return settings.verbosity >= 1;
   }
   switch (found->second) {
   case 1:
      return settings.verbosity >= 1;
   case 2:
      return settings.verbosity >= 2;
   default:
      return false;
   }
}

// ---------------------------------------------------------------------------------------------
// The invocation log

void LogInvocation(const Pektra::Activation *activation) {
   const TraceSettings &settings = Settings();
   if (!settings.calls) {
      return;
   }
   Logger *logger = GetDefaultLogger();
   int32_t level = settings.logLevel;
   if (logger->level < level) {
      return;
   }
   const Pektra::ManagedMethod *method = activation->GetMethod();
   Log(logger, level, "[ZarvPektra] Invoking [%1] on [%2] session [%3]", method->GetName(),
       activation->GetMoRef() != nullptr ? activation->GetMoRef()->ToString() : std::string(), SessionId(activation));
   if (!IsVerboseActivation(activation)) {
      return;
   }
   const std::vector<const Pektra::DataField *> &parameters = method->GetParameters();
   const Pektra::MethodArgs &args = activation->GetArgs();
   if (parameters.size() != args.size()) {
      Log(logger, level, "[ZarvPektra] Expected %1 args. Got %2", static_cast<uint64_t>(parameters.size()),
          static_cast<uint64_t>(args.size()));
   }
   // When the counts differ, only the pairs that exist are printed: 3 parameters with 2 arguments
   // give 2 entries, and neither vector is read past its end.
   size_t count = std::min(parameters.size(), args.size());
   // A Brask exception raised while printing ends the argument lines but not the call that is
   // being traced.
   try {
      for (size_t i = 0; i < count; ++i) {
         const Pektra::DataField *parameter = parameters[i];
         std::string text;
         // A value stays out when its parameter is declared secret or has a name containing
         // password in any case, so newPassword is caught by its name alone. ValueText hides the
         // secrets nested inside values that are printed.
         if (settings.verboseBytes == 0 || parameter->IsSecret() ||
             Lower(parameter->GetName()).find("password") != std::string::npos) {
            text = "(not shown)\n";
         } else {
            text = ValueText(args[i].GetPtr(), settings.verboseBytes);
         }
         Log(logger, level, "Arg %1:\n%2", parameter->GetName(), text);
      }
   } catch (const Brask::NotInitializedException &e) {
      Say(kLogError, "[ZarvPektra] Found invalid object: %1", e.GetMessage());
   } catch (const Brask::Throwable &e) {
      Say(kLogError, "[ZarvPektra] %1wn in FormatObject.", e.GetMessage());
   }
}

void LogInvokeResult(const Pektra::Activation *activation, const Pektra::Any *value) {
   const TraceSettings &settings = Settings();
   if (!settings.calls) {
      return;
   }
   // An outcome that a summary line counts is not written one by one.
   if (ZarvLRO *lro = ZarvLRO::GetCurrent(); lro != nullptr && lro->LinesSummedUp()) {
      return;
   }
   const Pektra::ManagedMethod *method = activation->GetMethod();
   std::string line;
   line.reserve(96);
   const Pektra::Type *type = value != nullptr ? value->GetType() : nullptr;
   // The kind of the value decides between error and done, not whether SetResult or SetFault was
   // called, because the result filter may have put another value in its place.
   bool fault = type != nullptr && type->GetKind() == Pektra::kKindFault;
   line += fault ? "Invoke error: " : "Invoke done: ";
   line += method->GetQualifiedName();
   line += " session: ";
   line += SessionId(activation);
   if (fault) {
      line += " Throw: ";
      line += type->GetName();
   }
   Logger *logger = PektraLogger();
   int32_t level = settings.logLevel;
   if (logger->level < level) {
      return;
   }
   if (!IsVerboseActivation(activation)) {
      Log(logger, level, "%1 ", line);
   } else if (value == nullptr) {
      Log(logger, level, "%1 \nResult: %2", line, "(null)");
   } else if (settings.verboseBytes == 0 || (method->GetResult() != nullptr && method->GetResult()->IsSecret())) {
      // The method's result declaration counts for faults too, so a fault from a method with a
      // secret result is hidden as well.
      Log(logger, level, "%1 \nResult: %2", line, "(not shown)");
   } else {
      Log(logger, level, "%1 \nResult:\n%2", line, ValueText(value, settings.verboseBytes));
   }
}

// ---------------------------------------------------------------------------------------------
// The responder

ActivationResponder::ActivationResponder(Pektra::Activation *activation, Pektra::ActivationResponse *wrapped,
                                         std::unique_ptr<opentracing::Span> span, int64_t startMicros, bool countStats)
    : _activation(activation),
      _wrapped(wrapped),
      _span(std::move(span)),
      _startMicros(startMicros),
      _countStats(countStats) {}

// A responder dropped without an answer still ends its span.
ActivationResponder::~ActivationResponder() { FinishSpan(); }

void ActivationResponder::SetSpan(std::unique_ptr<opentracing::Span> span) {
   // The span being replaced is finished first; assigning over it would destroy it without an
   // explicit Finish.
   FinishSpan();
   _span = std::move(span);
}

void ActivationResponder::FinishSpan() {
   if (_span) {
      _span->Finish();
      // Resetting makes a second call do nothing, which matters because the destructor calls this
      // again after SetResult or SetFault.
      _span.reset();
   }
}

void ActivationResponder::SetResult(const Pektra::Any *result) {
   Ref<Pektra::Any> value;
   PassResult(_activation, const_cast<Pektra::Any *>(result), value);
   try {
      LogInvokeResult(_activation, value.GetPtr());
      if (_wrapped) {
         _wrapped->SetResult(value.GetPtr());
      }
      if (_countStats) {
         // Taken after delivery, so the time includes sending the answer, in whole milliseconds:
         // 2500 microseconds count as 2. When sending throws, this step is skipped and no time is
         // counted.
         int64_t elapsed = (Brask::System::GetClock().MonotonicMicros() - _startMicros) / 1000;
         CountActivation(_activation, "TotalTime", elapsed, true);
      }
   } catch (const Brask::Exception &e) {
      // The exception stops here: the span gets an error tag and is still finished below.
      TagFailure(_span.get(), e);
      Say(kLogError, "Caught exception while sending activation result: %1", &e);
   }
   FinishSpan();
}

void ActivationResponder::SetFault(const Pektra::MethodFault *fault) {
   Ref<Pektra::Any> value;
   PassResult(_activation, const_cast<Pektra::MethodFault *>(fault), value);
   try {
      LogInvokeResult(_activation, value.GetPtr());
      auto *delivered = Pektra::NarrowValue<Pektra::MethodFault>(value.GetPtr());
      if (_wrapped) {
         _wrapped->SetFault(delivered);
      }
      if (_countStats) {
         CountActivation(_activation, "Errors", 1, false);
      }
      if (_span && delivered != nullptr) {
         const char *typeName = typeid(*delivered).name();
         // A leading asterisk is a mark of the GCC ABI on some type names and not part of the
         // name, so the tag leaves it out.
         if (*typeName == '*') {
            ++typeName;
         }
         // The tag carries the whole fault, without the byte limit of the log lines, but ValueText
         // still hides the secrets in it.
         Oprel::SetErrorTags(_span.get(), Oprel::MakeTypeTag(typeName, ValueText(delivered, Pektra::kNoPrintLimit)));
      }
   } catch (const Brask::Exception &e) {
      TagFailure(_span.get(), e);
      Say(kLogError, "Caught exception while sending activation fault: %1", &e);
   }
   FinishSpan();
}

// Without an active tracer, or when the tracer gives no span, the responder works on without one;
// each use of its span checks for that.
void StartActivationSpan(ActivationResponder *responder) {
   opentracing::Tracer *tracer = Oprel::Tracer::GetActive();
   if (tracer == nullptr) {
      return;
   }
   Pektra::Activation *activation = responder->GetActivation();
   const std::string &name = activation->GetMethod()->GetQualifiedName();
   const opentracing::SpanContext *parent = nullptr;
   if (activation->GetRequestContext() != nullptr) {
      parent = activation->GetRequestContext()->GetTraceContext().get();
   }
   // With a trace context from the request, the span joins the caller's trace as a child;
   // otherwise it is started without a parent.
   std::unique_ptr<opentracing::Span> span = parent != nullptr
                                                ? Oprel::StartSpan(tracer, name, {opentracing::ChildOf(parent)})
                                                : Oprel::StartSpan(tracer, name);
   if (!span) {
      return;
   }
   std::string entity = activation->GetMoRef() != nullptr ? activation->GetMoRef()->GetId() : std::string();
   Oprel::SetEntityTag(span.get(), entity);
   Oprel::SetSessionTag(span.get(), SessionId(activation));
   span->SetTag(opentracing::ext::span_kind, opentracing::ext::span_kind_rpc_server);
   // The tags are set before this move, which leaves the local pointer empty. From here on the
   // responder owns the span and finishes it.
   responder->SetSpan(std::move(span));
}

}  // namespace ZarvPektra
