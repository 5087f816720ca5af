#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/ssl/sslTestCertificates.h"

namespace RavikTest {

namespace {

std::string RunCommand(const std::string &command) {
   std::string output;
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return output;
   }
   char buffer[512];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
   }
   if (pclose(pipe) != 0) {
      output = "FAILED: " + output;
   }
   return output;
}

bool MakeCertificates(TestCertificates &certs) {
   char dirTemplate[] = "/tmp/ravik-ssl-certs-XXXXXX";
   if (mkdtemp(dirTemplate) == nullptr) {
      return false;
   }
   certs.dir = dirTemplate;
   const std::string d = certs.dir + "/";
   certs.caPem = d + "ca.pem";
   certs.serverPem = d + "server.pem";
   certs.serverKey = d + "server.key";
   certs.clientOnlyPem = d + "client.pem";
   certs.versionOnePem = d + "v1.pem";
   certs.selfSignedPem = d + "self.pem";
   certs.rsaServerPem = d + "rsa-server.pem";
   certs.rsaServerKey = d + "rsa-server.key";
   certs.rsaOtherKey = d + "rsa-other.key";
   std::ofstream(d + "server.ext") << "subjectAltName=DNS:good.host,IP:127.0.0.1\n"
                                   << "extendedKeyUsage=serverAuth\n";
   std::ofstream(d + "client.ext") << "subjectAltName=DNS:good.host\n"
                                   << "extendedKeyUsage=clientAuth\n";
   // EC keys keep generation fast.
   const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
   const std::string script =
      "set -e; cd " + certs.dir +
      "; exec 2>&1;"
      "openssl req -x509 " +
      key +
      " -keyout ca.key -out ca.pem -subj '/CN=Test CA' -days 30;"
      "openssl req -new " +
      key +
      " -keyout server.key -out server.csr -subj '/CN=good.host';"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30"
      " -extfile server.ext -out server.pem;"
      "openssl req -new " +
      key +
      " -keyout client.key -out client.csr -subj '/CN=good.host';"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 30"
      " -extfile client.ext -out client.pem;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 4 -days 30 -out v1.pem;"
      "openssl req -x509 " +
      key +
      " -keyout self.key -out self.pem -subj '/CN=self.host' -days 1;"
      "openssl req -new -newkey rsa:2048 -nodes -keyout rsa-server.key -out rsa-server.csr"
      " -subj '/CN=good.host';"
      "openssl x509 -req -in rsa-server.csr -CA ca.pem -CAkey ca.key -set_serial 5 -days 30"
      " -extfile server.ext -out rsa-server.pem;"
      "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out rsa-other.key;";
   std::string output = RunCommand(script);
   if (output.rfind("FAILED", 0) == 0) {
      ADD_FAILURE() << "openssl failed: " << output;
      return false;
   }
   return true;
}

// Removed at exit by the process that made them only: a death test's child that calls exit() runs
// this destructor too, and must not take the files from the tests that run after it.
struct Holder {
   TestCertificates certs;
   bool ok = false;
   pid_t owner = getpid();
   ~Holder() {
      if (!certs.dir.empty() && getpid() == owner) {
         std::error_code ignored;
         std::filesystem::remove_all(certs.dir, ignored);
      }
   }
};

}  // namespace

const TestCertificates *GetTestCertificates() {
   static Holder holder;
   static bool made = [] {
      holder.ok = MakeCertificates(holder.certs);
      return true;
   }();
   (void)made;
   if (!holder.ok) {
      ADD_FAILURE() << "test certificates are missing";
      return nullptr;
   }
   return &holder.certs;
}

std::string OpensslFingerprint(const std::string &pem, const char *digest) {
   std::string output = RunCommand("openssl x509 -in " + pem + " -noout -fingerprint -" + digest + " 2>&1");
   size_t equals = output.find('=');
   if (output.rfind("FAILED", 0) == 0 || equals == std::string::npos) {
      ADD_FAILURE() << "openssl fingerprint failed: " << output;
      return "";
   }
   std::string fingerprint = output.substr(equals + 1);
   while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) {
      fingerprint.pop_back();
   }
   return fingerprint;
}

}  // namespace RavikTest
