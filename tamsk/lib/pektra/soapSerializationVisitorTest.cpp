/*
 * Compares the XML that the SOAP writer produces for small wiretest values with the exact expected
 * text. Soap serializes a value for a version, with option bits and a default server GUID, and
 * Root builds the start tag that many v1 expectations share. The cases go from primitives, arrays,
 * escaping and float texts to references, faults and types that the target version doesn't know.
 * Because whole strings are compared, attribute order and whitespace are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlTestSupport.h"
#include "tamsk/lib/pektra/demoSampleTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"
#include "wiretest/wiretestTypes.h"

namespace Pektra {
namespace {

// The two literals join into one string with a single space between the declarations and none at
// either end, so Root and the other expectations add the surrounding spaces themselves.
constexpr char kSchema[] =
   "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

const Version *V1() { return GetVersion("wiretest.version.v1"); }

// The options are the visitor's bits: 1 wraps faults and writes compact text, 7 = 1 + 2 + 4 adds
// indentation and comments, and 0 leaves a fault at the root plain.
std::string Soap(const Any *value, uint32_t options, const Version *version = V1(), const char *guid = nullptr) {
   return Testing::WriteSoap(value, options, version, guid);
}

// The root start tag of a data object written for v1.
std::string Root(const std::string &type) {
   return std::string("<obj ") + kSchema + " xmlns=\"urn:tamsk25\" versionId=\"9.9\" xsi:type=\"" + type + "\">";
}

// Without a guid the reference has no server GUID of its own, which lets the References cases tell
// an own GUID from the default one.
Brask::Ref<MoRef> HostRef(const char *id, const char *guid = nullptr) {
   Brask::Ref<MoRef> ref;
   if (guid) {
      MoRef::GetWithServerGuid(ref, GetManagedType<Wire::Host>(), id, guid);
   } else {
      MoRef::Get(ref, GetManagedType<Wire::Host>(), id);
   }
   return ref;
}

TEST(SoapWriter, OptionValueExample) {
   Brask::Ref<Wire::OptionValue> option(new Wire::OptionValue());
   option->key = "example.key";
   option->value = Box<int32_t>(30);
   // The value field can hold any type, so its element names xsd:int, while key has a type fixed
   // by the schema and gets no xsi:type.
   EXPECT_EQ(SerializeToString(option.GetPtr(), 256, V1()),
             Root("OptionValue") + "<key>example.key</key><value xsi:type=\"xsd:int\">30</value></obj>");
   EXPECT_EQ(Soap(option.GetPtr(), 7), Root("OptionValue") +
                                          "\n"
                                          "   <key>example.key</key>\n"
                                          "   <!-- optional -->\n"
                                          "   <value xsi:type=\"xsd:int\">30</value>\n"
                                          "</obj>\n");
   // An unset optional field leaves nothing behind, not even its comment line.
   option->value = nullptr;
   EXPECT_EQ(Soap(option.GetPtr(), 7), Root("OptionValue") +
                                          "\n"
                                          "   <key>example.key</key>\n"
                                          "</obj>\n");
}

TEST(SoapWriter, PrimitivesAndArraysByPlace) {
   Brask::Ref<Any> seven(Box<int32_t>(7));
   // A boxed primitive as the root carries the same namespace and version attributes as a data
   // object.
   EXPECT_EQ(Soap(seven.GetPtr(), 1), Root("xsd:int") + "7</obj>");

   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->names = new Array<std::string>({"a", "b"});
   EXPECT_EQ(Soap(holder.GetPtr(), 1), Root("Holder") + "<names>a</names><names>b</names></obj>");

   // The same two strings take another form in a field of open type: one extra element typed
   // ArrayOfString with a typed string child per item, where the names field simply repeats its
   // own element.
   holder->names = nullptr;
   holder->extra = new Array<std::string>({"a", "b"});
   EXPECT_EQ(Soap(holder.GetPtr(), 1), Root("Holder") +
                                          "<extra xsi:type=\"ArrayOfString\"><string xsi:type=\"xsd:string\">a</string>"
                                          "<string xsi:type=\"xsd:string\">b</string></extra></obj>");
   EXPECT_EQ(Soap(holder.GetPtr(), 7), Root("Holder") +
                                          "\n"
                                          "   <!-- optional -->\n"
                                          "   <!-- array start -->\n"
                                          "   <extra xsi:type=\"ArrayOfString\">\n"
                                          "      <string xsi:type=\"xsd:string\">a</string>\n"
                                          "      <string xsi:type=\"xsd:string\">b</string>\n"
                                          "   </extra>\n"
                                          "   <!-- array end -->\n"
                                          "   <!-- array start -->\n"
                                          "   <!-- array end -->\n"
                                          "</obj>\n")
      << "the unset required array still has its comments";

   // A carriage return has to be written as a character reference, since an XML parser turns a raw
   // one into a line feed. The percent sign passes through unchanged. For share, six decimals
   // would read 0.000000 and lose 1e-7, so the short form 1e-07 is expected, while 0.1f survives
   // as 0.100000.
   holder->extra = Box<std::string>("a<b&\"c\r%");
   holder->ratio = 0.1f;
   holder->share = 1e-7;
   holder->mode = Wire::Mode::off;
   holder->modes = new Array<Wire::Mode>({Wire::Mode::on, Wire::Mode::off});
   EXPECT_EQ(Soap(holder.GetPtr(), 1), Root("Holder") +
                                          "<extra xsi:type=\"xsd:string\">a&lt;b&amp;&quot;c&#13;%</extra>"
                                          "<ratio>0.100000</ratio><share>1e-07</share><mode>off</mode>"
                                          "<modes>on</modes><modes>off</modes></obj>");

   // XML 1.0 has no way to represent the bell character, even as a reference, so the writer must
   // throw instead of producing a document that parsers reject.
   holder->extra = Box<std::string>("bell\a");
   EXPECT_THROW(Soap(holder.GetPtr(), 1), Brask::InvalidArgumentException);
}

TEST(SoapWriter, StringsReadBackByteEqual) {
   for (const std::string text : {"line\r\nnext\ttab", "100% <a & 'b'> \"q\"", "\r", "caf\xc3\xa9"}) {
      Brask::Ref<Wire::Holder> holder(new Wire::Holder());
      holder->names = new Array<std::string>({text});
      // Reading the text back with the real parser covers what a comparison of strings can't: that
      // line ends, tabs, quotes and UTF-8 bytes survive the parser's own normalization.
      Brask::Ref<Brask::Xml::Document> document = Brask::Xml::Testing::Parse(Soap(holder.GetPtr(), 1), false);
      std::string back;
      ASSERT_TRUE(Brask::Xml::GetPathValue(document->GetRootElement(), "obj/names", back));
      EXPECT_EQ(back, text);
   }
}

TEST(SoapWriter, FloatTexts) {
   struct Case {
      double value;
      bool single;
      const char *text;
   } cases[] = {
      {0.1, true, "0.100000"},
      {0.1, false, "0.100000"},
      {2.5, false, "2.500000"},
      {1e20, false, "100000000000000000000.000000"},
      {1e-7, true, "1e-07"},
      {1e-7, false, "1e-07"},
      {-2.5e-9, false, "-2.5e-09"},
      {0.0, false, "0.000000"},
      {1.0 / 3.0, false, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
      {std::numeric_limits<double>::infinity(), false, "INF"},
      {-std::numeric_limits<double>::infinity(), true, "-INF"},
   };
   for (const Case &c : cases) {
      std::string text = SoapSerializationVisitor::FloatText(c.value, c.single);
      EXPECT_EQ(text, c.text) << c.value;
      // NaN is unequal to itself, so the read-back comparison is limited to finite values. Single
      // values are compared after narrowing, because their text needs to identify just the float:
      // 0.100000 is enough for 0.1f although the float isn't exactly 0.1.
      if (std::isfinite(c.value)) {
         double back = std::strtod(text.c_str(), nullptr);
         EXPECT_TRUE(c.single ? static_cast<float>(back) == static_cast<float>(c.value) : back == c.value) << text;
      }
   }
}

TEST(SoapWriter, References) {
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->host = HostRef("host-17");
   holder->hosts = new DataArray<MoRef>();
   holder->hosts->Append(HostRef("host-18").GetPtr());
   // The single host field omits xsi:type because the schema fixes it, whereas the items of hosts
   // state theirs. The default GUID is passed in on purpose, to show that it stays out of the
   // result.
   EXPECT_EQ(Soap(holder.GetPtr(), 1, V1(), "default-guid"),
             Root("Holder") +
                "<host type=\"HostSystem\">host-17</host>"
                "<hosts type=\"HostSystem\" xsi:type=\"ManagedObjectReference\">host-18</hosts>"
                "</obj>")
      << "a public target never gets a server GUID";

   // Internal versions do write GUIDs. The table shows the choice: an own GUID wins over the
   // default, one such as _0123456789abcd is passed over in favour of the default, and if the
   // default has that form too or is null, the attribute is left out.
   const Version *internal = V1()->GetInternalVersion();
   struct Case {
      const char *own;
      const char *defaultGuid;
      const char *attribute;
   } cases[] = {
      {"guid-own-1", "default-guid", " serverGuid=\"guid-own-1\""},
      {nullptr, "default-guid", " serverGuid=\"default-guid\""},
      {"_0123456789abcd", "default-guid", " serverGuid=\"default-guid\""},
      {"_0123456789abcd", nullptr, ""},
      {nullptr, "_abcdefghijklmn", ""},
   };
   for (const Case &c : cases) {
      Brask::Ref<MoRef> ref = HostRef(c.own ? "host-19" : "host-20", c.own);
      holder->host = ref;
      holder->hosts = nullptr;
      EXPECT_EQ(Soap(holder.GetPtr(), 1, internal, c.defaultGuid),
                std::string("<obj ") + kSchema +
                   " xmlns=\"urn:internaltamsk25\" versionId=\"9.9\" xsi:type=\"Holder\">"
                   "<host type=\"HostSystem\"" +
                   c.attribute + ">" + ref->GetId() + "</host></obj>")
         << (c.own ? c.own : "no own GUID");
   }

   // At the root, versionId and the reference's type come before the namespace declarations,
   // unlike the order that Root builds, so the tag is spelled out here.
   Brask::Ref<MoRef> root = HostRef("host-21");
   EXPECT_EQ(Soap(root.GetPtr(), 1), std::string("<obj versionId=\"9.9\" type=\"HostSystem\" ") + kSchema +
                                        " xmlns=\"urn:tamsk25\" xsi:type=\"ManagedObjectReference\">host-21</obj>");
}

TEST(SoapWriter, PlainAndWrappedFaults) {
   Brask::Ref<Wire::Fault::Broken> fault(new Wire::Fault::Broken());
   fault->code = 3;
   fault->msg = "it <broke>";
   // With option 0 a root fault has neither the schema declarations nor a versionId, and its msg
   // is not written. With option 1 it becomes a LocalizedMethodFault whose localizedMessage
   // carries the escaped msg.
   EXPECT_EQ(Soap(fault.GetPtr(), 0), "<obj xmlns=\"urn:tamsk25\" xsi:type=\"Broken\"><code>3</code></obj>");
   EXPECT_EQ(Soap(fault.GetPtr(), 1), Root("LocalizedMethodFault") +
                                         "<fault xsi:type=\"Broken\"><code>3</code></fault>"
                                         "<localizedMessage>it &lt;broke&gt;</localizedMessage></obj>");

   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->error = fault;
   // Both option values must give this same text, because a fault inside a field is wrapped
   // whatever kWrapFaults says.
   std::string inField =
      "<error><fault xsi:type=\"Broken\"><code>3</code></fault>"
      "<localizedMessage>it &lt;broke&gt;</localizedMessage></error>";
   EXPECT_EQ(Soap(holder.GetPtr(), 0), Root("Holder") + inField + "</obj>")
      << "only a fault that opens the document is written plain";
   EXPECT_EQ(Soap(holder.GetPtr(), 1), Root("Holder") + inField + "</obj>");
}

TEST(SoapWriter, TypesNamedForTheTargetVersionAndForeignNamespaces) {
   Brask::Ref<Wire::Special> special(new Wire::Special());
   special->count = 1;
   special->newer = 2;
   special->extraCount = 3;
   // For v1 the object is written as Holder, the type that version knows, and newer and extraCount
   // are dropped; for v2 the same object keeps its own type name and all three fields.
   EXPECT_EQ(Soap(special.GetPtr(), 1), Root("Holder") + "<count>1</count></obj>");
   EXPECT_EQ(Soap(special.GetPtr(), 1, GetVersion("wiretest.version.v2")),
             std::string("<obj ") + kSchema +
                " xmlns=\"urn:tamsk25\" versionId=\"9.10\" xsi:type=\"Special\">"
                "<count>1</count><newer>2</newer><extraCount>3</extraCount></obj>");

   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   Brask::Ref<Wire::ExtThing> thing(new Wire::ExtThing());
   thing->inner = new Wire::ExtInner();
   thing->inner->name = std::string("part-7");
   thing->inner->size = 2;
   holder->extra = thing;
   // The prefix is declared once, on the element whose type first needs it, and the nested
   // elements use it without declaring it again.
   EXPECT_EQ(Soap(holder.GetPtr(), 1),
             Root("Holder") +
                "<extra xsi:type=\"extns:ExtThing\" xmlns:extns=\"urn:extns\">"
                "<extns:inner><extns:name>part-7</extns:name><extns:size>2</extns:size></extns:inner>"
                "</extra></obj>");
}

}  // namespace
}  // namespace Pektra
