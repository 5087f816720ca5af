/*
 * Runs SoapBinding and SoapActivationResponseImpl against the demo types and compares XML text,
 * arguments and faults. For the server's reading side, Find builds a request as text, parses it
 * and passes the root element to FindMethod; ReadResponse does the same for the client's reading
 * side. For the writing sides, the body is collected in a string and compared with the expected
 * text. One test joins the two directions by writing a request and reading it back. The last test
 * replaces the connection with a FakeReply, which records how the reply was reset, filled and
 * ended.
 */
#include "tamsk/lib/pektra/soapBinding.h"

#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/demoSampleTestSupport.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

using Brask::Xml::Document;

// Find puts this into the method element so that contents such as the nil d, which use the xsi
// prefix, have it declared.
const char *const kXsi = Testing::kXsiDeclaration;

const Version *V1() { return GetVersion("demo.version.version1"); }
const Version *V2() { return GetVersion("demo.version.version2"); }

// Callers keep the returned document in a local for as long as they work with its root element.
Brask::Ref<Document> Dom(const std::string &text) { return Testing::ParseTree(text); }

// Each call makes a new binding, so no missing-field list is shared between two checks. In a
// chained call the returned Ref keeps the binding alive until the statement ends.
Brask::Ref<SoapBinding> Binding(const Version *version = V2()) {
   return Brask::Ref<SoapBinding>(new SoapBinding(version, Brask::Service::GetDefaultLogger(), "", ""));
}

// Takes the declared name, such as cloneVM, and not the wire name, such as CloneVM_Task.
ManagedMethod *Method(const Type *type, const char *name) {
   return NarrowValue<const ManagedObjectType>(type)->FindMethod(name);
}

// Collects FindMethod's output parameters. The members hold references, so they can be checked
// after Find has dropped the parsed document.
struct Found {
   Brask::Ref<ManagedMethod> method;
   Brask::Ref<MoRef> receiver;
   MethodArgs arguments;
   bool synchronousTask = false;
};

// The request's method element: name, a receiver of the type and then the content.
Found Find(const std::string &name, const std::string &type, const std::string &content,
           const Version *version = V2()) {
   // Find with Fetch, Console and a prop element gives a Fetch element whose first child is _this
   // with type Console and text obj-1, followed by prop. The content is pasted in unescaped, so it
   // has to be well-formed XML.
   Brask::Ref<Document> document = Dom("<" + name + " xmlns=\"urn:tamsk25\" " + kXsi + "><_this type=\"" + type +
                                       "\">obj-1</_this>" + content + "</" + name + ">");
   Found found;
   // A fault thrown here passes through Find to the caller; the tests for invalid requests depend
   // on that.
   Binding(version)->FindMethod(document->GetRootElement(), found.method, found.receiver, found.arguments,
                                found.synchronousTask);
   return found;
}

// Catches only exceptions of type E; a different one escapes and fails the test.
template <class E>
std::string FaultMessage(const std::function<void()> &call) {
   try {
      call();
   } catch (const E &e) {
      return e.GetFault()->msg;
   }
   // Has to differ from the empty string, because several checks expect a fault whose msg is
   // empty.
   return "(no fault)";
}

// The argument list keeps one place for each of the parameters a to e, whether or not its element
// was sent, so an index always means the same parameter.
TEST(SoapBindingFindMethod, ParametersInOrder) {
   // Leaves out b and d, the optional parameters at indexes 1 and 3, so that c and e show that the
   // later places do not move up.
   Found found = Find("Configure", "Console", "<a>1</a><c><key>k</key></c><e>5</e>");
   ASSERT_EQ(found.method.GetPtr(), Method(GetType<Demo::Console>(), "configure"));
   EXPECT_EQ(found.receiver->GetId(), "obj-1");
   ASSERT_EQ(found.arguments.size(), 5u);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(found.arguments[0].GetPtr())->GetValue(), 1);
   EXPECT_FALSE(found.arguments[1]) << "an absent optional parameter is null";
   EXPECT_EQ(NarrowValue<Demo::Key>(found.arguments[2].GetPtr())->key, "k");
   EXPECT_EQ(NarrowValue<Collection>(found.arguments[3].GetPtr())->GetLength(), 0u)
      << "an absent optional array is empty";
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(found.arguments[4].GetPtr())->GetValue(), 5);

   // Two d elements in a row are the items of one array argument: 7 and 8 both land at index 3,
   // and e stays at index 4.
   found = Find("Configure", "Console", "<a>1</a><b>x</b><c><key>k</key></c><d>7</d><d>8</d><e>5</e>");
   EXPECT_EQ(NarrowValue<Array<int32_t>>(found.arguments[3].GetPtr())->GetValues(), (std::vector<int32_t>{7, 8}));
}

