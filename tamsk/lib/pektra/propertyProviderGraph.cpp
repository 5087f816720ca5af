// The traversal graph: nodes by identifier, edge sets per traversal, activation counts and the
// six work queues of one pass.

#include "tamsk/lib/pektra/propertyProviderGraph.h"

#include "tamsk/lib/brask/main/logger.h"

namespace Pektra {
namespace PropertyProviderGraph {

namespace {

void LinkIncoming(Graph::Edge *edge) {
   Graph::Node *target = edge->target;
   edge->nextIncoming = target->incoming;
   if (target->incoming != nullptr) {
      target->incoming->prevIncoming = edge;
   }
   target->incoming = edge;
}

void UnlinkIncoming(Graph::Edge *edge) {
   if (edge->prevIncoming != nullptr) {
      edge->prevIncoming->nextIncoming = edge->nextIncoming;
   } else {
      edge->target->incoming = edge->nextIncoming;
   }
   if (edge->nextIncoming != nullptr) {
      edge->nextIncoming->prevIncoming = edge->prevIncoming;
   }
}

void UnlinkFromSet(Graph::Edge *edge) {
   Graph::EdgeSet *set = edge->edgeSet;
   if (edge->prevInSet != nullptr) {
      edge->prevInSet->nextInSet = edge->nextInSet;
   } else {
      set->edges = edge->nextInSet;
   }
   if (edge->nextInSet != nullptr) {
      edge->nextInSet->prevInSet = edge->prevInSet;
   }
}

bool IsQuotedElementOf(const std::string &path, const std::string &base, size_t &keyStart) {
   size_t last = LastPathComponentStart(path);
   if (last == 0 || path[last - 1] != '[' || last >= path.size() || path[last] != '"') {
      return false;
   }
   keyStart = last;
   return ComparePropertyPaths(GetParentPath(path), base) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Edge sets

Graph::EdgeSet::~EdgeSet() {
   while (edges != nullptr) {
      Edge *edge = edges;
      edges = edge->nextInSet;
      UnlinkIncoming(edge);
      delete edge;
   }
}

Graph::Edge *Graph::EdgeSet::AddEdge(MoRef *ref) {
   Graph *graph = node->graph;
   const Type *type = ref->GetObjectType();
   if (type == nullptr || type->GetKind() != kKindManagedObject) {
      return nullptr;
   }
   NodeType *targetType = graph->_rules->GetNodeType(static_cast<const ManagedObjectType *>(type));
   if (!targetType->relevant) {
      return nullptr;
   }
   Node *target = graph->FindNode(ref->GetId());
   if (target == nullptr) {
      target = graph->CreateNode(ref, false, false);
   }
   for (Edge *edge = edges; edge != nullptr; edge = edge->nextInSet) {
      if (edge->target == target) {
         return edge;
      }
   }
   Edge *edge = new Edge{this, target};
   edge->nextInSet = edges;
   if (edges != nullptr) {
      edges->prevInSet = edge;
   }
   edges = edge;
   LinkIncoming(edge);
   if (IsActive() && !graph->_shuttingDown) {
      graph->QueueArrival(target, edgeType, initial);
      graph->MarkChanged(target);
   }
   return edge;
}

void Graph::EdgeSet::RemoveEdge(Edge *edge) {
   Graph *graph = node->graph;
   if (IsActive() && !graph->_shuttingDown) {
      graph->QueueDeparture(edge->target, edgeType);
   }
   UnlinkFromSet(edge);
   UnlinkIncoming(edge);
   if (edge->target->incoming == nullptr) {
      graph->QueueOrphan(edge->target);
   }
   delete edge;
}

void Graph::EdgeSet::RemoveAllEdges() {
   while (edges != nullptr) {
      RemoveEdge(edges);
   }
}

void Graph::EdgeSet::SetEdges(Any *value) {
   if (value == nullptr) {
      RemoveAllEdges();
      return;
   }
   if (auto *ref = dynamic_cast<MoRef *>(value)) {
      if (edges == nullptr) {
         AddEdge(ref);
      } else if (edges->target->object->GetId() != ref->GetId()) {
         RemoveAllEdges();
         AddEdge(ref);
      }
      return;
   }
   auto *array = dynamic_cast<DataArrayBase *>(value);
   if (array == nullptr) {
      return;  // a validated traversal path yields references only
   }
   if (array->GetLength() == 0) {
      RemoveAllEdges();
      return;
   }
   bool wasEmpty = edges == nullptr;
   for (const Brask::Ref<Any> &item : array->GetItems()) {
      auto *ref = dynamic_cast<MoRef *>(item.GetPtr());
      if (ref == nullptr) {
         continue;
      }
      Edge *edge = AddEdge(ref);
      if (edge != nullptr && !wasEmpty) {
         edge->mark = true;
      }
   }
   if (wasEmpty) {
      return;
   }
   for (Edge *edge = edges; edge != nullptr;) {
      Edge *next = edge->nextInSet;
      if (edge->mark) {
         edge->mark = false;
      } else {
         RemoveEdge(edge);
      }
      edge = next;
   }
}

void Graph::EdgeSet::Activate() {
   Graph *graph = node->graph;
   if (graph->_shuttingDown) {
      return;
   }
   for (Edge *edge = edges; edge != nullptr; edge = edge->nextInSet) {
      graph->QueueArrival(edge->target, edgeType, initial);
      graph->MarkChanged(edge->target);
   }
}

bool Graph::EdgeSet::FindAnchor() {
   std::vector<EdgeSet *> stack{this};
   std::vector<Edge *> marked;
   bool found = false;
   while (!stack.empty()) {
      EdgeSet *x = stack.back();
      stack.pop_back();
      if (x->anchored) {
         found = true;
         break;
      }
      for (Edge *edge = x->node->incoming; edge != nullptr; edge = edge->nextIncoming) {
         if (!edge->mark && x->edgeType->IsSelectedBy(edge->edgeSet->edgeType)) {
            edge->mark = true;
            marked.push_back(edge);
            stack.push_back(edge->edgeSet);
         }
      }
   }
   for (Edge *edge : marked) {
      edge->mark = false;
   }
   return found;
}

void Graph::EdgeSet::Deactivate() {
   --count;
   if (orphanedCycle) {
      orphanedCycle = count > 0;
      return;
   }
   if (count > 0) {
      if (FindAnchor()) {
         return;
      }
      orphanedCycle = true;
   }
   Graph *graph = node->graph;
   if (graph->_shuttingDown) {
      return;
   }
   for (Edge *edge = edges; edge != nullptr; edge = edge->nextInSet) {
      graph->QueueDeparture(edge->target, edgeType);
   }
}

// ---------------------------------------------------------------------------------------------
// Nodes

Graph::Node::~Node() {
   while (incoming != nullptr) {
      Edge *edge = incoming;
      incoming = edge->nextIncoming;
      UnlinkFromSet(edge);
      delete edge;
   }
   edgeSets.clear();
}

void Graph::Node::PropertyUpdate(const std::string &path, Any *value) {
   for (const Brask::Ref<EdgeSet> &set : edgeSets) {
      const std::string &base = set->edgeType->path;
      if (ComparePropertyPaths(path, base) == 0) {
         set->SetEdges(value);
         continue;
      }
      size_t keyStart = 0;
      if (!IsQuotedElementOf(path, base, keyStart)) {
         continue;
      }
      if (value == nullptr) {
         Node *target = graph->FindNode(GetQuotedKey(path, keyStart));
         for (Edge *edge = set->edges; target != nullptr && edge != nullptr; edge = edge->nextInSet) {
            if (edge->target == target) {
               set->RemoveEdge(edge);
               break;
            }
         }
      } else if (auto *ref = dynamic_cast<MoRef *>(value)) {
         set->AddEdge(ref);
      } else {
         Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
         if (logger->level >= Brask::Service::kLogWarning) {
            Brask::Service::Log(logger, Brask::Service::kLogWarning, "Unexpected non-MoRef value on add for path %1",
                                path);
         }
      }
   }
}

void Graph::Node::ObjectMissing() {
   if (deleted) {
      return;
   }
   deleted = true;
   for (const Brask::Ref<EdgeSet> &set : edgeSets) {
      set->RemoveAllEdges();
   }
   graph->QueueOrphan(this);
}

// ---------------------------------------------------------------------------------------------
// The graph

Graph::Graph(Rules *rules, NodeHelperFactory *factory) : _rules(rules), _factory(factory) {
   _rules->ForEachRoot([this](MoRef *object, bool reported) { AddRoot(object, reported); });
}

Graph::~Graph() {
   _shuttingDown = true;
   _reachQueue.clear();
   _unreachQueue.clear();
   _changedQueue.clear();
   _zeroReachQueue.clear();
   _orphanQueue.clear();
   _readyQueue.clear();
   _nodes.clear();
}

Graph::Node *Graph::FindNode(const std::string &id) const {
   auto found = _nodes.find(id);
   return found == _nodes.end() ? nullptr : found->second.GetPtr();
}

void Graph::AddRoot(MoRef *object, bool reported) { MarkChanged(CreateNode(object, true, reported)); }

Graph::Node *Graph::CreateNode(MoRef *object, bool isRoot, bool reported) {
   const Type *type = object->GetObjectType();
   const ManagedObjectType *managed = type != nullptr && type->GetKind() == kKindManagedObject
                                         ? static_cast<const ManagedObjectType *>(type)
                                         : GetManagedObjectType();
   NodeType *nodeType = _rules->GetNodeType(managed);
   Brask::Ref<Node> node(new Node(this, object, nodeType));
   node->nodeHelper = _factory->CreateNodeHelper(object, nodeType, isRoot);
   if (isRoot) {
      node->root = true;
      node->reachCount = 1;
   }
   if (isRoot && reported) {
      node->staticVisibility = true;
      node->visibleCount = nodeType->reported ? 1 : 0;
   } else if (!nodeType->reported) {
      node->staticVisibility = true;
   }
   Brask::Ref<MoRef> key(object);
   for (EdgeType *edgeType : nodeType->edgeTypes) {
      Brask::Ref<EdgeSet> set(new EdgeSet(node.GetPtr(), edgeType));
      bool selectedByRoot = edgeType->roots.count(key) != 0;
      set->anchored = edgeType->acyclic || selectedByRoot;
      if (selectedByRoot) {
         set->initial = true;
         set->count = 1;
      }
      node->edgeSets.push_back(set);
   }
   Node *raw = node.GetPtr();
   _nodes[object->GetId()] = node;
   return raw;
}

void Graph::MarkObjectChanged(MoRef *object) {
   if (Node *node = FindNode(object->GetId())) {
      MarkChanged(node);
   }
}

void Graph::MarkChanged(Node *node) {
   if (_shuttingDown || node->inChangedQueue || node->evaluatedThisPass) {
      return;
   }
   node->inChangedQueue = true;
   _changedQueue.push_back(node);
}

void Graph::QueueArrival(Node *target, EdgeType *edgeType, bool initial) {
   if (!_shuttingDown) {
      _reachQueue.push_back(Arrival{target, edgeType, initial});
   }
}

void Graph::QueueDeparture(Node *target, EdgeType *edgeType) {
   if (!_shuttingDown) {
      _unreachQueue.push_back(Departure{target, edgeType});
   }
}

void Graph::QueueOrphan(Node *node) {
   if (_shuttingDown || node->inOrphanQueue) {
      return;
   }
   node->inOrphanQueue = true;
   _orphanQueue.push_back(node);
}

void Graph::AddToReady(Node *node) {
   if (!node->inReadyQueue) {
      node->inReadyQueue = true;
      _readyQueue.push_back(node);
   }
}

void Graph::Reach(Node *node, EdgeType *arrival, bool initial) {
   ++node->reachCount;
   if (node->nodeType->reported && !arrival->skip) {
      if (++node->visibleCount == 1) {
         node->nodeHelper->Update(true, node);
      }
      if (initial) {
         ScheduleReport(node);
      }
   }
   for (const Brask::Ref<EdgeSet> &set : node->edgeSets) {
      if (!set->edgeType->IsSelectedBy(arrival)) {
         continue;
      }
      if (initial) {
         set->initial = true;
      }
      if (++set->count == 1) {
         set->Activate();
      }
   }
}

void Graph::Unreach(Node *node, EdgeType *departure) {
   if (--node->reachCount == 0 && !node->inZeroReachQueue && !_shuttingDown) {
      node->inZeroReachQueue = true;
      _zeroReachQueue.push_back(node);
   }
   if (node->nodeType->reported && !departure->skip) {
      if (--node->visibleCount == 0) {
         node->nodeHelper->Update(false, node);
         ScheduleReport(node);
      }
   }
   for (const Brask::Ref<EdgeSet> &set : node->edgeSets) {
      if (set->edgeType->IsSelectedBy(departure)) {
         set->Deactivate();
      }
   }
}

void Graph::ScheduleReport(Node *node) {
   if (!node->staticVisibility && !node->reportPending) {
      node->reportPending = true;
      AddToReady(node);
   }
   if (node->IsVisible() && !node->evaluatedThisPass) {
      return;
   }
   if (!node->reportedThisPass) {
      node->reportedThisPass = true;
      node->nodeHelper->Report();
   }
}

void Graph::ProcessChanged(Node *node) {
   AddToReady(node);
   node->nodeHelper->Update(node->IsVisible(), node);
   node->evaluatedThisPass = true;
   if ((node->staticVisibility || node->reportPending) && !node->reportedThisPass) {
      node->reportedThisPass = true;
      node->nodeHelper->Report();
   }
   node->inChangedQueue = false;
}

bool Graph::Step() {
   while (true) {
      while (!_reachQueue.empty()) {
         Arrival arrival = _reachQueue.front();
         _reachQueue.pop_front();
         Reach(arrival.node, arrival.edgeType, arrival.initial);
      }
      if (!_changedQueue.empty()) {
         Node *node = _changedQueue.front();
         _changedQueue.pop_front();
         ProcessChanged(node);
         return true;
      }
      if (_unreachQueue.empty()) {
         break;
      }
      Departure departure = _unreachQueue.front();
      _unreachQueue.pop_front();
      Unreach(departure.node, departure.edgeType);
   }
   EndOfPass();
   return false;
}

void Graph::EndOfPass() {
   std::deque<Node *> zero;
   zero.swap(_zeroReachQueue);
   for (Node *node : zero) {
      node->inZeroReachQueue = false;
      if (node->reachCount == 0) {
         for (const Brask::Ref<EdgeSet> &set : node->edgeSets) {
            set->RemoveAllEdges();
         }
      }
   }
   std::deque<Node *> ready;
   ready.swap(_readyQueue);
   for (Node *node : ready) {
      if (!node->reportedThisPass) {
         node->nodeHelper->Report();
      }
      node->evaluatedThisPass = false;
      node->reportPending = false;
      node->reportedThisPass = false;
      node->inReadyQueue = false;
      Brask::Ref<MoRef> key(node->object);
      for (const Brask::Ref<EdgeSet> &set : node->edgeSets) {
         if (!(node->root && set->edgeType->roots.count(key) != 0)) {
            set->initial = false;
         }
      }
   }
   std::deque<Node *> orphans;
   orphans.swap(_orphanQueue);
   for (Node *node : orphans) {
      node->inOrphanQueue = false;
      if (node->incoming != nullptr || (node->root && !node->deleted)) {
         continue;
      }
      node->nodeHelper->Removed();
      // Targets that lose their last edge with it leave in a later pass.
      for (const Brask::Ref<EdgeSet> &set : node->edgeSets) {
         set->RemoveAllEdges();
      }
      _nodes.erase(node->object->GetId());
   }
}

}  // namespace PropertyProviderGraph
}  // namespace Pektra
