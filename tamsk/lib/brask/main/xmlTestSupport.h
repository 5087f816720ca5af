#pragma once

// Helpers shared by the XML tests.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logHook.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"

namespace Brask {
namespace Xml {
namespace Testing {

inline std::string Compact(const Node &node) {
   std::string out;
   ScratchStringWriter writer(out);
   node.Write(writer);
   return out;
}

inline std::string Indented(const Node &node) {
   std::string out;
   ScratchStringWriter writer(out);
   node.WriteIndented(writer);
   return out;
}

inline Ref<XMLParser> MakeParser(const XMLDocLimits &limits = {}) {
   Ref<XMLHandler> handler;
   CreateXMLDocHandler(limits, handler);
   Ref<XMLParser> parser;
   CreateXMLParser(handler.GetPtr(), parser);
   return parser;
}

inline Ref<Document> Parse(const std::string &text, bool restricted = true, const XMLDocLimits &limits = {}) {
   Ref<Document> document;
   MakeParser(limits)->Parse(text, restricted, document);
   return document;
}

inline ElementNodeImpl *Element(Node *node) { return dynamic_cast<ElementNodeImpl *>(node); }

// Captures every log record while it lives.
class LogCapture {
public:
   struct Record {
      int level;
      std::string text;
   };

   LogCapture() {
      Service::SetLogLevel(Service::kLogTrivia);
      Service::SetLogHook([this](int level, const std::string &, const std::string &text) {
         records.push_back({level, text});
      });
   }
   ~LogCapture() {
      Service::SetLogHook(nullptr);
      Service::SetLogLevel(Service::kLogInfo);
   }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   bool Has(int level, const std::string &text) const {
      for (const Record &r : records) {
         if (r.level == level && r.text == text) {
            return true;
         }
      }
      return false;
   }

   std::vector<Record> records;
};

}  // namespace Testing
}  // namespace Xml
}  // namespace Brask
