#pragma once

// An ascending set of model ids with its dump records.

#include <cstdint>
#include <cstdio>
#include <set>

class KaspIdSet : public std::set<uint64_t> {
public:
   using std::set<uint64_t>::set;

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
