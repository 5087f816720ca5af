// The logging set-up of the application object: the configuration's "log" keys become the default
// logger's outputs and levels.

#include <sys/stat.h>
#include <unistd.h>

#include <typeinfo>

#include "lib/file/file.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/rolloverLogWriter.h"
#include "tamsk/lib/brask/system/syslogWriter.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Service {

namespace {

// 10 * 1024 * 1024. The main file log and the alternate logs both start from these two defaults,
// and the configuration may override them.
const int32_t kDefaultMaxFileSize = 10485760;
const int32_t kDefaultMaxFileNum = 10;

// Appends to a text that InitLogging logs as one warning at its end, since the outputs are still
// being built while the errors occur.
void AddError(std::string &errors, const std::exception &e) {
   errors += "\nException: ";
   errors += RecordedTypeName(typeid(e));
   errors += e.what();
}

// Compares device and inode, so it recognises the null device however stdout was redirected to it.
// If either stat call fails the answer is false, which leaves the console output on by default.
bool IsStdoutDevNull() {
   struct stat out;
   struct stat null;
   return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat("/dev/null", &null) == 0 && out.st_dev == null.st_dev &&
          out.st_ino == null.st_ino;
}

}  // namespace

// Sets *out only when a writer was made. A missing directory or base name is not an error, and an
// Exception raised while building the writer is added to errors; in both cases *out keeps its
// value, so callers pass an empty Ref and test it afterwards.
void AppImpl::CreateFileLogWriter(const std::string &directory, const std::string &baseName, int32_t maxSize,
                                  int32_t maxNum, const std::string &levelName, const std::string &levelKey,
                                  const std::string &fileMode, std::string &errors, Ref<LogWriter> *out) {
   // InitLogging passes an empty base name when "log/name" is absent, which ends here without a
   // main log file. Alternate logs always have a "-" in their base name, so for them only the
   // directory can be empty.
   if (directory.empty() || baseName.empty()) {
      return;
   }
   Ref<PlainLogWriter> made;
   try {
      if (!File_IsDirectory(directory.c_str()) && !File_CreateDirectoryHierarchy(directory.c_str(), nullptr)) {
         // Caught at the end of this same try block, so an uncreatable directory costs this one
         // output and not the whole set-up.
         throw Exception("Failed to create safe logging directory");
      }
      bool compressOnRoll = true;
      int32_t compressionLevel = -1;
      _rootView->GetBool("log/compressOnRoll", compressOnRoll);
      _rootView->GetInt("log/compressionLevel", compressionLevel);
      Ref<Writer> rolling;
      System::GetSystemFactory()->CreateRolloverLogWriter(directory, baseName, maxSize, maxNum,
                                                          System::GetLogHeaderWriter(), System::GetLogHeaderWriter(),
                                                          fileMode, compressOnRoll, compressionLevel, &rolling);
      if (rolling) {
         made = CreatePlainLogWriter(rolling, ParseLogLevel(levelName, kLogTrivia, levelKey.c_str()));
         *out = made;
      }
   } catch (const Exception &e) {
      AddError(errors, e);
      return;
   }
   // The action is looked at only if a writer exists, so a bad value goes unnoticed when no file
   // log was made.
   std::string action = "continue";
   _rootView->GetString("log/rolloverFailureAction", action);
   if (made) {
      if (action == "continue") {
         made->SetFailureAction(kLogFailureContinue);
      } else if (action == "break") {
         made->SetFailureAction(kLogFailureBreak);
      } else if (action == "abort") {
         made->SetFailureAction(kLogFailureAbort);
      } else {
         // Thrown outside the try block above, so it reaches the caller instead of being added to
         // errors.
         throw InvalidArgumentException("Invalid failure action");
      }
   }
}

