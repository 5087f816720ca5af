#include "tamsk/lib/pektra/debugBrowseRenderer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"

namespace Pektra {

using Brask::Http::HtmlEscape;
using Brask::Http::UrlEscape;

namespace {

const char kListStart[] = "<table class=\"clean\"><tbody>";
const char kPlainRow[] = "<tr><td class=\"clean\">%3</td></tr>";
const char kTypedRow[] = "<tr><td class=\"clean\">%%3</td><td class=\"clean\">%1</td></tr>";
const char kMoreBlock[] =
   "</tbody><tfoot><tr><td class=\"clean\"><a href=\"\" onclick=\"moreLessPropertyArray(this); return "
   "false\">(more...)</a></td></tr></tfoot><tbody style=\"display:none;\">";
const char kListEnd[] = "</tbody></table>";
const char kFieldRow[] = "<tr><td class=\"c2\">%2</td><td class=\"c1\">%1</td><td>%3</td></tr>";
const char kIslandStart[] = "<textarea style=\"visibility:hidden;\">\n<xml id=\"objData\">\n<object>\n";
const char kIslandEnd[] = "</object>\n</xml>\n</textarea>";

void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(std::strlen(text))); }

void WriteText(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string ChildPath(const std::string &path, const std::string &name) {
   return path.empty() ? name : path + "." + name;
}

std::string PropertyPathLink(const DebugBrowseRenderer &renderer, const MoRef *parent, const std::string &childPath,
                             const std::string &name) {
   return Brask::FormatToString("<a href=\"%1/?moid=%2&amp;doPath=%3%5\">%4</a>", HtmlEscape(renderer.servicePath),
                                UrlEscape(parent ? parent->GetId() : std::string()), UrlEscape(childPath),
                                HtmlEscape(name), PektlSuffix(renderer));
}

// The text of one primitive or enumeration value, unescaped.
std::string PrimitiveText(const Any *value) {
   if (auto *s = dynamic_cast<const Primitive<std::string> *>(value)) {
      return s->GetValue();
   }
   // The text kinds show their text as it is, like strings.
   if (auto *u = dynamic_cast<const Primitive<Uri> *>(value)) {
      return u->GetValue().text;
   }
   if (auto *t = dynamic_cast<const Primitive<TypeName> *>(value)) {
      return t->GetValue().text;
   }
   if (auto *m = dynamic_cast<const Primitive<MethodName> *>(value)) {
      return m->GetValue().text;
   }
   if (auto *p = dynamic_cast<const Primitive<PropertyPath> *>(value)) {
      return p->GetValue().text;
   }
   return ValueToText(value, SimpleTextVisitor::kCompact | SimpleTextVisitor::kNoTypeNames);
}

// The element's name in a keyed list: "n[3]", "n[\"k\"]", "n[<Unset>]", or empty.
std::string KeyedName(const std::string &name, const DataProperty *key, const Any *element) {
   auto *object = dynamic_cast<const DataObject *>(element);
   if (key == nullptr || object == nullptr) {
      return std::string();
   }
   if (key->IsOptional() && !key->IsSet(object)) {
      return name + "[<Unset>]";
   }
   switch (key->GetType()->GetKind()) {
   case kKindInt:
      return Brask::FormatToString("%1[%2]", name, key->GetInt(object));
   case kKindManagedObject: {
      Brask::Ref<Any> ref;
      key->GetValue(object, ref);
      auto *moRef = dynamic_cast<MoRef *>(ref.GetPtr());
      return Brask::FormatToString("%1[\"%2\"]", name, moRef ? moRef->GetId() : std::string());
   }
   case kKindString:
      return Brask::FormatToString("%1[\"%2\"]", name, key->GetString(object));
   default:
      return std::string();
   }
}

}  // namespace

const char *PektlSuffix(const DebugBrowseRenderer &renderer) { return renderer.pektlMode ? "&amp;pektl=1" : ""; }

std::string JavaScriptEscape(const std::string &text) {
   static const char kHex[] = "0123456789abcdef";
   std::string out;
   out.reserve(text.size());
   for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
          std::strchr("-_.~/:@,", c) != nullptr) {
         out += static_cast<char>(c);
      } else {
         out += "\\x";
         out += kHex[c >> 4];
         out += kHex[c & 0xf];
      }
   }
   return out;
}

