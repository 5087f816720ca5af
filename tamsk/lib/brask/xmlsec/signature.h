#pragma once

// One XML Signature element inside a caller's document: SignedInfo with its methods and
// references, SignatureValue and, once set, KeyInfo. Not locked: one thread at a time.

#include <list>
#include <memory>
#include <set>
#include <string>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/xmlsec/keyInfo.h"
#include "tamsk/lib/brask/xmlsec/signatureReference.h"

namespace Brask {
namespace Xml {
namespace Security {

// The caller's source of the keys a signature is verified with.
class VerificationKeyProvider {
public:
   // Appends the candidate keys in the order they are to be tried; keyInfo is null when the
   // signature has none.
   virtual void GetVerificationKeys(KeyInfo *keyInfo, std::list<Ref<Crypto::PublicKey>> &keys) = 0;

protected:
   virtual ~VerificationKeyProvider() = default;
};

class Signature : public virtual Object {
public:
   virtual ElementNode *GetElement() const = 0;
   virtual const std::string &GetCanonicalizationMethod() const = 0;
   virtual const std::string &GetSignatureMethod() const = 0;
   // Replaces the list that Sign and Verify work through; the Reference elements stay as they are.
   virtual void SetReferences(const std::list<Ref<SignatureReference>> &references) = 0;
   // True when every reference verifies, every required URI ("" or "#id") lies inside a referent
   // and one of the provider's keys verifies SignatureValue.
   virtual bool Verify(VerificationKeyProvider *provider, const std::set<std::string> &requiredUris) = 0;
   virtual void Sign(const Ref<Crypto::PrivateKey> &key) = 0;
   virtual void AddReference(const std::string &uri, const std::string &digestMethod, Ref<SignatureReference> &out) = 0;
   // Replaces the whole KeyInfo element.
   virtual void SetX509KeyInfo(const std::list<Ref<Crypto::Certificate>> &certificates) = 0;
   // The content becomes the only child of the one KeyInfo element.
   virtual void SetKeyInfo(ElementNode *content) = 0;

protected:
   virtual ~Signature() = default;
};

// The references resolve their URIs in root's subtree wherever the Signature element is placed
// (the caller appends GetElement() to its document). Identifiers are checked only when used.
void CreateSignature(ElementNode *root, const std::string &canonicalizationMethod, const std::string &signatureMethod,
                     const std::string &prefix, Ref<Signature> &out);

class SignatureImpl : public Signature, public ObjectImpl {
public:
   SignatureImpl(const std::shared_ptr<SignatureContext> &context, ElementNode *root,
                 const std::string &canonicalizationMethod, const std::string &signatureMethod);

   ElementNode *GetElement() const override { return _signatureElement.GetPtr(); }
   const std::string &GetCanonicalizationMethod() const override { return _canonicalizationMethod; }
   const std::string &GetSignatureMethod() const override { return _signatureMethod; }
   void SetReferences(const std::list<Ref<SignatureReference>> &references) override { _references = references; }
   bool Verify(VerificationKeyProvider *provider, const std::set<std::string> &requiredUris) override;
   void Sign(const Ref<Crypto::PrivateKey> &key) override;
   void AddReference(const std::string &uri, const std::string &digestMethod, Ref<SignatureReference> &out) override;
   void SetX509KeyInfo(const std::list<Ref<Crypto::Certificate>> &certificates) override;
   void SetKeyInfo(ElementNode *content) override;

private:
   // The bytes that SignatureValue signs.
   std::string CanonicalizeSignedInfo() const;
   bool VerifyReferences(const std::set<std::string> &requiredUris);
   bool VerifySignedInfo(VerificationKeyProvider *provider);

   Ref<Service::Logger> _logger;
   std::shared_ptr<SignatureContext> _context;
   Ref<ElementNode> _root;
   Ref<ElementNode> _signatureElement;
   Ref<TextNode> _signatureValue;
   Ref<ElementNode> _signedInfo;
   Ref<KeyInfo> _keyInfo;
   std::string _canonicalizationMethod;
   std::string _signatureMethod;
   std::list<Ref<SignatureReference>> _references;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