// Adds the "syslog" output if the configuration asks for it. The keys are read in one try block:
// when one of them throws, the later ones keep their presets. "log/outputToSyslog" comes first, so
// trouble with a later key does not switch syslog off.
void AppImpl::InitSyslog(std::string &errors, LogOutput *output) {
   bool outputToSyslog = false;
   bool writeHeader = true;
   std::string ident, facility, level, headerFile;
   try {
      _rootView->GetBool("log/outputToSyslog", outputToSyslog);
      _rootView->GetString("log/syslog/ident", ident);
      _rootView->GetString("log/syslog/facility", facility);
      _rootView->GetString("log/syslogLevel", level);
      _rootView->GetString("log/syslog/logHeaderFile", headerFile);
      _rootView->GetBool("log/syslog/writeHeader", writeHeader);
   } catch (const Exception &e) {
      AddError(errors, e);
   }
   if (!outputToSyslog) {
      return;
   }
   // The header file is an extra copy of the log header. A failure to write it is dropped, and the
   // syslog output is set up all the same.
   if (!headerFile.empty()) {
      try {
         Ref<Writer> header;
         System::GetSystemFactory()->CreateFileWriter(headerFile, false, &header);
         System::WriteLogHeader(header.GetPtr());
         header->Close();
      } catch (const Exception &) {
      }
   }
   // Comes before the header is written below, so that ident and facility are already given when
   // the first text goes out.
   SyslogWriterImpl::OpenLog(ident, facility);
   Ref<SyslogWriter> syslog;
   CreateSyslogWriter(&syslog);
   output->AddWriter("syslog", CreateSyslogLogWriter(syslog, ParseLogLevel(level, kLogTrivia, "log/syslogLevel")));
   // Written straight to the syslog writer and not through the output, so the other outputs do not
   // receive this header.
   if (writeHeader) {
      System::WriteLogHeader(syslog.GetPtr());
      syslog->Flush();
   }
}

// Makes one more file writer for each "alternateLog" entry. The try block sits inside the loop, so
// a failing entry is recorded and the remaining ones are still handled.
void AppImpl::InitAlternateLogs(const std::string &logDirectory, const std::string &logName, std::string &errors,
                                LogOutput *output) {
   std::vector<std::string> entries;
   _rootView->GetChildrenNamed("", "alternateLog", entries);
   for (const std::string &entry : entries) {
      try {
         std::string directory = logDirectory;
         int32_t maxFileSize = kDefaultMaxFileSize;
         int32_t maxFileNum = kDefaultMaxFileNum;
         std::string fileLevel = "trivia";
         std::string fileMode;
         _rootView->GetString(entry + "/directory", directory);
         _rootView->GetInt(entry + "/maxFileSize", maxFileSize);
         _rootView->GetInt(entry + "/maxFileNum", maxFileNum);
         _rootView->GetString(entry + "/fileLevel", fileLevel);
         // The level doubles as the name, so it has to be read first. With logName "svc",
         // fileLevel "warning" and no name, the base name is "svc-warning" and the writer is added
         // as "warning". Two entries with the same level need names of their own to be told apart.
         std::string name = fileLevel;
         _rootView->GetString(entry + "/name", name);
         _rootView->GetString(entry + "/fileMode", fileMode);
         Ref<LogWriter> writer;
         CreateFileLogWriter(directory, logName + "-" + name, maxFileSize, maxFileNum, fileLevel, entry + "/fileLevel",
                             fileMode, errors, &writer);
         if (writer) {
            output->AddWriter(name, writer);
         }
      } catch (const Exception &e) {
         AddError(errors, e);
      }
   }
}

