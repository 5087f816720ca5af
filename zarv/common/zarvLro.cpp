#include "zarv/common/zarvLro.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <typeinfo>

#include <opentracing/propagation.h>
#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/brask/system/transparentSpan.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/workItems.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;

const char kWuntelHandlerName[] = "ZarvLRO_Wuntel_Handler";
const char kAnonymousUser[] = "_auth_anon_";
const size_t kMaxOpIdLength = 256;
// A change of progress smaller than this is noise of the float arithmetic, not progress.
constexpr float kProgressEpsilon = 0.0001f;

LroSettings gSettings;
std::atomic<uint32_t> gNameCounter{0};
std::atomic<ZarvTaskManager *> gTaskManager{nullptr};
thread_local ZarvLRO *tCurrentLro = nullptr;
const std::string kNoTaskId;

Logger *LroLogger() { return ZarvCommon::GetModuleLogger("zarvLro"); }

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Logger *logger = LroLogger();
   if (logger->level >= level) {
      Log(logger, level, format, args...);
   }
}

// Used until the agent's service sets its own, so that the list lock always exists.
class DefaultTaskManager : public ZarvTaskManager {
public:
   DefaultTaskManager() : _lock(new ZarvMutex("ZarvLroList", 1)) {}
   ZarvMutex &GetListLock() override { return *_lock; }

private:
   Ref<ZarvMutex> _lock;
};

ZarvTaskManager &TaskManager() {
   ZarvTaskManager *manager = gTaskManager.load();
   if (manager != nullptr) {
      return *manager;
   }
   static auto *fallback = new DefaultTaskManager;  // kept through exit
   return *fallback;
}

struct ListState {
   uint32_t running[kLroQueueKindCount] = {0, 0, 0, 0};  // under the list lock
   std::atomic<int32_t> queued[kLroQueueKindCount] = {0, 0, 0, 0};
   std::vector<Ref<ZarvTask>> completedTasks;  // under the list lock
   Ref<Brask::System::ScheduledItem> reapTimer;  // under the list lock
};
ListState &List() {
   static auto *state = new ListState;  // kept through exit, when workers may still report
   return *state;
}

uint32_t KindIndex(LroQueueKind kind) { return static_cast<uint32_t>(kind); }

std::string Lower(std::string text) {
   std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
   return text;
}

// The OVF environment with the value of every property whose key mentions "pass" hidden; false
// when the text does not parse.
bool ScrubOvfEnvironment(const std::string &document, std::string &out) {
   try {
      Ref<Brask::Xml::XMLHandler> handler;
      Brask::Xml::CreateXMLDocHandler(handler);
      Ref<Brask::Xml::XMLParser> parser;
      Brask::Xml::CreateXMLParser(handler.GetPtr(), parser);
      Ref<Brask::Xml::Document> parsed;
      parser->Parse(document, parsed);
      if (!parsed || parsed->GetRootElement() == nullptr) {
         return false;
      }
      std::vector<Brask::Xml::Node *> pending{parsed->GetRootElement()};
      while (!pending.empty()) {
         Brask::Xml::Node *node = pending.back();
         pending.pop_back();
         for (Brask::Xml::Node *child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
            pending.push_back(child);
         }
         auto *element = dynamic_cast<Brask::Xml::ElementNode *>(node);
         if (element == nullptr || element->GetName() != "Property") {
            continue;
         }
         Brask::Xml::AttributeMap attributes;
         element->GetAttributes(attributes);
         bool secret = false;
         for (const auto &attribute : attributes) {
            const std::string &name = attribute.first;
            bool isKey = name == "key" || (name.size() > 4 && name.compare(name.size() - 4, 4, ":key") == 0);
            // Any letter case: "adminPassword" is as secret as "passphrase".
            if (isKey && Lower(attribute.second).find("pass") != std::string::npos) {
               secret = true;
            }
         }
         if (!secret) {
            continue;
         }
         for (const auto &attribute : attributes) {
            const std::string &name = attribute.first;
            if (name == "value" || (name.size() > 6 && name.compare(name.size() - 6, 6, ":value") == 0)) {
               element->SetAttribute(name, "(not shown)");
            }
         }
      }
      Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
      parsed->GetRootElement()->Write(*text);
      out = text->GetString();
      return true;
   } catch (const Brask::Exception &) {
      return false;
   }
}

}  // namespace

