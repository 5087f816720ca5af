/*
 * Writes a graph node as a tab-separated text record and reads it back; the count ahead of the
 * positions tells the reader how many follow.
 */
#include "zarv/lodun/algo/kaspGraph.h"

#include "zarv/lodun/algo/kaspDump.h"

void GraphNode::DumpNode(FILE *file) const {
   fprintf(file, "GraphNode\t%d\t%zu\nGraphNode::_prereqPos\t", _position, _prereqPos.size());
   for (int32_t p : _prereqPos) {
      fprintf(file, "%d\t", p);
   }
   fprintf(file, "\n");
}

bool GraphNode::ReadNode(FILE *file) {
   int32_t position;
   size_t count;
   if (!KaspDump::Scan(file, "GraphNode\t%d\t", &position) || !KaspDump::ScanCount(file, "%d\n", count) ||
       !KaspDump::Scan(file, "GraphNode::_prereqPos\t")) {
      return false;
   }
   std::set<int32_t> positions;
   for (size_t i = 0; i < count; ++i) {
      int32_t p;
      if (!KaspDump::Scan(file, "%d\t", &p)) {
         return false;
      }
      positions.insert(p);
   }
   // Members change only once the whole record has matched, so a failed read leaves the node as it
   // was.
   _position = position;
   _prereqPos.insert(positions.begin(), positions.end());
   return true;
}
