#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {
namespace {

using ::testing::ElementsAre;

TEST(QueryTypes, CollectorAndFilterMembers) {
   const ManagedObjectType *collector = GetManagedType<Core::PropertyCollector>();
   EXPECT_EQ(collector->GetName(), "pektl.query.PropertyCollector");
   std::vector<ManagedMethod *> methods;
   collector->GetMethods(methods, false);
   std::vector<std::string> wire;
   for (ManagedMethod *m : methods) {
      wire.push_back(m->GetWsdlName());
   }
   std::sort(wire.begin(), wire.end());
   EXPECT_THAT(wire, ElementsAre("CancelRetrievePropertiesEx", "CancelWaitForUpdates", "CheckForUpdates",
                                 "ContinueRetrievePropertiesEx", "CreateFilter", "CreatePropertyCollector",
                                 "DestroyPropertyCollector", "RetrieveProperties", "RetrievePropertiesEx",
                                 "WaitForUpdates", "WaitForUpdatesEx"));
   ASSERT_NE(collector->FindProperty("filter"), nullptr) << "the twelfth member";

   const Type *filter = GetTypeMap()->GetType("pektl.query.PropertyCollector.Filter");
   EXPECT_EQ(filter->GetWsdlName(), "PropertyFilter");
   EXPECT_EQ(filter->GetKind(), kKindManagedObject);
}

TEST(QueryTypes, ChangeOperationsAndUpdateKinds) {
   std::vector<std::string> names;
   GetEnumType<Core::PropertyChangeOp>()->GetValueNames(names);
   EXPECT_THAT(names, ElementsAre("add", "remove", "assign", "indirectRemove"));
   GetEnumType<Core::ObjectUpdateKind>()->GetValueNames(names);
   EXPECT_THAT(names, ElementsAre("modify", "enter", "leave"));
   Brask::Ref<Core::Change> change(new Core::Change());
   change->name = PropertyPath("config.name");
   change->op = Core::PropertyChangeOp::assign;
   EXPECT_EQ(GetDataObjectType<Core::Change>()->GetPropertyList().size(), 3u);
   EXPECT_EQ(GetDataObjectType<Core::InvalidProperty>()->FindProperty("name")->GetType(), GetType<PropertyPath>());
}

}  // namespace
}  // namespace Pektra
