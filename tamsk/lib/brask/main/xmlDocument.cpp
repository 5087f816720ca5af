/*
 * Implements the in-memory tree behind the XML document interfaces: linking and unlinking nodes,
 * namespace lookup and simple path queries. Ownership runs forward: a parent holds a reference to
 * its first child and a node holds one to its next sibling, while the parent, previous and
 * last-child links are plain pointers. Public editing calls convert their arguments with AsImpl
 * and pass them to the link routines. Those call CheckChild before adding a node and ChildAdded or
 * ChildRemoved once the links are right, which lets each node kind set its own rules and keeps the
 * document's separate root reference in step.
 */
#include "tamsk/lib/brask/main/xmlDocument.h"

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Xml {

namespace {

// Every node of a tree is a NodeImpl; anything else cannot be linked into one.
NodeImpl *AsImpl(Node *node) {
   NodeImpl *impl = dynamic_cast<NodeImpl *>(node);
   // Null passes through as null. Only a real node of a foreign class is refused.
   if (node && !impl) {
      throw InvalidArgumentException();
   }
   return impl;
}

// Only these exact spellings count; "TRUE" or " 1 " do not.
bool IsTrueText(const std::string &value) { return value == "true" || value == "1"; }

// The prefix's binding as the nearest declaration gives it: unprefixed names without a default
// declaration are in no namespace, an undeclared prefix is bound to nothing at all.
bool ResolvePrefix(const ElementNode &element, std::string &uri) {
   const std::string &prefix = element.GetPrefix();
   if (element.LookupNamespaceURI(prefix, uri)) {
      return true;
   }
   if (prefix.empty()) {
      uri.clear();
      return true;
   }
   return false;
}

// Starts with first itself and compares the local name alone, so elements with different prefixes
// can match the same name.
ElementNode *FindInChain(const NodeImpl *first, const std::string &localName) {
   for (const NodeImpl *n = first; n; n = n->NextSiblingImpl()) {
      if (n->GetType() == NodeType::Element) {
         auto *element = static_cast<const ElementNodeImpl *>(n);
         if (element->GetName() == localName) {
            return const_cast<ElementNodeImpl *>(element);
         }
      }
   }
   return nullptr;
}

ElementNode *FindInChainNS(const NodeImpl *first, const ExpandedName &name) {
   std::string uri;
   for (const NodeImpl *n = first; n; n = n->NextSiblingImpl()) {
      if (n->GetType() != NodeType::Element) {
         continue;
      }
      auto *element = static_cast<const ElementNodeImpl *>(n);
      // The name is compared first because resolving a prefix climbs the ancestors. An element
      // whose prefix has no declaration never matches, even when the wanted URI is empty.
      if (element->GetName() == name.second && ResolvePrefix(*element, uri) && uri == name.first) {
         return const_cast<ElementNodeImpl *>(element);
      }
   }
   return nullptr;
}

// Empty segments are dropped, so "/a//b/" gives "a" and "b". Callers rely on this when they look
// at segment[0] without a length check.
std::vector<std::string> SplitPath(const std::string &path) {
   std::vector<std::string> segments;
   size_t pos = 0;
   while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) {
         end = path.size();
      }
      if (end > pos) {
         segments.emplace_back(path, pos, end - pos);
      }
      pos = end + 1;
   }
   return segments;
}

// Looks at the very first child only: in <a><b/>x</a> the text is not found. On false, value is
// left as it was.
bool FirstChildText(const ElementNode &element, std::string &value) {
   Node *first = element.GetFirstChild();
   if (!first || first->GetType() != NodeType::Text) {
      return false;
   }
   value = static_cast<TextNodeImpl *>(AsImpl(first))->GetText();
   return true;
}

// The first segment names the root itself, so "R/a" is a path into <R><a/></R>, and the callers go
// on from segment 1.
bool PathRootMatches(const ElementNode &root, const std::vector<std::string> &segments) {
   return !segments.empty() && (segments[0] == "*" || segments[0] == root.GetName());
}

bool SegmentSelects(const std::string &segment, const ElementNode &element) {
   return segment == "*" || segment == element.GetName();
}

