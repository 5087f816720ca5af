/*
 * Checks the long-running operations of ZarvLRO, from settings, ids and progress over queues,
 * workers and steps to cancelling, the reaping of completed tasks and the tracking of a remote
 * task. Most operations are TestLro objects whose body the case supplies; results are read from
 * queue states, task states, faults and captured log lines. Settings, the lists of ZarvLroList and
 * the task manager are shared by the process, so the fixtures reset them between cases. LroTest
 * resets settings and lists, QueueTest adds a task manager and thread limits, and TrackingTest
 * adds a fake publisher and a simulated clock. Limits(0) keeps queued operations queued; Limits(8)
 * lets workers take them at once.
 */
#include "zarv/common/zarvLro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/mockTracerTestSupport.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;
using testing::ElementsAre;
using ZarvTesting::ScopedSetting;
using ZarvTesting::Texts;

// An operation whose body the test gives, with the protected state in reach.
class TestLro : public ZarvLRO {
public:
   using ZarvLRO::ZarvLRO;
   // Without a body the operation ends at once with success and no result, which suits the cases
   // that only look at queueing, ids or keys.
   void Run() override {
      if (body) {
         body(this);
      }
   }
   // The body of the operation; set before it is queued.
   std::function<void(TestLro *)> body;
   // Makes a step end in waiting instead of completion: a body that calls this leaves its
   // operation Descheduled until a callback is dispatched. No task is entered in _trackedTasks, so
   // DispatchCallback, which refuses while a task is tracked, still accepts one.
   void StartTracking() { _asyncTracking = true; }

   // Writes the state directly under the operation's lock and touches no queue, count or worker.
   // That lets a case start from any state without the steps that lead there, even from a number
   // outside the enumeration.
   void SetQueueState(LroQueueState state) {
      ZarvMutexHold hold(_lock.GetPtr());
      _queueState = state;
   }
   // Changes the operation's own copy of the state and leaves the one in its ZarvTask alone. A
   // case that needs both to agree also calls StoreState on the task.
   void SetTaskState(uint32_t state) {
      ZarvMutexHold hold(_lock.GetPtr());
      _taskState = state;
   }
   // Naming the key is enough: the index operator creates an entry with a default value, and from
   // then on the operation counts as tracking a task.
   void TrackRemoteTask() {
      ZarvMutexHold hold(_lock.GetPtr());
      _trackedTasks["task-remote"];
   }
   // The constructor makes up an id when it is given an empty one, so an operation without an id
   // can only be had by clearing it afterwards.
   void ClearOpId() { _opId.clear(); }
};

// Makes a LongRunning operation without activation, all under the same schedule key. The task mode
// decides what a case can look at: mode 2 gives no task, so GetTask() is null; modes 0 and 1 give
// one, and a task of mode 0 also shows up among the recent tasks.
Ref<TestLro> MakeLro(const std::string &opId = "", uint32_t taskMode = 2) {
   return Brask::MakeRef<TestLro>("", true, "TestLRO", opId, ZarvLRO::ScheduleKey("internal", "zarv"), taskMode, false,
                                  nullptr, LroQueueKind::LongRunning);
}

// Makes a ShortRunning operation keyed by session, so that a case chooses which operations compete
// under one key. The body is stored before the caller gets the operation, because a worker may run
// it as soon as it is queued. Mode 2 means there is no task to inspect; cases that need one build
// the operation themselves with mode 0.
Ref<TestLro> MakeShort(const std::string &session, const std::function<void(TestLro *)> &body = nullptr) {
   Ref<TestLro> lro = Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("session", session), 2,
                                              false, nullptr, LroQueueKind::ShortRunning);
   lro->body = body;
   return lro;
}

// Takes the constructor for operations that answer an activation. No schedule key is passed here:
// for an activation with a session, the key and the user come from that session.
Ref<TestLro> MakeActivationLro(Pektra::Activation *activation, uint32_t taskMode = 2) {
   return Brask::MakeRef<TestLro>("", true, "tamsk.Test.run", "Test.run", "", LroQueueKind::ShortRunning, taskMode,
                                  false, activation);
}

// Every case starts from the defaults of a process whose start-up read no setting.
class LroTest : public ZarvTesting::AppTest {
protected:
   // Resetting at both ends makes a case independent of what ran before it and leaves nothing
   // behind for other tests of the process.
   LroTest() { ResetLroSettingsForTest(); }
   ~LroTest() override {
      // For queue cases this runs after ~QueueTest, which has by then waited until the workers are
      // gone, so nobody uses the settings or lists while they are cleared.
      ResetLroSettingsForTest();
      ZarvLroList::ResetForTest();
   }
};

// ---------------------------------------------------------------------------------------------
// Settings and thread limits

TEST_F(LroTest, WithoutTaskKeysEverySettingHasItsDefault) {
   ZarvLRO::InitSettings();
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
   const LroSettings &settings = GetLroSettings();
   // The arrays are indexed by kind in the order Internal, Blocker, ShortRunning, LongRunning.
   EXPECT_THAT(settings.queuedLimit, ElementsAre(5000, 5000, 5000, 5000));
   // Six threads are reserved for ShortRunning and two for LongRunning. Their sum, 8, is also the
   // smallest value task.maxThreads can take in the next case.
   EXPECT_THAT(settings.reserved, ElementsAre(0u, 0u, 6u, 2u));
   EXPECT_EQ(settings.maxThreads, 32u);
   EXPECT_EQ(settings.completedLifetime, 600u);
   EXPECT_EQ(settings.minCompletedLifetime, 60u);
   EXPECT_EQ(settings.unregisterLifetime, 600u);
   EXPECT_EQ(settings.completedMaxEntries, 200u);
   EXPECT_EQ(settings.taskTimeoutMillis, 2400000u);
   EXPECT_EQ(settings.fallbackPollingIntervalMillis, 300000u);
   EXPECT_FALSE(settings.distributedBacktrace);
   EXPECT_FALSE(settings.traceEvents);
}

TEST_F(LroTest, TaskKeysAreReadAndMaxThreadsIsClamped) {
   struct Case {
      const char *maxThreads;
      uint32_t expected;
      const char *warning;
   };
   // Covers both ends of the range 8 to 32 and a value beyond each: 100 comes down to 32 and 4
   // goes up to 8, each with one warning, while 8 and 32 are taken as they are and must log
   // nothing.
   const Case cases[] = {
      {"100", 32, "[ZarvLRO] 100 requested for task.maxThreads exceedsmax allowed; capping to 32"},
      {"4", 8, "[ZarvLRO] 4 requested for task.maxThreads is less thanmin required; raising to 8"},
      {"8", 8, nullptr},
      {"32", 32, nullptr},
   };
   for (const Case &c : cases) {
      ScopedSetting maxThreads("task.maxThreads", c.maxThreads);
      LogCapture capture({"zarvLro"});
      // The setting is read during this call, so the scoped value has to be in place before it,
      // and the capture too if the warning is to be seen.
      ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
      EXPECT_EQ(GetLroSettings().maxThreads, c.expected) << c.maxThreads;
      std::vector<std::string> warnings = Texts(capture, kLogWarning, "zarvLro");
      if (c.warning != nullptr) {
         EXPECT_THAT(warnings, ElementsAre(c.warning));
      } else {
         EXPECT_TRUE(warnings.empty()) << c.maxThreads;
      }
   }

   ScopedSetting shortLimit("task.limit.short", "2");
   ScopedSetting longLimit("task.limit.long", "0");
   ScopedSetting internalLimit("task.limit.internal", "7");
   ScopedSetting timeout("task.timeout", "10");
   ScopedSetting polling("task.fallbackPollingInterval", "3");
   ScopedSetting trace("trace.lroEvents.enable", "true");
   // The settings are read in two calls. Later cases show that InitSettings alone is enough for
   // the trace switch and InitTaskLimits alone for the queue limits, so a case that sets keys of
   // both sorts makes both calls.
   ZarvLRO::InitSettings();
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
   // The key for internal operations lands at index 0, the one for short at 2 and the one for long
   // at 3. Blocker, for which no key is set, keeps its 5000. The 0 is stored as given and later
   // means that the queue has no limit.
   EXPECT_THAT(GetLroSettings().queuedLimit, ElementsAre(7, 5000, 2, 0));
   // Both times are given in seconds and kept in milliseconds: 10 becomes 10000 and 3 becomes
   // 3000.
   EXPECT_EQ(GetLroSettings().taskTimeoutMillis, 10000u);
   EXPECT_EQ(GetLroSettings().fallbackPollingIntervalMillis, 3000u);
   EXPECT_TRUE(GetLroSettings().traceEvents);
}

TEST_F(LroTest, UnregisterLifetimeIsNeverAboveTheCompletedLifetime) {
   {
      ScopedSetting completed("task.completedLifetime", "300");
      ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
      EXPECT_EQ(GetLroSettings().completedLifetime, 300u);
      // Nothing sets the unregister lifetime here, so its default of 600 would apply; the
      // completed lifetime of 300 is lower and pulls it down.
      EXPECT_EQ(GetLroSettings().unregisterLifetime, 300u);
   }
   ScopedSetting unregister("task.unregisterLifetime", "120");
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
   // 120 lies below the completed lifetime, be that 300 or the default 600, and is therefore taken
   // unchanged.
   EXPECT_EQ(GetLroSettings().unregisterLifetime, 120u);
}

TEST_F(LroTest, ThreadLimitsOfTheStartUpSettings) {
   LroThreadLimitsSpec spec;
   uint32_t minThreads = 4;
   uint32_t maxThreads = 0;
   LogCapture capture({"zarvLro"});
   // The last two arguments and the spec are read and overwritten: minThreads goes in as a base of
   // 4, and maxRootLros of the spec may come back lower. A second computation therefore needs
   // fresh values.
   ZarvLRO::ComputeThreadLimits(128, spec, minThreads, maxThreads);
   // The base of 4 plus the 8 of minRootLros gives 12, and the same 4 plus the 32 of maxRootLros
   // gives 36, which is well within the limit of 128.
   EXPECT_EQ(minThreads, 12u);
   EXPECT_EQ(maxThreads, 36u);
   EXPECT_EQ(spec.maxRootLros, 32u);
   EXPECT_THAT(Texts(capture, kLogInfo, "zarvLro"),
               ElementsAre("[ZarvLRO] minThreads: 12, maxThreads: 36, minRootLros: 8, maxRootLros: 32, and "
                           "threadLimit: 128"));
}

TEST_F(LroTest, ThreadLimitsAreCappedByTheLimit) {
   LroThreadLimitsSpec spec;
   spec.maxRootLros = 200;
   uint32_t minThreads = 4;
   uint32_t maxThreads = 0;
   ZarvLRO::ComputeThreadLimits(128, spec, minThreads, maxThreads);
   // 200 wanted operations and the base of 4 would need 204 threads. Both the thread count and the
   // number of operations stop at the limit of 128.
   EXPECT_EQ(maxThreads, 128u);
   EXPECT_EQ(spec.maxRootLros, 128u);

   // The widest kind decides how many operations fit.
   LroThreadLimitsSpec wide;
   wide.maxRootLros = 200;
   // Index 3 is LongRunning, so an operation of that kind now stands for four threads while the
   // other kinds keep their factor.
   wide.threadFactor[3] = 4;
   minThreads = 0;
   maxThreads = 0;
   ZarvLRO::ComputeThreadLimits(128, wide, minThreads, maxThreads);
   // The reserved operations are weighted by their factors: 6 short ones at 1 and 2 long ones at 4
   // make 14, on top of a base of 0.
   EXPECT_EQ(minThreads, 6u + 2u * 4u);
   EXPECT_EQ(maxThreads, 128u);
   // 128 threads divided by the largest factor, 4, leave room for 32 operations, although 200 were
   // asked for.
   EXPECT_EQ(wide.maxRootLros, 32u);
}

