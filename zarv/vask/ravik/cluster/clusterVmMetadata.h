#pragma once

// What the VM metadata's consumers share: the quick dictionary that resolves the management
// server's host and VM numbers, and the per-datastore protect list that the cluster manager hands
// to the datastore holding the VMs.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Pektra {
template <class T>
class DataArray;
}
namespace Vask {
class DictionaryEntry;
class HostVmDictionary;
class VmCompatMatrix;
class VmProtectionList;
}  // namespace Vask

namespace VmMetadataUtils {

// Built fresh for each use from one dictionary; later entries with the same number or path win.
class QuickDictionary : public Brask::ObjectImpl {
public:
   // dictionary may be null (no hosts, no VMs).
   explicit QuickDictionary(Vask::HostVmDictionary *dictionary);
   ~QuickDictionary() override;

   // The path of a VM number; a number the dictionary lacks is added with an empty path.
   const std::string &VmPath(int32_t index) { return vmNames[index]; }

   std::unordered_map<int32_t, std::string> hostNames;
   std::unordered_map<int32_t, std::string> vmNames;
   std::unordered_map<std::string, int32_t> vmIndices;
};

}  // namespace VmMetadataUtils

namespace Vask {
namespace Cluster {

// One datastore's change of protection, keyed by the VMs' configuration-file paths: true protects,
// false unprotects. A full update describes the datastore's whole protected set.
class DovcProtectList : public Brask::ObjectImpl {
public:
   DovcProtectList(int64_t version_, bool fullUpdate_) : version(version_), fullUpdate(fullUpdate_ ? 1 : 0) {}
   ~DovcProtectList() override;

   int64_t version;
   uint8_t fullUpdate;
   std::unordered_map<std::string, bool> vms;
};

// What an object of the cluster manager's datastore map offers to take a protect list; the cluster
// datastore implements it.
class DovcProtectListReceiver : public virtual Brask::Object {
public:
   virtual void NewDovcProtectList(DovcProtectList *list) = 0;
};

}  // namespace Cluster
}  // namespace Vask
