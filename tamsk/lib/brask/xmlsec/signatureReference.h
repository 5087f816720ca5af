#pragma once

// One Reference of a signature: the part of the document it names by URI, its transforms, its
// digest method and its base64 digest value.

#include <memory>
#include <string>

#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/xmlsec/signatureContext.h"

namespace Brask {
namespace Xml {
namespace Security {

class SignatureReference : public virtual Object {
public:
   virtual ElementNode *GetElement() const = 0;
   virtual const std::string &GetUri() const = 0;
   // Throws MissingReferentException or DuplicateURIException.
   virtual Node *GetReferent() const = 0;
   virtual const std::string &GetDigestMethod() const = 0;
   // Empty until a canonicalization transform is set.
   virtual const std::string &GetCanonicalizationMethod() const = 0;
   virtual bool IsEnveloped() const = 0;
   // Always the first transform, added once.
   virtual void AddEnvelopedSignatureTransform() = 0;
   // At most one, after the enveloped one; a second call replaces the algorithm.
   virtual void SetCanonicalizationTransform(const std::string &algorithm) = 0;
   virtual bool Verify() = 0;
   virtual void UpdateDigestValue() = 0;

protected:
   virtual ~SignatureReference() = default;
};

class SignatureReferenceImpl : public SignatureReference, public ObjectImpl {
public:
   SignatureReferenceImpl(const std::shared_ptr<SignatureContext> &context, ElementNode *root, const std::string &uri,
                          const std::string &digestMethod);

   ElementNode *GetElement() const override { return _element.GetPtr(); }
   const std::string &GetUri() const override { return _uri; }
   Node *GetReferent() const override;
   const std::string &GetDigestMethod() const override { return _digestMethod; }
   const std::string &GetCanonicalizationMethod() const override { return _canonicalizationMethod; }
   bool IsEnveloped() const override { return _enveloped; }
   void AddEnvelopedSignatureTransform() override;
   void SetCanonicalizationTransform(const std::string &algorithm) override;
   bool Verify() override;
   void UpdateDigestValue() override;

private:
   Ref<ElementNode> NewTransform(const std::string &algorithm);
   std::vector<unsigned char> ComputeDigest() const;

   std::shared_ptr<SignatureContext> _context;
   Ref<ElementNode> _root;
   Ref<ElementNode> _element;
   Ref<TextNode> _digestText;
   std::string _uri;
   std::string _digestMethod;
   std::string _canonicalizationMethod;
   bool _enveloped = false;
   Ref<ElementNode> _transforms;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
