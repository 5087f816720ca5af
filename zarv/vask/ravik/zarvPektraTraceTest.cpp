/*
 * Checks how ZarvPektra logs, filters, times, counts and traces Pektra calls made on a test
 * console object. The TraceTest fixture supplies the session, object reference, recording
 * response, adapter server and log capture, and its tests feed activations built from these either
 * to the logging functions directly or to an ActivationResponder. Trace settings take effect
 * through InitDebuggingInfo, so a test sets them first, then calls it, then makes the call. The
 * debugging info, the adapter server and the thread's stats builder outlive a single test, which
 * is why the fixture resets them. The span test adds a mock tracer on top and checks parentage and
 * tags.
 */
#include "zarv/common/zarvPektraTrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/mockTracerTestSupport.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;
using testing::ElementsAre;
using ZarvTesting::ScopedSetting;
using ZarvTesting::Texts;

// A result filter that runs a function on the value.
class FunctionFilter : public RavikResultFilter, public Brask::ObjectImpl {
public:
   explicit FunctionFilter(std::function<void(Ref<Pektra::Any> &)> change) : _change(std::move(change)) {}
   void Filter(Pektra::Activation *, Pektra::Any *value, Ref<Pektra::Any> &out) override {
      // The output starts as the unchanged value, so the function may inspect it, leave it alone,
      // or replace the reference, even with null.
      out = value;
      _change(out);
   }

private:
   std::function<void(Ref<Pektra::Any> &)> _change;
};

// The total of a meter or counter in the builder, -1 without one.
int64_t Total(const Brask::PerfCounter::LwStatsBuilderImpl &builder, const std::string &name) {
   auto it = builder.GetAccumulators().find(name);
   if (it == builder.GetAccumulators().end()) {
      // A missing accumulator gives -1 rather than 0, so a test can tell "never recorded" from
      // "recorded with a total of 0".
      return -1;
   }
   Brask::PerfCounter::AccumulatorStats stats;
   it->second->GetStats(stats);
   for (const auto &[metadata, value] : stats) {
      const std::string &statistic = metadata->name;
      // Matches on the end of the name, so whatever precedes "total" is ignored. The length test
      // must come first: size() is unsigned, and for a shorter name size() - 5 would wrap to a
      // huge position and make compare throw. A name of exactly "total" is compared from position
      // 0.
      if (statistic.size() >= 5 && statistic.compare(statistic.size() - 5, 5, "total") == 0) {
         return value.value;
      }
   }
   return -1;
}

// Fixture for one console object, "console-51", called in "session-7". Both ids reappear in the
// expected log texts and span tags, so changing them here means changing those too.
class TraceTest : public ZarvTesting::AppTest {
protected:
   TraceTest() {
      Pektra::InitTypeSystem();
      Brask::CreateSession("session-7", 0, session_);
      Pektra::MoRef::Get(consoleRef_, Pektra::GetManagedType<Servedtest::Console>(), "console-51");
      Pektra::SetAdapterServer(server_.GetPtr());
      // Tests compare absolute totals or expect no accumulators at all, so counts left on this
      // thread by earlier code would make them fail.
      ZarvProfiler::GetThreadStatsBuilder().Reset();
   }
   // The body runs before the members are released, so the adapter server is unset while server_
   // still holds its reference.
   ~TraceTest() override {
      ZarvPektra::ResetDebuggingInfoForTest();
      Pektra::SetAdapterServer(nullptr);
      ZarvProfiler::GetThreadStatsBuilder().Reset();
   }

   // Builds a fresh call of "configure" without logging or running it. The three arguments are, in
   // order, a, newPassword and token; the last two are the ones whose values must appear as "(not
   // shown)" in the verbose log.
   Ref<Pektra::Activation> Configure(int32_t a = 5) {
      Pektra::MethodArgs args{Ref<Pektra::Any>(Pektra::Box<int32_t>(a)),
                              Ref<Pektra::Any>(Pektra::Box(std::string("hunter2"))),
                              Ref<Pektra::Any>(Pektra::Box(std::string("tok-9")))};
      return ZarvTesting::MakeActivation(consoleRef_.GetPtr(), Pektra::GetManagedType<Servedtest::Console>(),
                                         "configure", args, response_.GetPtr(), session_.GetPtr());
   }

