// Equality and difference of values.

#include <algorithm>
#include <unordered_map>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

namespace {

// Bits of the flags argument. kArrayFlag marks a value declared as an array, for which null counts
// as empty. kOptionalFlag matters only to a partial AreEqual. kLinkFlag makes DiffValue compare
// string collections as sets.
constexpr uint32_t kArrayFlag = 0x1;
constexpr uint32_t kOptionalFlag = 0x2;
constexpr uint32_t kLinkFlag = 0x20;

// Throws instead of returning null, so callers can use the result at once. Pass a non-null v,
// because the error path dereferences it.
const Collection *AsCollection(const Any *v) {
   auto *c = dynamic_cast<const Collection *>(v);
   if (!c) {
      Brask::ThrowTypeMismatchException(typeid(Collection), typeid(*v));
   }
   return c;
}

// The lookup tables in DiffDataArrays use the text alone; kind only decides how the key is written
// in a path.
struct ElementKey {
   std::string text;
   uint32_t kind;  // 4 integer, 8 string, 18 reference
};

std::string ElementPath(const std::string &path, const ElementKey &key) {
   // Integer keys stay bare and others are quoted: under "p", -5 gives p[-5] and x gives p["x"].
   return path + "[" + (key.kind == kKindInt ? key.text : QuotePathKey(key.text)) + "]";
}

// The key of one element, or false when it has none.
bool GetElementKey(const Any *element, uint32_t itemKind, const DataProperty *keyProperty, ElementKey &out) {
   // One false result makes DiffDataArrays give up matching by key for the whole array, so false
   // means "no usable key", not an error.
   if (!element) {
      return false;
   }
   if (itemKind == kKindManagedObject) {
      auto *ref = dynamic_cast<const MoRef *>(element);
      if (!ref) {
         return false;
      }
      out = {ref->GetId(), kKindManagedObject};
      return true;
   }
   // From here on keyProperty is dereferenced, so the caller must have found a "key" property for
   // data object items.
   auto *object = dynamic_cast<const DataObject *>(element);
   if (!object) {
      return false;
   }
   if (keyProperty->IsOptional() && !keyProperty->IsSet(object)) {
      return false;
   }
   switch (keyProperty->GetDeclaredType()->GetKind()) {
   case kKindString:
      out = {keyProperty->GetString(object), kKindString};
      return true;
   case kKindManagedObject: {
      Brask::Ref<Any> value;
      keyProperty->GetAny(object, value);
      auto *ref = dynamic_cast<const MoRef *>(value.GetPtr());
      if (!ref) {
         return false;
      }
      out = {ref->GetId(), kKindManagedObject};
      return true;
   }
   default:
      // Any key that is neither a string nor a reference is read as an integer and kept as decimal
      // text.
      out = {Brask::FormatToString("%1", keyProperty->GetInt(object)), kKindInt};
      return true;
   }
}

}  // namespace

bool AreEqual(const Any *a, const Any *b, uint32_t flags, bool partial) {
   // An object equals itself without its fields being read, so even a NaN inside it makes no
   // difference here.
   if (a == b) {
      return true;
   }
   // One-sided on purpose of partial: only an unset b matches anything. It has to come before the
   // general null check, which would answer false.
   if (partial && !b && (flags & kOptionalFlag)) {
      return true;
   }
   if (!a || !b) {
      if (!(flags & kArrayFlag)) {
         return false;
      }
      // A null array equals an empty one. A non-null side that is no collection raises a type
      // mismatch.
      return AsCollection(a ? a : b)->GetLength() == 0;
   }
   // Types must be identical; a subclass instance never equals an instance of its base. This also
   // lets the cast of b below rely on the cast of a.
   if (a->GetType() != b->GetType()) {
      return false;
   }
   if (!(flags & kArrayFlag) && a->GetType()->GetKind() != kKindArray) {
      return a->_IsEqual(b, partial);
   }
   if (auto *da = dynamic_cast<const DataArrayBase *>(a)) {
      return AreArraysEqual(da, dynamic_cast<const DataArrayBase *>(b), flags, partial);
   }
   return a->_IsEqual(b, partial);
}

bool AreEqual2(const Any *a, const Any *b) { return AreEqual(a, b, 0, false); }

bool AreArraysEqual(const DataArrayBase *a, const DataArrayBase *b, uint32_t flags, bool partial) {
   if (!a) {
      return !b || b->GetLength() == 0;
   }
   if (!b) {
      return a->GetLength() == 0;
   }
   if (a->GetLength() != b->GetLength()) {
      return false;
   }
   for (uint32_t i = 0; i < a->GetLength(); ++i) {
      // Compares by position. The array bit is dropped because it describes the array, not its
      // elements; otherwise a null element would be taken for an empty array.
      if (!AreEqual(a->GetAt(i), b->GetAt(i), flags & ~kArrayFlag, partial)) {
         return false;
      }
   }
   return true;
}

