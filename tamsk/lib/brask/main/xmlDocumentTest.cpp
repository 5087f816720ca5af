/*
 * Checks the XML tree through its public calls: which node kinds may hold which, how edits relink
 * siblings, and how names, namespaces, nil markers and slash paths are resolved. Editing tests
 * build their trees by hand from the small makers below, while the namespace, nil and path tests
 * parse literal documents. The makers return owning references, but pointers read back from a tree
 * are borrowed, so a test must hold the document or its own reference for as long as it uses them.
 * The last test checks release rather than content.
 */
#include "tamsk/lib/brask/main/xmlDocument.h"

#include <gtest/gtest.h>

#include <functional>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlTestSupport.h"

namespace Brask {
namespace Xml {
namespace {

using Testing::Element;
using Testing::Parse;

// The arguments are swapped against CreateElementNode so that the prefix can be left out. When the
// result is passed on as a temporary, it lives until the end of that statement, long enough for
// the parent to take its own reference.
Ref<ElementNode> NewElement(const std::string &name, const std::string &prefix = "") {
   Ref<ElementNode> element;
   CreateElementNode(prefix, name, element);
   return element;
}

Ref<TextNode> NewText(const std::string &text) {
   Ref<TextNode> node;
   CreateTextNode(node);
   node->SetText(text);
   return node;
}

// The child ends up with two owners, the parent and the returned reference, so a caller may drop
// either one without losing the node.
Ref<ElementNode> AddChildElement(ElementNode *parent) {
   Ref<ElementNode> child = NewElement("d");
   parent->AppendChild(child.GetPtr());
   return child;
}

// The children of a node, checked for consistent links in both directions.
std::vector<Node *> Children(Node *parent) {
   // Failures here are EXPECT checks, because the ASSERT forms return without a value and cannot
   // be used in a function that returns one.
   std::vector<Node *> forward;
   Node *previous = nullptr;
   for (Node *n = parent->GetFirstChild(); n; n = n->GetNextSibling()) {
      EXPECT_EQ(n->GetParent(), parent);
      EXPECT_EQ(n->GetPreviousSibling(), previous);
      forward.push_back(n);
      previous = n;
   }
   // After the walk, previous is the last node visited, or null for an empty parent, and the
   // last-child link must agree in both cases.
   EXPECT_EQ(parent->GetLastChild(), previous);
   return forward;
}

using Maker = std::function<Ref<Node>()>;

// Document, text and element go through the public factories; the other three kinds have none in
// the header and are made from their implementation classes.
Ref<Node> MakeKind(NodeType type) {
   switch (type) {
   case NodeType::Document: {
      Ref<Document> d;
      CreateDocument(d);
      return d;
   }
   case NodeType::Text:
      return NewText("t");
   case NodeType::CData:
      return MakeRef<CDataNodeImpl>();
   case NodeType::Comment:
      return MakeRef<CommentNodeImpl>("c");
   case NodeType::Element:
      return NewElement("e");
   case NodeType::ProcessingInstruction:
      return MakeRef<ProcessingInstructionNodeImpl>("t", "d");
   }
   return nullptr;
}

TEST(XmlDocumentTest, ChildRulesAcceptOrRefuseWithTheirMessages) {
   using T = NodeType;
   // One row is one parent and child pairing. The refusal text is compared exactly, so rewording a
   // message in a child rule means changing its row here too.
   struct Case {
      T parent;
      T child;
      const char *refusal;  // null when accepted
   } cases[] = {
      {T::Document, T::Document, "DocumentNode cannot have document node as child"},
      {T::Document, T::Text, "DocumentNode cannot have text node children"},
      {T::Document, T::CData, "DocumentNode cannot have CData node children"},
      {T::Document, T::Comment, nullptr},
      {T::Document, T::ProcessingInstruction, nullptr},
      {T::Document, T::Element, nullptr},
      {T::Element, T::Text, nullptr},
      {T::Element, T::CData, nullptr},
      {T::Element, T::Comment, nullptr},
      {T::Element, T::Element, nullptr},
      {T::Element, T::Document, "Elements cannot have document or PI children."},
      {T::Element, T::ProcessingInstruction, "Elements cannot have document or PI children."},
      {T::Text, T::Text, "Cannot add child to text node."},
      {T::CData, T::Text, nullptr},
      {T::CData, T::Element, "Cannot add non-text child to CData node."},
      {T::Comment, T::Text, "Cannot add child to Comment node."},
      {T::ProcessingInstruction, T::Text, "Cannot add child to PI node."},
   };
   // Both nodes are made anew for each row. A shared document would refuse its second element for
   // already having a root, which is a different rule from the ones listed.
   for (const Case &c : cases) {
      // A failing row is named by its enum values: "0 <- 1" is a text node offered to a document.
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.parent) << " <- " << static_cast<int>(c.child));
      Ref<Node> parent = MakeKind(c.parent);
      Ref<Node> child = MakeKind(c.child);
      if (c.refusal) {
         try {
            parent->AppendChild(child.GetPtr());
            // Reached only when AppendChild returned normally. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "accepted";
         } catch (const InvalidArgumentException &e) {
            EXPECT_STREQ(e.what(), c.refusal);
         }
         EXPECT_EQ(parent->GetFirstChild(), nullptr);
      } else {
         parent->AppendChild(child.GetPtr());
         EXPECT_EQ(parent->GetFirstChild(), child.GetPtr());
      }
   }
}

TEST(XmlDocumentTest, DocumentTakesOneRootBetweenCommentsAndPIs) {
   Ref<Document> doc;
   CreateDocument(doc);
   Ref<Node> before = MakeKind(NodeType::Comment);
   Ref<Node> pi = MakeKind(NodeType::ProcessingInstruction);
   Ref<ElementNode> root = NewElement("a");
   Ref<Node> after = MakeKind(NodeType::Comment);
   doc->AppendChild(before.GetPtr());
   doc->AppendChild(pi.GetPtr());
   doc->AppendChild(root.GetPtr());
   doc->AppendChild(after.GetPtr());
   EXPECT_EQ(doc->GetRootElement(), root.GetPtr());
   // The inner handler checks the message and then rethrows, so that EXPECT_THROW can still check
   // the type.
   EXPECT_THROW(
      {
         try {
            doc->AppendChild(NewElement("b").GetPtr());
         } catch (const InvalidArgumentException &e) {
            EXPECT_STREQ(e.what(), "Document's Root Element Node already set");
            throw;
         }
      },
      InvalidArgumentException);

   // A new root takes the old one's place; null removes it and leaves the rest.
   Ref<ElementNode> replacement = NewElement("z");
   // The test's own reference keeps the old root alive after it leaves the tree, which is what
   // makes asking for its parent afterwards valid.
   doc->SetRootElement(replacement.GetPtr());
   EXPECT_EQ(Children(doc.GetPtr()),
             (std::vector<Node *>{before.GetPtr(), pi.GetPtr(), replacement.GetPtr(), after.GetPtr()}));
   EXPECT_EQ(root->GetParent(), nullptr);
   EXPECT_EQ(doc->GetRootElement(), replacement.GetPtr());

   doc->SetRootElement(nullptr);
   EXPECT_EQ(doc->GetRootElement(), nullptr);
   EXPECT_EQ(Children(doc.GetPtr()), (std::vector<Node *>{before.GetPtr(), pi.GetPtr(), after.GetPtr()}));

   // With no old root to give up its place, the new one goes to the end, after the trailing
   // comment.
   doc->SetRootElement(root.GetPtr());
   EXPECT_EQ(doc->GetLastChild(), root.GetPtr());
   // Removing the root through the general call must also clear the document's separate root
   // reference, or GetRootElement would go on returning a detached element.
   doc->RemoveChild(root.GetPtr());
   EXPECT_EQ(doc->GetRootElement(), nullptr);
}

TEST(XmlDocumentTest, InsertBeforeAChildOnlyItsParentHolds) {
   Ref<ElementNode> parent = NewElement("p");
   parent->AppendChild(NewElement("a").GetPtr());
   // The reference child "a" is owned solely by the parent's first-child link, and inserting at
   // the front rewrites that very link. The node must stay alive through the change and become the
   // next sibling of "c".
   parent->InsertBefore(NewElement("c").GetPtr(), parent->GetFirstChild());
   EXPECT_EQ(Testing::Compact(*parent), "<p><c/><a/></p>");
}

TEST(XmlDocumentTest, EditingKeepsLinksConsistent) {
   Ref<ElementNode> parent = NewElement("p");
   Ref<ElementNode> a = NewElement("a"), b = NewElement("b"), c = NewElement("c"), d = NewElement("d");
   parent->AppendChild(a.GetPtr());
   parent->AppendChild(b.GetPtr());
   // From a, b the insertions give c, a, b and then c, a, b, d, which covers both ends of the
   // list.
   parent->InsertBefore(c.GetPtr(), a.GetPtr());  // at the front
   parent->InsertAfter(d.GetPtr(), b.GetPtr());  // at the end
   EXPECT_EQ(Children(parent.GetPtr()), (std::vector<Node *>{c.GetPtr(), a.GetPtr(), b.GetPtr(), d.GetPtr()}));

   // The moved node is unlinked before it is linked again: c, a, b, d becomes a, c, b, d, and the
   // next move gives a, c, d, b.
   parent->InsertAfter(c.GetPtr(), a.GetPtr());  // moves within the same parent
   parent->InsertBefore(d.GetPtr(), b.GetPtr());
   EXPECT_EQ(Children(parent.GetPtr()), (std::vector<Node *>{a.GetPtr(), c.GetPtr(), d.GetPtr(), b.GetPtr()}));

   parent->AppendChild(a.GetPtr());  // re-appending the first child moves it to the end
   EXPECT_EQ(Children(parent.GetPtr()), (std::vector<Node *>{c.GetPtr(), d.GetPtr(), b.GetPtr(), a.GetPtr()}));

   // One removal from the middle and one from the end, since the second must also move the
   // parent's last-child link back to b.
   parent->RemoveChild(d.GetPtr());
   parent->RemoveChild(a.GetPtr());
   EXPECT_EQ(Children(parent.GetPtr()), (std::vector<Node *>{c.GetPtr(), b.GetPtr()}));
   // A removed node must not keep pointing at its former neighbours. The local reference is what
   // keeps d readable here.
   EXPECT_EQ(d->GetParent(), nullptr);
   EXPECT_EQ(d->GetNextSibling(), nullptr);
   EXPECT_EQ(d->GetPreviousSibling(), nullptr);

   // Appending elsewhere moves the node out of its old parent.
   Ref<ElementNode> other = NewElement("o");
   // No RemoveChild comes first; appending to a new parent does the unlinking, and the old parent
   // must be left with c alone.
   other->AppendChild(b.GetPtr());
   EXPECT_EQ(Children(parent.GetPtr()), (std::vector<Node *>{c.GetPtr()}));
   EXPECT_EQ(b->GetParent(), other.GetPtr());
}

TEST(XmlDocumentTest, RefusedAppendLeavesTheChildWhereItWas) {
   Ref<ElementNode> parent = NewElement("p");
   Ref<Node> pi = MakeKind(NodeType::ProcessingInstruction);
   Ref<Document> doc;
   CreateDocument(doc);
   doc->AppendChild(pi.GetPtr());
   // The element refuses a processing instruction. If the node were detached before the rule was
   // checked, it would already have left the document by the time the exception arrived.
   EXPECT_THROW(parent->AppendChild(pi.GetPtr()), InvalidArgumentException);
   EXPECT_EQ(pi->GetParent(), doc.GetPtr());
   EXPECT_EQ(doc->GetFirstChild(), pi.GetPtr());
}

TEST(XmlDocumentTest, NamesAndAttributes) {
   EXPECT_EQ(NewElement("Signature", "ds")->GetQualifiedName(), "ds:Signature");
   EXPECT_EQ(NewElement("Signature")->GetQualifiedName(), "Signature");
   EXPECT_EQ(NewElement("x")->GetLine(), 0xFFFFFFFFu);

   Ref<ElementNode> e = NewElement("e");
   // The stale entry shows that GetAttributes replaces the caller's map instead of adding to it,
   // even when the element has no attributes.
   AttributeMap all{{"stale", "1"}};
   e->GetAttributes(all);
   EXPECT_TRUE(all.empty());
   e->SetAttribute("b", "1");
   e->SetAttribute("a", "2");
   // Setting an existing name overwrites its value, so two entries remain after three calls.
   e->SetAttribute("b", "3");
   e->GetAttributes(all);
   EXPECT_EQ(all, (AttributeMap{{"a", "2"}, {"b", "3"}}));
   // On a miss the output string is left alone, so a caller may preload a default.
   std::string value = "untouched";
   EXPECT_FALSE(e->GetAttribute("c", value));
   EXPECT_EQ(value, "untouched");
   // The result tells whether an attribute was there to remove, hence false the second time.
   EXPECT_TRUE(e->RemoveAttribute("a"));
   EXPECT_FALSE(e->RemoveAttribute("a"));
}

TEST(XmlDocumentTest, NamespaceResolution) {
   Ref<Document> doc = Parse(
      "<r xmlns:p='urn:root' xmlns='urn:default'>"
      "<p:a xmlns:p='urn:near' p:x='1' y='2'/>"
      "<p:b q:z='3'><c/></p:b>"
      "<d xmlns=''/>"
      "</r>");
   // These four pointers are borrowed from doc, which has to stay in scope for the whole test.
   ElementNode *r = doc->GetRootElement();
   ElementNodeImpl *a = Element(r->GetFirstChild());
   ElementNodeImpl *b = Element(a->GetNextSibling());
   ElementNodeImpl *c = Element(b->GetFirstChild());

   std::string uri = "untouched";
   EXPECT_TRUE(a->LookupNamespaceURI("p", uri));
   EXPECT_EQ(uri, "urn:near");  // own declaration first
   EXPECT_TRUE(c->LookupNamespaceURI("p", uri));
   EXPECT_EQ(uri, "urn:root");  // from the root
   // The empty prefix asks for the plain xmlns declaration. Neither c nor b has one, so the walk
   // reaches the root.
   EXPECT_TRUE(c->LookupNamespaceURI("", uri));
   EXPECT_EQ(uri, "urn:default");
   uri = "untouched";
   EXPECT_FALSE(c->LookupNamespaceURI("xml", uri));  // nothing bound by default
   EXPECT_EQ(uri, "untouched");

   ExpandedName expanded;
   // The nearer declaration of p sits on a, a sibling of b and not an ancestor, so it has no
   // effect on b.
   b->GetExpandedName(expanded);
   EXPECT_EQ(expanded, ExpandedName("urn:root", "b"));

   std::string value;
   EXPECT_TRUE(a->GetAttributeNS({"urn:near", "x"}, value));
   EXPECT_EQ(value, "1");
   EXPECT_FALSE(a->GetAttributeNS({"urn:root", "x"}, value));
   EXPECT_TRUE(a->GetAttributeNS({"", "y"}, value));  // unprefixed attributes are in no namespace
   EXPECT_EQ(value, "2");
   EXPECT_TRUE(b->GetAttributeNS({"", "z"}, value));  // an undeclared prefix resolves to empty
   EXPECT_EQ(value, "3");

   EXPECT_EQ(r->FindChildElementNS({"urn:root", "b"}), b);
   EXPECT_EQ(r->FindChildElementNS({"urn:root", "a"}), nullptr);  // redeclared
   EXPECT_EQ(r->FindChildElementNS({"urn:near", "a"}), a);
   EXPECT_EQ(b->FindChildElementNS({"urn:default", "c"}), c);
   // Declaring xmlns='' takes d out of the default namespace it would otherwise inherit from the
   // root, so it is found under the empty URI.
   EXPECT_EQ(r->FindChildElementNS({"", "d"}), Element(b->GetNextSibling()));
   EXPECT_EQ(a->FindNextSiblingElementNS({"urn:root", "b"}), b);
   EXPECT_EQ(r->FindChildElement("b"), b);  // by local name, prefix ignored
   EXPECT_EQ(a->FindNextSiblingElement("d"), Element(b->GetNextSibling()));
}

TEST(XmlDocumentTest, NamespaceSearchWithoutDefaultDeclaration) {
   Ref<Document> doc = Parse("<r><q:a/><a/></r>");
   // The first child q:a also has the local name "a" but is passed over, so the match is the last
   // child.
   ElementNode *r = doc->GetRootElement();
   // An undeclared prefix matches no URI, an unprefixed name is in the empty one.
   EXPECT_EQ(r->FindChildElementNS({"", "a"}), Element(r->GetLastChild()));
   // A search by local name needs no declaration for the prefix. The parsed document is a
   // temporary that lasts until the comparison is done, so the borrowed pointers in the chain stay
   // valid.
   EXPECT_EQ(Parse("<soapenv:Envelope><soapenv:Body/></soapenv:Envelope>")
                ->GetRootElement()
                ->FindChildElement("Body")
                ->GetPrefix(),
             "soapenv");
}

TEST(XmlDocumentTest, NilElementsAndElementWalks) {
   struct Case {
      const char *attributes;
      bool nil;
   } cases[] = {
      {"xsi:nil='1'", true},      {"xsi:nil='true'", true},
      {"xsi:nil='false'", false}, {"xsi:nil='false' xsi:null='true'", true},
      {"xsi:null='1'", true},     {"nil='true'", false},
      {"xsi:nil='TRUE'", false},  {"", false},
   };
   // None of these documents declares xsi, so the matches rest on the attribute name as written. A
   // false xsi:nil does not settle the answer: xsi:null is still consulted.
   for (const Case &c : cases) {
      Ref<Document> doc = Parse(std::string("<e ") + c.attributes + "/>");
      EXPECT_EQ(IsNilElement(*doc->GetRootElement()), c.nil) << c.attributes;
   }

   Ref<Document> doc = Parse("<r>text<!--c--><n xsi:nil='true'/><a/>tail<b/></r>");
   ElementNode *r = doc->GetRootElement();
   // The walk from the first child passes the text, the comment and the nil element n before it
   // stops at a.
   ElementNode *a = GetFirstChildElement(r);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a->GetName(), "a");
   EXPECT_EQ(GetNextSiblingElement(a)->GetName(), "b");
   EXPECT_EQ(GetNextSiblingElement(GetNextSiblingElement(a)), nullptr);
   // Null is accepted as the end of a walk, so calls can be chained without a test in between.
   EXPECT_EQ(FindElement(nullptr), nullptr);
   EXPECT_EQ(GetFirstChildElement(nullptr), nullptr);
}

