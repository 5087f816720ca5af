/*
 * Checks reading of SOAP text from three sides. Values built in code are written with the SOAP
 * writer and read back, once through the tree reader (Read) and once through the whole-object
 * reader (Stored), and have to compare equal. Hand-written documents then pin down what the tree
 * reader accepts, skips and refuses. ScriptedReader replaces the text altogether, so that
 * DeserializeValue can be tested on its own with absent elements and types that a document would
 * hardly produce. The last tests cover stored objects: refusals, the depth limit, the result
 * filter and the shared parser pool.
 */
#include "tamsk/lib/pektra/deserializeVisitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/demoSampleTestSupport.h"
#include "tamsk/lib/pektra/elementReaders.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/soapDeserializationVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"
#include "wiretest/wiretestTypes.h"

namespace Pektra {
namespace {

using Brask::Xml::Document;

// Spliced into the root tag of the hand-written documents that use xsi attributes. The
// stored-object reader also accepts the prefix undeclared, which StoredObjects.Failures checks.
const char *const kXsi = Testing::kXsiDeclaration;

const Version *Demo2() { return GetVersion("demo.version.version2"); }
const Version *Wire1() { return GetVersion("wiretest.version.v1"); }

std::string Write(const Any *value, const Version *version, uint32_t options, const char *guid = nullptr) {
   return Testing::WriteSoap(value, options, version, guid);
}

Brask::Ref<Document> Dom(const std::string &text) { return Testing::ParseTree(text); }

// One tree read with its settings. Tests fill the fields by position, as in Read{Wire1(), nullptr,
// false}, so their order matters. With version and type left null, both have to come from the
// text.
struct Read {
   const Version *version = nullptr;
   const Type *type = nullptr;
   bool wrapped = true;
   MissingFieldList *missing = nullptr;
   const MoRefDefaults *defaults = &defaultMoRefDefaults;

