/*
 * Parses the request into a tree, edits that tree in place and serializes it once at the end. Sign
 * looks for the parts in a fixed order, Envelope, Header, Body, Security, Timestamp, Assertion and
 * its ID, and the first one missing decides the message. The parser pool is the only state kept
 * between calls; document and signature belong to a single call.
 */
#include "tamsk/lib/pektra/requestSigner.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/xmlsec/signature.h"
#include "tamsk/lib/brask/xmlsec/signatureContext.h"

namespace Pektra {

namespace {

const char kWsuNamespace[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char kSaml2TokenType[] = "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV2.0";
const char kSamlIdValueType[] = "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID";

// The returned pointer is borrowed from the parent's tree, so it is good only while the document
// is held.
Brask::Xml::ElementNode *Required(const Brask::Xml::ElementNode *parent, const char *localName, const char *message) {
   Brask::Xml::ElementNode *child = parent->FindChildElement(localName);
   if (!child) {
      throw Brask::InvalidArgumentException(message);
   }
   return child;
}

}  // namespace

RequestSigner::RequestSigner() { Brask::Xml::CreateXMLParserPool(_parsers); }

RequestSigner::~RequestSigner() = default;

void RequestSigner::Sign(const std::string &request, const Brask::Ref<Brask::Crypto::PrivateKey> &key,
                         Brask::Writer &out) {
   namespace Security = Brask::Xml::Security;
   namespace Ids = Brask::Xml::Security::Identifiers;
   Brask::Ref<Brask::Xml::XMLParserPool::ParserLease> lease;
   _parsers->Lease(lease);
   Brask::Ref<Brask::Xml::Document> document;
   lease->GetParser()->Parse(request, document);

   Brask::Xml::ElementNode *root = document ? document->GetRootElement() : nullptr;
   // A parse that yields no document ends in the same message as a wrong root. The name is
   // compared without its prefix, so soapenv:Envelope passes.
   if (!root || root->GetName() != "Envelope") {
      throw Brask::InvalidArgumentException("Missing Envelope element");
   }
   Brask::Xml::ElementNode *header = Required(root, "Header", "Missing Header element");
   Brask::Xml::ElementNode *body = Required(root, "Body", "Missing Body element");
   // The wsu prefix is bound on Body itself because the wsu:Id attribute set next uses it.
   body->SetAttribute("xmlns:wsu", kWsuNamespace);
   body->SetAttribute("wsu:Id", "body");
   Brask::Xml::ElementNode *security = Required(header, "Security", "Missing Security element");
   Brask::Xml::ElementNode *timestamp = Required(security, "Timestamp", "Missing Timestamp element");
   timestamp->SetAttribute("wsu:Id", "wssu-timestamp");
   Brask::Xml::ElementNode *assertion = Required(security, "Assertion", "Missing Assertion element");
   std::string assertionId;
   if (!assertion->GetAttribute("ID", assertionId)) {
      throw Brask::InvalidArgumentException("Missing Assertion ID attribute");
   }

   Brask::Ref<Security::Signature> signature;
   Security::CreateSignature(root, Ids::kExclusiveC14N, Ids::kRsaSha256, "ds", signature);
   // Each URI is "#" plus a wsu:Id value set above, so the two places must change together. The
   // timestamp reference comes first in the output.
   for (const char *uri : {"#wssu-timestamp", "#body"}) {
      Brask::Ref<Security::SignatureReference> reference;
      signature->AddReference(uri, Ids::kSha1, reference);
      reference->SetCanonicalizationTransform(Ids::kExclusiveC14N);
   }
   security->AppendChild(signature->GetElement());

   Brask::Ref<Brask::Xml::ElementNode> tokenReference;
   Brask::Xml::CreateElementNode("wsse", "SecurityTokenReference", tokenReference);
   tokenReference->SetAttribute("wsse11:TokenType", kSaml2TokenType);
   Brask::Ref<Brask::Xml::ElementNode> keyIdentifier;
   Brask::Xml::CreateElementNode("wsse", "KeyIdentifier", keyIdentifier);
   keyIdentifier->SetAttribute("ValueType", kSamlIdValueType);
   Brask::Ref<Brask::Xml::TextNode> idText;
   Brask::Xml::CreateTextNode(idText);
   idText->SetText(assertionId);
   keyIdentifier->AppendChild(idText.GetPtr());
   tokenReference->AppendChild(keyIdentifier.GetPtr());
   signature->SetKeyInfo(tokenReference.GetPtr());

   // Identifiers, references and key info must all be in place by now. A later change inside Body
   // or Timestamp would no longer match the digests.
   signature->Sign(key);
   document->Write(out);
}

}  // namespace Pektra
