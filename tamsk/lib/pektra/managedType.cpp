// Managed-object types, their methods and their read-only properties.

#include <cctype>
#include <cstring>

#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

std::string FetchName(const FieldRecord &property) {
   std::string name = property.name;
   if (!name.empty()) {
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
   }
   return (property.type && property.type->kind == kKindBool ? "Is" : "Get") + name;
}

}  // namespace

// --- Methods --------------------------------------------------------------------------------

ManagedMethodImpl::ManagedMethodImpl(const ManagedObjectTypeImpl *declaringType, const MethodRecord &record,
                                     DispatchFn dispatcher, uint32_t dispatchIndex)
    : _declaringType(declaringType),
      _name(record.name),
      _wsdlName(record.wsdlName),
      _privilege(record.privilege ? record.privilege : ""),
      _task(record.taskFlag != 0),
      _secondFlag(record.secondFlag != 0),
      _dispatchIndex(dispatchIndex),
      _faultList(record.faults),
      _dispatcher(dispatcher),
      _qualifiedName(declaringType->GetQualifiedName() + "." + record.name),
      _version(LookupVersion(record.versionName)) {
   for (const FieldRecord *p = record.parameters; p && p->name; ++p) {
      _parameters.push_back(CreateDataField(*p));
   }
   if (record.result.type) {
      _result.reset(CreateDataField(record.result));
   }
   if (record.privilegeOverrides) {
      _overrides.reset(new std::unordered_map<std::string, std::string>());
      for (const PrivilegeOverride *o = record.privilegeOverrides; o->typeName; ++o) {
         (*_overrides)[o->typeName] = o->privilege ? o->privilege : "";
      }
   }
}

ManagedMethodImpl::ManagedMethodImpl(const ManagedObjectTypeImpl *declaringType, const FieldRecord &property,
                                     const ManagedProperty *prop, DispatchFn dispatcher, uint32_t dispatchIndex)
    : _declaringType(declaringType),
      _property(prop),
      _name(FetchName(property)),
      _wsdlName(_name),
      _privilege(property.privilege ? property.privilege : ""),
      _dispatchIndex(dispatchIndex),
      _result(CreateDataField(property)),
      _dispatcher(dispatcher),
      _qualifiedName(declaringType->GetQualifiedName() + "." + _name),
      _version(LookupVersion(property.versionName)) {}

ManagedMethodImpl::~ManagedMethodImpl() {
   for (const DataField *p : _parameters) {
      delete p;
   }
   delete _faults.load();
}

const ManagedObjectType *ManagedMethodImpl::GetDeclaringType() const { return _declaringType; }

const std::string &ManagedMethodImpl::GetPrivilege(const Type *calledType) const {
   if (_overrides && calledType) {
      auto it = _overrides->find(calledType->GetQualifiedName());
      if (it != _overrides->end()) {
         return it->second;
      }
   }
   return _privilege;
}

void ManagedMethodImpl::GetFaults(std::vector<const DataObjectType *> &out) const {
   std::vector<const DataObjectType *> *faults = _faults.load(std::memory_order_acquire);
   if (!faults) {
      auto made = std::make_unique<std::vector<const DataObjectType *>>();
      for (const TypeRecord *const *f = _faultList; f && *f; ++f) {
         made->push_back(NarrowType<DataObjectType>(GetTypeMap()->GetType((*f)->name)));
      }
      if (_faults.compare_exchange_strong(faults, made.get(), std::memory_order_acq_rel)) {
         faults = made.release();
      }
   }
   out = *faults;
}