   // The start and end lines of one call, with its result.
   std::vector<std::string> Call(const Pektra::Any *result) {
      // The capture is not cleared here, so records from before the call would be returned as
      // well; a caller that wants just this call's lines clears it first.
      Ref<Pektra::Activation> activation = Configure();
      ZarvPektra::LogInvocation(activation.GetPtr());
      ZarvPektra::LogInvokeResult(activation.GetPtr(), result);
      std::vector<std::string> lines;
      for (const auto &record : capture_->Records()) {
         // Both loggers are read in one pass to keep the order in which lines were written across
         // them. The level goes in front as a number, so comparing the strings checks level, text
         // and order together.
         if (record.logger == "Default" || record.logger == "Pektra") {
            lines.push_back(std::to_string(record.level) + " " + record.text);
         }
      }
      return lines;
   }

   // Optional so that a test can end this capture early and run with the loggers at their own
   // level.
   std::optional<LogCapture> capture_{std::in_place, std::vector<std::string>{"Default", "Pektra"}};
   Ref<Brask::Session> session_;
   Ref<Pektra::MoRef> consoleRef_;
   Ref<ZarvTesting::RecordingResponse> response_{new ZarvTesting::RecordingResponse()};
   Ref<RavikAdapterServer> server_{new RavikAdapterServer()};
};

// These match the lines for Configure() exactly. The finish line is followed by a space even when
// no result text is added, hence the kDone + " " in the expectations.
const std::string kStart = "[ZarvPektra] Invoking [configure] on [servedtest.Console:console-51] session [session-7]";
const std::string kDone = "Invoke done: servedtest.Console.configure session: session-7";

// Runs the same call under several groups of settings and compares the complete output. At the
// default verbosity there is one start and one finish line; "verbose" adds a line per argument and
// the result. A byte limit of 0 turns even the harmless argument 5 into "(not shown)", and a
// verbosity given for the type overrides the general one.
TEST_F(TraceTest, TheSettingsDecideWhatIsWritten) {
   Ref<Pektra::Any> six(Pektra::Box<int32_t>(6));
   const std::string verbose = std::to_string(kLogVerbose) + " ";
   struct Case {
      const char *name;
      std::vector<std::pair<const char *, const char *>> settings;
      // Not owned: it points at the value held by six, which lives as long as the table. Null
      // stands for a call without a result, which is logged as "(null)" even when the limit is 0,
      // whereas a real value is then "(not shown)".
      const Pektra::Any *result;
      std::vector<std::string> lines;
   } cases[] = {
      {"calls off", {{"trace.pektra.calls", "false"}, {"trace.pektra.verbosity", "trivia"}}, six.GetPtr(), {}},
      {"defaults", {}, six.GetPtr(), {verbose + kStart, verbose + kDone + " "}},
      {"verbose, secrets hidden",
       {{"trace.pektra.verbosity", "Verbose"}},
       six.GetPtr(),
       {verbose + kStart, verbose + "Arg a:\n5", verbose + "Arg newPassword:\n(not shown)\n",
        verbose + "Arg token:\n(not shown)\n", verbose + kDone + " \nResult:\n6"}},
      {"no result",
       {{"trace.pektra.verbosity", "verbose"}, {"trace.pektra.verboseLogBytes", "0"}},
       nullptr,
       {verbose + kStart, verbose + "Arg a:\n(not shown)\n", verbose + "Arg newPassword:\n(not shown)\n",
        verbose + "Arg token:\n(not shown)\n", verbose + kDone + " \nResult: (null)"}},
      {"limit 0",
       {{"trace.pektra.verbosity", "verbose"}, {"trace.pektra.verboseLogBytes", "0"}},
       six.GetPtr(),
       {verbose + kStart, verbose + "Arg a:\n(not shown)\n", verbose + "Arg newPassword:\n(not shown)\n",
        verbose + "Arg token:\n(not shown)\n", verbose + kDone + " \nResult: (not shown)"}},
      {"the type silenced",
       {{"trace.pektra.verbosity", "trivia"}, {"trace.pektra.verbosity[servedtest.Console]", "none"}},
       six.GetPtr(),
       {verbose + kStart, verbose + kDone + " "}},
      {"trivia level",
       {{"trace.pektra.logLevel", "TRIVIA"}},
       six.GetPtr(),
       {std::to_string(kLogTrivia) + " " + kStart, std::to_string(kLogTrivia) + " " + kDone + " "}},
   };
   for (const Case &c : cases) {
      // Holds the settings until the end of this iteration. They must outlast the call and be gone
      // before the next row: "defaults" comes right after the row that turns calls off and would
      // otherwise log nothing.
      std::vector<std::unique_ptr<ScopedSetting>> settings;
      for (const auto &[key, value] : c.settings) {
         settings.push_back(std::make_unique<ScopedSetting>(key, value));
      }
      // Reset and initialise come after the settings are in place, so the row is judged by its own
      // values. Clearing the capture last keeps anything written during initialisation out of the
      // comparison.
      ZarvPektra::ResetDebuggingInfoForTest();
      ZarvPektra::InitDebuggingInfo();
      capture_->Clear();
      EXPECT_EQ(Call(c.result), c.lines) << c.name;
   }
}

