/*
 * Decides which nodes a walk visits: each step goes to a child or sibling and then runs past
 * refused nodes, so the caller sees an accepted node or null.
 */
#include "tamsk/lib/brask/xmlsec/nodeFilter.h"

namespace Brask {
namespace Xml {
namespace Security {

bool AcceptAllNodesFilter::Accept(Node *) { return true; }

bool SkipWsAndCommentsFilter::Accept(Node *node) {
   switch (node->GetType()) {
   case NodeType::Comment:
      return false;
   case NodeType::Text: {
      const std::string &text = dynamic_cast<TextNode *>(node)->GetText();
      return text.find_first_not_of("\t\n\r ") != std::string::npos;
   }
   default:
      return true;
   }
}

// Null marks the end of the siblings; the cursor must not be moved from there, since both steps
// dereference the node.
FilteredNodeIterator &FilteredNodeIterator::FirstChild() {
   _node = _node->GetFirstChild();
   SkipRefused();
   return *this;
}

FilteredNodeIterator &FilteredNodeIterator::NextSibling() {
   _node = _node->GetNextSibling();
   SkipRefused();
   return *this;
}

void FilteredNodeIterator::SkipRefused() {
   while (_node != nullptr && !_filter->Accept(_node)) {
      _node = _node->GetNextSibling();
   }
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
