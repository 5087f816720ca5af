// Data objects as the text in which the agent stores and exchanges them: SOAP XML, and for text
// stored by older agents a configuration document holding the object in the flat configuration
// form under "val".

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/configSerializeVisitor.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvResultFilter.h"

namespace ZarvCommon {

namespace {

using namespace Brask::Service;

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(GetModuleLogger("UtilEx"), level, format, args...);
}

}  // namespace

// A null object becomes the empty string, which DeserializeObject turns back into a null
// reference.
std::string SerializeObject(const Pektra::Any *object, const Pektra::Version *version) {
   if (object == nullptr) {
      return {};
   }
   return Pektra::SerializeToString(object, 4096, version);
}

std::string SerializeObject(const Pektra::Any *object) {
   // The version is looked up once, on the first call, and the pointer is kept for the life of the
   // process.
   static const Pektra::Version *v7 = Pektra::GetVersion("tamsk.version.v7_0");
   return SerializeObject(object, v7);
}

// Tries the SOAP reader first and the configuration form second. A null result means empty text, a
// document without "val", or a failure that was only logged; rethrow affects the second attempt
// alone.
Brask::Ref<Pektra::Any> DeserializeObject(const std::string &text, bool rethrow) {
   Brask::Ref<Pektra::Any> result;
   if (text.empty()) {
      return result;
   }
   Brask::Ref<ZarvResultFilter> filter = ZarvResultFilter::Get();
   try {
      Pektra::DeserializeObject(text, result, nullptr, nullptr, filter.GetPtr(), nullptr);
      return result;
   } catch (const Brask::Exception &e) {
      // Never rethrown, since text in the older form is expected to fail here and gets its chance
      // below.
      Say(kLogVerbose, "Failed to deserialize object using SOAP deserializer: %1", &e);
   }
   // What the SOAP reader left half-read is not the answer.
   result = nullptr;

   // CreateXmlConfig takes a pointer to a mutable string, so it is given a copy and the caller's
   // text stays untouched.
   std::string document = text;
   Brask::Ref<Config> config;
   try {
      CreateXmlConfig(&document, config);
      config->Load();
   } catch (const Brask::Exception &e) {
      Say(kLogWarning, "Failed to load XMLStringConfig %1;", &e);
      if (rethrow) {
         throw;
      }
      return Brask::Ref<Pektra::Any>();
   }
   Brask::Ref<Config::View> val;
   if (!config->GetView("val", val)) {
      return result;
   }
   try {
      Pektra::DeserializeConfig(result, val.GetPtr(), "", false, filter.GetPtr(), nullptr, "");
   } catch (const Brask::TypeMismatchException &e) {
      // Logged and not rethrown, even when rethrow is set: a type mismatch counts as holding no
      // object, unlike XML that cannot be parsed.
      Say(kLogVerbose, "Failed to deserialize object using Config deserializer: %1", &e);
   } catch (const Brask::Xml::XMLParseException &e) {
      Say(kLogWarning, "Failed to parse xml in deserizalizing object from config at %1: %2;", e.GetLine(), &e);
      if (rethrow) {
         throw;
      }
   }
   return result;
}

}  // namespace ZarvCommon