TEST(XmlDocumentTest, PathQueries) {
   Ref<Document> doc = Parse("<a><x/><b id='7'>1</b><b>2</b><c><b>3</b></c><e/><f><!--c-->t</f></a>");
   ElementNode *root = doc->GetRootElement();
   struct Case {
      const char *path;
      bool found;
      const char *value;
   } single[] = {
      {"a/b/@id", true, "7"}, {"*/b", true, "1"},
      {"/a//b/", true, "1"},  {"a/*/b", false, ""},
      {"x/b", false, ""},     {"a/b/@no", false, ""},
      {"a/e", false, ""},     {"a/f", false, ""},
      {"a/c/b", true, "3"},   {"a/b/@id/ignored", true, "7"},
   };
   for (const Case &c : single) {
      std::string value = "untouched";
      EXPECT_EQ(GetPathValue(root, c.path, value), c.found) << c.path;
      EXPECT_EQ(value, c.found ? c.value : "untouched") << c.path;
   }

   // The old entry must vanish: results replace what the vector held, and a search without matches
   // leaves it empty.
   std::vector<std::string> values{"stale"};
   EXPECT_TRUE(GetPathValues(root, "a/b", values));
   EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
   EXPECT_TRUE(GetPathValues(root, "a/*/b", values));  // every branch, not only the first
   EXPECT_EQ(values, (std::vector<std::string>{"3"}));
   // The stars reach all five children of the root, but only the first b has an id, so the others
   // add nothing.
   EXPECT_TRUE(GetPathValues(root, "*/*/@id", values));
   EXPECT_EQ(values, (std::vector<std::string>{"7"}));
   EXPECT_FALSE(GetPathValues(root, "a/e", values));
   EXPECT_TRUE(values.empty());
   EXPECT_FALSE(GetPathValues(nullptr, "a", values));
}

TEST(XmlDocumentTest, WideAndDeepTreesAreReleasedWithoutDeepRecursion) {
   // Either shape would overflow the stack if releases nested along siblings or down the tree.
   Ref<Document> doc;
   CreateDocument(doc);
   Ref<ElementNode> root = NewElement("r");
   doc->AppendChild(root.GetPtr());
   // Each sibling owns the next, so this row is one ownership chain 100000 links long.
   for (int i = 0; i < 100000; ++i) {
      root->AppendChild(NewElement("c").GetPtr());
   }
   Ref<ElementNode> deep = NewElement("d");
   root->AppendChild(deep.GetPtr());
   for (int i = 0; i < 100000; ++i) {
      // Reassigning deep drops the reference to the previous element, which survives because its
      // own parent holds it.
      deep = AddChildElement(deep.GetPtr());
   }
   // The local references go first, so that resetting doc drops the last owner and releases both
   // shapes in one go.
   root.Reset();
   deep.Reset();
   doc.Reset();
   // There is no value to compare; getting here without exhausting the stack is the result.
   SUCCEED();
}

}  // namespace
}  // namespace Xml
}  // namespace Brask