TEST_F(LroTest, StatisticsShowRunningAndQueuedPerKind) {
   // The counters are set by hand, with no operation behind them. The queued count is atomic,
   // whereas the running count is a plain number that the other cases touch under the list lock;
   // without workers here, no lock is needed.
   ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).store(3);
   ZarvLroList::Running(LroQueueKind::LongRunning) = 2;
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   ZarvLroList::ReportStats(builder);
   std::string names;
   for (const auto &entry : builder.GetAccumulators()) {
      names += entry.first + "\n";
   }
   // Four kinds with a Running and a Queued entry each make 8. Kinds whose counters are zero are
   // reported as well, as the Internal and Blocker names below show.
   EXPECT_EQ(builder.GetAccumulators().size(), 8u) << names;
   for (const char *name : {"ThreadPool/ZarvLro/Internal/Running", "ThreadPool/ZarvLro/ShortRunning/Queued",
                            "ThreadPool/ZarvLro/LongRunning/Running", "ThreadPool/ZarvLro/Blocker/Queued"}) {
      EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
   }
   Brask::PerfCounter::LwStatsBuilderImpl fresh;
   EXPECT_EQ(builder.GetPath(), fresh.GetPath());  // every name pushed was popped
}

TEST_F(LroTest, OnlyTasksOfListedOrServedModesAreKeptForUnregistering) {
   Ref<TestLro> internal = MakeLro("", 2);
   EXPECT_EQ(internal->GetTask(), nullptr);
   Ref<TestLro> listed = MakeLro("", 0);
   Ref<TestLro> served = MakeLro("", 1);
   ZarvLroList::ScheduleUnregister(Ref<ZarvTask>(listed->GetTask()));
   ZarvLroList::ScheduleUnregister(Ref<ZarvTask>(served->GetTask()));
   std::vector<Ref<ZarvTask>> kept = ZarvLroList::CopyCompletedTasks();
   // Tasks of modes 0 and 1 both stay in the completed list, in the order they were handed over.
   // An operation of mode 2 has no task and so nothing to hand over.
   ASSERT_EQ(kept.size(), 2u);
   EXPECT_EQ(kept[0].GetPtr(), listed->GetTask());
   EXPECT_EQ(kept[1].GetPtr(), served->GetTask());
}

// ---------------------------------------------------------------------------------------------
// Names and op ids

TEST_F(LroTest, NamesCountUpAndOpIdsGetARandomSuffix) {
   // The number in the name comes from a counter that earlier cases have moved on. So the case
   // reads the first name and expects the following number for the second, instead of a constant.
   Ref<TestLro> first = MakeLro();
   Ref<TestLro> second = MakeLro();
   std::smatch match;
   ASSERT_TRUE(std::regex_match(first->GetName(), match, std::regex("lro-([0-9]+)")));
   EXPECT_EQ(second->GetName(), "lro-" + std::to_string(std::stoul(match[1]) + 1));
   // The suffix is hexadecimal and not padded, so it can have anything from one to eight digits.
   EXPECT_TRUE(std::regex_match(first->GetOpId(), std::regex(first->GetName() + "-[0-9a-f]{1,8}"))) << first->GetOpId();
   EXPECT_EQ(MakeLro("given")->GetOpId(), "given");
}

TEST_F(LroTest, OperationsMadeInAStepAreChildrenOfItsOpId) {
   Ref<TestLro> parent = MakeLro("abc");
   std::vector<std::string> children;
   {
      // While this scope stands, the parent is the current operation of the thread, and an
      // operation made without an id derives one from the parent's.
      LroThreadScope scope(parent.GetPtr());
      for (int i = 0; i < 256; ++i) {
         children.push_back(MakeLro()->GetOpId());
      }
      // A given id wins over the parent's, and it is used without any suffix.
      EXPECT_EQ(MakeLro("mine")->GetOpId(), "mine");
   }
   // Children are numbered from 1 in hexadecimal with at least two digits: the 10th is 0a and the
   // 255th ff. The 256th does not wrap round but grows to 100, which is why the loop makes 256 of
   // them.
   EXPECT_EQ(children[0], "abc-01");
   EXPECT_EQ(children[1], "abc-02");
   EXPECT_EQ(children[9], "abc-0a");
   EXPECT_EQ(children[254], "abc-ff");
   EXPECT_EQ(children[255], "abc-100");
   EXPECT_EQ(ZarvLRO::GetCurrent(), nullptr);
   // With the scope gone the thread has no current operation, and ids start from the name again.
   EXPECT_NE(MakeLro()->GetOpId().rfind("lro-", 0), std::string::npos);
}

TEST_F(LroTest, OpIdsAreCutTo256Characters) {
   std::string longId(300, 'x');
   Ref<TestLro> given = MakeLro(longId);
   EXPECT_EQ(given->GetOpId(), longId.substr(0, 256));
   Ref<TestLro> parent = MakeLro(std::string(255, 'p'));
   LroThreadScope scope(parent.GetPtr());
   // The parent's 255 characters leave room for one more, so the cut keeps the dash of the child
   // suffix and drops the number behind it.
   EXPECT_EQ(MakeLro()->GetOpId(), std::string(255, 'p') + "-");
}

TEST_F(LroTest, TaskModesDecideTheTask) {
   Ref<TestLro> listed = MakeLro("", 0);
   ASSERT_NE(listed->GetTask(), nullptr);
   EXPECT_TRUE(std::regex_match(listed->GetTaskIdRef(), std::regex("task-[0-9]+"))) << listed->GetTaskIdRef();
   EXPECT_EQ(listed->GetTask()->GetMode(), 0u);
   Ref<TestLro> internal = MakeLro("", 2);
   // Code that handles an operation of mode 2 has to expect a null task. The accessors cope with
   // it and answer with empty strings or null.
   EXPECT_EQ(internal->GetTask(), nullptr);
   EXPECT_EQ(internal->GetTaskIdRef(), "");
   EXPECT_EQ(internal->GetTaskName(), "");
   EXPECT_EQ(internal->GetTaskMoRef(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// State, progress, reason

TEST_F(LroTest, ProgressOnlyMovesForwardAndIsPublishedOnChange) {
   Ref<TestLro> lro = MakeLro("", 0);
   ZarvTask *task = lro->GetTask();
   // The state is held twice, by the operation and by its task, so the case sets both to running.
   lro->SetTaskState(ZarvTask::kRunning);
   task->StoreState(ZarvTask::kRunning);

   // 150 is cut to 100 before it is stored, and the change goes out as a single publication.
   lro->SetPhasePercentDone(150);
   EXPECT_FLOAT_EQ(lro->GetPhasePercent(), 100);
   EXPECT_EQ(task->GetProgress(), 100u);
   EXPECT_EQ(task->CountPublished("info.progress"), 1u);

   // A lower value is dropped without a trace: the phase stays at 100 and the count of
   // publications stays at 1.
   lro->SetPhasePercentDone(40);
   EXPECT_FLOAT_EQ(lro->GetPhasePercent(), 100);
   EXPECT_EQ(task->CountPublished("info.progress"), 1u);

   // The first operation has reached 100 and can go no further, so small steps need a fresh one.
   Ref<TestLro> fine = MakeLro("", 0);
   fine->SetTaskState(ZarvTask::kRunning);
   fine->GetTask()->StoreState(ZarvTask::kRunning);
   fine->SetPhasePercentDone(10);
   // The step of 0.00005 is too small to count as a change. The float nearest to 10.00005 is some
   // fifty representable values above 10, far more than the four that EXPECT_FLOAT_EQ tolerates,
   // so the check below would notice if it had been taken.
   fine->SetPhasePercentDone(10.00005f);
   EXPECT_FLOAT_EQ(fine->GetPhasePercent(), 10);
   EXPECT_EQ(fine->GetTask()->CountPublished("info.progress"), 1u);
}

TEST_F(LroTest, ProgressOfAnOperationThatIsNotRunningIsIgnored) {
   Ref<TestLro> lro = MakeLro("", 0);
   // The operation's own state decides here; the state of its task is left as it was made.
   lro->SetTaskState(ZarvTask::kSuccess);
   LogCapture capture({"zarvLro"});
   lro->SetPhasePercentDone(50);
   EXPECT_THAT(Texts(capture, kLogError, "zarvLro"), ElementsAre("Ignoring SetPhasePercentDone for a completed task"));
   EXPECT_FLOAT_EQ(lro->GetPhasePercent(), 0);
   EXPECT_EQ(lro->GetTask()->CountPublished("info.progress"), 0u);
}

TEST_F(LroTest, RescheduleMovesOnlyRunningAndDescheduledOperations) {
   struct Case {
      LroQueueState before;
      LroQueueState after;
      bool logged;
   };
   // Two states move. A Running operation becomes Descheduled and logs nothing; a Descheduled one
   // goes back to Queued. New, Queued and Completed stay as they are, yet the line about
   // rescheduling is still written for them.
   const Case cases[] = {
      {LroQueueState::Running, LroQueueState::Descheduled, false},
      {LroQueueState::Descheduled, LroQueueState::Queued, true},
      {LroQueueState::New, LroQueueState::New, true},
      {LroQueueState::Queued, LroQueueState::Queued, true},
      {LroQueueState::Completed, LroQueueState::Completed, true},
   };
   for (const Case &c : cases) {
      // Mode 0 gives the operation a task, whose id the log line then shows.
      Ref<TestLro> lro = MakeLro("", 0);
      lro->SetQueueState(c.before);
      LogCapture capture({"zarvLro"});
      lro->Reschedule();
      EXPECT_EQ(lro->GetQueueState(), c.after) << static_cast<int>(c.before);
      std::vector<std::string> lines = Texts(capture, kLogVerbose, "zarvLro");
      if (c.logged) {
         EXPECT_THAT(lines, ElementsAre("[ZarvLRO] Task " + lro->GetTaskIdRef() + " has been rescheduled"));
      } else {
         EXPECT_TRUE(lines.empty());
      }
      EXPECT_TRUE(Texts(capture, kLogError, "zarvLro").empty());
   }

   Ref<TestLro> odd = MakeLro();
   // 9 belongs to no enumerator. Reschedule reports the number as an error, and the ordinary line
   // follows all the same.
   odd->SetQueueState(static_cast<LroQueueState>(9));
   LogCapture capture({"zarvLro"});
   odd->Reschedule();
   EXPECT_THAT(Texts(capture, kLogError, "zarvLro"), ElementsAre("[ZarvLRO] Unknown LRO queue state 9"));
   // Without a task the line names the operation.
   EXPECT_THAT(Texts(capture, kLogVerbose, "zarvLro"),
               ElementsAre("[ZarvLRO] Task " + odd->GetName() + " has been rescheduled"));
}

TEST_F(LroTest, DispatchingACallbackWhileTrackingIsRefused) {
   Ref<TestLro> lro = MakeLro();
   lro->SetQueueState(LroQueueState::Running);
   // With a task being tracked, the next step belongs to the tracking. A callback from elsewhere
   // would take its place.
   lro->TrackRemoteTask();
   try {
      // The exception comes before anything has changed: afterwards the operation is still Running
      // and keeps its old step.
      lro->DispatchCallback([] { return true; });
      FAIL() << "no exception";
   } catch (const Brask::InvalidStateException &e) {
      EXPECT_EQ(e.GetMessage(), "Invalid state");
   }
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Running);
   // The old step stays: the main step runs the (empty) body and completes the operation.
   EXPECT_TRUE(lro->RunStep());
}

TEST_F(LroTest, ADispatchedCallbackBecomesTheNextStep) {
   Ref<TestLro> lro = MakeLro();
   lro->SetQueueState(LroQueueState::Running);
   int calls = 0;
   // The callback holds calls by reference and stays with the operation between steps, so the
   // counter has to live until the last RunStep.
   lro->DispatchCallback([&] {
      ++calls;
      return calls > 1;
   });
   // Dispatching to a Running operation also reschedules it, and for that state rescheduling means
   // Descheduled.
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Descheduled);
   // RunStep passes on what the callback returns. On the first run calls is 1, so it returns false
   // and the callback stays the next step; on the second run calls is 2 and it returns true.
   EXPECT_FALSE(lro->RunStep());
   EXPECT_TRUE(lro->RunStep());
   EXPECT_EQ(calls, 2);
}

TEST_F(LroTest, AStartKeepsTheCancelableFlagAnEarlierStepSet) {
   Ref<TestLro> lro = MakeLro("", 0);
   // An operation starts out as not cancelable, as the next case shows. MarkStarted may run more
   // than once, so it must not put that default back over what was set here.
   lro->SetCancelable(true, false);
   lro->MarkStarted();
   EXPECT_TRUE(lro->IsCancelable());
   lro->MarkStarted();
   EXPECT_TRUE(lro->IsCancelable()) << "a second start, after a reschedule, keeps it too";
}

TEST_F(LroTest, ResultAndStartAndCompletionReachTheTask) {
   Ref<TestLro> lro = MakeLro("", 0);
   ZarvTask *task = lro->GetTask();
   lro->MarkStarted();
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Running);
   EXPECT_FALSE(lro->IsCancelable());
   EXPECT_EQ(task->CountPublished("info.startTime"), 1u);
   // The value is kept in a Ref of its own so that the task's result can be compared by address:
   // the task ends up with this very object, not with a copy of it.
   Ref<Pektra::Any> value(Pektra::Box(std::string("done")));
   lro->SetResult(value.GetPtr());
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);
   EXPECT_EQ(task->GetState(), ZarvTask::kSuccess);
   EXPECT_EQ(task->GetResult().GetPtr(), value.GetPtr());
   // Success and completion are separate steps. SetResult has already turned both states to
   // kSuccess; this call moves the queue state and sets the completion time.
   lro->MarkCompleted();
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Completed);
   EXPECT_TRUE(task->IsCompleteTimeSet());
}

