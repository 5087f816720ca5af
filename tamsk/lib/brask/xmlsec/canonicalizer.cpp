/*
 * Writes an element subtree in exclusive canonical XML, where a namespace declaration appears only
 * where its prefix is used. Canonicalize gathers the bindings visible at the apex, then
 * RenderElement and RenderChildren call each other down the tree. Two maps travel along: inScope
 * holds what the source binds, rendered holds what output ancestors have already declared.
 * Comparing them in RenderPrefix decides whether a declaration is written. Declarations and
 * attributes share one entry type, so a single sort and one loop write both.
 */
#include "tamsk/lib/brask/xmlsec/canonicalizer.h"

#include <algorithm>
#include <utility>

#include "tamsk/lib/brask/main/narrowToType.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace {

// "xml" is bound to this namespace by definition and is never declared in canonical output.
const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// Declarations are kept apart because they are not copied to the output: they only feed the
// in-scope map, from which the needed ones are written again.
struct SplitAttributes {
   std::vector<std::pair<std::string, std::string>> declarations;  // (declared prefix, URI)
   std::vector<CanonicalAttribute> regular;  // in attribute-name order
};

// Splits each name at its first colon: xmlns="u" becomes the declaration ("", "u"), xmlns:a="u"
// becomes ("a", "u"), and a:id becomes a regular attribute with prefix a and local name id.
SplitAttributes Split(const ElementNode &element) {
   AttributeMap attributes;
   element.GetAttributes(attributes);
   SplitAttributes split;
   for (const auto &[name, value] : attributes) {
      size_t colon = name.find(':');
      std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
      std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
      if (prefix.empty() && local == "xmlns") {
         split.declarations.emplace_back(std::string(), value);
      } else if (prefix == "xmlns") {
         split.declarations.emplace_back(std::move(local), value);
      } else {
         split.regular.push_back({std::move(prefix), std::move(local), value});
      }
   }
   return split;
}

// Adds a declaration for prefix to out unless an output ancestor, or an earlier call for the same
// element, already gave it the same URI. A prefix rebound to another URI is declared again.
void RenderPrefix(const std::string &prefix, const NamespaceMap &inScope, NamespaceMap &rendered,
                  std::vector<CanonicalAttribute> &out) {
   if (prefix == "xml") {
      return;
   }
   // A prefix with no binding is passed over without an error; for the empty prefix this means
   // that no default namespace was ever declared.
   auto bound = inScope.find(prefix);
   if (bound == inScope.end()) {
      return;
   }
   auto done = rendered.find(prefix);
   if (done != rendered.end() && done->second == bound->second) {
      return;
   }
   // The entry is shaped to print like an attribute: prefix xmlns with local name p gives xmlns:p,
   // while an empty prefix with local name xmlns gives plain xmlns.
   if (!prefix.empty()) {
      out.push_back({"xmlns", prefix, bound->second});
   } else {
      // An empty default declaration only undoes one that an output ancestor wrote.
      if (bound->second.empty() && done == rendered.end()) {
         return;
      }
      out.push_back({std::string(), "xmlns", bound->second});
   }
   // Recording the binding keeps a prefix shared by an element and its attributes from being
   // declared twice, and descendants from repeating it.
   rendered[prefix] = bound->second;
}

// Declarations first (the default one first, then by prefix), then attributes in no namespace by
// name, then namespaced attributes by namespace URI and name: blanks sort below every URI byte.
std::string SortKey(const CanonicalAttribute &entry, const NamespaceMap &inScope) {
   // Sample keys in ascending order: two blanks for xmlns, two blanks and a for xmlns:a, one blank
   // and id for a plain id, then the URI, a blank and the name. The blank after the URI also puts
   // urn:a before urn:ab, whatever names follow.
   if (entry.prefix.empty()) {
      return entry.localName == "xmlns" ? std::string("  ") : " " + entry.localName;
   }
   if (entry.prefix == "xmlns") {
      return "  " + entry.localName;
   }
   auto bound = inScope.find(entry.prefix);
   if (bound != inScope.end()) {
      return bound->second + " " + entry.localName;
   }
   // The xml prefix normally has no declaration to find, so its fixed URI is supplied here. Any
   // other unbound prefix sorts among the attributes without a namespace.
   if (entry.prefix == "xml") {
      return std::string(kXmlNamespace) + " " + entry.localName;
   }
   return " " + entry.localName;
}

