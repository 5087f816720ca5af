/*
 * Writes the answer to one SOAP request straight into an HTTP response: an envelope start, then
 * body text or XML nodes, then the envelope end. The writing methods share _prologWritten, so the
 * first write puts the envelope start out and later ones skip it until a reset clears the flag.
 * Text goes through Write and is closed by Complete or CompleteFault, while WriteBody and
 * WriteFault write a whole body and close the envelope themselves. A status can only be chosen
 * while the response's head has not been sent.
 */
#include "tamsk/lib/brask/soap/httpReply.h"

#include <cstring>

namespace Brask {
namespace Soap {
namespace {

const char kProlog[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
   "<soapenv:Body>\n";
const char kEpilogue[] = "\n</soapenv:Body>\n</soapenv:Envelope>";

// kServerFault (1) has no case of its own and takes the default, as an unlisted value such as 7
// does.
const char *FaultCodeText(int code) {
   switch (code) {
   case kClientFault:
      return "ClientFaultCode";
   case kMustUnderstandFault:
      return "MustUnderstandFaultCode";
   case kVersionMismatchFault:
      return "VersionMismatchFaultCode";
   default:
      // A code the table does not know is the server's own fault.
      return "ServerFaultCode";
   }
}

// The text is stored as given and its markup characters are escaped when the node is written, so
// callers pass plain, unescaped text.
void AppendTextElement(Xml::ElementNode &parent, const char *name, const std::string &text) {
   Ref<Xml::ElementNode> element;
   Xml::CreateElementNode("", name, element);
   Ref<Xml::TextNode> content;
   Xml::CreateTextNode(content);
   content->SetText(text);
   element->AppendChild(content.GetPtr());
   parent.AppendChild(element.GetPtr());
}

}  // namespace

HttpReplyImpl::HttpReplyImpl(Http::Response *response, Service::Logger *logger)
    : _response(response), _logger(logger ? logger : Service::GetDefaultLogger()) {}

void HttpReplyImpl::WriteProlog() {
   if (_prologWritten) {
      return;
   }
   // sizeof counts the terminating NUL, which must not reach the client, hence the minus one.
   _response->Write(kProlog, static_cast<int32_t>(sizeof kProlog - 1));
   _prologWritten = true;
}

void HttpReplyImpl::Write(const char *data, int32_t length) {
   WriteProlog();
   _response->Write(data, length);
}

void HttpReplyImpl::WriteBody(Xml::Node *first) {
   try {
      WriteProlog();
      // The nodes write to the response directly and not through Write, so the envelope start has
      // to be out before this loop.
      for (Xml::Node *node = first; node != nullptr; node = node->GetNextSibling()) {
         node->WriteIndented(*_response);
         if (_logger->level >= Service::kLogTrivia) {
            Service::Log(_logger, Service::kLogTrivia, "Soap reply body:\n%1", node);
         }
      }
      _response->Write(kEpilogue, static_cast<int32_t>(sizeof kEpilogue - 1));
      _response->Complete();
   } catch (const Exception &e) {
      // A canceled write is to a connection this side closed, which is summed up where it was.
      if (dynamic_cast<const CanceledException *>(&e) == nullptr && _logger->level >= Service::kLogVerbose) {
         Service::Log(_logger, Service::kLogVerbose, "Failed to write reply to connection; %1", &e);
      }
   }
}

void HttpReplyImpl::SetAppliedSoapAction(const std::string &value) {
   _response->SetHeader("x-applied-SOAPAction", value);
}

void HttpReplyImpl::WriteFault(int code, const std::string &faultString, const std::string &faultActor,
                               Xml::ElementNode *detail) {
   Ref<Xml::ElementNode> fault;
   // The children are appended in the order SOAP 1.1 gives them: faultcode, faultstring,
   // faultactor, detail. An empty actor leaves its element out, while an empty fault string still
   // yields an empty element.
   Xml::CreateElementNode("soapenv", "Fault", fault);
   AppendTextElement(*fault, "faultcode", FaultCodeText(code));
   AppendTextElement(*fault, "faultstring", faultString);
   if (!faultActor.empty()) {
      AppendTextElement(*fault, "faultactor", faultActor);
   }
   if (detail != nullptr) {
      fault->AppendChild(detail);
   }
   // A head already on its way keeps its status; the fault still goes into the body.
   if (!_response->IsHeaderSent()) {
      _response->SetStatus(Http::GetHttpStatus(500));
   }
   WriteBody(fault.GetPtr());
}

void HttpReplyImpl::CreateFaultDetail(Ref<Xml::ElementNode> &out) { Xml::CreateElementNode("", "detail", out); }

void HttpReplyImpl::CloseEnvelope(int32_t status) {
   // A reply without body text gets its envelope start only here. Unlike in WriteBody, an
   // exception from the response reaches the caller.
   WriteProlog();
   // A body long enough to have been sent in part already has its status out.
   if (!_response->IsHeaderSent()) {
      _response->SetStatus(Http::GetHttpStatus(status));
   }
   _response->Write(kEpilogue, static_cast<int32_t>(sizeof kEpilogue - 1));
   _response->Complete();
}

void HttpReplyImpl::Complete() { CloseEnvelope(200); }

void HttpReplyImpl::CompleteFault() { CloseEnvelope(500); }

void HttpReplyImpl::PrepareFresh() {
   _response->SetCacheable(false);
   _response->SetContentType("text/xml", "utf-8");
   // Clearing the flag makes the next write put the envelope start out again. When the response's
   // own reset throws, this is not reached and the flag keeps its value.
   _prologWritten = false;
}

void HttpReplyImpl::Reset() {
   _response->Reset();
   PrepareFresh();
}

void HttpReplyImpl::ResetToError() {
   _response->ResetToError();
   PrepareFresh();
}

void HttpReplyImpl::ResetToErrorAndClose() {
   _response->ResetToErrorAndClose();
   PrepareFresh();
}

}  // namespace Soap
}  // namespace Brask
