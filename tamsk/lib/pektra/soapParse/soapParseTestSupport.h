#pragma once

// Helpers of the SOAP reading tests: feeding a document through a driver in pieces, and root
// handlers that read one value the way a data-object field or a stored object is read.

#include <memory>
#include <string>

#include "tamsk/lib/pektra/soapParse/ContextHandler.h"
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"
#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

namespace Pektra {
namespace SoapParse {
namespace Testing {

// The start tag of a SOAP envelope declaring the envelope, instance and schema prefixes.
extern const char kEnvelopeStart[];

struct Outcome {
   bool ok;
   std::string messages;
};

// Feeds the text in pieces of at most chunk bytes (0: as large as the driver's buffer allows),
// then ends the document, as every user of the driver does.
Outcome Feed(ExpatDriver &driver, const std::string &text, size_t chunk = 0);
// The same with the text cut once at offset.
Outcome FeedSplit(ExpatDriver &driver, const std::string &text, size_t offset);

// Reads every child of the document element with one handler made for type, as a data object
// reads one field: repeated children go to the same handler only for an array type.
class FieldRootHandler : public ContextHandler {
public:
   FieldRootHandler(const Version *version, const Type *type);
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   void AbortContext(std::string &messages) override { messages += "\nwhile in test root"; }

   TypedContextHandler *GetField() const { return _field.get(); }
   Brask::Ref<Any> GetValue() const;

private:
   class Wrapper;
   const Version *_version;
   const Type *_type;
   std::unique_ptr<ContextHandler> _wrapper;
   std::unique_ptr<TypedContextHandler> _field;
   MissingFieldList _absent;
};

// <w><v>text</v>...</w> with one v element per text.
std::string Wrap(std::initializer_list<std::string> texts);

// Reads value elements of type under the wrapper; messages on failure.
Outcome ReadField(const Version *version, const Type *type, const std::string &document, Brask::Ref<Any> &out);

// One serialized object through ObjectContextHandler, "xsi" predeclared, no limits.
Outcome ReadObject(const std::string &document, const Version *version, const Type *type, Brask::Ref<Any> &out,
                   MissingFieldList *absent = nullptr, size_t chunk = 0);

}  // namespace Testing
}  // namespace SoapParse
}  // namespace Pektra
