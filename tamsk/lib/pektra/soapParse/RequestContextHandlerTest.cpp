/*
 * Feeds complete SOAP request documents through RequestContextHandler and checks what lands in the
 * places it was given, or the error text it leaves. Constructing a Request does the whole run: it
 * points the places at its own members, parses the document and keeps the outcome, so a test
 * builds a document and then reads the members. During the parse the body handler calls back into
 * SelectVersion, which reads header values collected before, so a version header has to precede
 * the body. Error text starts with the reason and then lists the open contexts from the inside
 * out.
 */
#include "tamsk/lib/pektra/soapParse/RequestContextHandler.h"

#include <gtest/gtest.h>

#include <set>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::kEnvelopeStart;

// The header argument is a complete Header element or an empty string, while body is just the
// content of the Body element, whose tags are added here.
std::string Envelope(const std::string &header, const std::string &body) {
   return std::string(kEnvelopeStart) + header + "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

// The method element sets the default namespace, so _this and the content inherit it. _this is
// already written here, so content that brings its own makes a second one.
std::string Call(const std::string &method, const std::string &content) {
   return "<" + method + " xmlns=\"urn:tamsk25\"><_this type=\"Console\">console-1</_this>" + content + "</" + method +
          ">";
}

// The dispatcher's side: its output places and a version selection like its own, from the
// method namespace and the "versionURI" header values.
struct Request {
   // Keyed by the full namespace of the versionURI entry, for example urn:tamsk25 with the value
   // 2.5u2.
   std::map<std::string, std::string> headerValues;
   Brask::Ref<RequestContext> context{new RequestContextImpl()};
   bool wsSecurity = false;
   std::string methodNamespace;
   const Version *version = nullptr;
   // For a normal call this is the method found by its element name, for Fetch the getter of the
   // named property.
   ManagedMethod *method = nullptr;
   bool synchronous = false;
   Brask::Ref<MoRef> target;
   MethodArgs arguments;
   bool refuseNamespace = false;
   Testing::Outcome outcome;

   explicit Request(const std::string &document) {
      // The places are raw pointers into this object, and the callback captures this. The handler
      // and driver that use them are locals of the constructor, so nothing writes to the members
      // through them once it has returned.
      RequestPlaces places{&headerValues,
                           context.GetPtr(),
                           &wsSecurity,
                           &methodNamespace,
                           [this] { return SelectVersion(); },
                           &version,
                           &method,
                           &synchronous,
                           &target,
                           &arguments,
                           &defaultMoRefDefaults};
      RequestContextHandler root(places);
      // The last two numbers are the depth and element limits, equal to what ReadSoapRequestLimits
      // gives for a scratch configuration.
      ExpatDriver driver(8172, 100, 500000);
      driver.PushRootHandler(&root);
      outcome = Testing::Feed(driver, document);
   }

   // The body handler stores the method's namespace before it calls this. Without the urn: prefix
   // the request is refused, version stays null and no reason is added. The map is searched with
   // the full namespace, but the version lookup takes the part after the prefix: urn:tamsk25 with
   // header value 6.0 asks for tamsk25 and 6.0, and with no header entry it asks for tamsk25
   // alone.
   bool SelectVersion() {
      if (!Brask::StartsWith(methodNamespace, "urn:")) {
         return false;
      }
      std::string ns = methodNamespace.substr(4);
      auto it = headerValues.find(methodNamespace);
      version = it != headerValues.end() ? FindVersion(ns, it->second) : FindVersionByUri(ns);
      return version != nullptr;
   }

   // Null means the parameter got no value. An absent array parameter is different: it yields an
   // empty array object.
   const Any *Argument(size_t i) const { return arguments.at(i).GetPtr(); }
};

TEST(RequestParsing, UnknownMethodWithTheTrailOfOpenElements) {
   Request r("<?xml version=\"1.0\"?>\n" + std::string(kEnvelopeStart) +
             "\n  <soapenv:Body><NoSuchMethod xmlns=\"urn:tamsk25\"><_this>x</_this></NoSuchMethod>"
             "</soapenv:Body></soapenv:Envelope>");
   EXPECT_FALSE(r.outcome.ok);
   // No method was found, so the outermost block says the failure came before the method was
   // determined. Once a method is known, that block names it and its object type instead.
   EXPECT_EQ(r.outcome.messages,
             "Unable to resolve WSDL method name NoSuchMethod in tamsk25 (demo.version.version1)"
             "\n\nwhile parsing SOAP body\nat line 3, column 2"
             "\n\nwhile parsing SOAP envelope\nat line 2, column 0"
             "\n\nwhile parsing HTTP request before method was determined\nat line 1, column 0");
   // The namespace is stored before the method lookup, so it is set even though the request
   // failed.
   EXPECT_EQ(r.methodNamespace, "urn:tamsk25");
}

TEST(RequestParsing, ParametersInDeclaredOrderWithDefaults) {
   Request r(Envelope("", Call("Configure", "<a>1</a><c><key>k</key></c>")));
   ASSERT_TRUE(r.outcome.ok) << r.outcome.messages;
   // There is no versionURI header here, so the namespace alone selects the version.
   EXPECT_EQ(r.version, GetVersion("demo.version.version1"));
   ASSERT_NE(r.method, nullptr);
   EXPECT_EQ(r.method->GetName(), "configure");
   EXPECT_TRUE(r.synchronous);
   ASSERT_TRUE(r.target);
   EXPECT_EQ(r.target->GetId(), "console-1");
   EXPECT_EQ(r.target->GetObjectType(), GetType<Demo::Console>());
   // One argument per declared parameter: a, b (absent), c, d (absent array), e (not in v1).
   ASSERT_EQ(r.arguments.size(), 5u);
   EXPECT_EQ(NarrowValue<const Primitive<int32_t>>(r.Argument(0))->GetValue(), 1);
   EXPECT_EQ(r.Argument(1), nullptr);
   EXPECT_EQ(NarrowValue<const Demo::Key>(r.Argument(2))->key, "k");
   EXPECT_EQ(NarrowValue<const Array<int32_t>>(r.Argument(3))->GetLength(), 0u);
   EXPECT_EQ(r.Argument(4), nullptr);

   // Repeated d elements are gathered into the single array argument at index 3, in document
   // order.
   Request arrays(Envelope("", Call("Configure", "<a>1</a><c><key>k</key></c><d>5</d><d>6</d>")));
   ASSERT_TRUE(arrays.outcome.ok) << arrays.outcome.messages;
   EXPECT_EQ(NarrowValue<const Array<int32_t>>(arrays.Argument(3))->GetValues(), (std::vector<int32_t>{5, 6}));
}

TEST(RequestParsing, ParameterFailures) {
   // The text stops before the column number, so the match does not depend on where the method
   // element starts.
   const std::string methodBlock = "\n\nwhile parsing call information for method Configure\nat line 1, column ";
   // Parameters are matched in declared order. A second a right after the first is a duplicate,
   // but an a after c is an unexpected tag, because its turn has passed. A parameter that is
   // required in the selected version must be present, as the cases without a and without c show.
   struct Case {
      const char *content;
      const char *reason;
   } cases[] = {
      {"<c><key>k</key></c>", "\nRequired parameter a is missing"},
      {"<a>1</a><a>2</a>", "\nSingle field a provided multiple times"},
      {"<a>1</a><c><key>k</key></c><a>2</a>", "\nUnexpected element tag \"a\" seen"},
      {"<a>1</a>", "\nRequired parameter c is missing"},
      {"<a>1</a><c><key>k</key></c><d>1</d><z/>", "\nUnexpected element tag \"z\" seen"},
   };
   for (const Case &c : cases) {
      Request r(Envelope("", Call("Configure", c.content)));
      EXPECT_FALSE(r.outcome.ok) << c.content;
      // A find result of 0 means the text begins with the reason, so nothing was reported ahead of
      // it.
      EXPECT_EQ(r.outcome.messages.find(c.reason), 0u) << c.content << ": " << r.outcome.messages;
      EXPECT_NE(r.outcome.messages.find(methodBlock), std::string::npos) << r.outcome.messages;
      // The two blocks name the same method differently: the inner one uses the element name
      // Configure, the outer one the managed name configure.
      EXPECT_NE(r.outcome.messages.find("\nwhile parsing HTTP request for method configure\non object of "
                                        "type demo.Console"),
                std::string::npos);
   }
   // _this has to come first and just once. Here a stands in its place, twoThis gets its first
   // _this from Call and a second from the content, and the last request has no children at all.
   Request noThis(Envelope("", "<Configure xmlns=\"urn:tamsk25\"><a>1</a></Configure>"));
   EXPECT_EQ(noThis.outcome.messages.find("\nGot <a> tag when expecting <_this> tag"), 0u);
   Request twoThis(Envelope("", Call("Configure", "<_this>again</_this>")));
   EXPECT_EQ(twoThis.outcome.messages.find("\nmultiple <_this> tags seen"), 0u);
   Request empty(Envelope("", "<Configure xmlns=\"urn:tamsk25\"/>"));
   EXPECT_EQ(empty.outcome.messages.find("\nExpected <_this> tag not found"), 0u);
}

TEST(RequestParsing, TheVersionDecidesWhichParametersExist) {
   // The value 6.0 in this namespace selects version2, in which Configure requires the parameter
   // e. The same content without a header succeeds as version1 and leaves e null.
   std::string header = "<soapenv:Header><versionURI xmlns=\"urn:tamsk25\">6.0</versionURI></soapenv:Header>";
   Request missing(Envelope(header, Call("Configure", "<a>1</a><c><key>k</key></c>")));
   EXPECT_EQ(missing.version, GetVersion("demo.version.version2"));
   EXPECT_EQ(missing.outcome.messages.find("\nRequired parameter e is missing"), 0u) << missing.outcome.messages;
   Request full(Envelope(header, Call("Configure", "<a>1</a><c><key>k</key></c><e>9</e>")));
   ASSERT_TRUE(full.outcome.ok) << full.outcome.messages;
   EXPECT_EQ(NarrowValue<const Primitive<int32_t>>(full.Argument(4))->GetValue(), 9);
}

TEST(RequestParsing, TaskMethodsAreNotSynchronous) {
   // The ending _Task of the element name is what clears synchronous; the body handler does not
   // consult the content for it.
   Request r(Envelope("",
                      "<Rename_Task xmlns=\"urn:tamsk25\"><_this type=\"ManagedEntity\">e-1</_this>"
                      "<newName>n</newName></Rename_Task>"));
   ASSERT_TRUE(r.outcome.ok) << r.outcome.messages;
   EXPECT_FALSE(r.synchronous);
}

TEST(RequestParsing, PropertyFetch) {
   // Fetch is not looked up as a method name. The prop text names a property of the target's type,
   // and that property's getter becomes the method, with no arguments.
   Request r(Envelope("", Call("Fetch", "<prop>motd</prop>")));
   ASSERT_TRUE(r.outcome.ok) << r.outcome.messages;
   ASSERT_NE(r.method, nullptr);
   EXPECT_EQ(r.method, GetManagedType<Demo::Console>()->FindProperty("motd")->GetGetter());
   EXPECT_TRUE(r.synchronous);
   EXPECT_TRUE(r.arguments.empty());

   // These requests send no version header and so run as version1. A property that exists but is
   // hidden in that version is reported differently from an unknown name. A prop element must be
   // there, and a second one is refused even with the same text.
   struct Case {
      const char *content;
      const char *reason;
   } cases[] = {
      {"<prop>banner</prop>", "\nAccessor for property \"banner\" is not visible for version"},
      {"<prop>nothing</prop>", "\nUnable to locate property \"nothing\""},
      {"", "\nExpected <prop> tag not found"},
      {"<other/>", "\nUnexpected element tag \"other\" seen"},
      {"<prop>motd</prop><prop>motd</prop>", "\nUnexpected multiple occurrances of property tag"},
   };
   for (const Case &c : cases) {
      Request f(Envelope("", Call("Fetch", c.content)));
      EXPECT_FALSE(f.outcome.ok) << c.content;
      EXPECT_EQ(f.outcome.messages.find(c.reason), 0u) << f.outcome.messages;
   }
   std::string header = "<soapenv:Header><versionURI xmlns=\"urn:tamsk25\">6.0</versionURI></soapenv:Header>";
   // The same banner request passes under version2, which shows that the refusal above depended on
   // the version and not on the property itself.
   Request newer(Envelope(header, Call("Fetch", "<prop>banner</prop>")));
   EXPECT_TRUE(newer.outcome.ok) << newer.outcome.messages;
}

TEST(RequestParsing, EnvelopeStructure) {
   const std::string body = "<soapenv:Body>" + Call("Configure", "<a>1</a><c><key>k</key></c>") + "</soapenv:Body>";
   // Order, count and namespace are all checked. A Header in another namespace and an Envelope
   // without one are unexpected although their local names fit. An empty Body lacks its request
   // method, and the Again element fails because Configure has already been taken as the method.
   struct Case {
      std::string document;
      const char *reason;
   } cases[] = {
      {std::string(kEnvelopeStart) + body + "<soapenv:Header/></soapenv:Envelope>",
       "SOAP header should be before SOAP body"},
      {std::string(kEnvelopeStart) + "<soapenv:Header/><soapenv:Header/></soapenv:Envelope>",
       "\nmultiple SOAP header tags found"},
      {std::string(kEnvelopeStart) + body + body + "</soapenv:Envelope>", "\nmultiple SOAP body tags found"},
      {std::string(kEnvelopeStart) + "<Header xmlns=\"urn:other\"/></soapenv:Envelope>",
       "\nUnexpected element tag \"Header\" seen"},
      {std::string(kEnvelopeStart) + "<soapenv:Header/></soapenv:Envelope>", "\nSOAP body not found"},
      {std::string(kEnvelopeStart) + "<soapenv:Body/></soapenv:Envelope>", "\nrequest method tag not found"},
      {"<Envelope/>", "\nUnexpected element tag \"Envelope\" seen"},
      {Envelope("", Call("Configure", "<a>1</a><c><key>k</key></c>") + "<Again/>"),
       "\nmultiple request method tags found"},
   };
   for (const Case &c : cases) {
      Request r(c.document);
      EXPECT_FALSE(r.outcome.ok) << c.document;
      EXPECT_EQ(r.outcome.messages.find(c.reason), 0u) << c.document << ": " << r.outcome.messages;
   }
   // This namespace lacks the urn: prefix, so SelectVersion returns false silently and the text
   // begins directly with the body's block.
   Request refused(Envelope("", "<Configure xmlns=\"http://example.com/api\"/>"));
   EXPECT_EQ(refused.outcome.messages.find("\n\nwhile parsing SOAP body"), 0u)
      << "a refused namespace adds only the callback's own reason";
}

TEST(RequestParsing, HeaderEntries) {
   auto header = [](const std::string &entries) { return "<soapenv:Header>" + entries + "</soapenv:Header>"; };
   const std::string call = Call("Configure", "<a>1</a><c><key>k</key></c>");
   // opId has no xsi:type and is still stored as a string. versionURI is recorded twice: in the
   // context under its local name, and in headerValues under its namespace, where SelectVersion
   // finds it.
   Request stored(Envelope(header("<opId>op-1</opId><note xsi:type=\"xsd:string\" soapenv:mustUnderstand=\"1\">n</note>"
                                  "<versionURI xmlns=\"urn:tamsk25\">2.5u2</versionURI>"),
                           call));
   ASSERT_TRUE(stored.outcome.ok) << stored.outcome.messages;
   EXPECT_EQ(NarrowValue<Primitive<std::string>>(stored.context->GetValue("opId").GetPtr())->GetValue(), "op-1");
   EXPECT_EQ(NarrowValue<Primitive<std::string>>(stored.context->GetValue("note").GetPtr())->GetValue(), "n");
   EXPECT_TRUE(stored.context->GetValue("versionURI"));
   EXPECT_EQ(stored.headerValues.at("urn:tamsk25"), "2.5u2");
   EXPECT_FALSE(stored.wsSecurity);

   // The cases below keep pointers into this string, so it must live until the loop is done.
   const std::string mustString = "xsi type, if present for tag with mustUnderstand=1, must be \"string\"";
   // An int entry is skipped unless it must be understood. The soapenv attribute outweighs the
   // plain one: 1 beside a plain 0 is refused, 0 beside a plain 1 is accepted. Standing alone, the
   // plain attribute counts with the value 1 but not with true. versionURI has to be a string even
   // without such an attribute, and an entry typed as a string may not contain a child element.
   struct Case {
      const char *entry;
      const char *reason;  // null: accepted, and the entry leaves no value
   } cases[] = {
      {"<x xsi:type=\"xsd:int\" soapenv:mustUnderstand=\"1\" mustUnderstand=\"0\">1</x>", mustString.c_str()},
      {"<x xsi:type=\"xsd:int\" soapenv:mustUnderstand=\"0\" mustUnderstand=\"1\">1</x>", nullptr},
      {"<x xsi:type=\"xsd:int\" mustUnderstand=\"true\">1</x>", nullptr},
      {"<x xsi:type=\"xsd:int\" mustUnderstand=\"1\">1</x>", mustString.c_str()},
      {"<x xsi:type=\"xsd:int\">1</x>", nullptr},
      {"<versionURI xsi:type=\"xsd:int\">1</versionURI>",
       "xsi type, if present for <versionURI> tag, must be \"string\""},
      {"<x xsi:type=\"xsd:string\"><y/></x>", "\nUnexpected element tag \"y\" seen"},
   };
   for (const Case &c : cases) {
      Request r(Envelope(header(c.entry), call));
      if (c.reason) {
         EXPECT_FALSE(r.outcome.ok) << c.entry;
         EXPECT_EQ(r.outcome.messages.find(c.reason), 0u) << c.entry << ": " << r.outcome.messages;
      } else {
         EXPECT_TRUE(r.outcome.ok) << c.entry << ": " << r.outcome.messages;
         EXPECT_FALSE(r.context->GetValue("x")) << c.entry;
      }
   }

   // The entries differ in namespace, but the context is keyed by local name, so storing the
   // second one collides with the first. The failure arises as an exception while the entry is
   // being ended and is turned into error text.
   Request twice(Envelope(header("<versionURI xmlns=\"urn:a\">1</versionURI><versionURI "
                                 "xmlns=\"urn:b\">2</versionURI>"),
                          call));
   EXPECT_FALSE(twice.outcome.ok);
   EXPECT_EQ(twice.outcome.messages.find("Unexpected exception from EndContext(): "), 0u);
   EXPECT_NE(twice.outcome.messages.find("(Already Exists)"), std::string::npos);
   EXPECT_NE(twice.outcome.messages.find("\nwhile parsing child of SOAP header with local name "
                                         "\"versionURI\""),
             std::string::npos);
}

TEST(RequestParsing, WsSecurityAnywhereInTheHeader) {
   const std::string call = Call("Configure", "<a>1</a><c><key>k</key></c>");
   const std::string wsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
   Request security(Envelope("<soapenv:Header><wsse:Security xmlns:wsse=\"" + wsse +
                                "\"><wsse:UsernameToken/></wsse:Security></soapenv:Header>",
                             call));
   ASSERT_TRUE(security.outcome.ok) << security.outcome.messages;
   EXPECT_TRUE(security.wsSecurity);
   std::set<std::string> keys;
   security.context->GetKeysLocked(keys);
   EXPECT_TRUE(keys.empty()) << "a Security entry stores nothing";

   // An attribute in the security namespace is enough to set the flag, even on an element two
   // levels below the header entry. The entry x has no xsi:type, so its child elements are
   // accepted.
   Request deep(
      Envelope("<soapenv:Header><x><y><z xmlns:w=\"" + wsse + "\" w:Id=\"1\"/></y></x></soapenv:Header>", call));
   ASSERT_TRUE(deep.outcome.ok) << deep.outcome.messages;
   EXPECT_TRUE(deep.wsSecurity);

   Request onHeader(Envelope("<soapenv:Header xmlns:w=\"" + wsse + "\" w:Id=\"1\"/>", call));
   ASSERT_TRUE(onHeader.outcome.ok) << onHeader.outcome.messages;
   EXPECT_FALSE(onHeader.wsSecurity) << "the Header element's own attributes are not looked at";
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
