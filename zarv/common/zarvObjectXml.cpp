// Data objects as the SOAP XML text in which the agent stores and exchanges them.

#include <algorithm>
#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"
#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvCommon.h"

namespace ZarvCommon {

namespace {

// The expat driver's buffer; a document is fed in pieces of at most this size.
constexpr uint32_t kBufferSize = 8192;

bool ParseSoapForm(const std::string &text, Brask::Ref<Pektra::Any> &result, std::string &messages) {
   Pektra::SoapParse::ExpatDriver driver(kBufferSize, 0, 0);
   driver.DeclareNamespace("xsi", Pektra::SoapParse::kXsiNamespace);
   Pektra::MissingFieldList absent;
   Pektra::SoapParse::ObjectContextHandler root(nullptr, nullptr, &result, &absent, nullptr);
   driver.PushRootHandler(&root);
   for (size_t offset = 0; offset < text.size(); offset += kBufferSize) {
      size_t n = std::min<size_t>(kBufferSize, text.size() - offset);
      std::memcpy(driver.GetBuffer(), text.data() + offset, n);
      if (!driver.Parse(static_cast<int32_t>(n), false, messages)) {
         return false;
      }
   }
   driver.GetBuffer();
   return driver.Parse(0, true, messages);
}

}  // namespace

std::string SerializeObject(const Pektra::Any *object, const Pektra::Version *version) {
   if (object == nullptr) {
      return {};
   }
   return Pektra::SerializeToString(object, 4096, version);
}

std::string SerializeObject(const Pektra::Any *object) {
   static const Pektra::Version *v7 = Pektra::GetVersion("tamsk.version.v7_0");
   return SerializeObject(object, v7);
}

Brask::Ref<Pektra::Any> DeserializeObject(const std::string &text, bool rethrow) {
   Brask::Ref<Pektra::Any> result;
   if (text.empty()) {
      return result;
   }
   std::string messages;
   if (ParseSoapForm(text, result, messages)) {
      return result;
   }
   Brask::Service::Logger *logger = GetModuleLogger("UtilEx");
   if (logger->level >= Brask::Service::kLogVerbose) {
      Brask::Service::Log(logger, Brask::Service::kLogVerbose,
                          "Failed to deserialize object using SOAP deserializer: %1", messages);
   }
   if (rethrow) {
      throw Brask::FileFormatException(messages);
   }
   return Brask::Ref<Pektra::Any>();
}

}  // namespace ZarvCommon
