/*
 * Works through a fault element in a fixed order: the fault string goes into the message, the
 * fault code decides whether the version is refused, and the first usable child of the detail
 * supplies both the type and the value. That child is read by a SOAP deserialization reader and
 * the result is narrowed to a method fault. Whatever fails on the way leaves as an exception.
 */
#include "tamsk/lib/pektra/soapFaultReader.h"

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/soapDeserializationVisitor.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

[[noreturn]] void InvalidResponse() {
   Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
   fault->reason = "invalid response";
   // Thrown here rather than through fault->Throw(): the compiler does not carry [[noreturn]]
   // across a virtual call, so it would take this function to return. The type is known exactly.
   throw Fault::SystemError::Exception(fault.GetPtr());
}

}  // namespace

void ReadSoapFault(const Brask::Xml::ElementNode &faultElement, const Version *version, Brask::Ref<MethodFault> &out,
                   const std::string &endpoint, const std::string &method) {
   static const std::string kFaultString = "faultstring";
   static const std::string kFaultCode = "faultcode";
   static const std::string kDetail = "detail";
   static const std::string kVersionMismatch = "VersionMismatchFaultCode";
   static const size_t kSuffixLength = 5;  // "Fault"

   std::string faultString = GetChildElementText(faultElement, kFaultString);
   std::string message =
      Brask::FormatToString("Received SOAP response fault from [%1]: %2\n%3", endpoint, method, faultString);
   // Compared exactly and before the detail is looked at, so a mismatch needs no detail, and
   // "soapenv:VersionMismatchFaultCode" is read as an ordinary fault.
   if (GetChildElementText(faultElement, kFaultCode) == kVersionMismatch) {
      throw Brask::NotSupportedVersionException(faultString);
   }
   Brask::Xml::ElementNode *detail = faultElement.FindChildElement(kDetail);
   Brask::Ref<Brask::Xml::ElementNode> typed(detail ? Brask::Xml::GetFirstChildElement(detail) : nullptr);
   if (!typed || typed->GetName().size() <= kSuffixLength) {
      InvalidResponse();
   }
   const std::string &local = typed->GetName();
   // "InvalidArgumentFault" has 20 characters, so the first 15 give "InvalidArgument". An unknown
   // name makes the lookup throw, and that exception passes to the caller.
   const Type *type = version->FindType(local.substr(0, local.size() - kSuffixLength));
   Brask::Ref<SoapDeserializationVisitor> reader;
   CreateSoapDeserializationVisitor(version, typed.GetPtr(), reader, type, false);
   Brask::Ref<Any> value;
   DeserializeValue(reader.GetPtr(), value, &defaultMoRefDefaults);
   if (!value) {
      InvalidResponse();
   }
   Brask::Ref<MethodFault> read(Brask::NarrowToType<MethodFault>(value.GetPtr()));
   out = read;
   // Set last, so it replaces a message the deserializer may have filled in.
   out->msg = message;
}

}  // namespace Pektra