std::string GetMappedName(const DebugBrowseRenderer &renderer, const Type *type) {
   if (type == nullptr) {
      return std::string();
   }
   if (renderer.pektlMode) {
      return type->GetName();
   }
   try {
      const Type *named = type;
      bool array = type->GetKind() == kKindArray;
      if (array) {
         named = static_cast<const ArrayType *>(type)->GetItemType();
      }
      std::string name = named->GetWsdlName();
      if (named->GetKind() == kKindManagedObject) {
         name = Brask::FormatToString("ManagedObjectReference:%1", name);
      }
      return array ? name + "[]" : name;
   } catch (const Brask::Exception &) {
      if (renderer.logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(renderer.logger, Brask::Service::kLogVerbose, "Caught in GetMappedName for type: %1",
                             type->GetName());
      }
      return type->GetName();
   }
}

std::string GetNameStringFromMORef(const DebugBrowseRenderer &renderer, const MoRef *ref) {
   if (!renderer.displayObjectNames || ref == nullptr) {
      return std::string();
   }
   Brask::Ref<ManagedObject> object;
   try {
      if (!renderer.resolver(ref->GetId(), object) || !object) {
         return std::string();
      }
   } catch (const Brask::Exception &) {
      if (renderer.logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(renderer.logger, Brask::Service::kLogVerbose,
                             "Caught in in GetNameStringFromMORef while resolving moid: %1", ref->GetId());
      }
      return std::string();
   }
   try {
      const ManagedProperty *name = object->GetManagedType()->FindProperty("name");
      if (name == nullptr || name->GetGetter() == nullptr) {
         return std::string();
      }
      MethodArgs args;
      Brask::Ref<Any> value;
      name->GetGetter()->Invoke(object.GetPtr(), args, value);
      if (!value) {
         return std::string();
      }
      return " (" + NarrowValue<Primitive<std::string>>(value.GetPtr())->GetValue() + ")";
   } catch (const Brask::Exception &) {
      if (renderer.logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(renderer.logger, Brask::Service::kLogVerbose,
                             "Caught in in GetNameStringFromMORef while getting name: %1", ref->GetId());
      }
      return std::string();
   }
}

std::string ObjectLink(const DebugBrowseRenderer &renderer, const MoRef *ref) {
   return Brask::FormatToString("<a href=\"%1/?moid=%2%5\">%3</a>%4", HtmlEscape(renderer.servicePath),
                                UrlEscape(ref->GetId()), HtmlEscape(ref->GetId()),
                                HtmlEscape(GetNameStringFromMORef(renderer, ref)), PektlSuffix(renderer));
}

void RenderDataObjectFields(const DebugBrowseRenderer &renderer, const MoRef *parent, const DataObject *object,
                            const std::string &path, Brask::Writer &writer, bool link) {
   if (object == nullptr) {
      return;
   }
   std::vector<const DataProperty *> kept;
   for (const DataProperty *field : object->GetDataType()->GetPropertyList()) {
      if (renderer.pektlMode || field->IsCompatible(renderer.version)) {
         kept.push_back(field);
      }
   }
   if (!renderer.pektlMode) {
      std::stable_sort(kept.begin(), kept.end(),
                       [](const DataProperty *a, const DataProperty *b) { return a->GetName() < b->GetName(); });
   }
   for (const DataProperty *field : kept) {
      Brask::Ref<Any> value;
      if (field->IsSet(object)) {
         field->GetValue(object, value);
      }
      RenderValueRow(renderer, field->GetName(), field->GetType(), value.GetPtr(), parent, path, kFieldRow, writer,
                     link, field->IsSecret());
   }
}

std::string RenderDataObjectTable(const DebugBrowseRenderer &renderer, const MoRef *parent, const DataObject *object,
                                  const std::string &path) {
   Brask::Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
   WriteText(*out,
             "         <table summary=\"Table of properties for this Data Object\">                <tr>     "
             "             <th>Name</th>                  <th>Type</th>                  <th>Value</th>     "
             "           </tr>");
   RenderDataObjectFields(renderer, parent, object, path, *out, false);
   WriteText(*out, "</table>");
   return out->GetString();
}

