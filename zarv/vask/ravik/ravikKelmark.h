#pragma once

// The one-time move of the agent's local data into the host configuration store (the program's
// "-u"): the host list, the cluster configuration and the VM metadata files, and fourteen settings
// of the configuration file. Every line goes to the system log, not to the agent's log files: the
// agent itself is not running.

#include <string>

#include "platform/kelmark/kelmarkc.h"

namespace RavikKelmark {

// The move over "/lib64/libkelmarkc.so" and "/etc/opt/velmor/ravik/"; true when every step
// succeeded or there was nothing to move (no store library).
bool UpgradeFiles();
// The same over the library and the configuration directory given (with its trailing '/').
bool UpgradeFiles(const std::string &libraryPath, const std::string &configDirectory);

// The settings step over the configuration file: true when at least one setting was stored. Needs
// the library that UpgradeFiles loads.
bool UpgradeConfig(const std::string &configFile);
// A store handle and a new object of the key; on failure both stay null. Needs the library that
// UpgradeFiles loads.
void CreateStoreObject(const char *key, KelmarkStore *&store, KelmarkObject *&object);

}  // namespace RavikKelmark