// Follows every matching branch in document order. For "R/x/@id" over <R><x id="1"/><x
// id="2"/></R>, index 1 selects both x elements, and index 2 then reads an attribute from each,
// giving "1" and "2". The recursion is as deep as the path has segments, however deep the tree is.
void CollectPathValues(const ElementNode &element, const std::vector<std::string> &segments, size_t index,
                       std::vector<std::string> &values) {
   if (index == segments.size()) {
      std::string value;
      if (FirstChildText(element, value)) {
         values.push_back(std::move(value));
      }
      return;
   }
   const std::string &segment = segments[index];
   // An attribute ends the path; segments after it are not looked at.
   if (segment[0] == '@') {
      std::string value;
      if (element.GetAttribute(segment.substr(1), value)) {
         values.push_back(std::move(value));
      }
      return;
   }
   for (Node *n = element.GetFirstChild(); n; n = n->GetNextSibling()) {
      if (n->GetType() == NodeType::Element) {
         auto *child = static_cast<ElementNodeImpl *>(AsImpl(n));
         if (SegmentSelects(segment, *child)) {
            CollectPathValues(*child, segments, index + 1, values);
         }
      }
   }
}

}  // namespace

// ----- NodeImpl -----

namespace {
// References whose release a destructor further up the stack has taken over.
thread_local std::vector<Ref<NodeImpl>> *t_pendingReleases = nullptr;
}  // namespace

NodeImpl::~NodeImpl() {
   // A node never releases its children itself: it hands their references to the outermost node
   // destructor on this thread, which drops them one by one. However deep or wide the tree, the
   // release never nests, so a document from a peer cannot exhaust a small thread stack.
   std::vector<Ref<NodeImpl>> pending;
   // The first destructor on the thread finds no list and installs its own. Those that run while
   // it drains the list find it set and only add to it.
   bool outermost = t_pendingReleases == nullptr;
   if (outermost) {
      t_pendingReleases = &pending;
   }
   // Walks backwards over the plain pointers, because the forward references are being moved away.
   // For children a, b, c it hands over c's reference (held by b), then b's (held by a), and last
   // a's, which this node holds itself.
   NodeImpl *child = _lastChild;
   while (child) {
      NodeImpl *previous = child->_previousSibling;
      // A child may outlive this node if someone else holds a reference, so it must not keep
      // pointers to its old parent or siblings.
      child->_parent = nullptr;
      child->_previousSibling = nullptr;
      if (child->_nextSibling) {
         t_pendingReleases->push_back(std::move(child->_nextSibling));
      }
      child = previous;
   }
   _lastChild = nullptr;
   if (_firstChild) {
      t_pendingReleases->push_back(std::move(_firstChild));
   }
   if (outermost) {
      while (!pending.empty()) {
         // Taken off the list before it is dropped: the release may run another destructor, which
         // appends to this same vector and can move its storage.
         Ref<NodeImpl> next = std::move(pending.back());
         pending.pop_back();
         next.Reset();
      }
      // Cleared only once the list is empty, and before the local vector goes away, so that no
      // later destructor finds a dangling pointer.
      t_pendingReleases = nullptr;
   }
}

void NodeImpl::DetachFromParent() {
   if (_parent) {
      _parent->RemoveChildImpl(this);
   }
}

void NodeImpl::AppendChildImpl(NodeImpl *child) {
   // Detaching can drop the only other reference to the child, the one held by its old parent or
   // sibling.
   Ref<NodeImpl> keep(child);
   // Checked before anything moves, so a refused child stays where it was.
   CheckChild(*child);
   child->DetachFromParent();
   child->_parent = this;
   // Read after the detach, since the child may have been this node's own last child.
   if (_lastChild) {
      child->_previousSibling = _lastChild;
      _lastChild->_nextSibling = keep;
   } else {
      child->_previousSibling = nullptr;
      _firstChild = keep;
   }
   child->_nextSibling.Reset();
   _lastChild = child;
   ChildAdded(*child);
}

// Precondition: refChild is a child of this node and is not newChild itself.
void NodeImpl::InsertBeforeImpl(NodeImpl *newChild, NodeImpl *refChild) {
   Ref<NodeImpl> keep(newChild);
   // The link that owns refChild is overwritten before newChild's next link takes it over.
   Ref<NodeImpl> keepRef(refChild);
   CheckChild(*newChild);
   newChild->DetachFromParent();
   newChild->_parent = this;
   // Read after the detach: if newChild stood directly before refChild, detaching it has just
   // changed this link.
   NodeImpl *previous = refChild->_previousSibling;
   if (previous) {
      previous->_nextSibling = keep;
   } else {
      _firstChild = keep;
   }
   newChild->_previousSibling = previous;
   newChild->_nextSibling = Ref<NodeImpl>(refChild);
   refChild->_previousSibling = newChild;
   ChildAdded(*newChild);
}