void RenderValueRow(const DebugBrowseRenderer &renderer, const std::string &name, const Type *type, const Any *value,
                    const MoRef *parent, const std::string &path, const std::string &rowFormat, Brask::Writer &writer,
                    bool link, bool secret) {
   std::string text = "Unset";
   const Type *rowType = type;
   if (value != nullptr) {
      uint32_t kind = type->GetKind();
      if (kind == kKindAny) {
         RenderValueRow(renderer, name, value->GetType(), value, parent, path, rowFormat, writer, link, secret);
         return;
      }
      if (secret) {
         // The value is never written into the page, not even hidden behind a click.
         text = "(not shown)";
      } else if ((kind >= kKindBool && kind <= kKindDouble) || (kind >= kKindDateTime && kind <= kKindEnum)) {
         text = HtmlEscape(PrimitiveText(value));
      } else if (kind == kKindString) {
         text = Brask::Http::HtmlEscapeMultiline(PrimitiveText(value));
      } else if (kind == kKindDataObject || kind == kKindFault) {
         if (link) {
            text = PropertyPathLink(renderer, parent, ChildPath(path, name), name);
         } else {
            text = RenderDataObjectTable(renderer, parent, NarrowValue<const DataObject>(value), ChildPath(path, name));
            rowType = value->GetType();
         }
      } else if (kind == kKindManagedObject) {
         auto *ref = NarrowValue<const MoRef>(value);
         text = ObjectLink(renderer, ref);
         rowType = ref->GetObjectType();
      } else if (kind == kKindArray) {
         Brask::Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
         RenderArrayValue(renderer, name, static_cast<const ArrayType *>(type)->GetItemType(), value, parent, path,
                          *out, link);
         text = out->GetString();
      }
   } else if (secret) {
      text = "(not shown)";
   }
   Brask::Format(writer, rowFormat.c_str(), HtmlEscape(GetMappedName(renderer, rowType)), HtmlEscape(name), text);
}

template <class T>
void RenderPrimitiveArray(const DebugBrowseRenderer &renderer, const Array<T> &values, Brask::Writer &writer) {
   if (values.GetLength() == 0) {
      return;
   }
   WriteText(writer, kListStart);
   for (size_t i = 0; i < values.GetValues().size(); ++i) {
      if (i == 5) {
         WriteText(writer, kMoreBlock);
      }
      Brask::Ref<Any> box(Box<T>(values.GetValues()[i]));
      RenderValueRow(renderer, std::string(), GetType<T>(), box.GetPtr(), nullptr, std::string(), kPlainRow, writer,
                     true, false);
   }
   WriteText(writer, kListEnd);
}

template void RenderPrimitiveArray<bool>(const DebugBrowseRenderer &, const Array<bool> &, Brask::Writer &);
template void RenderPrimitiveArray<int8_t>(const DebugBrowseRenderer &, const Array<int8_t> &, Brask::Writer &);
template void RenderPrimitiveArray<int16_t>(const DebugBrowseRenderer &, const Array<int16_t> &, Brask::Writer &);
template void RenderPrimitiveArray<int32_t>(const DebugBrowseRenderer &, const Array<int32_t> &, Brask::Writer &);
template void RenderPrimitiveArray<int64_t>(const DebugBrowseRenderer &, const Array<int64_t> &, Brask::Writer &);
template void RenderPrimitiveArray<float>(const DebugBrowseRenderer &, const Array<float> &, Brask::Writer &);
template void RenderPrimitiveArray<double>(const DebugBrowseRenderer &, const Array<double> &, Brask::Writer &);
template void RenderPrimitiveArray<std::string>(const DebugBrowseRenderer &, const Array<std::string> &,
                                                Brask::Writer &);
template void RenderPrimitiveArray<Brask::DateTime>(const DebugBrowseRenderer &, const Array<Brask::DateTime> &,
                                                    Brask::Writer &);
template void RenderPrimitiveArray<Uri>(const DebugBrowseRenderer &, const Array<Uri> &, Brask::Writer &);
template void RenderPrimitiveArray<Binary>(const DebugBrowseRenderer &, const Array<Binary> &, Brask::Writer &);
template void RenderPrimitiveArray<TypeName>(const DebugBrowseRenderer &, const Array<TypeName> &, Brask::Writer &);
template void RenderPrimitiveArray<MethodName>(const DebugBrowseRenderer &, const Array<MethodName> &, Brask::Writer &);
template void RenderPrimitiveArray<PropertyPath>(const DebugBrowseRenderer &, const Array<PropertyPath> &,
                                                 Brask::Writer &);