const char *LroQueueKindName(LroQueueKind kind) {
   static const char *const kNames[kLroQueueKindCount] = {"Internal", "Blocker", "ShortRunning", "LongRunning"};
   uint32_t index = KindIndex(kind);
   return index < kLroQueueKindCount ? kNames[index] : "";
}

const LroSettings &GetLroSettings() { return gSettings; }

void ResetLroSettingsForTest() { gSettings = LroSettings(); }

// ---------------------------------------------------------------------------------------------
// Settings and thread limits

void ZarvLRO::InitSettings() {
   gSettings.taskTimeoutMillis = static_cast<uint32_t>(ZarvConfig::GetLong(2400, "task.timeout") * 1000);
   gSettings.fallbackPollingIntervalMillis =
      static_cast<uint32_t>(ZarvConfig::GetLong(300, "task.fallbackPollingInterval") * 1000);
   gSettings.distributedBacktrace = ZarvConfig::GetBool(false, "distributedBacktrace.enabled");
   gSettings.traceEvents = ZarvConfig::GetBool(false, "trace.lroEvents.enable");
}

void ZarvLRO::ComputeThreadLimits(uint32_t threadLimit, LroThreadLimitsSpec &spec, uint32_t &minThreads,
                                  uint32_t &maxThreads) {
   uint32_t maxFactor = 0;
   uint32_t sumReserved = 0;
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      maxFactor = std::max(maxFactor, spec.threadFactor[i]);
      sumReserved += spec.reserved[i];
      minThreads += spec.reserved[i] * spec.threadFactor[i];
   }
   uint32_t candidate = minThreads + maxThreads + (spec.maxRootLros - sumReserved) * maxFactor;
   if (candidate > threadLimit) {
      maxThreads = threadLimit;
      spec.maxRootLros = threadLimit / maxFactor;
   } else {
      maxThreads = candidate;
   }
   Say(kLogInfo, "[ZarvLRO] minThreads: %1, maxThreads: %2, minRootLros: %3, maxRootLros: %4, and threadLimit: %5",
       minThreads, maxThreads, spec.minRootLros, spec.maxRootLros, threadLimit);
}