TEST(SoapBindingFindMethod, InvalidRequests) {
   struct Case {
      const char *name;
      const char *content;
      const Version *version;
      // The expected msg of the fault. In the second row it is c: after a, the optional b is
      // absent, and then x stands where the required c has to be.
      const char *message;
   } cases[] = {
      // e is newer than version 1: never asked for there; the nil d is left over.
      {"Configure", "<a>1</a><c><key>k</key></c><d xsi:nil=\"true\"/>", V1(), ""},
      {"Configure", "<a>1</a><x>2</x>", V2(), "c"},
      {"Configure", "<a>1</a><c><key>k</key></c><e>5</e><extra/>", V2(), ""},
      {"Fetch", "<prop>motd</prop><more/>", V2(), ""},
      {"Fetch", "", V2(), ""},
      {"Fetch", "<prop>noSuchProperty</prop>", V2(), ""},
   };
   for (const Case &c : cases) {
      // A row that expects an empty message still fails when nothing is thrown, since FaultMessage
      // then returns its no-fault text.
      EXPECT_EQ(FaultMessage<Fault::InvalidRequest::Exception>([&] { Find(c.name, "Console", c.content, c.version); }),
                c.message)
         << c.content;
   }
   // Built by hand because Find adds a _this element to every request.
   Brask::Ref<Document> noThis = Dom("<Configure xmlns=\"urn:tamsk25\"><a>1</a></Configure>");
   Found found;
   EXPECT_THROW(Binding()->FindMethod(noThis->GetRootElement(), found.method, found.receiver, found.arguments,
                                      found.synchronousTask),
                Fault::InvalidRequest::Exception);
   // The fault's own fields are examined here, which a plain EXPECT_THROW would not allow. The
   // receiver is expected in the fault, so _this must have been resolved even though the method
   // was not found.
   try {
      Find("NoSuchMethod", "Console", "");
      ADD_FAILURE() << "no fault";
   } catch (const Fault::MethodNotFound::Exception &e) {
      auto *fault = static_cast<Fault::MethodNotFound *>(e.GetFault());
      EXPECT_EQ(fault->method, "NoSuchMethod");
      EXPECT_EQ(fault->receiver->GetId(), "obj-1");
   }
}

// The text of prop selects the method: motd leads to the getter of that property. It is used up by
// this choice and does not show up as an argument.
TEST(SoapBindingFindMethod, Fetch) {
   Found fetch = Find("Fetch", "Console", "<prop>motd</prop>");
   ASSERT_TRUE(fetch.method->GetProperty());
   EXPECT_EQ(fetch.method->GetProperty()->GetName(), "motd");
   EXPECT_TRUE(fetch.arguments.empty());
}

// A request as the client writes it, read as the server reads it, in both task forms.
TEST(SoapBindingFindMethod, WrittenRequestsReadBackInBothTaskForms) {
   // A task method, so it has two wire names: CloneVM_Task for the task form and CloneVM for the
   // synchronous one.
   ManagedMethod *clone = Method(GetType<Demo::HostSystem>(), "cloneVM");
   Brask::Ref<Demo::Widget> spec = Testing::FullWidget();
   // The URI and Binary types are newer than the demo versions: the writer leaves them out.
   spec->home.Reset();
   spec->blob.Reset();
   MethodArgs arguments{spec.GetPtr(), Box(std::string("pw"))};
   Brask::Ref<MoRef> host;
   MoRef::Get(host, GetType<Demo::HostSystem>(), "host-17");
   for (bool taskForm : {false, true}) {
      std::string text;
      Brask::ScratchStringWriter writer(text);
      Binding()->SerializeRequest(clone, host.GetPtr(), arguments, taskForm, writer);
      // Searching backwards from position 0 makes this a test for a prefix. The space after the
      // name matters: without it, the short name would also match CloneVM_Task.
      EXPECT_EQ(text.rfind(taskForm ? "<CloneVM_Task " : "<CloneVM ", 0), 0u) << text;
      Brask::Ref<Document> document = Dom(text);
      Found found;
      Binding()->FindMethod(document->GetRootElement(), found.method, found.receiver, found.arguments,
                            found.synchronousTask);
      EXPECT_EQ(found.method.GetPtr(), clone);
      // The two flags are opposites: CloneVM_Task, written with taskForm true, reads back as
      // synchronousTask false, and CloneVM as true.
      EXPECT_EQ(found.synchronousTask, !taskForm);
      // Compares addresses, not contents: reading host-17 has to yield the same MoRef object that
      // MoRef::Get returned above.
      EXPECT_EQ(found.receiver.GetPtr(), host.GetPtr());
      ASSERT_EQ(found.arguments.size(), 2u);
      // Compared by value, since the reader builds a new Widget from the XML.
      EXPECT_TRUE(AreEqual2(found.arguments[0].GetPtr(), spec.GetPtr())) << text;
      EXPECT_TRUE(AreEqual2(found.arguments[1].GetPtr(), arguments[1].GetPtr()));
   }
}