void RenderArrayValue(const DebugBrowseRenderer &renderer, const std::string &name, const Type *elementType,
                      const Any *value, const MoRef *parent, const std::string &path, Brask::Writer &writer,
                      bool link) {
   uint32_t kind = elementType->GetKind();
   switch (kind) {
   case kKindAny:
   case kKindDataObject:
   case kKindFault: {
      const DataProperty *key = nullptr;
      if (kind != kKindAny) {
         key = static_cast<const DataObjectType *>(elementType)->FindProperty("key");
      }
      auto *array = NarrowValue<const DataArrayBase>(value);
      if (array->GetLength() == 0) {
         return;
      }
      // An any-typed array lists its elements, each shown by its own type.
      if (link && key == nullptr && kind != kKindAny) {
         WriteText(writer, PropertyPathLink(renderer, parent, ChildPath(path, name), name));
         return;
      }
      WriteText(writer, kListStart);
      for (uint32_t i = 0; i < array->GetLength(); ++i) {
         const Any *element = array->GetAt(i);
         std::string format = kPlainRow;
         if (link) {
            format = Brask::FormatToString(
               kTypedRow, HtmlEscape(GetMappedName(renderer, element ? element->GetType() : elementType)));
         }
         if (i == 5) {
            WriteText(writer, kMoreBlock);
         }
         RenderValueRow(renderer, KeyedName(name, key, element), elementType, element, parent, path, format, writer,
                        link, false);
      }
      WriteText(writer, kListEnd);
      return;
   }
   case kKindBool:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<bool>>(value), writer);
   case kKindByte:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<int8_t>>(value), writer);
   case kKindShort:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<int16_t>>(value), writer);
   case kKindInt:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<int32_t>>(value), writer);
   case kKindLong:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<int64_t>>(value), writer);
   case kKindFloat:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<float>>(value), writer);
   case kKindDouble:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<double>>(value), writer);
   case kKindString:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<std::string>>(value), writer);
   case kKindDateTime:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<Brask::DateTime>>(value), writer);
   case kKindUri:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<Uri>>(value), writer);
   case kKindBinary:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<Binary>>(value), writer);
   case kKindTypeName:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<TypeName>>(value), writer);
   case kKindMethodName:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<MethodName>>(value), writer);
   case kKindPropertyPath:
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<PropertyPath>>(value), writer);
   case kKindEnum: {
      Brask::Ref<Any> names;
      static_cast<const EnumType *>(elementType)->ToNameArray(value, names);
      return RenderPrimitiveArray(renderer, *NarrowValue<const Array<std::string>>(names.GetPtr()), writer);
   }
   case kKindManagedObject: {
      auto *array = NarrowValue<const DataArrayBase>(value);
      if (array->GetLength() == 0) {
         return;
      }
      WriteText(writer, kListStart);
      for (uint32_t i = 0; i < array->GetLength(); ++i) {
         if (i == 5) {
            WriteText(writer, kMoreBlock);
         }
         RenderValueRow(renderer, std::string(), elementType, array->GetAt(i), parent, path, kPlainRow, writer, link,
                        false);
      }
      WriteText(writer, kListEnd);
      return;
   }
   default:
      return;
   }
}

void StripSecrets(const Any *value, Brask::Ref<Any> &out) {
   if (auto *object = dynamic_cast<const DataObject *>(value)) {
      Brask::Ref<Any> copy(object->Clone());
      auto *target = static_cast<DataObject *>(copy.GetPtr());
      for (const DataProperty *field : object->GetDataType()->GetPropertyList()) {
         if (!field->IsSet(target)) {
            continue;
         }
         if (field->IsSecret()) {
            field->Unset(target);
            continue;
         }
         uint32_t kind = field->GetType()->GetKind();
         if (kind == kKindAny || kind == kKindDataObject || kind == kKindFault || kind == kKindArray) {
            Brask::Ref<Any> inner;
            field->GetValue(target, inner);
            Brask::Ref<Any> stripped;
            StripSecrets(inner.GetPtr(), stripped);
            if (stripped.GetPtr() != inner.GetPtr()) {
               field->SetValue(target, stripped.GetPtr());
            }
         }
      }
      out = copy;
   } else if (auto *array = dynamic_cast<const DataArrayBase *>(value)) {
      Brask::Ref<Any> copy(array->Clone());
      auto *target = static_cast<DataArrayBase *>(copy.GetPtr());
      std::vector<Brask::Ref<Any>> items = target->GetItems();
      target->Clear();
      for (const Brask::Ref<Any> &item : items) {
         Brask::Ref<Any> stripped;
         StripSecrets(item.GetPtr(), stripped);
         target->AppendAny(stripped.GetPtr());
      }
      out = copy;
   } else {
      out = const_cast<Any *>(value);
   }
}

namespace {

void WriteIslandValue(const Version *version, const std::string &name, const Any *value, Brask::Writer &writer) {
   Brask::Ref<Any> stripped;
   StripSecrets(value, stripped);
   SoapSerializationVisitor visitor(writer, version, nullptr, name.c_str(), SoapSerializationVisitor::kWrapFaults);
   Serialize(stripped.GetPtr(), visitor, 0);
}

}  // namespace

void WriteObjectDataIsland(const Version *version, const DebugBrowseValueMap &values, Brask::Writer &writer) {
   if (values.empty()) {
      return;
   }
   WriteText(writer, kIslandStart);
   for (const auto &entry : values) {
      if (entry.second) {
         WriteIslandValue(version, entry.first, entry.second.GetPtr(), writer);
      }
   }
   WriteText(writer, kIslandEnd);
}

