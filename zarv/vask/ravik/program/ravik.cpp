// The agent program. Started without arguments it runs the service; -v, -u and -p make it a
// one-shot tool.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/file/file.h"
#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/posix/processSignals.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/earlyInit.h"
#include "zarv/vask/ravik/processEntry.h"
#include "zarv/vask/ravik/ravikKelmark.h"
#include "zarv/vask/ravik/ravikMain.h"

namespace {

const char kConfigStoreLibrary[] = "/lib64/libkelmarkc.so";

// The option exits go through exit() so that static destructors run.
[[noreturn]] void UpgradeToConfigStore() {
   FeatureSwitches_Init();
   if (!File_Exists(kConfigStoreLibrary) || !FEATURE_ENABLED(FEATURE_CONFIG_STORE)) {
      std::exit(1);
   }
   std::exit(RavikKelmark::UpgradeFiles() ? 0 : 2);
}

[[noreturn]] void ProbeImageManagement() {
   FeatureSwitches_Init();
   bool on = FEATURE_ENABLED(FEATURE_IMAGE_MANAGEMENT) && FEATURE_ENABLED(FEATURE_IMAGE_MANAGEMENT_AGENT);
   std::exit(on ? 0 : -1);
}

}  // namespace

int main(int argc, char **argv) {
   Pektra::InitTypeSystem();
   Brask::System::SetCrashInfo(argv[0], Vask::GetLogDirectory());
   Brask::System::InstallProcessSignalHandlers();
   Vask::InstallSignalHandlers();

   switch (getopt(argc, argv, "vpu")) {
   case 'v':
      std::fputs(Vask::VersionBanner().c_str(), stdout);
      std::exit(0);
   case 'u':
      UpgradeToConfigStore();
   case 'p':
      ProbeImageManagement();
   case -1:
      break;
   default:
      std::printf("Usage: %s [FLAGS]\n", argv[0]);
      std::printf("Flags:\n");
      std::printf("      -v             Print the version number to stdout\n");
      return -1;
   }

   if (!Zarvd_EarlyInit(true)) {
      return -1;
   }
   Ravik_Exit(Ravik_Main());
}
