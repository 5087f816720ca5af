/*
 * Helpers for the XML signature tests: canonical text of a subtree, element lookup by local name,
 * and a fixture that loads the keys. SetUp runs the base fixture first and then reads the key
 * paths from certs_.
 */
#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"

namespace RavikTest {

using namespace Brask;
using namespace Brask::Xml;

std::string Canonical(Node *apex, std::shared_ptr<Security::NodeFilter> filter) {
   std::string out;
   ScratchStringWriter writer(out);
   Security::C14NCanonicalizerExclusive().Canonicalize(Security::FilteredNodeIterator(apex, std::move(filter)), writer);
   return out;
}

// Tests the starting node before its children, in document order, so the first match wins; from
// must not be null.
ElementNode *FindByName(Node *from, const std::string &localName) {
   auto *element = dynamic_cast<ElementNode *>(from);
   if (element != nullptr && element->GetName() == localName) {
      return element;
   }
   for (Node *child = from->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (ElementNode *found = FindByName(child, localName)) {
         return found;
      }
   }
   return nullptr;
}

void SigningTest::SetUp() {
   CryptoTest::SetUp();
   Crypto::LoadPrivateKey(certs_->rsaServerKey, "", rsaKey_);
   rsaCertificate_ = Load(certs_->rsaServerPem);
   rsaCertificate_->GetPublicKey(rsaPublic_);
   Crypto::LoadPrivateKey(certs_->serverKey, "", ecKey_);
   const std::string der = certs_->dir + "/rsa-other.pub.der";
   // rfind with position 0 looks only at the start, so this asks whether the output begins with
   // FAILED.
   ASSERT_EQ(Shell("openssl rsa -in " + certs_->rsaOtherKey + " -RSAPublicKey_out -outform DER -out " + der + " 2>&1")
                .rfind("FAILED", 0),
             std::string::npos);
   std::string bytes = ReadWholeFile(der);
   Crypto::CreatePublicKey(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                           otherPublic_);
}

}  // namespace RavikTest
