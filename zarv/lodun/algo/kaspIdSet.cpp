#include "zarv/lodun/algo/kaspIdSet.h"

#include <string>

#include "zarv/lodun/algo/kaspDump.h"

void KaspIdSet::DumpIds(const KaspIdSet &set, FILE *file, const char *idFormat) {
   for (uint64_t id : set) {
      fprintf(file, idFormat, static_cast<unsigned long>(id));
   }
}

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