// Inserting b after a in the chain a, c: c's back link moves to b, b takes a reference to c, and
// only then is a's next link overwritten with b, so c always has an owner. As with
// InsertBeforeImpl, refChild must be a child of this node.
void NodeImpl::InsertAfterImpl(NodeImpl *newChild, NodeImpl *refChild) {
   Ref<NodeImpl> keep(newChild);
   CheckChild(*newChild);
   newChild->DetachFromParent();
   newChild->_parent = this;
   Ref<NodeImpl> next = refChild->_nextSibling;
   if (next) {
      next->_previousSibling = newChild;
   } else {
      _lastChild = newChild;
   }
   newChild->_nextSibling = next;
   newChild->_previousSibling = refChild;
   refChild->_nextSibling = keep;
   ChildAdded(*newChild);
}

void NodeImpl::RemoveChildImpl(NodeImpl *child) {
   // The link that owns the child is overwritten below, and the child must live on until its hook
   // has run.
   Ref<NodeImpl> keep(child);
   if (_firstChild.GetPtr() == child) {
      _firstChild = child->_nextSibling;
   }
   if (_lastChild == child) {
      _lastChild = child->_previousSibling;
   }
   if (child->_previousSibling) {
      child->_previousSibling->_nextSibling = child->_nextSibling;
   }
   if (child->_nextSibling) {
      child->_nextSibling->_previousSibling = child->_previousSibling;
   }
   // Only after both neighbours have been joined, since the child's own links are what they are
   // joined from.
   child->_nextSibling.Reset();
   child->_previousSibling = nullptr;
   child->_parent = nullptr;
   ChildRemoved(*child);
}

void NodeImpl::AppendChild(Node *child) { AppendChildImpl(AsImpl(child)); }
void NodeImpl::InsertAfter(Node *newChild, Node *refChild) { InsertAfterImpl(AsImpl(newChild), AsImpl(refChild)); }
void NodeImpl::InsertBefore(Node *newChild, Node *refChild) { InsertBeforeImpl(AsImpl(newChild), AsImpl(refChild)); }
void NodeImpl::RemoveChild(Node *child) { RemoveChildImpl(AsImpl(child)); }

void NodeImpl::Write(Writer &writer) const { WriteNode(writer, -1); }
void NodeImpl::WriteIndented(Writer &writer) const { WriteNode(writer, 0); }

ElementNode *NodeImpl::FindChildElement(const std::string &localName) const {
   return FindInChain(FirstChildImpl(), localName);
}
ElementNode *NodeImpl::FindNextSiblingElement(const std::string &localName) const {
   return FindInChain(NextSiblingImpl(), localName);
}
ElementNode *NodeImpl::FindChildElementNS(const ExpandedName &name) const {
   return FindInChainNS(FirstChildImpl(), name);
}
ElementNode *NodeImpl::FindNextSiblingElementNS(const ExpandedName &name) const {
   return FindInChainNS(NextSiblingImpl(), name);
}

// ----- DocumentImpl -----

DocumentImpl::~DocumentImpl() { _root.Reset(); }

ElementNode *DocumentImpl::GetRootElement() const { return _root.GetPtr(); }

// The new root takes the old one's place among the document's other children: replacing R by S in
// <!--a--><R/><!--b--> gives a, S, b. Null just removes the root.
void DocumentImpl::SetRootElement(ElementNode *root) {
   Ref<NodeImpl> oldRoot(_root.GetPtr());
   Ref<NodeImpl> following;
   if (oldRoot) {
      // Fetched before the removal, which clears the old root's next link.
      following = Ref<NodeImpl>(oldRoot->NextSiblingImpl());
      RemoveChildImpl(oldRoot.GetPtr());
   }
   if (!root) {
      return;
   }
   NodeImpl *newRoot = AsImpl(root);
   if (following) {
      InsertBeforeImpl(newRoot, following.GetPtr());
   } else {
      AppendChildImpl(newRoot);
   }
}

void DocumentImpl::CheckChild(const NodeImpl &child) const {
   switch (child.GetType()) {
   case NodeType::Document:
      throw InvalidArgumentException("DocumentNode cannot have document node as child");
   case NodeType::Text:
      throw InvalidArgumentException("DocumentNode cannot have text node children");
   case NodeType::CData:
      throw InvalidArgumentException("DocumentNode cannot have CData node children");
   case NodeType::Element:
      // A second element is refused, not swapped in, which is why SetRootElement removes the old
      // root before it adds the new one.
      if (_root) {
         throw InvalidArgumentException("Document's Root Element Node already set");
      }
      break;
   default:
      break;
   }
}

