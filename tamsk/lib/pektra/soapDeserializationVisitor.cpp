/*
 * Reads typed values from a SOAP element tree for a caller that walks the fields of a type and
 * asks for each value in turn. The position is a stack of cursors, each holding an open element
 * and its next unread child; an empty stack means the top level, where _root is the next element.
 * Begin calls open an element and settle its type, the Deserialize calls take one element each,
 * and every Begin that opens something needs its matching End. Fields have to be asked for in
 * document order, because only the next sibling is looked at.
 */
#include "tamsk/lib/pektra/soapDeserializationVisitor.h"

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/elementReaders.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

using Brask::Xml::ElementNode;

[[noreturn]] void ThrowInvalidRequest(const char *message) {
   Brask::Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
   fault->msg = message;
   fault->ThrowFault();
}

// Drops a namespace prefix: ns:Key gives Key, and a text without a colon is returned whole.
std::string AfterLastColon(const std::string &text) {
   size_t colon = text.rfind(':');
   return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Finds the version from the root's attributes: urn:tamsk25 is looked up as tamsk25, together with
// versionId if that is present and by URI alone if not. Failures are InvalidArgumentExceptions,
// not InvalidRequest faults.
const Version *VersionOf(const ElementNode *root) {
   std::string xmlns;
   std::string versionId;
   if (!root || !root->GetAttribute("xmlns", xmlns)) {
      throw Brask::InvalidArgumentException("Expected version attribute; not found");
   }
   const Version *version = nullptr;
   if (xmlns.compare(0, 4, "urn:") == 0) {
      std::string ns = xmlns.substr(4);
      if (root->GetAttribute("versionId", versionId)) {
         version = FindVersion(ns, versionId);
      } else {
         version = FindVersionByUri(ns);
      }
   }
   if (!version) {
      throw Brask::InvalidArgumentException(xmlns + "/" + versionId);
   }
   return version;
}

// Elements of an array in an any-typed place are taken whatever their names; everything else
// must carry the field's name.
bool Named(DeserializationVisitor::Context context) {
   // False without a context or a field, since there is then no name to compare. For an any-typed
   // field, index -1 means the field itself, which must match by name, while an item at index 0 or
   // later may have any name.
   return context && context->field && (context->field->GetType()->GetKind() != kKindAny || context->index == -1);
}

}  // namespace

SoapDeserializationVisitorImpl::SoapDeserializationVisitorImpl(const Version *version, ElementNode *root,
                                                               const Type *type, bool topLevelFaultsWrapped)
    : _version(version),
      _rootType(type ? type : GetAnyType()),
      _root(root),
      _topLevelFaultsWrapped(topLevelFaultsWrapped) {
   // Without a version the root must be present and carry an xmlns attribute, or the constructor
   // throws.
   if (!_version) {
      _version = VersionOf(root);
   }
}

// Prepares the visitor for another tree; the version and the treatment of top-level faults stay as
// they were.
void SoapDeserializationVisitorImpl::Reset(ElementNode *element, const Type *type) {
   _root = element;
   _rootType = type ? type : GetAnyType();
   // A read ended by an exception can leave entries behind. They have to go, because a stack that
   // is not empty would make the next read continue in the old tree.
   _stack.clear();
   _faults.clear();
}

const Type *SoapDeserializationVisitorImpl::Begin(const Version *&version) {
   version = _version;
   return _rootType;
}

// Looks at the next element without using it up, so that a later call can still take it.
ElementNode *SoapDeserializationVisitorImpl::Peek() const {
   return _stack.empty() ? _root.GetPtr() : _stack.back().next;
}

ElementNode *SoapDeserializationVisitorImpl::Take(Context context) {
   if (_stack.empty()) {
      // At the top level names are not compared, and _root moves on to the next sibling, so
      // successive reads walk along a row of elements.
      ElementNode *taken = _root.GetPtr();
      if (taken) {
         _root = Brask::Xml::GetNextSiblingElement(taken);
      }
      return taken;
   }
   Cursor &top = _stack.back();
   ElementNode *e = top.next;
   // A different name means that the field is absent, and the cursor stays where it is. With
   // children a and c, asking for a, b and c finds a, gets null for b and then still finds c.
   if (!e || (Named(context) && e->GetName() != context->field->GetName())) {
      return nullptr;
   }
   top.next = Brask::Xml::GetNextSiblingElement(e);
   return e;
}

