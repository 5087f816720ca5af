#include "tamsk/lib/brask/main/service.h"

namespace Brask {
namespace Service {

App *GetApp() { return nullptr; }

bool IsAppInitialized() { return GetApp() != nullptr; }

}  // namespace Service
}  // namespace Brask