TEST_F(LroTest, ReasonWithoutTaskIsKeptOrTakenFromTheSession) {
   Ref<Brask::Session> session;
   Brask::CreateSession("s-17", -1, session);
   // The session is the only thing this activation carries; object and method stay null. Schedule
   // key and user must therefore come from the session alone.
   Ref<Pektra::Activation> activation(
      new Pektra::Activation(nullptr, nullptr, Pektra::MethodArgs(), session.GetPtr(), nullptr, nullptr, nullptr));
   Ref<TestLro> lro = MakeActivationLro(activation.GetPtr());
   EXPECT_EQ(lro->GetScheduleKey(), ZarvLRO::ScheduleKey("session", "s-17"));
   EXPECT_EQ(lro->GetUserName(), "_auth_anon_");
   // A reason set later takes precedence, so the user changes from the anonymous name of the
   // session to this one, although the session is still there.
   Ref<Tamsk::TaskReasonUser> named(new Tamsk::TaskReasonUser());
   named->userName = "operator";
   lro->SetReason(named.GetPtr());
   EXPECT_EQ(lro->GetUserName(), "operator");

   // A plain operation has no user; a listed task starts with the system as its reason.
   EXPECT_EQ(MakeLro()->GetReason().GetPtr(), nullptr);
   Ref<Tamsk::TaskReason> system = MakeLro("", 0)->GetReason();
   EXPECT_NE(dynamic_cast<Tamsk::TaskReasonSystem *>(system.GetPtr()), nullptr);
}

TEST_F(LroTest, LogIdentityOfAPlainOperation) {
   Ref<TestLro> lro = MakeLro("", 0);
   ZarvLRO::LogIdentity identity = lro->GetLogIdentity(nullptr);
   EXPECT_EQ(identity.identity, lro->GetTaskIdRef());
   EXPECT_EQ(identity.method, "TestLRO");
   EXPECT_EQ(identity.level, kLogInfo);
   // Two things differ from the operation above. Mode 2 leaves no task id, so the name of the
   // operation takes its place, and for an operation with this activity name the level drops from
   // info to verbose.
   Ref<TestLro> sync = Brask::MakeRef<TestLro>("", true, "ZarvdInvtHostSyncHostLRO:host-17", "", ZarvLRO::ScheduleKey(),
                                               2, false, nullptr, LroQueueKind::LongRunning);
   EXPECT_EQ(sync->GetLogIdentity(nullptr).identity, sync->GetName());
   EXPECT_EQ(sync->GetLogIdentity(nullptr).level, kLogVerbose);
}

// ---------------------------------------------------------------------------------------------
// The argument dump

class FakeField : public Pektra::DataField {
public:
   // Only the name and the secret flag vary between fields. The remaining answers are constants
   // that describe a plain, required value that is not an array; the types are null, so the dump
   // has to work from the arguments themselves.
   FakeField(std::string name, bool secret) : _name(std::move(name)), _secret(secret) {}
   const Pektra::Type *GetType() const override { return nullptr; }
   const std::string &GetName() const override { return _name; }
   const std::string &GetWsdlName() const override { return _name; }
   const std::string &GetPrivilege() const override { return _empty; }
   bool IsOptional() const override { return false; }
   bool IsPrimitive() const override { return true; }
   bool IsReadOnly() const override { return false; }
   bool IsLink() const override { return false; }
   const Pektra::Type *GetDeclaredType() const override { return nullptr; }
   bool IsLinkable() const override { return false; }
   bool IsArray() const override { return false; }
   bool HasFlag0x40() const override { return false; }
   bool HasFlag0x80() const override { return false; }
   bool HasFlag0x100() const override { return false; }
   const Pektra::Version *GetVersion() const override { return nullptr; }
   bool IsCompatible(const Pektra::Version *) const override { return true; }
   bool IsSecret() const override { return _secret; }
   bool HasFlag0x400() const override { return false; }
   uint32_t GetFlags() const override { return 0; }

private:
   std::string _name;
   // GetPrivilege returns a reference, so the empty string it refers to must live as long as the
   // field.
   std::string _empty;
   bool _secret;
};

// Exists to hand a list of parameters to DumpArgs. The two invoke functions do nothing, and the
// second base class supplies the reference counting that lets a Ref hold the method.
class FakeMethod : public Pektra::ManagedMethod, public Brask::ObjectImpl {
public:
   explicit FakeMethod(std::vector<const Pektra::DataField *> parameters) : _parameters(std::move(parameters)) {}
   const Pektra::ManagedObjectType *GetDeclaringType() const override { return nullptr; }
   const std::string &GetName() const override { return _name; }
   const std::string &GetQualifiedName() const override { return _name; }
   const std::string &GetWsdlName() const override { return _name; }
   const std::string &GetPrivilege(const Pektra::Type *) const override { return _name; }
   const Pektra::ManagedProperty *GetProperty() const override { return nullptr; }
   const std::vector<const Pektra::DataField *> &GetParameters() const override { return _parameters; }
   const Pektra::DataField *GetResult() const override { return nullptr; }
   void GetFaults(std::vector<const Pektra::DataObjectType *> &) const override {}
   bool IsTask() const override { return false; }
   bool HasSecondFlag() const override { return false; }
   void Invoke(Pektra::ManagedObject *, Pektra::MethodArgs &, Ref<Pektra::Any> &) const override {}
   const Pektra::Version *GetVersion() const override { return nullptr; }
   bool IsCompatible(const Pektra::Version *) const override { return true; }
   bool IsAvailableIn(const Pektra::Version *) const override { return true; }
   const Pektra::Type *GetTaskType() const override { return nullptr; }
   int32_t GetIndex() const override { return 0; }
   void SetIndex(uint32_t) override {}
   void InvokeDirect(Pektra::ManagedObject *, Pektra::MethodArgs &, Ref<Pektra::Any> &) const override {}

private:
   std::string _name = "test.Thing.configure";
   // The fields are not owned. They live on the stack of the test and have to outlive the method.
   std::vector<const Pektra::DataField *> _parameters;
};

// Returns what DumpArgs writes for an activation that has just a method and arguments. The two
// lists may differ in length, which is how the case about undescribed arguments provokes the
// mismatch. The method stays in a Ref until the dump is done, since the activation is given a
// plain pointer to it.
std::string Dump(const std::vector<const Pektra::DataField *> &parameters, const Pektra::MethodArgs &args) {
   Ref<FakeMethod> method = Brask::MakeRef<FakeMethod>(parameters);
   Ref<Pektra::Activation> activation(
      new Pektra::Activation(nullptr, method.GetPtr(), args, nullptr, nullptr, nullptr, nullptr));
   Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
   ZarvLRO::DumpArgs(*out, activation.GetPtr());
   return out->GetString();
}