// A null element is allowed: its cursor has no children, so reads inside it find nothing, and the
// matching End still has an entry to remove.
void SoapDeserializationVisitorImpl::Push(ElementNode *element) {
   _stack.push_back({element, element ? Brask::Xml::GetFirstChildElement(element) : nullptr});
}

const Type *SoapDeserializationVisitorImpl::ResolveType(ElementNode *e, Context context) const {
   if (!e) {
      return nullptr;
   }
   const Type *type = nullptr;
   if (context && context->field) {
      const Type *declared = context->field->GetType();
      bool named = Named(context);
      // BeginAny passes an element that has not been taken, so its name is checked here; a
      // mismatch counts as an absent field.
      if (named && e->GetName() != context->field->GetName()) {
         return nullptr;
      }
      if (named) {
         // Each element of a typed array is one item, so it has the item type and not the array
         // type.
         type = declared->GetKind() == kKindArray ? static_cast<const ArrayType *>(declared)->GetItemType() : declared;
      } else {
         // The writer names the elements of an any-typed array by their types' wire names.
         type = _version->FindType(e->GetName());
      }
   } else {
      type = _rootType;
   }
   std::string xsiType;
   // An explicit xsi:type replaces the type found so far, which is how a derived object is read in
   // a field declared with its base type.
   if (e->GetAttribute("xsi:type", xsiType)) {
      std::string wireName = AfterLastColon(xsiType);
      type = wireName == "LocalizedMethodFault" ? GetMethodFaultType() : _version->FindType(wireName);
   }
   // A null type is how callers learn that the element is absent, so an element that is present
   // but has no known type must end in a fault.
   if (!type) {
      ThrowInvalidRequest("type");
   }
   return type;
}

const Type *SoapDeserializationVisitorImpl::BeginDataObject(Context context) {
   // Taking comes before pushing: Take moves the parent's cursor past this element, and Push then
   // makes its children the current ones. The push also happens for an absent element, to keep
   // EndDataObject balanced.
   ElementNode *e = Take(context);
   Push(e);
   const Type *type = ResolveType(e, context);
   // The type can still be an array here, for instance when it came from the root type; the
   // element then stands for one item.
   if (type && type->GetKind() == kKindArray) {
      return static_cast<const ArrayType *>(type)->GetItemType();
   }
   return type;
}

void SoapDeserializationVisitorImpl::EndDataObject(Context) {
   if (!_stack.empty()) {
      // The parent's cursor already points behind this object, so children left unread are
      // skipped.
      _stack.pop_back();
   }
}

// Only peeks, so the value itself is still there for the call that reads it.
const Type *SoapDeserializationVisitorImpl::BeginAny(Context context) { return ResolveType(Peek(), context); }

// BeginArray and EndArray both decide by this whether a cursor is pushed or popped, so they must
// be given the same context.
bool SoapDeserializationVisitorImpl::AnyTypedArray(Context context) const {
   if (context) {
      return context->field && context->field->GetType()->GetKind() == kKindAny;
   }
   return _rootType->GetKind() == kKindAny;
}

