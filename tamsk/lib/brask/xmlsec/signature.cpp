/*
 * Builds a Signature element and keeps references to the parts that change later, so signing
 * updates the tree in place. Sign refreshes the reference digests, signs the canonical bytes of
 * SignedInfo and stores the result as base64 text. Verify checks the references and the required
 * URIs first, and only then asks the provider for keys and tests the signature value. Both
 * directions get their bytes from CanonicalizeSignedInfo, and algorithms are looked up in the
 * shared context at the time of use.
 */
#include "tamsk/lib/brask/xmlsec/signature.h"

#include <vector>

#include "lib/misc/base64.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/brask/xmlsec/uriResolver.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace {

// Adds no namespace declaration: the names resolve through the one that the constructor puts on
// the Signature element.
Ref<ElementNode> AppendElement(const SignatureContext &context, ElementNode *parent, const char *name) {
   Ref<ElementNode> element;
   CreateElementNode(context.GetPrefix(), name, element);
   parent->AppendChild(element.GetPtr());
   return element;
}

}  // namespace

void CreateSignature(ElementNode *root, const std::string &canonicalizationMethod, const std::string &signatureMethod,
                     const std::string &prefix, Ref<Signature> &out) {
   auto context = std::make_shared<SignatureContext>();
   // Has to precede the construction below, because the SignatureImpl constructor already names
   // its elements with this prefix.
   context->SetPrefix(prefix);
   out = MakeRef<SignatureImpl>(context, root, canonicalizationMethod, signatureMethod);
}

SignatureImpl::SignatureImpl(const std::shared_ptr<SignatureContext> &context, ElementNode *root,
                             const std::string &canonicalizationMethod, const std::string &signatureMethod)
    : _context(context),
      _root(root),
      _canonicalizationMethod(canonicalizationMethod),
      _signatureMethod(signatureMethod) {
   _logger = Service::CreateLogger("Brask::Xml::Security");
   const std::string &prefix = _context->GetPrefix();
   CreateElementNode(prefix, "Signature", _signatureElement);
   // The prefix "ds" gives the attribute xmlns:ds; an empty prefix gives a plain xmlns, the
   // default namespace.
   _signatureElement->SetAttribute(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix,
                                   Identifiers::kDsigNamespace);
   _signedInfo = AppendElement(*_context, _signatureElement.GetPtr(), "SignedInfo");
   // Both method elements go in before any Reference can: AddReference appends to SignedInfo, and
   // XML Signature prescribes this order.
   AppendElement(*_context, _signedInfo.GetPtr(), "CanonicalizationMethod")
      ->SetAttribute("Algorithm", _canonicalizationMethod);
   AppendElement(*_context, _signedInfo.GetPtr(), "SignatureMethod")->SetAttribute("Algorithm", _signatureMethod);
   Ref<ElementNode> value = AppendElement(*_context, _signatureElement.GetPtr(), "SignatureValue");
   // The node is kept as a member so that Sign replaces its text; signing again does not add a
   // second value.
   CreateTextNode(_signatureValue);
   value->AppendChild(_signatureValue.GetPtr());
}

void SignatureImpl::AddReference(const std::string &uri, const std::string &digestMethod,
                                 Ref<SignatureReference> &out) {
   Ref<SignatureReference> reference = MakeRef<SignatureReferenceImpl>(_context, _root.GetPtr(), uri, digestMethod);
   // Both steps are needed: the list is what Sign and Verify work through, while the element in
   // SignedInfo is what the signature covers.
   _references.push_back(reference);
   _signedInfo->AppendChild(reference->GetElement());
   out = reference;
}

void SignatureImpl::SetKeyInfo(ElementNode *content) {
   Ref<ElementNode> keyInfoElement;
   if (_keyInfo) {
      // Relies on KeyInfo being the last child of Signature, which holds as long as nothing is
      // appended after it.
      keyInfoElement = NarrowToType<ElementNode>(_signatureElement->GetLastChild());
      if (Node *old = keyInfoElement->GetFirstChild()) {
         // Holds a reference across RemoveChild, so the old node stays alive while it is being
         // detached.
         Ref<Node> removed(old);
         keyInfoElement->RemoveChild(old);
      }
   } else {
      keyInfoElement = AppendElement(*_context, _signatureElement.GetPtr(), "KeyInfo");
   }
   keyInfoElement->AppendChild(content);
   _keyInfo = MakeRef<KeyInfoExtended>(content);
}

void SignatureImpl::SetX509KeyInfo(const std::list<Ref<Crypto::Certificate>> &certificates) {
   if (_keyInfo) {
      Ref<ElementNode> reported;
      _keyInfo->GetElement(reported);
      // Extended key information reports the caller's content; the KeyInfo element around it
      // goes too, so that the signature never carries two.
      Ref<Node> old(_keyInfo->GetType() == KeyInfoType::Extended ? reported->GetParent() : reported.GetPtr());
      if (old && old->GetParent() == _signatureElement.GetPtr()) {
         _signatureElement->RemoveChild(old.GetPtr());
      }
      _keyInfo = nullptr;
   }
   Ref<X509KeyInfo> keyInfo = MakeRef<X509KeyInfo>(_context, certificates);
   _keyInfo = keyInfo;
   Ref<ElementNode> element;
   keyInfo->GetElement(element);
   // Appended last, after SignatureValue, where SetKeyInfo looks for it.
   _signatureElement->AppendChild(element.GetPtr());
}