TEST_F(TraceTest, AtTheDefaultLoggerLevelNothingIsWritten) {
   // The fixture's capture has to go first, and the new one names no loggers, so "Default" and
   // "Pektra" stay at their usual level.
   capture_.reset();
   LogCapture quiet(std::vector<std::string>{});
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation = Configure();
   ZarvPektra::LogInvocation(activation.GetPtr());
   ZarvPektra::LogInvokeResult(activation.GetPtr(), nullptr);
   // Other loggers may write; just these two must stay silent.
   for (const auto &record : quiet.Records()) {
      EXPECT_NE(record.logger, "Default") << record.text;
      EXPECT_NE(record.logger, "Pektra") << record.text;
   }
}

// The same setting affects types differently: "verbose" is enough for the console, while the
// property collector becomes verbose at "trivia".
TEST_F(TraceTest, VerbosityPerTypeAndTheCollector) {
   Ref<Pektra::MoRef> collectorRef;
   Pektra::MoRef::Get(collectorRef, Pektra::GetManagedType<Pektra::Core::PropertyCollector>(), "propertyCollector");
   Ref<Pektra::Activation> collector =
      ZarvTesting::MakeActivation(collectorRef.GetPtr(), Pektra::GetManagedType<Pektra::Core::PropertyCollector>(),
                                  "destroyCollector", {}, response_.GetPtr());
   {
      ScopedSetting verbose("trace.pektra.verbosity", "verbose");
      ZarvPektra::InitDebuggingInfo();
      // The temporary activation lives until the end of the full expression, so the raw pointer
      // stays valid during the call.
      EXPECT_TRUE(ZarvPektra::IsVerboseActivation(Configure().GetPtr()));
      EXPECT_FALSE(ZarvPektra::IsVerboseActivation(collector.GetPtr()));
   }
   {
      // The tree's entry is read after the dotted key, so it wins.
      ScopedSetting key("trace.pektra.verbosity", "none");
      ScopedSetting entry("trace.pektra.verbosity", "trivia");
      ZarvPektra::InitDebuggingInfo();
      EXPECT_TRUE(ZarvPektra::IsVerboseActivation(collector.GetPtr()));
   }
   // One name matches no type and the other is a fault, which is a data type and not a managed
   // object. Each must give one warning, in this order, and be skipped.
   ScopedSetting unknown("trace.pektra.verbosity[servedtest.NoSuch]", "trivia");
   ScopedSetting data("trace.pektra.verbosity[servedtest.fault.Refused]", "trivia");
   capture_->Clear();
   ZarvPektra::ResetDebuggingInfoForTest();
   ZarvPektra::InitDebuggingInfo();
   EXPECT_THAT(Texts(*capture_, kLogWarning, "Pektra"),
               ElementsAre("[InitDebuggingInfo] Ignoring trace verbosity level for unknown/invalid managed-object "
                           "type: servedtest.NoSuch",
                           "[InitDebuggingInfo] Ignoring trace verbosity level for unknown/invalid managed-object "
                           "type: servedtest.fault.Refused"));
   // The skipped "trivia" entries must not spill over to the console, which is back at its
   // default.
   EXPECT_FALSE(ZarvPektra::IsVerboseActivation(Configure().GetPtr()));
}

