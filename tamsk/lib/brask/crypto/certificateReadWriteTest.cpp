/*
 * Drives the PEM, DER and key-store readers and writers and checks the files and chains they
 * produce. Key-store files are built with RecordBytes and taken apart with Records, which share no
 * code with the class under test, so a layout mistake made alike in reading and writing still
 * shows. The fixture gives each test its own directory, and some tests count its entries to prove
 * that no temporary file stays behind.
 */
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/crypto/certificateImpl.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"

namespace Brask::Crypto {
namespace {

using RavikTest::ReadWholeFile;

// Spelled out again here, so that a changed record name in the writer fails the tests.
constexpr const char *kChainName = "--BEGIN CERTIFICATE--";

// Lowest byte first on any machine: U32(260) is the bytes 4, 1, 0, 0. The brace list keeps the
// zero bytes.
std::string U32(uint32_t v) {
   return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 24)};
}

// The name is padded with zeros to 256 bytes, so "payload" under "other" takes 256 + 4 + 7 = 267
// bytes. A name of 256 bytes or more would lose its closing NUL.
std::string RecordBytes(const std::string &name, const std::string &data) {
   std::string header = name;
   header.resize(256, '\0');
   return header + U32(static_cast<uint32_t>(data.size())) + data;
}

// The records of a key-store file as (name, data) pairs.
std::vector<std::pair<std::string, std::string>> Records(const std::string &file) {
   std::vector<std::pair<std::string, std::string>> records;
   std::string bytes = ReadWholeFile(file);
   for (size_t at = 0; at + 260 <= bytes.size();) {
      // c_str() ends the name at its first NUL, which drops the padding.
      std::string name = bytes.substr(at, 256).c_str();
      // The casts to unsigned char keep bytes from 0x80 up from being sign-extended; the top byte
      // is also widened first, because shifting it by 24 could overflow an int.
      uint32_t length = static_cast<unsigned char>(bytes[at + 256]) | static_cast<unsigned char>(bytes[at + 257]) << 8 |
                        static_cast<unsigned char>(bytes[at + 258]) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 259])) << 24;
      // substr stops at the end of the file, so a length that is too large gives shorter data, not
      // an exception.
      records.emplace_back(name, bytes.substr(at + 260, length));
      at += 260 + length;
   }
   return records;
}

// The pointers are borrowed: they stay valid only while the caller holds the first certificate.
std::vector<Certificate *> Chain(const Ref<Certificate> &first) {
   std::vector<Certificate *> chain;
   for (Certificate *c = first.GetPtr(); c != nullptr; c = c->GetNext()) {
      chain.push_back(c);
   }
   return chain;
}

class CertificateFormatTest : public RavikTest::CryptoTest {
protected:
   Ref<CertificateReadWrite> Keystore() {
      Ref<CertificateReadWrite> rw;
      CreateCertificateReadWrite(kCertificateFormatKeystore, rw);
      return rw;
   }
   // server, CA and self-signed in that order.
   Ref<Certificate> ThreeCertificates() {
      // PEM is text, so joined files make one file with three certificates. It leaves three.pem in
      // dir_, which a test that counts entries must allow for.
      return Load(dir_.Write("three.pem", ReadWholeFile(certs_->serverPem) + ReadWholeFile(certs_->caPem) +
                                             ReadWholeFile(certs_->selfSignedPem)));
   }

   TempDir dir_;
};

TEST_F(CertificateFormatTest, PemChainKeepsFileOrder) {
   Ref<Certificate> three = ThreeCertificates();
   std::vector<Certificate *> chain = Chain(three);
   ASSERT_EQ(chain.size(), 3u);
   EXPECT_EQ(chain[0]->GetSubjectName(), "CN=good.host");
   EXPECT_EQ(chain[1]->GetSubjectName(), "CN=Test CA");
   EXPECT_EQ(chain[2]->GetSubjectName(), "CN=self.host");

   // Text before the first BEGIN line is skipped.
   Ref<Certificate> afterText = Load(dir_.Write("text.pem", "a note\n" + ReadWholeFile(certs_->caPem)));
   EXPECT_EQ(Chain(afterText).size(), 1u);
   EXPECT_EQ(afterText->GetSubjectName(), "CN=Test CA");
}