void ZarvLRO::InitTaskLimits(const LroThreadLimitsSpec &spec, bool startJob) {
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      gSettings.queuedLimit[i] = 5000;
      gSettings.reserved[i] = spec.reserved[i];
   }
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      for (uint32_t &running : List().running) {
         running = 0;
      }
   }
   gSettings.queuedLimit[KindIndex(LroQueueKind::ShortRunning)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.short"));
   gSettings.queuedLimit[KindIndex(LroQueueKind::LongRunning)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.long"));
   gSettings.queuedLimit[KindIndex(LroQueueKind::Internal)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.internal"));

   uint32_t requested = static_cast<uint32_t>(ZarvConfig::GetLong(spec.maxRootLros, "task.maxThreads"));
   gSettings.maxThreads = requested;
   if (requested > spec.maxRootLros) {
      Say(kLogWarning, "[ZarvLRO] %1 requested for task.maxThreads exceedsmax allowed; capping to %2",
          static_cast<int32_t>(requested), spec.maxRootLros);
      gSettings.maxThreads = spec.maxRootLros;
   } else if (requested < spec.minRootLros) {
      Say(kLogWarning, "[ZarvLRO] %1 requested for task.maxThreads is less thanmin required; raising to %2",
          static_cast<int32_t>(requested), spec.minRootLros);
      gSettings.maxThreads = spec.minRootLros;
   }

   gSettings.completedLifetime = static_cast<uint32_t>(ZarvConfig::GetLong(600, "task.completedLifetime"));
   gSettings.minCompletedLifetime = static_cast<uint32_t>(ZarvConfig::GetLong(60, "task.minCompletedLifetime"));
   gSettings.completedMaxEntries = static_cast<uint32_t>(ZarvConfig::GetLong(200, "task.completedMaxEntries"));
   gSettings.unregisterLifetime = std::min(
      gSettings.completedLifetime, static_cast<uint32_t>(ZarvConfig::GetLong(600, "task.unregisterLifetime")));
   if (startJob) {
      ZarvUtil_ScheduleWorkItem("UnregisterTasks", [] { ZarvLroList::UnregisterTasks(); });
   }
}

void ZarvLRO::UnregisterSingleTask(ZarvTask &task) {
   if (task.GetMode() == 2) {
      return;
   }
   try {
      ZarvMutexHold hold(&task.GetMutex());
      // Tasks are not served objects yet, so a served-but-unlisted task has nothing to leave.
   } catch (const Brask::Exception &e) {
      Say(kLogVerbose, "[%1] Failed to unregister task: %2", "UnregisterSingleTask", e.GetMessage());
   }
}

void ZarvLRO::SetTaskManager(ZarvTaskManager *manager) { gTaskManager.store(manager); }

ZarvTaskManager *ZarvLRO::GetTaskManager() { return gTaskManager.load(); }

ZarvLRO *ZarvLRO::GetCurrent() { return tCurrentLro; }

// ---------------------------------------------------------------------------------------------
// The operation object

ZarvLRO::ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &description, const std::string &opId,
                 const ScheduleKey &scheduleKey, uint32_t taskMode, bool, Pektra::MoRef *entity,
                 LroQueueKind queueKind)
   : _queueKind(queueKind), _scheduleKey(scheduleKey), _description(description) {
   Init(taskText, taskFlag, entity, taskMode, opId);
}

ZarvLRO::ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &extraName,
                 const std::string &description, const std::string &opId, LroQueueKind queueKind, uint32_t taskMode,
                 bool, Pektra::Activation *activation)
   : _queueKind(queueKind), _activation(activation), _extraName(extraName), _description(description) {
   Brask::Session *session = activation != nullptr ? activation->GetSession() : nullptr;
   _scheduleKey = ScheduleKey("session", session != nullptr ? session->GetKey() : std::string());
   Init(taskText, taskFlag, activation != nullptr ? activation->GetMoRef() : nullptr, taskMode, opId);
}

ZarvLRO::~ZarvLRO() = default;

void ZarvLRO::Init(const std::string &taskText, bool, Pektra::MoRef *entity, uint32_t taskMode,
                   const std::string &requestedOpId) {
   _runFunctor = &ZarvLRO::MainStep;
   _queueState = LroQueueState::New;
   _attachments = new Zarv::Common::Lro::LroExecutionContext();
   _attachments->Add(kWuntelHandlerName, Ref<ZarvWuntelHandler>(new ZarvWuntelHandler()).GetPtr());
   _asyncTracking = false;
   _startEventTime = 0;
   _traceEvents = gSettings.traceEvents;
   _lock = new ZarvMutex("LroLock", 2);
   _name = "lro-" + std::to_string(gNameCounter.fetch_add(1) + 1);

   ZarvLRO *current = GetCurrent();
   if (!requestedOpId.empty()) {
      _opId = requestedOpId;
   } else if (current != nullptr) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%.2x", ++current->_childCounter);
      _opId = current->_opId + "-" + suffix;
   } else {
      _opId = _name + "-" + Vask::NewOpIdSuffix(32);
   }
   if (_opId.size() > kMaxOpIdLength) {
      _opId.resize(kMaxOpIdLength);
   }

   if (opentracing::Span *active = Oprel::GetActiveSpan()) {
      std::unique_ptr<opentracing::SpanContext> context = active->context().Clone();
      if (context) {
         _span.reset(new Oprel::TransparentSpan(std::move(context)));
      }
   }
   if (taskMode != 2) {
      _task = new ZarvTask(_extraName, _description, taskText, taskMode, entity, std::string());
   }
}

