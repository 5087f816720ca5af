// Fills the process's descriptor table while it lives: the soft open-file limit is lowered to just
// above the descriptors in use and every free slot below it is taken, so the next open, socket,
// pipe or accept fails with EMFILE. Descriptors above the limit stay usable.
#pragma once

#include <sys/resource.h>

#include <vector>

class FullDescriptorTable {
public:
   FullDescriptorTable();
   ~FullDescriptorTable();
   FullDescriptorTable(const FullDescriptorTable &) = delete;
   FullDescriptorTable &operator=(const FullDescriptorTable &) = delete;

   // False when the table could not be filled (the test should not go on).
   bool IsFull() const { return _full; }

private:
   rlimit _before{};
   std::vector<int> _held;
   bool _full = false;
};
