#pragma once

// Sample values and the SOAP text of values, shared by the reading and writing tests.

#include <cstdint>
#include <string>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/soap/httpReply.h"

namespace Pektra {
namespace Testing {

// A widget with a value in every field, of every kind: references with and without a server
// GUID, a wrapped fault, a linkable array, link fields and a field only version 2 has.
Brask::Ref<Demo::Widget> FullWidget();

// The SOAP value writer's text of value for version with the writer's options (root "obj").
std::string WriteSoap(const Any *value, uint32_t options, const Version *version, const char *guid = nullptr);

// The declaration of the instance-namespace prefix, for hand-written documents.
extern const char kXsiDeclaration[];

// The text parsed into a tree as received text is parsed: restricted, from the shared pool.
Brask::Ref<Brask::Xml::Document> ParseTree(const std::string &text);

// Captures the body written into a reply and what ended it.
class FakeReply : public Brask::Soap::Reply, public Brask::ObjectImpl {
public:
   void Write(const char *data, int32_t length) override { body.append(data, length); }
   void Close() override {}
   void WriteBody(Brask::Xml::Node *) override {}
   void SetAppliedSoapAction(const std::string &) override {}
   void WriteFault(int, const std::string &, const std::string &, Brask::Xml::ElementNode *) override {}
   void CreateFaultDetail(Brask::Ref<Brask::Xml::ElementNode> &) override {}
   void Complete() override { ended = "ok"; }
   void CompleteFault() override { ended = "fault"; }
   void Reset() override {}
   void ResetToError() override {
      reset = "error";
      body.clear();
   }
   void ResetToErrorAndClose() override {
      reset = "close";
      body.clear();
   }

   std::string body;
   std::string ended;
   std::string reset;
};

}  // namespace Testing
}  // namespace Pektra