// Case does not matter. An unknown verbosity falls back to 0, the same as "info", and an unknown
// log level to kLogNone, the same as "none".
TEST(TraceParsing, TextsInAnyCase) {
   EXPECT_EQ(ZarvPektra::ParseVerbosity("VERBOSE"), 1);
   EXPECT_EQ(ZarvPektra::ParseVerbosity("Trivia"), 2);
   EXPECT_EQ(ZarvPektra::ParseVerbosity("info"), 0);
   EXPECT_EQ(ZarvPektra::ParseVerbosity("loud"), 0);
   EXPECT_EQ(ZarvPektra::ParseLogLevel("Info"), kLogInfo);
   EXPECT_EQ(ZarvPektra::ParseLogLevel("verbose"), kLogVerbose);
   EXPECT_EQ(ZarvPektra::ParseLogLevel("TRIVIA"), kLogTrivia);
   EXPECT_EQ(ZarvPektra::ParseLogLevel("none"), kLogNone);
   EXPECT_EQ(ZarvPektra::ParseLogLevel("chatty"), kLogNone);
}

// ---------------------------------------------------------------------------------------------
// The responder

TEST_F(TraceTest, AResultIsFilteredLoggedForwardedAndTimed) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   server_->AddResultFilter(new FunctionFilter([](Ref<Pektra::Any> &value) { value = Pektra::Box<int32_t>(60); }));
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation = Configure();
   Ref<ZarvPektra::ActivationResponder> responder(new ZarvPektra::ActivationResponder(
      activation.GetPtr(), response_.GetPtr(), nullptr, clock.MonotonicMicros(), true));
   // The time is recorded in whole milliseconds, rounded down: 1999 microseconds give the total of
   // 1 expected below, where rounding to the nearest would give 2.
   clock.Advance(1999);
   responder->SetResult(Pektra::Box<int32_t>(6));
   ASSERT_EQ(response_->Answers(), 1);
   // The filter swapped 6 for 60 before the answer was forwarded. The cast is unchecked and relies
   // on the filter boxing an int32_t.
   EXPECT_EQ(static_cast<Pektra::Primitive<int32_t> *>(response_->Result().GetPtr())->GetValue(), 60);
   EXPECT_EQ(
      Total(ZarvProfiler::GetThreadStatsBuilder(), "/ActivationStats/Actv='servedtest.Console.configure'/TotalTime"),
      1);
   // The start line is absent because LogInvocation is not called here; the responder writes the
   // finish line itself.
   EXPECT_THAT(Texts(*capture_, kLogVerbose, "Pektra"), ElementsAre(kDone + " "));
}

TEST_F(TraceTest, AfterTheLayerStoppedTheValueGoesUnfiltered) {
   // This filter would turn the answer into null, so receiving 6 below proves it did not run once
   // the adapter server was unset.
   server_->AddResultFilter(new FunctionFilter([](Ref<Pektra::Any> &value) { value = nullptr; }));
   Pektra::SetAdapterServer(nullptr);
   Ref<Pektra::Activation> activation = Configure();
   Ref<ZarvPektra::ActivationResponder> responder(
      new ZarvPektra::ActivationResponder(activation.GetPtr(), response_.GetPtr(), nullptr, 0, false));
   responder->SetResult(Pektra::Box<int32_t>(6));
   ASSERT_TRUE(response_->Result());
   EXPECT_EQ(static_cast<Pektra::Primitive<int32_t> *>(response_->Result().GetPtr())->GetValue(), 6);
}

