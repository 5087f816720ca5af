#include "tamsk/lib/pektra/serializedObjectParser.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"
#include "tamsk/lib/pektra/soapParse/soapLimits.h"

namespace Pektra {

namespace {

constexpr int32_t kReadSize = 8172;

}  // namespace

SerializedObjectParser::SerializedObjectParser() : _driver(kReadSize, SoapParse::ReadSoapRequestLimits().maxDepth, 0) {
   _driver.DeclareNamespace("xsi", "http://www.w3.org/2001/XMLSchema-instance");
}

bool SerializedObjectParser::Parse(Brask::Reader &input, const Type *type, const Version *version,
                                   Brask::Ref<Any> &result, std::string &errors, const MoRefDefaults &defaults) {
   result = nullptr;
   SoapParse::ObjectContextHandler root(version, type, &result, &_missingFields, &defaults);
   _driver.PushRootHandler(&root);
   bool accepted = true;
   for (;;) {
      char *buffer = static_cast<char *>(_driver.GetBuffer());
      int32_t count = 0;
      try {
         count = input.Read(buffer, kReadSize);
      } catch (const Brask::Exception &e) {
         Brask::FormatAppend(errors, "\nUnexpected exception reading serialized object: %1", &e);
         _driver.Abort(errors);
         return false;
      } catch (...) {
         errors += "\nUnknown exception reading serialized object";
         _driver.Abort(errors);
         return false;
      }
      if (count > 0) {
         if (!_driver.Parse(count, false, errors)) {
            accepted = false;
            break;
         }
      } else if (count < 0) {
         accepted = _driver.Parse(0, true, errors);
         break;
      }
   }
   if (accepted) {
      return true;
   }
   if (!_driver.GetLastParserError().empty()) {
      throw Brask::Xml::XMLParseException(_driver.GetLastParserError(), _driver.GetLastParserErrorLine());
   }
   return false;
}

}  // namespace Pektra