bool DataArrayBase::_IsEqual(const Any *other, bool partial) const {
   return AreArraysEqual(this, dynamic_cast<const DataArrayBase *>(other), 0, partial);
}

void DataArrayBase::_DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const {
   DiffDataArrays(this, dynamic_cast<const DataArrayBase *>(other), path, 0, collector);
}

void DiffField(const Any *a, const Any *b, const std::string &prefix, const char *field, uint32_t flags,
               ChangeCollector &collector) {
   if (a == b) {
      return;
   }
   // The field name brings its own separator: "w" and ".parts" give "w.parts". The path is built
   // only once the pointers differ.
   DiffValue(a, b, prefix + field, flags, collector);
}

// Picks the finest report the values allow: data objects field by field, data arrays by element
// key, link collections as sets, other arrays as a whole. At least one side must be non-null.
// Callers drop identical pointers first, since two nulls without the array bit would be reported
// as changed.
void DiffValue(const Any *a, const Any *b, const std::string &path, uint32_t flags, ChangeCollector &collector) {
   if (!a || !b) {
      if (!(flags & kArrayFlag)) {
         collector.AddChanged(path);
         return;
      }
      const Any *set = a ? a : b;
      if (auto *array = dynamic_cast<const DataArrayBase *>(set)) {
         // Each array stays on its own side and the missing one is passed as null, so elements
         // come out as added or removed correctly.
         DiffDataArrays(a ? array : nullptr, b ? array : nullptr, path, flags, collector);
      } else if (flags & kLinkFlag) {
         auto *c = AsCollection(set);
         DiffLinkArrays(a ? c : nullptr, b ? c : nullptr, path, collector);
      } else if (AsCollection(set)->GetLength() != 0) {
         collector.AddChanged(path);
      }
      return;
   }
   // Values of different types are not compared field by field; the whole path is reported.
   if (a->GetType() != b->GetType()) {
      collector.AddChanged(path);
      return;
   }
   if (!(flags & kArrayFlag) && a->GetType()->GetKind() != kKindArray) {
      a->_DiffProperties(b, path, collector);
      return;
   }
   auto *da = dynamic_cast<const DataArrayBase *>(a);
   if (da) {
      DiffDataArrays(da, dynamic_cast<const DataArrayBase *>(b), path, flags, collector);
   } else if (flags & kLinkFlag) {
      DiffLinkArrays(AsCollection(a), AsCollection(b), path, collector);
   } else if (!a->_IsEqual(b, false)) {
      collector.AddChanged(path);
   }
}

// Matches elements by key, so reordering alone reports nothing. Without usable keys the array is
// compared by position and reported as a whole. A null array counts as empty.
void DiffDataArrays(const DataArrayBase *a, const DataArrayBase *b, const std::string &path, uint32_t flags,
                    ChangeCollector &collector) {
   if (!a && !b) {
      return;
   }
   const Type *item = (a ? a : b)->GetItemType();
   uint32_t itemKind = item->GetKind();
   const DataProperty *keyProperty = nullptr;
   bool keyed = itemKind == kKindManagedObject;
   if (itemKind == kKindDataObject) {
      if (auto *data = dynamic_cast<const DataObjectType *>(item)) {
         keyProperty = data->FindProperty("key");
         keyed = keyProperty != nullptr;
      }
   }
   using Table = std::unordered_map<std::string, std::pair<ElementKey, const Any *>>;
   // The tables hold plain pointers to the elements, so both arrays must stay unchanged during the
   // call.
   Table ta, tb;
   auto fill = [&](const DataArrayBase *array, Table &table) {
      if (!array) {
         return true;
      }
      for (uint32_t i = 0; i < array->GetLength(); ++i) {
         ElementKey key;
         if (!GetElementKey(array->GetAt(i), itemKind, keyProperty, key)) {
            return false;
         }
         // Copied before the key is moved, because the right side of the assignment may be
         // evaluated before the index.
         std::string text = key.text;
         // A later element with the same key replaces the earlier one, so only the last of the
         // duplicates is compared.
         table[text] = {std::move(key), array->GetAt(i)};
      }
      return true;
   };
   if (keyed) {
      // Both arrays must be keyed throughout; a single element without a key in either one turns
      // keyed matching off.
      keyed = fill(a, ta) && fill(b, tb);
   }
   if (!keyed) {
      if (!AreArraysEqual(a, b, flags, false)) {
         collector.AddChanged(path);
      }
      return;
   }
   for (auto &entry : ta) {
      std::string elementPath = ElementPath(path, entry.second.first);
      auto match = tb.find(entry.first);
      if (match == tb.end()) {
         collector.AddRemoved(elementPath);
         continue;
      }
      if (entry.second.second != match->second.second) {
         DiffValue(entry.second.second, match->second.second, elementPath, flags & ~kArrayFlag, collector);
      }
      // Matched entries leave tb, so whatever remains after this loop exists only in b and is
      // reported as added. Paths come in hash table order, which callers can't rely on.
      tb.erase(match);
   }
   for (auto &entry : tb) {
      collector.AddAdded(ElementPath(path, entry.second.first));
   }
}