void ZarvLRO::PushStatsScope() { _stats.PushName(GetStatsName()); }

std::string ZarvLRO::GetStatsName() {
   const char *typeName = typeid(*this).name();
   if (*typeName == '*') {
      ++typeName;
   }
   return Brask::FormatToString("%1/Type='%2'", "LroStats", typeName);
}

std::string ZarvLRO::GetUserName() {
   Ref<Tamsk::TaskReason> reason = GetReason();
   if (auto *user = dynamic_cast<Tamsk::TaskReasonUser *>(reason.GetPtr())) {
      return user->userName;
   }
   return std::string();
}

bool ZarvLRO::RunStep() { return _runFunctor(this); }

void ZarvLRO::DispatchCallback(const std::function<bool()> &callback) {
   if (!_trackedTasks.empty()) {
      throw Brask::InvalidStateException();
   }
   _runFunctor = [callback](ZarvLRO *lro) { return LroMainContinuation(lro, callback); };
   Reschedule();
}

void ZarvLRO::Reschedule() {
   bool startWorker = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      switch (_queueState) {
      case LroQueueState::Running:
         _queueState = LroQueueState::Descheduled;
         return;
      case LroQueueState::Descheduled:
         _queueState = LroQueueState::Queued;
         startWorker = true;
         break;
      case LroQueueState::New:
      case LroQueueState::Queued:
      case LroQueueState::Completed:
         break;
      default:
         Say(kLogError, "[ZarvLRO] Unknown LRO queue state %1", static_cast<uint32_t>(_queueState));
         break;
      }
   }
   // The list lock comes before an LRO's lock, so the worker is started after releasing it.
   if (startWorker) {
      ZarvLroList::StartWorkerIfNeeded();
   }
   Say(kLogVerbose, "[ZarvLRO] Task %1 has been rescheduled", _task ? _task->GetKey() : _name);
}

void ZarvLRO::MarkStarted() {
   ZarvMutexHold hold(_lock.GetPtr());
   bool cancelable = false;
   if (_activation && !_startTimeSet) {
      const Pektra::ManagedMethod *method = _activation->GetMethod();
      Pektra::MoRef *target = _activation->GetMoRef();
      uint8_t flag = 0;
      if (method != nullptr && target != nullptr && target->GetObjectType() != nullptr &&
          Vask::GetMethodFlag(target->GetObjectType()->GetName() + "::" + method->GetName(), flag)) {
         cancelable = flag != 0;
      }
   }
   _cancelable = cancelable;
   _queueState = LroQueueState::Running;
   if (_asyncTracking) {
      return;
   }
   _startTime = Brask::DateTime::NowUtc();
   _startTimeSet = true;
   if (_task) {
      _task->SetCancelable(_cancelable, false);
      _task->SetStartTime(_startTime);
   }
}

void ZarvLRO::MarkCompleted() {
   ZarvMutexHold hold(_lock.GetPtr());
   _queueState = LroQueueState::Completed;
   _completeTime = Brask::DateTime::NowUtc();
   _completeTimeSet = true;
   if (_task) {
      _task->SetCompleteTime(_completeTime);
   }
}

void ZarvLRO::SetResult(Pektra::Any *result) {
   ZarvMutexHold hold(_lock.GetPtr());
   _result = result;
   _taskState = ZarvTask::kSuccess;
   _lock->Broadcast();
   if (_task) {
      _task->SetSucceeded(result);
   }
}

