#pragma once

// The configuration kind the process runs with: the main tree is an XML document held by a
// backend. Below the root element each tree node is an element named after it, its key the
// attribute "id", a leaf's value the element's trimmed text; a value with blanks at either end, or
// enclosed in double quotes, is written inside one added pair of double quotes, which loading
// removes again.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/configBackend.h"

namespace Brask {
namespace Xml {
class Node;
class ElementNode;
}  // namespace Xml

namespace Service {

class XmlConfigImpl : public ConfigBase {
public:
   explicit XmlConfigImpl(ConfigBackend *backend);

   // Empties the main tree, then fills it from the backend's document. A file that cannot be
   // opened leaves the main tree empty without error; a malformed document throws.
   void Load() override;
   // Writes the main tree (never the defaults) as a document named after the last root read.
   bool Save() override;
   bool IsScratch() const override { return false; }

   void SetIndented(bool indented) { _indented = indented; }
   const std::string &GetRootElementName() const { return _rootElementName; }

private:
   void LoadNode(const Xml::Node *xml, Node *parent);
   void LoadText(const std::string &text, Node *parent);

   std::string _rootElementName = "ConfigRoot";
   bool _indented = true;
};

// flags: FileConfigBackend::kCompact (no indentation or line breaks), kCompressed (gzip, ".gz").
// A negative buffer size gives the default. Nothing is read yet.
void CreateXmlFileConfig(const std::string &path, int32_t bufferSize, uint32_t flags, Ref<Config> &out);
// Over a caller's string, which must outlive the configuration; Save replaces its content.
void CreateXmlConfig(std::string *text, Ref<Config> &out);

}  // namespace Service
}  // namespace Brask