TEST_F(CertificateFormatTest, PemFilesWithoutCertificates) {
   Ref<Certificate> untouched;
   // A readable file without a certificate is an error, not an empty chain.
   EXPECT_THROW(LoadCertificate(dir_.Write("none.pem", "no certificate here\n"), "", untouched), CryptoException);
   std::string missing = dir_ / "missing.pem";
   try {
      LoadCertificate(missing, "", untouched);
      ADD_FAILURE();
   } catch (const CryptoException &e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(":unable to load " + missing)) << e.what();
   }
   EXPECT_FALSE(untouched);
}

TEST_F(CertificateFormatTest, FactoryFormats) {
   Ref<CertificateReadWrite> rw;
   CreateCertificateReadWrite(kCertificateFormatPEM, rw);
   EXPECT_TRUE(DynamicCast<CertificateReadWritePEMFileImpl>(rw));
   CreateCertificateReadWrite(kCertificateFormatDER, rw);
   EXPECT_TRUE(DynamicCast<CertificateReadWriteDERFileImpl>(rw));
   // A second Ref to the DER object, to show that the unknown format 7 leaves rw pointing at the
   // same one.
   Ref<CertificateReadWrite> held = rw;
   CreateCertificateReadWrite(7, rw);
   EXPECT_EQ(rw, held);
}

TEST_F(CertificateFormatTest, UnprovidedOperationsStop) {
   Ref<CertificateReadWrite> rw;
   Ref<Certificate> out;
   // EXPECT_DEATH runs the statement in a child process and matches its standard error, so the
   // test itself survives.
   EXPECT_DEATH(CreateCertificateReadWrite(kCertificateFormatPKCS12, rw), "NOT_IMPLEMENTED certificateImpl:185");
   EXPECT_DEATH(MakeRef<CertificateReadWriteDERFileImpl>()->Read("x", "", out), "NOT_IMPLEMENTED derformat:44");
   EXPECT_DEATH(MakeRef<CertificateReadWritePEMFileImpl>()->Write("x", "", nullptr), "NOT_IMPLEMENTED pemformat:127");
}

TEST_F(CertificateFormatTest, KeystoreRoundTrip) {
   Ref<Certificate> written = ThreeCertificates();
   // Write needs an existing store; an empty file is a valid one without records.
   std::string file = dir_.Write("store", "");
   Keystore()->Write(file, "ignored", written.GetPtr());

   Ref<Certificate> read;
   Keystore()->Read(file, "", read);
   std::vector<Certificate *> before = Chain(written), after = Chain(read);
   ASSERT_EQ(after.size(), before.size());
   for (size_t i = 0; i < before.size(); i++) {
      EXPECT_TRUE(after[i]->IsEqual(before[i])) << i;
   }
   // Nothing but the key store is left in the directory.
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);  // store, three.pem
}

TEST_F(CertificateFormatTest, KeystoreWriteReplacesEveryChainRecordAndKeepsTheOthers) {
   // Chain records stand on both sides of the other one, so replacing only the first or only the
   // last would show.
   std::string file = dir_.Write(
      "store", RecordBytes(kChainName, U32(0)) + RecordBytes("other", "payload") + RecordBytes(kChainName, U32(0)));
   Ref<Certificate> ca = Load(certs_->caPem);
   Keystore()->Write(file, "", ca.GetPtr());

   auto records = Records(file);
   ASSERT_EQ(records.size(), 2u);
   EXPECT_EQ(records[0], std::make_pair(std::string("other"), std::string("payload")));
   EXPECT_EQ(records[1].first, kChainName);
   std::string der(reinterpret_cast<const char *>(ca->GetBlob()->GetData()), ca->GetBlob()->GetSize());
   // The total counts the length field as well: a DER of 900 bytes gives a total of 904 and 908
   // bytes of record data.
   EXPECT_EQ(records[1].second, U32(4 + der.size()) + U32(der.size()) + der);
}