// Bytes that need no replacement are written in runs.
template <class Replacement>
void WriteEscaped(Writer &out, const std::string &text, Replacement replacement) {
   // start marks the first byte not yet written. For a<b, the match at index 1 writes the run a,
   // then the replacement, and sets start to 2; the tail b is written after the loop.
   size_t start = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      const char *with = replacement(text[i]);
      if (with != nullptr) {
         if (i > start) {
            out.Write(text.data() + start, static_cast<int32_t>(i - start));
         }
         out.Write(with, static_cast<int32_t>(std::char_traits<char>::length(with)));
         start = i + 1;
      }
   }
   if (text.size() > start) {
      out.Write(text.data() + start, static_cast<int32_t>(text.size() - start));
   }
}

// Returns null for a character that is written as it stands. A carriage return needs a character
// reference because a parser would otherwise normalize it to a line feed.
const char *TextReplacement(char c) {
   switch (c) {
   case '&':
      return "&amp;";
   case '<':
      return "&lt;";
   case '>':
      return "&gt;";
   case '\r':
      return "&#xD;";
   default:
      return nullptr;
   }
}

// Tab and line feed are escaped here but not in text, since a parser turns literal ones in an
// attribute value into blanks. The quote is escaped because values are written between double
// quotes; the greater-than sign stays as it is.
const char *AttributeReplacement(char c) {
   switch (c) {
   case '&':
      return "&amp;";
   case '<':
      return "&lt;";
   case '"':
      return "&quot;";
   case '\t':
      return "&#x9;";
   case '\n':
      return "&#xA;";
   case '\r':
      return "&#xD;";
   default:
      return nullptr;
   }
}

void WriteText(Writer &out, const std::string &text) { WriteEscaped(out, text, TextReplacement); }

void WriteString(Writer &out, const std::string &text) { out.Write(text.data(), static_cast<int32_t>(text.size())); }

}  // namespace

