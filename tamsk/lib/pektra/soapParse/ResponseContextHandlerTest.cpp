/*
 * Parses complete SOAP responses for a given method and checks the value or the error text that
 * results. Constructing a Response runs the whole parse, with the handler's places pointing at its
 * members, so the tests just compare those members afterwards. The methods come from the demo
 * types and cover void, optional, required, array, task and property results. The last test ties
 * the depth limit used here to the configuration that also limits requests.
 */
#include "tamsk/lib/pektra/soapParse/ResponseContextHandler.h"

#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/pektra/soapParse/soapLimits.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::kEnvelopeStart;

// Body is the content of the Body element. An empty string gives a Body without children, which
// the structure test uses.
std::string Envelope(const std::string &body) {
   return std::string(kEnvelopeStart) + "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

const ManagedMethod *Method(const ManagedObjectType *type, const char *name) { return type->FindMethod(name); }

// One parsed response. Its version is fixed to version2, and result stays null when the method
// returned nothing.
struct Response {
   Brask::Ref<Any> result;
   MissingFieldList absent;
   Testing::Outcome outcome;

   // Responses are read under the request depth limit, without an element limit.
   Response(const ManagedMethod *method, const std::string &document,
            uint32_t maxDepth = ReadSoapRequestLimits().maxDepth) {
      // The places are a temporary, which works because the root handler keeps its own copy. The
      // pointers inside refer to members of this Response.
      ResponseContextHandler root(
         {GetVersion("demo.version.version2"), method, &result, &absent, &defaultMoRefDefaults});
      ExpatDriver driver(8172, maxDepth, 0);
      driver.PushRootHandler(&root);
      outcome = Testing::Feed(driver, document);
   }
};

const ManagedObjectType *Console() { return GetManagedType<Demo::Console>(); }

TEST(ResponseParsing, VoidAndOptionalResults) {
   // reload has no result and is no task, so it expects no type: an empty response passes, and a
   // returnval is refused before its content is read. The second document also omits the
   // namespace, which is not compared.
   const ManagedMethod *reload = Method(GetManagedType<Demo::ManagedEntity>(), "reload");
   Response empty(reload, Envelope("<ReloadResponse xmlns=\"urn:tamsk25\"/>"));
   EXPECT_TRUE(empty.outcome.ok) << empty.outcome.messages;
   EXPECT_FALSE(empty.result);
   Response value(reload, Envelope("<ReloadResponse><returnval>1</returnval></ReloadResponse>"));
   EXPECT_EQ(value.outcome.messages.find("\nA return value was seen for a non-task method with a void "
                                         "result\n\nwhile parsing result of void function"),
             0u)
      << value.outcome.messages;

   // configure has an optional result, so an empty response is a success with a null result.
   // queryCount returns a required int, and the same emptiness fails.
   Response optional(Method(Console(), "configure"), Envelope("<ConfigureResponse/>"));
   EXPECT_TRUE(optional.outcome.ok) << optional.outcome.messages;
   EXPECT_FALSE(optional.result);
   const ManagedMethod *query = Method(GetManagedType<Demo::Task>(), "queryCount");
   Response required(query, Envelope("<QueryCountResponse/>"));
   EXPECT_EQ(required.outcome.messages.find("\nThe return value was empty but a non-optional int was expected."
                                            "\n\nwhile parsing return value of type int, version "),
             0u)
      << required.outcome.messages;
}

TEST(ResponseParsing, SingleAndArrayResults) {
   const ManagedMethod *query = Method(GetManagedType<Demo::Task>(), "queryCount");
   // The prefix p does not matter, because the response element and returnval are matched by local
   // name.
   Response one(query, Envelope("<p:QueryCountResponse xmlns:p=\"urn:tamsk25\"><p:returnval>4</p:returnval>"
                                "</p:QueryCountResponse>"));
   ASSERT_TRUE(one.outcome.ok) << one.outcome.messages;
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(one.result.GetPtr())->GetValue(), 4);
   // A second returnval is an error for a single int instead of replacing the first value.
   Response two(query, Envelope("<QueryCountResponse><returnval>4</returnval><returnval>5</returnval>"
                                "</QueryCountResponse>"));
   EXPECT_EQ(two.outcome.messages.find("\nArray result returned - expected one value of type int"), 0u);

   // Each returnval adds one element to the same array, so the last of the three, c, is at index
   // 2.
   Response keys(Method(Console(), "listKeys"),
                 Envelope("<ListKeysResponse><returnval><key>a</key></returnval><returnval><key>b</key>"
                          "</returnval><returnval><key>c</key></returnval></ListKeysResponse>"));
   ASSERT_TRUE(keys.outcome.ok) << keys.outcome.messages;
   auto *array = NarrowValue<DataArrayBase>(keys.result.GetPtr());
   // The length is asserted first because reading index 2 needs three elements.
   ASSERT_EQ(array->GetLength(), 3u);
   EXPECT_EQ(NarrowValue<Demo::Key>(array->GetAt(2))->key, "c");
}