void ZarvLRO::SetReason(Tamsk::TaskReason *reason) {
   if (_task) {
      _task->SetReason(reason);
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _pendingReason = reason;
}

Ref<Tamsk::TaskReason> ZarvLRO::GetReason() {
   if (_task) {
      return _task->GetReason();
   }
   ZarvMutexHold hold(_lock.GetPtr());
   if (_pendingReason) {
      return _pendingReason;
   }
   if (!_activation) {
      return Ref<Tamsk::TaskReason>();
   }
   Ref<Tamsk::TaskReasonUser> user(new Tamsk::TaskReasonUser());
   user->userName = kAnonymousUser;
   if (Brask::Session *session = _activation->GetSession()) {
      Ref<Brask::SessionAuthData> auth;
      session->GetAuthData(auth);
      if (auth) {
         user->userName = auth->GetUserName();
      }
   }
   return Ref<Tamsk::TaskReason>(user.GetPtr());
}

void ZarvLRO::SetCancelable(bool cancelable, bool failIfCancelled) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _cancelable = cancelable;
   }
   if (_task) {
      _task->SetCancelable(cancelable, failIfCancelled);
   }
}

void ZarvLRO::SetDescription(Pektra::LocalizableMessage *message, bool) {
   if (_task) {
      _task->SetDescription(message);
   }
}

void ZarvLRO::SetPhasePercentDone(float percent) {
   if (GetTaskState() != ZarvTask::kRunning) {
      Say(kLogError, "Ignoring SetPhasePercentDone for a completed task");
      return;
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_taskState != ZarvTask::kRunning) {
         Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
         fault->ThrowFault();
      }
      percent = std::clamp(percent, 0.0f, 100.0f);
      if (!(percent > _phasePercent + kProgressEpsilon)) {
         if (_task) {
            _task->RefreshProgress();
         }
         return;
      }
      _phasePercent = percent;
   }
   SetProgress();
}

void ZarvLRO::SetProgress() {
   float progress;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      progress = _phasePercent;
      if (!(progress > _percentDone + kProgressEpsilon)) {
         return;
      }
      _percentDone = progress;
      if (_task) {
         _task->UpdateProgress(progress);
      }
   }
   // The process-wide progress hook of the task module has no user in this program.
}

Pektra::MoRef *ZarvLRO::GetTaskMoRef() const { return _task ? _task->GetMoRef() : nullptr; }

std::string ZarvLRO::GetTaskName() const { return _task ? _task->GetName() : std::string(); }

const std::string &ZarvLRO::GetTaskIdRef() const { return _task ? _task->GetKey() : kNoTaskId; }

uint64_t ZarvLRO::GetQueueTime() const {
   return _task ? _task->GetQueueTime() : static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
}

ZarvLRO::LogIdentity ZarvLRO::GetLogIdentity(Pektra::Activation *activation) {
   LogIdentity identity;
   identity.identity = _task ? _task->GetKey() : _name;
   identity.level = kLogInfo;
   if (activation != nullptr) {
      const Pektra::ManagedMethod *method = activation->GetMethod();
      Pektra::MoRef *target = activation->GetMoRef();
      identity.method = method != nullptr ? method->GetQualifiedName() : std::string();
      identity.target = target != nullptr ? target->GetId() : std::string();
      std::string typeName =
         target != nullptr && target->GetObjectType() != nullptr ? target->GetObjectType()->GetName() : "";
      if ((method != nullptr && method->GetProperty() != nullptr) || typeName == "pektl.query.PropertyCollector" ||
          (typeName == "tamsk.DiagnosticManager" && identity.method == "tamsk.DiagnosticManager.browse")) {
         identity.level = kLogTrivia;
      }
   } else {
      identity.target = GetTaskName();
      identity.method = _extraName.empty() ? _description : _extraName;
      if (identity.method.rfind("ZarvdInvtHostSyncHostLRO", 0) == 0) {
         identity.level = kLogVerbose;
      }
   }
   return identity;
}