TEST_F(CertificateFormatTest, KeystoreReadingDamagedOrEmptyStores) {
   Ref<Certificate> sentinel = Load(certs_->caPem);
   auto read = [&](const std::string &bytes) {
      // Starting from a known certificate tells an untouched out from one that was cleared.
      Ref<Certificate> out = sentinel;
      Keystore()->Read(dir_.Write("store", bytes), "", out);
      return out;
   };
   EXPECT_EQ(read(""), sentinel);
   EXPECT_EQ(read(RecordBytes("other", "x")), sentinel);
   // A chain record with a total of 0 holds no certificates and counts as no chain.
   EXPECT_EQ(read(RecordBytes(kChainName, U32(0))), sentinel);
   // A name field without a NUL byte matches nothing.
   EXPECT_EQ(read(std::string(256, 'a') + U32(0)), sentinel);

   // The exception depends on where the damage lies: a record that cannot be read whole is a file
   // format error, a whole record with a bad payload an invalid argument.
   struct Damage {
      const char *what;
      std::string bytes;
      bool fileFormat;  // else InvalidArgumentException
   };
   // In the wrapping case 0xfffffffe + 4 would be 2 in 32 bits and pass against the 8 payload
   // bytes; the reader adds in 64 bits and refuses it. In the last case the total fits (2 + 4 =
   // 6), but 2 bytes cannot hold an entry's length.
   const std::vector<Damage> damaged = {
      {"short header", std::string(100, 'x'), true},
      {"short data", RecordBytes(kChainName, "abcd").substr(0, 262), true},
      {"length beyond the file",
       std::string(kChainName) + std::string(256 - strlen(kChainName), '\0') + U32(0xffffffff) + "x", true},
      {"payload under 4 bytes", RecordBytes(kChainName, "ab"), false},
      {"total beyond the record", RecordBytes(kChainName, U32(5) + U32(0)), false},
      {"total wrapping around", RecordBytes(kChainName, U32(0xfffffffe) + U32(0)), false},
      {"entry beyond the record", RecordBytes(kChainName, U32(8) + U32(100) + "abcd"), false},
      {"entry length cut short", RecordBytes(kChainName, U32(2) + "ab"), false},
   };
   for (const Damage &d : damaged) {
      if (d.fileFormat) {
         EXPECT_THROW(read(d.bytes), FileFormatException) << d.what;
      } else {
         EXPECT_THROW(read(d.bytes), InvalidArgumentException) << d.what;
      }
   }
}

TEST_F(CertificateFormatTest, KeystoreWriteToAMissingStoreLeavesNothingBehind) {
   Ref<Certificate> ca = Load(certs_->caPem);
   // Whichever step meets the missing file, the directory must end up empty.
   EXPECT_THROW(Keystore()->Write(dir_ / "missing", "", ca.GetPtr()), FileIONotFoundException);
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 0);
}

// A key store that cannot be renamed over (here a mount point) keeps its old contents, and the
// failure is reported.
TEST_F(CertificateFormatTest, KeystoreFailedReplacementIsReportedAndLosesNothing) {
   std::string old = RecordBytes("other", "payload");
   std::string file = dir_.Write("store", old);
   Ref<Certificate> ca = Load(certs_->caPem);
   // The body reports by number: 0 passed, 1 nothing thrown, 2 wrong file name, 3 contents
   // changed, 4 an extra file left, 50 the mount failed. A negative result skips the test.
   int result = RunInMountNamespace([&] {
      // Binding the file onto itself makes it a mount point, which rename refuses to replace,
      // while it can still be read.
      if (mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
         return 50;
      }
      try {
         Keystore()->Write(file, "", ca.GetPtr());
         return 1;
      } catch (const FileIOException &e) {
         if (e.GetFileName() != file) return 2;
      }
      if (ReadWholeFile(file) != old) return 3;
      if (std::distance(std::filesystem::directory_iterator(dir_.path()), {}) != 1) return 4;
      return 0;
   });
   if (result < 0) {
      GTEST_SKIP() << "needs root for a mount namespace";
   }
   EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace Brask::Crypto