TEST_F(LroTest, ArgumentDumpHidesSecrets) {
   Pektra::InitTypeSystem();
   // The fields cover different ways a secret can reach the dump. newPassword is not flagged, so
   // its name has to hide it; token carries the flag; OvfEnv is shown but must lose the secret
   // properties inside it; ticket is a data object of which one member may be shown and another
   // not.
   FakeField host("host", false);
   FakeField newPassword("newPassword", false);
   FakeField token("token", true);
   FakeField ovf("OvfEnv", false);
   FakeField ticket("ticket", false);
   Ref<Tamsk::SessionManager::LocalTicket> nested(new Tamsk::SessionManager::LocalTicket());
   nested->userName = "operator";
   nested->passwordFilePath = "/tmp/secret-file";
   // Two of the three properties hold secrets, told apart by their keys alone. The hostname
   // between them must survive, so dropping the whole document would not do.
   const std::string environment =
      "<Environment xmlns:oe=\"http://example.org/env\"><PropertySection>"
      "<Property oe:key=\"adminPassword\" oe:value=\"hunter2\"/>"
      "<Property oe:key=\"hostname\" oe:value=\"vm-42\"/>"
      "<Property oe:key=\"passphrase\" oe:value=\"open-sesame\"/>"
      "</PropertySection></Environment>";
   // Arguments are matched to the fields by position, so both lists have to keep the same order.
   std::string text = Dump(
      {&host, &newPassword, &token, &ovf, &ticket},
      {Ref<Pektra::Any>(Pektra::Box(std::string("host-17.example"))),
       Ref<Pektra::Any>(Pektra::Box(std::string("s3cret-new"))), Ref<Pektra::Any>(Pektra::Box(std::string("t0ken"))),
       Ref<Pektra::Any>(Pektra::Box(environment)), Ref<Pektra::Any>(nested.GetPtr())});
   EXPECT_NE(text.find("\nArg host:\n"), std::string::npos) << text;
   EXPECT_NE(text.find("host-17.example"), std::string::npos) << text;
   EXPECT_NE(text.find("\nArg newPassword:\n(not shown)\n"), std::string::npos) << text;
   EXPECT_NE(text.find("\nArg token:\n(not shown)\n"), std::string::npos) << text;
   EXPECT_NE(text.find("\nArg OvfEnv:\n\n"), std::string::npos) << text;
   EXPECT_NE(text.find("vm-42"), std::string::npos) << text;
   EXPECT_NE(text.find("operator"), std::string::npos) << text;
   // The whole text is searched, not just the section of the argument, so a secret fails the case
   // wherever it turns up.
   for (const char *secret : {"s3cret-new", "t0ken", "hunter2", "open-sesame", "/tmp/secret-file"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
   }
   // Five fields and five arguments agree, so the line about an unexpected number of arguments
   // must not appear.
   EXPECT_EQ(text.find("Expected"), std::string::npos) << text;
}

TEST_F(LroTest, ArgumentDumpNamesUndescribedArguments) {
   FakeField a("a", false);
   FakeField b("b", false);
   std::string text =
      Dump({&a, &b}, {Ref<Pektra::Any>(Pektra::Box(std::string("x"))), Ref<Pektra::Any>(Pektra::Box(std::string("y"))),
                      Ref<Pektra::Any>(Pektra::Box(std::string("z")))});
   // Searching backwards from position 0 can only match at the very start, so this checks that the
   // mismatch is reported before the first argument.
   EXPECT_EQ(text.rfind("\nExpected 2 args. Got 3", 0), 0u) << text;
   // The third argument has no field to name it and gets question marks instead. Its value is
   // still written.
   EXPECT_NE(text.find("\nArg ???:\n"), std::string::npos) << text;
   EXPECT_NE(text.find("z"), std::string::npos) << text;

   // The name is written in lower case this time and still gets the special treatment, so case
   // does not matter.
   FakeField ovf("ovfenv", false);
   std::string broken = Dump({&ovf}, {Ref<Pektra::Any>(Pektra::Box(std::string("<Environment")))});
   // The text cannot be parsed as XML, so the heading stands alone. Writing the raw text instead
   // could reveal what the filter would have removed.
   EXPECT_EQ(broken, "\nArg ovfenv:\n");
   Ref<Brask::StringWriter> none = Brask::CreateStringWriter();
   // Operations without an activation exist, so null is a valid argument and leaves the writer
   // empty.
   ZarvLRO::DumpArgs(*none, nullptr);
   EXPECT_EQ(none->GetString(), "");
}

// The agent's own login call, as its description declares it: the password never reaches a dump.
TEST_F(LroTest, ALoginDumpShowsNoPassword) {
   Pektra::InitTypeSystem();
   // The description comes from the registered type instead of a FakeField, which is why the type
   // system is set up first. The case thus depends on how that type declares its parameters.
   const Pektra::ManagedMethod *login = Pektra::GetManagedType<Vask::RavikService>()->FindMethod("login");
   ASSERT_NE(login, nullptr);
   // The order follows the parameters of the method: the second value is the one that the dump
   // must list under password.
   Pektra::MethodArgs args = {Ref<Pektra::Any>(Pektra::Box(std::string("zarvuser"))),
                              Ref<Pektra::Any>(Pektra::Box(std::string("s3cret-login"))),
                              Ref<Pektra::Any>(Pektra::Box(int32_t(902)))};
   Ref<Pektra::Activation> activation(new Pektra::Activation(nullptr, login, args, nullptr, nullptr, nullptr, nullptr));
   Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
   ZarvLRO::DumpArgs(*out, activation.GetPtr());
   const std::string text = out->GetString();
   EXPECT_NE(text.find("zarvuser"), std::string::npos) << text;
   EXPECT_NE(text.find("\nArg password:\n(not shown)"), std::string::npos) << text;
   EXPECT_EQ(text.find("s3cret-login"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Execution context

class RecordingElement : public Zarv::Common::Lro::LroExecutionElement {
public:
   RecordingElement(std::string name, std::vector<std::string> &calls) : _name(std::move(name)), _calls(calls) {}
   void Enter() override { _calls.push_back("enter " + _name); }
   void Exit() override { _calls.push_back("exit " + _name); }

private:
   std::string _name;
   // A reference to the vector of the test, which therefore has to outlive every element and the
   // context that holds them.
   std::vector<std::string> &_calls;
};

TEST(LroExecutionContext, EntersInOrderAndExitsInReverse) {
   std::vector<std::string> calls;
   Ref<Zarv::Common::Lro::LroExecutionContext> context = Brask::MakeRef<Zarv::Common::Lro::LroExecutionContext>();
   context->EnterAll();
   context->ExitAll();
   EXPECT_TRUE(calls.empty());
   Ref<RecordingElement> a = Brask::MakeRef<RecordingElement>("A", calls);
   Ref<RecordingElement> b = Brask::MakeRef<RecordingElement>("B", calls);
   Ref<RecordingElement> again = Brask::MakeRef<RecordingElement>("A2", calls);
   context->Add("a", a.GetPtr());
   context->Add("b", b.GetPtr());
   // A key may be used twice. The new element is appended and does not replace the first, so both
   // are entered and left in their turn.
   context->Add("a", again.GetPtr());
   // Whatever was recorded while adding is dropped, so that the comparison below sees nothing but
   // EnterAll and ExitAll.
   calls.clear();
   context->EnterAll();
   context->ExitAll();
   EXPECT_THAT(calls, ElementsAre("enter A", "enter B", "enter A2", "exit A2", "exit B", "exit A"));

   Ref<Zarv::Common::Lro::LroExecutionElement> found;
   // With two elements under the same key, the one added first is found.
   ASSERT_TRUE(context->Find("a", found));
   EXPECT_EQ(found.GetPtr(), a.GetPtr());
   // The reference starts out filled to show that a failed search leaves it alone. Callers must go
   // by the return value, not by whether the reference is set.
   Ref<Zarv::Common::Lro::LroExecutionElement> untouched(b.GetPtr());
   EXPECT_FALSE(context->Find("c", untouched));
   EXPECT_EQ(untouched.GetPtr(), b.GetPtr());
}

// Elements may depend on those added before them, so the context lets them go last first.
TEST(LroExecutionContext, ReleasesItsElementsLastFirst) {
   class Released : public Zarv::Common::Lro::LroExecutionElement {
   public:
      Released(std::string name, std::vector<std::string> &calls) : _name(std::move(name)), _calls(calls) {}
      // The destructor does the recording, so the order seen is that in which the elements really
      // go away.
      ~Released() override { _calls.push_back(_name); }
      void Enter() override {}
      void Exit() override {}

   private:
      std::string _name;
      std::vector<std::string> &_calls;
   };
   // Declared outside the block because the destructors write to it while the context is being
   // taken down at the end of that block.
   std::vector<std::string> released;
   {
      Ref<Zarv::Common::Lro::LroExecutionContext> context = Brask::MakeRef<Zarv::Common::Lro::LroExecutionContext>();
      for (const char *name : {"A", "B", "C"}) {
         // No Ref is kept here, so the context is the sole owner and its end is the end of the
         // elements. A reference held by the test would delay the destructor and change the
         // recorded order.
         context->Add(name, new Released(name, released));
      }
      EXPECT_TRUE(released.empty());
   }
   EXPECT_THAT(released, ElementsAre("C", "B", "A"));
}

TEST_F(LroTest, EveryOperationCarriesItsEventHandler) {
   Ref<TestLro> lro = MakeLro();
   ZarvWuntelHandler *handler = ZarvLRO::GetWuntelHandler(*lro);
   // The handler belongs to the operation from its construction on, before any start, and begins
   // with no messages.
   ASSERT_NE(handler, nullptr);
   Pektra::DataArray<Pektra::LocalizableMessage> messages;
   handler->CopyMessagesTo(messages);
   EXPECT_EQ(messages.GetLength(), 0u);
   lro->GetAttachments()->ExitAll();  // does nothing in this program
}

// ---------------------------------------------------------------------------------------------
// Event trace, span and scope

TEST_F(LroTest, EventsAreRecordedOnlyWithTheTraceSwitch) {
   // Made while the switch is off, so recording an event on it is accepted but stores nothing.
   Ref<TestLro> quiet = MakeLro("op-1");
   quiet->RecordEvent("LRO:Start");
   EXPECT_TRUE(quiet->GetEvents().empty());

   {
      ScopedSetting trace("trace.lroEvents.enable", "true");
      // The switch is copied into the settings by this call and stays on when the scoped value
      // ends with the block, until the settings are reset.
      ZarvLRO::InitSettings();
   }
   Ref<TestLro> traced = MakeLro("op-2");
   ResetLroSettingsForTest();  // only operations made while it was on trace
   EXPECT_FALSE(MakeLro()->TracesEvents());
   traced->RecordEvent("LRO:Start");
   traced->RecordEvent("Queued:Start");
   LogCapture capture({"zarvLro"});
   ZarvLRO::TraceEvents(*traced);
   std::vector<std::string> lines = Texts(capture, kLogInfo, "zarvLro");
   // One heading line and one line for each of the two events, in the order they were recorded.
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], "LROEVENTTRACE: opID: op-2, Activation: TestLRO");
   EXPECT_TRUE(std::regex_match(lines[1], std::regex("LROEVENTTRACE: opID: op-2, event: LRO:Start, timestamp: [0-9]+")))
      << lines[1];
   EXPECT_TRUE(
      std::regex_match(lines[2], std::regex("LROEVENTTRACE: opID: op-2, event: Queued:Start, timestamp: [0-9]+")))
      << lines[2];
}

TEST_F(LroTest, ScopeSetsAndRestoresTheThreadsContexts) {
   Ref<Brask::Session> session;
   Brask::CreateSession("s-42", -1, session);
   Ref<Pektra::Activation> activation(
      new Pektra::Activation(nullptr, nullptr, Pektra::MethodArgs(), session.GetPtr(), nullptr, nullptr, nullptr));
   Ref<TestLro> lro = MakeActivationLro(activation.GetPtr());
   // The log context belongs to the thread and would reach into later cases, so the earlier value
   // is kept and put back further down.
   std::string previous = SetLogContext("opID", "outer");
   {
      // Values from outside are set first, so that the case can tell restoring from clearing:
      // after the scope they have to be back, not just gone.
      Pektra::ThreadRequestContext::ScopedValue outer("operationID", "outer-op");
      {
         LroThreadScope scope(lro.GetPtr());
         EXPECT_EQ(ZarvLRO::GetCurrent(), lro.GetPtr());
         EXPECT_EQ(GetLogContext("opID"), lro->GetOpId());
         // What every stub call of this thread sends along.
         Ref<Pektra::RequestContext> sent = Pektra::ThreadRequestContext::GetMerged(nullptr);
         ASSERT_TRUE(sent);
         EXPECT_EQ(Pektra::ThreadRequestContext::GetValue("operationID"), lro->GetOpId());
         EXPECT_EQ(Pektra::ThreadRequestContext::GetValue("realUser"), "_auth_anon_");
         EXPECT_TRUE(sent->GetValue("operationID"));
         EXPECT_TRUE(sent->GetValue("realUser"));
      }
      EXPECT_EQ(ZarvLRO::GetCurrent(), nullptr);
      EXPECT_EQ(GetLogContext("opID"), "outer");
      EXPECT_EQ(Pektra::ThreadRequestContext::GetValue("operationID"), "outer-op");
      // No outer value existed for the user, so the scope has to take it away again completely.
      EXPECT_EQ(Pektra::ThreadRequestContext::GetValue("realUser"), "");
   }
   SetLogContext("opID", previous);

   // An operation without an op id leaves both untouched.
   Ref<TestLro> unnamed = MakeLro();
   // Here the scope has no id to offer. It must not replace the thread's values with empty ones.
   unnamed->ClearOpId();
   {
      LroThreadScope scope(unnamed.GetPtr());
      EXPECT_EQ(GetLogContext("opID"), previous);
      EXPECT_EQ(Pektra::ThreadRequestContext::GetValue("operationID"), "");
   }
}

// Runs the cases of LroTest's kind with a mock tracer at hand. The tracer is not installed by the
// fixture: a case that wants spans stores it in the slot itself, and the first case relies on the
// slot being empty.
class LroSpanTest : public Brask::System::Testing::WithMockTracer<LroTest> {
protected:
   void TearDown() override {
      // The slot holds a plain pointer to tracer_. It is cleared before the base class takes the
      // tracer down, so that no operation can start a span on a tracer that is gone.
      Oprel::Tracer::_ptrs[2].store(nullptr);
      WithMockTracer<LroTest>::TearDown();
   }
};

TEST_F(LroSpanTest, WithoutATracerNoSpanIsMade) {
   Ref<TestLro> lro = MakeLro();
   EXPECT_EQ(lro->GetSpan(), nullptr);
   // Asking for a span outright returns null as well, so callers have to cope with that whenever
   // tracing is off.
   EXPECT_EQ(ZarvLRO::StartSpan(*lro, "TestLRO"), nullptr);
   EXPECT_EQ(lro->GetSpan(), nullptr);
   EXPECT_TRUE(recorder_->spans().empty());
}

TEST_F(LroSpanTest, TheSpanIsAChildOfTheCreatorsSpan) {
   Oprel::Tracer::_ptrs[2].store(tracer_.get());
   std::unique_ptr<opentracing::Span> request = tracer_->StartSpan("request");
   // The active span is picked up while the operation is constructed. It is cleared right
   // afterwards, so the later StartSpan can only know its parent from what the operation has kept.
   Oprel::SetActiveSpan(request.get());
   Ref<TestLro> lro = MakeLro();
   Oprel::SetActiveSpan(nullptr);
   ASSERT_NE(lro->GetSpan(), nullptr);  // the placeholder with the creator's context
   // The recorder lists spans as they finish. Ending the request first puts it at index 0 and the
   // operation's span at index 1.
   request->Finish();

   // Started later, as on a worker of its own.
   opentracing::Span *span = ZarvLRO::StartSpan(*lro, "TestLRO");
   ASSERT_NE(span, nullptr);
   span->Finish();
   std::vector<opentracing::mocktracer::SpanData> spans = recorder_->spans();
   ASSERT_EQ(spans.size(), 2u);
   // The name given to StartSpan gets a suffix, which tells the span of the operation from that of
   // the request.
   EXPECT_EQ(spans[1].operation_name, "TestLRO.lro");
   ASSERT_EQ(spans[1].references.size(), 1u);
   EXPECT_EQ(spans[1].references[0].reference_type, opentracing::SpanReferenceType::ChildOfRef);
   EXPECT_EQ(spans[1].references[0].span_id, spans[0].span_context.span_id);
   EXPECT_EQ(spans[1].span_context.trace_id, spans[0].span_context.trace_id);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Queues, workers and steps

class CountingTaskManager : public ZarvTaskManager {
public:
   CountingTaskManager() : _lock(new ZarvMutex("TaskManager", 1)) {}
   // This one lock guards the lists of ZarvLroList. Cases that call GetNextLro or RemoveLro, or
   // read a running count while workers may exist, take it themselves, and they take it before the
   // lock of an operation.
   ZarvMutex &GetListLock() override { return *_lock; }
   void OnRecentTaskAdded(Pektra::MoRef *) override { added.fetch_add(1); }
   void OnRecentTaskRemoved(Pektra::MoRef *) override { removed.fetch_add(1); }
   // Both counters are atomic because workers add to them while the test may be reading.
   std::atomic<int> added{0};
   std::atomic<int> removed{0};

private:
   Ref<ZarvMutex> _lock;
};

// Never destroyed: a tracked task's time-out that fires after its test still takes the list lock.
CountingTaskManager &TestManager() {
   static auto *manager = new CountingTaskManager;  // reachable to the end
   return *manager;
}

// With workers (maxThreads as given) or without any (0): queued LROs then stay queued.
class QueueTest : public LroTest {
protected:
   QueueTest() : manager_(TestManager()) {
      // One manager serves all the cases, so its counters still hold the numbers of the previous
      // one.
      manager_.added.store(0);
      manager_.removed.store(0);
      Pektra::InitTypeSystem();
      ZarvLRO::SetTaskManager(&manager_);
   }
   ~QueueTest() override {
      // A worker ends when it finds nothing more to do. Lists and task manager may only be taken
      // away after the last one has gone, since a worker uses both.
      EXPECT_TRUE(ZarvTesting::Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      ZarvLroList::ResetForTest();
      ZarvLRO::SetTaskManager(nullptr);
   }

   static void Limits(uint32_t maxThreads) {
      LroThreadLimitsSpec spec;
      // The zero root limits in the spec are what keeps workers from starting, not the setting:
      // the two cases that pass LroThreadLimitsSpec{0, 0} rely on them alone.
      if (maxThreads == 0) {
         spec.minRootLros = 0;
         spec.maxRootLros = 0;
      }
      // The scoped value ends with this function, while the computed limits stay. A later
      // InitTaskLimits in the same case no longer sees it and computes the limits anew.
      ScopedSetting setting("task.maxThreads", std::to_string(maxThreads));
      ZarvLRO::InitTaskLimits(spec, false);
   }

   // Polls with an upper bound, so a stuck operation fails the case instead of hanging it. Cases
   // call this before they read the result, fault or task state that a worker has written.
   static bool Completes(const Ref<TestLro> &lro) {
      return ZarvTesting::Eventually([&] { return lro->GetQueueState() == LroQueueState::Completed; });
   }

   CountingTaskManager &manager_;
};

TEST_F(QueueTest, AQueueAdmitsOneMoreThanItsLimit) {
   Limits(0);
   ScopedSetting limit("task.limit.short", "2");
   // The first call to set the limits ran without the key. This one picks up the limit of 2 and
   // again allows no workers, so nothing leaves the queue behind the test's back.
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec{0, 0}, false);
   std::vector<Ref<TestLro>> admitted;
   // The count is compared before the new operation is added: 0, 1 and 2 are not above the limit
   // and admit one more each, while 3 is above it and refuses.
   for (int i = 0; i < 3; ++i) {
      admitted.push_back(MakeShort("s-1"));
      EXPECT_TRUE(ZarvLroList::Queue(admitted.back().GetPtr())) << i;
      EXPECT_EQ(admitted.back()->GetQueueState(), LroQueueState::Queued);
   }
   // Mode 0 gives this operation a task, so the case can also check what a refusal leaves behind
   // there.
   Ref<TestLro> refused = Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("session", "s-2"), 0,
                                                  false, nullptr, LroQueueKind::ShortRunning);
   EXPECT_FALSE(ZarvLroList::Queue(refused.GetPtr()));
   // A refusal leaves nothing half done: the operation is still New and its task has no link to
   // it. That is why the same operation can be offered again below.
   EXPECT_EQ(refused->GetQueueState(), LroQueueState::New);
   EXPECT_FALSE(refused->GetTask()->GetLro());
   try {
      ZarvLroList::QueueOrThrow(refused.GetPtr());
      FAIL() << "no fault";
   } catch (const Pektra::Fault::SystemError::Exception &e) {
      EXPECT_EQ(e.GetFault()->reason, "Too many outstanding operations");
   }
   // The two refused attempts have not been counted.
   EXPECT_EQ(ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).load(), 3u);
   // Another kind has its own limit.
   Ref<TestLro> other = MakeLro();
   EXPECT_TRUE(ZarvLroList::Queue(other.GetPtr()));

   // A queued LRO that leaves frees its place.
   {
      // RemoveLro is called with both locks held, the list lock first and that of the operation
      // second.
      ZarvMutexHold list(&manager_.GetListLock());
      ZarvMutexHold hold(&admitted[0]->GetLock());
      ZarvLroList::RemoveLro(admitted[0].GetPtr());
   }
   EXPECT_EQ(admitted[0]->GetQueueState(), LroQueueState::Completed);
   EXPECT_EQ(ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).load(), 2u);
   // The count is back at 2, which is not above the limit, so a newcomer gets in.
   Ref<TestLro> again = MakeShort("s-3");
   EXPECT_TRUE(ZarvLroList::Queue(again.GetPtr()));
}