   // Gives null when the text holds no value, as for a wrapped fault without a message. The
   // reader's own exceptions reach the caller unchanged, unlike with Stored.
   Brask::Ref<Any> operator()(const std::string &text) const {
      // Declared before the reader and therefore destroyed after it, so the tree is there for as
      // long as the reader works on its root element.
      Brask::Ref<Document> document = Dom(text);
      Brask::Ref<SoapDeserializationVisitor> reader;
      CreateSoapDeserializationVisitor(version, document->GetRootElement(), reader, type, wrapped);
      Brask::Ref<Any> result;
      DeserializeValue(reader.GetPtr(), missing, result, defaults);
      return result;
   }
};

// Reads the same kind of text through DeserializeObject. A refusal arrives here as the
// InvalidRequest fault, whatever the reader objected to: an unknown type name, for instance, is a
// NotFoundException from Read but InvalidRequest from Stored.
Brask::Ref<Any> Stored(const std::string &text, const Version *version = nullptr, const Type *type = nullptr,
                       ResultFilter *filter = nullptr) {
   Brask::Ref<Any> result;
   DeserializeObject(text, result, version, type, filter, &defaultMoRefDefaults);
   return result;
}

// Without a guid the reference is made by MoRef::Get and carries no server guid of its own.
Brask::Ref<MoRef> Ref(const Type *type, const char *id, const char *guid = nullptr) {
   Brask::Ref<MoRef> ref;
   if (guid) {
      MoRef::GetWithServerGuid(ref, type, id, guid);
   } else {
      MoRef::Get(ref, type, id);
   }
   return ref;
}

// A wiretest document of version 9.9 whose root holds the given fields.
std::string Holder(const std::string &fields) {
   // The fields go in verbatim and in the given order, which is what lets the tests put elements
   // out of order.
   return std::string("<obj ") + kXsi + " xmlns=\"urn:tamsk25\" versionId=\"9.9\" xsi:type=\"Holder\">" + fields +
          "</obj>";
}

// The paths where two values differ, for failure messages.
std::string Differences(const Any *a, const Any *b) {
   // Equal values leave all three lists empty and give an empty string; otherwise the added paths
   // come first, then the removed and the changed ones, each followed by a space.
   ChangeCollector collector;
   DiffValue(a, b, "", 0, collector);
   std::string out;
   // The list holds pointers because a braced list of the collections themselves would copy them.
   for (auto *list : {&collector.added, &collector.removed, &collector.changed}) {
      for (const std::string &path : *list) {
         out += path + " ";
      }
   }
   return out;
}

// The pointer is borrowed, so the Ref must outlive every use of it. A temporary Ref lasts to the
// end of the full expression, which is enough for As<...>(Stored(...))->GetValue().
template <class T>
T *As(const Brask::Ref<Any> &value) {
   return NarrowValue<T>(value.GetPtr());
}

// Fills a Holder so that one round trip meets many kinds of field: arrays, an any-typed value,
// references, enums, a nested object and a fault.
Brask::Ref<Any> SampleHolder() {
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->count = 4;
   holder->names = new Array<std::string>({"a", "b", "c"});
   // An int and a string in one any-typed array: the declared element type tells nothing about
   // them, so the text has to carry the type of each.
   Brask::Ref<DataArray<Any>> mixed(new DataArray<Any>());
   mixed->Append(Box<int32_t>(1));
   mixed->Append(Box<std::string>("two"));
   holder->extra = mixed;
   holder->ratio = 0.25f;
   // Far beyond the range of a float, so the value survives only if it is handled as a double all
   // the way.
   holder->share = -1e300;
   holder->host = Ref(GetType<Wire::Host>(), "host-17");
   holder->hosts = new DataArray<MoRef>();
   holder->hosts->Append(Ref(GetType<Wire::Host>(), "host-18").GetPtr());
   holder->mode = Wire::Mode::off;
   holder->modes = new Array<Wire::Mode>({Wire::Mode::on, Wire::Mode::off});
   holder->required = new Array<int32_t>({5, 6});
   Brask::Ref<Wire::Holder> child(new Wire::Holder());
   // The same any-typed field as in the parent, this time holding an array with a fixed element
   // type; reading has to restore that array type and not a general one.
   child->extra = new Array<std::string>({"x", "y"});
   child->required = new Array<int32_t>({1});
   holder->child = child;
   Brask::Ref<Wire::Fault::Broken> fault(new Wire::Fault::Broken());
   fault->code = 9;
   // The angle brackets have to be escaped in the text and restored on reading.
   fault->msg = "it <broke>";
   holder->error = fault;
   return holder.GetPtr();
}

// ---------------------------------------------------------------------------------------------
// Writer to reader

TEST(SoapReadBack, EveryKindThroughTheTreeReaderAndTheStoredObjectReader) {
   Brask::Ref<Demo::Widget> widget = Testing::FullWidget();
   // The URI and Binary types are newer than the demo versions: the writer leaves them out.
   widget->home.Reset();
   // With either field still set, the value read back would lack it and the comparison below would
   // fail.
   widget->blob.Reset();
   struct Case {
      const char *name;
      Brask::Ref<Any> value;
      const Version *version;
   } cases[] = {
      {"widget", widget.GetPtr(), Demo2()},
      {"holder", SampleHolder(), Wire1()},
   };
   for (const Case &c : cases) {
      // Two values times two option sets make four texts, each read by both readers. Neither
      // reader is told a version or a type, so the text has to name them.
      for (uint32_t options : {1u, 7u}) {
         std::string text = Write(c.value.GetPtr(), c.version, options);
         Brask::Ref<Any> tree = Read{}(text);
         EXPECT_TRUE(AreEqual2(tree.GetPtr(), c.value.GetPtr()))
            << c.name << ": " << Differences(tree.GetPtr(), c.value.GetPtr()) << "\n"
            << text;
         Brask::Ref<Any> stored = Stored(text);
         EXPECT_TRUE(AreEqual2(stored.GetPtr(), c.value.GetPtr())) << c.name << "\n" << text;
      }
   }
}

TEST(SoapReadBack, RootValuesOfEveryKindAndRootArrays) {
   // The values sit where a wrong width or lost precision would show: 300 does not fit in 8 bits,
   // 1 << 40 does not fit in 32, and 0.1 has no exact binary form, so enough digits must be
   // written. The empty Binary and the empty string array have to come back as empty values and
   // not as null.
   std::vector<Brask::Ref<Any>> values{Box(true),
                                       Box(int8_t{-7}),
                                       Box(int16_t{300}),
                                       Box(int32_t{-5}),
                                       Box(int64_t{1} << 40),
                                       Box(1.5f),
                                       Box(0.1),
                                       Box(std::string("a & b")),
                                       Box(Brask::DateTime::Parse("2024-02-29T12:00:00.123Z")),
                                       Box(Uri("http://host-17.example/")),
                                       Box(Binary{0, 1, 255}),
                                       Box(Binary{}),
                                       new Array<int32_t>({1, 2, 3}),
                                       new Array<std::string>(),
                                       new Array<Wire::Mode>({Wire::Mode::off}),
                                       Ref(GetType<Wire::Host>(), "host-21").GetPtr()};
   Brask::Ref<DataArray<Wire::Holder>> holders(new DataArray<Wire::Holder>());
   // An element with no field set must still come back as an element, leaving the array with
   // length 1.
   holders->Append(new Wire::Holder());
   values.push_back(holders.GetPtr());
   for (const Brask::Ref<Any> &value : values) {
      std::string text = Write(value.GetPtr(), Wire1(), 1);
      Brask::Ref<Any> read = Read{}(text);
      EXPECT_TRUE(AreEqual2(read.GetPtr(), value.GetPtr())) << text;
      EXPECT_TRUE(AreEqual2(Stored(text).GetPtr(), value.GetPtr())) << text;
   }
}

TEST(SoapReadBack, FaultsPlainAndWrappedAndReferencesWithServerGuids) {
   Brask::Ref<Wire::Fault::Broken> fault(new Wire::Fault::Broken());
   fault->code = 3;
   fault->msg = "went <wrong>";
   // Written with option 1 and read with wrapped left true, the fault keeps its message, so the
   // whole object compares equal.
   EXPECT_TRUE(AreEqual2(Read{}(Write(fault.GetPtr(), Wire1(), 1)).GetPtr(), fault.GetPtr()));
   // A fault detail carries no message; its text travels in the fault string.
   Brask::Ref<Any> plain = Read{Wire1(), nullptr, false}(Write(fault.GetPtr(), Wire1(), 0));
   EXPECT_EQ(As<Wire::Fault::Broken>(plain)->code, 3);
   EXPECT_EQ(As<Wire::Fault::Broken>(plain)->msg, "");

   // The references with server guids are written in the internal version belonging to Wire1.
   const Version *internal = Wire1()->GetInternalVersion();
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->host = Ref(GetType<Wire::Host>(), "host-30", "guid-own");
   holder->hosts = new DataArray<MoRef>();
   // This guid equals the one handed to Write below, while that of host-30 differs from it and so
   // must appear in the text. The comparisons at the end require both references to come back
   // equal.
   holder->hosts->Append(Ref(GetType<Wire::Host>(), "host-31", "guid-default").GetPtr());
   std::string text = Write(holder.GetPtr(), internal, 1, "guid-default");
   ASSERT_NE(text.find("serverGuid=\"guid-own\""), std::string::npos) << text;
   Brask::Ref<Any> read = Read{}(text);
   EXPECT_EQ(As<Wire::Holder>(read)->host->GetServerGuid(), "guid-own");
   EXPECT_TRUE(AreEqual2(read.GetPtr(), holder.GetPtr())) << text;
   EXPECT_TRUE(AreEqual2(Stored(text).GetPtr(), holder.GetPtr())) << text;
}

// The writer sends an empty or unset required array as nothing at all; reading that back must
// not refuse the object.
TEST(SoapReadBack, AnEmptyRequiredArrayReadsBackUnset) {
   // The first pass leaves required unset, the second sets an array of length 0; both must read
   // back as unset.
   for (bool empty : {false, true}) {
      Brask::Ref<Wire::Holder> holder(new Wire::Holder());
      holder->count = 1;
      if (empty) {
         holder->required = new Array<int32_t>();
      }
      std::string text = Write(holder.GetPtr(), Wire1(), 1);
      Brask::Ref<Any> tree = Read{}(text);
      EXPECT_FALSE(As<Wire::Holder>(tree)->required) << text;
      EXPECT_EQ(As<Wire::Holder>(tree)->count.value, 1);
      Brask::Ref<Any> stored = Stored(text);
      ASSERT_TRUE(stored) << text;
      // Compared with the tree reader's result and not with the original, because in the second
      // pass the original holds an empty array where the result holds none.
      EXPECT_TRUE(AreEqual2(stored.GetPtr(), tree.GetPtr()));
   }
}

// ---------------------------------------------------------------------------------------------
// The tree reader

const Version *VersionRead(const std::string &text) {
   // Stops after Begin and reads no value, so the documents given to it need no xsi:type. The null
   // version makes the reader work it out from the root element.
   Brask::Ref<Document> document = Dom(text);
   Brask::Ref<SoapDeserializationVisitor> reader;
   CreateSoapDeserializationVisitor(nullptr, document->GetRootElement(), reader, nullptr, true);
   const Version *version = nullptr;
   reader->Begin(version);
   return version;
}

TEST(SoapReader, VersionFromTheRootElement) {
   // The namespace alone is enough and selects a default version. The reverse does not hold: a
   // versionId without a namespace is refused below.
   EXPECT_EQ(VersionRead("<obj xmlns=\"urn:tamsk25\"/>"), GetVersion("demo.version.version1"));
   EXPECT_EQ(VersionRead("<obj xmlns=\"urn:tamsk25\" versionId=\"9.10\"/>"), GetVersion("wiretest.version.v2"));
   ExpectThrowMessage<Brask::InvalidArgumentException>([] { VersionRead("<obj versionId=\"6.0\"/>"); },
                                                       "Expected version attribute; not found");
   // The message joins namespace and versionId with a slash. In the next case there is no
   // versionId, so the expected text ends in the slash.
   ExpectThrowMessage<Brask::InvalidArgumentException>(
      [] { VersionRead("<obj xmlns=\"urn:tamsk25\" versionId=\"0.1\"/>"); }, "urn:tamsk25/0.1");
   ExpectThrowMessage<Brask::InvalidArgumentException>([] { VersionRead("<obj xmlns=\"http://example.com/x\"/>"); },
                                                       "http://example.com/x/");
}

TEST(SoapReader, FieldsAreMatchedStrictlyInOrder) {
   // ratio comes after count in the type: count is not seen, and share after ratio is not either.
   auto read = Read{}(Holder("<ratio>0.5</ratio><count>3</count><share>2</share>"));
   // The fields are asked for in type order against the element next in line. Asked for count, the
   // reader finds ratio and reports count absent; ratio then matches and is used up; after that
   // count is next in line and hides share.
   auto *holder = As<Wire::Holder>(read);
   EXPECT_FALSE(holder->count.isSet);
   EXPECT_EQ(holder->ratio.value, 0.5f);
   EXPECT_FALSE(holder->share.isSet);

   read = Read{}(Holder("<count xsi:nil=\"true\"/><ratio>0.5</ratio>"));
   EXPECT_FALSE(As<Wire::Holder>(read)->count.isSet) << "a nil element is invisible";
   EXPECT_TRUE(As<Wire::Holder>(read)->ratio.isSet);

   // Repeated sibling elements form one array, with no element around them. The fields behind it
   // show that the array ends at the first element with another name and that reading goes on from
   // there.
   read =
      Read{}(Holder("<names>a</names><names>b</names><names>c</names>"
                    "<extra xsi:type=\"xsd:int\">4</extra><ratio>1</ratio>"));
   // Has to be fetched again: assigning to read let go of the object the old pointer referred to.
   holder = As<Wire::Holder>(read);
   ASSERT_TRUE(holder->names);
   EXPECT_EQ(holder->names->GetValues(), (std::vector<std::string>{"a", "b", "c"}));
   EXPECT_EQ(As<Primitive<int32_t>>(holder->extra)->GetValue(), 4);
   EXPECT_EQ(holder->ratio.value, 1.0f);
}

TEST(SoapReader, WrappedFaultsAtTheTop) {
   // The two halves of a wrapped fault are not treated alike. A message without a fault raises
   // InvalidRequest, a fault without a message reads as null, and both together give the fault
   // with localizedMessage stored in its msg.
   const std::string head =
      std::string("<obj ") + kXsi + " xmlns=\"urn:tamsk25\" versionId=\"9.9\" xsi:type=\"LocalizedMethodFault\">";
   try {
      Read{}(head + "<localizedMessage>m</localizedMessage></obj>");
      ADD_FAILURE() << "no exception";
   } catch (const Fault::InvalidRequest::Exception &e) {
      EXPECT_EQ(e.GetFault()->msg, "Message contained invalid fault field");
   }
   EXPECT_FALSE(Read{}(head + "<fault xsi:type=\"Broken\"><code>1</code></fault></obj>"))
      << "without a localized message the fault is absent";
   auto read = Read{}(head +
                      "<fault xsi:type=\"Broken\"><code>1</code></fault>"
                      "<localizedMessage>m</localizedMessage></obj>");
   EXPECT_EQ(As<Wire::Fault::Broken>(read)->msg, "m");
}

TEST(SoapReader, ReferencesNeedATypeAndTakeTheDefaultGuid) {
   // The root tag is left open so that each case can add its attributes before the closing
   // bracket.
   const std::string head =
      std::string("<obj ") + kXsi + " xmlns=\"urn:tamsk25\" versionId=\"9.9\" xsi:type=\"ManagedObjectReference\"";
   struct Case {
      const char *attributes;
      const char *message;  // null: read
   } cases[] = {
      {"", "type"},
      {" type=\"NoSuchType\"", "type"},
      {" type=\"HostSystem\"", nullptr},
   };
   // A missing type and an unknown one are refused with the same message. The check works both
   // ways: a successful read requires a null message, and an exception requires one that is set.
   for (const Case &c : cases) {
      try {
         MoRefDefaults defaults{1, "guid-default"};
         Read read;
         // Set by name because missing comes before it in Read. The document gives no serverGuid,
         // so the reference must take the one from these defaults.
         read.defaults = &defaults;
         auto value = read(head + c.attributes + ">host-40</obj>");
         EXPECT_FALSE(c.message) << c.attributes;
         EXPECT_EQ(As<MoRef>(value)->GetServerGuid(), "guid-default");
         EXPECT_EQ(As<MoRef>(value)->GetId(), "host-40");
      } catch (const Fault::InvalidRequest::Exception &e) {
         ASSERT_TRUE(c.message) << c.attributes;
         EXPECT_EQ(e.GetFault()->msg, c.message);
      }
   }
   // A type that names no managed type is a type mismatch.
   EXPECT_THROW(Read{}(head + " type=\"Holder\">x</obj>"), Brask::TypeMismatchException);
}

TEST(SoapReader, AnUnknownTypeAndAnArrayInsideAnArray) {
   EXPECT_THROW(Read{}(Holder("<extra xsi:type=\"NoSuchType\">1</extra>")), Brask::NotFoundException);
   // Each element of an any-typed array is found by its type's wire name.
   EXPECT_THROW(Read{}(Holder("<extra xsi:type=\"ArrayOfAnyType\"><noSuchType>1</noSuchType></extra>")),
                Brask::NotFoundException);
   // Here the type is known, named by the element as well as by xsi:type; the refusal is due to an
   // array standing directly inside an array.
   EXPECT_THROW(Read{}(Holder("<extra xsi:type=\"ArrayOfAnyType\">"
                              "<ArrayOfInt xsi:type=\"ArrayOfInt\"><int>1</int></ArrayOfInt></extra>")),
                Fault::InvalidRequest::Exception);
}

// The document reference is gone on return, and the returned Ref keeps the element for the caller.
// The fixed element name v is what the bad Binary case expects in its message.
Brask::Ref<Brask::Xml::ElementNode> Element(const std::string &text) {
   Brask::Ref<Document> document = Dom("<v>" + text + "</v>");
   return Brask::Ref<Brask::Xml::ElementNode>(document->GetRootElement());
}

TEST(ElementReaders, Conversions) {
   EXPECT_TRUE(GetElementBool(*Element("TRUE")));
   EXPECT_TRUE(GetElementBool(*Element("1")));
   EXPECT_FALSE(GetElementBool(*Element("False")));
   // The text is lowered before it is compared, so YES is reported as yes. An empty bool is
   // refused, whereas an empty integer further down reads as 0.
   ExpectThrowMessage<Brask::TypeMismatchException>([] { GetElementBool(*Element("YES")); }, "yes");
   ExpectThrowMessage<Brask::TypeMismatchException>([] { GetElementBool(*Element("")); }, "");
   // 200 is a well-formed number above the int8_t maximum of 127, hence a range error; x1 below is
   // no number at all and gives a format error.
   ExpectThrowMessage<Brask::NumberRangeException>([] { GetElementInt8(*Element("200")); }, "Number range exception");
   EXPECT_EQ(GetElementInt64(*Element("")), 0);
   EXPECT_THROW(GetElementInt32(*Element("x1")), Brask::NumberFormatException);
   EXPECT_EQ(GetElementBinary(*Element("AQID")), (Binary{1, 2, 3}));
   ExpectThrowMessage<Brask::InvalidArgumentException>([] { GetElementBinary(*Element("@@@@")); }, "v");
   EXPECT_EQ(GetElementText(*Element("a &amp; %01")), "a & %01") << "the percent form is not decoded";
   EXPECT_EQ(GetElementText(*Element("")), "");
   EXPECT_EQ(ReadPrimitive<double>(*Element("-infinity")), -std::numeric_limits<double>::infinity());
}

// ---------------------------------------------------------------------------------------------
// The deserializer's own rules

// Answers what the test scripts and reads nothing else.
class ScriptedReader : public SoapDeserializationVisitorImpl {
public:
   // The base class gets no element to read, so a test should only lead the deserializer to
   // questions that are answered here.
   ScriptedReader(const Type *root, int32_t count)
       : SoapDeserializationVisitorImpl(Demo2(), nullptr, nullptr, true), _root(root), _count(count) {}

