/*
 * Builds a Reference element and keeps its digest in step with the node its URI names. The
 * constructor creates the element tree, and the transform methods extend that tree together with
 * the matching fields. ComputeDigest resolves the URI, filters, canonicalizes and hashes;
 * UpdateDigestValue stores the result and Verify compares against it. A canonicalization transform
 * has to be set before either of them, and an enveloped reference should already sit inside its
 * signature, because the node to leave out is found through the element's parents.
 */
#include "tamsk/lib/brask/xmlsec/signatureReference.h"

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/xmlsec/uriResolver.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace {

// Reads the prefix at the moment of creation, so it must be set on the context before a reference
// is constructed.
Ref<ElementNode> NewElement(const SignatureContext &context, const char *name) {
   Ref<ElementNode> element;
   CreateElementNode(context.GetPrefix(), name, element);
   return element;
}

}  // namespace

SignatureReferenceImpl::SignatureReferenceImpl(const std::shared_ptr<SignatureContext> &context, ElementNode *root,
                                               const std::string &uri, const std::string &digestMethod)
    : _context(context), _root(root), _uri(uri), _digestMethod(digestMethod) {
   _element = NewElement(*_context, "Reference");
   _element->SetAttribute("URI", _uri);
   Ref<ElementNode> method = NewElement(*_context, "DigestMethod");
   method->SetAttribute("Algorithm", _digestMethod);
   _element->AppendChild(method.GetPtr());
   Ref<ElementNode> value = NewElement(*_context, "DigestValue");
   _element->AppendChild(value.GetPtr());
   // The text node starts out empty and is kept as a member, so that later updates and checks
   // reach the digest value without searching the tree.
   CreateTextNode(_digestText);
   value->AppendChild(_digestText.GetPtr());
}

// Resolves anew on each call, so changes to the document are seen. The result is a bare pointer
// that carries no reference of its own; ComputeDigest wraps it in a Ref while working.
Node *SignatureReferenceImpl::GetReferent() const {
   Ref<Node> referent;
   _context->CreateURIResolver()->Resolve(_root.GetPtr(), _uri, referent);
   if (!referent) {
      throw MissingReferentException("The URI could not be resolved: " + _uri);
   }
   return referent.GetPtr();
}

// Creates the Transforms element on first use and puts it ahead of DigestMethod. The returned
// Transform is not attached yet: the caller decides whether it goes first or last.
Ref<ElementNode> SignatureReferenceImpl::NewTransform(const std::string &algorithm) {
   if (!_transforms) {
      _transforms = NewElement(*_context, "Transforms");
      _element->InsertBefore(_transforms.GetPtr(), _element->GetFirstChild());
   }
   Ref<ElementNode> transform = NewElement(*_context, "Transform");
   transform->SetAttribute("Algorithm", algorithm);
   return transform;
}

void SignatureReferenceImpl::AddEnvelopedSignatureTransform() {
   if (_enveloped) {
      return;
   }
   Ref<ElementNode> transform = NewTransform(Identifiers::kEnvelopedSignature);
   // Canonicalization may have been set earlier, so the new transform goes in front of whatever is
   // there. This keeps the order independent of the order of calls.
   if (Node *first = _transforms->GetFirstChild()) {
      _transforms->InsertBefore(transform.GetPtr(), first);
   } else {
      _transforms->AppendChild(transform.GetPtr());
   }
   _enveloped = true;
}

void SignatureReferenceImpl::SetCanonicalizationTransform(const std::string &algorithm) {
   // On a second call the existing Transform is found by its current algorithm and rewritten in
   // place, so setting "urn:first" and then another method leaves one element. On the first call
   // the method is still empty and the search is skipped.
   if (!_canonicalizationMethod.empty() && _transforms) {
      FilteredNodeIterator cursor(_transforms.GetPtr(), std::make_shared<SkipWsAndCommentsFilter>());
      for (cursor.FirstChild(); cursor.Get() != nullptr; cursor.NextSibling()) {
         auto *transform = dynamic_cast<ElementNode *>(cursor.Get());
         std::string current;
         if (transform != nullptr && transform->GetName() == "Transform" &&
             transform->GetAttribute("Algorithm", current) && current == _canonicalizationMethod) {
            transform->SetAttribute("Algorithm", algorithm);
            _canonicalizationMethod = algorithm;
            return;
         }
      }
   }
   Ref<ElementNode> transform = NewTransform(algorithm);
   _transforms->AppendChild(transform.GetPtr());
   _canonicalizationMethod = algorithm;
}

std::vector<unsigned char> SignatureReferenceImpl::ComputeDigest() const {
   Ref<Node> referent(GetReferent());
   std::shared_ptr<NodeFilter> filter;
   if (_enveloped) {
      // The element's parent is SignedInfo and the parent of that is the signature, which is left
      // out with all it contains. Otherwise storing the digest would change the very content it
      // was computed from.
      Node *signedInfo = _element->GetParent();
      filter = std::make_shared<ExcludeNodeFilter>(signedInfo != nullptr ? signedInfo->GetParent() : nullptr);
   } else {
      filter = std::make_shared<AcceptAllNodesFilter>();
   }
   // While no canonicalization transform is set, the method is empty, is not registered, and this
   // call throws.
   std::shared_ptr<CanonicalizerInt> canonicalizer = _context->GetCanonicalizer(_canonicalizationMethod);
   std::string canonical;
   ScratchStringWriter writer(canonical);
   canonicalizer->Canonicalize(FilteredNodeIterator(referent.GetPtr(), filter), writer);
   std::vector<unsigned char> digest;
   _context->GetHashAlgorithm(_digestMethod)
      ->CalcHash(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), digest);
   return digest;
}

void SignatureReferenceImpl::UpdateDigestValue() {
   // The digest is complete before the text node is touched, so an exception leaves the stored
   // value as it was.
   std::vector<unsigned char> digest = ComputeDigest();
   _digestText->SetText(Base64Encode(digest.data(), digest.size()));
}

// Returns false for a stored value that differs or is not base64. Failures in ComputeDigest, such
// as an unresolved URI or an unsupported algorithm, are passed on as exceptions.
bool SignatureReferenceImpl::Verify() {
   std::vector<unsigned char> digest = ComputeDigest();
   std::vector<uint8_t> stored;
   try {
      Base64Decode(_digestText->GetText(), stored);
   } catch (const Base64FormatException &) {
      return false;
   }
   // The sizes must be compared first, because std::equal takes its length from the stored bytes
   // alone and would read past the end of a shorter digest.
   return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
