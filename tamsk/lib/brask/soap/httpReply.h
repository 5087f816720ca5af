#pragma once

// The channel through which the SOAP layer answers one request: whatever it writes is wrapped in a
// fixed SOAP 1.1 envelope inside an HTTP response, faults are answered with status 500, and the
// response is completed when the envelope closes.

#include <string>

#include "tamsk/lib/brask/http/response.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Brask {
namespace Soap {

enum FaultCode : int { kClientFault = 0, kServerFault = 1, kMustUnderstandFault = 2, kVersionMismatchFault = 3 };

class Reply : public virtual Writer {
public:
   // Body text inside the envelope; the envelope start comes first when it is not out yet.
   void Write(const char *data, int32_t length) override = 0;
   // Closes the response: the connection closes after it. Writes nothing of the envelope.
   void Close() override = 0;
   // The node and its following siblings, indented, as the body; then the envelope closes and the
   // response completes. Write failures are logged and swallowed.
   virtual void WriteBody(Xml::Node *first) = 0;
   virtual void SetAppliedSoapAction(const std::string &value) = 0;
   // A complete fault answer with status 500.
   virtual void WriteFault(int code, const std::string &faultString, const std::string &faultActor,
                           Xml::ElementNode *detail) = 0;
   virtual void CreateFaultDetail(Ref<Xml::ElementNode> &out) = 0;
   virtual void Complete() = 0;
   virtual void CompleteFault() = 0;
   // Start over with status 200, 500, or 500 and the connection closed afterwards; IOException
   // "Data already transmitted; cannot reset." once bytes left the process.
   virtual void Reset() = 0;
   virtual void ResetToError() = 0;
   virtual void ResetToErrorAndClose() = 0;

protected:
   ~Reply() override = default;
};

class HttpReplyImpl : public Reply, public ObjectImpl {
public:
   HttpReplyImpl(Http::Response *response, Service::Logger *logger);

   void Write(const char *data, int32_t length) override;
   void Close() override { _response->Close(); }
   void WriteBody(Xml::Node *first) override;
   void SetAppliedSoapAction(const std::string &value) override;
   void WriteFault(int code, const std::string &faultString, const std::string &faultActor,
                   Xml::ElementNode *detail) override;
   void CreateFaultDetail(Ref<Xml::ElementNode> &out) override;
   void Complete() override;
   void CompleteFault() override;
   void Reset() override;
   void ResetToError() override;
   void ResetToErrorAndClose() override;

private:
   void WriteProlog();
   void CloseEnvelope(int32_t status);
   // After the response's own reset: the answer starts afresh as uncached XML.
   void PrepareFresh();

   Ref<Http::Response> _response;
   Ref<Service::Logger> _logger;
   bool _prologWritten = false;
};

}  // namespace Soap
}  // namespace Brask