   // Sets the reading version and hands out the scripted root type; a null root stands for a
   // source with nothing in it.
   const Type *Begin(const Version *&version) override {
      version = Demo2();
      return _root;
   }
   void End() override { ++ends; }
   int32_t BeginArray(Context) override { return _count; }
   int32_t EndArray(Context) override { return 0; }
   // Every odd element is absent; an object's value is 10 more than its index.
   const Type *BeginDataObject(Context c) override {
      // Kept for the object's fields, whose own context carries no array index. The null type on
      // the next line is how an absent element is reported.
      _element = c->index;
      return c->index % 2 == 1 ? nullptr : GetType<Demo::Tag>();
   }
   void EndDataObject(Context) override {}
   bool DeserializeInt(Context c, int32_t &out) override {
      // An element of an int array brings its own index. A field inside an object has a negative
      // one and uses the index of the object begun last, so the field of object 2 gives 10 + 2 =
      // 12.
      int32_t index = c->index >= 0 ? c->index : _element;
      if (index % 2 == 1) {
         return false;
      }
      out = 10 + index;
      return true;
   }
   // Any string field of a Tag is reported absent, which leaves the objects with just their
   // integer value.
   bool DeserializeString(Context, std::string &) override { return false; }

   int ends = 0;

private:
   const Type *_root;
   int32_t _count;
   int32_t _element = -1;
};

TEST(Deserializer, ANullRootTypeReadsNothing) {
   Brask::Ref<ScriptedReader> reader(new ScriptedReader(nullptr, 0));
   // Filled beforehand to show that a null root leaves the caller's result untouched and does not
   // reset it. End is still called, exactly once.
   Brask::Ref<Any> result(Box<int32_t>(1));
   DeserializeValue(reader.GetPtr(), result, &defaultMoRefDefaults);
   EXPECT_EQ(As<Primitive<int32_t>>(result)->GetValue(), 1);
   EXPECT_EQ(reader->ends, 1);
}

TEST(Deserializer, AbsentArrayElementsKeepDefaultsOrNulls) {
   // Index 0 gives 10, index 1 is absent and index 2 gives 12. The length stays 3, so an absent
   // element does not shift those behind it: an int slot keeps its default 0, an object slot holds
   // null.
   Brask::Ref<ScriptedReader> ints(new ScriptedReader(ArrayTypeOf(GetType<int32_t>()), 3));
   Brask::Ref<Any> result;
   DeserializeValue(ints.GetPtr(), result, &defaultMoRefDefaults);
   EXPECT_EQ(As<Array<int32_t>>(result)->GetValues(), (std::vector<int32_t>{10, 0, 12}));

   Brask::Ref<ScriptedReader> tags(new ScriptedReader(ArrayTypeOf(GetType<Demo::Tag>()), 3));
   DeserializeValue(tags.GetPtr(), result, &defaultMoRefDefaults);
   auto *array = As<DataArray<Demo::Tag>>(result);
   ASSERT_EQ(array->GetLength(), 3u);
   EXPECT_EQ(array->Get(0)->value, 10);
   EXPECT_EQ(array->Get(1), nullptr);
   EXPECT_EQ(array->Get(2)->value, 12);
   EXPECT_EQ(tags->ends, 1);
}

TEST(Deserializer, AnArrayOfArraysLogsTwoLinesAndFails) {
   // An array type whose elements are arrays, built by hand. The reader stores only a pointer to
   // it, so it is declared first and destroyed last.
   ArrayTypeImpl nested(ArrayTypeOf(GetType<int32_t>()));
   Brask::Ref<ScriptedReader> reader(new ScriptedReader(&nested, 1));
   Brask::Service::LogCapture capture;
   Brask::Ref<Any> result;
   try {
      DeserializeValue(reader.GetPtr(), result, &defaultMoRefDefaults);
      ADD_FAILURE() << "no exception";
   } catch (const Fault::SystemError::Exception &e) {
      // The reason given to the caller is general; the details of the failing type go to the log,
      // which is why the capture is set up before the call.
      EXPECT_EQ(static_cast<Fault::SystemError *>(e.GetFault())->reason, "internal error");
   }
   EXPECT_TRUE(capture.Has(Brask::Service::kLogError, "Failed to deserialize an array: type=19"));
}

TEST(Deserializer, MissingRequiredPropertiesAndVersions) {
   const std::string key =
      "<obj xmlns=\"urn:tamsk25\" versionId=\"6.0\" " + std::string(kXsi) + " xsi:type=\"Key\"><label>l</label></obj>";
   // The label is there but the key is not, and the version being read has that property, so its
   // absence is an error. A property the version itself lacks, as in the next case, is listed
   // instead.
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { Read{}(key); }, "string.key");