void WriteDataObjectIsland(const Version *version, const Any *object, Brask::Writer &writer) {
   if (object == nullptr) {
      return;
   }
   WriteText(writer, kIslandStart);
   WriteIslandValue(version, "dataObject", object, writer);
   WriteText(writer, kIslandEnd);
}

void WritePageHead(Brask::Writer &writer) {
   WriteText(writer,
             "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
             " \"http://www.w3.org/TR/html4/loose.dtd\">\n"
             "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
             "<html><head><title>Managed Object Browser</title>\n<style type=\"text/css\">\n"
             "body { font: 12px Verdana, Arial, Helvetica, sans-serif; color: black; background: white; "
             "margin-left: 2%; margin-right: 2%; }\n"
             "a { color: #036; text-decoration: underline; }\n"
             "a:hover { color: #3366AA; text-decoration: none; }\n"
             "p.table-title { font-weight: bold; margin: 10px 0 5px 5px; }\n"
             "table { border-collapse: collapse; border-top: 1px solid #999; border-left: 1px solid #999; "
             "width: 100%; }\n"
             "td, th { border-bottom: 1px solid #999; border-right: 1px solid #999; font-size: 12px; "
             "padding: 5px 10px; vertical-align: top; }\n"
             "table.clean, td.clean { border: none; width: auto; padding: 0 10px 5px 0; }\n"
             "th { font-size: 10px; color: white; text-transform: uppercase; background: #555555; "
             "text-align: left; white-space: nowrap; }\n"
             "tr.title td { background: #F0F8FF; }\n"
             "span.object { font-size: 150%; }\n"
             "span.property { font-size: 125%; padding-left: 1em; }\n"
             "td.c1, td.c2 { width: 1%; text-align: right; }\n"
             "td.header { border: none; }\n"
             "h1.title { margin: 0; }\n"
             "ul.noindent { margin-left: 0; padding-left: 1em; }\n"
             "span.nav-button { border: 1px solid #999; border-bottom: none; padding: 0 1em; margin-right: 5px; "
             "cursor: pointer; background: #FFF0F0; color: #036; float: left; }\n"
             "span.logout-button { float: right; margin-right: 0; }\n"
             "#header-table { padding: 0; margin: 0; border: none; width: 100%; }\n"
             "td.header-cont { border: none; padding: 0; }\n"
             "h1 { font-size: 18px; font-weight: bold; color: #3366AA; border-bottom: 1px dashed #95a8a6; }\n"
             "input, textarea { font: 12px Verdana; width: 100%; }\n"
             "</style></head>\n<body>\n<script type=\"text/javascript\">\n"
             "function openMethodInvocationWindow(svcName, moId, method, renderPektl) {\n"
             "  var url = svcName + \"/?moid=\" + escape(moId) + \"&method=\" + method;\n"
             "  if (renderPektl) { url += \"&pektl=1\"; }\n"
             "  window.open(url, \"methodInvocation\", "
             "\"width=600,height=400,scrollbars=yes,toolbar=yes,resizable=yes\");\n"
             "}\n"
             "function invokeMethod() { document.forms[\"method\"].submit(); }\n"
             "function moreLessPropertyArray(obj) {\n"
             "  var table = obj.parentNode;\n"
             "  while (table && table.nodeName.toLowerCase() != \"table\") { table = table.parentNode; }\n"
             "  if (!table) { return; }\n"
             "  for (var node = table.firstChild; node; node = node.nextSibling) {\n"
             "    if (!node.nodeName || node.nodeName.toLowerCase() != \"tbody\") { continue; }\n"
             "    if (node.style.display == \"none\") { node.style.display = \"\"; node.toggled = true; }\n"
             "    else if (node.toggled) { node.style.display = \"none\"; }\n"
             "  }\n"
             "  obj.innerHTML = obj.innerHTML == \"(more...)\" ? \"(less...)\" : \"(more...)\";\n"
             "}\n"
             "function showHideSecretField(obj, nonHiddenText) {\n"
             "  var text = obj.innerHTML;\n"
             "  if (text.length >= 15 && text.substring(text.length - 15) == \"(click to show)\") {\n"
             "    obj.innerHTML = nonHiddenText + \" (click to hide)\";\n"
             "  } else { obj.innerHTML = \"(not shown) (click to show)\"; }\n"
             "}\n"
             "</script>\n");
}

void WritePageEnd(Brask::Writer &writer) { WriteText(writer, "  </body></html>"); }

}  // namespace Pektra
