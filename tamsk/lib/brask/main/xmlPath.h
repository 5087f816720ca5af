#pragma once

// Texts of elements found by a "/"-separated path of element names, starting at a node: the first
// step names the node itself (or is "*"), each further step a child element by local name.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Brask {
namespace Xml {

// The text of the first matching element in document order; false when none matches.
bool GetTextAtPath(const Node *node, const std::string &path, std::string &out);
// The texts of every matching element in document order; false when none matches.
bool GetTextsAtPath(const Node *node, const std::string &path, std::vector<std::string> &out);

}  // namespace Xml
}  // namespace Brask
