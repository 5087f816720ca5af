/*
 * Turns a dotted property path and a text into a typed value, keeps it in a list, and lays it over
 * what a property getter has built. Set and Unset check the path against the type system and then
 * edit the list inside Change, so the object's write lock is taken before _mutex and the change is
 * announced. ApplyAny and ValueOf read the list under _mutex alone. Entries stay in the order they
 * were set, and ApplyAny replays them in that order.
 */
#include "testing/hostService/propertyOverrides.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "testing/hostService/hostServiceObjects.h"

namespace Testing {
namespace HostService {

namespace {

// "a.b" gives {"a", "b"}, and an empty path gives one empty part, so callers may read parts[0]
// without a check.
std::vector<std::string> Split(const std::string &path) {
   std::vector<std::string> parts;
   size_t start = 0;
   while (true) {
      size_t dot = path.find('.', start);
      parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) {
         return parts;
      }
      start = dot + 1;
   }
}

[[noreturn]] void BadPath(const std::string &path) {
   throw Brask::InvalidArgumentException("bad property path: " + path);
}

// Covers element content only, which is why quotes pass through unchanged.
std::string EscapeText(const std::string &text) {
   std::string out;
   for (char c : text) {
      switch (c) {
      case '<':
         out += "&lt;";
         break;
      case '>':
         out += "&gt;";
         break;
      case '&':
         out += "&amp;";
         break;
      default:
         out += c;
      }
   }
   return out;
}

const Pektra::DataObjectType *AsDataObjectType(const Pektra::Type *type) {
   if (type == nullptr || type->GetKind() != Pektra::kKindDataObject) {
      return nullptr;
   }
   return static_cast<const Pektra::DataObjectType *>(type);
}

}  // namespace

// Path and text are checked before Change is entered, so a refused one leaves the list as it was
// and announces nothing.
void PropertyOverrides::Set(Pektra::ManagedObjectImpl &object, const std::string &path, const std::string &text) {
   std::vector<std::string> parts = Split(path);
   const Pektra::ManagedProperty *property = object.GetManagedType()->FindProperty(parts[0]);
   if (property == nullptr || property->IsArray()) {
      BadPath(path);
   }
   const Pektra::Type *type = property->GetType();
   for (size_t i = 1; i < parts.size(); ++i) {
      const Pektra::DataObjectType *dataType = AsDataObjectType(type);
      const Pektra::DataProperty *field = dataType ? dataType->FindProperty(parts[i]) : nullptr;
      // Each step before the last must be a data object: ApplyAny relies on this when it casts its
      // way down the path.
      if (field == nullptr || field->IsArray() || (i + 1 < parts.size() && !AsDataObjectType(field->GetType()))) {
         BadPath(path);
      }
      type = field->GetType();
   }
   // Text that begins with '<' is taken as markup, which is how a whole data object can be given;
   // "a<b" is escaped to "a&lt;b".
   std::string xml = "<v>" + (!text.empty() && text[0] == '<' ? text : EscapeText(text)) + "</v>";
   Brask::Ref<Pektra::Any> value;
   Pektra::DeserializeObject(xml, value, Pektra::GetVersion("tamsk.version.v7_0"), type, nullptr,
                             &Pektra::defaultMoRefDefaults);
   if (!value) {
      throw Brask::InvalidArgumentException("no value for " + path);
   }
   Change(object, {path}, [&] {
      std::lock_guard<std::mutex> hold(_mutex);
      for (auto it = _values.begin(); it != _values.end();) {
         // A value of the path replaces it and whatever was set beneath it.
         it = it->first == path || it->first.rfind(path + ".", 0) == 0 ? _values.erase(it) : it + 1;
      }
      _values.emplace_back(path, value);
   });
}

// Keeps a null entry instead of just erasing, since an absent entry would let the getter's built
// value show again. Only an optional property may be unset.
void PropertyOverrides::Unset(Pektra::ManagedObjectImpl &object, const std::string &top) {
   const Pektra::ManagedProperty *property = object.GetManagedType()->FindProperty(top);
   if (property == nullptr || !property->IsOptional()) {
      BadPath(top);
   }
   Change(object, {top}, [&] {
      std::lock_guard<std::mutex> hold(_mutex);
      for (auto it = _values.begin(); it != _values.end();) {
         it = it->first == top || it->first.rfind(top + ".", 0) == 0 ? _values.erase(it) : it + 1;
      }
      _values.emplace_back(top, Brask::Ref<Pektra::Any>());
   });
}

// Sees only a value set for the whole property, not those beneath it. Null means either no such
// entry or an unset property.
Brask::Ref<Pektra::Any> PropertyOverrides::ValueOf(const std::string &top) {
   std::lock_guard<std::mutex> hold(_mutex);
   Brask::Ref<Pektra::Any> found;
   for (const auto &entry : _values) {
      if (entry.first == top) {
         found = entry.second;
      }
   }
   return found;
}

// Returns true once an entry for the property was met, even if that entry leaves the value null.
bool PropertyOverrides::ApplyAny(const std::string &top, const Pektra::Type *type, Brask::Ref<Pektra::Any> &value) {
   std::lock_guard<std::mutex> hold(_mutex);
   bool copied = false;
   for (const auto &entry : _values) {
      std::vector<std::string> parts = Split(entry.first);
      if (parts[0] != top) {
         continue;
      }
      if (parts.size() == 1) {
         value = entry.second;
         copied = true;
         continue;
      }
      // Done at most once per call, so "top.a" and "top.b" both land in the same copy.
      if (!copied) {
         // Getters may hand out a value they keep; the object's own state stays as it was.
         if (value) {
            value = Brask::Ref<Pektra::Any>(value->Clone());
         } else if (const Pektra::DataObjectType *dataType = AsDataObjectType(type)) {
            Brask::Ref<Pektra::DataObject> made;
            dataType->CreateInstance(made);
            value = Brask::Ref<Pektra::Any>(made.GetPtr());
         }
         copied = true;
      }
      Pektra::Any *current = value.GetPtr();
      // For "top.b.c" the step i = 1 moves into b and i = 2 sets c.
      for (size_t i = 1; i < parts.size() && current != nullptr; ++i) {
         auto *object = static_cast<Pektra::DataObject *>(current);
         const Pektra::DataProperty *field = object->GetDataType()->FindProperty(parts[i]);
         if (i + 1 == parts.size()) {
            field->SetValue(object, entry.second.GetPtr());
            break;
         }
         Brask::Ref<Pektra::Any> next;
         field->GetValue(object, next);
         // An absent object on the way is created, then read back so that the walk continues in
         // what the field holds.
         if (!next) {
            Brask::Ref<Pektra::DataObject> made;
            AsDataObjectType(field->GetType())->CreateInstance(made);
            field->SetValue(object, made.GetPtr());
            field->GetValue(object, next);
         }
         current = next.GetPtr();
      }
   }
   return copied;
}

}  // namespace HostService
}  // namespace Testing
