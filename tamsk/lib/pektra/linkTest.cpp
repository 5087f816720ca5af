#include "tamsk/lib/pektra/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgdemo/cfgdemoTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Pektra {
namespace {

using Brask::Ref;
using CfgDemo::Assembly;
using CfgDemo::Part;

// Every report as one line, with the objects named by their keys.
class RecordingHandler : public LinkErrorHandler {
public:
   void ReportUnsetKey(const Any *scope, const DataField *field, DataObject *) override {
      Add(scope, "unset " + field->GetName());
   }
   void ReportEmptyKey(const Any *scope, const DataField *field, DataObject *) override {
      Add(scope, "empty " + field->GetName());
   }
   void ReportDuplicateKey(const Any *scope, const std::string &key, const DataField *field, DataObject *linkable,
                           DataObject *registered) override {
      Add(scope, "duplicate " + key + " " + field->GetName() + " " + SizeOf(linkable) + " first " + SizeOf(registered));
   }
   void ReportEmptyLink(const Any *scope, const DataField *field, int32_t index) override {
      Add(scope, "empty link " + std::string(field ? field->GetName() : "-") + " " + std::to_string(index));
   }
   void ReportUnresolvedLink(const Any *scope, const std::string &key, int32_t index) override {
      Add(scope, "unresolved '" + key + "' " + std::to_string(index));
   }
   void ReportTypeMismatch(const Any *scope, const Type *expected, DataObject *linkable, int32_t index) override {
      Add(scope, "mismatch " + expected->GetQualifiedName() + " " + SizeOf(linkable) + " " + std::to_string(index));
   }

   std::vector<std::string> reports;
   const Any *root = nullptr;

private:
   static std::string SizeOf(DataObject *o) { return std::to_string(static_cast<Part *>(o)->size.value); }
   void Add(const Any *scope, const std::string &text) {
      EXPECT_EQ(scope, root) << text;
      reports.push_back(text);
   }
};

Ref<Part> MakePart(const char *key, int32_t size) {
   Ref<Part> part(new Part());
   if (key != nullptr) {
      part->key = key;
   }
   part->size = size;
   return part;
}

class LinkResolverTest : public testing::Test {
protected:
   Ref<LinkResolver> Build() {
      handler.root = root.GetPtr();
      Ref<LinkResolver> resolver;
      CreateLinkResolver(root.GetPtr(), &handler, resolver);
      return resolver;
   }
   void AddParts(Assembly *a, std::initializer_list<std::pair<const char *, int32_t>> parts) {
      for (const auto &p : parts) {
         a->GetParts()->Append(MakePart(p.first, p.second).GetPtr());
      }
   }

