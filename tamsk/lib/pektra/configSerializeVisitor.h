#pragma once

// The configuration form of a data object: one flat text value per key in a configuration view,
// keys being paths of field names with fixed leaves for an object's type ("_type"), an array's
// length ("_length") and elements (e[0] ...), an unnamed value ("_value"), a reference ("moid",
// "serverGuid") and a link ("_key"). Older agents stored objects this way, so the form is still
// read. One visitor class serves both directions; the reading walk is driven by the types.

#include <cstdint>
#include <deque>
#include <string>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// Every operation gets pointers to a value and to its present flag: a writer stores the value only
// when the flag is true, a reader sets the flag to say whether the value was there. The default
// bodies leave everything unchanged (for a reader: the value is absent).
class SerializeVisitor {
public:
   struct FieldName {
      uint32_t kind = 0;  // 0: no name (root, value inside "anyType"); 1: array element; else a field
      std::string name;  // the field's name
      int32_t index = -1;  // the element's index
   };

   virtual ~SerializeVisitor() = default;

   virtual void BeginSerialize(const FieldName *, const Type **, bool *) {}
   virtual void EndSerialize(const FieldName *, const Type *) {}
   virtual void BeginDataObject(const FieldName *, const Type **, bool *) {}
   virtual void EndDataObject(const FieldName *, const Type *) {}
   virtual void BeginArray(const FieldName *, const Type *, int32_t *) {}
   virtual void EndArray(const FieldName *, const Type *) {}
   virtual void BeginAny(const FieldName *, const Type **, bool *) {}
   virtual void EndAny(const FieldName *, const Type *) {}
   virtual void VisitBool(const FieldName *, bool *, bool *) {}
   virtual void VisitByte(const FieldName *, int8_t *, bool *) {}
   virtual void VisitShort(const FieldName *, int16_t *, bool *) {}
   virtual void VisitInt(const FieldName *, int32_t *, bool *) {}
   virtual void VisitLong(const FieldName *, int64_t *, bool *) {}
   virtual void VisitFloat(const FieldName *, float *, bool *) {}
   virtual void VisitDouble(const FieldName *, double *, bool *) {}
   // Also enumeration value names, type names, method names and property paths.
   virtual void VisitString(const FieldName *, std::string *, bool *) {}
   virtual void VisitDateTime(const FieldName *, Brask::DateTime *, bool *) {}
   virtual void VisitUri(const FieldName *, std::string *, bool *) {}
   virtual void VisitBinary(const FieldName *, Binary *, bool *) {}
   // A managed-object reference as its managed type's name, identifier and server identity.
   virtual void VisitMoRef(const FieldName *, std::string *, std::string *, std::string *, bool *) {}
   // A link as the linked object's type name and key.
   virtual void VisitLink(const FieldName *, std::string *, std::string *, bool *) {}
   virtual void VisitText(const FieldName *, std::string *, bool *) {}
};

// The configuration form under prefix in a view that the caller keeps alive (no reference is
// taken). With includeServerGuid references carry a "serverGuid" key. A visitor serves one run.
class ConfigSerializeVisitor : public SerializeVisitor {
public:
   ConfigSerializeVisitor(bool serializing, Brask::Service::Config::View *view, const std::string &prefix,
                          bool includeServerGuid);
   ~ConfigSerializeVisitor() override;

   void BeginSerialize(const FieldName *name, const Type **type, bool *present) override;
   void EndSerialize(const FieldName *name, const Type *type) override;
   void BeginDataObject(const FieldName *name, const Type **type, bool *present) override;
   void EndDataObject(const FieldName *name, const Type *type) override;
   void BeginArray(const FieldName *name, const Type *itemType, int32_t *length) override;
   void EndArray(const FieldName *name, const Type *itemType) override;
   void BeginAny(const FieldName *name, const Type **type, bool *present) override;
   void EndAny(const FieldName *name, const Type *type) override;
   void VisitBool(const FieldName *name, bool *value, bool *present) override;
   void VisitByte(const FieldName *name, int8_t *value, bool *present) override;
   void VisitShort(const FieldName *name, int16_t *value, bool *present) override;
   void VisitInt(const FieldName *name, int32_t *value, bool *present) override;
   void VisitLong(const FieldName *name, int64_t *value, bool *present) override;
   void VisitFloat(const FieldName *name, float *value, bool *present) override;
   void VisitDouble(const FieldName *name, double *value, bool *present) override;
   void VisitString(const FieldName *name, std::string *value, bool *present) override;
   void VisitDateTime(const FieldName *name, Brask::DateTime *value, bool *present) override;
   void VisitUri(const FieldName *name, std::string *value, bool *present) override;
   void VisitBinary(const FieldName *name, Binary *value, bool *present) override;
   void VisitMoRef(const FieldName *name, std::string *typeName, std::string *id, std::string *serverGuid,
                   bool *present) override;
   void VisitLink(const FieldName *name, std::string *typeName, std::string *key, bool *present) override;
   void VisitText(const FieldName *name, std::string *value, bool *present) override;

private:
   void Reset();
   void PushPath(const std::string &component);
   void PopPath();
   std::string Key(const std::string &leaf) const;
   // Whole-value reads and writes at a leaf of the current path.
   bool ReadText(const std::string &leaf, std::string &out);
   void WriteText(const std::string &leaf, const std::string &text);
   void WriteTypeName(const Type *type);
   // The "_type" of the current path: written when present, or read with present set when found.
   void TypeAtPath(const Type **type, bool *present);
   // Integers narrower than 32 bits travel as 32-bit decimals.
   template <class T>
   void VisitNarrowInt(const FieldName *name, T *value, bool *present);

   const bool _serializing;
   std::deque<std::string> _paths;
   Brask::Service::Config::View *_view;
   std::string _prefix;
   const bool _includeServerGuid;
};

// The key directly below the view's element that names the API version the form was written in.
extern const char kConfigSerializeVersionKey[];

// Reads one value through any visitor in the reading direction: the root type the visitor reports,
// then one value per property (in the type's order), array element and primitive. version may be
// null (no filtering); required properties the version lacks go to the filter. On an exception
// result keeps what was stored so far.
void Deserialize(Brask::Ref<Any> &result, SerializeVisitor *visitor, ResultFilter *filter, const Version *version,
                 const std::string *defaultServerGuid);

// The object stored under prefix in the view, in the version its version key names (else
// defaultVersion).
void DeserializeConfig(Brask::Ref<Any> &result, Brask::Service::Config::View *view, const std::string &prefix,
                       bool includeServerGuid, ResultFilter *filter, const Version *defaultVersion,
                       const std::string &defaultServerGuid);

}  // namespace Pektra
