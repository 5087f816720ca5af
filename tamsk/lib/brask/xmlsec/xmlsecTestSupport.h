#pragma once

// Shared by the XML-security tests: parsed documents, canonical text, and the RSA and EC test
// keys of the TLS tests.

#include <gtest/gtest.h>

#include <string>

#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/main/xmlTestSupport.h"
#include "tamsk/lib/brask/xmlsec/canonicalizer.h"

namespace RavikTest {

std::string Canonical(Brask::Xml::Node *apex, std::shared_ptr<Brask::Xml::Security::NodeFilter> filter =
                                                 std::make_shared<Brask::Xml::Security::AcceptAllNodesFilter>());

// The element of the document whose local name is given, depth first; fails the test when absent.
Brask::Xml::ElementNode *FindByName(Brask::Xml::Node *from, const std::string &localName);

class SigningTest : public CryptoTest {
protected:
   void SetUp() override;

   Brask::Ref<Brask::Crypto::PrivateKey> rsaKey_;  // belongs to rsaCertificate_
   Brask::Ref<Brask::Crypto::Certificate> rsaCertificate_;
   Brask::Ref<Brask::Crypto::PublicKey> rsaPublic_;
   Brask::Ref<Brask::Crypto::PublicKey> otherPublic_;  // an RSA key of no certificate
   Brask::Ref<Brask::Crypto::PrivateKey> ecKey_;
};

}  // namespace RavikTest