void ZarvLRO::DumpArgs(Brask::Writer &writer, Pektra::Activation *activation) {
   if (activation == nullptr) {
      return;
   }
   const Pektra::ManagedMethod *method = activation->GetMethod();
   static const std::vector<const Pektra::DataField *> kNoParameters;
   const std::vector<const Pektra::DataField *> &parameters =
      method != nullptr ? method->GetParameters() : kNoParameters;
   const Pektra::MethodArgs &args = activation->GetArgs();
   size_t n = parameters.size();
   size_t m = args.size();
   if (n != m) {
      Brask::Format(writer, "\nExpected %1 args. Got %2", static_cast<uint64_t>(n), static_cast<uint64_t>(m));
   }
   try {
      for (size_t i = 0; i < m; ++i) {
         const Pektra::DataField *parameter = i < n ? parameters[i] : nullptr;
         std::string name = parameter != nullptr ? parameter->GetName() : "???";
         Brask::Format(writer, "\nArg %1:\n", name);
         std::string lower = Lower(name);
         if ((parameter != nullptr && parameter->IsSecret()) || lower.find("password") != std::string::npos) {
            writer.Write("(not shown)\n", 12);
         } else if (lower == "ovfenv") {
            auto *text = dynamic_cast<const Pektra::Primitive<std::string> *>(args[i].GetPtr());
            std::string scrubbed;
            if (text != nullptr && ScrubOvfEnvironment(text->GetValue(), scrubbed)) {
               Brask::Format(writer, "\n%1", scrubbed);
            }
         } else if (!args[i]) {
            writer.Write("(null)", 6);
         } else {
            Pektra::PrintValueAsText(writer, args[i].GetPtr(), Pektra::SimpleTextVisitor::kHideSecrets);
         }
      }
   } catch (const Brask::Exception &e) {
      Brask::Format(writer, "\nFormat Fault %1", &e);
   }
}

std::vector<std::pair<std::string, uint64_t>> ZarvLRO::GetEvents() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _events;
}

LroQueueState ZarvLRO::GetQueueState() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _queueState;
}

uint32_t ZarvLRO::GetTaskState() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _taskState;
}

Ref<Pektra::Any> ZarvLRO::GetResult() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _result;
}

Ref<Pektra::MethodFault> ZarvLRO::GetFault() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _fault;
}

float ZarvLRO::GetPhasePercent() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _phasePercent;
}

bool ZarvLRO::IsCancelable() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _cancelable;
}

ZarvWuntelHandler *ZarvLRO::GetWuntelHandler(ZarvLRO &lro) {
   if (!lro._attachments) {
      return nullptr;
   }
   Ref<Zarv::Common::Lro::LroExecutionElement> element;
   if (!lro._attachments->Find(kWuntelHandlerName, element)) {
      return nullptr;
   }
   return dynamic_cast<ZarvWuntelHandler *>(element.GetPtr());
}

// ---------------------------------------------------------------------------------------------
// Event trace, span and execution scope

void ZarvLRO::RecordEvent(const std::string &event) {
   if (!_traceEvents) {
      return;
   }
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   ZarvMutexHold hold(_lock.GetPtr());
   _events.emplace_back(event, now);
}

void ZarvLRO::TraceEvents(ZarvLRO &lro) {
   Say(kLogInfo, "LROEVENTTRACE: opID: %1, Activation: %2", lro._opId, lro._description);
   for (const auto &event : lro.GetEvents()) {
      Say(kLogInfo, "LROEVENTTRACE: opID: %1, event: %2, timestamp: %3", lro._opId, event.first,
          static_cast<int64_t>(event.second));
   }
}

opentracing::Span *ZarvLRO::StartSpan(ZarvLRO &lro, const std::string &operation) {
   opentracing::Tracer *tracer = Oprel::Tracer::GetActive();
   if (tracer == nullptr) {
      lro._span.reset();
      return nullptr;
   }
   std::string name = operation + ".lro";
   const opentracing::SpanContext *parent = nullptr;
   if (lro._span) {
      parent = &lro._span->context();
   } else if (lro._activation && lro._activation->GetRequestContext() != nullptr) {
      parent = lro._activation->GetRequestContext()->GetTraceContext().get();
   }
   std::unique_ptr<opentracing::Span> span =
      parent != nullptr ? Oprel::StartSpan(tracer, name, {opentracing::ChildOf(parent)}) : Oprel::StartSpan(tracer, name);
   lro._span = std::move(span);
   return lro._span.get();
}