TEST_F(QueueTest, ALimitOfZeroAdmitsAll) {
   ScopedSetting limit("task.limit.short", "0");
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec{0, 0}, false);
   std::vector<Ref<TestLro>> lros;
   // More than enough to show that 0 stands for no limit and not for a queue that takes nothing.
   for (int i = 0; i < 20; ++i) {
      lros.push_back(MakeShort("s-1"));
      ASSERT_TRUE(ZarvLroList::Queue(lros.back().GetPtr()));
   }
   EXPECT_EQ(ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).load(), 20u);
}

// One operation at a time, as one worker runs them: take, run, complete.
std::vector<std::string> RunOneByOne(ZarvLroList::ZarvLROQueue &queue, bool descheduleFirst) {
   std::vector<std::string> order;
   bool first = true;
   for (;;) {
      Ref<ZarvLRO> next;
      queue.TakeNext(next);
      // An empty reference means that nothing can be taken now, and for this helper that the queue
      // is done.
      if (!next) {
         return order;
      }
      if (first && descheduleFirst) {
         // Its step ends waiting, it is resumed at once and goes back to its queue.
         first = false;
         queue.OnFinished(next.GetPtr());
         // TakeNext had removed the operation and counted it as running under its key. OnFinished
         // gives that count back, and Insert places the operation behind the others of its key,
         // which is why A1 comes last in that variant.
         queue.Insert(next.GetPtr());
         continue;
      }
      order.push_back(next->GetOpId());
      queue.OnFinished(next.GetPtr());
   }
}

TEST_F(QueueTest, KeysWithFewerRunningOperationsComeFirst) {
   for (bool deschedule : {false, true}) {
      ZarvLroList::ZarvLROQueue queue;
      std::vector<Ref<TestLro>> lros;
      for (const char *name : {"A1", "A2", "A3"}) {
         lros.push_back(Brask::MakeRef<TestLro>("", true, "TestLRO", name, ZarvLRO::ScheduleKey("session", "A"), 2,
                                                false, nullptr, LroQueueKind::ShortRunning));
      }
      lros.push_back(Brask::MakeRef<TestLro>("", true, "TestLRO", "B1", ZarvLRO::ScheduleKey("session", "B"), 2, false,
                                             nullptr, LroQueueKind::ShortRunning));
      for (const Ref<TestLro> &lro : lros) {
         // The queue object is used directly, without ZarvLroList::Queue, so the case has to set
         // the state that TakeNext looks for.
         lro->SetQueueState(LroQueueState::Queued);
         queue.Insert(lro.GetPtr());
      }
      // The keys take turns. When A1 has finished, key A stands behind key B, so B1 comes before
      // A2, although three operations of A were inserted first; A3 follows once B has nothing
      // left.
      std::vector<std::string> expected = {"A1", "B1", "A2", "A3"};
      if (deschedule) {
         expected = {"B1", "A2", "A3", "A1"};
      }
      EXPECT_EQ(RunOneByOne(queue, deschedule), expected) << deschedule;
      // Everything done: no key is left behind at a higher level.
      EXPECT_EQ(queue.GetLevel(ZarvLRO::ScheduleKey("session", "A")), -1) << deschedule;
      // -1 is the answer for a key that the queue no longer holds at any level.
      EXPECT_EQ(queue.GetLevel(ZarvLRO::ScheduleKey("session", "B")), -1) << deschedule;
      EXPECT_EQ(queue.queuedCount.load(), 0u);
   }
}

TEST_F(QueueTest, DescheduledOperationsAreNotTaken) {
   ZarvLroList::ZarvLROQueue queue;
   Ref<TestLro> waiting = MakeShort("A");
   Ref<TestLro> ready = MakeShort("A");
   // This one is inserted first and would be next by order, so only its state can be what makes
   // TakeNext pass over it.
   waiting->SetQueueState(LroQueueState::Descheduled);
   ready->SetQueueState(LroQueueState::Queued);
   queue.Insert(waiting.GetPtr());
   queue.Insert(ready.GetPtr());
   Ref<ZarvLRO> next;
   queue.TakeNext(next);
   EXPECT_EQ(next.GetPtr(), ready.GetPtr());
   // The reference still holds the previous operation when it is passed in. It has to be cleared
   // when nothing can be taken, or a caller would run that operation again.
   queue.TakeNext(next);
   EXPECT_FALSE(next);
   // Changing the state is enough to make it available: a descheduled operation keeps its place in
   // the queue and needs no second Insert.
   waiting->SetQueueState(LroQueueState::Queued);
   queue.TakeNext(next);
   EXPECT_EQ(next.GetPtr(), waiting.GetPtr());
   // Both operations were counted as running under the key. It goes away only when each of them
   // has been reported as finished.
   queue.OnFinished(waiting.GetPtr());
   queue.OnFinished(ready.GetPtr());
   EXPECT_EQ(queue.GetLevel(ZarvLRO::ScheduleKey("session", "A")), -1);
}

// Takes what the limits let run, as workers would, and tells how many of each kind.
std::vector<int> TakeAllowed(CountingTaskManager &manager, std::vector<Ref<ZarvLRO>> &taken) {
   std::vector<int> counts(kLroQueueKindCount, 0);
   // Held for the whole loop, because the choice of the next operation and the running counts must
   // not change in between.
   ZarvMutexHold list(&manager.GetListLock());
   for (;;) {
      Ref<ZarvLRO> next;
      ZarvLroList::GetNextLro(next);
      if (!next) {
         return counts;
      }
      // Does the bookkeeping of a worker by hand. GetNextLro compares the running counts with the
      // limits, so without this line the loop would not stop at a limit but go on until the queues
      // were empty.
      ZarvLroList::Running(next->GetQueueKind())++;
      next->MarkStarted();
      counts[static_cast<uint32_t>(next->GetQueueKind())]++;
      // Keeps the operations alive, since they count as running while the loop goes on.
      taken.push_back(next);
   }
}

TEST_F(QueueTest, ReservedThreadsAlwaysCountInTheUsage) {
   const std::vector<LroQueueKind> all = {LroQueueKind::Internal, LroQueueKind::Blocker, LroQueueKind::ShortRunning,
                                          LroQueueKind::LongRunning};
   struct Case {
      uint32_t maxThreads;
      std::vector<LroQueueKind> queued;
      std::vector<int> expected;  // Internal, Blocker, ShortRunning, LongRunning
   };
   // A reservation counts as used even when its kind has nothing to do. With 32 threads and only
   // short operations, the 2 kept for LongRunning stay free and 30 run. With 8 threads the
   // reservations of 6 and 2 take everything, and Internal gets none. With 32 and all kinds
   // queued, Internal takes 32 - 6 - 2 = 24, after which short and long start their reserved 6 and
   // 2.
   const Case cases[] = {
      {32, {LroQueueKind::ShortRunning}, {0, 0, 30, 0}},
      {8, all, {0, 0, 6, 2}},
      {32, all, {24, 0, 6, 2}},  // a kind below its reservation may always start one
   };
   for (const Case &c : cases) {
      Limits(0);  // no worker takes anything meanwhile
      std::vector<Ref<TestLro>> lros;
      for (LroQueueKind kind : c.queued) {
         // 40 of a kind are more than the largest limit of 32, so the numbers taken show the
         // limits and not the supply.
         for (int i = 0; i < 40; ++i) {
            lros.push_back(Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("internal", "zarv"), 2,
                                                   false, nullptr, kind));
            ASSERT_TRUE(ZarvLroList::Queue(lros.back().GetPtr()));
         }
      }
      // The queued operations stay where they are; the new limits just decide how many of them
      // TakeAllowed gets.
      Limits(c.maxThreads);
      std::vector<Ref<ZarvLRO>> taken;
      EXPECT_EQ(TakeAllowed(manager_, taken), c.expected) << c.maxThreads;
      // Clears queues and running counts, so the next row does not start with threads that seem
      // busy.
      ZarvLroList::ResetForTest();
   }
}

