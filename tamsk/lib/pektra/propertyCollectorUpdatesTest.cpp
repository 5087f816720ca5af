// Filters, wait-for-updates requests and their passes on a pool that runs only when told, with the
// simulated clock; and the root collector object.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/propertyCollectorTestSupport.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyCollectorInt {
namespace {

using namespace Testing;
using namespace PropertyProviderGraph::Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Drives the property collector through its public calls and checks the answers that its passes
// deliver. In the simulated cases a wait request is deferred, a pass run by the manual pool
// computes its update set, and the recorded response shows a result version, no result or a fault.
// Control therefore alternates between making a call, changing a host and running the pool, and a
// step left out shows as an answer that does not arrive. The fixture shares one session, two hosts
// in a folder and one collector; a derived fixture adds the root object and a second session. The
// last cases use a real thread pool, where answers are awaited instead of stepped.
const int64_t kSecond = 1000000;

// Two values mean "leave the option unset": -2 for maxWait and 0 for maxUpdates. Options(-2, 1)
// sets just the update limit, and Options(0) sets a wait of zero seconds. An explicit
// maxObjectUpdates of 0 can't be asked for here and has to be assigned on the returned object.
Brask::Ref<Core::WaitOptions> Options(int32_t maxWait, int32_t maxUpdates = 0) {
   Brask::Ref<Core::WaitOptions> options(new Core::WaitOptions());
   if (maxWait != -2) {
      options->maxWaitSeconds = maxWait;
   }
   if (maxUpdates != 0) {
      options->maxObjectUpdates = maxUpdates;
   }
   return options;
}

// The object updates of an update set: "<kind> <id>", over all filters.
std::vector<std::string> Updates(const Core::UpdateSet *set) {
   // Indexed by the numeric value of the update's kind, so the order of these texts must follow
   // the order of the enum.
   static const char *kinds[] = {"modify", "enter", "leave"};
   std::vector<std::string> texts;
   // A null set, which is what a response holds after "result none", gives an empty list, as does
   // a set without filter updates. Filters are walked in order, so a host reported by two filters
   // appears twice.
   for (uint32_t f = 0; set && set->filterSet && f < set->filterSet->GetLength(); ++f) {
      Core::FilterUpdate *update = set->filterSet->Get(f);
      for (uint32_t i = 0; update->objectSet && i < update->objectSet->GetLength(); ++i) {
         Core::ObjectUpdate *u = update->objectSet->Get(i);
         texts.push_back(std::string(kinds[static_cast<int>(u->kind)]) + " " + u->obj->GetId());
      }
   }
   return texts;
}

class CollectorUpdatesTest : public testing::Test {
protected:
   // The hosts are served before the folder that names them. The collector is created while a Call
   // of the session is active; the Call ends with this method, so later calls have to open their
   // own.
   void SetUp() override {
      hosts.push_back(ServeHost("host-1"));
      hosts.push_back(ServeHost("host-2"));
      folder = ServeFolder("folder-1", {"host-1", "host-2"});
      Call call(session.GetPtr());
      collector = PropertyCollectorImpl::Create(TestAdapterServer());
   }
   void TearDown() override {
      // Cases that already destroyed the collector pass through here as well, so a second
      // destruction must do no harm. The pool runs afterwards to finish queued work before the
      // server's objects are cleared.
      if (collector) {
         collector->DestroyPropertyCollector();
         pool.Run();
      }
      TestAdapterServer()->ClearForTest();
   }

   Brask::Ref<MoRef> CreateFilter(const Brask::Ref<Core::FilterSpec> &spec = HostLabelSpec()) {
      Call call(session.GetPtr());
      Brask::Ref<MoRef> ref;
      collector->CreateFilter(spec.GetPtr(), false, ref);
      return ref;
   }
   // A wait call; its answer arrives in the returned response once a pass ran.
   Brask::Ref<RecordingResponse> Wait(const char *version, const Brask::Ref<Core::WaitOptions> &options = nullptr) {
      Call call(session.GetPtr());
      // This reference keeps the response alive after the Call is gone; the pass writes its answer
      // there.
      Brask::Ref<RecordingResponse> response(&call.Response());
      Brask::Ref<Core::UpdateSet> unused;
      // A null version leaves the text unset, which is distinct from passing an empty string,
      // though ParseVersion reads both as version 0.
      Optional<std::string> text;
      if (version != nullptr) {
         text = std::string(version);
      }
      collector->WaitForUpdatesEx(text, options.GetPtr(), unused);
      EXPECT_TRUE(call.GetActivation()->IsDeferred());
      return response;
   }
   std::vector<std::string> FilterIds() { return Testing::FilterIds(*collector, session.GetPtr()); }
   int64_t Stat(const std::string &name) {
      RecordingStatsBuilder builder;
      collector->PublishStats(builder);
      return builder.Value(name);
   }
   // Finds the filter through the server by its reference, so it works just while the filter is
   // registered; a lookup after finalization throws NotFoundException. No Call is needed for the
   // destruction.
   void DestroyFilter(const Brask::Ref<MoRef> &ref) {
      Brask::Ref<PropertyProvider> provider;
      TestAdapterServer()->LookupObject(ref.GetPtr(), provider);
      dynamic_cast<FilterImpl *>(provider.GetPtr())->DestroyPropertyFilter();
   }