// Returns the body as text; a fault thrown by SerializeResponse goes on to the caller, which the
// last loop of the Responses test relies on.
std::string Response(const ManagedMethod *method, const Any *result, bool synchronousTask) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   Binding()->SerializeResponse(writer, method, result, synchronousTask);
   return out;
}

// Turns the output parameter of MoRef::Get into a return value, so that a reference can be made in
// one expression.
Brask::Ref<MoRef> Ref(const Type *type, const char *id) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, type, id);
   return ref;
}

// The first two checks pass a null result to methods that may have none: the response element is
// still written, only without a returnval.
TEST(SoapBindingBodies, Responses) {
   EXPECT_EQ(Response(Method(GetType<Demo::ManagedEntity>(), "reload"), nullptr, false),
             "<ReloadResponse xmlns=\"urn:tamsk25\"></ReloadResponse>");
   EXPECT_EQ(Response(Method(GetType<Demo::Console>(), "configure"), nullptr, false),
             "<ConfigureResponse xmlns=\"urn:tamsk25\"></ConfigureResponse>");

   ManagedMethod *rename = Method(GetType<Demo::ManagedEntity>(), "rename");
   Brask::Ref<MoRef> task = Ref(GetType<Demo::Task>(), "task-1");
   // Only the element name depends on the flag: false gives Rename_TaskResponse and true gives
   // RenameResponse, while the returnval is the same task reference in both.
   EXPECT_EQ(Response(rename, task.GetPtr(), false),
             "<Rename_TaskResponse xmlns=\"urn:tamsk25\"><returnval type=\"Task\">task-1</returnval>"
             "</Rename_TaskResponse>");
   EXPECT_EQ(Response(rename, task.GetPtr(), true),
             "<RenameResponse xmlns=\"urn:tamsk25\"><returnval type=\"Task\">task-1</returnval>"
             "</RenameResponse>");

   // An array result gets no enclosing element; each item becomes a returnval of its own, in the
   // order of the array.
   Brask::Ref<DataArray<Demo::Key>> keys(new DataArray<Demo::Key>());
   for (const char *k : {"k1", "k2"}) {
      Brask::Ref<Demo::Key> key(new Demo::Key());
      key->key = k;
      keys->Append(key.GetPtr());
   }
   EXPECT_EQ(Response(Method(GetType<Demo::Console>(), "listKeys"), keys.GetPtr(), false),
             "<ListKeysResponse xmlns=\"urn:tamsk25\"><returnval><key>k1</key></returnval>"
             "<returnval><key>k2</key></returnval></ListKeysResponse>");

   // Both methods require a result, so a null one has to be refused with a fault, unlike the null
   // results at the start of this test.
   for (auto [method, synchronous] :
        {std::pair{Method(GetType<Demo::Task>(), "queryCount"), false}, std::pair{rename, false}}) {
      try {
         Response(method, nullptr, synchronous);
         ADD_FAILURE() << method->GetName();
      } catch (const Fault::SystemError::Exception &e) {
         EXPECT_EQ(static_cast<Fault::SystemError *>(e.GetFault())->reason, "Missing non-optional field");
      }
   }
}

