#pragma once

// For tests: captures what the default logger and its children write while it lives, as records of
// level, logger name and message text.

#include <regex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Service {

class LogCapture {
public:
   struct Record {
      int level;
      std::string logger;
      std::string text;
   };

   // The named loggers show everything while the capture lives.
   explicit LogCapture(std::vector<std::string> loggers = {"Default"}) : _loggers(std::move(loggers)) {
      _sink = CreateStringWriter();
      _writer = CreatePlainLogWriter(Ref<Writer>(_sink), kLogTrivia);
      GetDefaultLogger()->GetOutput()->AddWriter("testCapture", Ref<LogWriter>(_writer.GetPtr()));
      for (const std::string &name : _loggers) {
         SetLoggerLevel(name, "trivia", false);
      }
   }
   ~LogCapture() {
      for (const std::string &name : _loggers) {
         SetLoggerLevel(name, "info", false);
      }
      Ref<LogWriter> removed;
      GetDefaultLogger()->GetOutput()->RemoveWriter("testCapture", &removed);
   }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   // Lines look like "<date>T<time><zone> <level> <component>[<thread>] [<originator> sub=<logger>] <text>".
   std::vector<Record> Records() const {
      std::vector<Record> records;
      // Other threads may be logging: copy under the lock every write takes.
      std::string all;
      _writer->Lock();
      all = _sink->GetString();
      _writer->Unlock();
      size_t start = 0;
      while (start < all.size()) {
         size_t end = all.find('\n', start);
         while (end != std::string::npos && all.compare(end + 1, 4, "--> ") == 0) {
            end = all.find('\n', end + 1);
         }
         std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
         start = end == std::string::npos ? all.size() : end + 1;
         size_t levelStart = line.find(' ') + 1;
         size_t levelEnd = line.find(' ', levelStart);
         size_t sub = line.find(" sub=");
         size_t close = line.find("] ", sub);
         if (levelStart == 0 || sub == std::string::npos || close == std::string::npos) {
            continue;
         }
         int32_t level = 0;
         TryParseLogLevel(line.substr(levelStart, levelEnd - levelStart), level);
         // Names may hold spaces; tests that capture set no log context.
         std::string logger = line.substr(sub + 5, close - sub - 5);
         // Continuation lines stand for the newlines of the message.
         std::string text = line.substr(close + 2);
         for (size_t p; (p = text.find("\n--> ")) != std::string::npos;) {
            text.erase(p + 1, 4);  // keeps the newline
         }
         records.push_back({level, logger, text});
      }
      return records;
   }

   void Clear() {
      _writer->Lock();
      _sink->Clear();
      _writer->Unlock();
   }

   bool HasPrefix(int level, const std::string &prefix) const {
      for (const Record &r : Records()) {
         if (r.level == level && r.text.compare(0, prefix.size(), prefix) == 0) {
            return true;
         }
      }
      return false;
   }

   bool Has(int level, const std::string &text) const {
      for (const Record &r : Records()) {
         if (r.level == level && r.text == text) {
            return true;
         }
      }
      return false;
   }

   // The records at the level or more severe that carry an exception's record: a backtrace (its
   // frame lines begin "build-") or a type's mangled name ("N5Brask16TimeoutExceptionE"). An
   // operator reads neither in a run without failures.
   std::vector<Record> Dumps(int level = kLogInfo) const {
      static const std::regex mangled("N[0-9]+[A-Za-z_][A-Za-z0-9_]*E\\b");
      std::vector<Record> found;
      for (const Record &r : Records()) {
         if (r.level <= level && (r.text.find("\nbuild-") != std::string::npos || std::regex_search(r.text, mangled))) {
            found.push_back(r);
         }
      }
      return found;
   }

private:
   std::vector<std::string> _loggers;
   Ref<StringWriter> _sink;
   Ref<PlainLogWriter> _writer;
};

}  // namespace Service
}  // namespace Brask