void C14NCanonicalizerExclusive::Canonicalize(const FilteredNodeIterator &apex, Writer &out) {
   ElementNode *element = NarrowToType<ElementNode>(apex.Get());
   if (element == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   NamespaceMap inScope;
   // Walks from the apex outward through the tree's own parent links. emplace keeps an existing
   // entry, so the innermost declaration of a prefix wins; assigning instead would let an outer
   // one replace it.
   for (Node *node = element; node != nullptr && node->GetType() == NodeType::Element; node = node->GetParent()) {
      for (auto &[prefix, uri] : Split(*dynamic_cast<ElementNode *>(node)).declarations) {
         inScope.emplace(prefix, uri);
      }
   }
   bool apexFlag = true;
   // rendered starts empty even when ancestors of the apex declare namespaces: they are not part
   // of the output, so the apex must declare what it uses itself.
   RenderElement(apex, inScope, NamespaceMap(), apexFlag, out);
}

// Both maps are taken by value, so what this element declares reaches its descendants but not its
// siblings. apexFlag is a reference, as clearing it must hold for the whole walk.
void C14NCanonicalizerExclusive::RenderElement(FilteredNodeIterator cursor, NamespaceMap inScope, NamespaceMap rendered,
                                               bool &apexFlag, Writer &out) {
   const ElementNode &element = *dynamic_cast<ElementNode *>(cursor.Get());
   const std::string name = element.GetQualifiedName();
   out.Write("<", 1);
   WriteString(out, name);

   SplitAttributes split = Split(element);
   // Assignment lets this element's declarations override inherited ones, and it must come before
   // any RenderPrefix call, which looks prefixes up here.
   for (auto &[prefix, uri] : split.declarations) {
      inScope[prefix] = uri;
   }
   std::vector<CanonicalAttribute> entries = split.regular;
   // The listed prefixes are declared at the apex even if it does not use them. Clearing the flag
   // before the children are rendered keeps descendants from doing the same.
   if (apexFlag) {
      RenderInclusiveNamespaces(inScope, rendered, entries);
      apexFlag = false;
   }
   // Attributes are read from split.regular, not entries: this call appends to entries, which
   // could invalidate an iteration over it.
   RenderVisiblyUtilizedNamespaces(element, inScope, rendered, split.regular, entries);

   // The sorted list points into entries, so entries must not grow from here on.
   std::vector<std::pair<std::string, const CanonicalAttribute *>> sorted;
   sorted.reserve(entries.size());
   for (const CanonicalAttribute &entry : entries) {
      sorted.emplace_back(SortKey(entry, inScope), &entry);
   }
   // std::string compares bytes as unsigned values, so the order does not depend on the locale or
   // on whether char is signed.
   std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
   for (const auto &[key, entry] : sorted) {
      out.Write(" ", 1);
      if (!entry->prefix.empty()) {
         WriteString(out, entry->prefix);
         out.Write(":", 1);
      }
      WriteString(out, entry->localName);
      out.Write("=\"", 2);
      WriteEscaped(out, entry->value, AttributeReplacement);
      out.Write("\"", 1);
   }
   // An element without children still gets a separate start and end tag, as canonical form has no
   // empty-element tag.
   out.Write(">", 1);

   RenderChildren(cursor, inScope, rendered, apexFlag, out);

   out.Write("</", 2);
   WriteString(out, name);
   out.Write(">", 1);
}

void C14NCanonicalizerExclusive::RenderChildren(FilteredNodeIterator cursor, const NamespaceMap &inScope,
                                                const NamespaceMap &rendered, bool &apexFlag, Writer &out) {
   // The cursor is this call's own copy, so moving it leaves the caller's position on the parent
   // element.
   for (cursor.FirstChild(); cursor.Get() != nullptr; cursor.NextSibling()) {
      Node *child = cursor.Get();
      switch (child->GetType()) {
      case NodeType::Text:
         WriteText(out, dynamic_cast<TextNode *>(child)->GetText());
         break;
      case NodeType::Element:
         RenderElement(cursor, inScope, rendered, apexFlag, out);
         break;
      case NodeType::CData: {
         // A CDATA section is character data like any other text: a signature must cover it, and
         // other verifiers render it escaped.
         FilteredNodeIterator inner = cursor;
         // A second copy visits the section's text nodes, while cursor stays on the section so
         // that NextSibling continues after it.
         for (inner.FirstChild(); inner.Get() != nullptr; inner.NextSibling()) {
            if (inner.Get()->GetType() == NodeType::Text) {
               WriteText(out, dynamic_cast<TextNode *>(inner.Get())->GetText());
            }
         }
         break;
      }
      default:
         // Comments are left out by this variant; the tree holds no processing instruction inside
         // an element.
         break;
      }
   }
}

void C14NCanonicalizerExclusive::RenderVisiblyUtilizedNamespaces(const ElementNode &element,
                                                                 const NamespaceMap &inScope, NamespaceMap &rendered,
                                                                 const std::vector<CanonicalAttribute> &attributes,
                                                                 std::vector<CanonicalAttribute> &out) {
   // The element's prefix is looked up even when empty, since an unprefixed element uses the
   // default namespace. Unprefixed attributes are skipped below because the default namespace does
   // not apply to them.
   RenderPrefix(element.GetPrefix(), inScope, rendered, out);
   for (const CanonicalAttribute &attribute : attributes) {
      if (!attribute.prefix.empty()) {
         RenderPrefix(attribute.prefix, inScope, rendered, out);
      }
   }
}

void C14NCanonicalizerExclusive::RenderInclusiveNamespaces(const NamespaceMap &inScope, NamespaceMap &rendered,
                                                           std::vector<CanonicalAttribute> &out) {
   // Going through RenderPrefix also records these in rendered, so a descendant that uses one with
   // the same URI does not declare it again.
   for (const std::string &prefix : _inclusivePrefixes) {
      RenderPrefix(prefix, inScope, rendered, out);
   }
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