// Returns the number of items. A typed array is a run of equally named siblings in the parent,
// which are counted but not taken; an any-typed array is one enclosing element, which is opened so
// that its children can be read as items.
int32_t SoapDeserializationVisitorImpl::BeginArray(Context context) {
   // An array directly inside an array has no element of its own to be found by.
   if ((context && (!context->field || context->index >= 0)) || (!context && !_stack.empty())) {
      ThrowInvalidRequest("");
   }
   ElementNode *e = Peek();
   // The next element belongs to another field, so this array is absent and has no items.
   if (e && context && e->GetName() != context->field->GetName()) {
      e = nullptr;
   }
   if (!AnyTypedArray(context)) {
      int32_t count = 0;
      // Counts only neighbours: d, d, x, d gives 2.
      for (ElementNode *s = e; s && s->GetName() == e->GetName(); s = Brask::Xml::GetNextSiblingElement(s)) {
         ++count;
      }
      return count;
   }
   // Must happen before the push, after which the back of the stack is the array's own cursor and
   // no longer the parent's.
   if (e && !_stack.empty()) {
      _stack.back().next = Brask::Xml::GetNextSiblingElement(e);
   }
   // Also done when the array is absent, since EndArray pops for an any-typed array in either
   // case.
   Push(e);
   ElementNode *first = _stack.back().next;
   int32_t count = 0;
   for (ElementNode *s = first; s && s->GetName() == first->GetName(); s = Brask::Xml::GetNextSiblingElement(s)) {
      ++count;
   }
   return count;
}

int32_t SoapDeserializationVisitorImpl::EndArray(Context context) {
   // A typed array pushed nothing, so popping for it would close the parent instead.
   if (AnyTypedArray(context) && !_stack.empty()) {
      _stack.pop_back();
   }
   return 0;
}

// Pushes one mark for each call, telling EndFault whether there is a cursor to pop.
const Type *SoapDeserializationVisitorImpl::BeginFault(Context context, std::string &message) {
   // Here the element is the fault itself and is read like a data object. In other places a
   // wrapper holds the fault next to its localizedMessage.
   if (!_topLevelFaultsWrapped && _stack.empty()) {
      _faults.push_back(FaultMark::kPushed);
      return BeginDataObject(context);
   }
   ElementNode *wrapper = Take(context);
   if (!wrapper) {
      // For an absent fault an empty cursor is pushed, so EndFault can treat it like one that is
      // present.
      _faults.push_back(FaultMark::kPushed);
      Push(nullptr);
      return nullptr;
   }
   ElementNode *fault = wrapper->FindChildElement("fault");
   if (!fault) {
      // No cursor is pushed here; the error is raised by EndFault.
      _faults.push_back(FaultMark::kInvalid);
      return nullptr;
   }
   _faults.push_back(FaultMark::kPushed);
   // Makes the fault's children current. The cursor stays pushed on the null returns below as
   // well, so EndFault is still needed after them.
   Push(fault);
   ElementNode *localized = wrapper->FindChildElement("localizedMessage");
   if (!localized) {
      return nullptr;
   }
   message = GetElementText(*localized);
   std::string xsiType;
   if (!fault->GetAttribute("xsi:type", xsiType)) {
      return nullptr;
   }
   return _version->FindType(AfterLastColon(xsiType));
}

void SoapDeserializationVisitorImpl::EndFault(Context) {
   FaultMark mark = FaultMark::kPushed;
   if (!_faults.empty()) {
      mark = _faults.back();
      // Removed before the check below can throw, so the mark does not outlast its fault.
      _faults.pop_back();
   }
   if (mark == FaultMark::kInvalid) {
      ThrowInvalidRequest("Message contained invalid fault field");
   }
   if (!_stack.empty()) {
      _stack.pop_back();
   }
}

// Common path of the simple values: false means that the element is absent, and out then keeps its
// old value.
template <class T, class Read>
bool SoapDeserializationVisitorImpl::ReadText(Context context, T &out, Read read) {
   ElementNode *e = Take(context);
   if (!e) {
      return false;
   }
   out = read(*e);
   return true;
}