void ManagedMethodImpl::Invoke(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const {
   if (auto *mixin = dynamic_cast<InvokeMixin *>(target)) {
      mixin->_Invoke(this, args, result);
      return;
   }
   InvokeDirect(target, args, result);
}

void ManagedMethodImpl::InvokeDirect(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const {
   _dispatcher(target, _dispatchIndex, args, result, this);
}

const Type *ManagedMethodImpl::GetTaskType() const { return _version ? _version->GetTaskType() : nullptr; }

void InvokeMixin::_Invoke(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result) {
   method->InvokeDirect(this, args, result);
}

void StubAdapter::InvokeMethodWithCallback(MoRef *, const ManagedMethod *, MethodArgs &, RequestContext *,
                                           const InvocationCallback &, Brask::Ref<Brask::System::ScheduledItem> &) {
   throw Brask::NotSupportedException();
}

void StubAdapter::InvokeMethodAsyncWithCallback(MoRef *, const ManagedMethod *, MethodArgs &, RequestContext *,
                                                const InvocationCallback &,
                                                Brask::Ref<Brask::System::ScheduledItem> &) {
   throw Brask::NotSupportedException();
}

void StubAdapter::ResetConnection(const Brask::Exception *) { throw Brask::NotSupportedException(); }

// --- Properties -----------------------------------------------------------------------------

ManagedPropertyImpl::ManagedPropertyImpl(const ManagedObjectTypeImpl *declaringType, const FieldRecord &record)
    : FieldImpl<ManagedProperty>(record), _declaringType(declaringType) {}

const ManagedObjectType *ManagedPropertyImpl::GetDeclaringType() const { return _declaringType; }

ManagedMethod *ManagedPropertyImpl::GetGetter() const { return _getter.GetPtr(); }

void ManagedPropertyImpl::SetGetter(ManagedMethodImpl *getter) { _getter = getter; }

// --- Types ----------------------------------------------------------------------------------

ManagedObjectTypeImpl::ManagedObjectTypeImpl(const ManagedTypeRecord &record)
    : TypeImpl<ManagedObjectType>(*record.type), _record(record), _nameLookup(record.nameLookup) {
   Build();
}

ManagedObjectTypeImpl::~ManagedObjectTypeImpl() = default;

void ManagedObjectTypeImpl::Build() {
   uint32_t i = 0;
   for (const MethodRecord *m = _record.methods; m && m->name; ++m, ++i) {
      Brask::Ref<ManagedMethodImpl> method(new ManagedMethodImpl(this, *m, _record.dispatcher, i));
      method->SetIndex(i);
      _members.emplace(method->GetName(), method);
      if (_record.memberTable) {
         _record.memberTable[i] = method.GetPtr();
      }
   }
   for (const FieldRecord *p = _record.properties; p && p->name; ++p, ++i) {
      if (!(p->flags & kFieldReadOnly)) {
         throw Brask::TypeMismatchException("Managed properties must be read-only");
      }
      auto property = std::make_unique<ManagedPropertyImpl>(this, *p);
      Brask::Ref<ManagedMethodImpl> getter(new ManagedMethodImpl(this, *p, property.get(), _record.dispatcher, i));
      property->SetGetter(getter.GetPtr());
      _properties.push_back(property.get());
      _members.emplace(getter->GetName(), getter);
      if (_record.memberTable) {
         _record.memberTable[i] = getter.GetPtr();
      }
      _ownProperties.push_back(std::move(property));
   }
}

void ManagedObjectTypeImpl::Link() {
   if (_linked) {
      return;
   }
   if (_record.base) {
      auto *base = NarrowType<ManagedObjectTypeImpl>(ResolveTypeName(_record.base->name));
      const_cast<ManagedObjectTypeImpl *>(base)->Link();
      _base = base;

      uint32_t baseCount = base->GetMethodCount();
      for (auto &member : _members) {
         if (!member.second->GetProperty()) {
            member.second->SetIndex(baseCount + member.second->GetIndex());
         }
      }
      for (auto &member : base->_members) {
         _members.emplace(member.first, member.second);
      }
      std::vector<const ManagedProperty *> list = base->_properties;
      if (_ownProperties.empty()) {
         _nameLookup = base->_nameLookup;
      } else {
         for (auto &own : _ownProperties) {
            int32_t at = -1;
            if (base->_nameLookup) {
               at = base->_nameLookup(own->GetName().data(), own->GetName().size());
            } else {
               for (size_t k = 0; k < list.size(); ++k) {
                  if (list[k]->GetName() == own->GetName()) {
                     at = static_cast<int32_t>(k);
                     break;
                  }
               }
            }
            if (at >= 0 && static_cast<size_t>(at) < list.size()) {
               own->SetIndex(at);
               list[at] = own.get();
            } else {
               own->SetIndex(list.size());
               list.push_back(own.get());
            }
         }
      }
      _properties = std::move(list);
   } else {
      for (size_t k = 0; k < _ownProperties.size(); ++k) {
         _ownProperties[k]->SetIndex(k);
      }
   }
   _linked = true;
}

const ManagedProperty *ManagedObjectTypeImpl::FindProperty(const std::string &name) const {
   if (_nameLookup) {
      int32_t at = _nameLookup(name.data(), name.size());
      return at >= 0 && static_cast<size_t>(at) < _properties.size() ? _properties[at] : nullptr;
   }
   for (const ManagedProperty *p : _properties) {
      if (p->GetName() == name) {
         return p;
      }
   }
   return nullptr;
}

ManagedMethod *ManagedObjectTypeImpl::FindMethod(const std::string &name) const {
   auto it = _members.find(name);
   return it == _members.end() ? nullptr : it->second.GetPtr();
}

ManagedMethod *ManagedObjectTypeImpl::FindMethodByWsdlName(const std::string &name) const {
   bool taskSuffix = GetVersion() && GetVersion()->HasFlagBit1();
   for (const auto &member : _members) {
      ManagedMethodImpl *m = member.second.GetPtr();
      if (m->GetProperty()) {
         continue;
      }
      const std::string &wsdl = m->GetWsdlName();
      if (wsdl == name) {
         return m;
      }
      if (taskSuffix && wsdl.size() == name.size() + 5 && wsdl.compare(name.size(), 5, "_Task") == 0 &&
          wsdl.compare(0, name.size(), name) == 0) {
         return m;
      }
   }
   return nullptr;
}

void ManagedObjectTypeImpl::GetMethods(std::vector<ManagedMethod *> &out, bool includeInherited) const {
   uint32_t baseCount = _base ? _base->GetMethodCount() : 0;
   out.assign(includeInherited ? GetMethodCount() : GetMethodCount() - baseCount, nullptr);
   for (const auto &member : _members) {
      ManagedMethodImpl *m = member.second.GetPtr();
      if (m->GetProperty() || m->GetIndex() < 0) {
         continue;
      }
      if (includeInherited) {
         if (static_cast<size_t>(m->GetIndex()) < out.size()) {
            out[m->GetIndex()] = m;
         }
      } else if (m->GetDeclaringTypeImpl() == this) {
         size_t at = m->GetIndex() - baseCount;
         if (at < out.size()) {
            out[at] = m;
         }
      }
   }
}

bool ManagedObjectTypeImpl::IsA(const Type *other) const { return IsTypeOrAncestor(this, other); }

void ManagedObjectTypeImpl::CreateStub(const std::string &id, StubAdapter *adapter,
                                       Brask::Ref<ManagedObject> &out) const {
   CreateStub(id, adapter, nullptr, out);
}

void ManagedObjectTypeImpl::CreateStub(const std::string &id, StubAdapter *adapter, RequestContext *context,
                                       Brask::Ref<ManagedObject> &out) const {
   Brask::Ref<MoRef> ref;
   MoRef::GetWithServerGuid(ref, this, id, adapter ? adapter->GetServerGuid() : std::string());
   CreateStub(ref.GetPtr(), adapter, context, out);
}

void ManagedObjectTypeImpl::CreateStub(const MoRef *ref, StubAdapter *adapter, RequestContext *context,
                                       Brask::Ref<ManagedObject> &out) const {
   if (!_record.stubFactory) {
      throw Brask::NotSupportedException("Not Supported");
   }
   out = _record.stubFactory(const_cast<MoRef *>(ref), adapter, context);
}

ManagedObjectType *CreateManagedObjectType(const ManagedTypeRecord &record) {
   return new ManagedObjectTypeImpl(record);
}

void LinkManagedObjectType(ManagedObjectType *type) {
   if (auto *impl = dynamic_cast<ManagedObjectTypeImpl *>(type)) {
      impl->Link();
   }
}

}  // namespace Pektra