TEST(SoapBindingBodies, Requests) {
   ManagedMethod *configure = Method(GetType<Demo::Console>(), "configure");
   Brask::Ref<Demo::Key> key(new Demo::Key());
   key->key = "k";
   // The nulls stand for the absent b and d and write no element. They must still be in the list,
   // because arguments are matched to parameters by position: without them, 5 would not be at the
   // place of e.
   MethodArgs arguments{Box<int32_t>(1), nullptr, key.GetPtr(), nullptr, Box<int32_t>(5)};
   Brask::Ref<MoRef> console = Ref(GetType<Demo::Console>(), "console-1");
   std::string out;
   Brask::ScratchStringWriter writer(out);
   Binding()->SerializeRequest(configure, console.GetPtr(), arguments, true, writer);
   EXPECT_EQ(out,
             "<Configure xmlns=\"urn:tamsk25\"><_this type=\"Console\">console-1</_this>"
             "<a>1</a><c><key>k</key></c><e>5</e></Configure>");

   // The same writer goes on filling this string, so the text of the previous request has to be
   // removed before the next comparison.
   out.clear();
   const ManagedProperty *motd = NarrowValue<const ManagedObjectType>(GetType<Demo::Console>())->FindProperty("motd");
   // A property getter is sent as Fetch with the property's name in prop, the form that the Fetch
   // test above reads. It takes no arguments, hence the empty list.
   Binding()->SerializeRequest(motd->GetGetter(), console.GetPtr(), {}, true, writer);
   EXPECT_EQ(out,
             "<Fetch xmlns=\"urn:tamsk25\"><_this type=\"Console\">console-1</_this>"
             "<prop>motd</prop></Fetch>");

   out.clear();
   Brask::Ref<MoRef> entity = Ref(GetType<Demo::ManagedEntity>(), "e-1");
   ManagedMethod *rename = Method(GetType<Demo::ManagedEntity>(), "rename");
   // With taskForm false the request is named Rename and not Rename_Task.
   Binding()->SerializeRequest(rename, entity.GetPtr(), {Box(std::string("n"))}, false, writer);
   EXPECT_EQ(out.rfind("<Rename xmlns=\"urn:tamsk25\">", 0), 0u) << out;

   // An empty list does not fit the five parameters of configure, so the request is refused.
   EXPECT_EQ(FaultMessage<Fault::InvalidRequest::Exception>(
                [&] { Binding()->SerializeRequest(configure, console.GetPtr(), {}, true, writer); }),
             "");
   ManagedMethod *reboot = Method(GetType<Demo::HostSystem>(), "reboot");
   EXPECT_EQ(
      FaultMessage<Fault::InvalidRequest::Exception>([&] {
         // The message gives the version as demo/1.0, not by the name demo.version.version0 that
         // is used to look it up.
         Binding(GetVersion("demo.version.version0"))->SerializeRequest(reboot, entity.GetPtr(), {}, true, writer);
      }),
      "Method \"reboot\" is not defined in version \"demo/1.0\".");
}

// A response read back as the client reads it.
Brask::Ref<Any> ReadResponse(const ManagedMethod *method, const std::string &body, Brask::Ref<Any> start = nullptr) {
   Brask::Ref<Document> document = Dom(body);
   // The start value goes in through the output parameter, so the caller can tell whether
   // DeserializeResponse replaced it.
   Brask::Ref<Any> result = start;
   Binding()->DeserializeResponse(method, document->GetRootElement(), result);
   return result;
}

TEST(SoapBindingDeserializeResponse, ValidityAndValues) {
   ManagedMethod *rename = Method(GetType<Demo::ManagedEntity>(), "rename");
   ManagedMethod *query = Method(GetType<Demo::Task>(), "queryCount");
   // Each body breaks one rule: the first uses the synchronous name, where the client expects
   // Rename_TaskResponse, and the second lacks the returnval that queryCount requires.
   for (auto [method, body] :
        {std::pair{rename, "<RenameResponse><returnval type=\"Task\">t</returnval></RenameResponse>"},
         std::pair{query, "<QueryCountResponse/>"}}) {
      // Created anew for each body, so that each has to produce the log entry itself.
      Brask::Service::LogCapture capture;
      try {
         ReadResponse(method, body);
         ADD_FAILURE() << body;
      } catch (const Fault::SystemError::Exception &e) {
         EXPECT_EQ(static_cast<Fault::SystemError *>(e.GetFault())->reason, "Invalid response");
      }
      EXPECT_TRUE(capture.Has(Brask::Service::kLogError, "SoapBinding::DeserializeResponse - invalid response"));
   }
   Brask::Ref<Any> task =
      ReadResponse(rename,
                   "<Rename_TaskResponse xmlns=\"urn:tamsk25\"><returnval type=\"Task\">t-1</returnval>"
                   "</Rename_TaskResponse>");
   EXPECT_EQ(NarrowValue<MoRef>(task.GetPtr())->GetId(), "t-1");
   // This response has no xmlns attribute and is still read; the element names are enough here.
   Brask::Ref<Any> count = ReadResponse(query, "<QueryCountResponse><returnval>4</returnval></QueryCountResponse>");
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(count.GetPtr())->GetValue(), 4);

   // The start value is not null, because with null an untouched result would look the same as a
   // cleared one.
   Brask::Ref<Any> keep(Box<int32_t>(9));
   EXPECT_EQ(ReadResponse(Method(GetType<Demo::Console>(), "configure"), "<ConfigureResponse/>", keep), keep)
      << "an absent optional result leaves the result alone";
   Brask::Ref<Any> keys =
      ReadResponse(Method(GetType<Demo::Console>(), "listKeys"),
                   "<ListKeysResponse><returnval><key>a</key></returnval><returnval><key>b</key></returnval>"
                   "</ListKeysResponse>");
   // Both returnval elements end up in one collection.
   EXPECT_EQ(NarrowValue<Collection>(keys.GetPtr())->GetLength(), 2u);
}

