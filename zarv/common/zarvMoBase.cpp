#include "zarv/common/zarvMoBase.h"

#include <atomic>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/service.h"

namespace {

std::atomic<bool> gSoapLayerStarted{false};
// Plain process-wide values: two first callers at once both read and store the same value.
bool gPropCacheEnabled = true;
std::atomic<bool> gPropCacheFirstUse{true};

}  // namespace

bool ZarvMoBase::IsPropCacheEnabled() {
   if (!gPropCacheFirstUse.load()) {
      return gPropCacheEnabled;
   }
   bool enabled = gPropCacheEnabled;
   if (Brask::Service::IsAppInitialized()) {
      Brask::Service::Config *config = Brask::Service::GetApp()->GetConfig();
      Brask::Ref<Brask::Service::Config::View> root;
      if (config != nullptr && config->GetRootView(root) && root) {
         root->GetBool("zarvd/enablePropCache", enabled);
      }
   }
   gPropCacheEnabled = enabled;
   gPropCacheFirstUse.store(false);
   return enabled;
}

void ZarvMoBase::SetSoapLayerStarted(bool started) { gSoapLayerStarted.store(started); }

bool ZarvMoBase::IsSoapLayerStarted() { return gSoapLayerStarted.load(); }

void ZarvMoBase::RecordOp(int32_t op, const Pektra::KeyedPropertyPath &path) {
   if (!IsSoapLayerStarted()) {
      return;
   }
   Pektra::PropertyProviderMixin::RecordOp(op, path);
}

void ZarvMoBase::OnWriteUnlock() {
   if (IsSoapLayerStarted()) {
      CommitPendingChanges();
   }
}

std::string ZarvMoBase::ToString() const { return const_cast<ZarvMoBase *>(this)->_GetMoRef()->ToString(); }

ZarvMoBase::~ZarvMoBase() = default;
