// The update checker: per-object histories, the recency list that keeps every computation away
// from the objects nothing happened to, and the reports that turn histories into updates.

#include "tamsk/lib/pektra/updateChecker.h"

#include <cstdlib>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"

namespace Pektra {
namespace PropertyProviderGraph {

// ---------------------------------------------------------------------------------------------
// Node helpers: history

UpdateChecker::NodeHelper::NodeHelper(UpdateChecker *checker, MoRef *object, NodeType *nodeType, bool isRoot)
    : object(object), nodeType(nodeType), checker(checker), isRoot(isRoot), history(checker->historySize) {}

UpdateChecker::NodeHelper::~NodeHelper() {
   if (missing) {
      return;
   }
   try {
      Brask::Ref<PropertyProvider> provider;
      checker->adapterServer->LookupObject(object.GetPtr(), provider);
      if (provider) {
         provider->RemoveChangeListener(checker->listener.GetPtr());
      }
   } catch (const Brask::Exception &) {
      // The object is gone, and with it its journal's registration.
   }
}

void UpdateChecker::NodeHelper::Append(int64_t state) {
   if (count != 0 && Latest().version == checker->version) {
      history[(count - 1) % history.size()].state = state;
   } else {
      history[count % history.size()] = Entry{checker->version, state};
      ++count;
   }
   checker->MoveToFront(this);
}

void UpdateChecker::NodeHelper::Record(int64_t journalVersion) {
   int64_t state = visible ? journalVersion : -journalVersion;
   if (count != 0 && Latest().state == state) {
      return;
   }
   Append(state);
}

void UpdateChecker::NodeHelper::Flip() {
   if (count == 0) {
      return;
   }
   int64_t state = Latest().state;
   if (visible ? state >= 0 : state <= 0) {
      return;
   }
   Append(-state);
}

const UpdateChecker::NodeHelper::Entry *UpdateChecker::NodeHelper::EntryAtOrBefore() const {
   uint64_t retained = count < history.size() ? count : history.size();
   for (uint64_t i = 0; i < retained; ++i) {
      const Entry &entry = history[(count - 1 - i) % history.size()];
      if (entry.version <= checker->baseVersion) {
         return &entry;
      }
   }
   return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Node helpers: evaluation

void UpdateChecker::NodeHelper::Update(bool isVisible, Graph::UpdateReceiver *receiver) {
   const Entry *base = EntryAtOrBefore();
   int64_t known = base != nullptr ? std::llabs(base->state) : 0;
   if (destroyedMark != 0 && known != 0) {
      if (count - destroyedMark < history.size()) {
         // The client's copy may belong to the destroyed object, whose journal versions mean
         // nothing for an object that bears its identifier now.
         const Entry &beforeMark = history[(destroyedMark - 1) % history.size()];
         if (base->version <= beforeMark.version) {
            Record(0);
            known = 0;
         }
      } else {
         destroyedMark = 0;
      }
   }
   bool visibilityChanged = isVisible != visible;
   if (visibilityChanged) {
      visible = isVisible;
      if (visible && known != 0) {
         // An object that enters is sent in full.
         changes = nullptr;
         missingProperties = nullptr;
         known = 0;
      }
      if (changes) {
         Flip();
         return;
      }
   }
   if (changes) {
      return;
   }
   FetchChanges(receiver, known);
   if (!changes && visibilityChanged) {
      Flip();
   }
}

void UpdateChecker::NodeHelper::FetchChanges(Graph::UpdateReceiver *receiver, int64_t known) {
   bool reportSubpaths = checker->partialUpdates || !nodeType->hasCollectedPaths;
   int64_t journalVersion = known;
   bool found = false;
   try {
      Brask::Ref<PropertyProvider> provider;
      checker->adapterServer->LookupObject(object.GetPtr(), provider);
      if (provider) {
         if (missing || unregistered) {
            provider->AddChangeListener(checker->listener.GetPtr(), &nodeType->fetchPaths);
         }
         if (!nodeType->fetchPaths.empty()) {
            journalVersion = provider->_GetChanges(known, nodeType->fetchPaths, nodeType->hasNestedPaths,
                                                   reportSubpaths, changes, missingProperties);
         }
         found = true;
      }
   } catch (const Brask::Exception &) {
      found = false;
   }
   if (!found) {
      missing = true;
      Record(0);
      receiver->ObjectMissing();
      return;
   }
   missing = false;
   unregistered = false;
   if (journalVersion == known) {
      return;
   }
   Record(journalVersion);
   if (!nodeType->hasTraversalPaths) {
      return;
   }
   for (uint32_t i = changes ? changes->GetLength() : 0; i-- > 0;) {
      Core::Change *change = changes->Get(i);
      if (nodeType->IsTraversalPath(change->name.text, reportSubpaths)) {
         receiver->PropertyUpdate(change->name.text, change->val.GetPtr());
      }
   }
   for (uint32_t i = missingProperties ? missingProperties->GetLength() : 0; i-- > 0;) {
      const std::string &path = missingProperties->Get(i)->path.text;
      if (nodeType->IsTraversalPath(path, reportSubpaths)) {
         receiver->PropertyUpdate(path, nullptr);
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Node helpers: reports

namespace {

const std::string &PathOf(Core::Change *change) { return change->name.text; }
const std::string &PathOf(Core::MissingProperty *missing) { return missing->path.text; }

template <class T>
void FilterTraversalOnly(DataArray<T> &array, const NodeType &nodeType, bool partialUpdates) {
   std::vector<Brask::Ref<T>> kept;
   if (partialUpdates && nodeType.hasNestedPaths) {
      // One cursor into the sorted fetch paths for the whole walk, and per selected path the last
      // entry kept under it: an entry below a kept one is already inside it.
      auto cursor = nodeType.fetchPaths.begin();
      std::vector<std::pair<std::string, std::string>> stack;
      for (uint32_t i = 0; i < array.GetLength(); ++i) {
         T *entry = array.Get(i);
         const std::string &path = PathOf(entry);
         while (!stack.empty() && !IsPathPrefix(path, stack.back().first)) {
            stack.pop_back();
         }
         bool selected = false;
         while (cursor != nodeType.fetchPaths.end()) {
            const std::string &fetchPath = *cursor;
            if (IsPathPrefix(path, fetchPath)) {
               if (!nodeType.IsTraversalOnlyPath(fetchPath, false)) {
                  stack.emplace_back(fetchPath, path);
                  selected = true;
               }
               ++cursor;
            } else if (ComparePropertyPaths(fetchPath, path) < 0) {
               ++cursor;
            } else {
               break;
            }
         }
         if (selected) {
            kept.emplace_back(entry);
         } else if (!stack.empty() && !IsPathPrefix(path, stack.back().second)) {
            kept.emplace_back(entry);
            stack.back().second = path;
         }
      }
   } else {
      for (uint32_t i = 0; i < array.GetLength(); ++i) {
         T *entry = array.Get(i);
         if (!nodeType.IsTraversalOnlyPath(PathOf(entry), partialUpdates)) {
            kept.emplace_back(entry);
         }
      }
   }
   if (kept.size() == array.GetLength()) {
      return;
   }
   array.Clear();
   for (const Brask::Ref<T> &entry : kept) {
      array.Append(entry.GetPtr());
   }
}

}  // namespace

void UpdateChecker::NodeHelper::Filter(ChangeArray &array) const {
   FilterTraversalOnly(array, *nodeType, checker->partialUpdates);
}

void UpdateChecker::NodeHelper::Filter(MissingPropertyArray &array) const {
   FilterTraversalOnly(array, *nodeType, checker->partialUpdates);
}

void UpdateChecker::NodeHelper::Report() {
   needsReport = false;
   if (LatestVersion() <= checker->baseVersion) {
      return;  // the client is up to date for this object
   }
   Brask::Ref<ChangeArray> changeSet;
   Brask::Ref<MissingPropertyArray> missingSet;
   changeSet.Swap(changes);
   missingSet.Swap(missingProperties);
   if (checker->draining) {
      return;
   }
   const Entry *base = EntryAtOrBefore();
   bool had = base != nullptr && base->state > 0;
   bool wasGone = base != nullptr && base->state == 0;
   Core::ObjectUpdateKind kind;
   if (visible && !missing) {
      if (!changeSet) {
         changeSet = new ChangeArray();
      }
      if (!missingSet) {
         missingSet = new MissingPropertyArray();
      }
      if (!nodeType->hasCollectedPaths) {
         changeSet->Clear();  // sent by reference alone
         missingSet->Clear();
      } else if (nodeType->hasTraversalOnlyPaths) {
         Filter(*changeSet);
         Filter(*missingSet);
      }
      if (had) {
         if (changeSet->GetLength() == 0 && missingSet->GetLength() == 0) {
            return;
         }
         kind = Core::ObjectUpdateKind::modify;
      } else {
         kind = Core::ObjectUpdateKind::enter;
      }
   } else if (isRoot && missing && !wasGone) {
      Brask::Ref<Core::MissingObject> gone(new Core::MissingObject());
      gone->obj = object;
      Brask::Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound());
      fault->obj = object;
      gone->fault = fault.GetPtr();
      checker->missingSet->Append(gone.GetPtr());
      return;
   } else if (had) {
      kind = Core::ObjectUpdateKind::leave;
      changeSet = nullptr;
      missingSet = nullptr;
   } else {
      return;
   }
   Brask::Ref<Core::ObjectUpdate> update(new Core::ObjectUpdate());
   update->obj = object;
   update->kind = kind;
   update->changeSet = changeSet;
   update->missingSet = missingSet;
   checker->AddUpdate(update.GetPtr());
}

void UpdateChecker::NodeHelper::Removed() {
   removed = true;
   if (count != 0 && checker->version - Latest().version < static_cast<int64_t>(history.size())) {
      // Clients at recent versions still learn that the object left.
      Record(0);
      return;
   }
   checker->Erase(this);
}

// ---------------------------------------------------------------------------------------------
// The checker

UpdateChecker::UpdateChecker(AdapterServer *adapterServer, ChangeListener *listener, Rules *rules, bool partialUpdates,
                             uint64_t historySize, int64_t version)
    : adapterServer(adapterServer),
      listener(listener),
      partialUpdates(partialUpdates),
      historySize(historySize < 1 ? 1 : historySize),
      version(version) {
   graph = std::make_unique<Graph>(rules, this);
}

UpdateChecker::~UpdateChecker() {
   for (auto &entry : helpersById) {
      NodeHelper *helper = entry.second.GetPtr();
      helper->older = helper->newer = nullptr;
      helper->linked = false;
   }
   recentHead = pruneCursor = scanStart = nullptr;
   graph.reset();
   heldBack.clear();
   helpersById.clear();
   listener = nullptr;
   adapterServer = nullptr;
}

Graph::NodeHelper *UpdateChecker::CreateNodeHelper(MoRef *object, NodeType *nodeType, bool isRoot) {
   auto found = helpersById.find(object->GetId());
   if (found != helpersById.end()) {
      NodeHelper *helper = found->second.GetPtr();
      helper->removed = false;
      helper->nodeType = nodeType;
      return helper;
   }
   Brask::Ref<NodeHelper> helper(new NodeHelper(this, object, nodeType, isRoot));
   try {
      Brask::Ref<PropertyProvider> provider;
      adapterServer->LookupObject(object, provider);
      if (provider) {
         provider->AddChangeListener(listener.GetPtr(), &nodeType->fetchPaths);
      } else {
         helper->missing = true;
      }
   } catch (const Brask::Exception &) {
      helper->missing = true;
   }
   if (helper->missing) {
      helper->Record(0);
   } else if (nodeType->fetchPaths.empty()) {
      helper->Record(1);  // nothing to watch: a constant journal version
   }
   NodeHelper *raw = helper.GetPtr();
   helpersById.emplace(std::string(object->GetId()), helper);
   return raw;
}

void UpdateChecker::MarkChanged(MoRef *object, bool destroyed) {
   graph->MarkObjectChanged(object);
   if (!destroyed) {
      return;
   }
   auto found = helpersById.find(object->GetId());
   if (found != helpersById.end()) {
      found->second->destroyedMark = found->second->count;
      found->second->unregistered = true;
   }
}

void UpdateChecker::AddUpdate(Core::ObjectUpdate *update) {
   if (objectSet->GetLength() != static_cast<uint32_t>(maxObjects)) {
      objectSet->Append(update);
   } else {
      heldBack.emplace_back(update);
   }
}

void UpdateChecker::MoveToFront(NodeHelper *helper) {
   Unlink(helper);
   helper->older = recentHead;
   helper->newer = nullptr;
   if (recentHead != nullptr) {
      recentHead->newer = helper;
   }
   recentHead = helper;
   helper->linked = true;
   if (pruneCursor == nullptr) {
      pruneCursor = helper;
   }
}

void UpdateChecker::Unlink(NodeHelper *helper) {
   if (!helper->linked) {
      return;
   }
   if (recentHead == helper) {
      recentHead = helper->older;
   }
   if (pruneCursor == helper) {
      pruneCursor = helper->newer;
   }
   if (scanStart == helper) {
      scanStart = helper->newer;
   }
   if (helper->older != nullptr) {
      helper->older->newer = helper->newer;
   }
   if (helper->newer != nullptr) {
      helper->newer->older = helper->older;
   }
   helper->older = helper->newer = nullptr;
   helper->linked = false;
}

void UpdateChecker::Erase(NodeHelper *helper) {
   Unlink(helper);
   Brask::Ref<NodeHelper> keep(helper);  // destroyed after the map no longer names it
   helpersById.erase(helper->object->GetId());
}

void UpdateChecker::Prune() {
   int64_t horizon = version - static_cast<int64_t>(historySize);
   while (pruneCursor != nullptr && pruneCursor->LatestVersion() <= horizon) {
      NodeHelper *helper = pruneCursor;
      if (helper->removed) {
         Erase(helper);  // moves the cursor on
      } else {
         pruneCursor = helper->newer;
      }
   }
}

bool UpdateChecker::ComputeUpdate(int64_t base, int64_t to, int32_t limit, Core::FilterUpdate *filterUpdate) {
   baseVersion = base;
   version = to;
   maxObjects = limit;
   if (!filterUpdate->objectSet) {
      filterUpdate->objectSet = new ObjectUpdates();
   }
   if (!filterUpdate->missingSet) {
      filterUpdate->missingSet = new MissingObjects();
   }
   objectSet = filterUpdate->objectSet.GetPtr();
   missingSet = filterUpdate->missingSet.GetPtr();

   if (!heldBack.empty()) {
      // The interrupted pass continues; the scan is not repeated.
      TakeHeldBack(heldBack, *objectSet, maxObjects);
   } else {
      scanStart = nullptr;
      for (NodeHelper *helper = recentHead; helper != nullptr && helper->LatestVersion() > baseVersion;
           helper = helper->older) {
         scanStart = helper;
      }
      for (NodeHelper *helper = scanStart; helper != nullptr; helper = helper->newer) {
         if (helper->visible && !helper->missing) {
            graph->MarkObjectChanged(helper->object.GetPtr());
         } else {
            helper->needsReport = true;
         }
      }
   }
   while (heldBack.empty() && graph->Step()) {
   }
   bool result = recentHead != nullptr && recentHead->LatestVersion() == version;
   if (!heldBack.empty()) {
      return result;  // the pass stays open for the next computation
   }
   for (NodeHelper *helper = scanStart; helper != nullptr && helper->LatestVersion() != version;) {
      NodeHelper *next = helper->newer;
      if (helper->needsReport) {
         helper->Report();
      }
      helper = next;
   }
   Prune();
   objectSet = nullptr;
   missingSet = nullptr;
   return result;
}

void UpdateChecker::DrainAll() {
   draining = true;
   while (graph->Step()) {
   }
   heldBack.clear();
   draining = false;
   scanStart = nullptr;
}

}  // namespace PropertyProviderGraph
}  // namespace Pektra
