#include "zarv/common/zarvMoBase.h"

#include <atomic>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/service.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvPektra.h"

namespace {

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

void ZarvMoBase::ResetPropCacheForTest() {
   gPropCacheEnabled = true;
   gPropCacheFirstUse.store(true);
}

void ZarvMoBase::RecordOp(int32_t op, const Pektra::KeyedPropertyPath &path) {
   if (!ZarvPektra::IsWebServiceStarted()) {
      return;
   }
   static const char *const kOperations[] = {"RecordAdd", "RecordRemove", "RecordAssign"};
   if (op < 0 || op > 2) {
      PEKTRA_NOT_REACHED();
   }
   Pektra::PropertyProviderMixin::RecordOp(op, path);
   Brask::PerfCounter::LwStatsBuilder *stats = ZarvProfiler::GetStatsBuilder();
   stats->PushScope();
   stats->PushName(std::string("InventoryStats") + "/PropertyStats/" + kOperations[op]);
   stats->PushKeyValue("Class", GetManagedType()->GetQualifiedName());
   stats->PushKeyValue("PropertyPath", StatsPath(path.GetPath()));
   stats->AddCounter("Count", 1);
   stats->PopName();
   stats->PopName();
   stats->AddCounter("Count", 1);
   stats->PopName();
   stats->PopScope();
}

std::string ZarvMoBase::StatsPath(const std::string &path) {
   std::string counted = path;
   size_t open = counted.find('[');
   while (open != std::string::npos) {
      size_t close = counted.find(']', open + 1);
      if (close == std::string::npos) {
         break;
      }
      counted.erase(open + 1, close - open - 1);
      open = counted.find('[', open + 1);
   }
   return counted;
}

void ZarvMoBase::OnWriteUnlock() {
   if (ZarvPektra::IsWebServiceStarted()) {
      CommitPendingChanges();
   }
}

std::string ZarvMoBase::ToString() const { return const_cast<ZarvMoBase *>(this)->_GetMoRef()->ToString(); }

ZarvMoBase::~ZarvMoBase() = default;
