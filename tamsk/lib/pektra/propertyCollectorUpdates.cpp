// Wait-for-updates requests, the processing passes that compute their update sets, and the
// delivery of the answers.

#include <exception>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/threadState.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/propertyCollectorInt.h"

namespace Pektra {
namespace PropertyCollectorInt {

using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Hold = Brask::System::LockHolder<Brask::System::LockableObject>;

namespace {

// Tested before each Log call so that costly arguments, such as a request's ToString, are not
// built for a message nobody will see.
bool LogsAt(Brask::Service::Logger *logger, int32_t level) { return logger->level >= level; }

// Serves malformed version texts and well-formed but unusable versions alike, so a client handles
// one fault for both.
[[noreturn]] void ThrowInvalidVersion() {
   Brask::Ref<Core::InvalidCollectorVersion> fault(new Core::InvalidCollectorVersion());
   fault->ThrowFault();
}

// The "opID" of the thread's log context for one scope.
class OpIdScope {
public:
   // SetLogContext returns the value it replaces, and the destructor puts that back. Copying is
   // disabled because a second destructor would restore it again at the wrong time.
   explicit OpIdScope(const std::string &opId) : _previous(Brask::Service::SetLogContext("opID", opId)) {}
   ~OpIdScope() { Brask::Service::SetLogContext("opID", _previous); }
   OpIdScope(const OpIdScope &) = delete;
   OpIdScope &operator=(const OpIdScope &) = delete;

private:
   std::string _previous;
};

}  // namespace

// The caller's pool, else the one the collector was made on, else the application's.
Brask::System::ThreadPool *PropertyCollectorImpl::Pool() {
   // The thread's own pool comes first, so work started on a thread with a substituted pool stays
   // on that pool.
   Brask::System::ThreadPool *pool = Brask::System::ThreadPool::GetCurrent();
   if (pool == nullptr) {
      pool = _pool.GetPtr();
   }
   if (pool == nullptr && Brask::Service::GetApp() != nullptr) {
      pool = Brask::Service::GetApp()->GetThreadPool();
   }
   if (pool == nullptr) {
      throw Brask::WrongThreadException("Wrong Thread");
   }
   return pool;
}

// Absent sets count as 0 and an absent result shows "unset", so a request can be logged in any
// state.
std::string GUReq::ToString() const {
   return Brask::FormatToString(
      "_state = %1, _baseVersion = %2, _truncatedVersion = %3, _wait = %4, _maxUpdates = %5, "
      "len(_triggeredFilters) = %6_result.version = %7, len(_result.filterSet) = %8",
      _state, _baseVersion, _truncatedVersion, _wait, _maxUpdates,
      static_cast<uint64_t>(_triggeredFilters ? _triggeredFilters->size() : 0),
      _result ? _result->version : std::string("unset"),
      static_cast<uint64_t>(_result && _result->filterSet ? _result->filterSet->GetLength() : 0));
}

// ---------------------------------------------------------------------------------------------
// The wait calls

void PropertyCollectorImpl::ParseVersion(const Optional<std::string> &text, int64_t &base, int64_t &truncated) {
   base = 0;
   truncated = -1;
   if (!text.isSet || text.value.empty()) {
      return;
   }
   const std::string &version = text.value;
   size_t cut = version.find('_');
   try {
      std::string basePart = version.substr(0, cut);
      base = Brask::StringToInt64(basePart);
      // A base of 0 is accepted just in front of an underscore: a first update set that is cut is
      // versioned "0_1", and the client must be able to send that back. A plain "0" is refused.
      if (base < 1 && !(cut != std::string::npos && basePart == "0")) {
         ThrowInvalidVersion();
      }
      if (cut != std::string::npos) {
         truncated = Brask::StringToInt64(version.substr(cut + 1));
         if (truncated < 1) {
            ThrowInvalidVersion();
         }
      }
   } catch (const Brask::NumberFormatException &) {
      ThrowInvalidVersion();  // a range error is one too
   }
}

void PropertyCollectorImpl::CheckForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &) {
   int64_t base, truncated;
   ParseVersion(version, base, truncated);
   // The zero wait makes the request complete in its first pass, and -1 leaves the number of
   // updates unlimited. The output parameter stays unused because the answer goes out later
   // through the activation's response.
   StartGUReq(base, truncated, 0, -1);
}

void PropertyCollectorImpl::WaitForUpdates(const Optional<std::string> &version, Brask::Ref<Core::UpdateSet> &) {
   int64_t base, truncated;
   ParseVersion(version, base, truncated);
   // A wait of -1 gets no timer, so the request ends by an update, a fault or a cancellation.
   StartGUReq(base, truncated, -1, -1);
}

void PropertyCollectorImpl::WaitForUpdatesEx(const Optional<std::string> &version, Core::WaitOptions *options,
                                             Brask::Ref<Core::UpdateSet> &) {
   int64_t base, truncated;
   ParseVersion(version, base, truncated);
   const CollectorLimits &limits = GetLimits();
   int32_t maxWait = limits.maxWaitSecondsLimit;
   int32_t maxUpdates = limits.maxObjectsLimit;
   // Null options act like options with no field set: both end up at the process limits. A
   // maxWaitSeconds of 0 is allowed and turns the call into a plain check, while maxObjectUpdates
   // must be at least 1.
   if (options != nullptr) {
      maxWait = options->maxWaitSeconds.isSet ? options->maxWaitSeconds.value : -1;
      if (options->maxWaitSeconds.isSet && maxWait < 0) {
         ThrowInvalidArgument("options.maxWaitSeconds");
      }
      maxUpdates = options->maxObjectUpdates.isSet ? options->maxObjectUpdates.value : -1;
      if (options->maxObjectUpdates.isSet && maxUpdates < 1) {
         ThrowInvalidArgument("options.maxObjectUpdates");
      }
      // -1 means unlimited on either side. With a limit of 100, both -1 and 500 become 100 and 20
      // stays 20; with a limit of -1 the value passes unchanged.
      auto cap = [](int32_t value, int32_t limit) {
         return limit != -1 && (value == -1 || value > limit) ? limit : value;
      };
      maxWait = cap(maxWait, limits.maxWaitSecondsLimit);
      maxUpdates = cap(maxUpdates, limits.maxObjectsLimit);
   }
   StartGUReq(base, truncated, maxWait, maxUpdates);
}

// Registers a wait and returns without an answer. The request is worked on by ProcessGUReqs on the
// pool and ends in SetDone, through the callback stored in it.
void PropertyCollectorImpl::StartGUReq(int64_t base, int64_t truncated, int32_t maxWait, int32_t maxUpdates) {
   Activation *activation = CurrentActivationChecked();
   Brask::Ref<PropertyCollectorImpl> self(this);
   Brask::Ref<Activation> caller(activation);
   // Held to the end of the method. A timer that fires at once has to wait in OnTimeout until the
   // request's _timer is stored and the request is listed or queued.
   Hold hold(*_lock);
   // Must be set before the request can complete, so that returning from this method is not taken
   // as the answer.
   activation->SetDeferred(true);
   Brask::Ref<GUReq> request(new GUReq(
      this, activation, base, truncated, maxWait != 0, maxUpdates,
      [self, caller](MethodFault *fault, Core::UpdateSet *updateSet) {
         self->SetDone(caller.GetPtr(), fault, updateSet);
      },
      Brask::Service::GetLogContext("opID")));
   if (maxWait > 0) {
      GUReq *raw = request.GetPtr();
      Brask::Ref<GUReq> pending(request);
      // Widened before the multiplication, since a 32-bit product would overflow from 2148 seconds
      // on. The functor holds a reference so that the raw pointer stays valid, however late the
      // timer fires.
      Pool()->ScheduleLongTask([self, pending, raw] { self->OnTimeout(raw); }, static_cast<int64_t>(maxWait) * 1000000,
                               request->_timer);
   }
   // While a pass runs it walks _guReqs without the lock, so the list must not change; the request
   // is put aside as a queued operation instead.
   if (!_readLocked) {
      _guReqs.push_back(request);
      TriggerProcessGUReqs();
   } else {
      _queuedOps.push_back(QueuedOp{QueuedOp::kAddRequest, request.GetPtr(), activation});
   }
   // Counted while the lock is still held. Deliver needs the same lock before it calls SetDone, so
   // the count cannot go down before it went up.
   int32_t calls = ++_blockingCalls;
   Brask::Service::Logger *logger = CollectorLogger();
   if (calls > 1 && LogsAt(logger, kLogWarning)) {
      Log(logger, kLogWarning,
          "Session %1 has issued %2 concurrent blocking calls to the property collector. This is almost certainly "
          "an error in the logic of the client application.",
          _sessionId, calls);
   }
}

// Answers the caller and counts the blocking call as over. A null update set with no fault is
// still sent as a result and means that there is nothing new.
void PropertyCollectorImpl::SetDone(Activation *activation, MethodFault *fault, Core::UpdateSet *updateSet) {
   ActivationResponse *response = activation != nullptr ? activation->GetResponse() : nullptr;
   if (response == nullptr) {
      // The call is over even though it cannot be answered, so it is counted down before the
      // throw. Deliver catches and logs the exception.
      --_blockingCalls;
      throw Brask::InvalidStateException();
   }
   if (fault == nullptr) {
      int64_t start = Brask::System::GetMonotonicMicros();
      response->SetResult(updateSet);
      TimeStep("SetDone", Brask::System::GetMonotonicMicros() - start, _setDoneTimeCounter.GetPtr());
   } else {
      response->SetFault(fault);
   }
   --_blockingCalls;
}

// Runs on the pool when a request's time is up. During a pass the timeout is queued, because the
// pass may be working on that very request.
void PropertyCollectorImpl::OnTimeout(GUReq *request) {
   Hold hold(*_lock);
   if (_readLocked) {
      _queuedOps.push_back(QueuedOp{QueuedOp::kTimeout, request, GetCurrentActivation()});
   } else if (TimeoutGUReq(request)) {
      TriggerProcessGUReqs();
   }
}

// Returns true if a pass is now needed. It does not answer the request; it clears _wait, and the
// next pass then completes it with whatever it finds. A missing timer means that the timeout was
// already handled or the request was cancelled or delivered.
bool PropertyCollectorImpl::TimeoutGUReq(GUReq *request) {
   if (!request->_timer || request->_state == GUReq::kDone) {
      return false;
   }
   request->_timer = nullptr;
   request->_wait = false;
   return true;
}

void PropertyCollectorImpl::CancelWaitForUpdates() {
   GUReqList done;
   {
      Hold hold(*_lock);
      if (!_readLocked) {
         CancelAll(done);
      } else {
         _queuedOps.push_back(QueuedOp{QueuedOp::kCancelAll, nullptr, GetCurrentActivation()});
      }
   }
   // Delivered after the lock is released, so no response code runs under it. If the cancellation
   // was queued, done is empty and this does nothing.
   Deliver(done);
}

// The caller holds the lock and must not be inside a pass. Cancelled requests move to done, still
// unanswered, for the caller to deliver.
void PropertyCollectorImpl::CancelAll(GUReqList &done) {
   for (auto it = _guReqs.begin(); it != _guReqs.end();) {
      GUReq *request = it->GetPtr();
      if (request->_state == GUReq::kDone) {
         ++it;
         continue;
      }
      request->_fault = new Fault::RequestCanceled();
      // Cancel may come too late to stop a timer that is already firing. Clearing _timer and
      // setting kDone makes TimeoutGUReq ignore it.
      if (request->_timer) {
         request->_timer->Cancel();
         request->_timer = nullptr;
      }
      request->_state = GUReq::kDone;
      // Copied to done before the erase, which would otherwise release what may be the last
      // reference.
      done.push_back(*it);
      it = _guReqs.erase(it);
   }
}

// ---------------------------------------------------------------------------------------------
// Passes

void PropertyCollectorImpl::TimeStep(const char *step, int64_t micros,
                                     Brask::PerfCounter::PublishedAccumulator *counter) {
   Brask::Service::Logger *logger = CollectorLogger();
   // More than one second raises the message to a warning; exactly 1000000 microseconds does not.
   int32_t level = micros > 1000000 ? kLogWarning : kLogTrivia;
   if (LogsAt(logger, level)) {
      Log(logger, level, "%1 took %2 microSec, %3 (hh:mm:ss.us)", step, micros, Brask::FormatTimeSpan(micros));
   }
   // The counter may be null, in which case the step is logged but not accumulated.
   if (counter != nullptr) {
      counter->Add(micros);
   }
}

// Called with the lock held. However many triggers arrive before the pass starts, a single pass is
// queued for them, and none without a request or during a running pass.
void PropertyCollectorImpl::TriggerProcessGUReqs() {
   if (_guReqs.empty() || _processScheduled || _readLocked) {
      return;
   }
   Brask::Service::Logger *logger = CollectorLogger();
   int32_t level = _verbose ? kLogVerbose : kLogTrivia;
   if (LogsAt(logger, level)) {
      Log(logger, level, "TriggerProcessGUReqs: Session %1", _sessionId);
   }
   _processScheduled = true;
   // Keeps the collector alive until the queued pass has run.
   Brask::Ref<PropertyCollectorImpl> self(this);
   Pool()->EnqueueLongTask([self] { self->ProcessGUReqs(); });
}

// One pass: hand newly triggered filters to the requests, compute requests in order until one
// completes, give its answer to later requests that asked the same, then apply the queued
// operations and deliver. _readLocked, set under the lock, is what lets the pass use _guReqs
// without holding the lock during long computations.
void PropertyCollectorImpl::ProcessGUReqs() {
   Brask::Service::Logger *logger = CollectorLogger();
   bool verbose;
   SharedFilterSet taken;
   {
      Hold hold(*_lock);
      verbose = _verbose;
      _processScheduled = false;
      _verbose = false;
      _readLocked = true;
      if (!_triggeredFilters->empty()) {
         taken = _triggeredFilters;
         // A fresh set replaces the taken one, so filters triggered during this pass collect for
         // the next.
         _triggeredFilters = std::make_shared<FilterSet>();
      }
   }
   int32_t startLevel = verbose ? kLogVerbose : kLogTrivia;
   if (LogsAt(logger, startLevel)) {
      Log(logger, startLevel, "ProcessGUReqs Start: Session %1", _sessionId);
   }
   if (taken) {
      if (verbose && LogsAt(logger, kLogVerbose)) {
         Log(logger, kLogVerbose, "Picked up triggered filters");
      }
      // New requests are skipped here because they compute all filters anyway.
      for (const Brask::Ref<GUReq> &request : _guReqs) {
         if (request->_state == GUReq::kWaiting) {
            request->_state = GUReq::kTriggered;
            // The waiting requests share one set object instead of each getting a copy.
            request->_triggeredFilters = taken;
         } else if (request->_state == GUReq::kTriggered) {
            // A request can still be in this state if an earlier pass stopped before reaching it.
            // The new filters are added to those it already had, so no trigger is lost.
            request->_triggeredFilters->insert(taken->begin(), taken->end());
         }
      }
      taken = nullptr;
   }
   GUReqList done;
   bool more = false;
   for (auto it = _guReqs.begin(); it != _guReqs.end();) {
      // An own reference, because the request is used after it has been erased from the list.
      Brask::Ref<GUReq> request(*it);
      {
         OpIdScope opId(request->_opId);
         try {
            ComputeGUReq(request.GetPtr());
         } catch (const Core::InvalidCollectorVersion::Exception &e) {
            request->_fault = e.GetFault();
            request->_state = GUReq::kDone;
         } catch (const std::exception &e) {
            // Framework exceptions, and any other: left to end the pass, one would leave the
            // collector read-locked for good.
            Brask::Service::Logger *root = Brask::Service::GetDefaultLogger();
            if (LogsAt(root, kLogError)) {
               Log(root, kLogError, "Unexpected exception thrown while processing updates: %1", &e);
            }
            Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
            fault->reason = e.what();
            request->_fault = fault.GetPtr();
            request->_state = GUReq::kDone;
         }
      }
      // Nothing to report yet. The request drops its filters, which have been examined, and waits
      // for the next trigger or its timeout.
      if (request->_state != GUReq::kDone) {
         request->_triggeredFilters = nullptr;
         request->_state = GUReq::kWaiting;
         ++it;
         continue;
      }
      if (verbose && LogsAt(logger, kLogVerbose)) {
         Log(logger, kLogVerbose, "GUReq complete: %1", request->ToString());
      }
      done.push_back(request);
      it = _guReqs.erase(it);
      more = it != _guReqs.end();
      // Later requests from the same version get the answer without a new computation. A fault
      // fits any of them; a result also needs the same update limit. An empty answer fits just
      // those that do not wait: if a check from version 5 found nothing, another check from 5
      // shares that, but a waiting call from 5 stays in the list.
      while (it != _guReqs.end()) {
         GUReq *later = it->GetPtr();
         bool reuses =
            later->_baseVersion == request->_baseVersion && later->_truncatedVersion == request->_truncatedVersion &&
            (request->_fault || (later->_maxUpdates == request->_maxUpdates && (request->_result || !later->_wait)));
         if (!reuses) {
            ++it;
            continue;
         }
         later->_result = request->_result;
         later->_fault = request->_fault;
         later->_state = GUReq::kDone;
         if (verbose && LogsAt(logger, kLogVerbose)) {
            Log(logger, kLogVerbose, "Reusing result for GUReq: %1", later->ToString());
         }
         done.push_back(*it);
         it = _guReqs.erase(it);
      }
      // One computation is answered per pass. The remaining requests keep their state and their
      // triggered filters for a later pass.
      break;
   }
   // Comes before the delivery and receives done, so the requests it adds there are answered
   // together with those of this pass.
   ApplyQueuedOps(done, more);
   size_t count = Deliver(done);
   if (LogsAt(logger, kLogTrivia)) {
      Log(logger, kLogTrivia, "ProcessGUReqs End: Session %1 (%2 filter updates, %3 GUReqs)", _sessionId,
          static_cast<uint64_t>(count), static_cast<uint64_t>(done.size()));
   }
}

// Computes one request and leaves it kDone if it can be answered; in another state it goes back to
// waiting. Invalid versions leave by exception, which ProcessGUReqs turns into the request's
// fault.
void PropertyCollectorImpl::ComputeGUReq(GUReq *request) {
   Brask::Service::Logger *logger = CollectorLogger();
   if (_verbose && LogsAt(logger, kLogVerbose)) {
      Log(logger, kLogVerbose, "Processing GUReq %1", request->ToString());
   }
   // No filter was triggered for this request. If it no longer waits, its time has run out, and it
   // completes with the null result left by the earlier pass.
   if (request->_state == GUReq::kWaiting) {
      if (request->_wait) {
         return;
      }
      ResetTruncation();
      request->_state = GUReq::kDone;
      return;
   }
   // A triggered request examines just the filters that changed, a new one examines all. A
   // continuation ignores this list and goes on with _pendingFilters.
   std::vector<Brask::Ref<FilterImpl>> filters;
   if (request->_state == GUReq::kTriggered && request->_triggeredFilters) {
      filters.assign(request->_triggeredFilters->begin(), request->_triggeredFilters->end());
   } else if (request->_state == GUReq::kNew) {
      filters.assign(_filters.begin(), _filters.end());
   }

   Activation *activation = request->_activation.GetPtr();
   // The computation runs under the activation of the client's call rather than that of the pool
   // thread.
   ActivationScope scope(activation, GetCurrentActivation());
   std::string target =
      activation != nullptr && activation->GetObject() != nullptr ? activation->GetObject()->ToString() : std::string();
   Brask::System::ThreadState *threadState = Brask::System::ThreadState::GetCurrent();
   uint32_t slot =
      threadState->Push(Brask::FormatToString("PC -- %1 -- %2 -- %3", target, _sessionId, _userName).c_str());
   int64_t start = Brask::System::GetMonotonicMicros();
   // Ends the computation however it ends; the reset is disarmed when the update set is cut.
   struct Leave {
      PropertyCollectorImpl *collector;
      Brask::System::ThreadState *threadState;
      uint32_t slot;
      int64_t start;
      // True from the start, so an exception also abandons a cut set. A continuation with a wrong
      // version therefore discards the one that was pending.
      bool reset = true;
      ~Leave() {
         if (reset) {
            collector->ResetTruncation();
         }
         collector->TimeStep("ComputeGUReq", Brask::System::GetMonotonicMicros() - start,
                             collector->_computeTimeCounter.GetPtr());
         threadState->Pop(slot);
      }
   } leave{this, threadState, slot, start};

   if (request->_truncatedVersion < 1) {
      // A base above the last version was never handed out by this collector. An older base is
      // accepted.
      if (request->_baseVersion > _lastVersion) {
         ThrowInvalidVersion();
      }
      ResetTruncation();
      _pendingFilters.assign(filters.begin(), filters.end());
      // Taken provisionally and given back below if nothing changed. From version 4, a change is
      // reported as "5"; without one the counter returns to 4.
      ++_lastVersion;
   } else if (request->_truncatedVersion != _truncatedSeq || request->_baseVersion != _truncatedBase) {
      ThrowInvalidVersion();
   }

   Brask::Ref<Core::UpdateSet> result(new Core::UpdateSet());
   result->filterSet = new DataArray<Core::FilterUpdate>();
   request->_result = result;
   // One budget for all filters of the request, reduced as each reports objects; -1 means no
   // limit.
   int32_t remaining = request->_maxUpdates;
   bool changed = false;
   bool cut = false;
   while (!_pendingFilters.empty()) {
      Brask::Ref<FilterImpl> filter = _pendingFilters.front();
      if (ComputeFilterUpdate(filter.GetPtr(), activation, request->_baseVersion, _lastVersion.load(), remaining,
                              result.GetPtr())) {
         changed = true;
      }
      // The checker kept back objects that exceeded the budget. The request completes at once,
      // even if it was willing to wait, so that the client can fetch the rest.
      if (filter->_checker && filter->_checker->HasHeldBack()) {
         request->_state = GUReq::kDone;
         result->truncated = true;
         _truncatedBase = request->_baseVersion;
         ++_truncatedSeq;
         result->version = Brask::FormatToString("%1_%2", _truncatedBase, _truncatedSeq);
         leave.reset = false;  // the filter stays first for the continuation
         cut = true;
         break;
      }
      _pendingFilters.pop_front();
   }
   if (!cut) {
      if (!changed) {
         --_lastVersion;
      }
      int64_t last = _lastVersion.load();
      // Before anything was ever reported, the version is an empty string, which ParseVersion
      // reads as a request from the beginning.
      result->version = last < 1 ? std::string() : std::to_string(last);
      bool empty = result->filterSet->GetLength() == 0;
      if (!request->_wait) {
         request->_state = GUReq::kDone;
         if (empty) {
            // A null result tells the caller that nothing is new, instead of sending an empty set.
            request->_result = nullptr;
         }
      } else if (!request->_fault && empty) {
         // Nothing to send yet. The state is left unfinished, and ProcessGUReqs puts the request
         // back to waiting.
         request->_result = nullptr;
      } else {
         request->_state = GUReq::kDone;
      }
   }
   if (LogsAt(logger, kLogTrivia)) {
      Log(logger, kLogTrivia, "ComputeGUReq: %1", request->ToString());
   }
}

// Adds one filter's changes to the result and reduces remaining by the objects reported. The
// return value is the checker's verdict on change, which decides whether the new version is kept;
// it does not depend on whether an update was appended.
bool PropertyCollectorImpl::ComputeFilterUpdate(FilterImpl *filter, Activation *activation, int64_t from, int64_t to,
                                                int32_t &remaining, Core::UpdateSet *result) {
   ActivationScope scope(activation, GetCurrentActivation());
   Brask::Service::Logger *logger = CollectorLogger();
   Brask::Ref<Core::FilterUpdate> update(new Core::FilterUpdate());
   update->filter = filter->_GetMoRef();
   update->objectSet = new DataArray<Core::ObjectUpdate>();
   update->missingSet = new DataArray<Core::MissingObject>();
   PropertyProviderGraph::UpdateChecker *checker = filter->_checker.GetPtr();
   if (checker == nullptr) {
      // The filter's first computation creates its checker. Marks already collected on the filter
      // are not used here and stay for a later call.
      filter->_checker = new PropertyProviderGraph::UpdateChecker(filter->_adapterServer.GetPtr(), filter,
                                                                  filter->_rules.GetPtr(), filter->_partialUpdates,
                                                                  static_cast<uint64_t>(filter->_historySize), to);
      checker = filter->_checker.GetPtr();
   } else if (!checker->HasHeldBack()) {
      MoRefSet triggered;
      MoRefSet destroyed;
      {
         Hold hold(*_lock);
         // Swapping with empty sets keeps the lock brief; the marking happens after it is
         // released. Destroyed objects are marked second, so for an object in both sets the
         // destruction is the last word.
         triggered.swap(filter->_triggered);
         destroyed.swap(filter->_destroyed);
      }
      for (const Brask::Ref<MoRef> &object : triggered) {
         checker->MarkChanged(object.GetPtr(), false);
      }
      for (const Brask::Ref<MoRef> &object : destroyed) {
         checker->MarkChanged(object.GetPtr(), true);
      }
   }
   bool traced = filter->_traceCount.load() > 0;
   std::string description;
   if (traced) {
      Hold hold(*_lock);
      description = filter->Describe();
   }
   if (traced && LogsAt(logger, kLogVerbose)) {
      Log(logger, kLogVerbose, "Computing update for filter %1, version %2 -> %3.", description, from, to);
   }
   bool changed = checker->ComputeUpdate(from, to, remaining, update.GetPtr());
   filter->_objectCount = static_cast<int64_t>(checker->GetObjectCount());
   uint32_t objects = update->objectSet->GetLength();
   // A filter with nothing but missing objects is reported too, but those do not use up the
   // budget. With 100 remaining, 30 updated objects leave 70 for the next filter, and -1 stays
   // untouched.
   if (objects != 0 || update->missingSet->GetLength() != 0) {
      result->filterSet->Append(update.GetPtr());
      if (remaining >= 0) {
         remaining -= static_cast<int32_t>(objects);
      }
   }
   if (traced) {
      // Each computation uses up one trace, so tracing of a filter ends by itself.
      --filter->_traceCount;
      if (LogsAt(logger, kLogVerbose)) {
         Log(logger, kLogVerbose, "Calculated update on filter %1, newVersion: %2", description, changed);
      }
   }
   return changed;
}

// Abandons a cut update set. Just the first pending filter can have objects held back, since the
// computation stops at it, so draining that one is enough. The values -1 and 0 match no version
// that ParseVersion accepts as a continuation.
void PropertyCollectorImpl::ResetTruncation() {
   if (!_pendingFilters.empty() && _pendingFilters.front()->_checker) {
      _pendingFilters.front()->_checker->DrainAll();
   }
   _pendingFilters.clear();
   _truncatedBase = -1;
   _truncatedSeq = 0;
}

// Answers finished requests and returns the number of filter updates sent. A result shared by
// several requests counts once for each of them.
size_t PropertyCollectorImpl::Deliver(GUReqList &done) {
   size_t count = 0;
   for (const Brask::Ref<GUReq> &request : done) {
      OpIdScope opId(request->_opId);
      Brask::Ref<Brask::System::ScheduledItem> timer;
      {
         // A timer that fires now reads the request under the lock.
         Hold hold(*request->_collector->_lock);
         timer.Swap(request->_timer);
      }
      if (timer) {
         // Cancelled outside the lock; after the swap the request has no timer, so a late timeout
         // does nothing.
         timer->Cancel();
      }
      // A delivery that throws is logged and the loop goes on, so one broken response does not
      // cost the other callers their answers.
      try {
         if (!request->_onDone) {
            throw Brask::InvalidStateException();
         }
         request->_onDone(request->_fault.GetPtr(), request->_result.GetPtr());
         if (request->_result && request->_result->filterSet) {
            count += request->_result->filterSet->GetLength();
         }
      } catch (const std::exception &e) {
         Brask::Service::Logger *root = Brask::Service::GetDefaultLogger();
         if (LogsAt(root, kLogWarning)) {
            Log(root, kLogWarning, "PropertyCollectorImpl::ProcessGUReqs: Unhandled exception delivering updates: %1",
                &e);
         }
      }
      // Releases the collector and activation captured by the callback, also after a failed
      // delivery. Without this, a request that is still referenced would keep both alive.
      request->_onDone = nullptr;
   }
   return count;
}

}  // namespace PropertyCollectorInt
}  // namespace Pektra
