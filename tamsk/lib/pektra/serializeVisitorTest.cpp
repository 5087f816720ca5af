#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "wiretest/wiretestTypes.h"

namespace Pektra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes every call as "Op(field,index)" ("-" for a null context) with its value.
class RecordingVisitor final : public SerializationVisitor {
public:
   explicit RecordingVisitor(const Version *version = nullptr) : _version(version) {}

   std::vector<std::string> calls;
   bool quiet = false;  // only the stack extent is kept
   uintptr_t lowestStack = UINTPTR_MAX;
   uintptr_t highestStack = 0;

   const Version *Begin(Context c, const Any *) override {
      Add("Begin", c);
      return _version;
   }
   void End(Context c) override { Add("End", c); }
   void BeginDataObject(Context c, const DataObject *o) override { Add("BeginDataObject", c, o->GetType()->GetName()); }
   void EndDataObject(Context c) override { Add("EndDataObject", c); }
   void BeginArray(Context c, const Any *a) override { Add("BeginArray", c, a ? "array" : "null"); }
   void EndArray(Context c) override { Add("EndArray", c); }
   void BeginFault(Context c, const MethodFault *f) override { Add("BeginFault", c, f->GetType()->GetName()); }
   void EndFault(Context c) override { Add("EndFault", c); }
   void SerializeBool(Context c, bool v) override { Add("Bool", c, v ? "true" : "false"); }
   void SerializeByte(Context c, int8_t v) override { Add("Byte", c, std::to_string(v)); }
   void SerializeShort(Context c, int16_t v) override { Add("Short", c, std::to_string(v)); }
   void SerializeInt(Context c, int32_t v) override { Add("Int", c, std::to_string(v)); }
   void SerializeLong(Context c, int64_t v) override { Add("Long", c, std::to_string(v)); }
   void SerializeFloat(Context c, float v) override { Add("Float", c, std::to_string(v)); }
   void SerializeDouble(Context c, double v) override { Add("Double", c, std::to_string(v)); }
   void SerializeString(Context c, const std::string &v) override { Add("String", c, v); }
   void SerializeDateTime(Context c, const Brask::DateTime &) override { Add("DateTime", c); }
   void SerializeUri(Context c, const std::string &v) override { Add("Uri", c, v); }
   void SerializeBinary(Context c, const Binary &v) override { Add("Binary", c, std::to_string(v.size())); }
   void SerializeMoRef(Context c, const MoRef *r) override { Add("MoRef", c, r->GetId()); }
   void SerializeLink(Context c, const std::string &v) override { Add("Link", c, v); }
   void SerializeEnum(Context c, const EnumType *, const std::string &v) override { Add("Enum", c, v); }
   void SerializePropertyPath(Context c, const std::string &v) override { Add("Path", c, v); }
   void SerializeTypeName(Context c, const std::string &v) override { Add("TypeName", c, v); }
   void SerializeMethodName(Context c, const std::string &v) override { Add("MethodName", c, v); }
   void SerializeUnset(Context c) override { Add("Unset", c); }

private:
   void Add(const char *op, Context c, const std::string &value = "") {
      int marker = 0;
      auto here = reinterpret_cast<uintptr_t>(&marker);
      lowestStack = std::min(lowestStack, here);
      highestStack = std::max(highestStack, here);
      if (quiet) {
         return;
      }
      std::string where = "-";
      if (c) {
         where = (c->field ? c->field->GetName() : "null") + "," + std::to_string(c->index);
      }
      calls.push_back(std::string(op) + "(" + where + ")" + (value.empty() ? "" : "=" + value));
   }

   const Version *_version;
};

const Version *V1() { return GetVersion("wiretest.version.v1"); }
const Version *V2() { return GetVersion("wiretest.version.v2"); }

std::vector<std::string> Walk(const Any *value, const Version *version = nullptr, uint32_t flags = 0) {
   RecordingVisitor visitor(version);
   Serialize(value, visitor, flags);
   return visitor.calls;
}

