/*
 * Reads a configuration tree from XML and writes it back. An element becomes a node, its id
 * attribute the node's key, and its content either a text value or child nodes, not both. Load
 * parses with a parser leased from one process-wide pool and copies the document into nodes; Save
 * builds a new document from the nodes and commits it once it is written. LoadText and NeedsQuotes
 * mirror each other: loading trims blanks and removes one pair of quotes, so saving adds a pair
 * where that would change the value.
 */
#include "tamsk/lib/brask/main/xmlConfig.h"

#include <atomic>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"

namespace Brask {
namespace Service {

namespace {

// One per process, made on first use and never freed.
std::atomic<Xml::XMLParserPool *> g_parserPool{nullptr};

Xml::XMLParserPool *GetParserPool() {
   Xml::XMLParserPool *pool = g_parserPool.load(std::memory_order_acquire);
   if (pool) {
      return pool;
   }
   Ref<Xml::XMLParserPool> made;
   Xml::CreateXMLParserPool(made);
   Xml::XMLParserPool *expected = nullptr;
   // Several threads may each make a pool, but one exchange wins. The winner detaches its
   // reference so the pool stays alive; a loser's pool goes with made, and expected then holds the
   // winner's.
   if (g_parserPool.compare_exchange_strong(expected, made.GetPtr(), std::memory_order_acq_rel)) {
      return made.Detach();
   }
   return expected;
}

bool IsXmlBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Bytes from 0x80 up pass unchecked, which lets UTF-8 names through. The parameter is unsigned
// because a plain char may be negative there.
bool IsNameStart(unsigned char c) {
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A node name that is no XML name (empty, "1x", "a b", "a<b") would make a file that no longer
// loads; the save is refused before anything replaces the old file.
void CheckElementName(const std::string &name) {
   if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) {
      throw InvalidArgumentException();
   }
   for (char c : name) {
      if (!IsNameChar(static_cast<unsigned char>(c))) {
         throw InvalidArgumentException();
      }
   }
}

bool NeedsQuotes(const std::string &value) {
   // The value must not be empty, which BuildElement checks first. A value already in quotes needs
   // a second pair, since loading removes one: "a" is saved as ""a"" and comes back as "a".
   if (IsAsciiSpace(value.front()) || IsAsciiSpace(value.back())) {
      return true;
   }
   return value.front() == '"' && value.back() == '"';
}

// The name is passed separately because the root is written under _rootElementName, while children
// use their own names.
Ref<Xml::ElementNode> BuildElement(const ConfigBase::Node &node, const std::string &name) {
   CheckElementName(name);
   Ref<Xml::ElementNode> element;
   Xml::CreateElementNode(std::string(), name, element);
   if (node.key) {
      element->SetAttribute("id", *node.key);
   }
   // A value takes precedence over children. An empty value and a node with neither both give an
   // empty element, which loads as an empty value.
   if (!node.value) {
      for (const auto &child : node.children) {
         Ref<Xml::ElementNode> childElement = BuildElement(*child, child->name);
         element->AppendChild(childElement.GetPtr());
      }
   } else if (!node.value->empty()) {
      Ref<Xml::TextNode> text;
      Xml::CreateTextNode(text);
      text->SetText(NeedsQuotes(*node.value) ? "\"" + *node.value + "\"" : *node.value);
      element->AppendChild(text.GetPtr());
   }
   return element;
}

}  // namespace

XmlConfigImpl::XmlConfigImpl(ConfigBackend *backend) : ConfigBase(backend) {}

void XmlConfigImpl::Load() {
   if (!_backend) {
      throw NotSupportedException();
   }
   // Done before the open, so it takes effect even when the source cannot be opened and Load
   // returns quietly.
   _rootView->Remove(_separator);
   Ref<Reader> reader;
   try {
      _backend->OpenReader(reader);
   } catch (const FileIOException &) {
      return;
   }
   try {
      Ref<Xml::XMLParserPool::ParserLease> lease;
      GetParserPool()->Lease(lease);
      Ref<Xml::Document> document;
      lease->GetParser()->Parse(*reader, true, document);
      Xml::ElementNode *root = document->GetRootElement();
      if (!root) {
         throw FileFormatException();
      }
      // Kept so that Save writes the same root name.
      _rootElementName = root->GetQualifiedName();
      Node *mainRoot = GetMainRoot();
      for (const Xml::Node *child = root->GetFirstChild(); child; child = child->GetNextSibling()) {
         LoadNode(child, mainRoot);
      }
   } catch (...) {
      // Once the reader is open, the backend is closed on failure as well as on success.
      _backend->Close();
      throw;
   }
   _backend->Close();
}

void XmlConfigImpl::LoadNode(const Xml::Node *xml, Node *parent) {
   switch (xml->GetType()) {
   case Xml::NodeType::Element: {
      // Catches text followed by an element; LoadText catches the opposite order.
      if (parent->value) {
         throw FileFormatException("Node has both value and children");
      }
      const auto *element = dynamic_cast<const Xml::ElementNode *>(xml);
      std::string name = element->GetQualifiedName();
      std::optional<std::string> key;
      std::string id;
      if (element->GetAttribute("id", id)) {
         key = std::move(id);
      }
      // Looked up by name and key together, with null for an element without id. This must come
      // before key is moved into the new node.
      if (parent->FindChild(name, key ? &*key : nullptr)) {
         throw FileFormatException("Duplicate child: " + name);
      }
      Ref<Node> node = MakeRef<Node>(name, std::move(key), std::nullopt);
      try {
         for (const Xml::Node *child = xml->GetFirstChild(); child; child = child->GetNextSibling()) {
            LoadNode(child, node.GetPtr());
         }
      } catch (...) {
         node->Clear();
         throw;
      }
      // An empty or blank-only element means an empty value, not a missing one.
      if (!node->value && node->children.empty()) {
         node->value.emplace();
      }
      parent->InsertChild(node.GetPtr());
      break;
   }
   case Xml::NodeType::Text:
      LoadText(dynamic_cast<const Xml::TextNode *>(xml)->GetText(), parent);
      break;
   case Xml::NodeType::CData: {
      // A section is text written another way; dropping it would lose the value.
      std::string text;
      for (const Xml::Node *child = xml->GetFirstChild(); child; child = child->GetNextSibling()) {
         if (const auto *part = dynamic_cast<const Xml::TextNode *>(child)) {
            text += part->GetText();
         }
      }
      LoadText(text, parent);
      break;
   }
   default:
      break;
   }
}

void XmlConfigImpl::LoadText(const std::string &text, Node *parent) {
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && IsXmlBlank(text[begin])) {
      ++begin;
   }
   while (end > begin && IsXmlBlank(text[end - 1])) {
      --end;
   }
   // Tested before the children check, so the line breaks and indentation between child elements
   // are not taken for a value.
   if (begin == end) {
      return;
   }
   if (!parent->children.empty()) {
      throw FileFormatException("Node has both value and children");
   }
   // Quotes protect outer blanks: " a " in quotes keeps both spaces, and "" gives an empty value.
   // Without the length test a lone quote would push begin past end.
   if (end - begin >= 2 && text[begin] == '"' && text[end - 1] == '"') {
      ++begin;
      --end;
   }
   parent->value = text.substr(begin, end - begin);
}

// Returns true or throws; it does not report failure by returning false.
bool XmlConfigImpl::Save() {
   if (!_backend) {
      throw NotSupportedException();
   }
   Ref<Writer> writer;
   _backend->OpenWriter(writer);
   try {
      Ref<Xml::Document> document;
      Xml::CreateDocument(document);
      Ref<Xml::ElementNode> root = BuildElement(*GetMainRoot(), _rootElementName);
      document->SetRootElement(root.GetPtr());
      if (_indented) {
         document->WriteIndented(*writer);
      } else {
         document->Write(*writer);
      }
      // Reached only when the whole document was written; a bad node name or failed write goes to
      // Close without a commit.
      _backend->Commit();
   } catch (...) {
      _backend->Close();
      throw;
   }
   _backend->Close();
   return true;
}

void CreateXmlFileConfig(const std::string &path, int32_t bufferSize, uint32_t flags, Ref<Config> &out) {
   Ref<FileConfigBackend> backend = MakeRef<FileConfigBackend>(path, bufferSize, flags);
   Ref<XmlConfigImpl> config = MakeRef<XmlConfigImpl>(backend.GetPtr());
   // Only this flag turns indentation off here; otherwise the config keeps its default layout.
   if (flags & FileConfigBackend::kCompact) {
      config->SetIndented(false);
   }
   out = config;
}

void CreateXmlConfig(std::string *text, Ref<Config> &out) {
   Ref<StringConfigBackend> backend = MakeRef<StringConfigBackend>(text);
   out = MakeRef<XmlConfigImpl>(backend.GetPtr());
}

}  // namespace Service
}  // namespace Brask
