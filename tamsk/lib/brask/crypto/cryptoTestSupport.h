#pragma once

// Shared by the certificate, format and TLS context tests: the library bound once, files read
// whole, and the openssl command.

#include <gtest/gtest.h>

#include <string>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/crypto/certificate.h"

namespace RavikTest {

class CryptoTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSL_Init(nullptr); }
   void SetUp() override {
      certs_ = GetTestCertificates();
      ASSERT_NE(certs_, nullptr);
   }

   Brask::Ref<Brask::Crypto::Certificate> Load(const std::string &pem) {
      Brask::Ref<Brask::Crypto::Certificate> certificate;
      Brask::Crypto::LoadCertificate(pem, "", certificate);
      return certificate;
   }

   const TestCertificates *certs_ = nullptr;
};

// Runs a shell command; its standard output, or "FAILED: " and the output when it fails.
std::string Shell(const std::string &command);
std::string ReadWholeFile(const std::string &path);

}  // namespace RavikTest
