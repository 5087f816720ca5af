// Uplinks of opaque networks.

#include "zarv/vask/ravik/inventory/hal/opaqueNetworkUplinks.h"

#include <algorithm>
#include <vector>

#include "tamsk/lib/pektra/link.h"

namespace {

using Tamsk::Host::OpaqueNetworkInfo;
using Tamsk::Host::OpaqueSwitch;
using Tamsk::Host::PhysicalNic;

const OpaqueNetworkInfo *FindNetwork(const Tamsk::Host::NetworkInfo &info, const OpaqueNetworkInfo &network) {
   if (!info.opaqueNetwork) {
      return nullptr;
   }
   for (uint32_t i = 0; i < info.opaqueNetwork->GetLength(); ++i) {
      const OpaqueNetworkInfo *candidate = info.opaqueNetwork->Get(i);
      if (candidate != nullptr && candidate->opaqueNetworkId == network.opaqueNetworkId &&
          candidate->opaqueNetworkType == network.opaqueNetworkType) {
         return candidate;
      }
   }
   return nullptr;
}

bool ServesZones(const OpaqueSwitch &opaqueSwitch, const std::vector<std::string> &zones) {
   if (!opaqueSwitch.pnicZone || opaqueSwitch.pnicZone->GetLength() < zones.size()) {
      return false;
   }
   return std::all_of(zones.begin(), zones.end(), [&](const std::string &zone) {
      for (uint32_t i = 0; i < opaqueSwitch.pnicZone->GetLength(); ++i) {
         const OpaqueSwitch::PhysicalNicZone *candidate = opaqueSwitch.pnicZone->Get(i);
         if (candidate != nullptr && candidate->key == zone) {
            return true;
         }
      }
      return false;
   });
}

const OpaqueSwitch *FindSwitch(const Tamsk::Host::NetworkInfo &info, const std::vector<std::string> &zones) {
   if (!info.opaqueSwitch) {
      return nullptr;
   }
   for (uint32_t i = 0; i < info.opaqueSwitch->GetLength(); ++i) {
      const OpaqueSwitch *candidate = info.opaqueSwitch->Get(i);
      if (candidate != nullptr && ServesZones(*candidate, zones)) {
         return candidate;
      }
   }
   return nullptr;
}

}  // namespace

void FindOpaqueNetworkUplinks(const Tamsk::Host::NetworkInfo *info, const OpaqueNetworkInfo *network,
                              Brask::Ref<Pektra::DataArray<PhysicalNic>> &out) {
   const OpaqueNetworkInfo *found = FindNetwork(*info, *network);
   if (found == nullptr || !found->pnicZone || found->pnicZone->GetLength() == 0) {
      return;
   }
   const OpaqueSwitch *uplinkSwitch = FindSwitch(*info, found->pnicZone->GetValues());
   if (uplinkSwitch == nullptr || !uplinkSwitch->pnic || uplinkSwitch->pnic->GetLength() == 0) {
      return;
   }
   if (!out) {
      out = new Pektra::DataArray<PhysicalNic>();
   } else {
      out->Clear();
   }
   Pektra::PanicLinkErrorHandler handler;
   Brask::Ref<Pektra::LinkResolver> resolver;
   Pektra::CreateLinkResolver(const_cast<Tamsk::Host::NetworkInfo *>(info), &handler, resolver);
   std::vector<Pektra::DataObject *> resolved;
   resolver->ResolveArray(uplinkSwitch->pnic.GetPtr(), resolved);
   for (size_t i = 0; i < resolved.size(); ++i) {
      auto *nic = dynamic_cast<PhysicalNic *>(resolved[i]);
      if (nic == nullptr && resolved[i] != nullptr) {
         resolver->ReportTypeMismatch(Pektra::GetType<PhysicalNic>(), resolved[i], static_cast<int32_t>(i));
      }
      out->Append(nic);
   }
}