   Ref<Assembly> root{new Assembly()};
   RecordingHandler handler;
};

TEST_F(LinkResolverTest, LinkablesResolveByKeyAndArraysKeepKeyOrder) {
   AddParts(root.GetPtr(), {{"a", 1}, {"b", 2}});
   Ref<LinkResolver> resolver = Build();
   EXPECT_EQ(resolver->Resolve("a"), root->parts->Get(0));
   EXPECT_EQ(resolver->Resolve("b"), root->parts->Get(1));
   Array<std::string> keys({"b", "a"});
   std::vector<DataObject *> found = {nullptr, nullptr, nullptr};
   resolver->ResolveArray(&keys, found);
   EXPECT_EQ(found, (std::vector<DataObject *>{root->parts->Get(1), root->parts->Get(0)}));
   EXPECT_TRUE(handler.reports.empty());
}

TEST_F(LinkResolverTest, OnlyObjectsOfLinkableFieldsAreRegistered) {
   root->key = "root";
   root->spare = MakePart("spare", 3);
   root->main = MakePart("main", 4);
   root->sub = new Assembly();
   AddParts(root->sub.GetPtr(), {{"deep", 5}});
   Ref<LinkResolver> resolver = Build();
   EXPECT_EQ(resolver->Resolve("main"), root->main.GetPtr());
   EXPECT_EQ(resolver->Resolve("deep"), root->sub->parts->Get(0));
   EXPECT_EQ(resolver->Resolve("spare"), nullptr);
   EXPECT_EQ(resolver->Resolve("root"), nullptr);
   EXPECT_EQ(handler.reports, (std::vector<std::string>{"unresolved 'spare' -1", "unresolved 'root' -1"}));
}

TEST_F(LinkResolverTest, BadKeysReachTheHandlerAndTheFirstObjectStays) {
   AddParts(root.GetPtr(), {{"a", 1}, {nullptr, 2}, {"", 3}, {"a", 4}});
   Ref<LinkResolver> resolver = Build();
   EXPECT_EQ(handler.reports, (std::vector<std::string>{"unset parts", "empty parts", "duplicate a parts 4 first 1"}));
   EXPECT_EQ(resolver->Resolve("a"), root->parts->Get(0));
}

TEST_F(LinkResolverTest, EmptyAndUnknownLinks) {
   AddParts(root.GetPtr(), {{"a", 1}, {"b", 2}});
   Ref<LinkResolver> resolver = Build();
   EXPECT_EQ(resolver->Resolve(""), nullptr);
   EXPECT_EQ(handler.reports, (std::vector<std::string>{"empty link - -1", "unresolved '' -1"}));
   handler.reports.clear();

   Array<std::string> keys({"a", "b", "zz"});
   std::vector<DataObject *> found;
   resolver->ResolveArray(&keys, found);
   EXPECT_EQ(found, (std::vector<DataObject *>{root->parts->Get(0), root->parts->Get(1), nullptr}));
   EXPECT_EQ(handler.reports, (std::vector<std::string>{"unresolved 'zz' -1", "unresolved 'zz' 2"}));
}

TEST_F(LinkResolverTest, AddAndRemoveKeepTheFirstRegistration) {
   AddParts(root.GetPtr(), {{"a", 1}});
   Ref<LinkResolver> resolver = Build();
   Ref<Part> other = MakePart("a", 9);
   resolver->AddLinkable(other.GetPtr());
   EXPECT_EQ(resolver->Resolve("a"), root->parts->Get(0));
   // Not the registered object: its key's entry stays.
   resolver->RemoveLinkable(other.GetPtr());
   EXPECT_EQ(resolver->Resolve("a"), root->parts->Get(0));
   resolver->RemoveLinkable(root->parts->Get(0));
   resolver->AddLinkable(other.GetPtr());
   EXPECT_EQ(resolver->Resolve("a"), other.GetPtr());
   resolver->ReportTypeMismatch(GetDataObjectType<Assembly>(), other.GetPtr(), 3);
   EXPECT_EQ(handler.reports, (std::vector<std::string>{"mismatch demo.Assembly 9 3"}));
}

class PanicHandlerTest : public testing::Test {
protected:
   std::vector<std::string> PanicLines() const {
      std::vector<std::string> lines;
      for (const auto &r : capture.Records()) {
         if (r.level == Brask::Service::kLogPanic) {
            lines.push_back(r.text);
         }
      }
      return lines;
   }
   Brask::Service::LogCapture capture;
   PanicLinkErrorHandler handler;
};

TEST_F(PanicHandlerTest, EveryReportShowsTheScopeWithSecretsHidden) {
   Ref<Assembly> root(new Assembly());
   root->GetParts()->Append(MakePart("a", 1).GetPtr());
   root->GetParts()->Append(MakePart("a", 2).GetPtr());
   root->parts->Get(1)->secret = "hunter2";
   Ref<LinkResolver> resolver;
   CreateLinkResolver(root.GetPtr(), &handler, resolver);
   resolver->Resolve("");
   std::vector<std::string> lines = PanicLines();
   ASSERT_EQ(lines.size(), 6u);
   for (size_t i : {0, 2, 4}) {
      EXPECT_EQ(lines[i].rfind("Link resolution scope:\n(demo.Assembly) {", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find("(not shown)"), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
   }
   EXPECT_EQ(lines[1], "Duplicate key 'a' in linkable demo.Part referenced by field parts (wsdl name parts)");
   EXPECT_EQ(lines[3], "Empty link");
   EXPECT_EQ(lines[5], "Unable to resolve link ''");
}

TEST_F(PanicHandlerTest, MessagesOfEachReport) {
   Ref<Assembly> root(new Assembly());
   Ref<Part> part = MakePart("", 1);
   const DataField *parts = GetDataObjectType<Assembly>()->FindProperty("parts");
   const DataField *usesAll = GetDataObjectType<Assembly>()->FindProperty("usesAll");
   handler.ReportUnsetKey(root.GetPtr(), parts, part.GetPtr());
   handler.ReportEmptyKey(root.GetPtr(), parts, part.GetPtr());
   handler.ReportEmptyLink(root.GetPtr(), usesAll, 2);
   handler.ReportEmptyLink(root.GetPtr(), usesAll, -1);
   handler.ReportEmptyLink(root.GetPtr(), nullptr, 4);
   handler.ReportUnresolvedLink(root.GetPtr(), "k", 7);
   handler.ReportTypeMismatch(root.GetPtr(), GetDataObjectType<Assembly>(), part.GetPtr(), 0);
   std::vector<std::string> lines = PanicLines();
   std::vector<std::string> messages;
   for (const std::string &line : lines) {
      if (line.rfind("Link resolution scope:\n", 0) != 0) {
         messages.push_back(line);
      }
   }
   EXPECT_EQ(lines.size() - messages.size(), 7u);
   ASSERT_EQ(messages.size(), 8u);
   EXPECT_EQ(messages[0], "Unset key in linkable demo.Part referenced by field parts (wsdl name parts)");
   EXPECT_EQ(messages[1], "Empty key in linkable demo.Part referenced by field parts (wsdl name parts)");
   EXPECT_EQ(messages[2], "Empty link in field usesAll[2] (wsdl name usesAll, data type demo.Part[])");
   EXPECT_EQ(messages[3], "Empty link in field usesAll (wsdl name usesAll, data type demo.Part[])");
   EXPECT_EQ(messages[4], "Empty link at 4");
   EXPECT_EQ(messages[5], "Unable to resolve link 'k' at array index 7");
   EXPECT_EQ(messages[6].rfind("Linkable:\n(demo.Part) {", 0), 0u) << messages[6];
   EXPECT_EQ(messages[7], "Type mis-match when resolving link. Expected demo.Assembly found demo.Part");
}

}  // namespace
}  // namespace Pektra
