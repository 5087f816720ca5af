// Element texts by path.

#include "tamsk/lib/brask/main/xmlPath.h"

namespace Brask {
namespace Xml {

namespace {

// The result holds at least one step, which lets Lookup read steps[0] unchecked: "a/b" gives {"a",
// "b"}, "a/" gives {"a", ""} and "" gives {""}.
std::vector<std::string> SplitPath(const std::string &path) {
   std::vector<std::string> steps;
   size_t start = 0;
   while (true) {
      size_t slash = path.find('/', start);
      steps.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) {
         return steps;
      }
      start = slash + 1;
   }
}

// The text children of the element, joined.
std::string ElementText(const Node &element) {
   std::string text;
   for (const Node *child = element.GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (child->GetType() == NodeType::Text) {
         text += dynamic_cast<const TextNode &>(*child).GetText();
      } else if (child->GetType() == NodeType::CData) {
         // A CDATA section keeps its characters in text children, hence the recursion. Child
         // elements are passed over: <a>x<b>y</b>z</a> gives "xz".
         text += ElementText(*child);
      }
   }
   return text;
}

// Collects the texts below element that match steps[index...]; stops at the first when first is set.
bool Collect(const ElementNode &element, const std::vector<std::string> &steps, size_t index, bool first,
             std::vector<std::string> &out) {
   // The result means "stop searching", not "found": with first unset it stays false even after a
   // text was added.
   if (index == steps.size()) {
      out.push_back(ElementText(element));
      return first;
   }
   // Depth first, so texts arrive in document order. A child that lacks the later steps does not
   // end the search; its next sibling of the same name is tried.
   for (ElementNode *child = element.FindChildElement(steps[index]); child != nullptr;
        child = child->FindNextSiblingElement(steps[index])) {
      if (Collect(*child, steps, index + 1, first, out)) {
         return true;
      }
   }
   return false;
}

bool Lookup(const Node *node, const std::string &path, bool first, std::vector<std::string> &out) {
   const auto *element = dynamic_cast<const ElementNode *>(node);
   // Reached for a null node and for a node that is no element, such as the document itself.
   if (element == nullptr) {
      return false;
   }
   std::vector<std::string> steps = SplitPath(path);
   // "*" is special in this step alone; later steps go to the child search as plain names.
   if (steps[0] != "*" && steps[0] != element->GetName()) {
      return false;
   }
   size_t before = out.size();
   Collect(*element, steps, 1, first, out);
   return out.size() > before;
}

}  // namespace

bool GetTextAtPath(const Node *node, const std::string &path, std::string &out) {
   std::vector<std::string> texts;
   if (!Lookup(node, path, true, texts)) {
      return false;
   }
   // Assigned only after a match, so the caller's string survives a failed lookup.
   out = texts.front();
   return true;
}

bool GetTextsAtPath(const Node *node, const std::string &path, std::vector<std::string> &out) {
   out.clear();
   return Lookup(node, path, false, out);
}

}  // namespace Xml
}  // namespace Brask
