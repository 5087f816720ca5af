/*
 * Provides what policies share: an on/off state around overridable hooks, helpers that write dump
 * lines in one format, and the lookup of a VM's FT pair. The state changes only when a hook
 * reports success.
 */
#include "zarv/vask/ravik/policies/policy.h"

#include <sstream>

#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Policies {

namespace {
constexpr const char *kLine = "%1%2 = %3\n";
}

Brask::Service::Logger *PolicyLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Policy").Detach();
   return logger;
}

// Needed beside the other overloads: without it a string literal would convert to bool rather than
// std::string and be dumped as a flag.
void DumpField(const char *name, const char *value, Brask::Writer &writer, uint32_t indent) {
   Brask::Format(writer, kLine, std::string(indent, ' '), name, value);
}

void DumpField(const char *name, const std::string &value, Brask::Writer &writer, uint32_t indent) {
   Brask::Format(writer, kLine, std::string(indent, ' '), name, value);
}

void DumpField(const char *name, bool value, Brask::Writer &writer, uint32_t indent) {
   Brask::Format(writer, kLine, std::string(indent, ' '), name, value);
}

void DumpAddress(const char *name, const void *address, Brask::Writer &writer, uint32_t indent) {
   // Handled apart because the text a stream writes for a null pointer depends on the platform.
   if (address == nullptr) {
      DumpField(name, "NULL", writer, indent);
      return;
   }
   std::ostringstream text;
   text << address;
   DumpField(name, text.str(), writer, indent);
}

Policy::~Policy() = default;

void Policy::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   DumpField("Policy", "(object)", *request.writer, indent);
   DumpField("_state", _state == ENABLED ? "ENABLED" : "DISABLED", *request.writer, indent + 4);
}

// False means either that the policy was not disabled or that OnEnable failed. While OnEnable
// runs, _state is still DISABLED, and a failure leaves it so, which allows another try.
bool Policy::Enable() {
   if (_state != DISABLED) {
      return false;
   }
   bool done = OnEnable();
   if (done) {
      _state = ENABLED;
   }
   return done;
}

bool Policy::Disable() {
   if (_state != ENABLED) {
      return false;
   }
   bool done = OnDisable();
   if (done) {
      _state = DISABLED;
   }
   return done;
}

// Both outputs are emptied first, so the status tells what they hold: neither is set for kNotFtVm,
// ftVm alone when the pair is unknown or not in the inventory, and both for kFtPairFound.
FtPairStatus GetFtPair(const std::string &vmId, Brask::Ref<Inventory::Vm> &ftVm, Brask::Ref<Inventory::Vm> &pairVm) {
   ftVm = Brask::Ref<Inventory::Vm>();
   pairVm = Brask::Ref<Inventory::Vm>();
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   if (!inventory->GetFtVm(vmId, ftVm)) {
      ftVm = Brask::Ref<Inventory::Vm>();
      LogPolicy(Brask::Service::kLogTrivia, "VM ID %1 is not an FT VM", vmId);
      return kNotFtVm;
   }
   if (!ftVm->ftPairCfg.isSet || ftVm->ftPairCfg.value.empty()) {
      LogPolicy(Brask::Service::kLogError, "FT VM ID %1: does not have information about its FT pair", vmId);
      return kFtPairUnknown;
   }
   const std::string &pairId = ftVm->ftPairCfg.value;
   if (!inventory->GetVm(pairId, pairVm)) {
      pairVm = Brask::Ref<Inventory::Vm>();
      LogPolicy(Brask::Service::kLogError, "VM ID %1: FT pair %2 is not in inventory", vmId, pairId);
      return kFtPairNotInInventory;
   }
   return kFtPairFound;
}

}  // namespace Policies
}  // namespace Vask