TEST(ResponseParsing, TaskMethodsAnswerWithTheTaskReference) {
   // The wire name of cloneVM carries the _Task ending, so the response element is
   // CloneVM_TaskResponse. The result is a reference typed as demo.Task, the version's task type.
   const ManagedMethod *clone = Method(GetManagedType<Demo::HostSystem>(), "cloneVM");
   Response task(clone, Envelope("<CloneVM_TaskResponse><returnval type=\"Task\">task-7</returnval>"
                                 "</CloneVM_TaskResponse>"));
   ASSERT_TRUE(task.outcome.ok) << task.outcome.messages;
   auto *ref = NarrowValue<MoRef>(task.result.GetPtr());
   EXPECT_EQ(ref->GetId(), "task-7");
   EXPECT_EQ(ref->GetObjectType(), GetType<Demo::Task>());
   // The task reference is required, so an empty answer fails and the message names the task type.
   Response none(clone, Envelope("<CloneVM_TaskResponse/>"));
   EXPECT_EQ(none.outcome.messages.find("\nThe return value was empty but a non-optional demo.Task was "
                                        "expected."),
             0u);
}

TEST(ResponseParsing, PropertyFetch) {
   const ManagedMethod *getMotd = Console()->FindProperty("motd")->GetGetter();
   Response fetch(getMotd, Envelope("<FetchResponse><returnval xsi:type=\"xsd:string\">hello</returnval>"
                                    "</FetchResponse>"));
   ASSERT_TRUE(fetch.outcome.ok) << fetch.outcome.messages;
   EXPECT_EQ(NarrowValue<Primitive<std::string>>(fetch.result.GetPtr())->GetValue(), "hello");
   // The getter's own name is not accepted, since a property fetch is always answered by
   // FetchResponse.
   Response named(getMotd, Envelope("<GetMotdResponse><returnval>x</returnval></GetMotdResponse>"));
   EXPECT_EQ(named.outcome.messages.find("\nUnexpected element tag \"GetMotdResponse\" seen"), 0u);
}

TEST(ResponseParsing, EnvelopeStructure) {
   const ManagedMethod *query = Method(GetManagedType<Demo::Task>(), "queryCount");
   const std::string methodBlock =
      "\n\nwhile parsing HTTP response for method queryCount\non object of type demo.Task\nat line 1, "
      "column 0";
   // The texts are compared in full, positions included. Body follows the envelope's start tag
   // directly, so column 175 is the length of that prefix and changes with it. A failure at the
   // envelope level has no body block, and the bare Envelope has just the root's block because no
   // envelope handler was ever created.
   struct Case {
      std::string document;
      std::string expected;
   } cases[] = {
      {Envelope(""),
       "\nExpected tag QueryCountResponse not found\n\nwhile parsing SOAP body\nat line 1, "
       "column 175\n\nwhile parsing SOAP envelope\nat line 1, column 0" +
          methodBlock},
      {std::string(kEnvelopeStart) + "<soapenv:Header/></soapenv:Envelope>",
       "\nUnexpected element tag \"soapenv:Header\" seen\n\nwhile parsing SOAP envelope\nat line 1, column 0" +
          methodBlock},
      {Envelope("<soapenv:Fault/>"),
       "\nUnexpected element tag \"soapenv:Fault\" seen\n\nwhile parsing SOAP body\nat line 1, column "
       "175\n\nwhile parsing SOAP envelope\nat line 1, column 0" +
          methodBlock},
      {std::string(kEnvelopeStart) + "</soapenv:Envelope>",
       "\nSOAP body not found\n\nwhile parsing SOAP envelope\nat line 1, column 0" + methodBlock},
      {"<Envelope/>", "\nUnexpected element tag \"Envelope\" seen" + methodBlock},
   };
   for (const Case &c : cases) {
      Response r(query, c.document);
      EXPECT_FALSE(r.outcome.ok) << c.document;
      EXPECT_EQ(r.outcome.messages, c.expected) << c.document;
   }
}

TEST(ResponseParsing, DepthIsLimitedLikeRequests) {
   // The scratch configuration is passed in explicitly, so the values set below affect these reads
   // alone.
   Brask::Ref<Brask::Service::Config> config;
   Brask::Service::CreateScratchConfig(config);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxDepth, 100u);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxElements, 500000u);
   Brask::Ref<Brask::Service::Config::View> root;
   config->GetRootView(root);
   root->SetInt("brask/xml/doc/maxDepth", 9);
   root->SetInt("brask/xml/doc/maxNodes", 90);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxDepth, 9u);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxElements, 90u);
   // Setting this one key turns the reader away from both general XML limits: depth becomes 7, and
   // the element limit returns to its default of 500000 instead of staying at 90.
   root->SetInt("pektra/soapRequest/maxDepth", 7);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxDepth, 7u);
   EXPECT_EQ(ReadSoapRequestLimits(*config).maxElements, 500000u);

   // The deepest path is Envelope, Body, ListKeysResponse, returnval, key, which makes five
   // levels. A limit of 5 therefore passes, and a limit of 4 fails at key.
   const std::string keys = Envelope("<ListKeysResponse><returnval><key>a</key></returnval></ListKeysResponse>");
   EXPECT_TRUE(Response(Method(Console(), "listKeys"), keys, 5).outcome.ok);
   root->SetInt("pektra/soapRequest/maxDepth", 4);
   Response deep(Method(Console(), "listKeys"), keys, ReadSoapRequestLimits(*config).maxDepth);
   EXPECT_EQ(deep.outcome.messages.find("XML element depth exceeds configured maximum 4"), 0u) << deep.outcome.messages;
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