TEST_F(QueueTest, AMethodFaultFailsTheOperationAndTheWorkerGoesOn) {
   Limits(8);
   LogCapture capture({"zarvLro", "Default"});
   // ThrowFault leaves the body with the exception that belongs to the fault, as a method that
   // rejects its call would.
   Ref<TestLro> failing = MakeShort("s-1", [](TestLro *) {
      Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      fault->ThrowFault();
   });
   // Shares the session key with the failing operation and has no body. Its success shows that a
   // fault neither ends the processing nor blocks the key.
   Ref<TestLro> next = MakeShort("s-1");
   ZarvLroList::QueueOrThrow(failing.GetPtr());
   ZarvLroList::QueueOrThrow(next.GetPtr());
   ASSERT_TRUE(Completes(failing));
   ASSERT_TRUE(Completes(next));
   EXPECT_EQ(failing->GetTaskState(), ZarvTask::kError);
   ASSERT_TRUE(failing->GetFault());
   EXPECT_EQ(failing->GetFault()->GetType()->GetName(), "pektl.fault.NotSupported");
   EXPECT_EQ(next->GetTaskState(), ZarvTask::kSuccess);
   EXPECT_FALSE(next->GetResult());
   std::vector<std::string> errors = Texts(capture, kLogError, "zarvLro");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("[ZarvLRO] Unexpected Exception: ", 0), 0u) << errors[0];
   // The details of a failure go to the Default log at info level: one text with the name of the
   // operation, the type of the fault, the result and the arguments. It must appear exactly once.
   int errorLines = 0;
   for (const std::string &text : Texts(capture, kLogInfo, "Default")) {
      EXPECT_EQ(text.find("-- ERROR "), std::string::npos) << "an info line that reads ERROR: " << text;
      if (text.rfind("[ZarvLRO] -- FAULT " + failing->GetName() + " -- ", 0) == 0) {
         ++errorLines;
         EXPECT_NE(text.find(": pektl.fault.NotSupported:\nResult:\n"), std::string::npos) << text;
         EXPECT_NE(text.find("\nArgs:\n"), std::string::npos) << text;
      }
   }
   EXPECT_EQ(errorLines, 1);
   std::vector<std::string> info = Texts(capture, kLogInfo, "zarvLro");
   EXPECT_THAT(info, testing::Contains("[ZarvLRO] -- BEGIN " + next->GetName() + " --  -- TestLRO -- "));
   EXPECT_THAT(info, testing::Contains("[ZarvLRO] -- FINISH " + next->GetName()));
}

TEST_F(QueueTest, AResultSetBeforeAFrameworkExceptionStands) {
   Limits(8);
   LogCapture capture({"zarvLro"});
   // SetResult already makes the outcome a success. The exception that follows is logged as an
   // error but changes neither the state nor the result and leaves no fault.
   Ref<TestLro> lro = MakeShort("s-1", [](TestLro *self) {
      self->SetResult(Pektra::Box(std::string("kept")));
      throw Brask::InvalidStateException();
   });
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);
   EXPECT_FALSE(lro->GetFault());
   EXPECT_THAT(Texts(capture, kLogError, "zarvLro"),
               testing::Contains(testing::StartsWith("[ZarvLRO] Unhandled exception: ")));
}

TEST_F(QueueTest, AnExceptionOfAnUnknownTypeFailsTheOperationAndFreesItsSlot) {
   Limits(8);
   // An int derives from no exception class, so only a handler for everything can catch it. It has
   // to end as a SystemError on the operation instead of taking down the worker's thread.
   Ref<TestLro> lro = MakeShort("s-1", [](TestLro *) { throw 42; });
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kError);
   ASSERT_TRUE(lro->GetFault());
   EXPECT_EQ(lro->GetFault()->GetType()->GetName(), "pektl.fault.SystemError");
   // The running count is guarded by the list lock. A slot that was not given back would go on
   // counting against the limits after the operation is gone.
   ZarvMutexHold list(&manager_.GetListLock());
   EXPECT_EQ(ZarvLroList::Running(LroQueueKind::ShortRunning), 0u);
}

TEST_F(QueueTest, AContinuationRunsUntilItIsDone) {
   Limits(8);
   LogCapture capture({"zarvLro"});
   // The body returns normally, but as it has started tracking, its step ends in waiting and not
   // in completion.
   Ref<TestLro> lro = MakeShort("s-1", [](TestLro *self) { self->StartTracking(); });
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   // Waiting for the remote task: descheduled, and never taken until rescheduled.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return lro->GetQueueState() == LroQueueState::Descheduled; }));
   // Gives a worker time to pick the operation up by mistake; the state is then checked once more.
   ZarvTesting::Briefly();
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Descheduled);

   std::atomic<int> calls{0};
   // fetch_add returns the value before the addition, so the callback says done on its third run.
   // Dispatching already brings about the first run.
   lro->DispatchCallback([&] { return calls.fetch_add(1) + 1 == 3; });
   // The counter goes up inside the step, so the loop also waits for Descheduled. A Reschedule
   // that comes while the step is still Running would merely change its state, whereas a
   // Descheduled operation is queued again.
   for (int round = 1; round < 3; ++round) {
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         return calls.load() == round && lro->GetQueueState() == LroQueueState::Descheduled;
      })) << round;
      lro->Reschedule();
   }
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(calls.load(), 3);
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);
   std::vector<std::string> verbose = Texts(capture, kLogVerbose, "zarvLro");
   // The callback runs three times, which gives three lines about resuming. Two of the runs return
   // false and send the operation back to waiting, which gives two lines about descheduling.
   EXPECT_EQ(std::count(verbose.begin(), verbose.end(), "[ZarvLRO] LRO " + lro->GetName() + " has been descheduled"),
             2);
   EXPECT_EQ(std::count(verbose.begin(), verbose.end(), "[ZarvLRO] LRO " + lro->GetName() + " has been resumed"), 3);
   std::vector<std::string> info = Texts(capture, kLogInfo, "zarvLro");
   // However many steps it takes, an operation is reported as finished once.
   EXPECT_EQ(std::count(info.begin(), info.end(), "[ZarvLRO] -- FINISH " + lro->GetName()), 1);
}

TEST_F(QueueTest, AStdExceptionInAContinuationFailsTheOperation) {
   Limits(8);
   Ref<TestLro> lro = MakeShort("s-1", [](TestLro *self) { self->StartTracking(); });
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return lro->GetQueueState() == LroQueueState::Descheduled; }));
   // The return type is written out because the lambda has no return statement and would otherwise
   // not fit a callback that returns bool. The text of the exception has to come back as the
   // reason of the fault.
   lro->DispatchCallback([]() -> bool { throw std::runtime_error("remote gone"); });
   ASSERT_TRUE(Completes(lro));
   ASSERT_TRUE(lro->GetFault());
   auto *fault = dynamic_cast<Pektra::Fault::SystemError *>(lro->GetFault().GetPtr());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->reason, "remote gone");
}

TEST_F(QueueTest, DistributedBacktracesTagTheFaultWithTheOpId) {
   ScopedSetting backtrace("distributedBacktrace.enabled", "true");
   // Reads the switch into the settings before the operation is made and run.
   ZarvLRO::InitSettings();
   Limits(8);
   // Built here and not with MakeShort because the case needs a known id and, with mode 0, a task.
   Ref<TestLro> lro = Brask::MakeRef<TestLro>("", true, "TestLRO", "op-77", ZarvLRO::ScheduleKey("session", "s-1"), 0,
                                              false, nullptr, LroQueueKind::ShortRunning);
   lro->body = [](TestLro *) {
      Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      fault->ThrowFault();
   };
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   ASSERT_TRUE(Completes(lro));
   Ref<Pektra::MethodFault> fault = lro->GetFault();
   ASSERT_TRUE(fault);
   Pektra::DataArray<Pektra::LocalizableMessage> *messages = fault->GetFaultMessage();
   ASSERT_GE(messages->GetLength(), 1u);
   // The tag is appended, so it is the last message however many the fault already had. It has the
   // key backtrace and a single argument, the id of the operation as a string.
   Pektra::LocalizableMessage *last = messages->Get(messages->GetLength() - 1);
   EXPECT_EQ(last->key, "backtrace");
   ASSERT_TRUE(last->arg);
   ASSERT_EQ(last->arg->GetLength(), 1u);
   EXPECT_EQ(last->arg->Get(0)->key, "opId");
   auto *value = dynamic_cast<const Pektra::Primitive<std::string> *>(last->arg->Get(0)->value.GetPtr());
   ASSERT_NE(value, nullptr);
   EXPECT_EQ(value->GetValue(), "op-77");
   // The listed task joined the recent tasks and went to the completed ones.
   EXPECT_EQ(manager_.added.load(), 1);
   EXPECT_EQ(lro->GetTask()->GetState(), ZarvTask::kError);
   EXPECT_EQ(ZarvLroList::CopyCompletedTasks().size(), 1u);
   // The task outlives its operation in the completed list, so its link to the operation is cut at
   // completion.
   EXPECT_FALSE(lro->GetTask()->GetLro());
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Cancellation and reaping

TEST_F(QueueTest, ACancelledQueuedOperationNeverRuns) {
   // No worker may take the operation before it is cancelled, so the case begins without any.
   Limits(0);
   bool ran = false;
   Ref<TestLro> lro = Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("session", "s-1"), 0, false,
                                              nullptr, LroQueueKind::ShortRunning);
   lro->body = [&](TestLro *) { ran = true; };
   ASSERT_TRUE(ZarvLroList::Queue(lro.GetPtr()));
   EXPECT_EQ(ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).load(), 1u);
   LogCapture capture({"zarvLro"});
   // For a queued operation the cancel does all the work in the calling thread. On return the
   // state is Completed, the fault is set, the queue count is down and the task is in the
   // completed list, so the checks below need not wait.
   lro->Cancel();
   EXPECT_THAT(Texts(capture, kLogVerbose, "zarvLro"),
               testing::Contains("[ZarvLRO] Cancelling " + lro->GetTaskIdRef() + ":"));
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Completed);
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kError);
   ASSERT_TRUE(lro->GetFault());
   EXPECT_EQ(lro->GetFault()->GetType()->GetName(), "pektl.fault.RequestCanceled");
   EXPECT_EQ(lro->GetTask()->GetState(), ZarvTask::kError);
   EXPECT_EQ(ZarvLroList::QueuedCount(LroQueueKind::ShortRunning).load(), 0u);
   EXPECT_EQ(ZarvLroList::CopyCompletedTasks().size(), 1u);
   // Now a worker could run the body if the operation were still queued, so one is asked for and
   // given a moment.
   Limits(8);
   ZarvLroList::StartWorkerIfNeeded();
   ZarvTesting::Briefly();
   EXPECT_FALSE(ran);
   // A completed operation cannot be cancelled again; the caller gets a fault instead of a silent
   // success.
   EXPECT_THROW(lro->Cancel(), Tamsk::Fault::InvalidState::Exception);
}

TEST_F(QueueTest, ARunningOperationIsOnlyFlagged) {
   Limits(8);
   std::mutex mutex;
   std::condition_variable changed;
   bool started = false;
   bool release = false;
   Ref<TestLro> lro = MakeShort("s-1", [&](TestLro *self) {
      // Set inside the step and before started is signalled, so the cancel below is sure to find
      // the operation cancelable.
      self->SetCancelable(true, false);
      std::unique_lock<std::mutex> hold(mutex);
      started = true;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
   });
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   {
      std::unique_lock<std::mutex> hold(mutex);
      // The bound turns a worker that does not come into a failed case instead of a hang.
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return started; }));
   }
   // A running body is not interrupted. The call sets a flag that the body may look at, and this
   // body does not, so it ends with success further down.
   lro->Cancel();
   EXPECT_TRUE(lro->IsCancelRequested());
   EXPECT_EQ(lro->GetQueueState(), LroQueueState::Running);
   // One request is already pending, so a second one is refused although the operation still runs.
   EXPECT_THROW(lro->Cancel(), Tamsk::Fault::InvalidState::Exception);
   {
      std::lock_guard<std::mutex> hold(mutex);
      release = true;
      changed.notify_all();
   }
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);

   // Not queued at all: the flag alone is enough to turn the cancel down, and with a different
   // fault than a repeated request gets.
   Ref<TestLro> fixed = MakeShort("s-2");
   fixed->SetCancelable(false, false);
   EXPECT_THROW(fixed->Cancel(), Pektra::Fault::NotSupported::Exception);
}

