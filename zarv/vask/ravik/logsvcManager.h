#pragma once

// The served log-service manager "ravikLogServiceManager": a client of the agent's SOAP port reads
// and changes the levels of the agent's loggers at run time. It keeps nothing of its own: every
// call goes to the process-wide logger registry. One instance per process; the debug object
// browser lists it as its second entry.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/core/ravikManagedObject.h"

class LogsvcManager : public Vask::LogsvcManager, public RavikManagedObject {
public:
   // Start step: makes the process-wide object (releasing an earlier one). True.
   static bool Init();
   // Start step: serves the object under the key "ravikLogServiceManager"; false before Init.
   static bool Register();
   // The process-wide object; empty before Init.
   static Brask::Ref<LogsvcManager> GetInstance();
   // Tests only: withdraws and drops the process-wide object.
   static void ReleaseForTest();

   LogsvcManager();

   // A level text that names no level changes nothing and is no error.
   void SetLogLevel(const std::string &name, const std::string &level, bool prefix) override;
   // The registered loggers whose names begin with the prefix ("" lists all), by name.
   void GetLoggers(const std::string &prefix,
                   Brask::Ref<Pektra::DataArray<Vask::LogsvcManager::LogInfo>> &result) override;

protected:
   ~LogsvcManager() override;
};