   // The version-1 widget lacks the version-2 field "marked": listed once, not an error.
   Brask::Ref<Demo::Widget> widget = Testing::FullWidget();
   std::string text = Write(widget.GetPtr(), GetVersion("demo.version.version1"), 1);
   MissingFieldList missing;
   Read read;
   read.missing = &missing;
   Brask::Ref<Any> value = read(text);
   ASSERT_EQ(missing.size(), 1u);
   EXPECT_EQ(missing[0].field->GetName(), "marked");
   // The entry refers to the very object that was returned, so whoever gets the list can fill the
   // property in place.
   EXPECT_EQ(missing[0].object.GetPtr(), value.GetPtr());

   // A version-1 type read in version 0 is built as its version-0 base.
   Brask::Ref<Demo::Gadget> gadget(new Demo::Gadget());
   // Copies the widget's properties through the type information, which works because Gadget
   // derives from Widget. Only serial is the gadget's own.
   for (const DataProperty *p : widget->GetDataType()->GetPropertyList()) {
      Brask::Ref<Any> v;
      p->GetValue(widget.GetPtr(), v);
      p->SetValue(gadget.GetPtr(), v.GetPtr());
   }
   gadget->serial = 5;
   text = Write(gadget.GetPtr(), GetVersion("demo.version.version1"), 1);
   // Removes exactly the 18 characters searched for, so that the type comes from the Read
   // argument. Should the writer ever put the attribute differently, find gives npos and replace
   // throws std::out_of_range.
   text.replace(text.find(" xsi:type=\"Gadget\""), 18, "");
   // The version given here takes precedence over the one the text was written in. Gadget does not
   // exist in it, so a Widget is built and serial is lost, while the inherited count survives.
   value = Read{GetVersion("demo.version.version0"), GetType<Demo::Gadget>()}(text);
   EXPECT_EQ(value->GetType(), GetType<Demo::Widget>());
   EXPECT_EQ(As<Demo::Widget>(value)->count, 7);
}

// ---------------------------------------------------------------------------------------------
// Stored objects

class CountingFilter : public ResultFilter, public Brask::ObjectImpl {
public:
   // Records the names without filling anything in. They add up over calls, so each test needs its
   // own filter.
   void Filter(void *, void *, MissingFieldList *missing, void *) override {
      for (const MissingField &m : *missing) {
         names.push_back(m.field->GetName());
      }
   }
   std::vector<std::string> names;
};

TEST(StoredObjects, Failures) {
   {
      Brask::Service::LogCapture capture;
      EXPECT_THROW(Stored("<obj xmlns=\"urn:tamsk25\" versionId=\"6.0\" xsi:type=\"NoSuchType\">1</obj>"),
                   Fault::InvalidRequest::Exception);
      size_t errors = 0;
      // Records of other levels are ignored; the refusal must produce exactly one at error level.
      for (const auto &record : capture.Records()) {
         errors += record.level == Brask::Service::kLogError;
      }
      EXPECT_EQ(errors, 1u);
   }
   try {
      // The closing tag is missing and the text ends on its second line, which is the line the
      // exception has to report. A syntax error keeps its own exception type and is not turned
      // into InvalidRequest.
      Stored("<obj xmlns=\"urn:tamsk25\" xsi:type=\"xsd:int\">\n5");
      ADD_FAILURE() << "no exception";
   } catch (const Brask::Xml::XMLParseException &e) {
      EXPECT_FALSE(e.GetMessage().empty());
      EXPECT_EQ(e.GetLine(), 2u);
   }
   EXPECT_EQ(As<Primitive<int32_t>>(Stored("<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"urn:tamsk25\" "
                                           "xsi:type=\"xsd:int\">5</obj>"))
                ->GetValue(),
             5)
      << "the xsi prefix needs no declaration";
}

TEST(StoredObjects, NestingBeyondTheDepthLimit) {
   std::string deep;
   // The tags balance, so the refusal comes from the depth and not from the syntax. The count has
   // to stay above the reader's limit for this test to mean anything.
   for (int i = 0; i < 200; ++i) {
      deep += "<child>";
   }
   for (int i = 0; i < 200; ++i) {
      deep += "</child>";
   }
   Brask::Service::LogCapture capture;
   EXPECT_THROW(Stored(Holder(deep)), Fault::InvalidRequest::Exception) << "beyond the depth limit";
}

TEST(StoredObjects, TheResultFilterGetsTheMissingFields) {
   Brask::Ref<Demo::Widget> widget = Testing::FullWidget();
   // Held here for the whole call, since Stored gets a plain pointer and the names are read
   // afterwards.
   Brask::Ref<CountingFilter> filter(new CountingFilter());
   Brask::Ref<Any> value =
      Stored(Write(widget.GetPtr(), GetVersion("demo.version.version1"), 1), nullptr, nullptr, filter.GetPtr());
   EXPECT_EQ(filter->names, (std::vector<std::string>{"marked"}));
}

TEST(StoredObjects, OneParserPoolForEveryThread) {
   std::vector<Brask::Xml::XMLParserPool *> seen(4);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); ++i) {
      // The vector already has its full size and each thread writes just its own slot, so no lock
      // is needed. The index is captured by value because the loop goes on changing it.
      threads.emplace_back([&seen, i] { seen[i] = GetXmlParserPool(); });
   }
   // All threads must have finished before their slots are read.
   for (std::thread &t : threads) {
      t.join();
   }
   for (Brask::Xml::XMLParserPool *pool : seen) {
      EXPECT_EQ(pool, GetXmlParserPool());
   }
}

}  // namespace
}  // namespace Pektra