namespace {
std::vector<std::string> LinkKeys(const Collection *c) {
   std::vector<std::string> keys;
   if (!c) {
      return keys;
   }
   if (auto *strings = dynamic_cast<const Array<std::string> *>(c)) {
      keys = strings->GetValues();
   } else if (auto *data = dynamic_cast<const DataArrayBase *>(c)) {
      for (uint32_t i = 0; i < data->GetLength(); ++i) {
         keys.push_back(NarrowValue<const Primitive<std::string>>(data->GetAt(i))->GetValue());
      }
   } else {
      Brask::ThrowTypeMismatchException(typeid(Array<std::string>), typeid(*c));
   }
   // Sorting is what the merge in DiffLinkArrays depends on. Duplicates stay in and are skipped
   // there.
   std::sort(keys.begin(), keys.end());
   return keys;
}
}  // namespace

// Walks two sorted key lists in step. For {a, b, b} and {b, c}: "a" is smaller and removed, the
// "b" runs are skipped on both sides, and "c" is left over and added.
void DiffLinkArrays(const Collection *a, const Collection *b, const std::string &path, ChangeCollector &collector) {
   if (a == b || ((!a || a->GetLength() == 0) && (!b || b->GetLength() == 0))) {
      return;
   }
   std::vector<std::string> ka = LinkKeys(a), kb = LinkKeys(b);
   size_t i = 0, j = 0;
   auto skip = [](const std::vector<std::string> &keys, size_t &k) {
      // Refers to the element at the starting index, so it keeps its value while k advances.
      const std::string &current = keys[k];
      while (k < keys.size() && keys[k] == current) {
         ++k;
      }
   };
   while (i < ka.size() || j < kb.size()) {
      // The end checks come first, so neither list is read past its last key.
      if (j == kb.size() || (i < ka.size() && ka[i] < kb[j])) {
         collector.AddRemoved(path + "[" + QuotePathKey(ka[i]) + "]");
         skip(ka, i);
      } else if (i == ka.size() || kb[j] < ka[i]) {
         collector.AddAdded(path + "[" + QuotePathKey(kb[j]) + "]");
         skip(kb, j);
      } else {
         skip(ka, i);
         skip(kb, j);
      }
   }
}

void DiffAny(const DataField *property, const Any *first, const Any *second, std::deque<std::string> &added,
             std::deque<std::string> &removed, std::deque<std::string> &changed) {
   // Cleared before any check, so a type mismatch leaves the lists empty rather than holding old
   // results.
   added.clear();
   removed.clear();
   changed.clear();
   if (first == second) {
      return;
   }
   const std::string &base = property->GetName();
   const Type *declared = property->GetType();
   // Stricter than DiffValue: null against an empty array is a change here.
   if (!first || !second) {
      changed.push_back(base);
      return;
   }
   const Type *t1 = first->GetType();
   const Type *t2 = second->GetType();
   auto fail = [](const Type *t) { throw Brask::TypeMismatchException(t->GetQualifiedName()); };
   auto *declaredData = dynamic_cast<const DataObjectType *>(declared);
   // For references only the kind is checked, not the exact declared type.
   if (declared->GetKind() == kKindManagedObject) {
      if (t1->GetKind() != kKindManagedObject) {
         fail(t1);
      }
      if (t2->GetKind() != kKindManagedObject) {
         fail(t2);
      }
   } else if (!(t1 == declared && t2 == declared)) {
      if (!declaredData) {
         fail(t1);
      }
      // Otherwise a value may differ from the declared type only by being a data object derived
      // from it.
      for (const Type *t : {t1, t2}) {
         auto *d = dynamic_cast<const DataObjectType *>(t);
         if (!d || !d->IsA(declared)) {
            fail(t);
         }
      }
   }
   if (t1 != t2) {
      // Two valid but different data object types count as one change of the whole property.
      if (declaredData) {
         changed.push_back(base);
         return;
      }
      fail(t2);
   }
   // The optional bit is left out because it only matters to partial comparison, which differences
   // don't use.
   uint32_t flags = (property->IsArray() ? kArrayFlag : 0) | (property->IsLink() ? kLinkFlag : 0);
   ChangeCollector collector;
   DiffValue(first, second, base, flags, collector);
   added = std::move(collector.added);
   removed = std::move(collector.removed);
   changed = std::move(collector.changed);
}

}  // namespace Pektra
