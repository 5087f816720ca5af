// The collector's state: construction and the process-wide limits, the one-shot and paged
// retrievals, the filter list, destruction and the statistics.

#include "tamsk/lib/pektra/propertyCollector.h"

#include <atomic>
#include <set>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/propertyCollectorInt.h"

namespace Pektra {
namespace PropertyCollectorInt {

using Brask::Service::Logger;

Logger *CollectorLogger() {
   static Brask::Ref<Logger> logger = Brask::Service::CreateLogger("PropertyCollector");
   return logger.GetPtr();
}

namespace {

// Made at start-up, as every named logger of the framework.
Logger *const gCollectorLoggerAtStart = CollectorLogger();

std::atomic<bool> gReadLimits{true};
CollectorLimits gLimits;
std::atomic<Brask::Service::Config::View *> gSettingsForTest{nullptr};

}  // namespace

bool ReadSetting(const char *key, int32_t &value) {
   if (Brask::Service::Config::View *view = gSettingsForTest.load()) {
      return view->GetInt(key, value);
   }
   if (!Brask::Service::IsAppInitialized()) {
      return false;
   }
   Brask::Service::Config *tree = Brask::Service::GetApp()->GetConfig();
   Brask::Ref<Brask::Service::Config::View> root;
   if (tree == nullptr || !tree->GetRootView(root) || !root) {
      return false;
   }
   return root->GetInt(key, value);
}

void ThrowInvalidArgument(const char *property) {
   Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
   fault->invalidProperty = PropertyPath(property);
   fault->ThrowFault();
}

Activation *CurrentActivationChecked() {
   Activation *activation = GetCurrentActivation();
   if (activation == nullptr) {
      throw Brask::WrongThreadException("Wrong Thread");
   }
   return activation;
}

const CollectorLimits &PropertyCollectorImpl::GetLimits() { return gLimits; }

void PropertyCollectorImpl::ResetLimitsForTest() {
   gLimits = CollectorLimits();
   gReadLimits = true;
}

void PropertyCollectorImpl::SetSettingsForTest(Brask::Service::Config::View *view) { gSettingsForTest = view; }

// ---------------------------------------------------------------------------------------------
// Construction and destruction

PropertyCollectorImpl::PropertyCollectorImpl(const std::string &id, AdapterServer *adapterServer,
                                             Brask::Session *session)
    : ManagedObjectImpl(id),
      _adapterServer(adapterServer),
      _triggeredFilters(std::make_shared<FilterSet>()),
      _pool(Brask::System::ThreadPool::GetCurrent()) {
   Brask::System::GetSystemFactory()->CreateMutex(&_lock);
   if (session != nullptr) {
      _sessionId = session->GetKey();
      Brask::Ref<Brask::SessionAuthData> user;
      session->GetAuthData(user);
      if (user) {
         _userName = user->GetUserName();
      }
   }
}

Brask::Ref<PropertyCollectorImpl> PropertyCollectorImpl::Create(AdapterServer *adapterServer) {
   Activation *activation = GetCurrentActivation();
   Brask::Session *session = activation != nullptr ? activation->GetSession() : nullptr;
   Brask::Ref<PropertyCollectorImpl> collector(
      new PropertyCollectorImpl(FormatSession(session), adapterServer, session));
   bool expected = true;
   if (gReadLimits.compare_exchange_strong(expected, false)) {
      // A refused value ends this construction; the defaults then stay for the process's life.
      int32_t maxWait = 900;
      int32_t maxObjects = 100;
      ReadSetting("propertyCollector/maxWaitSecondsLimit", maxWait);
      ReadSetting("propertyCollector/maxObjectsLimit", maxObjects);
      if (maxWait < -1) {
         throw Brask::InvalidArgumentException(Brask::FormatToString("maxWaitSecondsLimit=%1", maxWait));
      }
      if (maxObjects < 1 && maxObjects != -1) {
         throw Brask::InvalidArgumentException(Brask::FormatToString("maxObjectsLimit=%1", maxObjects));
      }
      gLimits.maxWaitSecondsLimit = maxWait;
      gLimits.maxObjectsLimit = maxObjects;
   }
   return collector;
}

void PropertyCollectorImpl::CreateSessionCollector(AdapterServer *adapterServer, Brask::Ref<MoRef> &out) {
   Activation *activation = CurrentActivationChecked();
   Brask::Ref<PropertyCollectorImpl> collector = Create(adapterServer);
   GetAdapterServer()->RegisterObject(collector.GetPtr());
   out = collector->_GetMoRef();
   Brask::Session *session = activation->GetSession();
   if (session == nullptr) {
      return;
   }
   try {
      session->SetObject(collector->GetMoId(), collector.GetPtr());
   } catch (const Brask::InvalidStateException &) {
      // The session is closing: the collector would never be destroyed with it.
      GetAdapterServer()->UnregisterObject(collector.GetPtr());
   }
}

PropertyCollectorImpl::~PropertyCollectorImpl() {
   Brask::PerfCounter::PublishedAccumulatorMap *counters = Brask::PerfCounter::GetPublishedAccumulatorMap();
   if (_computeTimeCounter && _computeTimeCounter->IsRegistered()) {
      counters->Unpublish(_computeTimeName);
   }
   if (_setDoneTimeCounter && _setDoneTimeCounter->IsRegistered()) {
      counters->Unpublish(_setDoneTimeName);
   }
}

void PropertyCollectorImpl::DestroyContents(GUReqList &done, std::vector<Brask::Ref<FilterImpl>> &filters,
                                            Brask::Ref<Brask::System::ThreadPool> &pool) {
   // The adapter server the collector was made for: a session that closes after the process-wide
   // one was uninstalled still takes its collector out of the served objects.
   AdapterServer *server = _adapterServer ? _adapterServer.GetPtr() : GetAdapterServer();
   if (server != nullptr) {
      server->UnregisterObject(this);
   }
   CancelAll(done);
   // The cancelled waits' timers still post work that holds this collector; were the collector to
   // keep its pool too, a pool shut down before that work ran would never be freed, nor would the
   // collector.
   pool.Swap(_pool);
   for (const Brask::Ref<FilterImpl> &filter : _filters) {
      filter->_collector = nullptr;
      filters.push_back(filter);
   }
   _filters.clear();
   _triggeredFilters->clear();
}

void PropertyCollectorImpl::DestroyPropertyCollector() {
   Brask::Ref<PropertyCollectorImpl> keep(this);
   GUReqList done;
   std::vector<Brask::Ref<FilterImpl>> filters;
   Brask::Ref<Brask::System::ThreadPool> pool;
   {
      Brask::System::LockHolder<Brask::System::LockableObject> hold(*_lock);
      if (_readLocked) {
         _queuedOps.push_back(QueuedOp{QueuedOp::kDestroyCollector, nullptr, GetCurrentActivation()});
         return;
      }
      DestroyContents(done, filters, pool);
   }
   Deliver(done);
   for (const Brask::Ref<FilterImpl> &filter : filters) {
      FinalizeFilter(filter.GetPtr());
   }
}

// ---------------------------------------------------------------------------------------------
// Retrievals

void PropertyCollectorImpl::ValidateSpec(AdapterServer *adapterServer, Core::FilterSpec *spec) {
   if (spec->reportMissingObjectsInResults.isSet && spec->reportMissingObjectsInResults.value) {
      return;
   }
   for (uint32_t i = 0; spec->objectSet && i < spec->objectSet->GetLength(); ++i) {
      Brask::Ref<PropertyProvider> provider;
      adapterServer->LookupObject(spec->objectSet->Get(i)->obj.GetPtr(), provider);
      if (!provider) {
         throw Brask::NotFoundException();
      }
   }
}

Brask::Ref<PropertyProviderGraph::Rules> PropertyCollectorImpl::Compile(DataArray<Core::FilterSpec> *specSet) {
   DataArray<Core::FilterSpec> empty;
   DataArray<Core::FilterSpec> &specs = specSet != nullptr ? *specSet : empty;
   for (uint32_t i = specs.GetLength(); i-- > 0;) {
      ValidateSpec(_adapterServer.GetPtr(), specs.Get(i));
   }
   Activation *activation = GetCurrentActivation();
   return Brask::Ref<PropertyProviderGraph::Rules>(
      new PropertyProviderGraph::Rules(activation != nullptr ? activation->GetVersion() : nullptr, specs));
}

void PropertyCollectorImpl::RetrieveContents(DataArray<Core::FilterSpec> *specSet,
                                             Brask::Ref<DataArray<Core::ObjectContent>> &result) {
   Brask::Ref<PropertyProviderGraph::Rules> rules = Compile(specSet);
   Brask::Ref<PropertyProviderGraph::ContentsRetriever> retriever(
      new PropertyProviderGraph::ContentsRetriever(_adapterServer.GetPtr(), rules.GetPtr(), -1));
   retriever->RetrieveNext(result);
}

void PropertyCollectorImpl::RetrievePropertiesEx(DataArray<Core::FilterSpec> *specSet, Core::RetrieveOptions *options,
                                                 Brask::Ref<Core::RetrieveResult> &result) {
   int32_t limit = GetLimits().maxObjectsLimit;
   int32_t maxObjects = limit;
   if (options != nullptr && options->maxObjects.isSet) {
      if (options->maxObjects.value < 1) {
         ThrowInvalidArgument("options.maxObjects");
      }
      maxObjects = options->maxObjects.value;
      if (limit != -1 && limit < maxObjects) {
         maxObjects = limit;
      }
   }
   Brask::Ref<PropertyProviderGraph::Rules> rules = Compile(specSet);
   Brask::Ref<PropertyProviderGraph::ContentsRetriever> retriever(
      new PropertyProviderGraph::ContentsRetriever(_adapterServer.GetPtr(), rules.GetPtr(), maxObjects));
   NextBatch(retriever.GetPtr(), result);
}

void PropertyCollectorImpl::NextBatch(PropertyProviderGraph::ContentsRetriever *retriever,
                                      Brask::Ref<Core::RetrieveResult> &result) {
   result = nullptr;
   Brask::Ref<PropertyProviderGraph::ContentsRetriever::Batch> batch;
   bool done = retriever->RetrieveNext(batch);
   if (!batch || batch->GetLength() == 0) {
      return;
   }
   result = new Core::RetrieveResult();
   result->objects = batch;
   if (done) {
      return;
   }
   Brask::System::LockHolder<Brask::System::LockableObject> hold(*_lock);
   std::string token = std::to_string(_nextToken++);
   _retrieveTokens[token] = retriever;
   result->token = token;
}

Brask::Ref<PropertyProviderGraph::ContentsRetriever> PropertyCollectorImpl::TakeRetriever(const std::string &token) {
   Brask::Ref<PropertyProviderGraph::ContentsRetriever> retriever;
   {
      Brask::System::LockHolder<Brask::System::LockableObject> hold(*_lock);
      auto found = _retrieveTokens.find(token);
      if (found != _retrieveTokens.end()) {
         retriever = found->second;
         _retrieveTokens.erase(found);
      }
   }
   if (!retriever) {
      ThrowInvalidArgument("token");
   }
   return retriever;
}

void PropertyCollectorImpl::ContinueRetrievePropertiesEx(const std::string &token,
                                                         Brask::Ref<Core::RetrieveResult> &result) {
   Brask::Ref<PropertyProviderGraph::ContentsRetriever> retriever = TakeRetriever(token);
   NextBatch(retriever.GetPtr(), result);
}

void PropertyCollectorImpl::CancelRetrievePropertiesEx(const std::string &token) { TakeRetriever(token); }

void PropertyCollectorImpl::CreatePropertyCollector(Brask::Ref<MoRef> &result) {
   CreateSessionCollector(_adapterServer.GetPtr(), result);
}

// ---------------------------------------------------------------------------------------------
// Filters as the session sees them

void PropertyCollectorImpl::GetFilter(Brask::Ref<DataArray<MoRef>> &result) {
   std::set<Brask::Ref<FilterImpl>> filters;
   {
      Brask::System::LockHolder<Brask::System::LockableObject> hold(*_lock);
      filters.insert(_filters.begin(), _filters.end());
      // As the filters will be once the running pass applies what it deferred.
      for (const QueuedOp &op : _queuedOps) {
         auto *filter = dynamic_cast<FilterImpl *>(op.target.GetPtr());
         if (op.kind == QueuedOp::kCreateFilter) {
            filters.insert(Brask::Ref<FilterImpl>(filter));
         } else if (op.kind == QueuedOp::kDestroyFilter) {
            filters.erase(Brask::Ref<FilterImpl>(filter));
         }
      }
   }
   result = new DataArray<MoRef>();
   for (const Brask::Ref<FilterImpl> &filter : filters) {
      result->Append(filter->_GetMoRef());
   }
}

// ---------------------------------------------------------------------------------------------
// Statistics

void PropertyCollectorImpl::RegisterSessionStats() {
   static Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> factory;
   std::string prefix =
      "/SessionStats/SessionPool/Id='" + _sessionId + "'/Username='" + _userName + "'/PropertyCollector/";
   Brask::PerfCounter::PublishedAccumulatorMap *counters = Brask::PerfCounter::GetPublishedAccumulatorMap();
   _computeTimeName = prefix + "ComputeGUReqTime";
   _setDoneTimeName = prefix + "SetDoneTime";
   _computeTimeCounter = counters->GetAccumulator(_computeTimeName, factory);
   _setDoneTimeCounter = counters->GetAccumulator(_setDoneTimeName, factory);
}

void PropertyCollectorImpl::PublishStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   int64_t objects = 0;
   int64_t nullCollectors = 0;
   Brask::System::LockHolder<Brask::System::LockableObject> hold(*_lock);
   for (const Brask::Ref<FilterImpl> &filter : _filters) {
      int64_t tracked = filter->_objectCount.load();
      if (tracked > 0) {
         objects += tracked;
      }
      if (!filter->_collector) {
         ++nullCollectors;
      }
   }
   builder.PushName("PropertyCollector");
   builder.AddCounter("FilterCount", static_cast<int64_t>(_filters.size()));
   builder.AddCounter("TotalObjectCount", objects);
   builder.AddCounter("NullCollectorCount", nullCollectors);
   builder.AddCounter("TriggeredFiltersCount", static_cast<int64_t>(_triggeredFilters->size()));
   builder.AddCounter("QueuedOpsCount", static_cast<int64_t>(_queuedOps.size()));
   builder.AddCounter("TriggeredProcessGUReqs", _processScheduled ? 1 : 0);
   builder.AddCounter("ReadLocked", _readLocked ? 1 : 0);
   builder.AddCounter("LastVersionNum", _lastVersion.load());
   builder.PopName();
}

}  // namespace PropertyCollectorInt
}  // namespace Pektra
