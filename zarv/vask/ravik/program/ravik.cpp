// The agent program. Started without arguments it runs the service; -v, -u, -p and -h make it a
// one-shot tool.

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/file/file.h"
#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/posix/processSignals.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/processEntry.h"
#include "zarv/vask/ravik/ravikKelmark.h"
#include "zarv/vask/ravik/program/ravikMain.h"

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

void PrintUsage(FILE *to, const char *program) {
   std::fprintf(to, "Usage: %s [FLAGS]\n", program);
   std::fprintf(to, "Flags:\n");
   std::fprintf(to, "      -v             Print the version number to stdout\n");
   std::fprintf(to,
                "      -u             Move the agent's local data into the host configuration store\n"
                "                     (exit 0 done or nothing to move, 1 no store on this host, 2 failed)\n");
   std::fprintf(to, "      -p             Exit 0 when image management is on for this agent, else 255\n");
   std::fprintf(to, "      -h, --help     Print this help to stdout\n");
   std::fprintf(to, "Without flags the agent runs as this host's service.\n");
   std::fputs(Vask::ExitStatusUsage(), to);
}

}  // namespace

int main(int argc, char **argv) {
   Pektra::InitTypeSystem();
   Brask::System::SetCrashInfo(argv[0], Vask::GetLogDirectory());
   Brask::System::InstallProcessSignalHandlers();
   Vask::InstallSignalHandlers();

   static const struct option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
   switch (getopt_long(argc, argv, "vpuh", kLongOptions, nullptr)) {
   case 'v':
      std::fputs(Vask::VersionBanner().c_str(), stdout);
      std::exit(0);
   case 'u':
      UpgradeToConfigStore();
   case 'p':
      ProbeImageManagement();
   case 'h':
      PrintUsage(stdout, argv[0]);
      std::exit(0);
   case -1:
      // The service takes no arguments: a word it does not know is refused as an unknown option
      // is, or a mistyped request would start the service instead.
      if (optind < argc) {
         std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
         PrintUsage(stderr, argv[0]);
         return -1;
      }
      break;
   default:
      PrintUsage(stderr, argv[0]);
      return -1;
   }

   // Before any log or state file is touched: a second agent must leave the first one's alone.
   std::string holder;
   int error = 0;
   switch (Ravik_LockPidFile(kRavikPidFilePath, holder, error)) {
   case PidFileLock::kHeld:
      break;
   case PidFileLock::kHeldByOther: {
      std::string line = "ravik is already running";
      if (!holder.empty()) {
         line += " (pid " + holder + ")";
      }
      std::fprintf(stderr, "%s\n", line.c_str());
      return static_cast<int>(Vask::StartupStatus::kAlreadyRunning);
   }
   case PidFileLock::kUnavailable:
      // Without the lock nothing keeps a second agent off this one's files. No log is open yet.
      Vask::ReportStartupFailure(Vask::StartupStatus::kPidFile,
                                 Vask::CannotLine("lock the PID file", kRavikPidFilePath, error), true);
      return static_cast<int>(Vask::StartupStatus::kPidFile);
   }
   // The quick exit: threads of the core runtime may run already, and static destructors must not
   // pull their objects away.
   if (!Zarvd_EarlyInit(true)) {
      Ravik_RemoveOwnPidFile();
      Ravik_Exit(Vask::StartupFailureStatus(-1));
   }
   int32_t result = Ravik_Main();
   Ravik_Exit(result == -1 ? Vask::StartupFailureStatus(-1) : result);
}
