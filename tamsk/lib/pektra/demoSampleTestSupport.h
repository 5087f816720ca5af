#pragma once

// Sample values and the SOAP text of values, shared by the reading and writing tests.

#include <cstdint>
#include <string>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Pektra {
namespace Testing {

// A widget with a value in every field, of every kind: references with and without a server
// GUID, a wrapped fault, a linkable array, link fields and a field only version 2 has.
Brask::Ref<Demo::Widget> FullWidget();

// The SOAP value writer's text of value for version with the writer's options (root "obj").
std::string WriteSoap(const Any *value, uint32_t options, const Version *version,
                      const char *guid = nullptr);

// The declaration of the instance-namespace prefix, for hand-written documents.
extern const char kXsiDeclaration[];

// The text parsed into a tree as received text is parsed: restricted, from the shared pool.
Brask::Ref<Brask::Xml::Document> ParseTree(const std::string &text);

}  // namespace Testing
}  // namespace Pektra
