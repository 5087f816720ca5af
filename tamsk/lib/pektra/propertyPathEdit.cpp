// Partial changes applied to the client property cache's whole values: the walk along the
// change's property path, and the edit at its last component.

#include <algorithm>
#include <vector>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/link.h"
#include "tamsk/lib/pektra/propertyCache.h"
#include "tamsk/lib/pektra/propertyPath.h"

namespace Pektra {

using Brask::Service::kLogError;
using Core::PropertyChangeOp;

namespace {

bool IsDataObjectKind(const Type *type) {
   return type != nullptr && (type->GetKind() == kKindDataObject || type->GetKind() == kKindFault);
}

// Element edits of a data-object array. Every new element is checked against the array's class
// before the array changes, so a refused value leaves it as it was.
void SetItems(DataArrayBase *array, const std::vector<Brask::Ref<Any>> &items) {
   // The items have to be a list separate from the array's own, since Clear runs first. The
   // references in that list keep the elements alive until they are appended again.
   array->Clear();
   for (const Brask::Ref<Any> &item : items) {
      array->AppendAny(item.GetPtr());
   }
}

void EraseItem(DataArrayBase *array, uint32_t index) {
   std::vector<Brask::Ref<Any>> items = array->GetItems();
   items.erase(items.begin() + index);
   SetItems(array, items);
}

void ReplaceItem(DataArrayBase *array, uint32_t index, Any *value) {
   // The append is a trial: if it throws, nothing below has run and the old elements are still in
   // place. Replacing index 1 of [a, b, c] with x goes through [a, b, c, x], and the copy is cut
   // back and patched to [a, x, c].
   array->AppendAny(value);
   std::vector<Brask::Ref<Any>> items = array->GetItems();
   items.pop_back();
   items[index] = value;
   SetItems(array, items);
}

DataArrayBase *AsDataArray(Any *value) {
   auto *array = dynamic_cast<DataArrayBase *>(value);
   // The value itself must not be null: the cast would give null for it as well, and
   // typeid(*value) would then throw std::bad_typeid in place of the mismatch.
   if (array == nullptr) {
      Brask::ThrowTypeMismatchException(typeid(DataArrayBase), typeid(*value));
   }
   return array;
}

template <class T>
Array<T> *AsValueArray(Any *value) {
   auto *array = dynamic_cast<Array<T> *>(value);
   if (array == nullptr) {
      Brask::ThrowTypeMismatchException(typeid(Array<T>), typeid(*value));
   }
   return array;
}

// The value a string or int element takes from the change; an absent value is of the wrong kind.
template <class T>
const T &Unbox(const Any *value) {
   if (value == nullptr) {
      Brask::ThrowTypeMismatchException(typeid(Primitive<T>), typeid(std::nullptr_t));
   }
   return NarrowValue<const Primitive<T>>(value)->GetValue();
}

// Data-object arrays take data objects and faults only; anything else is logged and refused.
bool IsElementValue(const Any *value) {
   if (value != nullptr && IsDataObjectKind(value->GetType())) {
      return true;
   }
   // An absent value has no type; it is reported as kind 0.
   LogPropertyCache(kLogError, "Object must be either a data object or a fault, but it is %1",
                    value != nullptr ? value->GetType()->GetKind() : 0u);
   return false;
}

MoRef *RefValue(Any *value) {
   MoRef *ref = NarrowValue<MoRef>(value);
   if (ref == nullptr) {
      Brask::ThrowTypeMismatchException(typeid(MoRef), typeid(std::nullptr_t));
   }
   return ref;
}

// The walk of one change. Each step either goes one component further or ends the walk with the
// result.
class PathEdit {
public:
   // The path is kept as a reference into the change and the value as a plain pointer, so the
   // change must outlive this object.
   PathEdit(Any *root, const Core::Change &change, bool &changed, std::string &detail)
       : _root(root),
         _change(change),
         _path(change.name.text),
         _val(change.val.GetPtr()),
         _changed(changed),
         _detail(detail) {}

