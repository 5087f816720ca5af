// Data-object, enumeration and array types.

#include <cctype>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

// --- Data-object types ------------------------------------------------------------------------

DataObjectTypeImpl::DataObjectTypeImpl(const DataTypeRecord &record)
    : TypeImpl<DataObjectType>(*record.type), _record(record) {
   // Numbers the fields by their position in the record, including a leading one, so the indices
   // fit the record's accessors. The list ends at a null name. The leading field is left out of
   // _ownCount.
   uint32_t index = 0;
   const FieldRecord *f = record.fields;
   if (record.leadingProperty && f && f->name) {
      _properties.push_back(CreateDataProperty(record, *f, index++));
      ++f;
   }
   for (; f && f->name; ++f) {
      _properties.push_back(CreateDataProperty(record, *f, index++));
      ++_ownCount;
   }
}

// After linking, the list holds the leading property, the inherited ones and the own ones. The
// inherited descriptors belong to the parent and must not be deleted here. With 1 leading, 3
// inherited and 2 own properties, 6 - 2 - 1 gives 3 inherited, so entries 0, 4 and 5 are deleted.
// Before linking the inherited count is 0 and all entries go.
DataObjectTypeImpl::~DataObjectTypeImpl() {
   // Only the descriptors this type made: the leading and the own ones.
   size_t inherited = _properties.size() - _ownCount - (_record.leadingProperty ? 1 : 0);
   for (size_t i = 0; i < _properties.size(); ++i) {
      bool isLeading = _record.leadingProperty && i == 0;
      if (isLeading || i >= (_record.leadingProperty ? 1 : 0) + inherited) {
         delete _properties[i];
      }
   }
}

// Searches from the back, where the own properties stand, so a redeclared property hides the
// inherited one of the same name. Returns null for an unknown name.
const DataProperty *DataObjectTypeImpl::FindProperty(const std::string &name) const {
   for (auto it = _properties.rbegin(); it != _properties.rend(); ++it) {
      if ((*it)->GetName() == name) {
         return *it;
      }
   }
   return nullptr;
}

void DataObjectTypeImpl::GetProperties(std::vector<const DataProperty *> &out) const {
   out.insert(out.end(), _properties.begin(), _properties.end());
}

void DataObjectTypeImpl::GetOwnProperties(std::vector<const DataProperty *> &out) const {
   // Own properties are the last _ownCount entries, before and after linking.
   out.insert(out.end(), _properties.end() - _ownCount, _properties.end());
}

// A type whose record has no factory cannot be instantiated and throws with its own name; out then
// keeps its old value.
void DataObjectTypeImpl::CreateInstance(Brask::Ref<DataObject> &out) const {
   if (!_record.newInstance) {
      throw Brask::TypeMismatchException(GetQualifiedName());
   }
   out = static_cast<DataObject *>(_record.newInstance());
}

void DataObjectTypeImpl::CreateArrayInstance(Brask::Ref<Any> &out) const {
   if (!_record.newArray) {
      throw Brask::TypeMismatchException(GetQualifiedName());
   }
   out = _record.newArray();
}

// Compares addresses along the base chain, so it relies on one type object per type. A type counts
// as its own ancestor here, and a null type gives false.
bool IsTypeOrAncestor(const Type *type, const Type *other) {
   for (const Type *t = type; t; t = t->GetBaseType()) {
      if (t == other) {
         return true;
      }
   }
   return false;
}

bool DataObjectTypeImpl::IsA(const Type *other) const { return IsTypeOrAncestor(this, other); }

// Takes over the parent's properties, once: a second call returns early, since repeating the
// insertion would list the inherited properties twice.
void DataObjectTypeImpl::Link() {
   if (_linked) {
      return;
   }
   if (!_record.parent) {
      _linked = true;
      return;
   }
   auto *parent = NarrowType<DataObjectTypeImpl>(ResolveTypeName(_record.parent->name));
   // The parent goes first. Its list is complete only after it has taken in its own ancestors, and
   // it is copied below.
   const_cast<DataObjectTypeImpl *>(parent)->Link();
   _parent = parent;
   const auto &inherited = parent->GetPropertyList();
   // Inserting after the leading property keeps that one at position 0 and leaves the own
   // properties at the end, as the destructor, FindProperty and GetOwnProperties expect.
   _properties.insert(_properties.begin() + (_record.leadingProperty ? 1 : 0), inherited.begin(), inherited.end());
   _linked = true;
}

// Before the types are linked, the parent may not be known yet, so linking is left for later.
// Afterwards a new type is linked at once. If its parent cannot be resolved, the type is deleted
// before the exception goes on, and the caller owns nothing.
DataObjectType *CreateDataObjectType(const DataTypeRecord *record) {
   auto *type = new DataObjectTypeImpl(*record);
   if (TypesLinked()) {
      try {
         type->Link();
      } catch (...) {
         delete type;
         throw;
      }
   }
   return type;
}

// --- Enumeration types ----------------------------------------------------------------------

