#pragma once

// Signs an outgoing SOAP request whose call carries a holder-of-key token and a signing key: the
// buffered envelope is parsed, its body and timestamp are marked with identifiers, and an XML
// signature over the two, referring to the token, goes last into the wsse:Security block. Nothing
// reaches the output before the whole signed document is written.

#include <string>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlParser.h"

namespace Pektra {

class RequestSigner : public Brask::ObjectImpl {
public:
   RequestSigner();
   ~RequestSigner() override;

   // A missing part of the envelope raises Brask::InvalidArgumentException ("Missing Body
   // element", ...); parse, signature and writer errors pass unchanged.
   void Sign(const std::string &request, const Brask::Ref<Brask::Crypto::PrivateKey> &key, Brask::Writer &out);

private:
   Brask::Ref<Brask::Xml::XMLParserPool> _parsers;
};

}  // namespace Pektra
