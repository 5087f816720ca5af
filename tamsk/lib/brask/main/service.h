#pragma once

// The process-wide application object, owner of the configuration the process runs with.
// TODO: the application object is not built yet: GetApp answers null and IsAppInitialized false,
// so every reader of the configuration falls back to its defaults.

#include "tamsk/lib/brask/main/config.h"

namespace Brask {
namespace Service {

class App : public virtual Object {
public:
   virtual Config *GetConfig() = 0;

protected:
   ~App() = default;
};

// Null before the application object exists.
App *GetApp();
// True once the application object exists and has finished its initialisation.
bool IsAppInitialized();

}  // namespace Service
}  // namespace Brask