using Testing::FakeReply;

// One served invocation with its own fake reply, so the recorded body, reset and ending belong to
// a single outcome.
struct Served {
   Brask::Ref<FakeReply> reply{new FakeReply()};
   Brask::Ref<SoapActivationResponseImpl> response;

   explicit Served(ManagedMethod *method) {
      response =
         new SoapActivationResponseImpl(V2(), reply.GetPtr(), Brask::Service::GetDefaultLogger(), nullptr, nullptr, "");
      // Comes before SetResult or SetFault, since neither is told the method: the response element
      // is named after it, and the log entry for an undeclared fault names it.
      response->SetMethod(method, false);
   }
};

// Takes the reply through its outcomes: a result, a declared fault, a request error and an
// undeclared fault.
TEST(SoapActivationResponse, ResultsAndFaults) {
   Served result(Method(GetType<Demo::Task>(), "queryCount"));
   Brask::Ref<Any> four(Box<int32_t>(4));
   result.response->SetResult(four.GetPtr());
   EXPECT_EQ(result.reply->body,
             "<QueryCountResponse xmlns=\"urn:tamsk25\"><returnval>4</returnval></QueryCountResponse>");
   EXPECT_EQ(result.reply->ended, "ok");

   Served declared(Method(GetType<Demo::ManagedEntity>(), "destroy"));
   Brask::Ref<Demo::Fault::Derived> derived(new Demo::Fault::Derived());
   derived->code = 3;
   // The less-than sign shows that the message is escaped when it is written as the faultstring.
   // The message is not repeated in the detail, which holds only the code.
   derived->msg = "a < b";
   declared.response->SetFault(derived.GetPtr());
   EXPECT_EQ(declared.reply->reset, "error");
   EXPECT_EQ(declared.reply->ended, "fault");
   EXPECT_EQ(declared.reply->body,
             "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>a &lt; b</faultstring>"
             "<detail><DerivedFault xmlns=\"urn:tamsk25\" xsi:type=\"Derived\"><code>3</code>"
             "</DerivedFault></detail></soapenv:Fault>");

   // A runtime fault needs no declaration.
   Served runtime(Method(GetType<Demo::ManagedEntity>(), "reload"));
   Brask::Ref<Fault::InvalidRequest> invalid(new Fault::InvalidRequest());
   runtime.response->SetRequestError(invalid.GetPtr());
   // SetRequestError resets the reply with close, where SetFault above did so with error.
   EXPECT_EQ(runtime.reply->reset, "close");
   EXPECT_NE(runtime.reply->body.find("<InvalidRequestFault xmlns=\"urn:tamsk25\" xsi:type=\"InvalidRequest\">"),
             std::string::npos)
      << runtime.reply->body;

   // Every demo fault is a runtime fault; the framework's root fault is not.
   Brask::Service::LogCapture capture;
   Served undeclared(Method(GetType<Demo::ManagedEntity>(), "reload"));
   // This fault is replaced on the wire: the detail holds a SystemError with the reason Invalid
   // fault, and the faultstring gives the type name pektl.MethodFault instead of this msg.
   Brask::Ref<MethodFault> plain(new MethodFault());
   plain->msg = "not declared";
   undeclared.response->SetFault(plain.GetPtr());
   EXPECT_TRUE(capture.Has(Brask::Service::kLogError,
                           "Method demo.ManagedEntity.reload threw undeclared fault of type "
                           "pektl.MethodFault"));
   const std::string &body = undeclared.reply->body;
   // The searched text stops after the element name, as the attributes that follow are not
   // checked.
   EXPECT_NE(body.find("<faultstring>pektl.MethodFault</faultstring><detail><SystemErrorFault "), std::string::npos)
      << body;
   EXPECT_NE(body.find("<reason>Invalid fault</reason>"), std::string::npos) << body;
}

}  // namespace
}  // namespace Pektra