EnumTypeImpl::EnumTypeImpl(const EnumRecord &record, EnumUnboxFn unbox, EnumBoxFn box, EnumToNamesFn toNames,
                           EnumFromNamesFn fromNames, EnumNewArrayFn newArray)
    : TypeImpl<EnumType>(*record.type),
      _unbox(unbox),
      _box(box),
      _toNames(toNames),
      _fromNames(fromNames),
      _newArray(newArray) {
   _byName.max_load_factor(1.0f);
   // A null entry ends the names, and the position in the list is the ordinal. For a, b, a the
   // ordinals 0 and 2 both give "a", while "a" maps back to 2.
   for (int32_t i = 0; record.valueNames[i]; ++i) {
      // A name repeated later maps to its last ordinal.
      _byName[record.valueNames[i]] = i;
      _names.emplace_back(record.valueNames[i]);
   }
}

// Matching is exact; an unknown name throws with that name as the message.
int32_t EnumTypeImpl::GetOrdinal(const std::string &name) const {
   auto it = _byName.find(name);
   if (it == _byName.end()) {
      throw Brask::InvalidArgumentException(name);
   }
   return it->second;
}

const std::string &EnumTypeImpl::GetValueName(int32_t ordinal) const {
   // The sign is tested first, because a negative ordinal cast to size_t would turn into a huge
   // number.
   if (ordinal < 0 || static_cast<size_t>(ordinal) >= _names.size()) {
      throw Brask::InvalidArgumentException(Brask::FormatToString("%1", ordinal));
   }
   return _names[ordinal];
}

const std::string &EnumTypeImpl::GetValueNameOf(const Any *value) const { return GetValueName(_unbox(value)); }

void EnumTypeImpl::CreateValue(const std::string &name, Brask::Ref<Any> &out) const { out = _box(GetOrdinal(name)); }

void EnumTypeImpl::CreateValue(int32_t ordinal, Brask::Ref<Any> &out) const {
   // Called for its range check alone: an invalid ordinal throws here before anything is boxed.
   GetValueName(ordinal);
   out = _box(ordinal);
}

void EnumTypeImpl::ToNameArray(const Any *values, Brask::Ref<Any> &out) const { _toNames(values, this, out); }

void EnumTypeImpl::FromNameArray(const Any *names, Brask::Ref<Any> &out) const { out = _fromNames(names, this); }

void EnumTypeImpl::CreateArrayInstance(Brask::Ref<Any> &out) const { out = _newArray(); }

EnumType *CreateEnumType(const EnumRecord *record, EnumUnboxFn unbox, EnumBoxFn box, EnumToNamesFn toNames,
                         EnumFromNamesFn fromNames, EnumNewArrayFn newArray) {
   return new EnumTypeImpl(*record, unbox, box, toNames, fromNames, newArray);
}

// --- Array types ----------------------------------------------------------------------------

static std::string ArrayWsdlName(const std::string &item) {
   std::string name = "ArrayOf" + item;
   // "ArrayOf" has seven characters, so index 7 is the first letter of the item name: "string"
   // gives "ArrayOfString". An empty item has no such letter. The cast to unsigned char is needed
   // because toupper is undefined for negative char values.
   if (!item.empty()) {
      name[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[7])));
   }
   return name;
}

// The name, the wire name and the version are all derived from the item type, so an array is
// available in the same version as its item.
ArrayTypeImpl::ArrayTypeImpl(const Type *item)
    : TypeImpl<ArrayType>(item->GetQualifiedName() + "[]", ArrayWsdlName(item->GetWsdlName()), kKindArray,
                          item->GetVersion()),
      _item(item) {}

ArrayType *MakeArrayType(const Type *item) { return new ArrayTypeImpl(item); }

namespace {
template <class T>
Any *NewArrayOf() {
   return new Array<T>();
}
}  // namespace

// Picks the C++ array class from the item's kind. Enumerations and data objects have classes of
// their own, so their types supply the array. An item that is itself an array reaches the default
// and throws: int[][] can be described but not created.
void ArrayTypeImpl::CreateInstance(Brask::Ref<Any> &out) const {
   switch (_item->GetKind()) {
   case kKindAny:
      out = new DataArray<Any>();
      return;
   case kKindBool:
      out = NewArrayOf<bool>();
      return;
   case kKindByte:
      out = NewArrayOf<int8_t>();
      return;
   case kKindShort:
      out = NewArrayOf<int16_t>();
      return;
   case kKindInt:
      out = NewArrayOf<int32_t>();
      return;
   case kKindLong:
      out = NewArrayOf<int64_t>();
      return;
   case kKindFloat:
      out = NewArrayOf<float>();
      return;
   case kKindDouble:
      out = NewArrayOf<double>();
      return;
   case kKindString:
      out = NewArrayOf<std::string>();
      return;
   case kKindDateTime:
      out = NewArrayOf<Brask::DateTime>();
      return;
   case kKindUri:
      out = NewArrayOf<Uri>();
      return;
   case kKindBinary:
      out = NewArrayOf<Binary>();
      return;
   case kKindTypeName:
      out = NewArrayOf<TypeName>();
      return;
   case kKindMethodName:
      out = NewArrayOf<MethodName>();
      return;
   case kKindPropertyPath:
      out = NewArrayOf<PropertyPath>();
      return;
   case kKindEnum:
      NarrowType<EnumType>(_item)->CreateArrayInstance(out);
      return;
   case kKindDataObject:
   case kKindFault:
      NarrowType<DataObjectType>(_item)->CreateArrayInstance(out);
      return;
   case kKindManagedObject:
      out = new DataArray<MoRef>();
      return;
   default:
      throw Brask::NotSupportedException("Not Supported");
   }
}

}  // namespace Pektra
