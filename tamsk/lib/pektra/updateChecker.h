#pragma once

// The updates of one property filter: the filter's traversal graph, kept for the filter's life, and
// per object a short history of what each recent collector version was told about it, so that a
// client at any recent base version gets the objects that entered, changed and left since.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/propertyJournal.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/propertyProviderGraph.h"

namespace Pektra {
namespace PropertyProviderGraph {

class UpdateChecker : public Brask::ObjectImpl, public virtual Graph::NodeHelperFactory {
public:
   using ObjectUpdates = DataArray<Core::ObjectUpdate>;
   using MissingObjects = DataArray<Core::MissingObject>;

   class NodeHelper : public Brask::ObjectImpl, public virtual Graph::NodeHelper {
   public:
      // One history entry: what the client at collector version `version` was given. A positive
      // state v: visible, up to journal version v; -v: existing with journal version v but not
      // visible; 0: not existing.
      struct Entry {
         int64_t version = 0;
         int64_t state = 0;
      };

      NodeHelper(UpdateChecker *checker, MoRef *object, NodeType *nodeType, bool isRoot);
      ~NodeHelper() override;

      void Update(bool visible, Graph::UpdateReceiver *receiver) override;
      void Report() override;
      void Removed() override;

      void Record(int64_t journalVersion);
      void Flip();
      // The newest retained entry not newer than the checker's base version, or null.
      const Entry *EntryAtOrBefore() const;
      bool HasEntries() const { return count != 0; }
      const Entry &Latest() const { return history[(count - 1) % history.size()]; }
      // The collector version of the latest entry; the lowest possible one without entries.
      int64_t LatestVersion() const { return count == 0 ? INT64_MIN : Latest().version; }

      Brask::Ref<MoRef> object;
      NodeType *nodeType;
      UpdateChecker *checker;
      bool isRoot;
      bool visible = false;
      bool missing = false;
      bool removed = false;
      bool needsReport = false;
      bool linked = false;
      // The journal forgot the filter when it reported the object destroyed.
      bool unregistered = false;
      std::vector<Entry> history;
      uint64_t count = 0;
      uint64_t destroyedMark = 0;
      Brask::Ref<ChangeArray> changes;
      Brask::Ref<MissingPropertyArray> missingProperties;
      NodeHelper *older = nullptr;
      NodeHelper *newer = nullptr;

   private:
      void FetchChanges(Graph::UpdateReceiver *receiver, int64_t known);
      void Append(int64_t state);
      void Filter(ChangeArray &array) const;
      void Filter(MissingPropertyArray &array) const;
   };

   // The graph's constructor creates the root nodes (and their helpers) at once.
   UpdateChecker(AdapterServer *adapterServer, ChangeListener *listener, Rules *rules, bool partialUpdates,
                 uint64_t historySize, int64_t version);
   ~UpdateChecker() override;
   UpdateChecker(const UpdateChecker &) = delete;
   UpdateChecker &operator=(const UpdateChecker &) = delete;

   // Before a computation, once per object whose journal notified the filter.
   void MarkChanged(MoRef *object, bool destroyed);
   // The updates from baseVersion to version into the filter update's two arrays, at most
   // maxObjects object updates (-1: no limit); the rest is held back for the next call. True when
   // some object's state changed at version.
   bool ComputeUpdate(int64_t baseVersion, int64_t version, int32_t maxObjects, Core::FilterUpdate *filterUpdate);
   // Brings the graph to rest without producing updates and drops the held-back ones.
   void DrainAll();
   Graph::NodeHelper *CreateNodeHelper(MoRef *object, NodeType *nodeType, bool isRoot) override;

   size_t GetObjectCount() const { return helpersById.size(); }
   bool HasHeldBack() const { return !heldBack.empty(); }

   Brask::Ref<AdapterServer> adapterServer;
   Brask::Ref<ChangeListener> listener;
   bool partialUpdates;
   uint64_t historySize;
   std::unordered_map<std::string, Brask::Ref<NodeHelper>> helpersById;
   std::unique_ptr<Graph> graph;
   int64_t baseVersion = 0;
   int64_t version;
   NodeHelper *recentHead = nullptr;
   NodeHelper *pruneCursor = nullptr;
   bool draining = false;
   ObjectUpdates *objectSet = nullptr;
   MissingObjects *missingSet = nullptr;
   int32_t maxObjects = -1;
   std::vector<Brask::Ref<Core::ObjectUpdate>> heldBack;
   NodeHelper *scanStart = nullptr;

private:
   friend class NodeHelper;

   void AddUpdate(Core::ObjectUpdate *update);
   void MoveToFront(NodeHelper *helper);
   void Unlink(NodeHelper *helper);
   void Erase(NodeHelper *helper);
   void Prune();
};

}  // namespace PropertyProviderGraph
}  // namespace Pektra