LroThreadScope::LroThreadScope(ZarvLRO *lro) : _previousLro(tCurrentLro) {
   tCurrentLro = lro;
   if (ZarvThreadContext *context = ZarvThreadContext::Get()) {
      context->currentOperation = lro;
   }
   if (!lro->_opId.empty()) {
      _previousOpId = SetLogContext("opID", lro->_opId);
      _logContextSet = true;
      _operationId.emplace("operationID", lro->_opId);
   }
   std::string user = lro->GetUserName();
   if (!user.empty()) {
      _realUser.emplace("realUser", user);
   }
}

LroThreadScope::~LroThreadScope() {
   tCurrentLro = _previousLro;
   if (ZarvThreadContext *context = ZarvThreadContext::Get()) {
      context->currentOperation = _previousLro;
   }
   _realUser.reset();
   _operationId.reset();
   if (_logContextSet) {
      SetLogContext("opID", _previousOpId);
   }
}

// ---------------------------------------------------------------------------------------------
// The list's process-wide state

void ZarvLroList::ReportStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   uint32_t running[kLroQueueKindCount];
   int32_t queued[kLroQueueKindCount];
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
         running[i] = List().running[i];
         queued[i] = List().queued[i].load();
      }
   }
   builder.PushName("ThreadPool/ZarvLro");
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      builder.PushName(LroQueueKindName(static_cast<LroQueueKind>(i)));
      builder.AddCounter("Running", running[i]);
      builder.AddCounter("Queued", queued[i]);
      builder.PopName();
   }
   builder.PopName();
}

void ZarvLroList::ScheduleUnregister(const Ref<ZarvTask> &task) {
   if (!task || task->GetMode() == 2) {
      return;
   }
   ZarvMutexHold hold(&TaskManager().GetListLock());
   ListState &list = List();
   if (list.completedTasks.empty()) {
      int64_t delay = static_cast<int64_t>(gSettings.minCompletedLifetime) * 1000000;
      ZarvUtil_ScheduleTimerWrapper([] { ZarvLroList::ReapCompletedTask(); }, delay, list.reapTimer, true);
   }
   list.completedTasks.push_back(task);
}

void ZarvLroList::StartWorkerIfNeeded() {}

void ZarvLroList::ReapCompletedTask() {}

void ZarvLroList::UnregisterTasks() {}

uint32_t &ZarvLroList::Running(LroQueueKind kind) { return List().running[KindIndex(kind)]; }

std::atomic<int32_t> &ZarvLroList::QueuedCount(LroQueueKind kind) { return List().queued[KindIndex(kind)]; }

std::vector<Ref<ZarvTask>> ZarvLroList::CopyCompletedTasks() {
   ZarvMutexHold hold(&TaskManager().GetListLock());
   return List().completedTasks;
}

void ZarvLroList::ResetForTest() {
   Ref<Brask::System::ScheduledItem> timer;
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      ListState &list = List();
      list.completedTasks.clear();
      timer.Swap(list.reapTimer);
      for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
         list.running[i] = 0;
         list.queued[i].store(0);
      }
   }
   if (timer) {
      timer->Cancel();
   }
}

// ---------------------------------------------------------------------------------------------
// Steps

bool ZarvLRO::MainStep(ZarvLRO *lro) {
   LroThreadScope scope(lro);
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      lro->_taskState = ZarvTask::kRunning;
   }
   if (lro->_task) {
      lro->_task->StoreState(ZarvTask::kRunning);
   }
   lro->PushStatsScope();
   lro->Run();
   if (lro->GetTaskState() == ZarvTask::kRunning) {
      lro->SetResult(nullptr);
   }
   return true;
}

bool LroMainContinuation(ZarvLRO *lro, const std::function<bool()> &callback) {
   LroThreadScope scope(lro);
   return callback();
}