bool SoapDeserializationVisitorImpl::DeserializeBool(Context c, bool &out) { return ReadText(c, out, GetElementBool); }
bool SoapDeserializationVisitorImpl::DeserializeByte(Context c, int8_t &out) {
   return ReadText(c, out, GetElementInt8);
}
bool SoapDeserializationVisitorImpl::DeserializeShort(Context c, int16_t &out) {
   return ReadText(c, out, GetElementInt16);
}
bool SoapDeserializationVisitorImpl::DeserializeInt(Context c, int32_t &out) {
   return ReadText(c, out, GetElementInt32);
}
bool SoapDeserializationVisitorImpl::DeserializeLong(Context c, int64_t &out) {
   return ReadText(c, out, GetElementInt64);
}
bool SoapDeserializationVisitorImpl::DeserializeFloat(Context c, float &out) {
   return ReadText(c, out, GetElementFloat);
}
bool SoapDeserializationVisitorImpl::DeserializeDouble(Context c, double &out) {
   return ReadText(c, out, GetElementDouble);
}
bool SoapDeserializationVisitorImpl::DeserializeString(Context c, std::string &out) {
   return ReadText(c, out, GetElementText);
}
bool SoapDeserializationVisitorImpl::DeserializeDateTime(Context c, Brask::DateTime &out) {
   return ReadText(c, out, GetElementDateTime);
}
bool SoapDeserializationVisitorImpl::DeserializeUri(Context c, std::string &out) {
   return ReadText(c, out, GetElementUri);
}
bool SoapDeserializationVisitorImpl::DeserializeBinary(Context c, Binary &out) {
   return ReadText(c, out, GetElementBinary);
}
bool SoapDeserializationVisitorImpl::DeserializeLink(Context c, std::string &out) {
   return ReadText(c, out, GetElementText);
}
bool SoapDeserializationVisitorImpl::DeserializeEnum(Context c, std::string &out) {
   return ReadText(c, out, GetElementText);
}
bool SoapDeserializationVisitorImpl::DeserializePropertyPath(Context c, std::string &out) {
   return ReadText(c, out, GetElementPropertyPath);
}

bool SoapDeserializationVisitorImpl::DeserializeTypeName(Context c, std::string &out) {
   if (!ReadText(c, out, GetElementText)) {
      return false;
   }
   try {
      // Replaces a wire name by the qualified name. A name unknown to this version is kept as it
      // was sent and the result is still true, because the element was read.
      if (const Type *type = _version->FindType(out)) {
         out = type->GetQualifiedName();
      }
   } catch (const Brask::NotFoundException &) {
   }
   return true;
}

bool SoapDeserializationVisitorImpl::DeserializeMethodName(Context c, std::string &out) {
   if (!ReadText(c, out, GetElementText)) {
      return false;
   }
   // Works as for type names, but a wider range of lookup errors is ignored, leaving the text as
   // sent.
   try {
      if (const ManagedMethod *method = _version->FindMethod(out)) {
         out = method->GetQualifiedName();
      }
   } catch (const Brask::Exception &) {
   }
   return true;
}

bool SoapDeserializationVisitorImpl::DeserializeMoRef(Context c, Brask::Ref<MoRef> &out,
                                                      const MoRefDefaults *defaults) {
   ElementNode *e = Take(c);
   if (!e) {
      return false;
   }
   std::string typeName;
   if (!e->GetAttribute("type", typeName)) {
      ThrowInvalidRequest("type");
   }
   std::string serverGuid;
   // An empty serverGuid counts like a missing one; both take the default if one is set.
   if ((!e->GetAttribute("serverGuid", serverGuid) || serverGuid.empty()) && defaults && defaults->isSet) {
      serverGuid = defaults->guid;
   }
   Brask::Ref<MoRef> ref;
   try {
      const Type *type = _version->FindType(typeName);
      MoRef::GetWithServerGuid(ref, NarrowValue<const ManagedObjectType>(type), GetElementText(*e), serverGuid);
   } catch (const Brask::NotFoundException &) {
      // An unknown type name ends in the same fault as a missing type attribute.
      ThrowInvalidRequest("type");
   }
   out = ref;
   return true;
}

// A null type reads the root as any type, and a null version is taken from the root's attributes.
void CreateSoapDeserializationVisitor(const Version *version, ElementNode *root,
                                      Brask::Ref<SoapDeserializationVisitor> &out, const Type *type,
                                      bool topLevelFaultsWrapped) {
   out = new SoapDeserializationVisitorImpl(version, root, type, topLevelFaultsWrapped);
}

}  // namespace Pektra
