#pragma once

// The host agent's VM metadata of one datastore, kept in memory by vmId, with the failures a test
// scripts: a fault answered for a VM instead of its operation (NotFound, Timedout or another fault,
// told apart by their exact types), calls that raise, answers left out or given another vmId, and
// extra entries that only the reads return. Every call is recorded.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"

namespace HalMocks {

class FakeVmMetadataManager : public HalVmMetadataManager {
public:
   enum Fault { kNone, kNotFound, kTimedout, kOther };
   using MetadataManager = Tamsk::Vm::MetadataManager;

   FakeVmMetadataManager() : HalVmMetadataManager(MakeOwner().GetPtr()) {}

   // One operation as it reached the fake.
   struct Op {
      std::string operation;
      std::string vmId;
      std::optional<std::string> text;
   };

   void UpdateMetadata(Inputs *metadata, Brask::Ref<Results> &out) override {
      std::lock_guard<std::mutex> hold(_lock);
      std::vector<Op> batch;
      for (uint32_t i = 0; metadata != nullptr && i < metadata->GetLength(); ++i) {
         const MetadataManager::VmMetadataInput *input = metadata->Get(i);
         const MetadataManager::VmMetadata *entry = input->vmMetadata.GetPtr();
         Op op{input->operation, entry ? entry->vmId : std::string(), std::nullopt};
         if (entry && entry->metadata.isSet) {
            op.text = entry->metadata.value;
         }
         batch.push_back(op);
      }
      _batches.push_back(batch);
      if (Take(_updateThrows)) {
         Throw();
      }
      out = Brask::Ref<Results>(new Results());
      for (const Op &op : batch) {
         if (_unanswered.count(op.vmId) != 0) {
            continue;
         }
         Fault fault = FaultOf(_updateFaults, op.vmId);
         if (fault == kNone) {
            if (op.operation == "Remove") {
               if (_entries.erase(op.vmId) == 0) {
                  fault = kNotFound;
               }
            } else {
               _entries[op.vmId] = op.text;
            }
         }
         out->Append(MakeResult(AnswerId(op.vmId), op.text, fault).GetPtr());
      }
   }

   void RetrieveAllMetadata(Pektra::MoRef *datastore, Brask::Ref<Results> &out) override {
      std::lock_guard<std::mutex> hold(_lock);
      _retrieved.push_back(datastore != nullptr ? datastore->GetId() : std::string());
      if (Take(_retrieveThrows)) {
         Throw();
      }
      out = Brask::Ref<Results>(new Results());
      for (const auto &[vmId, text] : _entries) {
         const Fault fault = FaultOf(_readFaults, vmId);
         out->Append(MakeResult(vmId, fault == kNone ? text : std::nullopt, fault).GetPtr());
      }
      for (const auto &[vmId, text] : _extraReads) {
         out->Append(MakeResult(vmId, text, kNone).GetPtr());
      }
   }

   // --- Test controls ---
   void Put(const std::string &vmId, const std::optional<std::string> &text) {
      std::lock_guard<std::mutex> hold(_lock);
      _entries[vmId] = text;
   }
   std::map<std::string, std::optional<std::string>> Entries() {
      std::lock_guard<std::mutex> hold(_lock);
      return _entries;
   }
   // The fault answered for the VM's updates (kNone: the operation is done again), and for its
   // entry in reads.
   void SetUpdateFault(const std::string &vmId, Fault fault) {
      std::lock_guard<std::mutex> hold(_lock);
      _updateFaults[vmId] = fault;
   }
   void SetReadFault(const std::string &vmId, Fault fault) {
      std::lock_guard<std::mutex> hold(_lock);
      _readFaults[vmId] = fault;
   }
   // The next count calls raise a host-communication fault (count < 0: every call).
   void SetUpdateThrows(int count) {
      std::lock_guard<std::mutex> hold(_lock);
      _updateThrows = count;
   }
   void SetRetrieveThrows(int count) {
      std::lock_guard<std::mutex> hold(_lock);
      _retrieveThrows = count;
   }
   // Updates of the VM get no answer at all, or an answer under another vmId.
   void SetUnanswered(const std::string &vmId) {
      std::lock_guard<std::mutex> hold(_lock);
      _unanswered.insert(vmId);
   }
   void SetAnswerId(const std::string &vmId, const std::string &answerId) {
      std::lock_guard<std::mutex> hold(_lock);
      _answerIds[vmId] = answerId;
   }
   // An entry only reads return, after the kept ones (for ids that are no datastore path).
   void AddExtraRead(const std::string &vmId, const std::optional<std::string> &text) {
      std::lock_guard<std::mutex> hold(_lock);
      _extraReads.emplace_back(vmId, text);
   }
   std::vector<std::vector<Op>> Batches() {
      std::lock_guard<std::mutex> hold(_lock);
      return _batches;
   }
   // The datastore ids of every read, in order.
   std::vector<std::string> Reads() {
      std::lock_guard<std::mutex> hold(_lock);
      return _retrieved;
   }

   static Brask::Ref<Pektra::MethodFault> MakeFault(Fault fault) {
      switch (fault) {
      case kNotFound:
         return Brask::Ref<Pektra::MethodFault>(new Tamsk::Fault::NotFound());
      case kTimedout:
         return Brask::Ref<Pektra::MethodFault>(new Tamsk::Fault::Timedout());
      case kOther:
         return Brask::Ref<Pektra::MethodFault>(new Tamsk::Fault::InvalidState());
      case kNone:
         break;
      }
      return Brask::Ref<Pektra::MethodFault>();
   }

private:
   static Brask::Ref<Owner> MakeOwner() {
      Brask::Ref<Owner> owner(new Owner());
      owner->name = kOwnerName;
      return owner;
   }
   static bool Take(int &count) {
      if (count == 0) {
         return false;
      }
      if (count > 0) {
         --count;
      }
      return true;
   }
   [[noreturn]] static void Throw() {
      Brask::Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
      fault->ThrowFault();
   }
   static Fault FaultOf(const std::map<std::string, Fault> &faults, const std::string &vmId) {
      auto found = faults.find(vmId);
      return found == faults.end() ? kNone : found->second;
   }
   std::string AnswerId(const std::string &vmId) const {
      auto found = _answerIds.find(vmId);
      return found == _answerIds.end() ? vmId : found->second;
   }
   static Brask::Ref<MetadataManager::VmMetadataResult> MakeResult(const std::string &vmId,
                                                                   const std::optional<std::string> &text,
                                                                   Fault fault) {
      Brask::Ref<MetadataManager::VmMetadataResult> result(new MetadataManager::VmMetadataResult());
      result->vmMetadata = Brask::Ref<MetadataManager::VmMetadata>(new MetadataManager::VmMetadata());
      result->vmMetadata->vmId = vmId;
      if (text) {
         result->vmMetadata->metadata = *text;
      }
      result->error = MakeFault(fault);
      return result;
   }

   std::mutex _lock;
   std::map<std::string, std::optional<std::string>> _entries;
   std::map<std::string, Fault> _updateFaults;
   std::map<std::string, Fault> _readFaults;
   std::set<std::string> _unanswered;
   std::map<std::string, std::string> _answerIds;
   std::vector<std::pair<std::string, std::optional<std::string>>> _extraReads;
   std::vector<std::vector<Op>> _batches;
   std::vector<std::string> _retrieved;
   int _updateThrows = 0;
   int _retrieveThrows = 0;
};

}  // namespace HalMocks
