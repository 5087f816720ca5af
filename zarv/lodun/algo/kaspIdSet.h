#pragma once

// An ascending set of model ids with its dump records.

#include <cstdint>
#include <cstdio>
#include <set>

class KaspIdSet : public std::set<uint64_t> {
public:
   using std::set<uint64_t>::set;

   // Every id of b is in a (true for an empty b).
   static bool Includes(const KaspIdSet &a, const KaspIdSet &b);
   static bool Intersects(const KaspIdSet &a, const KaspIdSet &b);
   // Each adds to what out holds.
   static void IntersectionInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b);
   static void IntersectionInto2(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b) {
      IntersectionInto(out, a, b);
   }
   static void IntersectInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b) { IntersectionInto(out, a, b); }
   static void DifferenceInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b);
   static void UnionInto(KaspIdSet &out, const KaspIdSet &a, const KaspIdSet &b);
   // The first id of the first ascending range that is also in the second, else last1.
   static const_iterator FirstCommon(const_iterator first1, const_iterator last1, const_iterator first2,
                                     const_iterator last2);

   // "%zu\t", "%lu\t" per id, "\n".
   static void Dump(const KaspIdSet &set, FILE *file);
   // "%s\t" with the name, then Dump.
   static void DumpNamed(const KaspIdSet &set, FILE *file, const char *name);
   // Adds the ids read to what the set holds; false when the record does not match.
   static bool Read(KaspIdSet &set, FILE *file);
   static bool ReadNamed(KaspIdSet &set, FILE *file, const char *name);

   // Every id in ascending order with idFormat ("%lu\t" or "\t%lu").
   static void DumpIds(const KaspIdSet &set, FILE *file, const char *idFormat);
   // n ids read with idFormat, added to the set.
   static bool ReadIds(KaspIdSet &set, FILE *file, size_t n, const char *idFormat);
};