TEST_F(TraceTest, AFaultIsLoggedForwardedAndCounted) {
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation = Configure();
   Ref<ZarvPektra::ActivationResponder> responder(
      new ZarvPektra::ActivationResponder(activation.GetPtr(), response_.GetPtr(), nullptr, 0, true));
   Ref<Servedtest::Fault::Refused> fault(new Servedtest::Fault::Refused());
   responder->SetFault(fault.GetPtr());
   // Compares pointers, not contents: with no filter registered, the very same fault object must
   // reach the response.
   EXPECT_EQ(response_->Fault().GetPtr(), fault.GetPtr());
   EXPECT_EQ(
      Total(ZarvProfiler::GetThreadStatsBuilder(), "/ActivationStats/Actv='servedtest.Console.configure'/Errors"), 1);
   std::vector<std::string> lines = Texts(*capture_, kLogVerbose, "Pektra");
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0], "Invoke error: servedtest.Console.configure session: session-7 Throw: " +
                          fault->GetType()->GetName() + " ");
}

// Filters apply to faults too. When one yields something that is not a fault, here a string, the
// responder catches the exception and logs an error; SetFault returns normally, no answer is sent
// and nothing is counted.
TEST_F(TraceTest, AFaultTurnedIntoAnotherValueIsAFailureOfTheResponderOnly) {
   server_->AddResultFilter(
      new FunctionFilter([](Ref<Pektra::Any> &value) { value = Pektra::Box(std::string("not a fault")); }));
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation = Configure();
   Ref<ZarvPektra::ActivationResponder> responder(
      new ZarvPektra::ActivationResponder(activation.GetPtr(), response_.GetPtr(), nullptr, 0, true));
   Ref<Servedtest::Fault::Refused> fault(new Servedtest::Fault::Refused());
   responder->SetFault(fault.GetPtr());
   EXPECT_EQ(response_->Answers(), 0);
   EXPECT_TRUE(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().empty());
   std::vector<std::string> errors = Texts(*capture_, kLogError, "Pektra");
   ASSERT_EQ(errors.size(), 1u);
   // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
   // exception's own text open.
   EXPECT_EQ(errors[0].rfind("Caught exception while sending activation fault: ", 0), 0u) << errors[0];
}

TEST_F(TraceTest, InsideAnOperationOnlyItsBuilderCounts) {
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation = Configure();
   Ref<RavikActivationLRO> lro(new RavikActivationLRO("", "servedtest.Console.configure", "Console.configure", "op-5",
                                                      LroQueueKind::ShortRunning, activation.GetPtr(), false, false));
   lro->PushStatsScope();
   Ref<ZarvPektra::ActivationResponder> responder(
      new ZarvPektra::ActivationResponder(activation.GetPtr(), response_.GetPtr(), nullptr, 0, true));
   {
      // Makes the operation current on this thread while the answer is given, so the statistics go
      // to the operation's builder, opened by PushStatsScope above, and not to the thread's.
      LroThreadScope scope(lro.GetPtr());
      responder->SetResult(nullptr);
   }
   // The start time passed was 0, so the total depends on the clock and has no fixed value. Since
   // Total gives -1 for a missing entry, 0 or more shows that the time was recorded.
   EXPECT_GE(Total(lro->GetStats(), "/ActivationStats/Actv='servedtest.Console.configure'/TotalTime"), 0);
   EXPECT_TRUE(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().empty());
}

// One argument is passed where the method has three. The mismatch is reported, then the argument
// that is there is still printed under its parameter name. No session is given either, so the
// brackets after "session" are empty.
TEST_F(TraceTest, ArgumentsThatDoNotMatchTheParametersAreNamedAndThePrefixPrinted) {
   ScopedSetting verbose("trace.pektra.verbosity", "verbose");
   ZarvPektra::InitDebuggingInfo();
   Ref<Pektra::Activation> activation =
      ZarvTesting::MakeActivation(consoleRef_.GetPtr(), Pektra::GetManagedType<Servedtest::Console>(), "configure",
                                  {Ref<Pektra::Any>(Pektra::Box<int32_t>(5))}, response_.GetPtr());
   ZarvPektra::LogInvocation(activation.GetPtr());
   EXPECT_THAT(Texts(*capture_, kLogVerbose, "Default"),
               ElementsAre("[ZarvPektra] Invoking [configure] on [servedtest.Console:console-51] session []",
                           "[ZarvPektra] Expected 3 args. Got 1", "Arg a:\n5"));
}