void DocumentImpl::ChildAdded(NodeImpl &child) {
   if (child.GetType() == NodeType::Element) {
      // A second reference to the element, beside the one in the child chain; ChildRemoved has to
      // drop it when the element is unlinked.
      _root = Ref<ElementNodeImpl>(static_cast<ElementNodeImpl *>(&child));
   }
}

void DocumentImpl::ChildRemoved(NodeImpl &child) {
   if (child.GetType() == NodeType::Element) {
      // No comparison is needed, as a document has at most one element child.
      _root.Reset();
   }
}

// ----- ElementNodeImpl -----

void ElementNodeImpl::AppendChild(ElementNode *child) { AppendChildImpl(AsImpl(child)); }
void ElementNodeImpl::AppendChild(TextNode *child) { AppendChildImpl(AsImpl(child)); }

std::string ElementNodeImpl::GetQualifiedName() const {
   if (_prefix.empty()) {
      return _name;
   }
   std::string qualified;
   qualified.reserve(_prefix.size() + 1 + _name.size());
   qualified.append(_prefix).append(1, ':').append(_name);
   return qualified;
}

void ElementNodeImpl::GetExpandedName(ExpandedName &out) const {
   std::string uri;
   // The result is not looked at: an undeclared prefix gives an empty URI, the same as no
   // namespace, where ResolvePrefix tells the two apart.
   LookupNamespaceURI(_prefix, uri);
   out.first = std::move(uri);
   out.second = _name;
}

bool ElementNodeImpl::GetAttribute(const std::string &name, std::string &value) const {
   if (!_attributes) {
      return false;
   }
   auto it = _attributes->find(name);
   if (it == _attributes->end()) {
      return false;
   }
   value = it->second;
   return true;
}

bool ElementNodeImpl::GetAttributeNS(const ExpandedName &name, std::string &value) const {
   if (!_attributes) {
      return false;
   }
   // The map is keyed by the name as written, prefix included, so an expanded name can only be
   // found by going through the entries.
   for (const auto &[fullName, attributeValue] : *_attributes) {
      size_t colon = fullName.find(':');
      std::string uri;
      std::string local;
      if (colon == std::string::npos) {
         // A default namespace does not apply to attributes: in <e xmlns="u" x="1"> the attribute
         // x is found under an empty URI, not under "u".
         local = fullName;
      } else {
         local = fullName.substr(colon + 1);
         LookupNamespaceURI(fullName.substr(0, colon), uri);
      }
      if (uri == name.first && local == name.second) {
         value = attributeValue;
         return true;
      }
   }
   return false;
}

void ElementNodeImpl::GetAttributes(AttributeMap &out) const {
   if (_attributes) {
      out = *_attributes;
   } else {
      out.clear();
   }
}

void ElementNodeImpl::SetAttribute(const std::string &name, const std::string &value) {
   // The map is made with the first attribute, so a null pointer means there are none. Setting an
   // existing name replaces its value.
   if (!_attributes) {
      _attributes = std::make_unique<AttributeMap>();
   }
   (*_attributes)[name] = value;
}

bool ElementNodeImpl::RemoveAttribute(const std::string &name) { return _attributes && _attributes->erase(name) > 0; }

// Declarations are ordinary attributes: prefix "p" is looked up as "xmlns:p", the empty prefix as
// "xmlns". The search goes from this element upwards, so the nearest declaration wins, and it
// stops at the first ancestor that is not an element. On false, uri is left unchanged, which
// callers use to keep a preset empty string.
bool ElementNodeImpl::LookupNamespaceURI(const std::string &prefix, std::string &uri) const {
   std::string key = prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
   for (const NodeImpl *n = this; n && n->GetType() == NodeType::Element; n = n->ParentImpl()) {
      const AttributeMap *attributes = static_cast<const ElementNodeImpl *>(n)->_attributes.get();
      if (attributes) {
         auto it = attributes->find(key);
         if (it != attributes->end()) {
            uri = it->second;
            return true;
         }
      }
   }
   return false;
}

void ElementNodeImpl::CheckChild(const NodeImpl &child) const {
   NodeType type = child.GetType();
   if (type == NodeType::Document || type == NodeType::ProcessingInstruction) {
      throw InvalidArgumentException("Elements cannot have document or PI children.");
   }
}