// Computed afresh from the current tree on each call, so a change to SignedInfo after Sign no
// longer matches the stored value.
std::string SignatureImpl::CanonicalizeSignedInfo() const {
   std::shared_ptr<CanonicalizerInt> canonicalizer = _context->GetCanonicalizer(_canonicalizationMethod);
   std::string canonical;
   ScratchStringWriter writer(canonical);
   canonicalizer->Canonicalize(FilteredNodeIterator(_signedInfo.GetPtr(), std::make_shared<AcceptAllNodesFilter>()),
                               writer);
   return canonical;
}

void SignatureImpl::Sign(const Ref<Crypto::PrivateKey> &key) {
   // The digest values are part of SignedInfo, so they must be current before its bytes are taken;
   // in the reverse order the signature would cover the old digests.
   for (const Ref<SignatureReference> &reference : _references) {
      reference->UpdateDigestValue();
   }
   std::string canonical = CanonicalizeSignedInfo();
   std::vector<unsigned char> signature;
   try {
      _context->GetSignAlgorithm(_signatureMethod, key)
         ->Sign(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), signature);
   } catch (const Crypto::CryptoException &e) {
      // At this point the digests are already updated, but SignatureValue still has its former
      // text.
      throw SignatureGenerationException(e.what());
   }
   std::vector<char> encoded(Base64_EncodedLength(signature.data(), signature.size()));
   size_t length = 0;
   Base64_Encode(signature.data(), signature.size(), encoded.data(), encoded.size(), &length);
   _signatureValue->SetText(std::string(encoded.data(), length));
}

// The order matters: if the references fail, the provider is not asked for keys and SignatureValue
// is not examined.
bool SignatureImpl::Verify(VerificationKeyProvider *provider, const std::set<std::string> &requiredUris) {
   return VerifyReferences(requiredUris) && VerifySignedInfo(provider);
}

bool SignatureImpl::VerifyReferences(const std::set<std::string> &requiredUris) {
   // Starts with all required URIs and shrinks as referents are found to contain them. With "#a"
   // and "#b" required and a single valid reference whose referent holds only "#a", "#b" is left
   // over and the result is false.
   std::set<std::string> missing = requiredUris;
   std::shared_ptr<URIResolver> resolver = _context->CreateURIResolver();
   const bool verbose = _logger->level >= Service::kLogVerbose;
   for (const Ref<SignatureReference> &reference : _references) {
      bool valid = reference->Verify();
      if (verbose) {
         Service::Log(_logger, Service::kLogVerbose, "Verification of signature Reference URI: `%1' ; is-valid: %2",
                      reference->GetUri(), valid);
      }
      for (auto uri = missing.begin(); uri != missing.end();) {
         Ref<Node> found;
         resolver->Resolve(reference->GetReferent(), *uri, found);
         // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
         uri = found ? missing.erase(uri) : std::next(uri);
      }
      // URIs found in this referent were struck off above, but that does not count when the digest
      // is wrong: one invalid reference fails the whole check.
      if (!valid) {
         if (verbose) {
            Service::Log(_logger, Service::kLogVerbose, "Missing reference count: %1",
                         static_cast<unsigned long>(missing.size()));
         }
         return false;
      }
   }
   if (verbose) {
      Service::Log(_logger, Service::kLogVerbose, "Missing reference count: %1",
                   static_cast<unsigned long>(missing.size()));
   }
   return missing.empty();
}

bool SignatureImpl::VerifySignedInfo(VerificationKeyProvider *provider) {
   std::list<Ref<Crypto::PublicKey>> keys;
   provider->GetVerificationKeys(_keyInfo.GetPtr(), keys);
   if (keys.empty()) {
      // Thrown rather than returned as false, so a caller can tell the lack of a key from a
      // signature that does not match.
      throw SignatureVerificationException("No verification key available.");
   }
   const std::string &text = _signatureValue->GetText();
   if (text.empty()) {
      return false;
   }
   // The text's own length is room enough, since four base64 characters yield at most three bytes;
   // the resize below trims to what was decoded.
   std::vector<unsigned char> signature(text.size());
   size_t length = 0;
   if (!Base64_Decode(text.c_str(), signature.data(), signature.size(), &length)) {
      return false;
   }
   signature.resize(length);
   std::string canonical = CanonicalizeSignedInfo();
   bool result = false;
   try {
      // Keys are tried in the provider's order and the first match ends the loop. The try block
      // surrounds the loop, so a CryptoException ends the verification instead of moving on to the
      // next key.
      for (const Ref<Crypto::PublicKey> &key : keys) {
         if (_context->GetVerifyAlgorithm(_signatureMethod, key)
                ->Verify(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), signature)) {
            result = true;
            break;
         }
      }
   } catch (const Crypto::CryptoException &e) {
      throw SignatureVerificationException(e.what());
   }
   if (_logger->level >= Service::kLogVerbose) {
      Service::Log(_logger, Service::kLogVerbose, "Verification of signature SignedInfo: is-valid: %1", result);
   }
   return result;
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
