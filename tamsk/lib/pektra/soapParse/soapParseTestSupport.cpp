/*
 * Runs test documents through an ExpatDriver and reports whether parsing worked, together with the
 * messages. ReadField and ReadObject each push a root handler onto a driver of their own and call
 * Feed, which copies the text into the driver's buffer piece by piece and then ends the document.
 * The value is then taken from the root handler or has been written through a reference given to
 * it.
 */
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"

#include <algorithm>
#include <cstring>

#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"

namespace Pektra {
namespace SoapParse {
namespace Testing {

const char kEnvelopeStart[] =
   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
   "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";

namespace {

// The copy has no bounds check, so length has to fit the buffer the driver hands out.
bool FeedPiece(ExpatDriver &driver, const char *data, size_t length, std::string &messages) {
   void *buffer = driver.GetBuffer();
   std::memcpy(buffer, data, length);
   return driver.Parse(static_cast<int32_t>(length), false, messages);
}

}  // namespace

Outcome Feed(ExpatDriver &driver, const std::string &text, size_t chunk) {
   Outcome outcome{true, {}};
   // With chunk 0, a text of 20000 bytes goes in as 8172, 8172 and 3656; a larger chunk is cut
   // down to 8172.
   size_t step = chunk == 0 ? 8172 : std::min<size_t>(chunk, 8172);
   for (size_t offset = 0; offset < text.size(); offset += step) {
      size_t n = std::min(step, text.size() - offset);
      if (!FeedPiece(driver, text.data() + offset, n, outcome.messages)) {
         outcome.ok = false;
         return outcome;
      }
   }
   // Only this call sets the final flag, so text that stops inside an open element fails here.
   // Empty text skips the loop and comes straight to it.
   driver.GetBuffer();
   outcome.ok = driver.Parse(0, true, outcome.messages);
   return outcome;
}

Outcome FeedSplit(ExpatDriver &driver, const std::string &text, size_t offset) {
   Outcome outcome{true, {}};
   // Offset may not exceed the text's size, or the second length wraps around. Neither piece is
   // divided further, so each must fit the buffer.
   if (!FeedPiece(driver, text.data(), offset, outcome.messages) ||
       !FeedPiece(driver, text.data() + offset, text.size() - offset, outcome.messages)) {
      outcome.ok = false;
      return outcome;
   }
   driver.GetBuffer();
   outcome.ok = driver.Parse(0, true, outcome.messages);
   return outcome;
}

// The document element: hands every child to the root's one field handler.
class FieldRootHandler::Wrapper : public ContextHandler {
public:
   explicit Wrapper(FieldRootHandler *root) : _root(root) {}
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *, const char *,
                                        std::string &messages) override {
      // The first child creates the handler. A later one gets it again only if it handles arrays;
      // otherwise the null return and the message refuse it.
      if (_root->_field) {
         if (_root->_field->IsArrayHandler()) {
            return _root->_field.get();
         }
         AppendUnexpectedTag(messages, qualifiedName);
         return nullptr;
      }
      _root->_field.reset(
         CreateContextHandler(_root->_version, _root->_type, false, &_root->_absent, &defaultMoRefDefaults));
      return _root->_field.get();
   }
   void AbortContext(std::string &messages) override { messages += "\nwhile in test wrapper"; }

private:
   FieldRootHandler *_root;
};

FieldRootHandler::FieldRootHandler(const Version *version, const Type *type) : _version(version), _type(type) {}

ContextHandler *FieldRootHandler::SelectContextHandler(const char *, const char *, const char *, std::string &) {
   // The caller gets a plain pointer, so the root keeps ownership of the wrapper.
   _wrapper.reset(new Wrapper(this));
   return _wrapper.get();
}

Brask::Ref<Any> FieldRootHandler::GetValue() const {
   Brask::Ref<Any> value;
   if (_field) {
      _field->GetValue(value);
   }
   return value;
}

std::string Wrap(std::initializer_list<std::string> texts) {
   std::string document = "<w>";
   // Texts go in unescaped, so they can carry nested elements; literal special characters must
   // arrive escaped.
   for (const std::string &t : texts) {
      document += "<v>" + t + "</v>";
   }
   return document + "</w>";
}

Outcome ReadField(const Version *version, const Type *type, const std::string &document, Brask::Ref<Any> &out) {
   ExpatDriver driver(8172, 0, 0);
   FieldRootHandler root(version, type);
   driver.PushRootHandler(&root);
   Outcome outcome = Feed(driver, document);
   // A failed read clears out, so no earlier value can pass for a result.
   out = outcome.ok ? root.GetValue() : Brask::Ref<Any>();
   return outcome;
}

Outcome ReadObject(const std::string &document, const Version *version, const Type *type, Brask::Ref<Any> &out,
                   MissingFieldList *absent, size_t chunk) {
   MissingFieldList own;
   ExpatDriver driver(8172, 0, 0);
   driver.DeclareNamespace("xsi", kXsiNamespace);
   ObjectContextHandler root(version, type, &out, absent ? absent : &own, &defaultMoRefDefaults);
   driver.PushRootHandler(&root);
   return Feed(driver, document, chunk);
}

}  // namespace Testing
}  // namespace SoapParse
}  // namespace Pektra
