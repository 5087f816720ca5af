#pragma once

// Reads one whole serialized object from a byte stream with the SOAP parser's object handler,
// under the depth limit of requests, so that no stored or received text drives the handlers'
// recursion without bound.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"

namespace Pektra {

class SerializedObjectParser {
public:
   SerializedObjectParser();
   SerializedObjectParser(const SerializedObjectParser &) = delete;
   SerializedObjectParser &operator=(const SerializedObjectParser &) = delete;

   // False when the handlers refused the text (errors then tells why); an XML syntax error
   // raises Brask::Xml::XMLParseException with the parser's message and line.
   bool Parse(Brask::Reader &input, const Type *type, const Version *version, Brask::Ref<Any> &result,
              std::string &errors, const MoRefDefaults &defaults);

   const MissingFieldList &GetMissingFields() const noexcept { return _missingFields; }

private:
   SoapParse::ExpatDriver _driver;
   MissingFieldList _missingFields;
};

}  // namespace Pektra