// Completed listed tasks, completed the given seconds before the clock's now.
std::vector<Ref<ZarvTask>> CompletedTasks(int count, int64_t secondsAgo) {
   std::vector<Ref<ZarvTask>> tasks;
   int64_t now = Brask::System::GetClock().WallMicros();
   for (int i = 0; i < count; ++i) {
      Ref<ZarvTask> task(new ZarvTask("", "TestLRO", "", 0, nullptr, ""));
      // The i microseconds make each task slightly younger than the one before, so the list has a
      // clear oldest end at its front.
      task->SetCompleteTime(Brask::DateTime::FromMicros(now - secondsAgo * 1000000 + i, false));
      ZarvLroList::ScheduleUnregister(task);
      tasks.push_back(task);
   }
   return tasks;
}

TEST_F(QueueTest, TheReaperKeepsTheListWithinItsLifetimesAndSize) {
   struct Case {
      int count;
      int64_t secondsAgo;
      size_t kept;
   };
   // Four situations with limits of 60 s, 600 s and 200 entries. At 100 s the tasks are past the
   // minimum, so the list is cut to 200 and 50 go. At 700 s they are beyond the lifetime, and all
   // go. At 30 s they are younger than the minimum, so all 250 stay despite the size. Ten tasks of
   // 100 s are few enough to stay.
   const Case cases[] = {{250, 100, 200}, {250, 700, 0}, {250, 30, 250}, {10, 100, 10}};
   for (const Case &c : cases) {
      // On a simulated clock the ages are exact and do not creep up while the case runs.
      Brask::System::ScopedClock scoped(ZarvTesting::NewClock());
      Limits(0);
      manager_.removed.store(0);
      std::vector<Ref<ZarvTask>> tasks = CompletedTasks(c.count, c.secondsAgo);
      ZarvLroList::ReapCompletedTask();
      std::vector<Ref<ZarvTask>> kept = ZarvLroList::CopyCompletedTasks();
      ASSERT_EQ(kept.size(), c.kept) << c.count << " " << c.secondsAgo;
      if (!kept.empty()) {
         EXPECT_EQ(kept.front().GetPtr(), tasks[c.count - c.kept].GetPtr());  // the oldest left first
      }
      EXPECT_EQ(manager_.removed.load(), static_cast<int>(c.count - c.kept));
      // A reaped task leaves the completed list but is not gone: it moves to the list of tasks
      // waiting to be unregistered.
      EXPECT_EQ(ZarvLroList::CopyUnregisterTasks().size(), c.count - c.kept);
      ZarvLroList::ResetForTest();
   }
}

TEST_F(QueueTest, ReapedTasksAreUnregisteredAfterTheUnregisterLifetime) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   // Has to stand before Limits, which reads it. 300 lies below the completed lifetime of 600 and
   // is therefore kept.
   ScopedSetting unregister("task.unregisterLifetime", "300");
   Limits(0);
   EXPECT_EQ(GetLroSettings().unregisterLifetime, 300u);
   CompletedTasks(3, 700);
   // 700 s is past the completed lifetime, so a single call moves all three tasks on.
   ZarvLroList::ReapCompletedTask();
   ASSERT_EQ(ZarvLroList::CopyUnregisterTasks().size(), 3u);
   Ref<ZarvTask> young(new ZarvTask("", "TestLRO", "", 0, nullptr, ""));
   young->SetCompleteTime(Brask::DateTime::FromMicros(clock.WallMicros() - 299 * 1000000, false));
   ZarvLroList::ScheduleUnregister(young);
   ZarvLroList::ReapCompletedTask();  // 299 s: past the minimum, within the lifetime, few entries: stays
   // The three tasks completed 700 s ago, more than the 300 s allowed, and leave. The young one is
   // still in the completed list, so this call does not concern it.
   ZarvLroList::UnregisterTasks();
   EXPECT_TRUE(ZarvLroList::CopyUnregisterTasks().empty());
   EXPECT_EQ(ZarvLroList::CopyCompletedTasks().size(), 1u);
}

TEST_F(QueueTest, RecentTasksListRunningCompletedAndWaitingListedTasks) {
   Limits(0);
   Ref<TestLro> waiting = Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("session", "s-1"), 0,
                                                  false, nullptr, LroQueueKind::ShortRunning);
   // Mode 1: this operation is queued like the other, but its task must not be listed.
   Ref<TestLro> unlisted = Brask::MakeRef<TestLro>("", true, "TestLRO", "", ZarvLRO::ScheduleKey("session", "s-1"), 1,
                                                   false, nullptr, LroQueueKind::ShortRunning);
   ASSERT_TRUE(ZarvLroList::Queue(waiting.GetPtr()));
   ASSERT_TRUE(ZarvLroList::Queue(unlisted.GetPtr()));
   std::vector<Ref<ZarvTask>> completed = CompletedTasks(1, 1);
   std::vector<Ref<Pektra::MoRef>> recent;
   ZarvLroList::GetRecentTasks(recent);
   // Completed tasks come before the waiting ones. With one of each and the task of mode 1 left
   // out, two remain.
   ASSERT_EQ(recent.size(), 2u);
   EXPECT_EQ(recent[0]->GetId(), completed[0]->GetKey());
   EXPECT_EQ(recent[1]->GetId(), waiting->GetTaskIdRef());
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Remote task tracking

using ZarvTesting::FakeTaskAdapter;
using ZarvTesting::FakeTaskPublisher;
using ZarvTesting::MakeTaskInfo;

using ZarvCommon::kMillisecond;

// Every call names the same task id, so the test and the tracked operation meet on the same
// channel of the publisher without sharing an object.
Ref<Pektra::MoRef> RemoteTask() {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::Task>(), "task-remote");
   return ref;
}

// What the success and error functions of a tracked task saw, read after the LRO completed.
struct Outcome {
   // Workers fill these fields while the test may be looking, so the functions of the tracking and
   // Reports() take this lock. The cases read the fields without it once the operation has
   // completed.
   std::mutex mutex;
   std::vector<int32_t> progress;
   std::vector<std::string> faults;  // type names
   std::vector<std::string> reasons;
   int successes = 0;

   // The number of progress reports handled so far, by which the cases pace what they publish
   // next.
   size_t Reports() {
      std::lock_guard<std::mutex> hold(mutex);
      return progress.size();
   }
};

// The tracking listens through the task-info listener on channels of a publisher that the test
// feeds; the waits time out on the simulated clock.
class TrackingTest : public QueueTest {
protected:
   TrackingTest() {
      Limits(8);
      publisher_->SetAdapter(adapter_.GetPtr());
   }

   // An LRO whose body sets its phase to base and tracks the remote task.
   Ref<TestLro> Tracking(int32_t base, int32_t range, int32_t mode = ZarvLRO::kPollAsUpdate, int32_t pollInterval = -2,
                         int32_t timeout = -2, bool cancelable = false) {
      Ref<TestLro> lro = MakeShort("s-1");
      // Copied into the body, so an operation keeps its own listener even if Reset replaces that
      // of the fixture.
      std::shared_ptr<TaskInfoListener> listener = listener_;
      // A plain pointer into the fixture: an operation has to be completed before the fixture goes
      // away, since its functions write here.
      Outcome *outcome = &outcome_;
      lro->body = [=](TestLro *self) {
         self->SetCancelable(cancelable, false);
         if (base > 0) {
            // The operation has done base percent on its own before the tracking starts. The
            // remote task's 0 to 100 is then spread over the range that follows.
            self->SetPhasePercentDone(static_cast<float>(base));
         }
         self->TrackTaskAsync(
            listener, RemoteTask().GetPtr(),
            [outcome](Tamsk::TaskInfo *) {
               std::lock_guard<std::mutex> hold(outcome->mutex);
               ++outcome->successes;
               return true;
            },
            [outcome](Pektra::MethodFault *fault) {
               std::lock_guard<std::mutex> hold(outcome->mutex);
               // A null fault is recorded under a name of its own, so faults and reasons keep one
               // entry per call and the same length.
               outcome->faults.push_back(fault != nullptr ? fault->GetType()->GetName() : "(none)");
               auto *system = dynamic_cast<Pektra::Fault::SystemError *>(fault);
               outcome->reasons.push_back(system != nullptr ? system->reason : "");
               return true;
            },
            range, timeout,
            [outcome](int32_t percent) {
               std::lock_guard<std::mutex> hold(outcome->mutex);
               outcome->progress.push_back(percent);
            },
            mode, pollInterval);
      };
      return lro;
   }

   // A fresh publisher and listener, keeping the adapter unless it is replaced.
   void Reset(FakeTaskAdapter *adapter) {
      // The listener was built from a plain pointer to the publisher, so it is let go before the
      // publisher is replaced.
      listener_.reset();
      publisher_ = new FakeTaskPublisher();
      publisher_->SetAdapter(adapter);
      listener_ = std::make_shared<TaskInfoListener>(publisher_.GetPtr());
      std::lock_guard<std::mutex> hold(outcome_.mutex);
      outcome_.progress.clear();
      outcome_.faults.clear();
      outcome_.reasons.clear();
      outcome_.successes = 0;
   }

   // Looks the channel up without making one, so null tells that nobody listens for the task any
   // more.
   Ref<TaskInfoChannel> Channel() { return publisher_->GetChannelForUpdate(RemoteTask().GetPtr(), false); }
   bool Waiting() {
      Ref<TaskInfoChannel> channel = Channel();
      // One waiter is the tracking itself, back in its wait.
      return channel && channel->GetWaiterCount() == 1;
   }
   void Publish(Tamsk::TaskInfo *info) { publisher_->Publish(RemoteTask().GetPtr(), info); }
   // Waits until the tracking has reported n updates and listens again, then publishes info.
   void PublishAfter(size_t n, Tamsk::TaskInfo *info) {
      // The number of reports shows that the previous info has been handled, and the waiter that
      // the tracking listens again. Both are needed, or an info could be replaced before it was
      // seen. A failed ASSERT leaves just this function, not the whole case.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcome_.Reports() == n && Waiting(); })) << n;
      Publish(info);
   }
   // Expired waits are counted by their log line, the one trace they leave in a form the test can
   // read.
   int Timeouts() {
      std::vector<std::string> texts = Texts(capture_, kLogInfo, "zarvTaskInfo");
      return static_cast<int>(
         std::count(texts.begin(), texts.end(), "Timed out waiting for task " + RemoteTask()->ToString()));
   }
   // Lets n waits of the tracking pass in silence, each ending after ms.
   void Silence(int n, int64_t ms) {
      int before = Timeouts();
      for (int i = 0; i < n; ++i) {
         // The clock may only move when the tracking is waiting again. Moved too early, the time
         // would pass before the next wait had begun, and that wait would end later than expected.
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Timeouts() == before + i && Waiting(); })) << i;
         clock_.Advance(ms * kMillisecond);
      }
   }

   // Members are made in this order and destroyed in reverse. So the simulated clock is in use
   // before the publisher and the listener exist and stays in use until they are gone.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   LogCapture capture_{{"zarvLro", "zarvTaskInfo"}};
   Ref<FakeTaskAdapter> adapter_{new FakeTaskAdapter()};
   Ref<FakeTaskPublisher> publisher_{new FakeTaskPublisher()};
   std::shared_ptr<TaskInfoListener> listener_ = std::make_shared<TaskInfoListener>(publisher_.GetPtr());
   Outcome outcome_;
};