class TraceSpanTest : public Brask::System::Testing::WithMockTracer<TraceTest> {
protected:
   void TearDown() override {
      // The slot is global and holds a plain pointer to the fixture's tracer, so it is emptied
      // before the base tears that tracer down.
      Oprel::Tracer::_ptrs[2].store(nullptr);
      WithMockTracer<TraceTest>::TearDown();
   }
};

TEST_F(TraceSpanTest, TheCallsSpanIsAChildOfTheCallersAndCarriesTheFailure) {
   Ref<Pektra::Activation> activation = Configure();
   Ref<ZarvPektra::ActivationResponder> responder(
      new ZarvPektra::ActivationResponder(activation.GetPtr(), response_.GetPtr(), nullptr, 0, false));
   // The tracer slot is still empty at this point, so starting a span must leave the responder
   // without one instead of failing.
   ZarvPektra::StartActivationSpan(responder.GetPtr());
   EXPECT_EQ(responder->GetSpan(), nullptr) << "no tracer, no span";

   Oprel::Tracer::_ptrs[2].store(tracer_.get());
   std::unique_ptr<opentracing::Span> caller = tracer_->StartSpan("caller");
   Ref<Pektra::RequestContext> context;
   // The caller's span context travels in the request context, which is how the call's span finds
   // its parent.
   Pektra::CreateRequestContext(Pektra::TraceContext(caller->context().Clone()), context);
   // Built directly in order to pass that request context; method, arguments and version are taken
   // over from the first activation.
   Ref<Pektra::Activation> traced(new Pektra::Activation(consoleRef_.GetPtr(), activation->GetMethod(),
                                                         activation->GetArgs(), session_.GetPtr(), context.GetPtr(),
                                                         response_.GetPtr(), activation->GetVersion()));
   responder = new ZarvPektra::ActivationResponder(traced.GetPtr(), response_.GetPtr(), nullptr, 0, false);
   ZarvPektra::StartActivationSpan(responder.GetPtr());
   ASSERT_NE(responder->GetSpan(), nullptr);
   Ref<Servedtest::Fault::Refused> fault(new Servedtest::Fault::Refused());
   responder->SetFault(fault.GetPtr());
   EXPECT_EQ(responder->GetSpan(), nullptr) << "finished with the answer";
   // The caller finishes after the call's span, which SetFault has already closed. The recorder
   // lists spans in the order they finish, so spans[0] is the call and spans[1] the caller.
   caller->Finish();

   std::vector<opentracing::mocktracer::SpanData> spans = recorder_->spans();
   ASSERT_EQ(spans.size(), 2u);
   const opentracing::mocktracer::SpanData &span = spans[0];
   EXPECT_EQ(span.operation_name, "servedtest.Console.configure");
   ASSERT_EQ(span.references.size(), 1u);
   // The single reference must carry the caller's span id, which makes the call its child.
   EXPECT_EQ(span.references[0].span_id, spans[1].span_context.span_id);
   EXPECT_EQ(span.tags.at("entity"), opentracing::Value(std::string("console-51")));
   EXPECT_EQ(span.tags.at("session"), opentracing::Value(std::string("session-7")));
   // Comparing opentracing values also compares the type held, so this tag needs a string_view
   // where the two above need a std::string.
   EXPECT_EQ(span.tags.at("span.kind"), opentracing::Value(opentracing::string_view("server")));
   EXPECT_EQ(span.tags.at("error"), opentracing::Value(true));
   // Checks that the error type is tagged, without fixing its text.
   EXPECT_EQ(span.tags.count("error.type"), 1u);
}

}  // namespace
