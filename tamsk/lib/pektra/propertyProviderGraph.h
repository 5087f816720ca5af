#pragma once

// The objects that a filter's traversals reach and the edges between them, kept up to date
// incrementally: arrivals and departures travel through work queues (never by recursion), and
// a walker's node helpers fetch the objects and feed the values of their traversal properties back.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/propertyProviderGraphRules.h"

namespace Pektra {
namespace PropertyProviderGraph {

class Graph {
public:
   class UpdateReceiver {
   public:
      // A traversal value of the node's object (a reference, an array of references or null), or
      // one element of such an array ("path[\"id\"]": the reference added, or null when removed).
      virtual void PropertyUpdate(const std::string &path, Any *value) = 0;
      virtual void ObjectMissing() = 0;

   protected:
      ~UpdateReceiver() = default;
   };

   class NodeHelper {
   public:
      // Evaluate the object (fetch it, feed its traversal values), or only take the new visibility.
      virtual void Update(bool visible, UpdateReceiver *receiver) = 0;
      virtual void Report() = 0;
      virtual void Removed() = 0;

   protected:
      ~NodeHelper() = default;
   };

   class NodeHelperFactory {
   public:
      virtual NodeHelper *CreateNodeHelper(MoRef *object, NodeType *nodeType, bool isRoot) = 0;

   protected:
      ~NodeHelperFactory() = default;
   };

   class Node;
   class EdgeSet;

   struct Edge {
      EdgeSet *edgeSet;
      Node *target;
      Edge *nextInSet = nullptr;
      Edge *prevInSet = nullptr;
      Edge *nextIncoming = nullptr;
      Edge *prevIncoming = nullptr;
      bool mark = false;
   };

   class EdgeSet : public Brask::ObjectImpl {
   public:
      EdgeSet(Node *node, EdgeType *edgeType) : node(node), edgeType(edgeType) {}
      ~EdgeSet() override;

      Edge *AddEdge(MoRef *ref);
      void RemoveEdge(Edge *edge);
      void RemoveAllEdges();
      void SetEdges(Any *value);
      void Activate();
      void Deactivate();
      bool IsActive() const { return count >= 1; }

      Node *node;
      EdgeType *edgeType;
      int32_t count = 0;
      bool anchored = false;
      bool orphanedCycle = false;
      bool initial = false;
      Edge *edges = nullptr;

   private:
      bool FindAnchor();
   };

   class Node : public Brask::ObjectImpl, public virtual UpdateReceiver {
   public:
      Node(Graph *graph, MoRef *object, NodeType *nodeType) : graph(graph), object(object), nodeType(nodeType) {}
      ~Node() override;

      void PropertyUpdate(const std::string &path, Any *value) override;
      void ObjectMissing() override;

      bool IsVisible() const { return visibleCount != 0; }

      Graph *graph;
      Brask::Ref<MoRef> object;
      NodeType *nodeType;
      bool root = false;
      bool staticVisibility = false;
      bool deleted = false;
      bool inZeroReachQueue = false;
      bool inOrphanQueue = false;
      bool inChangedQueue = false;
      bool evaluatedThisPass = false;
      bool reportPending = false;
      bool reportedThisPass = false;
      bool inReadyQueue = false;
      uint64_t visibleCount = 0;
      uint64_t reachCount = 0;
      std::vector<Brask::Ref<EdgeSet>> edgeSets;
      NodeHelper *nodeHelper = nullptr;
      Edge *incoming = nullptr;
   };

   Graph(Rules *rules, NodeHelperFactory *factory);
   ~Graph();
   Graph(const Graph &) = delete;
   Graph &operator=(const Graph &) = delete;

   // One evaluation; false, after the end-of-pass work, when nothing is left to evaluate.
   bool Step();
   void MarkObjectChanged(MoRef *object);

   // Diagnostics and tests.
   Node *FindNode(const std::string &id) const;
   size_t GetNodeCount() const { return _nodes.size(); }

private:
   friend class EdgeSet;
   friend class Node;

   struct Arrival {
      Node *node;
      EdgeType *edgeType;
      bool initial;
   };
   struct Departure {
      Node *node;
      EdgeType *edgeType;
   };

   void AddRoot(MoRef *object, bool reported);
   Node *CreateNode(MoRef *object, bool isRoot, bool reported);
   void MarkChanged(Node *node);
   void QueueArrival(Node *target, EdgeType *edgeType, bool initial);
   void QueueDeparture(Node *target, EdgeType *edgeType);
   void QueueOrphan(Node *node);
   void Reach(Node *node, EdgeType *arrival, bool initial);
   void Unreach(Node *node, EdgeType *departure);
   void ScheduleReport(Node *node);
   void ProcessChanged(Node *node);
   void EndOfPass();
   void AddToReady(Node *node);

   Brask::Ref<Rules> _rules;
   NodeHelperFactory *_factory;
   std::unordered_map<std::string, Brask::Ref<Node>> _nodes;
   std::deque<Arrival> _reachQueue;
   std::deque<Departure> _unreachQueue;
   std::deque<Node *> _changedQueue;
   std::deque<Node *> _zeroReachQueue;
   std::deque<Node *> _orphanQueue;
   std::deque<Node *> _readyQueue;
   bool _shuttingDown = false;
};

// Moves the oldest held-back results into the batch: at most limit of them, all when limit is
// negative.
template <class T>
void TakeHeldBack(std::vector<Brask::Ref<T>> &heldBack, DataArray<T> &batch, int32_t limit) {
   size_t take = heldBack.size();
   if (limit >= 0 && static_cast<size_t>(limit) < take) {
      take = static_cast<size_t>(limit);
   }
   for (size_t i = 0; i < take; ++i) {
      batch.Append(heldBack[i].GetPtr());
   }
   heldBack.erase(heldBack.begin(), heldBack.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace PropertyProviderGraph
}  // namespace Pektra
