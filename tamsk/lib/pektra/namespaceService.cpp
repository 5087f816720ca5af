/*
 * Finds the versions two peers share in one package and turns them into a single composite
 * version. The served method filters the offered ids, moves feature versions to the front, keeps
 * the best released one and answers with a composite id plus the chosen entries. The free function
 * is the caller's half: it offers its own candidates through a stub adapter, resolves each
 * answered id in the local version map and fetches or creates the composite there. Member order
 * matters on both sides, because the first member supplies the composite's wire namespace.
 */
#include "tamsk/lib/pektra/namespaceService.h"

#include <algorithm>
#include <map>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/narrowToType.h"

namespace Pektra {

namespace {

using WireId = Infra::PektlNs::WireId;
using WireIdArray = DataArray<WireId>;
using SelectedVersions = Infra::PektlNs::SelectedVersions;

// The service is created under this id and the client builds its reference from it, so the two
// must stay the same.
const char kNamespaceServiceId[] = "infra-pektl-ns";
// The negotiation call needs a version before any has been agreed, so the client always connects
// with this one.
const char kNegotiationVersion[] = "pektl.infra.version.version1";

// The rank of a released version: the newest of the served range ranks highest; outside the
// range it is 0. The map stores versions oldest first, so the range may run either way.
uint32_t Rank(const PackageEntry &package, const Version *version) {
   uint32_t low = std::min(package.currentIndex, package.oldestIndex);
   uint32_t high = std::max(package.currentIndex, package.oldestIndex);
   // A range that reaches past the stored versions ranks everything 0, which also keeps the loop
   // inside the arrays.
   if (high >= package.versionCount) {
      return 0;
   }
   for (uint32_t i = low; i <= high; ++i) {
      // A version is looked up among those of its own visibility, so the internal and public twins
      // at one index get the same rank.
      const Version *stored = version->IsNotPublic() ? static_cast<const Version *>(package.internalVersions[i])
                                                     : static_cast<const Version *>(package.publicVersions[i]);
      if (stored == version) {
         // Distance from the oldest plus one. With oldest 1 and current 3, index 3 ranks 3 and
         // index 1 ranks 1; with oldest 3 and current 1, index 1 ranks 3. Subtracting the smaller
         // from the larger keeps the unsigned result from wrapping.
         return (i > package.oldestIndex ? i - package.oldestIndex : package.oldestIndex - i) + 1;
      }
   }
   return 0;
}

}  // namespace

namespace Infra {

PektlNsImpl::PektlNsImpl() : ManagedObjectImpl(kNamespaceServiceId) {}

PektlNsImpl::~PektlNsImpl() = default;

void PektlNsImpl::SelectCommonVersions(WireIdArray *versionList, Brask::Ref<SelectedVersions> &result) {
   // Created before any check, so every early return still hands back an answer object, with both
   // fields absent.
   result = new SelectedVersions();
   VersionMap *map = GetVersionMap();
   std::vector<const Version *> accepted;
   std::vector<WireId *> ids;  // at the positions of accepted
   // 255 means that no package has been seen yet. It cannot clash with a real one, since versions
   // with that index are skipped below.
   uint8_t packageIndex = 255;
   for (uint32_t i = 0; versionList && i < versionList->GetLength(); ++i) {
      auto *id = static_cast<WireId *>(versionList->GetAt(i));
      const Version *v = id ? FindVersion(id->nsId, id->verId) : nullptr;
      if (!v || (v->GetKind() != kVersionReleased && v->GetKind() != kVersionFeature) || v->GetPackageIndex() == 255) {
         continue;
      }
      if (packageIndex == 255) {
         packageIndex = v->GetPackageIndex();
      } else if (v->GetPackageIndex() != packageIndex) {
         Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
         fault->invalidProperty = PropertyPath("Versions from different namespaces");
         fault->Throw();
      }
      // A version named twice counts once, at its first position.
      if (std::find(accepted.begin(), accepted.end(), v) == accepted.end()) {
         accepted.push_back(v);
         ids.push_back(id);
      }
   }
   if (accepted.empty()) {
      return;
   }
   const PackageEntry &package = *map->GetPackage(packageIndex);

   // Feature versions first, released versions from the meeting point on.
   std::vector<const Version *> chosen = accepted;
   // Partitions in place from both ends. For 1.0, fA1B2C, 2.0 the back steps over 2.0, then 1.0
   // and fA1B2C swap, giving fA1B2C, 1.0, 2.0 with the meeting point at 1. Swapping does not keep
   // the order of the request.
   size_t front = 0;
   size_t back = chosen.size();
   for (;;) {
      while (front < back && chosen[front]->GetKind() != kVersionReleased) {
         ++front;
      }
      while (back > front && chosen[back - 1]->GetKind() == kVersionReleased) {
         --back;
      }
      if (back <= front) {
         break;
      }
      std::swap(chosen[front], chosen[back - 1]);
      ++front;
      --back;
   }
   size_t meeting = front;
   // Only a released version of the served range can be named by an identifier, so one of rank
   // 0 is never chosen.
   const Version *released = nullptr;
   uint32_t best = 0;
   for (size_t i = meeting; i < chosen.size(); ++i) {
      uint32_t rank = Rank(package, chosen[i]);
      // Strictly greater, so of two twins with equal rank the one that the partition placed first
      // wins.
      if (rank > best) {
         best = rank;
         released = chosen[i];
      }
   }
   chosen.resize(meeting);
   if (released) {
      chosen.push_back(released);
   }
   // Without a composite key no id can be computed, so the answer stays empty even though versions
   // were chosen.
   if (chosen.empty() || !package.compositeKey) {
      return;
   }

   Brask::Ref<WireId> composite(new WireId());
   composite->nsId = chosen.front()->GetOwnWireNamespace();
   composite->verId = ComputeWireId(*package.compositeKey, chosen);
   Brask::Ref<WireIdArray> list(new WireIdArray());
   for (const Version *v : chosen) {
      // The partition moved the versions, so the position is looked up again in accepted, which
      // runs parallel to ids. Every chosen version came from there, so the search succeeds.
      size_t at = std::find(accepted.begin(), accepted.end(), v) - accepted.begin();
      list->Append(ids[at]);
   }
   result->compositeVersionWireId = composite;
   result->versionList = list;
}

std::string FormatWireId(const WireId *id) { return id ? id->nsId + "/" + id->verId : "nullWireId"; }

std::string FormatWireIdArray(const WireIdArray *ids) {
   if (!ids) {
      return "nullWireIdArray";
   }
   std::string text = "[";
   for (uint32_t i = 0; i < ids->GetLength(); ++i) {
      // A comma and a newline follow every entry, the last one included.
      text += FormatWireId(static_cast<const WireId *>(ids->GetAt(i))) + ",\n";
   }
   return text + "]";
}

std::string FormatSelectedVersions(const SelectedVersions *selected) {
   if (!selected) {
      return "nullSelectedVersions";
   }
   return FormatWireId(selected->compositeVersionWireId.GetPtr()) + "\n" +
          FormatWireIdArray(selected->versionList.GetPtr());
}

}  // namespace Infra

Brask::Ref<Infra::PektlNsImpl> VersionMap::CreateNamespaceService() {
   Brask::Ref<Infra::PektlNsImpl> service(new Infra::PektlNsImpl());
   // The map keeps its own reference, so the service outlives the one returned to the caller.
   _namespaceService = service;
   return service;
}

NegotiatedVersion SelectCommonVersions(uint8_t packageIndex, const NegotiationConnection &connection,
                                       Brask::Service::Logger *logger) {
   VersionMap *map = GetVersionMap();
   const PackageEntry &package = *map->GetPackage(packageIndex);
   std::vector<const Version *> offered;
   GetCompositeCandidates(package, offered);
   Brask::Ref<WireIdArray> request(new WireIdArray());
   for (const Version *v : offered) {
      Brask::Ref<WireId> id(new WireId());
      id->nsId = v->GetOwnWireNamespace();
      id->verId = v->GetVersionId();
      request->Append(id.GetPtr());
   }

   Brask::Ref<StubAdapter> adapter;
   connection(map->FindInternalByName(kNegotiationVersion), adapter);
   const auto *type = Brask::NarrowToType<const ManagedObjectType>(GetType<Infra::PektlNs>());
   Brask::Ref<MoRef> ref;
   // The peer's GUID makes this a reference to the remote service and not to a local object of the
   // same id.
   MoRef::GetWithServerGuid(ref, type, kNamespaceServiceId, adapter->GetServerGuid());
   ManagedMethod *method = type->FindMethod("selectCommonVersions");

   Brask::Service::LogIfEnabled(logger, Brask::Service::kLogVerbose, "+SelectCommonVersions(%1)",
                                Infra::FormatWireIdArray(request.GetPtr()));
   MethodArgs args;
   args.emplace_back(request.GetPtr());
   Brask::Ref<Any> returned;
   adapter->InvokeMethod(ref.GetPtr(), method, args, nullptr, returned);
   // The result may be null, which the log form and the check below both accept.
   Brask::Ref<SelectedVersions> answer(Brask::NarrowToType<SelectedVersions>(returned.GetPtr()));
   Brask::Service::LogIfEnabled(logger, Brask::Service::kLogVerbose, "-SelectCommonVersions=%1",
                                Infra::FormatSelectedVersions(answer.GetPtr()));

   if (!answer || !answer->compositeVersionWireId) {
      Brask::Service::Log(logger, Brask::Service::kLogWarning,
                          "SelectCommonVersions: remote did not return compositeWireId");
      return {nullptr, 2};
   }
   // A composite needs a first member for its wire namespace, so an empty list counts as none.
   if (!answer->versionList || answer->versionList->GetLength() == 0) {
      Brask::Service::Log(logger, Brask::Service::kLogWarning,
                          "SelectCommonVersions: remote did not return versionList");
      return {nullptr, 2};
   }
   std::vector<const Version *> members;
   // All entries are checked before the composite is requested, so a bad one throws without adding
   // anything to the map.
   for (uint32_t i = 0; i < answer->versionList->GetLength(); ++i) {
      const auto *id = static_cast<const WireId *>(answer->versionList->GetAt(i));
      // A null entry is reported like an unknown version, with both parts of the name empty.
      std::string ns = id ? id->nsId : std::string();
      std::string verId = id ? id->verId : std::string();
      const Version *v = id ? FindVersion(ns, verId) : nullptr;
      if (!v) {
         throw Brask::NotFoundException(Brask::FormatToString("Version not found %1/%2", ns, verId));
      }
      if (v->GetPackageIndex() != packageIndex) {
         throw Brask::InvalidArgumentException(
            Brask::FormatToString("Version %1/%2 is not from target namespace", ns, verId));
      }
      if (v->IsDisabled()) {
         throw Brask::InvalidArgumentException(Brask::FormatToString("Version %1/%2 is disabled", ns, verId));
      }
      members.push_back(v);
   }
   // The list was not empty and each entry was either added or threw, so a first member exists.
   // The namespace comes from that member, while the version id is the one the peer sent.
   Brask::Ref<Version> composite(map->GetOrCreateCompositeVersion(members.front()->GetOwnWireNamespace(),
                                                                  answer->compositeVersionWireId->verId, members));
   return {composite, 1};
}

}  // namespace Pektra
