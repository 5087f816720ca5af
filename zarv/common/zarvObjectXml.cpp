// Data objects as the SOAP XML text in which the agent stores and exchanges them.

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvCommon.h"

namespace ZarvCommon {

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
   try {
      Pektra::DeserializeObject(text, result, nullptr, nullptr, nullptr, nullptr);
      return result;
   } catch (const Brask::Exception &e) {
      Brask::Service::Logger *logger = GetModuleLogger("UtilEx");
      if (logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(logger, Brask::Service::kLogVerbose,
                             "Failed to deserialize object using SOAP deserializer: %1", e.GetMessage());
      }
      // The older configuration form is not read yet: text that is not SOAP XML reads as nothing.
      if (rethrow) {
         throw;
      }
   }
   return Brask::Ref<Pektra::Any>();
}

}  // namespace ZarvCommon
