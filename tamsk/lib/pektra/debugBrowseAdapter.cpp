/*
 * Serves HTML pages over HTTP for looking at managed objects and calling their methods. A GET
 * resolves the session, checks access, parses the query and renders a home, object, property path
 * or method page through a per-request DebugBrowseRenderer. A POST takes the same first steps,
 * reads the form, compares its nonce with the session key and dispatches the call, and the answer
 * is the method page again with a result or fault under the form. The adapter holds the shared
 * state (roots, callbacks, limits, session map), which Initialize must fill before Start lets
 * requests in. The form writer and the argument reader are a pair: how a field is drawn decides
 * how its posted text is read back.
 */
#include "tamsk/lib/pektra/debugBrowseAdapter.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/http/httpSession.h"
#include "tamsk/lib/brask/http/httpSvcConfig.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/logoutPage.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/soapDeserializationVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"

namespace Pektra {

using Brask::Http::GetHttpStatus;
using Brask::Http::HtmlEscape;
using Brask::Http::UrlEscape;

namespace {

// Cookie name under which BeginRequest has the session map look up the browser's session.
const char kSessionCookie[] = "velmor_debug_session";
const char kRealm[] = "Velmor Tolvar API Browser";
// Hidden form field that carries the session key. RenderMethodPage writes it, HandlePost compares
// it, and ReadArguments skips it so that it is not taken for a method argument.
const char kNonceField[] = "velmor-session-nonce";
// The placeholders are out of reading order: the first column shows %2, the name, and the second
// shows %1, the type. Callers therefore pass type, name, value, in that order.
const char kFieldRow[] = "<tr><td class=\"c2\">%2</td><td class=\"c1\">%1</td><td>%3</td></tr>";
// Bytes taken from the request body per read. HandlePost tests its limit after each piece, so the
// body can pass the limit by at most this much before it is refused.
constexpr int32_t kPostPiece = 512;

// Writes the text as it stands, with no placeholder substitution and no escaping, so callers pass
// finished markup. The length is narrowed to int32_t, which bounds the size of one write.
void WriteText(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Text that is safe inside a JavaScript string inside an HTML attribute.
std::string ScriptArg(const std::string &text) { return HtmlEscape(JavaScriptEscape(text)); }

// Carries the pektl mode over to the home page. With a service path of "/x" the result is
// "/x/?pektl=1" in that mode, where ParseRequestUri finds the flag again, and plain "/x"
// otherwise.
std::string HomeUrl(const DebugBrowseRenderer &renderer) {
   return renderer.pektlMode ? renderer.servicePath + "/?pektl=1" : renderer.servicePath;
}

// Must spell the same path as _logoutPath in the adapter's constructor, because HandleGet
// recognizes a logout by comparing the whole URI with it.
std::string LogoutUrl(const DebugBrowseRenderer &renderer) { return renderer.servicePath + "/logout"; }

// Leaves the last table open after its heading row. RenderPropertiesAndMethods must follow, since
// it adds the property rows and closes that table. The Home and Logout targets sit in a script
// string inside an attribute and so go through ScriptArg, while the visible texts need HtmlEscape
// alone.
void WriteObjectHeader(const DebugBrowseRenderer &renderer, const std::string &typeText, const std::string &moid,
                       Brask::Writer &writer) {
   Brask::Format(
      writer,
      "    <table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"\n           id=\"header-table\">\n"
      "     <tbody>\n      <tr>\n       <td class=\"header-cont\">\n        <span class=\"nav-button\" \n"
      "              onclick=\"location='%1';\">\n         Home\n        </span>\n       </td>\n"
      "       <td align=\"right\" width=\"100%\" class=\"header-cont\">\n"
      "        <span class=\"nav-button logout-button\"\n              onclick=\"location='%4';\">\n"
      "         Logout\n        </span>\n       </td>\n      </tr>\n      <tr>\n"
      "       <table summary=\"Table of properties for this Managed Object\">\n        <tr class=\"title\">\n"
      "         <td colspan=\"3\">\n          <span class=\"object\">\n"
      "           Managed Object Type: <strong>%2</strong>\n          </span>\n          <br />\n"
      "          <span class=\"property\">\n           Managed Object ID: <strong>%3</strong>\n"
      "          </span>\n          <br />\n          <span class=\"property\">&nbsp;</span>\n"
      "         </td>\n        </tr>\n       </table>\n      </tr>\n     </tbody>\n    </table>\n\n"
      "    <p class=\"table-title\">Properties</p>\n    <table>\n     <tr>\n      <th>Name</th>\n"
      "      <th>Type</th>\n      <th>Value</th>\n     </tr>\n",
      ScriptArg(HomeUrl(renderer)), HtmlEscape(typeText), HtmlEscape(moid), ScriptArg(LogoutUrl(renderer)));
}

// Expects the open Properties table from WriteObjectHeader, fills and closes it, then opens the
// Methods table and leaves that one for the caller to close. As it goes it records each shown
// property in values, from which the caller later writes the data island.
void RenderPropertiesAndMethods(const DebugBrowseRenderer &renderer, ManagedObject *object, Brask::Writer &writer,
                                DebugBrowseValueMap &values) {
   const ManagedObjectType *type = object->GetManagedType();
   MoRef *ref = object->_GetMoRef();
   std::vector<const ManagedProperty *> properties;
   type->GetProperties(properties);
   std::vector<std::string> names;
   std::map<std::string, const ManagedProperty *> byName;
   for (const ManagedProperty *property : properties) {
      // In pektl mode every property is listed; otherwise those that do not exist in the
      // renderer's version are left out.
      if (renderer.pektlMode || property->IsCompatible(renderer.version)) {
         names.push_back(property->GetName());
         byName[property->GetName()] = property;
      }
   }
   // The pektl page keeps the order in which the type reports its properties. The other page sorts
   // by plain string comparison, so names starting with an uppercase letter come before lowercase
   // ones.
   if (!renderer.pektlMode) {
      std::stable_sort(names.begin(), names.end());
   }
   // The cast gives null for an object that does not provide properties. Its rows are still
   // written then, each with a null value.
   auto *provider = dynamic_cast<PropertyProvider *>(object);
   for (const std::string &name : names) {
      const ManagedProperty *property = byName[name];
      Brask::Ref<Any> value;
      if (provider != nullptr) {
         try {
            provider->_FetchPropertyPath(name, false, nullptr, false, value);
         } catch (const Brask::Exception &e) {
            // One failing property must not cost the whole page: whatever the fetch may have
            // stored is dropped, the failure is logged, and the row is rendered with a null value
            // before the loop goes on.
            value = nullptr;
            if (renderer.logger->level >= Brask::Service::kLogInfo) {
               Brask::Service::Log(renderer.logger, Brask::Service::kLogInfo, "_FetchPropertyPath %1 exception %2",
                                   name, e.GetMessage());
            }
         }
      }
      // A secret property never reaches the page's data island.
      values[name] = property->IsSecret() ? nullptr : value;
      // The row is written for secret properties too. It gets the fetched value together with the
      // secret flag, so what is displayed in that case is decided inside RenderValueRow.
      RenderValueRow(renderer, name, property->GetType(), value.GetPtr(), ref, std::string(), kFieldRow, writer, true,
                     property->IsSecret());
   }
   // The first tag closes the Properties table that WriteObjectHeader opened. The Methods table
   // started here stays open when the function returns.
   WriteText(writer,
             "</table><br /><p class=\"table-title\">Methods</p><table>  <tr>     <th>Return Type</th>     "
             "<th>Name</th>  </tr>");
   std::vector<ManagedMethod *> methods;
   type->GetMethods(methods, true);
   // Sorts by GetName and keeps one entry per name, the last one reported. The order follows
   // GetName even when the visible label is the WSDL name.
   std::map<std::string, ManagedMethod *> ordered;
   for (ManagedMethod *method : methods) {
      // Outside pektl mode a method has to exist in the renderer's version and must not carry the
      // second flag.
      if (renderer.pektlMode || (method->IsCompatible(renderer.version) && !method->HasSecondFlag())) {
         ordered[method->GetName()] = method;
      }
   }
   for (const auto &entry : ordered) {
      const ManagedMethod *method = entry.second;
      // Only the label changes with the mode. The link below always passes GetName, because that
      // is the name that comes back in the request and is handed to FindMethod.
      const std::string &nameText = renderer.pektlMode ? method->GetName() : method->GetWsdlName();
      std::string returnText = method->GetResult() ? GetMappedName(renderer, method->GetResult()->GetType()) : "void";
      // The first three arguments are quoted script strings, escaped for script first and for HTML
      // second, since the browser undoes the attribute's escaping before the script is read. The
      // fourth is a bare true or false and so has no quotes.
      std::string link =
         Brask::FormatToString("<a href=\"javascript:openMethodInvocationWindow('%1','%2','%3', %4)\">%5</a>",
                               ScriptArg(renderer.servicePath), ScriptArg(ref->GetId()), ScriptArg(method->GetName()),
                               renderer.pektlMode ? "true" : "false", HtmlEscape(nameText));
      // The link is markup that was escaped piece by piece above, so it goes in unescaped;
      // escaping it again would show the tag as text.
      Brask::Format(writer, "<tr><td class=\"c1\" nowrap=\"nowrap\">%1</td><td nowrap=\"nowrap\">%2</td></tr>",
                    HtmlEscape(returnText), link);
   }
}

// Primitive or enumeration, arrays of them included.
bool IsPrimitiveParameter(const DataField *parameter) {
   const Type *type = parameter->GetType();
   // Just one array level is unwrapped. An array of int is judged by its item and counts as
   // primitive, an array of data objects does not, and an array of arrays ends up as kKindArray
   // below and does not either.
   if (type->GetKind() == kKindArray) {
      type = static_cast<const ArrayType *>(type)->GetItemType();
   }
   uint32_t kind = type->GetKind();
   return kind != kKindAny && kind != kKindDataObject && kind != kKindFault && kind != kKindManagedObject &&
          kind != kKindArray;
}

// A parameter can be an array through its type or through the field's own flag. Together with
// IsPrimitiveParameter this picks the form control and the way the posted text is read, so both
// sides must use the same test.
bool IsArrayParameter(const DataField *parameter) {
   return parameter->GetType()->GetKind() == kKindArray || parameter->IsArray();
}

// Names the offending parameter in the fault. ReadArguments runs inside Invoke's try block, so the
// fault ends up on the method page, under the form with the values the user posted.
[[noreturn]] void ThrowInvalidArgument(const std::string &name) {
   Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
   fault->invalidProperty = PropertyPath(name);
   fault->ThrowFault();
}

// Turns the posted fields into call arguments by position. Each parameter other than the nonce
// adds exactly one entry, in declaration order, or the function throws; an omitted optional
// parameter adds a placeholder so that those after it keep their places.
void ReadArguments(const Version *version, const ManagedMethod *method, const DebugBrowsePosted &posted,
                   MethodArgs &args) {
   // One handler and one parser serve all parameters; each field is parsed as a small document of
   // its own.
   Brask::Ref<Brask::Xml::XMLHandler> handler;
   Brask::Xml::CreateXMLDocHandler(handler);
   Brask::Ref<Brask::Xml::XMLParser> parser;
   Brask::Xml::CreateXMLParser(handler.GetPtr(), parser);
   for (const DataField *parameter : method->GetParameters()) {
      const std::string &name = parameter->GetName();
      if (name == kNonceField) {
         continue;
      }
      auto found = posted.find(name);
      // An empty field counts as a missing one, because a form posts its text fields even when the
      // user leaves them blank.
      if (found == posted.end() || found->second.empty()) {
         if (!parameter->IsOptional()) {
            ThrowInvalidArgument(name);
         }
         // An omitted optional array becomes an empty array, while any other omitted optional
         // parameter becomes null.
         if (IsArrayParameter(parameter)) {
            Brask::Ref<Any> empty;
            static_cast<const ArrayType *>(parameter->GetType())->CreateInstance(empty);
            args.push_back(empty);
         } else {
            args.push_back(nullptr);
         }
         continue;
      }
      std::string fragment = found->second;
      // A single primitive is typed as bare text, so it gets an element named after the parameter:
      // "5" for "count" becomes <count>5</count>. Arrays and objects are posted as XML that
      // already has its elements and must not be wrapped a second time.
      if (IsPrimitiveParameter(parameter) && !IsArrayParameter(parameter)) {
         fragment = Brask::FormatToString("<%1>%2</%1>", name, fragment);
      }
      // An XML document may have just one top element, but an array can be posted as several
      // siblings, such as <a>1</a><a>2</a>. The extra root makes such a fragment parseable, and
      // reading then starts at the root's first child.
      fragment = "<root>" + fragment + "</root>";
      Brask::Ref<Brask::Xml::Document> document;
      Brask::Xml::ElementNode *element = nullptr;
      try {
         parser->Parse(fragment, document);
         element = document ? Brask::Xml::GetFirstChildElement(document->GetRootElement()) : nullptr;
      } catch (const Brask::Xml::XMLParseException &) {
         // Malformed XML is reported as an invalid argument under the parameter's name, so the
         // user learns which field to correct.
         ThrowInvalidArgument(name);
      }
      // Well-formed input can still hold no element: "abc" posted for a data object parses as
      // <root>abc</root>, which has text but no child to read.
      if (element == nullptr) {
         ThrowInvalidArgument(name);
      }
      Brask::Ref<SoapDeserializationVisitor> reader;
      // Reading is driven by the declared type and the adapter's version, not by what the posted
      // XML claims to be.
      CreateSoapDeserializationVisitor(version, element, reader, parameter->GetType(), false);
      Brask::Ref<Any> value;
      DeserializeValue(reader.GetPtr(), value, nullptr);
      args.push_back(value);
   }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Method page and sample values

void RenderMethodResult(const DebugBrowseRenderer &renderer, const MoRef *ref, const Any *result,
                        Brask::Writer &writer) {
   // No result means nothing to show. The blank form of a GET depends on this, as does a void
   // call, for which DebugActivationResponse::Answer writes its own line.
   if (result == nullptr) {
      return;
   }
   Brask::Format(writer, "<p class=\"table-title\">Method Invocation Result: %1</p>",
                 HtmlEscape(GetMappedName(renderer, result->GetType())));
   Brask::Ref<Any> shown;
   // The table renderer takes a data object. A result of another kind, say the number 5, is put
   // into a DynamicProperty named "Return value" with 5 as its val, and that is shown instead. The
   // const_cast is there because the reference types hold non-const objects; the result is only
   // rendered.
   if (dynamic_cast<const DataObject *>(result) != nullptr) {
      shown = const_cast<Any *>(result);
   } else {
      Brask::Ref<DynamicProperty> wrapped(new DynamicProperty());
      wrapped->name = "Return value";
      wrapped->val = const_cast<Any *>(result);
      shown = wrapped.GetPtr();
   }
   // The downcast holds for both branches above: shown is either a result that passed the
   // DataObject test or the DynamicProperty made for it.
   WriteText(writer, RenderDataObjectTable(renderer, ref, static_cast<const DataObject *>(shown.GetPtr()), ""));
}

// Used for the blank form, for the answer to a call and for a call that failed before an answer.
// Result and posted may both be null; with posted null, each field starts with a sample. A null
// ref or method writes nothing at all.
void RenderMethodPage(const DebugBrowseRenderer &renderer, const MoRef *ref, const ManagedMethod *method,
                      const Any *result, Brask::Writer &writer, const DebugBrowsePosted *posted) {
   if (ref == nullptr || method == nullptr) {
      return;
   }
   std::string returnText = method->GetResult() ? GetMappedName(renderer, method->GetResult()->GetType()) : "void";
   std::string typeText = GetMappedName(renderer, ref->GetObjectType());
   const std::string &methodText = renderer.pektlMode ? method->GetName() : method->GetWsdlName();
   Brask::Format(writer,
                 "<table><tbody><tr class=\"title\"><td colspan=\"3\"><span class=\"object\">Managed Object Type: "
                 "<strong>%1</strong></span><br /><span class=\"property\">Managed Object ID: <strong>%2</strong>"
                 "</span><br /><span class=\"property\">Method: <strong>%3</strong></span></td></tr></tbody></table>"
                 "<br /><h1>%4 %3</h1>",
                 HtmlEscape(typeText), HtmlEscape(ref->GetId()), HtmlEscape(methodText), HtmlEscape(returnText));
   std::string rows;
   for (const DataField *parameter : method->GetParameters()) {
      if (!renderer.pektlMode && !parameter->IsCompatible(renderer.version)) {
         continue;
      }
      const std::string &name = parameter->GetName();
      std::string value;
      // With posted null the iterator is a default one that must not be used. The test below
      // checks posted first and so never compares it.
      auto found = posted ? posted->find(name) : DebugBrowsePosted::const_iterator();
      if (posted != nullptr && found != posted->end()) {
         value = found->second;
      } else {
         value = BuildSampleArgumentXml(renderer, parameter);
      }
      std::string input;
      // Must stay in step with the same test in ReadArguments. The one-line input holds bare text,
      // which is wrapped in an element when it comes back; the text area holds XML complete with
      // its elements, which is taken as it is.
      if (IsPrimitiveParameter(parameter) && !IsArrayParameter(parameter)) {
         input = Brask::FormatToString("<input name=\"%1\" value=\"%2\" type=\"text\" />", HtmlEscape(name),
                                       HtmlEscape(value));
      } else {
         // Escaping makes the browser show the sample XML as editable text instead of treating it
         // as page markup, and the form posts the plain characters back.
         input = Brask::FormatToString("<textarea cols=\"10\" rows=\"5\" name=\"%1\">%2</textarea>", HtmlEscape(name),
                                       HtmlEscape(value));
      }
      Brask::FormatAppend(rows,
                          "<tr><td class=\"c1\" nowrap=\"nowrap\"><strong>%1</strong> (%2)</td><td class=\"c2\" "
                          "nowrap=\"nowrap\">%3</td><td>%4</td></tr>",
                          HtmlEscape(name), parameter->IsOptional() ? "optional" : "required",
                          HtmlEscape(GetMappedName(renderer, parameter->GetType())), input);
   }
   // The ampersands are written as entities because the string goes into an attribute. The object
   // and method travel in the URL, where HandlePost reads them, and the suffix keeps the current
   // mode across the call.
   std::string action = Brask::FormatToString("%1/?moid=%2&amp;method=%3%4", HtmlEscape(renderer.servicePath),
                                              UrlEscape(ref->GetId()), UrlEscape(method->GetName()),
                                              PektlSuffix(renderer));
   // The placeholders are not in textual order: %3 and %4, the nonce field's name and value, come
   // before %2, the parameter rows. The session key written here is what HandlePost later demands
   // back.
   Brask::Format(writer,
                 "<form name=\"method\" action=\"%1\" method=\"post\"><input name=\"%3\" type=\"hidden\" "
                 "value=\"%4\"><p class=\"table-title\">Parameters</p><table cellspacing=\"0\"><tr><th>Name</th>"
                 "<th>Type</th><th>Value</th></tr>%2<tr><td colspan=\"3\"></td></tr></table></form><br /><table><tr>"
                 "<td class=\"c1\" align=\"right\"><a href=\"javascript:invokeMethod()\">Invoke Method</a></td></tr>"
                 "</table>",
                 action, rows, kNonceField, HtmlEscape(renderer.session->GetKey()));
   WriteText(writer, "<br />");
   RenderMethodResult(renderer, ref, result, writer);
}

// Gives the starting text for a field. Primitives and arrays of primitives get none, so those
// fields open blank; for other types a sample value is built and serialized, so the user can edit
// a complete XML skeleton.
std::string BuildSampleArgumentXml(const DebugBrowseRenderer &renderer, const DataField *parameter) {
   if (IsPrimitiveParameter(parameter)) {
      return std::string();
   }
   Brask::Ref<Any> sample;
   BuildSampleValue(parameter->GetType(), 0, sample);
   Brask::Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
   // The element is named after the parameter, giving the sample the shape in which ReadArguments
   // expects the posted text.
   SoapSerializationVisitor visitor(*out, renderer.version, nullptr, parameter->GetName().c_str(), 7);
   SerializeField(parameter, sample.GetPtr(), visitor, 0);
   return out->GetString();
}

namespace {

// The URL and the bytes below are shared by the single and the array samples, so both show the
// same placeholder.
const char kSampleUrl[] = "http://www.example.com/path";
const Binary kSampleBinary = {0xDE, 0xAD, 0xC0, 0xDE};

// Makes an array with exactly one item. The braces choose the list constructor, so
// OneElement<int32_t>(0) holds a single zero, whereas std::vector<int32_t>(0) would be empty. The
// raw pointer has no owner yet, and callers put it into a Ref at once.
template <class T>
Any *OneElement(const T &value) {
   return new Array<T>(std::vector<T>{value});
}

// Builds a one-item sample array for each supported item kind. Depth matters only for data objects
// and faults, which lead back into BuildSampleValue. An array whose items are arrays has no case
// here and ends in PEKTRA_NOT_REACHED.
void BuildSampleArray(const ArrayType *type, int depth, Brask::Ref<Any> &out) {
   const Type *item = type->GetItemType();
   switch (item->GetKind()) {
   case kKindAny: {
      Brask::Ref<DataArray<Any>> array(new DataArray<Any>());
      array->AppendAny(new Primitive<std::string>("TYPE::ANY"));
      out = array.GetPtr();
      return;
   }
   case kKindBool:
      out = OneElement(false);
      return;
   case kKindByte:
      // The item type is spelled out because a plain 0 would deduce int and produce an array of
      // the wrong type.
      out = OneElement<int8_t>(0);
      return;
   case kKindShort:
      out = OneElement<int16_t>(0);
      return;
   case kKindInt:
      out = OneElement<int32_t>(0);
      return;
   case kKindLong:
      out = OneElement<int64_t>(0);
      return;
   case kKindFloat:
      out = OneElement<float>(0);
      return;
   case kKindDouble:
      out = OneElement<double>(0);
      return;
   case kKindString:
      out = OneElement<std::string>("string");
      return;
   case kKindDateTime:
      out = OneElement(Brask::DateTime::FromMicros(0, false));
      return;
   case kKindUri:
      out = OneElement(Uri(kSampleUrl));
      return;
   case kKindBinary:
      out = OneElement(kSampleBinary);
      return;
   case kKindTypeName:
      out = OneElement(TypeName("TypeName"));
      return;
   case kKindMethodName:
      out = OneElement(MethodName("MethodName"));
      return;
   case kKindPropertyPath:
      out = OneElement(PropertyPath("Property.Path"));
      return;
   case kKindEnum: {
      auto *enumType = static_cast<const EnumType *>(item);
      // Enumeration arrays have their own type, so an array holding the first value's name is
      // built and then converted by the type itself. The enumeration must have at least one value.
      Brask::Ref<Any> names(OneElement(enumType->GetValueName(0)));
      enumType->FromNameArray(names.GetPtr(), out);
      return;
   }
   case kKindDataObject:
   case kKindFault: {
      Brask::Ref<Any> element;
      // The item counts as one level deeper than its array. Without the increase, a type that
      // contains arrays of itself would recurse without end.
      BuildSampleValue(item, depth + 1, element);
      // A null item means the depth limit was reached. The whole array is then null, and the
      // object that would have held it leaves the field unset.
      if (!element) {
         out = nullptr;
         return;
      }
      Brask::Ref<Any> array;
      // The type creates the array so that it has the exact item type; the generic base is enough
      // for appending to it.
      static_cast<const DataObjectType *>(item)->CreateArrayInstance(array);
      NarrowValue<DataArrayBase>(array.GetPtr())->AppendAny(element.GetPtr());
      out = array;
      return;
   }
   case kKindManagedObject: {
      Brask::Ref<DataArray<MoRef>> array(new DataArray<MoRef>());
      // A reference with made-up ids, needed for its shape in the XML; the user replaces it with a
      // real id.
      Brask::Ref<MoRef> ref;
      MoRef::GetWithServerGuid(ref, item, "MOID", "Server GUID");
      array->Append(ref.GetPtr());
      out = array.GetPtr();
      return;
   }
   default:
      PEKTRA_NOT_REACHED();
   }
}

}  // namespace

// Builds a placeholder of the given type, recursing through object fields and array items. Two
// limits end the recursion for types that contain themselves: optional fields are filled only in
// objects at depth 3 or less, and beyond depth 10 the result is null whatever the type. Callers
// must therefore accept a null value.
void BuildSampleValue(const Type *type, int depth, Brask::Ref<Any> &out) {
   // Cleared first, so that a caller's old value is not mistaken for a sample when the depth limit
   // returns early.
   out = nullptr;
   if (depth > 10) {
      return;
   }
   switch (type->GetKind()) {
   case kKindAny:
      out = new Primitive<std::string>("TYPE::ANY");
      return;
   case kKindBool:
      out = GetBoxedBool(false);
      return;
   case kKindByte:
      out = new Primitive<int8_t>(0);
      return;
   case kKindShort:
      out = new Primitive<int16_t>(0);
      return;
   case kKindInt:
      out = new Primitive<int32_t>(0);
      return;
   case kKindLong:
      out = new Primitive<int64_t>(0);
      return;
   case kKindFloat:
      out = new Primitive<float>(0);
      return;
   case kKindDouble:
      out = new Primitive<double>(0);
      return;
   case kKindString:
      out = new Primitive<std::string>("");
      return;
   case kKindDateTime:
      out = new Primitive<Brask::DateTime>(Brask::DateTime::FromMicros(0, false));
      return;
   case kKindUri:
      out = new Primitive<Uri>(Uri(kSampleUrl));
      return;
   case kKindBinary:
      out = new Primitive<Binary>(kSampleBinary);
      return;
   case kKindTypeName:
      out = new Primitive<TypeName>(TypeName("Type Name"));
      return;
   case kKindMethodName:
      out = new Primitive<MethodName>(MethodName("Method Name"));
      return;
   case kKindPropertyPath:
      out = new Primitive<PropertyPath>(PropertyPath("Property Path"));
      return;
   case kKindEnum: {
      auto *enumType = static_cast<const EnumType *>(type);
      // The first declared value stands in for the enumeration, which must therefore have at least
      // one.
      enumType->CreateValue(enumType->GetValueName(0), out);
      return;
   }
   case kKindDataObject:
   case kKindFault: {
      Brask::Ref<DataObject> object;
      static_cast<const DataObjectType *>(type)->CreateInstance(object);
      for (const DataProperty *field : object->GetDataType()->GetPropertyList()) {
         // Take a type with an optional field of its own type. Objects at depths 0 to 3 fill it,
         // and the one at depth 4 skips it, so the sample is five objects deep. A required field
         // is always tried and stops only at the limit of 10.
         if (field->IsOptional()) {
            if (depth > 3) {
               continue;
            }
            // These two are left out by name at every depth, but only while they are optional.
            if (field->GetName() == "dynamicProperty" || field->GetName() == "dynamicType") {
               continue;
            }
         }
         Brask::Ref<Any> value;
         BuildSampleValue(field->GetType(), depth + 1, value);
         // Null comes from the depth limit. The field then stays as CreateInstance left it.
         if (value) {
            field->SetValue(object.GetPtr(), value.GetPtr());
         }
      }
      out = object.GetPtr();
      return;
   }
   case kKindManagedObject: {
      Brask::Ref<MoRef> ref;
      MoRef::GetWithServerGuid(ref, type, "MOID", "Server GUID");
      out = ref.GetPtr();
      return;
   }
   case kKindArray:
      BuildSampleArray(static_cast<const ArrayType *>(type), depth, out);
      return;
   default:
      PEKTRA_NOT_REACHED();
   }
}

// ---------------------------------------------------------------------------------------------
// Invocation answer

DebugActivationResponse::DebugActivationResponse(MoRef *ref, const ManagedMethod *method,
                                                 Brask::Http::Response *response, DebugBrowseRenderer *renderer,
                                                 const DebugBrowsePosted &posted)
    : _ref(ref),
      _method(const_cast<ManagedMethod *>(method)),
      _response(response),
      _renderer(renderer),
      _posted(posted) {}

// Writes the complete page for a finished call. The posted values go back into the form, so the
// user can change one and call again. Complete has to come last, as it ends the response.
void DebugActivationResponse::Answer(const Any *result, bool isVoid) {
   _response->SetContentType("text/html; charset=utf-8", "");
   WritePageHead(*_response);
   RenderMethodPage(*_renderer, _ref.GetPtr(), _method.GetPtr(), result, *_response, &_posted);
   // RenderMethodPage writes no result section for a null result, so the word "void" is added here
   // in its place.
   if (isVoid) {
      Brask::Format(*_response, "<p class=\"table-title\">Method Invocation Result: %1</p>", "void");
   }
   WritePageEnd(*_response);
   _response->Complete();
}

// A null result is what marks a void call, so a method that declares a return type but returns
// null is shown as "void" as well.
void DebugActivationResponse::SetResult(const Any *result) { Answer(result, result == nullptr); }

// A fault takes the same path as an ordinary result and is rendered as one, under the title with
// its type name.
void DebugActivationResponse::SetFault(const MethodFault *fault) { Answer(fault, false); }

// ---------------------------------------------------------------------------------------------
// The adapter

DebugBrowseAdapterImpl::DebugBrowseAdapterImpl(Brask::Service::Logger *logger, AdapterServer *server,
                                               Brask::System::ServerSocket *socket, const Version *version,
                                               const std::string &servicePath, Brask::Service::Config *config,
                                               Brask::Http::HttpSessionMap *sessions)
    : Brask::Http::RequestHandlerMixin(logger),
      _logger(logger),
      _server(server),
      _config(config),
      _sessions(sessions ? sessions : Brask::Http::GetHttpSessionMap()),
      _version(version),
      _servicePath(servicePath),
      _logoutPath(servicePath + "/" + "logout"),
      _logoutFinishPath(servicePath + "/" + "logout/finish") {
   // The service is created with the socket here, but the adapter becomes its handler only in
   // Start. Until Initialize has run, the login, logout, resolver and access callbacks that every
   // page relies on are not set.
   Brask::Http::CreateHttpSvc(socket, logger, Brask::Http::GetAllSecurityHeaders(), _http, config);
}

DebugBrowseAdapterImpl::~DebugBrowseAdapterImpl() = default;

// Takes the callbacks and reads the settings. Call it before Start, because the request handlers
// use these members without checking that they were set.
void DebugBrowseAdapterImpl::Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login,
                                        const DebugBrowseLogout &logout, const DebugBrowseResolver &resolver,
                                        const DebugBrowseRootAccess &rootAccess) {
   _login = login;
   _logout = logout;
   _resolver = resolver;
   _rootAccess = rootAccess;
   _roots = roots;
   Brask::Service::Config *config = _config.GetPtr();
   // A configuration passed to the constructor wins. The application's own is the fallback, and it
   // is asked for only once the application is initialized.
   if (config == nullptr && Brask::Service::IsAppInitialized()) {
      config = Brask::Service::GetApp()->GetConfig();
   }
   Brask::Ref<Brask::Service::Config::View> root;
   if (config != nullptr && config->GetRootView(root) && root) {
      // When the setting cannot be read, object names are shown. Without any configuration this
      // code does not run and the member keeps its initial value.
      if (!root->GetBool("pektra/mob/displayObjectName", _displayObjectNames)) {
         _displayObjectNames = true;
      }
      root->GetLong("pektra/mob/maxPostRequestSizeKB", _maxPostRequestSizeKB);
   }
   if (_logger->level >= Brask::Service::kLogVerbose) {
      Brask::Service::Log(_logger, Brask::Service::kLogVerbose, "Max POST request size: %1 KB", _maxPostRequestSizeKB);
   }
}

// Variant for callers without an access rule of their own: access is decided by the "System.View"
// privilege on the root entity. The global authorization objects must already exist; if the
// manager, the checker or the root entity is missing, it throws InvalidStateException before any
// member is changed.
void DebugBrowseAdapterImpl::Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login,
                                        const DebugBrowseLogout &logout, const DebugBrowseResolver &resolver) {
   Brask::Ref<Brask::Authorize::AuthorizeManager> manager;
   Brask::Ref<Brask::Authorize::PrivilegeChecker> checker;
   Brask::Authorize::GetGlobalAuthorizeObject(manager);
   Brask::Authorize::GetGlobalPrivilegeChecker(checker);
   if (!manager || !checker) {
      throw Brask::InvalidStateException();
   }
   Brask::Ref<Brask::Authorize::AuthEntity> rootEntity;
   checker->GetRootEntity(rootEntity);
   if (!rootEntity) {
      throw Brask::InvalidStateException();
   }
   // The lambda holds counted references to the manager and the root entity, so both live as long
   // as the rule does. The plain this pointer is enough because the rule is stored in the
   // adapter's own member.
   Initialize(roots, login, logout, resolver, [this, manager, rootEntity](Brask::Session *session) {
      return DefaultHasRootAccess(manager.GetPtr(), rootEntity.GetPtr(), session);
   });
}

// An exception during the check counts as no access. CheckAccess then goes on to basic
// credentials, so the request is not broken off by the error.
bool DebugBrowseAdapterImpl::DefaultHasRootAccess(Brask::Authorize::AuthorizeManager *manager,
                                                  Brask::Authorize::AuthEntity *root, Brask::Session *session) {
   try {
      return Brask::Authorize::CheckEntityPrivilege(manager, session, root, "System.View");
   } catch (const Brask::Exception &e) {
      if (_logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(_logger, Brask::Service::kLogVerbose,
                             "DebugBrowseAdapterImpl::DefaultHasRootAccess threw exception %1", e.GetMessage());
      }
      return false;
   }
}

// The handler is set before the service starts, so that the first request already finds it.
void DebugBrowseAdapterImpl::Start() {
   _http->SetDefaultRequestHandler(this);
   _http->Start();
}

// The adapter keeps the service and the service keeps the adapter as its handler, so dropping the
// handler also breaks that circle of references. The service is stopped first so that it does not
// run without a handler.
void DebugBrowseAdapterImpl::Stop() {
   _http->Stop();
   // The service held the adapter as its handler; accepted connections keep their own reference.
   _http->SetDefaultRequestHandler(nullptr);
}

// Writes an output only when its parameter is found, so callers pass empty strings and false. The
// doPath and method values are read only when a moid is present, while pektl counts without one:
// "?pektl" alone gives the home page in that mode.
void DebugBrowseAdapterImpl::ParseRequestUri(const std::string &uri, std::string &moid, std::string &doPath,
                                             std::string &method, bool &pektl) {
   size_t question = uri.find('?');
   if (question == std::string::npos) {
      return;
   }
   std::map<std::string, std::string> query;
   Brask::Http::ParseQueryString(uri.substr(question + 1), query);
   // The parser drops a last pair with an empty value, but "pektl" counts whatever its value.
   std::string text = uri.substr(question + 1);
   // Walks the raw query pair by pair. For "moid=x&pektl=" the pairs are "moid=x" and "pektl=",
   // and the name of the second sets the flag. A pair without "=" is taken whole as a name. The
   // bound includes text.size() because a trailing "&" puts begin there; substr then yields an
   // empty pair and the loop ends.
   for (size_t begin = 0; begin <= text.size();) {
      size_t stop = text.find('&', begin);
      std::string pair = text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
      if (Brask::Http::UrlUnescape(pair.substr(0, pair.find('='))) == "pektl") {
         pektl = true;
      }
      if (stop == std::string::npos) {
         break;
      }
      begin = stop + 1;
   }
   auto found = query.find("moid");
   if (found == query.end()) {
      return;
   }
   moid = found->second;
   if ((found = query.find("doPath")) != query.end()) {
      doPath = found->second;
   }
   if ((found = query.find("method")) != query.end()) {
      method = found->second;
   }
}

// Folds three outcomes into false: the resolver says no, it yields a null object, or it throws.
// Out is assigned only on success. The request handlers answer false with a 404, and the home page
// skips the object.
bool DebugBrowseAdapterImpl::ResolveObject(const std::string &moid, Brask::Ref<ManagedObject> &out) {
   try {
      Brask::Ref<ManagedObject> object;
      if (_resolver(moid, object) && object) {
         out = object;
         return true;
      }
      return false;
   } catch (const Brask::Exception &e) {
      if (_logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(_logger, Brask::Service::kLogVerbose, "Exception in ResolveObject for moid: %1 : %2", moid,
                             e.GetMessage());
      }
      return false;
   }
}

// A renderer is made for each request, because the mode and the session differ between requests
// while the rest comes from the adapter.
Brask::Ref<DebugBrowseRenderer> DebugBrowseAdapterImpl::MakeRenderer(bool pektl, Brask::Session *session) {
   return Brask::Ref<DebugBrowseRenderer>(new DebugBrowseRenderer(pektl, _displayObjectNames, _version, _resolver,
                                                                  _logger.GetPtr(), session, _servicePath));
}

// When this returns false the 503 has already been sent, and the caller must return without
// writing. On success the activation carries no object or method, just the session and version
// under which the request's own property reads and rendering run.
bool DebugBrowseAdapterImpl::BeginRequest(Brask::Http::Request *request, Brask::Http::Response *response,
                                          Brask::Ref<Brask::Session> &session, Brask::Ref<Activation> &activation) {
   if (_sessions->ResolveSession(request, kSessionCookie, response, session) < 0 || !session) {
      response->SendError(GetHttpStatus(503));
      return false;
   }
   activation = new Activation(nullptr, nullptr, MethodArgs(), session.GetPtr(), nullptr, nullptr, _version);
   return true;
}

namespace {

// The session is tested first, so credentials are looked at only when it lacks access. When the
// result is false the response already holds the request for basic credentials, and the caller
// must leave it alone.
bool CheckAccess(const DebugBrowseRootAccess &rootAccess, const DebugBrowseLogin &login, Brask::Session *session,
                 Brask::Http::Request *request, Brask::Http::Response *response) {
   if (rootAccess(session)) {
      return true;
   }
   std::string user;
   std::string password;
   if (!request->GetBasicCredentials(user, password) || !login(user, password)) {
      response->RequestBasicAuth(kRealm);
      return false;
   }
   return true;
}

}  // namespace

void DebugBrowseAdapterImpl::HandleHead(Brask::Http::Request *request, Brask::Http::Response *response) {
   // The end page of a logout is the one address that answers HEAD; every other one is reported as
   // not supported.
   if (request->GetUri() == _logoutFinishPath) {
      SendLogoutPage(_logger.GetPtr(), request, response, false);
      return;
   }
   RespondNotSupported(request, response, "HEAD", _logger.GetPtr(), false);
}

void DebugBrowseAdapterImpl::HandleGet(Brask::Http::Request *request, Brask::Http::Response *response) {
   std::string uri = request->GetUri();
   // Answered before BeginRequest, so that showing the page after a logout does not go through
   // session lookup again.
   if (uri == _logoutFinishPath) {
      SendLogoutPage(_logger.GetPtr(), request, response, true);
      return;
   }
   Brask::Ref<Brask::Session> session;
   Brask::Ref<Activation> activation;
   if (!BeginRequest(request, response, session, activation)) {
      return;
   }
   // Declared after the activation and therefore destroyed before it, so the scope never refers to
   // an activation that is gone.
   ActivationScope scope(activation.GetPtr(), nullptr);
   // Comes before the access check, so a user without access can still log out and is not asked
   // for a password first. The redirect leads to the page that needs no session.
   if (uri == _logoutPath) {
      _logout(session.GetPtr());
      response->Redirect(_logoutFinishPath);
      return;
   }
   if (!CheckAccess(_rootAccess, _login, session.GetPtr(), request, response)) {
      return;
   }
   std::string moid;
   std::string doPath;
   std::string methodName;
   bool pektl = false;
   ParseRequestUri(uri, moid, doPath, methodName, pektl);
   Brask::Ref<DebugBrowseRenderer> renderer = MakeRenderer(pektl, session.GetPtr());
   if (moid.empty()) {
      RenderHomePage(*renderer, response);
      return;
   }
   Brask::Ref<ManagedObject> object;
   if (!ResolveObject(moid, object)) {
      response->SendError(GetHttpStatus(404));
      return;
   }
   const ManagedMethod *method = nullptr;
   if (!methodName.empty()) {
      // Looked up before any rendering, so an unknown method name gets a 404 and not a partly
      // built page.
      method = object->GetManagedType()->FindMethod(methodName);
      if (method == nullptr) {
         response->SendError(GetHttpStatus(404));
         return;
      }
   }
   // The page is made whole before anything is sent, so a failing property path still gets its
   // status answer.
   Brask::Ref<Brask::StringWriter> page = Brask::CreateStringWriter();
   WritePageHead(*page);
   // A method takes precedence over doPath when the query has both. The null result and null
   // posted values give the blank form filled with samples.
   if (method != nullptr) {
      RenderMethodPage(*renderer, object->_GetMoRef(), method, nullptr, *page, nullptr);
   } else if (doPath.empty()) {
      RenderObjectPage(*renderer, object.GetPtr(), moid, *page);
   } else if (!RenderPropertyPathPage(*renderer, object.GetPtr(), moid, doPath, *page)) {
      // The page text so far, head included, is simply dropped; none of it has reached the
      // response.
      response->SendError(GetHttpStatus(500));
      return;
   }
   WritePageEnd(*page);
   response->SetContentType("text/html; charset=utf-8", "");
   WriteText(*response, page->GetString());
   response->Complete();
}

// Shows all roots one after the other on a single page, each with its own header and tables. The
// values are gathered over the whole loop, so that one data island at the end covers the page.
void DebugBrowseAdapterImpl::RenderHomePage(DebugBrowseRenderer &renderer, Brask::Http::Response *response) {
   Brask::Ref<Brask::StringWriter> page = Brask::CreateStringWriter();
   WritePageHead(*page);
   DebugBrowseValueMap values;
   for (const Brask::Ref<ManagedObject> &root : _roots) {
      // Each root is resolved again by its id, so the page shows what the resolver returns now and
      // not the object given to Initialize.
      const std::string &moid = root->_GetMoRef()->GetId();
      Brask::Ref<ManagedObject> object;
      // A root that does not resolve is left off the page.
      if (!ResolveObject(moid, object)) {
         continue;
      }
      std::string typeText = GetMappedName(renderer, object->GetManagedType());
      if (_logger->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(_logger, Brask::Service::kLogVerbose, "MO %1: typeName: %2, homeUrl: %3", moid, typeText,
                             HomeUrl(renderer));
      }
      WriteObjectHeader(renderer, typeText, moid, *page);
      RenderPropertiesAndMethods(renderer, object.GetPtr(), *page, values);
      // Closes the Methods table that RenderPropertiesAndMethods left open, before the next root
      // starts its own.
      WriteText(*page, "</table><br />");
   }
   if (!renderer.pektlMode) {
      WriteObjectDataIsland(_version, values, *page);
   }
   WritePageEnd(*page);
   response->SetContentType("text/html; charset=utf-8", "");
   WriteText(*response, page->GetString());
   response->Complete();
}

// Same parts as one root on the home page, but for a single object and with its own data island.
// The caller supplies the page head and end.
void DebugBrowseAdapterImpl::RenderObjectPage(DebugBrowseRenderer &renderer, ManagedObject *object,
                                              const std::string &moid, Brask::Writer &writer) {
   WriteObjectHeader(renderer, GetMappedName(renderer, object->GetManagedType()), moid, writer);
   DebugBrowseValueMap values;
   RenderPropertiesAndMethods(renderer, object, writer, values);
   WriteText(writer, "</table>");
   if (!renderer.pektlMode) {
      WriteObjectDataIsland(_version, values, writer);
   }
}

// Returns false when the object provides no properties, the path cannot be fetched, or the value
// has a type the page cannot show. Other exceptions go on to the caller. A path that leads to null
// is still a success and gives a page with an empty type and no rows.
bool DebugBrowseAdapterImpl::RenderPropertyPathPage(DebugBrowseRenderer &renderer, ManagedObject *object,
                                                    const std::string &moid, const std::string &path,
                                                    Brask::Writer &writer) {
   // Everything goes into a private buffer first. A type mismatch can surface halfway through the
   // rows, and the caller's writer must then have received nothing.
   Brask::Ref<Brask::StringWriter> out = Brask::CreateStringWriter();
   try {
      auto *provider = dynamic_cast<PropertyProvider *>(object);
      Brask::Ref<Any> value;
      if (provider == nullptr || !provider->_FetchPropertyPath(path, false, nullptr, false, value)) {
         return false;
      }
      std::string typeText = value ? GetMappedName(renderer, value->GetType()) : std::string();
      Brask::Format(*out,
                    "    <span class=\"nav-button\" onclick=\"location='%1';\">Home</span>    <span class=\"nav-button "
                    "logout-button\" onclick=\"location='%5';\">       Logout    </span>    <table summary=\"Table "
                    "of properties for this Data Object\">      <tr class=\"title\">         <td colspan=\"3\">      "
                    "    <span class=\"object\">Data Object Type: <strong>%2</strong></span><br/>          <span "
                    "class=\"property\">Parent Managed Object ID: <strong>%3</strong></span><br/>          <span "
                    "class=\"property\">Property Path: <strong>%4</strong></span>         </td>      </tr>        "
                    " </table>         <p class=\"table-title\">Properties</p>         <table>                <tr> "
                    "                 <th>Name</th>                  <th>Type</th>                  <th>Value</th>   "
                    "             </tr>",
                    ScriptArg(HomeUrl(renderer)), HtmlEscape(typeText), HtmlEscape(moid), HtmlEscape(path),
                    ScriptArg(LogoutUrl(renderer)));
      MoRef *ref = object->_GetMoRef();
      if (value && value->GetType()->GetKind() == kKindArray) {
         auto *array = NarrowValue<const DataArrayBase>(value.GetPtr());
         // Each item becomes a row named by its index, "[0]", "[1]" and so on, with the item's own
         // table nested in the value column. A null item keeps its row, so the indexes stay right.
         for (uint32_t i = 0; i < array->GetLength(); ++i) {
            auto *element = NarrowValue<const DataObject>(array->GetAt(i));
            Brask::Format(*out, kFieldRow, HtmlEscape(GetMappedName(renderer, element ? element->GetType() : nullptr)),
                          Brask::FormatToString("[%1]", i), RenderDataObjectTable(renderer, ref, element, path));
         }
      } else if (value) {
         // A single object needs no nesting: its fields become rows of the table opened above.
         RenderDataObjectFields(renderer, ref, NarrowValue<const DataObject>(value.GetPtr()), path, *out, true);
      }
      WriteText(*out, "</table>");
      if (!renderer.pektlMode && value) {
         WriteDataObjectIsland(_version, value.GetPtr(), *out);
      }
   } catch (const Brask::TypeMismatchException &) {
      return false;
   }
   WriteText(writer, out->GetString());
   return true;
}

// Runs a method call. The object and method come from the URL and the arguments from the body.
// Session, access, object and method are settled before the body is read, and nothing is
// dispatched until the nonce has matched.
void DebugBrowseAdapterImpl::HandlePost(Brask::Http::Request *request, Brask::Http::Response *response) {
   Brask::Ref<Brask::Session> session;
   Brask::Ref<Activation> activation;
   if (!BeginRequest(request, response, session, activation)) {
      return;
   }
   ActivationScope scope(activation.GetPtr(), nullptr);
   if (!CheckAccess(_rootAccess, _login, session.GetPtr(), request, response)) {
      return;
   }
   std::string moid;
   std::string doPath;
   std::string methodName;
   bool pektl = false;
   ParseRequestUri(request->GetUri(), moid, doPath, methodName, pektl);
   Brask::Ref<ManagedObject> object;
   if (!ResolveObject(moid, object)) {
      response->SendError(GetHttpStatus(404));
      return;
   }
   const ManagedMethod *method = object->GetManagedType()->FindMethod(methodName);
   if (method == nullptr) {
      response->SendError(GetHttpStatus(404));
      return;
   }
   std::string body;
   // A negative setting is treated as 0, which refuses any body that is not empty. Otherwise
   // kilobytes become bytes: a setting of 2 allows 2048.
   const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(_maxPostRequestSizeKB, 0)) * 1024;
   char piece[kPostPiece];
   for (;;) {
      // Zero or a negative count ends the loop, and what has arrived by then is taken as the body.
      int32_t count = request->Read(piece, kPostPiece);
      if (count <= 0) {
         break;
      }
      body.append(piece, count);
      // Checked after every piece, so an oversized body is refused early and not collected in full
      // first. A body of exactly the limit is accepted.
      if (body.size() > limit) {
         response->SendError(GetHttpStatus(400));
         return;
      }
   }
   DebugBrowsePosted posted;
   // A form body has the same encoding as a query string, so the same parser serves. That it drops
   // a last pair with an empty value does no harm, as ReadArguments treats empty and missing
   // fields alike.
   Brask::Http::ParseQueryString(body, posted);
   Brask::Ref<DebugBrowseRenderer> renderer = MakeRenderer(pektl, session.GetPtr());
   auto nonce = posted.find(kNonceField);
   // The cookie alone proves little, because a browser sends it with forms from other sites too.
   // The key in the hidden field shows that the form came from a page rendered for this session. A
   // form left open from an earlier session fails here as well.
   if (nonce == posted.end() || nonce->second != session->GetKey()) {
      // Leads back to the GET form of the same method, which is rendered with the current
      // session's key, so submitting it again can succeed.
      std::string link = Brask::FormatToString("%1/?moid=%2&amp;method=%3%4", HtmlEscape(_servicePath), UrlEscape(moid),
                                               UrlEscape(methodName), PektlSuffix(*renderer));
      std::string text = Brask::FormatToString(
         "<h1>403: Forbidden</h1><h3>Possible XSRF (Cross-Site Request Forgery) detected.</h3>If you believe you "
         "have received this in error, follow the link <a href=\"%1\">here</a>, and resubmit your request.  If you "
         "continue to receive this error, please be sure you have cookies enabled.",
         link);
      if (_logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(_logger, Brask::Service::kLogError,
                             "The nonce is a unique ID you should have with every session. In this case it is "
                             "missing/wrong/from an old session and the error message you will get is \n%1",
                             text);
      }
      static const Brask::Http::HttpStatus kForbidden{403, "Forbidden: Possible Cross-Site Request Forgery"};
      response->SetStatus(kForbidden);
      response->SetContentType("text/html", "");
      WriteText(*response, text);
      response->Complete();
      return;
   }
   Invoke(*renderer, object.GetPtr(), method, posted, response);
}

// Has two ways to answer. If the call is dispatched, the DebugActivationResponse given to it
// writes the page, and this function must not touch the response. If reading the arguments or
// dispatching throws, the exception becomes a fault and the page is written here.
void DebugBrowseAdapterImpl::Invoke(DebugBrowseRenderer &renderer, ManagedObject *object, const ManagedMethod *method,
                                    const DebugBrowsePosted &posted, Brask::Http::Response *response) {
   MoRef *ref = object->_GetMoRef();
   Brask::Ref<MethodFault> fault;
   try {
      MethodArgs args;
      // Inside the try block on purpose, so that a missing or malformed argument appears as a
      // fault on the form page.
      ReadArguments(_version, method, posted, args);
      Brask::Ref<DebugActivationResponse> target(new DebugActivationResponse(ref, method, response, &renderer, posted));
      Brask::Ref<Activation> activation(
         new Activation(ref, method, args, renderer.session.GetPtr(), nullptr, target.GetPtr(), _version));
      _server->Dispatch(activation.GetPtr());
      return;
   } catch (const MethodFault::Exception &e) {
      // A method fault keeps its own type and fields. Any other exception is wrapped below in a
      // SystemError with its message as the reason, so that both can be rendered the same way.
      fault = e.GetFault();
   } catch (const Brask::Exception &e) {
      Brask::Ref<Fault::SystemError> error(new Fault::SystemError());
      error->reason = e.GetMessage();
      fault = error.GetPtr();
   }
   // Reached only after an exception. The page matches the one from
   // DebugActivationResponse::Answer, with the fault as the result and the user's input kept in
   // the form.
   response->SetContentType("text/html; charset=utf-8", "");
   WritePageHead(*response);
   RenderMethodPage(renderer, ref, method, fault.GetPtr(), *response, &posted);
   WritePageEnd(*response);
   response->Complete();
}

// Returns an adapter that is built but not yet serving: the caller still has to call Initialize
// and then Start. A null config falls back to the application's configuration, and null sessions
// to the global session map.
void CreateDebugBrowseAdapter(Brask::Service::Logger *logger, AdapterServer *server,
                              Brask::System::ServerSocket *socket, const Version *version,
                              const std::string &servicePath, Brask::Ref<DebugBrowseAdapter> &out,
                              Brask::Service::Config *config, Brask::Http::HttpSessionMap *sessions) {
   out = new DebugBrowseAdapterImpl(logger, server, socket, version, servicePath, config, sessions);
}

}  // namespace Pektra
