#pragma once

// The agent's early initialisation, and its platform hooks: the common server utilities are shared
// by several programs, and each program tells them through these functions where it lives and how
// it behaves.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/authorize/userDirectory.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {

// The fixed places the agent starts from. The program always uses the built-in ones; tests give
// their own to the internal form of the early initialisation.
struct EarlyInitPaths {
   std::string configDirectory = "/etc/opt/velmor/ravik";
   std::string configFileName = "ravik.cfg";
   std::string simulatorMarker = "/etc/velmor/calyd/mockupPirranHost.txt";
   std::string systemConfigDirectory = "/etc/velmor/";  // with its trailing '/'
   std::string installDirectory = "/opt/velmor/ravik/ravik/";
};

std::string GetInstallDirectory();
// A non-empty directory without a trailing '/' gets one.
void SetConfigDirectory(const std::string &directory);
std::string GetConfigFilePath(const std::string &fileName);
std::string GetSystemConfigPath(const std::string &name);
// "log.directory" once the core runtime is up and the value is not empty, else the platform's
// default log path of "ravik".
std::string GetLogDirectory();
// Whether the common logging set-up may go on; the agent always lets it.
bool InitLoggingHook();
// Receives every formatted log event with its severity code; the agent keeps no event log of its
// own, so it drops them.
void LogEventHook(int32_t severity, const char *text);
void CoreRuntimeInitHook();
// Told the log directory once the core runtime is up; the agent needs nothing of it.
void LogPathHook(const std::string &logDirectory);
void HeapWalk(void *);
// The POSIX user directory with the configured default principal ("auth.defaultPrincipal",
// "auth.defaultPrincipalIsGroup"); always true.
bool GetDefaultPrincipal(Brask::Ref<Brask::Authorize::UserDirectory> &out);
// The group "root" of the directory; a missing group raises the directory's not-found exception.
void GetAdminGroupInfo(Brask::Authorize::UserDirectory *directory, Brask::Ref<Brask::Authorize::UserInfo> *out);

// True when the process runs in the simulator (its marker file existed at early initialisation):
// work that needs a real hypervisor is skipped then.
bool IsSimulator();
// Tests only: the mark stays for the life of the process, so a test that sets it takes it back.
void ClearSimulatorForTest();

// The early initialisation over given paths (see Zarvd_EarlyInit).
bool EarlyInit(bool full, const EarlyInitPaths &paths);

}  // namespace Vask

// Brings the process from a bare start to a loaded configuration, running core runtime, TLS, module
// loggers, a tuned allocator and its TLS contexts. With full false only the configuration paths and
// the simulator check are done. False when the process may not go on.
bool Zarvd_EarlyInit(bool full);
