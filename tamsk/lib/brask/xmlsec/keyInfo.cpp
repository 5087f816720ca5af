/*
 * Builds the whole KeyInfo subtree in the constructor, so that GetElement only hands out a
 * finished element. Every element name takes its prefix from the shared signature context, which
 * must therefore have its prefix set beforehand.
 */
#include "tamsk/lib/brask/xmlsec/keyInfo.h"

#include <vector>

#include "lib/misc/base64.h"
#include "tamsk/lib/brask/xmlsec/signatureContext.h"

namespace Brask {
namespace Xml {
namespace Security {

X509KeyInfo::X509KeyInfo(const std::shared_ptr<SignatureContext> &context,
                         const std::list<Ref<Crypto::Certificate>> &certificates)
    : _context(context), _certificates(certificates) {
   CreateElementNode(_context->GetPrefix(), "KeyInfo", _element);
   Ref<ElementNode> x509Data;
   CreateElementNode(_context->GetPrefix(), "X509Data", x509Data);
   _element->AppendChild(x509Data.GetPtr());
   for (const Ref<Crypto::Certificate> &certificate : _certificates) {
      AppendX509Certificate(x509Data.GetPtr(), certificate.GetPtr());
   }
}

void X509KeyInfo::AppendX509Certificate(ElementNode *x509Data, Crypto::Certificate *certificate) {
   Crypto::Blob *der = certificate->GetDerBlob();
   // This size is only the room offered to the encoder; the text is cut to the length it reports,
   // so unused bytes at the end never reach the document.
   std::vector<char> encoded(Base64_EncodedLength(der->GetData(), der->GetSize()));
   size_t length = 0;
   Base64_Encode(der->GetData(), der->GetSize(), encoded.data(), encoded.size(), &length);
   Ref<ElementNode> element;
   CreateElementNode(_context->GetPrefix(), "X509Certificate", element);
   Ref<TextNode> text;
   CreateTextNode(text);
   text->SetText(std::string(encoded.data(), length));
   element->AppendChild(text.GetPtr());
   x509Data->AppendChild(element.GetPtr());
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