// Only the calls about the named fields (and the object around them).
std::vector<std::string> Only(const std::vector<std::string> &calls, std::initializer_list<const char *> fields) {
   std::vector<std::string> out;
   for (const std::string &call : calls) {
      for (const char *field : fields) {
         if (call.find(std::string("(") + field + ",") != std::string::npos) {
            out.push_back(call);
         }
      }
   }
   return out;
}

TEST(SerializeWalk, NullRootAndRootPrimitiveArray) {
   EXPECT_THAT(Walk(nullptr), IsEmpty());

   Brask::Ref<Any> ints(new Array<int32_t>({4, 5}));
   EXPECT_THAT(Walk(ints.GetPtr()), ElementsAre("Begin(-)", "BeginArray(-)=array", "Int(null,0)=4", "Int(null,1)=5",
                                                "EndArray(-)", "End(-)"));

   Brask::Ref<Any> boxed(Box<std::string>("text"));
   EXPECT_THAT(Walk(boxed.GetPtr()), ElementsAre("Begin(-)", "String(-)=text", "End(-)"));
}

TEST(SerializeWalk, UnsetFieldsAndRequiredArrays) {
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->names = new Array<std::string>();  // empty optional array: unset
   auto calls = Walk(holder.GetPtr());
   EXPECT_THAT(
      Only(calls, {"names", "required", "count"}),
      ElementsAre("Unset(count,-1)", "Unset(names,-1)", "BeginArray(required,-1)=null", "EndArray(required,-1)"));
   holder->required = new Array<int32_t>();  // an empty required array is the same as none
   EXPECT_EQ(Walk(holder.GetPtr()), calls);
   holder->required->Append(8);
   EXPECT_THAT(Only(Walk(holder.GetPtr()), {"required"}),
               ElementsAre("BeginArray(required,-1)=array", "Int(required,0)=8", "EndArray(required,-1)"));
}

TEST(SerializeWalk, FieldOrderNestingAndElementContexts) {
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->count = 1;
   holder->child = new Wire::Holder();
   holder->child->count = 2;
   holder->modes = new Array<Wire::Mode>({Wire::Mode::off, Wire::Mode::on});
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetManagedType<Wire::Host>(), "host-17");
   holder->hosts = new DataArray<MoRef>();
   holder->hosts->Append(ref.GetPtr());
   holder->extra = Box<int32_t>(5);
   std::vector<std::string> calls;
   for (const std::string &c : Walk(holder.GetPtr())) {
      if (c.rfind("Unset", 0) != 0 && c.find("required") == std::string::npos) {
         calls.push_back(c);
      }
   }
   EXPECT_THAT(calls, ElementsAre("Begin(-)", "BeginDataObject(-)=wiretest.Holder", "Int(count,-1)=1",
                                  "Int(extra,-1)=5", "BeginArray(hosts,-1)=array", "MoRef(hosts,0)=host-17",
                                  "EndArray(hosts,-1)", "BeginArray(modes,-1)=array", "Enum(modes,0)=off",
                                  "Enum(modes,1)=on", "EndArray(modes,-1)", "BeginDataObject(child,-1)=wiretest.Holder",
                                  "Int(count,-1)=2", "EndDataObject(child,-1)", "EndDataObject(-)", "End(-)"));
}

TEST(SerializeWalk, VersionFilteringOfFieldsAndTypes) {
   Brask::Ref<Wire::Special> special(new Wire::Special());
   special->newer = 3;
   special->extraCount = 4;
   auto v1 = Walk(special.GetPtr(), V1());
   EXPECT_THAT(Only(v1, {"newer", "extraCount"}), IsEmpty()) << "fields newer than v1 are not visited";
   EXPECT_EQ(v1[1], "BeginDataObject(-)=wiretest.Special") << "visited through its v1 base";
   EXPECT_THAT(Only(Walk(special.GetPtr(), V2()), {"newer", "extraCount"}),
               ElementsAre("Int(newer,-1)=3", "Int(extraCount,-1)=4"));

   // A type of another package is met through its framework ancestor, without its own fields.
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->extra = new Demo::Key();
   EXPECT_THAT(Only(Walk(holder.GetPtr(), V1()), {"extra", "key"}),
               ElementsAre("BeginDataObject(extra,-1)=demo.Key", "EndDataObject(extra,-1)"));
   EXPECT_THAT(Only(Walk(holder.GetPtr()), {"extra", "key"}),
               ElementsAre("BeginDataObject(extra,-1)=demo.Key", "String(key,-1)", "EndDataObject(extra,-1)"));
}

