#include "tamsk/lib/pektra/demoSampleTestSupport.h"

#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"

namespace Pektra {
namespace Testing {

Brask::Ref<Demo::Widget> FullWidget() {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   w->flag = true;
   w->small = -5;
   w->shortValue = 300;
   w->count = 7;
   w->size = int64_t{1} << 40;
   w->ratio = 0.5f;
   w->weight = 2.25;
   w->label = "L & <x>";
   w->created = Brask::DateTime::Parse("2024-02-29T12:00:00.123Z");
   w->home = Uri("http://host-17.example/");
   w->blob = Binary{1, 2, 3};
   w->typeName = TypeName("demo.Key");
   w->methodName = MethodName("rename");
   w->path = PropertyPath("a.b");
   w->color = Demo::Color::blue;
   w->limit = 5;
   w->shade = Demo::Color::green;
   w->GetTags()->Append("a");
   w->GetTags()->Append("b");
   w->GetColors()->Append(Demo::Color::red);
   Brask::Ref<Demo::Key> owner(new Demo::Key());
   owner->key = std::string("k");
   w->owner = owner;
   Brask::Ref<Demo::Key> part(new Demo::Key());
   part->key = "p1";
   part->label = "first";
   w->GetParts()->Append(part.GetPtr());
   w->partRef = "p1";
   w->GetPartRefs()->Append("p1");
   w->extra = Box(int32_t{5});
   Brask::Ref<MoRef> h1;
   Brask::Ref<MoRef> h2;
   MoRef::Get(h1, GetType<Demo::HostSystem>(), "host-1");
   MoRef::GetWithServerGuid(h2, GetType<Demo::HostSystem>(), "host-2", "guid-remote");
   w->host = h1;
   w->GetHosts()->Append(h1.GetPtr());
   w->GetHosts()->Append(h2.GetPtr());
   w->password = "pw";
   Brask::Ref<Demo::Fault::Derived> fault(new Demo::Fault::Derived());
   fault->code = 3;
   fault->msg = "went wrong";
   w->lastError = fault;
   w->marked = 11;
   return w;
}

std::string WriteSoap(const Any *value, uint32_t options, const Version *version, const char *guid) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   SoapSerializationVisitor visitor(writer, version, guid, nullptr, options);
   Serialize(value, visitor, 0);
   return out;
}

const char kXsiDeclaration[] = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

Brask::Ref<Brask::Xml::Document> ParseTree(const std::string &text) {
   Brask::Ref<Brask::Xml::XMLParserPool::ParserLease> lease;
   GetXmlParserPool()->Lease(lease);
   Brask::Ref<Brask::Xml::Document> document;
   lease->GetParser()->Parse(text, true, document);
   return document;
}

}  // namespace Testing
}  // namespace Pektra