TEST_F(TrackingTest, ProgressOfTheRemoteTaskIsMappedIntoTheOperationsShare) {
   struct Case {
      int32_t base;
      int32_t range;
      std::vector<int32_t> expected;
   };
   // Progress is mapped to base + progress * range / 100. With base 60 and range 40, a remote
   // progress of 50 gives 60 + 20 = 80, and 100 gives 100.
   const Case cases[] = {{0, 100, {0, 50, 100}}, {60, 40, {60, 80, 100}}};
   for (const Case &c : cases) {
      Reset(adapter_.GetPtr());
      Ref<TestLro> lro = Tracking(c.base, c.range);
      ZarvLroList::QueueOrThrow(lro.GetPtr());
      size_t reported = 0;
      for (int32_t progress : {0, 50, 100}) {
         // The count before the increment is passed on, so each info goes out only after all the
         // earlier ones have been reported.
         PublishAfter(reported++, MakeTaskInfo(1, progress).GetPtr());
      }
      // State 2 ends the remote task with success; 1 above means that it is running, and 3 in the
      // cases below that it failed.
      PublishAfter(reported, MakeTaskInfo(2).GetPtr());
      ASSERT_TRUE(Completes(lro));
      EXPECT_EQ(outcome_.progress, c.expected) << c.base;
      EXPECT_EQ(outcome_.successes, 1);
      EXPECT_EQ(lro->GetPhasePercent(), 100.0f);
      EXPECT_EQ(lro->GetTaskState(), ZarvTask::kSuccess);
      // A finished tracking stops listening: the task's channel is gone.
      EXPECT_FALSE(Channel());
      EXPECT_EQ(lro->CountTrackedTasks(), 0u);
      // A report for a task that is no longer tracked changes nothing.
      ZarvLRO::HandleTrackingUpdate(lro.GetPtr(), RemoteTask().GetPtr(), true, nullptr, nullptr);
      EXPECT_FALSE(Channel());
   }
}

TEST_F(TrackingTest, AnErrorStateWithoutFaultBecomesASystemError) {
   Ref<TestLro> lro = Tracking(0, 100);
   // Published before the operation even runs: the tracking has to find an info that was there
   // before it began to listen.
   Publish(MakeTaskInfo(3).GetPtr());
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   ASSERT_TRUE(Completes(lro));
   EXPECT_THAT(outcome_.faults, ElementsAre("pektl.fault.SystemError"));
   EXPECT_THAT(outcome_.reasons, ElementsAre("TaskInfo indicates error but no exception is specified"));

   // The remote task's own fault reaches the error function; so does the fault a lost
   // connection leaves on the channel.
   Ref<Tamsk::TaskInfo> failed = MakeTaskInfo(3);
   failed->error = new Pektra::Fault::NotSupported();
   // The same fault takes two routes, once as the error of a published info and once as the reason
   // for which the channel was disconnected.
   for (bool fromListener : {false, true}) {
      Reset(adapter_.GetPtr());
      Ref<TestLro> next = Tracking(0, 100);
      ZarvLroList::QueueOrThrow(next.GetPtr());
      // The channel exists only while the tracking listens, so the case waits for it before it
      // touches the channel.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(); }));
      if (fromListener) {
         Channel()->SetDisconnected(failed->error.GetPtr());
      } else {
         Publish(failed.GetPtr());
      }
      ASSERT_TRUE(Completes(next));
      EXPECT_THAT(outcome_.faults, ElementsAre("pektl.fault.NotSupported")) << fromListener;
   }
}

TEST_F(TrackingTest, SilentPollsEndInATimeoutAfterTheWholeTimeout) {
   Ref<Tamsk::TaskInfo> running = MakeTaskInfo(1, 10);
   // The adapter answers a poll with the info that was also published, so the polls have nothing
   // new to tell.
   adapter_->SetInfo(running.GetPtr());
   Publish(running.GetPtr());  // then silence: every wait times out
   // Waits of 10000 ms within a timeout of 2400000 ms make 240 rounds, which is the number of
   // polls and warnings expected below.
   Ref<TestLro> lro = Tracking(0, 100, ZarvLRO::kPollAsUpdate, 10000, 2400 * 1000);
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   // The first info has to be handled before the silence begins, or it would end one of the waits
   // that are counted.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcome_.Reports() == 1; }));
   Silence(240, 10000);
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(adapter_->polls.load(), 240);
   EXPECT_THAT(outcome_.faults, ElementsAre("tamsk.fault.Timedout"));
   std::vector<std::string> warnings = Texts(capture_, kLogWarning, "zarvLro");
   EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "[ZarvLRO] Taskinfo polling sees no change"), 240);
   EXPECT_THAT(warnings, testing::Contains("[ZarvLRO] Timeout waiting on updates for task-remote"));
}

TEST_F(TrackingTest, APollThatSeesAChangeIsHandledAsAnUpdate) {
   // Nothing is published in this case. The first wait runs out after 10000 ms, and only the poll
   // finds that the remote task has succeeded.
   adapter_->SetInfo(MakeTaskInfo(2).GetPtr());
   Ref<TestLro> lro = Tracking(0, 100, ZarvLRO::kPollAsUpdate, 10000);
   ZarvLroList::QueueOrThrow(lro.GetPtr());
   Silence(1, 10000);
   ASSERT_TRUE(Completes(lro));
   EXPECT_EQ(adapter_->polls.load(), 1);
   EXPECT_EQ(outcome_.successes, 1);
   EXPECT_TRUE(outcome_.faults.empty());
}

TEST_F(TrackingTest, SilenceEndsTrackingAtOnceWithoutPollingOrWithoutTime) {
   struct Case {
      int32_t mode;
      bool adapter;
      int32_t timeout;
      int waits;
      int polls;
   };
   // No polling: one wait as long as the whole timeout; polling without a connection until the
   // time is used up; a failing poll.
   const Case cases[] = {{ZarvLRO::kNoFallbackPolling, true, 5000, 1, 0},
                         {ZarvLRO::kPollAsUpdate, false, 30000, 3, 0},
                         {ZarvLRO::kPollAsUpdate, true, 30000, 3, 3}};
   for (const Case &c : cases) {
      // A new adapter for each row starts with a poll count of zero.
      adapter_ = new FakeTaskAdapter();
      Reset(c.adapter ? adapter_.GetPtr() : nullptr);
      // A poll that fails with a framework error retries only while time remains.
      adapter_->SetPollError([] { throw Brask::InvalidStateException(); });
      Ref<TestLro> lro = Tracking(0, 100, c.mode, 10000, c.timeout);
      ZarvLroList::QueueOrThrow(lro.GetPtr());
      // Without polling there is one wait over the whole 5000 ms, and the interval of 10000 plays
      // no part. With polling, 30000 ms are split into three waits of 10000.
      Silence(c.waits, c.timeout / c.waits);
      ASSERT_TRUE(Completes(lro)) << c.mode;
      EXPECT_THAT(outcome_.faults, ElementsAre("tamsk.fault.Timedout")) << c.mode;
      // Both polling rows go through three waits, but the second has no adapter to ask and counts
      // no polls, while the third fails three times and still goes on until the time is used up.
      EXPECT_EQ(adapter_->polls.load(), c.polls) << c.mode;
   }
}

TEST_F(TrackingTest, CancellingTheOperationCancelsACancelableRemoteTaskOnce) {
   for (bool remoteCancelable : {true, false}) {
      adapter_ = new FakeTaskAdapter();
      Reset(adapter_.GetPtr());
      Ref<TestLro> lro = Tracking(0, 100, ZarvLRO::kPollAsUpdate, -2, -2, true);
      ZarvLroList::QueueOrThrow(lro.GetPtr());
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(); }));
      // The remote task has not reported yet, so whether it can be cancelled is unknown at this
      // point. The request is kept and acted on when an update comes.
      lro->Cancel();
      EXPECT_TRUE(lro->IsCancelRequested());
      PublishAfter(0, MakeTaskInfo(1, 10, remoteCancelable).GetPtr());
      // The request is still pending when this second update arrives, but the cancel must not be
      // sent again.
      PublishAfter(1, MakeTaskInfo(1, 20, remoteCancelable).GetPtr());
      Ref<Tamsk::TaskInfo> cancelled = MakeTaskInfo(3);
      cancelled->error = new Pektra::Fault::RequestCanceled();
      // The remote task ends as cancelled in both rounds. The difference lies in whether the
      // operation asked for it.
      PublishAfter(2, cancelled.GetPtr());
      ASSERT_TRUE(Completes(lro));
      EXPECT_EQ(adapter_->cancels.load(), remoteCancelable ? 1 : 0) << remoteCancelable;
   }
}

}  // namespace

namespace {

TEST_F(QueueTest, QueueingAndLongBodiesAreTimed) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   Limits(8);
   LogCapture capture({"ZarvProfiler"});
   // Numbers from earlier work on this thread would make the check below pass for the wrong
   // reason; at the end the builder is cleared again for those who come later.
   ZarvProfiler::GetThreadStatsBuilder().Reset();
   // The bodies move the clock only once queueing is over, which is timed too.
   std::atomic<bool> queued{false};
   Ref<TestLro> slow = MakeShort("s-1", [&](TestLro *) {
      ZarvTesting::Eventually([&] { return queued.load(); });
      // 200001 ms expressed in microseconds, the unit of the clock. The same number has to show up
      // in the warning.
      clock.Advance(200001LL * 1000);
   });
   ZarvLroList::QueueOrThrow(slow.GetPtr());
   queued = true;
   ASSERT_TRUE(Completes(slow));
   EXPECT_EQ(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().count("/LroStats/QueueTime/TotalTime"), 1u);
   EXPECT_THAT(Texts(capture, kLogWarning, "ZarvProfiler"), ElementsAre("ZarvLro::LroMain [TotalTime] took 200001 ms"));

   // An operation that answers an activation is not timed here.
   capture.Clear();
   Ref<Pektra::Activation> activation(
      new Pektra::Activation(nullptr, nullptr, Pektra::MethodArgs(), nullptr, nullptr, nullptr, nullptr));
   Ref<TestLro> call = MakeActivationLro(activation.GetPtr());
   queued = false;
   call->body = [&](TestLro *) {
      ZarvTesting::Eventually([&] { return queued.load(); });
      // At 300000 ms this takes longer than the body before, so the absence of a warning is due to
      // the activation and not to a short run.
      clock.Advance(300000LL * 1000);
   };
   ZarvLroList::QueueOrThrow(call.GetPtr());
   queued = true;
   ASSERT_TRUE(Completes(call));
   EXPECT_TRUE(Texts(capture, kLogWarning, "ZarvProfiler").empty());
   ZarvProfiler::GetThreadStatsBuilder().Reset();
}

}  // namespace

namespace {

// Workers end as soon as they find nothing: operations queued or resumed meanwhile must still get
// one, however the producers and the leaving workers interleave.
TEST_F(QueueTest, OperationsQueuedWhileWorkersLeaveAllComplete) {
   Limits(8);
   ScopedSetting limit("task.limit.short", "0");
   // With the limit lifted, none of the 2000 operations can be refused. The thread limit set by
   // the line further up no longer applies, as this call computes it again without that setting.
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
   std::atomic<int> done{0};
   std::vector<std::thread> producers;
   std::mutex mutex;
   std::vector<Ref<TestLro>> lros;
   for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
         for (int i = 0; i < 500; ++i) {
            // The producers share seven session keys, so keys come and go in the queue while
            // several threads add to them.
            Ref<TestLro> lro = MakeShort("s-" + std::to_string((p * 500 + i) % 7), [&done](TestLro *) { ++done; });
            ZarvLroList::QueueOrThrow(lro.GetPtr());
            // The producers fill one vector, hence the lock. It is taken after queueing, so it
            // does not keep them from queueing at the same time.
            std::lock_guard<std::mutex> hold(mutex);
            lros.push_back(lro);
         }
      });
   }
   for (std::thread &producer : producers) {
      producer.join();
   }
   // Four producers with 500 operations each. A single one left behind without a worker would keep
   // the count below 2000 and fail the case.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return done.load() == 2000; })) << done.load();
}

}  // namespace

namespace {

TEST_F(QueueTest, AQueuedTaskIsServedUntilItIsUnregistered) {
   Limits(0);
   Ref<TestLro> lro = MakeLro("", 0);
   Ref<Pektra::ManagedObject> found;
   // Making the operation does not register its task; only queueing it does.
   EXPECT_FALSE(ZarvPektra::FindMo(lro->GetTaskMoRef(), found));
   ASSERT_TRUE(ZarvLroList::Queue(lro.GetPtr()));
   ASSERT_TRUE(ZarvPektra::FindMo(lro->GetTaskMoRef(), found));
   // The lookup returns the ManagedObject base, so the task is converted to that base before the
   // addresses are compared.
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(lro->GetTask()));
   // The operation itself never ran and is still queued: the registration is tied to this call and
   // not to the operation's end.
   ZarvLRO::UnregisterSingleTask(*lro->GetTask());
   EXPECT_FALSE(ZarvPektra::FindMo(lro->GetTaskMoRef(), found));
}

}  // namespace