// ----- the leaf kinds -----

void TextNodeImpl::AppendText(const char *bytes, int32_t length) {
   // Zero and negative lengths add nothing. The bytes need no terminator, and repeated calls build
   // up one text.
   if (length > 0) {
      _text.append(bytes, static_cast<size_t>(length));
   }
}

void TextNodeImpl::CheckChild(const NodeImpl &) const {
   throw InvalidArgumentException("Cannot add child to text node.");
}

void CDataNodeImpl::CheckChild(const NodeImpl &child) const {
   // The content of a CData section is held in text children, so these are the only kind it takes.
   if (child.GetType() != NodeType::Text) {
      throw InvalidArgumentException("Cannot add non-text child to CData node.");
   }
}

void CommentNodeImpl::CheckChild(const NodeImpl &) const {
   throw InvalidArgumentException("Cannot add child to Comment node.");
}

void ProcessingInstructionNodeImpl::CheckChild(const NodeImpl &) const {
   throw InvalidArgumentException("Cannot add child to PI node.");
}

// ----- factories and queries -----

void CreateDocument(Ref<Document> &out) { out = MakeRef<DocumentImpl>(); }

void CreateElementNode(const std::string &prefix, const std::string &name, Ref<ElementNode> &out) {
   out = MakeRef<ElementNodeImpl>(prefix, name);
}

void CreateTextNode(Ref<TextNode> &out) { out = MakeRef<TextNodeImpl>(); }

// The prefix is matched as the literal "xsi", without looking up its namespace, and both spellings
// of the attribute are accepted.
bool IsNilElement(const ElementNode &element) {
   std::string value;
   if (element.GetAttribute("xsi:nil", value) && IsTrueText(value)) {
      return true;
   }
   value.clear();
   return element.GetAttribute("xsi:null", value) && IsTrueText(value);
}

// The search includes node itself. Elements marked nil are passed over as if they were absent, so
// the child and sibling helpers built on this never return one.
ElementNode *FindElement(const Node *node) {
   for (; node; node = node->GetNextSibling()) {
      if (node->GetType() == NodeType::Element) {
         auto *element = static_cast<ElementNodeImpl *>(AsImpl(const_cast<Node *>(node)));
         if (!IsNilElement(*element)) {
            return element;
         }
      }
   }
   return nullptr;
}

ElementNode *GetFirstChildElement(const Node *node) { return node ? FindElement(node->GetFirstChild()) : nullptr; }

ElementNode *GetNextSiblingElement(const Node *node) { return node ? FindElement(node->GetNextSibling()) : nullptr; }

// Takes the first matching child at each step and does not turn back. For "R/x/y" over
// <R><x/><x><y>1</y></x></R> it enters the empty first x, finds no y and returns false, while
// GetPathValues tries both and finds "1".
bool GetPathValue(const ElementNode *root, const std::string &path, std::string &value) {
   if (!root) {
      return false;
   }
   std::vector<std::string> segments = SplitPath(path);
   if (!PathRootMatches(*root, segments)) {
      return false;
   }
   const ElementNode *current = root;
   for (size_t i = 1; i < segments.size(); ++i) {
      const std::string &segment = segments[i];
      if (segment[0] == '@') {
         // The name is looked up as written, prefix included, and the attribute ends the path.
         return current->GetAttribute(segment.substr(1), value);
      }
      const ElementNode *next = nullptr;
      for (Node *n = current->GetFirstChild(); n && !next; n = n->GetNextSibling()) {
         if (n->GetType() == NodeType::Element) {
            auto *child = static_cast<ElementNodeImpl *>(AsImpl(n));
            if (SegmentSelects(segment, *child)) {
               next = child;
            }
         }
      }
      if (!next) {
         return false;
      }
      current = next;
   }
   return FirstChildText(*current, value);
}

bool GetPathValues(const ElementNode *root, const std::string &path, std::vector<std::string> &values) {
   // Cleared before any check, so a false result always comes with an empty list and not with
   // values from an earlier call.
   values.clear();
   if (!root) {
      return false;
   }
   std::vector<std::string> segments = SplitPath(path);
   if (!PathRootMatches(*root, segments)) {
      return false;
   }
   CollectPathValues(*root, segments, 1, values);
   return !values.empty();
}

}  // namespace Xml
}  // namespace Brask
