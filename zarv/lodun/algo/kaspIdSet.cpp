/*
 * Does set arithmetic on ids in single forward passes and stores sets as tab-separated text. The
 * passes rely on std::set keeping both inputs in ascending order. Writing and reading share one
 * layout, a count, the ids and a newline, so a change to one side needs the same change to the
 * other.
 */
#include "zarv/lodun/algo/kaspIdSet.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "zarv/lodun/algo/kaspDump.h"

bool KaspIdSet::Includes(const KaspIdSet &a, const KaspIdSet &b) {
   return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

// Advances whichever side holds the smaller id. For 1, 4, 9 and 2, 4 it passes 1 and 2, then stops
// at 4.
KaspIdSet::const_iterator KaspIdSet::FirstCommon(const_iterator first1, const_iterator last1, const_iterator first2,
                                                 const_iterator last2) {
   while (first1 != last1 && first2 != last2) {
      if (*first1 < *first2) {
         ++first1;
      } else if (*first2 < *first1) {
         ++first2;
      } else {
         return first1;
      }
   }
   return last1;
}

bool KaspIdSet::Intersects(const KaspIdSet &a, const KaspIdSet &b) {
   return FirstCommon(a.begin(), a.end(), b.begin(), b.end()) != a.end();
}

void KaspIdSet::IntersectionInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b) {
   std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
}

void KaspIdSet::DifferenceInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b) {
   std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
}

void KaspIdSet::UnionInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b) {
   out.insert(a.begin(), a.end());
   out.insert(b.begin(), b.end());
}

void KaspIdSet::DumpIds(const KaspIdSet &set, FILE *file, const char *idFormat) {
   for (uint64_t id : set) {
      fprintf(file, idFormat, static_cast<unsigned long>(id));
   }
}

// On failure the ids read so far stay in the set.
bool KaspIdSet::ReadIds(KaspIdSet &set, FILE *file, size_t n, const char *idFormat) {
   for (size_t i = 0; i < n; ++i) {
      uint64_t id;
      if (!KaspDump::Scan(file, idFormat, &id)) {
         return false;
      }
      set.insert(id);
   }
   return true;
}

// The ids 3 and 8 give the count 2, then 3 and 8, each followed by a tab. The count comes first
// because Read needs it to know how many ids follow.
void KaspIdSet::Dump(const KaspIdSet &set, FILE *file) {
   fprintf(file, "%zu\t", set.size());
   DumpIds(set, file, "%lu\t");
   fprintf(file, "\n");
}

void KaspIdSet::DumpNamed(const KaspIdSet &set, FILE *file, const char *name) {
   fprintf(file, "%s\t", name);
   Dump(set, file);
}

bool KaspIdSet::Read(KaspIdSet &set, FILE *file) {
   size_t n;
   return KaspDump::ScanCount(file, "%zu\t", n) && ReadIds(set, file, n, "%lu\t") && KaspDump::Scan(file, "\n");
}

bool KaspIdSet::ReadNamed(KaspIdSet &set, FILE *file, const char *name) {
   return KaspDump::Scan(file, (std::string(name) + "\t").c_str()) && Read(set, file);
}