TEST(SerializeWalk, FaultMessageComesLastWithFlagOne) {
   Brask::Ref<Wire::Fault::Broken> fault(new Wire::Fault::Broken());
   fault->code = 3;
   fault->msg = "it broke";
   auto calls = Walk(fault.GetPtr(), nullptr, kSerializeFaultMessage);
   ASSERT_GE(calls.size(), 4u);
   EXPECT_EQ(calls[1], "BeginFault(-)=wiretest.fault.Broken");
   EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
               ElementsAre("Int(code,-1)=3", "String(msg,-1)=it broke", "EndFault(-)", "End(-)"));
   EXPECT_THAT(Only(Walk(fault.GetPtr()), {"msg"}), IsEmpty());
}

TEST(SerializeWalk, EnumerationArrayWithoutNameRaisesSystemError) {
   Brask::Ref<Wire::Holder> holder(new Wire::Holder());
   holder->modes = new Array<Wire::Mode>({Wire::Mode::on, static_cast<Wire::Mode>(7)});
   RecordingVisitor visitor;
   try {
      Serialize(holder.GetPtr(), visitor, 0);
      ADD_FAILURE() << "no fault";
   } catch (const MethodFault::Exception &e) {
      auto *fault = dynamic_cast<Fault::SystemError *>(e.GetFault());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->reason, "wiretest.Mode");
   }
   EXPECT_NE(visitor.calls.back(), "End(-)");
}

TEST(SerializeWalk, SerializeFieldWalksOneFieldValue) {
   const DataProperty *count = GetDataObjectType<Wire::Holder>()->FindProperty("count");
   const DataProperty *required = GetDataObjectType<Wire::Holder>()->FindProperty("required");
   const DataProperty *newer = GetDataObjectType<Wire::Holder>()->FindProperty("newer");
   Brask::Ref<Any> five(Box<int32_t>(5));
   auto run = [](const DataField *field, const Any *value, const Version *version) {
      RecordingVisitor visitor(version);
      SerializeField(field, value, visitor, 0);
      return visitor.calls;
   };
   EXPECT_THAT(run(count, five.GetPtr(), nullptr), ElementsAre("Begin(count,-1)", "Int(count,-1)=5", "End(count,-1)"));
   EXPECT_THAT(run(count, nullptr, nullptr), ElementsAre("Begin(count,-1)", "Unset(count,-1)", "End(count,-1)"));
   EXPECT_THAT(run(required, nullptr, nullptr), ElementsAre("Begin(required,-1)", "BeginArray(required,-1)=null",
                                                            "EndArray(required,-1)", "End(required,-1)"));
   EXPECT_THAT(run(newer, five.GetPtr(), V1()), ElementsAre("Begin(newer,-1)", "End(newer,-1)"));
   EXPECT_THAT(run(nullptr, five.GetPtr(), nullptr), ElementsAre("Begin(-)", "Int(-)=5", "End(-)"));
   EXPECT_THAT(run(nullptr, nullptr, nullptr), IsEmpty());
}

TEST(SerializeWalk, DeepValueKeepsTheCallStackFlat) {
   constexpr int kDepth = 100000;
   Brask::Ref<Wire::Holder> root(new Wire::Holder());
   Wire::Holder *last = root.GetPtr();
   for (int i = 0; i < kDepth; ++i) {
      last->child = new Wire::Holder();
      last = last->child.GetPtr();
   }
   last->count = 42;
   RecordingVisitor visitor;
   visitor.quiet = true;
   Serialize(root.GetPtr(), visitor, 0);
   EXPECT_LT(visitor.highestStack - visitor.lowestStack, 4096u);
   // Released link by link: the generated destructors would recurse as deep as the chain.
   for (Brask::Ref<Wire::Holder> next = root; next;) {
      Brask::Ref<Wire::Holder> child = next->child;
      next->child = nullptr;
      next = child;
   }
}

}  // namespace
}  // namespace Pektra
