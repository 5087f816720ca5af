/*
 * Finds the node that a same-document URI names by walking the element tree, and filters one
 * chosen node out of a traversal. Resolve clears the result and settles the simple cases, then
 * FindById fills it, testing elements with CarriesId.
 */
#include "tamsk/lib/brask/xmlsec/uriResolver.h"

#include "tamsk/lib/brask/xmlsec/xmlSecurityException.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace {

bool CarriesId(const ElementNode &element, const std::string &id) {
   AttributeMap attributes;
   element.GetAttributes(attributes);
   for (const auto &[name, value] : attributes) {
      // For wsu:Id the colon is at 3 and the local name is Id; without a colon the whole name
      // counts.
      size_t colon = name.find(':');
      const char *local = name.c_str() + (colon == std::string::npos ? 0 : colon + 1);
      std::string_view localName(local);
      if ((localName == "id" || localName == "Id" || localName == "ID") && value == id) {
         return true;
      }
   }
   return false;
}

// The whole subtree is searched even after a match, so that a duplicate is always found.
void FindById(ElementNode *element, const std::string &id, Ref<Node> &out) {
   if (CarriesId(*element, id)) {
      if (out) {
         throw DuplicateURIException("Duplicate URI found: " + id);
      }
      out = element;
   }
   for (ElementNode *child = GetFirstChildElement(element); child != nullptr; child = GetNextSiblingElement(child)) {
      FindById(child, id, out);
   }
}

}  // namespace

void UniqueURIResolver::Resolve(Node *root, const std::string &uri, Ref<Node> &out) {
   // Must be cleared first: FindById takes a non-null out for an earlier match and would throw.
   out = nullptr;
   if (root == nullptr || root->GetType() != NodeType::Element) {
      return;
   }
   auto *element = dynamic_cast<ElementNode *>(root);
   if (uri.empty()) {
      out = element;
   } else if (uri[0] == '#') {
      FindById(element, uri.substr(1), out);
   }
}

// Compares identity, not content.
bool ExcludeNodeFilter::Accept(Node *node) { return node != _excluded.GetPtr(); }

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
