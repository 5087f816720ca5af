#pragma once

// What stands behind the KeyInfo element of a signature: X.509 certificates, or an element of the
// caller's (a security-token reference, for instance).

#include <list>
#include <memory>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Brask {
namespace Xml {
namespace Security {

class SignatureContext;

enum class KeyInfoType : uint32_t {
   Extended = 0,
   X509 = 1,
};

class KeyInfo : public virtual Object {
public:
   virtual KeyInfoType GetType() const = 0;
   virtual void GetElement(Ref<ElementNode> &out) const = 0;

protected:
   virtual ~KeyInfo() = default;
};

// Its element is the KeyInfo element, holding one X509Data with a base64 X509Certificate per
// certificate, in list order. It declares no namespace: the Signature element does.
class X509KeyInfo : public KeyInfo, public ObjectImpl {
public:
   X509KeyInfo(const std::shared_ptr<SignatureContext> &context,
               const std::list<Ref<Crypto::Certificate>> &certificates);

   KeyInfoType GetType() const override { return KeyInfoType::X509; }
   void GetElement(Ref<ElementNode> &out) const override { out = _element; }

private:
   void AppendX509Certificate(ElementNode *x509Data, Crypto::Certificate *certificate);

   std::shared_ptr<SignatureContext> _context;
   Ref<ElementNode> _element;
   std::list<Ref<Crypto::Certificate>> _certificates;
};

// Its element is the caller's content itself, not the KeyInfo element around it.
class KeyInfoExtended : public KeyInfo, public ObjectImpl {
public:
   explicit KeyInfoExtended(ElementNode *content) : _content(content) {}

   KeyInfoType GetType() const override { return KeyInfoType::Extended; }
   void GetElement(Ref<ElementNode> &out) const override { out = _content; }

private:
   Ref<ElementNode> _content;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
