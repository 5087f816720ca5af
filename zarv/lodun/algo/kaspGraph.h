#pragma once

// The node shared by actions, recommendations and VMs to place: its place in its list and the
// places of its prerequisites, which carry the prerequisite graph through a dump.

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

class GraphNode : public Brask::ObjectImpl {
public:
   GraphNode() = default;
   // A copy starts unnumbered: its place belongs to the list it goes into.
   GraphNode(const GraphNode &) : Brask::ObjectImpl() {}
   GraphNode &operator=(const GraphNode &) = delete;

   void DumpNode(FILE *file) const;
   // Adds the positions read to the position set; false when the record does not match.
   bool ReadNode(FILE *file);

   int32_t _position = -1;
   std::set<int32_t> _prereqPos;
};

// Prerequisite edges of nodes ordered by identity (actions and VMs to place): a node holds its
// prerequisites counted and its dependents as plain links, so a dependent keeps what it waits for alive.
template <class T>
struct KaspIdentityEdges {
   std::set<Brask::Ref<T>> prerequisites;
   std::set<T *> dependents;

   static void Add(T *node, T *prerequisite) {
      node->_edges.prerequisites.insert(Brask::Ref<T>(prerequisite));
      prerequisite->_edges.dependents.insert(node);
   }

   static void Remove(T *node, T *prerequisite) {
      Brask::Ref<T> keep(prerequisite);
      prerequisite->_edges.dependents.erase(node);
      node->_edges.prerequisites.erase(keep);
   }

   // Before a node goes: its prerequisites must not keep a link to it.
   void Detach(T *self) {
      for (const auto &p : prerequisites) {
         p->_edges.dependents.erase(self);
      }
   }
};

// Numbers the nodes of one list 0..n-1 and records each node's position in the position sets of
// its dependents within the list; positions of an earlier numbering are dropped first, so that a
// list changed since cannot carry stale edges into a dump.
template <class T, class List, class DependentsOf>
void KaspNumberList(const List &list, DependentsOf dependentsOf) {
   std::set<const GraphNode *> members;
   for (const auto &node : list) {
      node->_prereqPos.clear();
      members.insert(node.GetPtr());
   }
   int32_t position = 0;
   for (const auto &node : list) {
      node->_position = position;
      for (T *dependent : dependentsOf(*node)) {
         if (members.count(dependent)) {
            dependent->_prereqPos.insert(position);
         }
      }
      ++position;
   }
}

// After a list is read: every node gets as prerequisites the nodes at the positions of its
// position set. Positions outside the list, and a node's own position, give no edge.
template <class T, class AddEdge>
void KaspLinkByPositions(const std::vector<T *> &nodes, AddEdge addEdge) {
   for (size_t i = 0; i < nodes.size(); ++i) {
      for (int32_t p : nodes[i]->_prereqPos) {
         if (p >= 0 && static_cast<size_t>(p) < nodes.size() && static_cast<size_t>(p) != i) {
            addEdge(nodes[i], nodes[p]);
         }
      }
   }
}
