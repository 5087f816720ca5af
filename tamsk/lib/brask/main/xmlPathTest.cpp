/*
 * Runs both path lookups over one parsed tree with two namespace elements, so that single results,
 * collected results and their order can be told apart. The paths that must fail come last and also
 * check what a failure leaves in the output argument.
 */
#include "tamsk/lib/brask/main/xmlPath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/xmlTestSupport.h"

namespace Brask {
namespace Xml {
namespace {

using ::testing::ElementsAre;

TEST(XmlPath, TextsOfMatchingElementsInDocumentOrder) {
   Ref<Document> document = Testing::Parse(
      "<namespaces><namespace><name>urn:a</name><priorVersions><version>1</version><version>2</version>"
      "</priorVersions></namespace><other/><namespace><name>urn:<![CDATA[b]]></name><priorVersions>"
      "<version>3</version></priorVersions></namespace></namespaces>");
   ElementNode *root = document->GetRootElement();
   std::string text;
   EXPECT_TRUE(GetTextAtPath(root, "namespaces/namespace/name", text));
   EXPECT_EQ(text, "urn:a");
   EXPECT_TRUE(GetTextAtPath(root, "*/namespace/priorVersions/version", text));
   EXPECT_EQ(text, "1");
   std::vector<std::string> texts;
   EXPECT_TRUE(GetTextsAtPath(root, "namespaces/namespace/priorVersions/version", texts));
   EXPECT_THAT(texts, ElementsAre("1", "2", "3"));
   EXPECT_TRUE(GetTextsAtPath(root, "namespaces/namespace/name", texts));
   // The second name is a text node followed by a CDATA section, joined to one value.
   EXPECT_THAT(texts, ElementsAre("urn:a", "urn:b"));
   // An empty element still matches: the result is true and the text empty.
   EXPECT_TRUE(GetTextAtPath(root, "namespaces/other", text));
   EXPECT_EQ(text, "");

   // In turn: a wrong name for the start node, a skipped level (priorVersions), "*" after the
   // first step, and an empty path, whose single empty step does not equal the root's name.
   for (const char *path : {"namespace/name", "namespaces/namespace/version", "namespaces/*", ""}) {
      text = "kept";
      EXPECT_FALSE(GetTextAtPath(root, path, text)) << path;
      EXPECT_EQ(text, "kept");
      EXPECT_FALSE(GetTextsAtPath(root, path, texts)) << path;
      EXPECT_TRUE(texts.empty());
   }
   // The document node is no element, so even the root's name finds nothing from there.
   EXPECT_FALSE(GetTextAtPath(document.GetPtr(), "namespaces", text));
}

}  // namespace
}  // namespace Xml
}  // namespace Brask
