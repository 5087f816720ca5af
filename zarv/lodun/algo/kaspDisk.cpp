/*
 * Writes virtual disks and their backing chains as tab-separated text and reads them back. Each
 * Read consumes exactly what the matching Dump wrote, in the same order, so a field added to one
 * must be added at the same place in the other. Free text comes last on its line and is read to
 * the line's end, while sets and chains are preceded by their count. A Read that returns false can
 * leave the object partly filled.
 */
#include "zarv/lodun/algo/kaspDisk.h"

#include "zarv/lodun/algo/kaspDump.h"

using KaspDump::Scan;

namespace {

void DumpDiskSet(const KaspIdSet &set, FILE *file, const char *label) {
   fprintf(file, "%s\t%zu\n", label, set.size());
   KaspIdSet::DumpIds(set, file, "\t%lu");
}

// The count on the label line tells ReadIds how many ids to take, so it must be scanned first.
bool ReadDiskSet(KaspIdSet &set, FILE *file, const char *label) {
   size_t n;
   return KaspDump::ScanCount(file, (std::string(label) + "\t%d\n").c_str(), n) &&
          KaspIdSet::ReadIds(set, file, n, "\t%lu");
}

// The label, one tab, then the rest of the line (an empty field stays on its own line).
bool ReadLabelledLine(FILE *file, const char *label, std::string &out) {
   return Scan(file, label) && (KaspDump::SkipBlanks(file), KaspDump::ReadLine(file, out));
}

}  // namespace

// The link to the next backing is not written here; KaspDisk::Dump walks the chain and the order
// of the records stands for the links.
void KaspDiskBacking::Dump(FILE *file) const {
   fprintf(file, "KaspDiskBacking\t%d\t%s\n", _backingValue, KaspDump::StringOrEmpty(_backingName));
   fprintf(file, "%s\n", KaspDump::StringOrEmpty(_backingText));
}

bool KaspDiskBacking::Read(FILE *file) {
   if (!Scan(file, "KaspDiskBacking\t%d", &_backingValue)) {
      return false;
   }
   KaspDump::SkipBlanks(file);
   return KaspDump::ReadLine(file, _backingName) && KaspDump::ReadLine(file, _backingText);
}

void KaspDisk::Dump(FILE *file) const {
   fprintf(file, "KaspDisk\t%d\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%lu\t%u\t%d\t%d\t%d\t%d\t%s\n", _diskValue1,
           static_cast<unsigned long>(_diskSize2), static_cast<unsigned long>(_diskSize3),
           static_cast<unsigned long>(_diskSize4), static_cast<unsigned long>(_diskSize5), _diskValue6, _diskValue7,
           _diskValue8, static_cast<unsigned long>(_diskSize9), _diskFlag10 ? 1u : 0u, _diskValue11, _diskValue12,
           _diskValue13, _diskValue14, KaspDump::StringOrEmpty(_diskText));
   DumpDiskSet(_affineDisks, file, "KaspDisk::_affineDisks");
   DumpDiskSet(_incompatibleDisks, file, "KaspDisk::_incompatibleDisks");
   fprintf(file, "KaspDisk::_requiredFeatures\t%u\n", _requiredFeatures);
   fprintf(file, "KaspDisk::_moveOption\t%d\n", _moveOption);
   // The length is counted in a separate pass because the reader needs it before the first backing
   // record.
   int length = 0;
   for (const KaspDiskBacking *b = _backing.GetPtr(); b; b = b->_next.GetPtr()) {
      ++length;
   }
   fprintf(file, "KaspDisk::_backing\t%d\n", length);
   for (const KaspDiskBacking *b = _backing.GetPtr(); b; b = b->_next.GetPtr()) {
      b->Dump(file);
   }
   fprintf(file, "KaspDisk::_isProfileChange\t%d\n", _isProfileChange ? 1 : 0);
   fprintf(file, "KaspDisk::_sivtraDiskId\t%s\n", KaspDump::StringOrEmpty(_sivtraDiskId));
   fprintf(file, "KaspDisk::_profileId\t%s\n", KaspDump::StringOrEmpty(_profileId));
}

bool KaspDisk::Read(FILE *file) {
   int32_t flag10, profileChange;
   // The trailing text is left out of the format, since %s would stop at the first blank; ReadLine
   // takes it below. The flag goes through an integer because scanf cannot store into a bool.
   if (!Scan(file, "KaspDisk\t%d\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%lu\t%d\t%d\t%d\t%d\t%d", &_diskValue1, &_diskSize2,
             &_diskSize3, &_diskSize4, &_diskSize5, &_diskValue6, &_diskValue7, &_diskValue8, &_diskSize9, &flag10,
             &_diskValue11, &_diskValue12, &_diskValue13, &_diskValue14)) {
      return false;
   }
   _diskFlag10 = flag10 == 1;
   KaspDump::SkipBlanks(file);
   if (!KaspDump::ReadLine(file, _diskText) || !ReadDiskSet(_affineDisks, file, "KaspDisk::_affineDisks") ||
       !ReadDiskSet(_incompatibleDisks, file, "KaspDisk::_incompatibleDisks") ||
       !Scan(file, "KaspDisk::_requiredFeatures\t%u\n", &_requiredFeatures) ||
       !Scan(file, "KaspDisk::_moveOption\t%d\n", &_moveOption)) {
      return false;
   }
   size_t n;
   if (!KaspDump::ScanCount(file, "KaspDisk::_backing\t%d\n", n)) {
      return false;
   }
   // Each new backing goes to the head; reversing afterwards restores the written order.
   Brask::Ref<KaspDiskBacking> head;
   for (size_t i = 0; i < n; ++i) {
      auto backing = Brask::MakeRef<KaspDiskBacking>();
      if (!backing->Read(file)) {
         return false;
      }
      backing->_next = head;
      head = backing;
   }
   Brask::Ref<KaspDiskBacking> reversed;
   // Backings written as A, B, C are linked as C, B, A at this point; each pass moves one head
   // over, giving A, B, C again.
   while (head) {
      Brask::Ref<KaspDiskBacking> next = head->_next;
      head->_next = reversed;
      reversed = head;
      head = next;
   }
   // The chain is replaced only after every backing was read, so a failure above keeps the old
   // one.
   _backing = reversed;
   if (!Scan(file, "KaspDisk::_isProfileChange\t%d\n", &profileChange)) {
      return false;
   }
   _isProfileChange = profileChange == 1;
   return ReadLabelledLine(file, "KaspDisk::_sivtraDiskId", _sivtraDiskId) &&
          ReadLabelledLine(file, "KaspDisk::_profileId", _profileId);
}