   bool Run();

private:
   // kTrue also ends a walk that found nothing to alter, and _changed tells the two apart. Each
   // kFalse comes with _detail filled in; a path that does not fit the data is thrown as
   // InvalidProperty.
   enum Step { kNext, kTrue, kFalse };

   Step ArrayStep(size_t offset, bool last);
   Step DataObjectElementStep(DataArrayBase *array, const DataObjectType *element, size_t offset, bool quoted,
                              bool last);
   Step RefElementStep(DataArrayBase *array, const std::string &key, bool last);
   template <class T>
   Step ValueElementStep(Array<T> *array, const T &key, const char *notFound, bool last);
   Step DataObjectStep(size_t offset, bool last);
   Step Modify(DataArrayBase *array, uint32_t index);
   Step Changed() {
      _changed = true;
      return kTrue;
   }
   Step NotFound(const std::string &text) {
      _detail = text;
      return kFalse;
   }
   bool IsAdd() const { return _change.op == PropertyChangeOp::add; }
   void ResolveLink();
   bool BuildUnset();

   Any *_root;
   const Core::Change &_change;
   const std::string &_path;
   Any *_val;
   bool &_changed;
   std::string &_detail;

   // Holds its own reference, because a boxed array element has no other owner while the walk
   // stands on it.
   Brask::Ref<Any> _cur;
   // Taken from the declaration when the walk goes through a field, so it is known even while _cur
   // is null; BuildUnset creates the missing value from it.
   const Type *_curType = nullptr;
   // The field through which the current value was reached, and the object that holds it.
   const DataProperty *_via = nullptr;
   // Null at the root and after a step into an array element, where no field leads directly to
   // _cur and BuildUnset has nowhere to store a new value.
   DataObject *_holder = nullptr;
   // The outermost unset value that the walk built; it joins the root only once the change has
   // been applied, so a change that fails leaves the root as it was.
   DataObject *_builtHolder = nullptr;
   const DataProperty *_builtField = nullptr;
   Brask::Ref<Any> _built;
};

bool PathEdit::Run() {
   _detail.clear();
   _changed = false;
   _cur = _root;
   _curType = _root != nullptr ? _root->GetType() : nullptr;
   // The root is the value of the path's first component, so the walk starts at the second: for
   // "config.name" at offset 7. A path with a single component gives npos and is refused by the
   // first check in the loop.
   size_t offset = NextPathComponent(_path, 0);
   while (true) {
      if (offset == std::string::npos) {
         ThrowInvalidProperty(_path);
      }
      if (!_cur) {
         // Below an unset value there is nothing to clear; a value to set there builds it.
         if (_val == nullptr && _root != nullptr) {
            return true;
         }
         // A null root also ends up here. No field has been passed yet, so BuildUnset refuses it
         // and the path is reported as invalid.
         if (!BuildUnset()) {
            ThrowInvalidProperty(_path);
         }
      }
      size_t next = NextPathComponent(_path, offset);
      bool last = next == std::string::npos;
      Step step = _curType->GetKind() == kKindArray ? ArrayStep(offset, last) : DataObjectStep(offset, last);
      if (step == kNext) {
         offset = next;
         continue;
      }
      // Only a successful walk attaches what was built. The change flag is set even if the last
      // step altered nothing, since the root still gains a value: "length" below an unset array
      // leaves an empty array there.
      if (step == kTrue && _built) {
         _builtField->SetValue(_builtHolder, _built.GetPtr());
         _changed = true;
      }
      return step == kTrue;
   }
}

bool PathEdit::BuildUnset() {
   // A link is not built, because it holds the key of an object and not the object itself.
   if (_via == nullptr || _holder == nullptr || _via->IsLink() || _curType == nullptr) {
      return false;
   }
   Brask::Ref<Any> made;
   if (_curType->GetKind() == kKindArray) {
      static_cast<const ArrayType *>(_curType)->CreateInstance(made);
   } else if (IsDataObjectKind(_curType)) {
      Brask::Ref<DataObject> object;
      static_cast<const DataObjectType *>(_curType)->CreateInstance(object);
      made = object.GetPtr();
   }
   if (!made) {
      return false;
   }
   if (_built) {
      // Inside what was built already: nothing of the root changes yet.
      _via->SetValue(_holder, made.GetPtr());
   } else {
      // The outermost new value is held aside and deeper ones are stored straight into it. If a
      // and b are both unset in config.a.b.c, a is kept here, b is set in a, c is set in b, and
      // Run finally sets a in config.
      _built = made;
      _builtHolder = _holder;
      _builtField = _via;
   }
   _cur = made;
   return true;
}

PathEdit::Step PathEdit::ArrayStep(size_t offset, bool last) {
   // The step was chosen by the declared type, so the actual value still has to be checked before
   // it is treated as an array.
   if (_cur->GetType()->GetKind() != kKindArray) {
      const auto &actual = *_cur;
      Brask::ThrowTypeMismatchException(typeid(Collection), typeid(actual));
   }
   char before = _path[offset - 1];
   if (before == '.') {
      // A change to the length is accepted without effect, as the element edits already determine
      // it.
      if (GetPathComponent(_path, offset) == "length") {
         return kTrue;
      }
      ThrowInvalidProperty(_path);
   }
   if (before != '[') {
      return kNext;
   }
   const Type *element = static_cast<const ArrayType *>(_curType)->GetItemType();
   bool quoted = _path[offset] == '"';
   if (IsDataObjectKind(element)) {
      return DataObjectElementStep(AsDataArray(_cur.GetPtr()), static_cast<const DataObjectType *>(element), offset,
                                   quoted, last);
   }
   uint32_t kind = element->GetKind();
   // The form of the key must suit the element type: quoted for references and strings, bare for
   // ints. Any other pairing, such as [3] on a string array, falls through to the throw at the
   // end.
   if (quoted && kind == kKindManagedObject) {
      return RefElementStep(AsDataArray(_cur.GetPtr()), GetQuotedKey(_path, offset), last);
   }
   if (quoted && kind == kKindString) {
      return ValueElementStep<std::string>(AsValueArray<std::string>(_cur.GetPtr()), GetQuotedKey(_path, offset),
                                           "No string found for key %1", last);
   }
   if (!quoted && kind == kKindInt) {
      return ValueElementStep<int32_t>(AsValueArray<int32_t>(_cur.GetPtr()), GetIntegerKey(_path, offset),
                                       "No int found for %1", last);
   }
   ThrowInvalidProperty(_path);
}

PathEdit::Step PathEdit::DataObjectElementStep(DataArrayBase *array, const DataObjectType *element, size_t offset,
                                               bool quoted, bool last) {
   const DataProperty *keyField = element->FindProperty("key");
   uint32_t keyKind = keyField != nullptr ? keyField->GetType()->GetKind() : kKindAny;
   // An element class without a "key" property gets kKindAny, which fits neither form of key and
   // is refused here. The code below can therefore use keyField without a null check.
   if (quoted ? keyKind != kKindString && keyKind != kKindManagedObject : keyKind != kKindInt) {
      ThrowInvalidProperty(_path);
   }
   std::string textKey;
   int32_t intKey = 0;
   if (quoted) {
      textKey = GetQuotedKey(_path, offset);
   } else {
      intKey = GetIntegerKey(_path, offset);
   }
   const std::vector<Brask::Ref<Any>> &items = array->GetItems();
   auto matches = [&](const Brask::Ref<Any> &item) {
      const auto *object = dynamic_cast<const DataObject *>(item.GetPtr());
      // An element whose key is unset matches nothing, not even a bare key of 0.
      if (object == nullptr || !keyField->IsSet(object)) {
         return false;
      }
      if (!quoted) {
         return keyField->GetInt(object) == intKey;
      }
      if (keyKind == kKindString) {
         return keyField->GetString(object) == textKey;
      }
      Brask::Ref<Any> ref;
      keyField->GetValue(object, ref);
      return ref && static_cast<const MoRef *>(ref.GetPtr())->GetId() == textKey;
   };
   auto found = std::find_if(items.begin(), items.end(), matches);
   if (found == items.end()) {
      // Only an add can bring in a missing element, and only at the end of the path. Otherwise a
      // missing key is an ordinary false result with a detail text, not a fault.
      if (last && IsAdd()) {
         if (!IsElementValue(_val)) {
            ThrowInvalidProperty(_path);
         }
         array->AppendAny(_val);
         return Changed();
      }
      return NotFound(quoted ? Brask::FormatToString("No data object found for key %1", textKey)
                             : Brask::FormatToString("No data object found for %1", intKey));
   }
   uint32_t index = static_cast<uint32_t>(found - items.begin());
   if (last) {
      // An add of a key already held replaces that element, so the array never holds two elements
      // with one key.
      return Modify(array, index);
   }
   _cur = *found;
   _curType = element;
   _holder = nullptr;
   return kNext;
}

PathEdit::Step PathEdit::Modify(DataArrayBase *array, uint32_t index) {
   // ModifyArray returns false only for a value that is neither a data object nor a fault, and has
   // then left the array alone.
   if (!ModifyArray(_val, array, index, _change.op, _changed)) {
      ThrowInvalidProperty(_path);
   }
   return kTrue;
}

PathEdit::Step PathEdit::RefElementStep(DataArrayBase *array, const std::string &key, bool last) {
   const std::vector<Brask::Ref<Any>> &items = array->GetItems();
   if (last && IsAdd()) {
      // An add goes by the reference in the change and not by the key in the path. A reference
      // already present is left as it is, so adding it twice gives one element.
      MoRef *ref = RefValue(_val);
      for (const Brask::Ref<Any> &item : items) {
         if (AreEqual2(item.GetPtr(), ref)) {
            return kTrue;
         }
      }
      array->AppendAny(ref);
      return Changed();
   }
   auto found = std::find_if(items.begin(), items.end(), [&](const Brask::Ref<Any> &item) {
      return item && static_cast<const MoRef *>(item.GetPtr())->GetId() == key;
   });
   if (found == items.end()) {
      return NotFound(Brask::FormatToString("Moref %1 not found", key));
   }
   // The position is worked out before any edit, because EraseItem and ReplaceItem rebuild the
   // list that the iterator points into.
   uint32_t index = static_cast<uint32_t>(found - items.begin());
   if (!last) {
      _cur = *found;
      _curType = GetMoRefType();
      _holder = nullptr;
      return kNext;
   }
   if (_change.op == PropertyChangeOp::remove) {
      EraseItem(array, index);
      return Changed();
   }
   if (AreEqual2(found->GetPtr(), _val)) {
      return kTrue;
   }
   // RefValue throws for an absent value before ReplaceItem is entered, so the array is still
   // whole in that case.
   ReplaceItem(array, index, RefValue(_val));
   return Changed();
}

template <class T>
PathEdit::Step PathEdit::ValueElementStep(Array<T> *array, const T &key, const char *notFound, bool last) {
   // This is the array's own storage, edited in place. The key is an element's value and not its
   // position: assigning 5 at [2] turns [1, 2, 3] into [1, 5, 3], and adding 3 to [1, 2, 3]
   // changes nothing.
   std::vector<T> &values = array->GetValues();
   if (last && IsAdd()) {
      const T &value = Unbox<T>(_val);
      if (std::find(values.begin(), values.end(), value) != values.end()) {
         return kTrue;
      }
      values.push_back(value);
      return Changed();
   }
   auto found = std::find(values.begin(), values.end(), key);
   if (found == values.end()) {
      return NotFound(Brask::FormatToString(notFound, key));
   }
   if (!last) {
      _cur = Box(*found);
      _curType = GetType<T>();
      // The field in _via is deliberately left set: if it is a link, the string just boxed is a
      // link key, and DataObjectStep needs _via to know that it must resolve it.
      _holder = nullptr;
      return kNext;
   }
   // Only a remove takes the element out; an assign gives it the change's value.
   if (_change.op == PropertyChangeOp::remove) {
      values.erase(found);
      return Changed();
   }
   const T &value = Unbox<T>(_val);
   if (*found == value) {
      return kTrue;
   }
   *found = value;
   return Changed();
}

void PathEdit::ResolveLink() {
   // Links are resolved against the root, so the root has to be a data object or a fault.
   if (!IsDataObjectKind(_root->GetType())) {
      Brask::ThrowTypeMismatchException(typeid(DataObject), typeid(*_root));
   }
   const std::string &key = Unbox<std::string>(_cur.GetPtr());
   // Declared before the resolver that is given its address, so it is destroyed after it.
   PanicLinkErrorHandler handler;
   Brask::Ref<LinkResolver> resolver;
   CreateLinkResolver(_root, &handler, resolver);
   DataObject *target = resolver->Resolve(key);
   if (target == nullptr) {
      // The handler has reported the key; the path names nothing.
      ThrowInvalidProperty(_path);
   }
   _cur = target;
}

PathEdit::Step PathEdit::DataObjectStep(size_t offset, bool last) {
   if (_via != nullptr && _via->IsLink()) {
      ResolveLink();
   }
   // This check makes the cast below valid. It also refuses a "[key]" applied to something that is
   // not an array.
   if (!IsDataObjectKind(_cur->GetType()) || _path[offset - 1] != '.') {
      ThrowInvalidProperty(_path);
   }
   auto *object = static_cast<DataObject *>(_cur.GetPtr());
   const DataProperty *field = object->GetDataType()->FindProperty(GetPathComponent(_path, offset));
   if (field == nullptr) {
      ThrowInvalidProperty(_path);
   }
   if (!last) {
      Brask::Ref<Any> value;
      field->GetValue(object, value);
      // The value may be null here. Run deals with that on its next turn, using the field and
      // holder recorded below.
      _cur = value;
      _curType = field->GetType();
      _via = field;
      _holder = object;
      return kNext;
   }
   // Whatever the op, the field takes the change's value; an absent value unsets it.
   try {
      Brask::Ref<Any> present;
      field->GetValue(object, present);
      // Comparing first keeps _changed false when the field already has this value, including when
      // both are absent.
      if (AreEqual2(present.GetPtr(), _val)) {
         return kTrue;
      }
      field->SetValue(object, _val);
   } catch (const Brask::TypeMismatchException &) {
      // A value of the wrong type for the field becomes a false result with a logged detail.
      // Mismatches thrown by the array steps are not caught and reach the caller.
      _detail = Brask::FormatToString("Wrong property type %1 for %2 (%3):\n%4",
                                      _val != nullptr ? _val->GetType()->GetName().c_str() : "(null)", _path,
                                      field->GetName(), ValueArg(&_change));
      LogPropertyCache(kLogError, "%1", _detail);
      return kFalse;
   }
   return Changed();
}

}  // namespace

// The root is the current value of the path's first component. Both out parameters are reset at
// the start of the walk, so their old contents do not matter.
bool ApplyPropertyPath(Any *root, const Core::Change &change, bool &changed, std::string &detail) {
   return PathEdit(root, change, changed, detail).Run();
}

bool ModifyArray(Any *value, DataArrayBase *array, uint32_t index, PropertyChangeOp op, bool &changed) {
   // A remove ignores the value, and any other op replaces the element. The index must be within
   // the array, and changed is only ever set to true, so the caller has to initialise it.
   if (op == PropertyChangeOp::remove) {
      EraseItem(array, index);
      changed = true;
      return true;
   }
   if (!IsElementValue(value)) {
      return false;
   }
   if (AreEqual2(array->GetAt(index), value)) {
      return true;
   }
   ReplaceItem(array, index, value);
   changed = true;
   return true;
}

}  // namespace Pektra
