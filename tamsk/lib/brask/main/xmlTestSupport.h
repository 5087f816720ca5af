/*
 * Turns XML text into a tree and nodes back into strings for the tests. Parse builds a handler and
 * a parser anew for each call, so one test's input leaves no parser state for the next, while
 * Compact and Indented write a node through a string writer in the two layouts.
 */
#pragma once

// Helpers shared by the XML tests.

#include <string>
#include <vector>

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
   // The handler comes first because the parser is created on top of it.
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

// Null when the node is null or of another type, so check the result before using it.
inline ElementNodeImpl *Element(Node *node) { return dynamic_cast<ElementNodeImpl *>(node); }

}  // namespace Testing
}  // namespace Xml
}  // namespace Brask