// Builds the outputs first, then replays the early lines into them, then sets the levels and last
// reports the collected errors. The order matters: the replay reaches only writers already added,
// and the warnings need somewhere to go.
void AppImpl::InitLogging() {
   Config::View &root = *_rootView;
   Logger *log = GetDefaultLogger();
   std::string errors;

   std::string level, directory, name;
   bool hasName = false;
   bool useOldLogPrefix = false;
   try {
      root.GetString("log/level", level);
      root.GetString("log/directory", directory);
      hasName = root.GetString("log/name", name);
      root.GetBool("log/useOldLogPrefix", useOldLogPrefix);
   } catch (const Exception &e) {
      AddError(errors, e);
   }
   if (hasName && !useOldLogPrefix) {
      SetLogComponentName(name);
   }
   SetUseOldLogPrefix(useOldLogPrefix);

   Ref<LogOutput> output = log->GetOutput();

   {
      bool outputToFiles = true;
      int32_t maxFileSize = kDefaultMaxFileSize;
      int32_t maxFileNum = kDefaultMaxFileNum;
      std::string fileLevel, fileMode;
      try {
         root.GetBool("log/outputToFiles", outputToFiles);
         root.GetInt("log/maxFileSize", maxFileSize);
         root.GetInt("log/maxFileNum", maxFileNum);
         root.GetString("log/fileLevel", fileLevel);
         root.GetString("log/fileMode", fileMode);
      } catch (const Exception &e) {
         AddError(errors, e);
      }
      if (outputToFiles) {
         Ref<LogWriter> file;
         CreateFileLogWriter(directory, hasName ? name : std::string(), maxFileSize, maxFileNum, fileLevel,
                             "log/fileLevel", fileMode, errors, &file);
         if (file) {
            output->AddWriter("file", file);
         }
      }
   }

   {
      // Only a default: an explicit "log/outputToConsole" read below wins over it, in either
      // direction.
      bool outputToConsole = !IsStdoutDevNull();
      std::string consoleLevel;
      try {
         root.GetBool("log/outputToConsole", outputToConsole);
         root.GetString("log/consoleLevel", consoleLevel);
      } catch (const Exception &e) {
         AddError(errors, e);
      }
      if (outputToConsole) {
         Ref<Writer> console;
         System::GetSystemFactory()->CreateConsoleWriter(&console);
         if (console) {
            output->AddWriter(
               "console", CreatePlainLogWriter(console, ParseLogLevel(consoleLevel, kLogTrivia, "log/consoleLevel")));
         }
      }
   }

   // Both calls must stay ahead of the replay below, or their writers would miss the early lines.
   InitSyslog(errors, output.GetPtr());
   InitAlternateLogs(directory, name, errors, output.GetPtr());

   // The lines logged before now go to every real output once, ahead of anything logged later.
   Ref<LogWriter> early;
   // The early writer is taken out before its text is replayed; otherwise the replay would be
   // written back into it. The level tests here still use the level from before "log/level" is
   // applied.
   if (output->RemoveWriter("EarlyInit", &early)) {
      if (log->level >= kLogVerbose) {
         Log(log, kLogVerbose, "-- BEGIN -- Dumping early logs");
      }
      std::string text = early->ToString();
      if (!text.empty()) {
         output->Lock();
         // The whole text goes out as a single write at info level, whatever levels its lines were
         // logged with.
         output->WriteUnlocked(kLogInfo, text.data(), static_cast<int32_t>(text.size()));
         output->Unlock();
      }
      if (log->level >= kLogVerbose) {
         Log(log, kLogVerbose, "-- FINISH -- Dumping early logs");
      }
      early = nullptr;
   }

   // A rejected name falls back to info: "loud" does so with a warning, an empty one silently.
   if (!log->SetLevelByName(level)) {
      log->level = kLogInfo;
      // No level at all is the usual configuration, not a mistake to warn of.
      if (!level.empty()) {
         Log(log, kLogWarning, "Unrecognized log/level '%1' using '%2'", level, log->GetLevelName());
      }
   }
   // Loggers that stand at "quiet" are left alone here, so a general level does not wake them.
   for (const auto &entry : GetLoggers("")) {
      if (*entry.second != "quiet") {
         SetLoggerLevel(entry.first, level, false);
      }
   }

   // Has to follow the choice of level above. Higher levels log more, so by default the fast path
   // is on up to info and off for the more detailed levels; "log/useFastPath" overrides this.
   bool fastPath = log->level <= kLogInfo;
   root.GetBool("log/useFastPath", fastPath);
   SetLogFastPath(fastPath);
   Log(log, kLogInfo, "Logging uses fast path: %1", GetLogFastPath());

   if (!errors.empty()) {
      Log(log, kLogWarning, "Encountered errors while reading log parameters: %1", errors);
   }
   _logger = log;
   // Last, so that the per-logger entries win over "log/level".
   ApplyLoggerConfig(_config.GetPtr());
}

}  // namespace Service
}  // namespace Brask