   ScopedSettings settings;
   // Declaration order matters: scopedClock takes clock by reference, so clock must be constructed
   // first and destroyed last of the two. The collector comes last in the list and is therefore
   // released before the pool and the clock.
   Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock scopedClock{clock};
   ManualPool pool;
   Brask::Ref<Brask::Session> session = MakeSession("7e57ab1e", "operator");
   std::vector<Brask::Ref<ServedHost>> hosts;
   Brask::Ref<ServedFolder> folder;
   Brask::Ref<PropertyCollectorImpl> collector;
};

TEST_F(CollectorUpdatesTest, VersionTexts) {
   // A version is a base number, optionally followed by an underscore and a piece number: "3_2"
   // gives base 3 and piece 2, and a missing piece gives -1. Base 0 is written as the empty text,
   // so a bare "0" is refused while "0_1", a first piece of the initial set, is accepted. Pieces
   // count from 1, which rules out "5_0".
   struct Case {
      const char *text;
      int64_t base, truncated;
      bool refused;
   } cases[] = {{"", 0, -1, false}, {"7", 7, -1, false}, {"0_1", 0, 1, false}, {"3_2", 3, 2, false},
                {"0", 0, 0, true},  {"-3", 0, 0, true},  {"12x", 0, 0, true},  {"5_0", 0, 0, true},
                {"_1", 0, 0, true}, {"5_", 0, 0, true}};
   for (const Case &c : cases) {
      // No case expects -9, so an output that ParseVersion left unwritten would show up as a
      // mismatch.
      int64_t base = -9, truncated = -9;
      if (c.refused) {
         EXPECT_THROW(PropertyCollectorImpl::ParseVersion(std::string(c.text), base, truncated),
                      Core::InvalidCollectorVersion::Exception)
            << c.text;
         continue;
      }
      PropertyCollectorImpl::ParseVersion(std::string(c.text), base, truncated);
      EXPECT_EQ(base, c.base) << c.text;
      EXPECT_EQ(truncated, c.truncated) << c.text;
   }
   int64_t base, truncated;
   PropertyCollectorImpl::ParseVersion(Optional<std::string>(), base, truncated);
   EXPECT_EQ(base, 0);
   EXPECT_EQ(truncated, -1);
}

TEST_F(CollectorUpdatesTest, AFirstWaitEntersEverythingAndLaterChangesAreModifies) {
   Brask::Ref<MoRef> filter = CreateFilter();
   auto first = Wait("");
   EXPECT_EQ(first->Count(), 0) << "answered by the pass, never by the call";
   pool.Run();
   EXPECT_THAT(first->Answers(), ElementsAre("result 1"));
   EXPECT_THAT(Updates(first->LastResult().GetPtr()), UnorderedElementsAre("enter host-1", "enter host-2"));
   EXPECT_EQ(first->LastResult()->filterSet->Get(0)->filter, filter);

   auto waiting = Wait("1");
   pool.Run();
   // The pass did run, but with no change since version 1 it leaves the request pending instead of
   // answering with an empty set.
   EXPECT_EQ(waiting->Count(), 0) << "nothing changed: it waits";
   EXPECT_EQ(Stat("LastVersionNum"), 1) << "the version taken back";
   // The change reaches the filter, and because a request is waiting it also schedules a pass; the
   // answer still needs the pool to run.
   hosts[1]->SetLabel("rack-4");
   pool.Run();
   EXPECT_THAT(waiting->Answers(), ElementsAre("result 2"));
   EXPECT_THAT(Updates(waiting->LastResult().GetPtr()), ElementsAre("modify host-2"));
   EXPECT_EQ(collector->GetBlockingCalls(), 0);

   // A change while nobody waits stays with the filter until the next request.
   hosts[0]->SetLabel("rack-5");
   // With no request pending there is nobody to answer, so the change queues no pass. The filter
   // remembers it, and the next wait from version 2 picks it up.
   EXPECT_EQ(pool.Queued(), 0u);
   auto later = Wait("2");
   pool.Run();
   EXPECT_THAT(Updates(later->LastResult().GetPtr()), ElementsAre("modify host-1"));

   // A version the collector never handed out.
   auto ahead = Wait("9");
   pool.Run();
   EXPECT_THAT(ahead->Answers(), ElementsAre("fault pektl.query.InvalidCollectorVersion"));
}

TEST_F(CollectorUpdatesTest, AnUpdateSetCutAtTheLimitIsContinuedOnceWithItsPieceVersion) {
   CreateFilter();
   Wait("");
   pool.Run();
   hosts[0]->SetLabel("a");
   hosts[1]->SetLabel("b");
   // Two hosts changed but one object update is allowed, so the answer is the first piece on top
   // of base 1, version "1_1". The base moves on to 2 when the last piece has been delivered.
   auto cut = Wait("1", Options(-2, 1));
   pool.Run();
   ASSERT_THAT(cut->Answers(), ElementsAre("result 1_1"));
   EXPECT_TRUE(cut->LastResult()->truncated.value);
   EXPECT_EQ(Updates(cut->LastResult().GetPtr()).size(), 1u);
   auto rest = Wait("1_1", Options(-2, 1));
   pool.Run();
   ASSERT_THAT(rest->Answers(), ElementsAre("result 2"));
   // A complete set may leave the flag unset or set it to false; both count as not truncated.
   EXPECT_FALSE(rest->LastResult()->truncated.isSet && rest->LastResult()->truncated.value);
   EXPECT_EQ(Updates(rest->LastResult().GetPtr()).size(), 1u);
   // The two pieces must name different hosts, otherwise one change would be sent twice and the
   // other lost.
   EXPECT_NE(Updates(cut->LastResult().GetPtr()), Updates(rest->LastResult().GetPtr()));
   // Piece 1 of base 1 was used up by the previous request, so the same version can't be continued
   // a second time.
   auto again = Wait("1_1", Options(-2, 1));
   pool.Run();
   EXPECT_THAT(again->Answers(), ElementsAre("fault pektl.query.InvalidCollectorVersion"));
}

TEST_F(CollectorUpdatesTest, WaitOptionsAreCheckedAndCappedAtTheProcessLimits) {
   CreateFilter();
   struct Case {
      int32_t wait, updates;
      const char *property;
   } cases[] = {{-1, 0, "options.maxWaitSeconds"}, {5, -4, "options.maxObjectUpdates"}};
   for (const Case &c : cases) {
      try {
         Wait("", Options(c.wait, c.updates));
         ADD_FAILURE() << c.property;
      } catch (const Fault::InvalidArgument::Exception &e) {
         EXPECT_EQ(e.GetFault()->invalidProperty.value.text, c.property);
      }
   }
   // Set by hand because the helper treats 0 as "leave unset".
   Brask::Ref<Core::WaitOptions> zero = Options(5);
   zero->maxObjectUpdates = 0;
   EXPECT_THROW(Wait("", zero), Fault::InvalidArgument::Exception);
   EXPECT_EQ(collector->GetBlockingCalls(), 0) << "a refused call starts no request";

   Wait("");
   pool.Run();
   // The client asks for 3600 s, but the process limit of 900 s applies: after 899 s the request
   // is still pending, and one more second ends it.
   auto capped = Wait("1", Options(3600));
   pool.Run();
   clock.Advance(899 * kSecond);
   pool.Run();
   EXPECT_EQ(capped->Count(), 0);
   clock.Advance(kSecond);
   pool.Run();
   EXPECT_THAT(capped->Answers(), ElementsAre("result none")) << "ended after 900 s, with nothing new";

   // maxWaitSeconds 0 answers at the first pass, as CheckForUpdates does.
   auto check = Wait("1", Options(0));
   pool.Run();
   EXPECT_THAT(check->Answers(), ElementsAre("result none"));
   // The passes that found nothing did not use up a version, so the next real change will still be
   // version 2.
   EXPECT_EQ(Stat("LastVersionNum"), 1);
}

TEST_F(CollectorUpdatesTest, ConcurrentWaitsWarnAndCancellationAnswersThemAll) {
   // Must exist before the first request, since the trace of that request's pass is checked below.
   Brask::Service::LogCapture capture({"PropertyCollector"});
   CreateFilter();
   Wait("");
   pool.Run();
   // The expected text shows how the plain request was read: "" became base 0 with no piece, and
   // without options the limit is 100 updates. The two halves of the trace are joined with no
   // separator, and the text is matched as it stands.
   EXPECT_TRUE(
      capture.Has(Brask::Service::kLogTrivia,
                  "ComputeGUReq: _state = 3, _baseVersion = 0, _truncatedVersion = -1, _wait = true, "
                  "_maxUpdates = 100, len(_triggeredFilters) = 0_result.version = 1, len(_result.filterSet) = 1"));
   auto a = Wait("1");
   auto b = Wait("1", Options(30));
   // Checked before the pool runs: the warning is raised by the second call itself, as soon as the
   // count of blocking calls reaches 2.
   EXPECT_TRUE(capture.Has(Brask::Service::kLogWarning,
                           "Session 7e57ab1e has issued 2 concurrent blocking calls to the property collector. This is "
                           "almost certainly an error in the logic of the client application."));
   pool.Run();
   EXPECT_EQ(collector->GetBlockingCalls(), 2);
   {
      Call call(session.GetPtr());
      collector->CancelWaitForUpdates();
   }
   // The pool is not run between the cancellation and these checks, so the cancelling call has to
   // answer both requests itself.
   EXPECT_THAT(a->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   EXPECT_THAT(b->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   EXPECT_EQ(collector->GetBlockingCalls(), 0);
   EXPECT_EQ(pool.Timers(), 0u) << "the timer went with the answer";
}

TEST_F(CollectorUpdatesTest, IdenticalWaitsShareOneComputedUpdateSet) {
   CreateFilter();
   Wait("");
   pool.Run();
   auto a = Wait("1", Options(60, 10));
   auto b = Wait("1", Options(60, 10));
   // This pass finds nothing and leaves both requests waiting, so that a single later change has
   // to serve the two of them.
   pool.Run();
   hosts[0]->SetLabel("shared");
   pool.Run();
   ASSERT_THAT(a->Answers(), ElementsAre("result 2"));
   ASSERT_THAT(b->Answers(), ElementsAre("result 2"));
   // Compares addresses, not contents: requests with the same version and the same options get the
   // same object, so an update set must not be altered for one client once it is handed out.
   EXPECT_EQ(a->LastResult().GetPtr(), b->LastResult().GetPtr()) << "one update set object";
}

TEST_F(CollectorUpdatesTest, WhatArrivesDuringAPassIsAppliedAtItsEnd) {
   Brask::Ref<MoRef> kept = CreateFilter();
   Brask::Ref<MoRef> doomed = CreateFilter();
   Wait("");
   pool.Run();
   auto waiting = Wait("1", Options(10));
   pool.Run();

   // A second client's full request makes the pass read every host; on the first read the waiting
   // request's time runs out, a new wait arrives and a filter is destroyed.
   Brask::Ref<RecordingResponse> arrived;
   std::vector<std::string> filtersDuringPass;
   int64_t queuedDuringPass = -1;
   bool once = true;
   // Runs inside the pass, whenever the pass reads this host's label. Whatever it does to the
   // collector must be queued and applied when the pass ends, because the pass is still using the
   // filters and requests.
   hosts[0]->onLabel = [&] {
      if (!once) {
         return;
      }
      // Cleared before anything else, since the label can be read again, for instance for the
      // second filter, and the steps must happen once.
      once = false;
      // Exactly the 10 s that the waiting request was given, so its timer becomes due here.
      clock.Advance(10 * kSecond);
      pool.Run();  // the timer fires inside the pass
      arrived = Wait("1", Options(-2, 7));
      DestroyFilter(doomed);
      // The list already leaves out the doomed filter although its destruction is still queued: a
      // client sees the result of its own call at once.
      filtersDuringPass = FilterIds();
      queuedDuringPass = Stat("QueuedOpsCount");
   };
   auto full = Wait("");
   // Limited to one work item so that the state between this pass and the next can be examined. An
   // unlimited run would go on to the follow-up pass and answer the timed-out request too.
   EXPECT_EQ(pool.Run(1), 1);  // that one pass
   EXPECT_EQ(queuedDuringPass, 3) << "the timeout, the new request and the destruction";
   EXPECT_THAT(filtersDuringPass, ElementsAre(kept->GetId())) << "as they will be after the pass";
   // The full request is answered at version 1: starting from nothing while no host changed does
   // not raise the version.
   EXPECT_THAT(full->Answers(), ElementsAre("result 1"));
   EXPECT_EQ(Stat("QueuedOpsCount"), 0);
   EXPECT_EQ(Stat("FilterCount"), 1);
   EXPECT_EQ(pool.Queued(), 1u) << "the next pass is scheduled";
   // The timeout has been taken from the queue, but the answer is given by the next pass.
   EXPECT_EQ(waiting->Count(), 0);
   pool.Run();
   EXPECT_THAT(waiting->Answers(), ElementsAre("result none")) << "its time ran out during the pass";
   EXPECT_EQ(arrived->Count(), 0) << "the new wait waits";
   Brask::Ref<PropertyProvider> provider;
   EXPECT_THROW(TestAdapterServer()->LookupObject(doomed.GetPtr(), provider), Brask::NotFoundException)
      << "the destroyed filter is finalized";
   // The hook refers to locals of this body, so it has to be removed before they go out of scope;
   // teardown still works with the same host.
   hosts[0]->onLabel = nullptr;
}

TEST_F(CollectorUpdatesTest, FilterLimitsAndHistorySizeSettings) {
   Brask::Service::LogCapture capture({"PropertyCollector"});
   // The limit is looked up when a filter is created, so a change of the setting takes effect on
   // the existing collector.
   settings.Set("propertyCollector/maxFilterCount", 2);
   CreateFilter();
   CreateFilter();
   try {
      CreateFilter();
      ADD_FAILURE() << "a third filter accepted";
   } catch (const Fault::SystemError::Exception &e) {
      EXPECT_EQ(e.GetFault()->reason, "Session filter limit exceeded");
   }
   EXPECT_TRUE(capture.Has(Brask::Service::kLogError, "Session 7e57ab1e failed to create filter, limit reached (2)"));
   EXPECT_EQ(FilterIds().size(), 2u);
   settings.Set("propertyCollector/maxFilterCount", 0);
   EXPECT_THROW(CreateFilter(), Fault::SystemError::Exception) << "0 admits none";
   // A negative limit means no limit: with two filters already present, the next creation
   // succeeds.
   settings.Set("propertyCollector/maxFilterCount", -1);
   settings.Set("propertyCollector/filterHistorySize", 1);
   Brask::Ref<MoRef> ref = CreateFilter();
   EXPECT_TRUE(capture.Has(Brask::Service::kLogError,
                           "ignoring propertyCollector/filterHistorySize of 1  (must be >=2) using default of 10"));
   Brask::Ref<PropertyProvider> provider;
   // This reference keeps the filter object alive after it is destroyed and unregistered, which
   // the calls further down rely on.
   TestAdapterServer()->LookupObject(ref.GetPtr(), provider);
   Brask::Ref<Core::FilterSpec> spec;
   dynamic_cast<FilterImpl *>(provider.GetPtr())->GetSpec(spec);
   EXPECT_TRUE(spec);

   // Destroying twice: the second call finds no collector and does nothing.
   DestroyFilter(ref);
   EXPECT_EQ(FilterIds().size(), 2u);
   auto *filter = dynamic_cast<FilterImpl *>(provider.GetPtr());
   filter->DestroyPropertyFilter();
   // A change notice can still reach a filter that has ended. It is logged and dropped, without
   // touching a collector.
   filter->NotifyChange(hosts[0]->_GetMoRef(), false);
   EXPECT_TRUE(capture.HasPrefix(Brask::Service::kLogInfo, "NotifyChange for host-1: ignoring filter"));
}

TEST_F(CollectorUpdatesTest, DestroyingTheCollectorCancelsItsWaitsAndFinalizesItsFilters) {
   Brask::Ref<MoRef> ref = CreateFilter();
   Wait("");
   pool.Run();
   auto a = Wait("1");
   auto b = Wait("1");
   pool.Run();
   collector->DestroyPropertyCollector();
   // Answered within the destruction itself; no pool run comes between. The filters are finalized
   // in the same call because no pass is in progress that would delay it.
   EXPECT_THAT(a->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   EXPECT_THAT(b->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   EXPECT_EQ(Stat("FilterCount"), 0);
   Brask::Ref<PropertyProvider> provider;
   EXPECT_THROW(TestAdapterServer()->LookupObject(ref.GetPtr(), provider), Brask::NotFoundException);
   hosts[0]->SetLabel("unwatched");
   // The filter no longer listens to the host, so the change schedules nothing.
   EXPECT_EQ(pool.Queued(), 0u);
}

// A filter that ends after the process's adapter server was uninstalled (the layer stopped first,
// a pass still running on a worker) leaves the server it was made for.
TEST_F(CollectorUpdatesTest, AFilterEndedAfterTheServerWasUninstalledLeavesTheServerItWasMadeFor) {
   Brask::Ref<MoRef> ref = CreateFilter();
   Brask::Ref<PropertyProvider> provider;
   TestAdapterServer()->LookupObject(ref.GetPtr(), provider);
   // Makes sure that the server being uninstalled is the one the filter was registered with;
   // otherwise the case would prove nothing.
   ASSERT_EQ(GetAdapterServer(), TestAdapterServer());
   SetAdapterServer(nullptr);
   dynamic_cast<FilterImpl *>(provider.GetPtr())->DestroyPropertyFilter();
   // Installed again before the checks and the teardown, so that later cases find the process in
   // its usual state.
   SetAdapterServer(TestAdapterServer());
   EXPECT_THROW(TestAdapterServer()->LookupObject(ref.GetPtr(), provider), Brask::NotFoundException);
   EXPECT_EQ(Stat("FilterCount"), 0);
}

TEST_F(CollectorUpdatesTest, WaitsQueuedBehindADestructionAreStillAnswered) {
   CreateFilter();
   Wait("");
   pool.Run();
   Brask::Ref<RecordingResponse> behind;
   Brask::Ref<MoRef> lateFilter;
   bool once = true;
   // Queues three operations in this order during the pass: the destruction, a wait and a new
   // filter. The last two are accepted by a collector that is already due to end, so applying the
   // destruction must not strand them: the wait is cancelled and the filter is finalized.
   hosts[0]->onLabel = [&] {
      if (!std::exchange(once, false)) {
         return;
      }
      collector->DestroyPropertyCollector();
      behind = Wait("1");
      lateFilter = CreateFilter();
   };
   auto full = Wait("");
   pool.Run();
   // The request whose pass was running gets its ordinary result, since the destruction takes
   // effect after that pass.
   EXPECT_THAT(full->Answers(), ElementsAre("result 1"));
   EXPECT_THAT(behind->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   Brask::Ref<PropertyProvider> provider;
   EXPECT_THROW(TestAdapterServer()->LookupObject(lateFilter.GetPtr(), provider), Brask::NotFoundException);
   EXPECT_EQ(collector->GetBlockingCalls(), 0);
   hosts[0]->onLabel = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The root object

class RootCollectorTest : public CollectorUpdatesTest {
protected:
   void SetUp() override {
      CollectorUpdatesTest::SetUp();
      PropertyCollectorSingleton::Create("propertyCollector", TestAdapterServer(), root);
   }
   void TearDown() override {
      // The root object serves a session through a collector which that session holds, so closing
      // the sessions is what ends those collectors. The pool then finishes their work before the
      // base class clears the server. A case may have closed its session already, so a second
      // Close must be harmless.
      for (auto &s : {session, other}) {
         s->Close();
      }
      pool.Run();
      CollectorUpdatesTest::TearDown();
   }

   Brask::Ref<Core::PropertyCollector> root;
   Brask::Ref<Brask::Session> other = MakeSession("0badc0de");
};

TEST_F(RootCollectorTest, EachSessionIsServedByItsOwnCollector) {
   Brask::Ref<MoRef> mine, theirs;
   {
      Call call(session.GetPtr());
      root->CreateFilter(HostLabelSpec().GetPtr(), false, mine);
   }
   {
      Call call(other.GetPtr());
      root->CreateFilter(HostLabelSpec().GetPtr(), false, theirs);
   }
   auto filtersOf = [&](Brask::Session *s) { return Testing::FilterIds(*root, s); };
   EXPECT_THAT(filtersOf(session.GetPtr()), ElementsAre(mine->GetId()));
   EXPECT_THAT(filtersOf(other.GetPtr()), ElementsAre(theirs->GetId()));
   // The session keeps its collector as a session object under this name, which is how it ends
   // together with the session.
   Brask::Ref<Brask::SessionObject> held;
   session->GetObject("PropertyCollector", held);
   EXPECT_TRUE(held);

   Brask::Ref<RecordingResponse> response;
   {
      Call call(session.GetPtr());
      response = &call.Response();
      Brask::Ref<Core::UpdateSet> unused;
      root->WaitForUpdatesEx(Optional<std::string>(), nullptr, unused);
   }
   pool.Run();
   EXPECT_THAT(response->Answers(), ElementsAre("result 1"));
}

TEST_F(RootCollectorTest, AClosingSessionFallsBackPerOperation) {
   // A closed session can hold no new collector, yet calls under it may still arrive. Waits are
   // refused as cancelled, a continuation fails on its token, a one-time retrieval still works,
   // and the cancel calls and the filter list behave as if there were nothing to act on.
   session->Close();
   Call call(session.GetPtr());
   Brask::Ref<Core::UpdateSet> set;
   EXPECT_THROW(root->WaitForUpdatesEx(Optional<std::string>(), nullptr, set), Fault::RequestCanceled::Exception);
   EXPECT_THROW(root->CheckForUpdates(Optional<std::string>(), set), Fault::RequestCanceled::Exception);
   Brask::Ref<Core::RetrieveResult> result;
   try {
      root->ContinueRetrievePropertiesEx("0", result);
      ADD_FAILURE() << "continued without a collector";
   } catch (const Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(e.GetFault()->invalidProperty.value.text, "token");
   }
   Brask::Ref<DataArray<Core::FilterSpec>> specs(new DataArray<Core::FilterSpec>());
   specs->Append(HostLabelSpec().GetPtr());
   Brask::Ref<DataArray<Core::ObjectContent>> contents;
   root->RetrieveContents(specs.GetPtr(), contents);
   EXPECT_EQ(contents->GetLength(), 2u) << "through a temporary collector";
   root->CancelWaitForUpdates();
   root->CancelRetrievePropertiesEx("0");
   Brask::Ref<DataArray<MoRef>> filters;
   root->GetFilter(filters);
   EXPECT_EQ(filters->GetLength(), 0u);
   EXPECT_THROW(root->Destroy(), Fault::NotSupported::Exception);
}

TEST_F(RootCollectorTest, NoActivationIsTheWrongThread) {
   Brask::Ref<DataArray<MoRef>> filters;
   // No Call is open here, so there is no activation to tell which session is asking.
   ExpectThrowMessage<Brask::WrongThreadException>([&] { root->GetFilter(filters); }, "Wrong Thread");
   Brask::Ref<MoRef> created;
   ExpectThrowMessage<Brask::WrongThreadException>([&] { root->CreatePropertyCollector(created); }, "Wrong Thread");
   // Refused as unsupported even without an activation, so this answer does not depend on the
   // calling thread or its session.
   EXPECT_THROW(root->Destroy(), Fault::NotSupported::Exception);
}

// ---------------------------------------------------------------------------------------------
// On the real pool

// Writers on several threads change labels while one client keeps waiting and another creates and
// destroys filters; the client ends up with every host's last label, and nothing races.
TEST(CollectorOnThePoolTest, ChangesFromManyThreadsReachAWaitingClient) {
   ScopedSettings settings;
   Brask::Ref<Brask::System::ThreadPool> pool;
   Brask::System::GetSystemFactory()->CreateThreadPool(nullptr, &pool);
   ASSERT_TRUE(pool);
   const int kWriters = 3, kChanges = 40;
   std::vector<Brask::Ref<ServedHost>> hosts;
   std::vector<std::string> ids;
   for (int i = 0; i < kWriters; ++i) {
      ids.push_back("host-" + std::to_string(i));
      hosts.push_back(ServeHost(ids.back()));
   }
   Brask::Ref<ServedFolder> folder = ServeFolder("folder-1", ids);
   Brask::Ref<Brask::Session> session = MakeSession("5ca1ab1e");
   // This thread is enlisted before the collector is created and stays so until the collector has
   // been destroyed. The other threads below likewise pair their own enlisting with a delisting.
   pool->EnlistThread();
   Brask::Ref<PropertyCollectorImpl> collector;
   {
      Call call(session.GetPtr());
      collector = PropertyCollectorImpl::Create(TestAdapterServer());
      Brask::Ref<MoRef> ref;
      collector->CreateFilter(HostLabelSpec().GetPtr(), false, ref);
   }
   std::atomic<int> writersLeft{kWriters};
   std::vector<std::thread> threads;
   for (int w = 0; w < kWriters; ++w) {
      // The index is captured by value because the loop changes it while the thread is running;
      // the rest is shared by reference.
      threads.emplace_back([&, w] {
         pool->EnlistThread();
         for (int i = 1; i <= kChanges; ++i) {
            hosts[w]->SetLabel("change " + std::to_string(i));
         }
         // Counted down after the last label is written, so a count of 0 means that all final
         // labels are in place. The thread that creates and destroys filters also stops on it.
         --writersLeft;
         pool->DelistThread();
      });
   }
   threads.emplace_back([&] {
      pool->EnlistThread();
      while (writersLeft.load() > 0) {
         Call call(session.GetPtr());
         Brask::Ref<MoRef> ref;
         collector->CreateFilter(HostLabelSpec().GetPtr(), true, ref);
         Brask::Ref<PropertyProvider> provider;
         TestAdapterServer()->LookupObject(ref.GetPtr(), provider);
         dynamic_cast<FilterImpl *>(provider.GetPtr())->DestroyPropertyFilter();
      }
      pool->DelistThread();
   });

   std::map<std::string, std::string> labels;
   // Empty at first, so the first request asks for the full state; afterwards it holds the version
   // of the last set received.
   std::string version;
   const std::string last = "change " + std::to_string(kChanges);
   auto complete = [&] {
      for (const std::string &id : ids) {
         // A host not yet reported gets an empty entry here, which differs from "change 40" and
         // keeps the loop going.
         if (labels[id] != last) {
            return false;
         }
      }
      return true;
   };
   // Intermediate labels may be skipped when changes come faster than the rounds; what counts is
   // the final one per host. The bound of 10000 rounds turns a lost change into a failure instead
   // of an endless loop.
   for (int round = 0; round < 10000 && !(writersLeft.load() == 0 && complete()); ++round) {
      Brask::Ref<RecordingResponse> response;
      {
         Call call(session.GetPtr());
         response = &call.Response();
         Brask::Ref<Core::UpdateSet> unused;
         Brask::Ref<Core::WaitOptions> options(new Core::WaitOptions());
         // Real time applies here: a round without changes ends after a second, so that the loop
         // condition is looked at again.
         options->maxWaitSeconds = 1;
         collector->WaitForUpdatesEx(version, options.GetPtr(), unused);
      }
      ASSERT_TRUE(response->WaitForAnswer());
      Brask::Ref<Core::UpdateSet> set = response->LastResult();
      // The wait ended with nothing new. The version is kept, so the next request continues from
      // the same point.
      if (!set) {
         continue;
      }
      version = set->version;
      for (uint32_t f = 0; set->filterSet && f < set->filterSet->GetLength(); ++f) {
         Core::FilterUpdate *update = set->filterSet->Get(f);
         for (uint32_t i = 0; update->objectSet && i < update->objectSet->GetLength(); ++i) {
            Core::ObjectUpdate *u = update->objectSet->Get(i);
            for (uint32_t c = 0; u->changeSet && c < u->changeSet->GetLength(); ++c) {
               // Changes without a string value are passed over, as are object updates without a
               // change set. The short-lived filters watch the same hosts, so a label may be
               // reported more than once; each report overwrites the map entry.
               if (auto *value = dynamic_cast<Primitive<std::string> *>(u->changeSet->Get(c)->val.GetPtr())) {
                  labels[u->obj->GetId()] = value->GetValue();
               }
            }
         }
      }
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_TRUE(complete());
   collector->DestroyPropertyCollector();
   collector = nullptr;
   pool->DelistThread();
   pool->Shutdown();
   // The workers must have ended before the server is cleared, since a pass still running could
   // use its objects.
   EXPECT_TRUE(Brask::System::ThreadPoolFair::WaitForLiveThreads(0, 60 * kSecond));
   TestAdapterServer()->ClearForTest();
}

// A wait's timer cancelled after its pool stopped leaves work in that pool which holds the
// collector; a destroyed collector must not hold the pool in turn, or neither is ever freed.
TEST(CollectorOnThePoolTest, ADestroyedCollectorLetsItsStoppedPoolGo) {
   ScopedSettings settings;
   Brask::Ref<Brask::System::ThreadPool> pool;
   Brask::System::GetSystemFactory()->CreateThreadPool(nullptr, &pool);
   ASSERT_TRUE(pool);
   Brask::Ref<ServedHost> host = ServeHost("host-0");
   Brask::Ref<ServedFolder> folder = ServeFolder("folder-1", {"host-0"});
   Brask::Ref<Brask::Session> session = MakeSession("5ca1ab1e");
   pool->EnlistThread();
   Brask::Ref<PropertyCollectorImpl> collector;
   Brask::Ref<RecordingResponse> response;
   {
      Call call(session.GetPtr());
      collector = PropertyCollectorImpl::Create(TestAdapterServer());
      Brask::Ref<MoRef> ref;
      collector->CreateFilter(HostLabelSpec().GetPtr(), false, ref);
   }
   // The collector goes on working for the calls below although this thread has left the pool: it
   // uses the pool it took hold of at creation.
   pool->DelistThread();
   std::string version;
   // The first round, with a wait of 0, fetches the current version. The second waits from that
   // version with nothing changing, so it stays pending with a 600 s timer, which is the state
   // needed when the pool stops.
   for (int wait : {0, 600}) {
      Call call(session.GetPtr());
      response = &call.Response();
      Brask::Ref<Core::UpdateSet> unused;
      Brask::Ref<Core::WaitOptions> options(new Core::WaitOptions());
      options->maxWaitSeconds = wait;
      collector->WaitForUpdatesEx(version, options.GetPtr(), unused);
      if (wait == 0) {
         ASSERT_TRUE(response->WaitForAnswer());
         ASSERT_TRUE(response->LastResult());
         version = response->LastResult()->version;
      }
   }
   pool->Shutdown();
   EXPECT_TRUE(Brask::System::ThreadPoolFair::WaitForLiveThreads(0, 60 * kSecond));
   // All workers are gone by now, so the cancellation has to be answered from this thread.
   // Cancelling the timer leaves work in the stopped pool that will not run and that refers to the
   // collector.
   collector->DestroyPropertyCollector();
   ASSERT_TRUE(response->WaitForAnswer());
   EXPECT_THAT(response->Answers(), ElementsAre("fault pektl.fault.RequestCanceled"));
   // The one remaining reference is the local variable. Checked while the collector is still
   // referenced here, so it is the destruction, and not the release of the collector, that has to
   // let go of the pool.
   EXPECT_EQ(pool->GetRefCount(), 1u) << "the destroyed collector still holds its stopped pool";
   collector = nullptr;
   pool = nullptr;
   TestAdapterServer()->ClearForTest();
}

}  // namespace
}  // namespace PropertyCollectorInt
}  // namespace Pektra
