#!/usr/bin/env python3
"""Generates the C++ binding of one API package from its JSON description.

Usage: typegen.py DESCRIPTION.json --out DIR [--include-dir DIR ...]

Writes DIR/<base>Types.h (classes, record declarations, type getters), <base>Records.cpp (type,
field, enumeration, version and package records, the loader and its registration), <base>Data.cpp
(data-object and fault members and their field functions) and <base>Managed.cpp (managed-type
records, dispatchers and property lookups). A file whose content would not change is not
rewritten, so the build recompiles only what a changed description touches.

Dependencies named in a description are read from the include directories as <package>.json, so
that their types can be referred to by name.
"""

import argparse
import json
import os
import re
import sys

FIELD_FLAGS = {
    "array": 0x1,
    "optional": 0x2,
    "readOnly": 0x4,
    "linkable": 0x10,
    "link": 0x20,
    "flag0x40": 0x40,
    "flag0x80": 0x80,
    "flag0x100": 0x100,
    "secret": 0x200,
    "flag0x400": 0x400,
}
VERSION_FLAGS = {"namespaceDefault": 0x1, "taskSuffix": 0x2}

V0 = "pektl.version.version0"
V2 = "pektl.version.version2"

# name: (kind, wire name, C++ value class, record symbol, version)
BUILTINS = {
    "anyType": (0, "anyType", "Pektra::Any", "Pektra::Builtin::kAnyType", V0),
    "boolean": (1, "boolean", "bool", "Pektra::Builtin::kBoolean", V0),
    "byte": (2, "byte", "int8_t", "Pektra::Builtin::kByte", V0),
    "short": (3, "short", "int16_t", "Pektra::Builtin::kShort", V0),
    "int": (4, "int", "int32_t", "Pektra::Builtin::kInt", V0),
    "long": (5, "long", "int64_t", "Pektra::Builtin::kLong", V0),
    "float": (6, "float", "float", "Pektra::Builtin::kFloat", V0),
    "double": (7, "double", "double", "Pektra::Builtin::kDouble", V0),
    "string": (8, "string", "std::string", "Pektra::Builtin::kString", V0),
    "pektl.DateTime": (9, "dateTime", "Brask::DateTime", "Pektra::Builtin::kDateTime", V0),
    "pektl.URI": (10, "anyURI", "Pektra::Uri", "Pektra::Builtin::kUri", V2),
    "pektl.Binary": (11, "base64Binary", "Pektra::Binary", "Pektra::Builtin::kBinary", V2),
    "pektl.TypeName": (12, "string", "Pektra::TypeName", "Pektra::Builtin::kTypeName", V0),
    "pektl.MethodName": (13, "string", "Pektra::MethodName", "Pektra::Builtin::kMethodName", V0),
    "pektl.PropertyPath": (14, "string", "Pektra::PropertyPath", "Pektra::Builtin::kPropertyPath", V0),
    "ManagedObjectReference": (18, "ManagedObjectReference", "Pektra::MoRef",
                               "Pektra::Builtin::kMoRef", V0),
    "pektl.ManagedObject": (18, "ManagedObject", "Pektra::ManagedObject",
                            "Pektra::Builtin::kManagedObject", V0),
    "pektl.DataObject": (16, "DataObject", "Pektra::DataObject", "Pektra::Builtin::kDataObject", V0),
    "pektl.MethodFault": (17, "MethodFault", "Pektra::MethodFault", "Pektra::Builtin::kMethodFault", V0),
    "pektl.RuntimeFault": (17, "RuntimeFault", "Pektra::RuntimeFault",
                           "Pektra::Builtin::kRuntimeFault", V0),
}
# The built-in data types' own fields, for inheritance checks ("key" lookups and redeclarations).
BUILTIN_FIELDS = {
    "pektl.MethodFault": [("faultCause", "pektl.MethodFault", 0x2),
                          ("faultMessage", "pektl.LocalizableMessage", 0x3)],
}
BUILTIN_PARENTS = {"pektl.MethodFault": "pektl.DynamicData", "pektl.RuntimeFault": "pektl.MethodFault"}

CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq""".split())


class DescriptionError(Exception):
    pass


def ident(name):
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def upper_first(name):
    return name[:1].upper() + name[1:]


def cstr(text):
    if text is None:
        return "nullptr"
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class TypeInfo:
    """What the generator knows of one type, own or from a dependency or the framework."""

    def __init__(self, name, kind, wsdl, cpp, record, version, category, package=None, desc=None):
        self.name = name
        self.kind = kind
        self.wsdl = wsdl
        self.cpp = cpp
        self.record = record
        self.version = version
        self.category = category  # builtin, data, fault, enum, managed
        self.package = package
        self.desc = desc or {}

    @property
    def parent(self):
        if self.category in ("data", "fault"):
            return self.desc.get("parent")
        if self.category == "managed":
            return self.desc.get("base")
        return BUILTIN_PARENTS.get(self.name)


class Package:
    def __init__(self, path, desc):
        self.path = path
        self.file = os.path.basename(path)
        self.desc = desc
        self.name = desc.get("package")
        if not isinstance(self.name, str) or not self.name:
            raise DescriptionError(f"{self.file}: package: missing package name")
        self.ident = ident(self.name)
        self.base = self.name.split(".")[0] + "".join(upper_first(p) for p in self.name.split(".")[1:])


class Generator:
    def __init__(self, path, include_dirs):
        self.include_dirs = include_dirs
        self.pkg = self.load(path)
        self.types = {}
        self.versions = set()
        self.deps = []
        for name, (kind, wsdl, cpp, record, version) in BUILTINS.items():
            cat = "managed" if name == "pektl.ManagedObject" else "builtin"
            self.types[name] = TypeInfo(name, kind, wsdl, cpp, record, version, cat)
        self.versions.add(V0)
        self.load_dependencies(self.pkg, [])
        self.own = []
        self.declare(self.pkg, own=True)

    def err(self, where, message):
        raise DescriptionError(f"{self.pkg.file}: {where}: {message}")

    def load(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                desc = json.load(f)
        except json.JSONDecodeError as e:
            raise DescriptionError(f"{os.path.basename(path)}: package: invalid JSON: {e}")
        if not isinstance(desc, dict):
            raise DescriptionError(f"{os.path.basename(path)}: package: not an object")
        return Package(path, desc)

    def find_package(self, name):
        # A package's file is named after it ("pektl.json") or after its short form
        # ("pektlQuery.json" holds "pektl.query"); the package record decides.
        for d in self.include_dirs:
            candidate = os.path.join(d, name + ".json")
            if os.path.exists(candidate):
                return candidate
        for d in self.include_dirs:
            for entry in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                if not entry.endswith(".json"):
                    continue
                candidate = os.path.join(d, entry)
                try:
                    with open(candidate, encoding="utf-8") as f:
                        if json.load(f).get("package") == name:
                            return candidate
                except (OSError, ValueError, AttributeError):
                    continue
        return None

    def load_dependencies(self, pkg, chain):
        for dep in pkg.desc.get("dependencies", []):
            if dep in chain or any(d.name == dep for d in self.deps):
                continue
            path = self.find_package(dep)
            if path is None:
                raise DescriptionError(f"{pkg.file}: package: unknown dependency '{dep}'")
            dpkg = self.load(path)
            self.load_dependencies(dpkg, chain + [pkg.name])
            self.deps.append(dpkg)
            self.declare(dpkg, own=False)

    def declare(self, pkg, own):
        where = pkg.file
        for v in pkg.desc.get("versions", []):
            self.versions.add(v.get("name"))
        sections = (("dataTypes", "data", 16), ("faults", "fault", 17), ("enums", "enum", 15),
                    ("managedTypes", "managed", 18))
        for key, cat, kind in sections:
            for t in pkg.desc.get(key, []):
                name = t.get("name")
                if not isinstance(name, str) or not name:
                    raise DescriptionError(f"{where}: {key}: a type without a name")
                if name in self.types:
                    raise DescriptionError(f"{where}: {name}: duplicate name")
                cpp = t.get("cpp")
                if not t.get("framework") and not cpp:
                    raise DescriptionError(f"{where}: {name}: missing C++ name")
                wsdl = t.get("wsdl", name.split(".")[-1])
                info = TypeInfo(name, kind, wsdl, cpp, f"PektraGen::tr_{ident(name)}",
                                t.get("version"), cat, pkg, t)
                self.types[name] = info
                if own:
                    self.own.append(info)

    # ------------------------------------------------------------------------------------------
    # Validation

    def flags_of(self, where, member, names):
        value = 0
        for n in names or []:
            if n not in FIELD_FLAGS:
                self.err(f"{where}: {member}", f"unknown flag '{n}'")
            value |= FIELD_FLAGS[n]
        return value

    def check_version(self, where, member, version):
        if version not in self.versions:
            self.err(f"{where}: {member}" if member else where, f"undeclared version '{version}'")

    def type_of(self, where, member, name):
        t = self.types.get(name)
        if t is None:
            self.err(f"{where}: {member}" if member else where, f"unknown type '{name}'")
        return t

    def all_fields(self, t):
        """The field names and (type, flags) of a data type, inherited first."""
        chain = []
        while t is not None:
            chain.append(t)
            parent = t.parent
            t = self.types.get(parent) if parent else None
        result = []
        for c in reversed(chain):
            if c.name in BUILTIN_FIELDS:
                result.extend(BUILTIN_FIELDS[c.name])
            for f in self.fields_of(c):
                result.append((f["name"], f["type"], f["_flags"]))
        return result

    def fields_of(self, t):
        fields = list(t.desc.get("fields", []))
        if t.desc.get("leadingProperty"):
            fields = [{"name": "dynamicProperty", "type": "pektl.DynamicProperty",
                       "flags": ["array", "optional"], "version": t.desc.get("version"),
                       "_leading": True}] + fields
        for f in fields:
            if "_flags" not in f:
                f["_flags"] = sum(FIELD_FLAGS.get(n, 0) for n in f.get("flags", []))
        return fields

    def validate(self):
        d = self.pkg.desc
        names = set()
        for v in d.get("versions", []):
            vname = v.get("name")
            if vname in names:
                self.err(f"version {vname}", "duplicate name")
            names.add(vname)
            kind = v.get("kind", 0)
            if not isinstance(kind, int) or kind < 0 or kind > 4:
                self.err(f"version {vname}", f"kind {kind} above 4")
            for fl in v.get("flags", []):
                if fl not in VERSION_FLAGS:
                    self.err(f"version {vname}", f"unknown flag '{fl}'")
        for pair in d.get("compatible", []):
            if not isinstance(pair, list) or len(pair) != 2:
                self.err("compatible", f"malformed pair {pair!r}")
            for v in pair:
                if v not in self.versions:
                    self.err(f"compatible {pair[0]} {pair[1]}", f"unknown version '{v}'")
        count = len(d.get("versions", []))
        for key, value in d.get("indices", {}).items():
            if key not in ("current", "default", "third", "oldest", "extra"):
                self.err("indices", f"unknown index '{key}'")
            if not isinstance(value, int) or value >= count or value < (-1 if key == "extra" else 0):
                self.err("indices", f"index {key} = {value} outside the versions")
        for t in self.own:
            self.validate_type(t)

    def check_cpp_name(self, where, name):
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) or name in CPP_KEYWORDS:
            self.err(where, f"{name}: not usable as a C++ name")

    def validate_field(self, t, f, kind_of_member):
        member = f.get("name")
        if not member:
            self.err(t.name, f"a {kind_of_member} without a name")
        # A wire name that is no usable C++ name (a keyword) is given its C++ name as "cpp".
        self.check_cpp_name(t.name, self.member(f))
        f["_flags"] = self.flags_of(t.name, member, f.get("flags"))
        ft = self.type_of(t.name, member, f.get("type"))
        version = f.get("version", t.version)
        f["version"] = version
        self.check_version(t.name, member, version)
        if f["_flags"] & FIELD_FLAGS["linkable"] or f["_flags"] & FIELD_FLAGS["link"]:
            has_key = ft.category == "data" and any(
                n == "key" and ty == "string" for n, ty, _ in self.all_fields(ft))
            if not has_key:
                self.err(t.name, f"{member}: link type '{ft.name}' has no string \"key\"")
        if ft.kind == 19:
            self.err(t.name, f"{member}: arrays are declared with the array flag")
        return ft

    def validate_type(self, t):
        self.check_version(t.name, None, t.version)
        if t.category in ("data", "fault"):
            if t.desc.get("framework"):
                return
            if t.category == "fault":
                t.desc.setdefault("parent", "pektl.RuntimeFault")
            else:
                t.desc.setdefault("parent", "pektl.DynamicData")
            parent = self.type_of(t.name, None, t.desc["parent"])
            if t.category == "fault" and parent.kind != 17:
                self.err(t.name, f"fault with a non-fault parent '{parent.name}'")
            if t.category == "data" and parent.kind != 16:
                self.err(t.name, f"data type with a parent '{parent.name}' that is no data type")
            seen = set()
            for f in self.fields_of(t):
                if f["name"] in seen:
                    self.err(t.name, f"{f['name']}: duplicate name")
                seen.add(f["name"])
                self.validate_field(t, f, "field")
            # A cycle of parents would never link.
            p, steps = parent, 0
            while p is not None and steps < 1000:
                if p.name == t.name:
                    self.err(t.name, "parent chain loops")
                p = self.types.get(p.parent) if p.parent else None
                steps += 1
        declarations = t.desc.get("declarations", [])
        if not isinstance(declarations, list) or not all(isinstance(x, str) for x in declarations):
            self.err(t.name, "declarations: not a list of texts")
        if t.category == "enum":
            values = t.desc.get("values")
            if not isinstance(values, list) or not values:
                self.err(t.name, "enumeration without values")
        elif t.category == "managed":
            t.desc.setdefault("base", "pektl.ManagedObject")
            base = self.type_of(t.name, None, t.desc["base"])
            if base.category != "managed":
                self.err(t.name, f"base '{base.name}' is no managed type")
            seen = set()
            for p in t.desc.get("properties", []):
                p.setdefault("flags", [])
                if "readOnly" not in p["flags"]:
                    p["flags"] = ["readOnly"] + p["flags"]
                self.validate_field(t, p, "property")
                if p["name"] in seen:
                    self.err(t.name, f"{p['name']}: duplicate name")
                seen.add(p["name"])
                seen.add(self.fetch_name(p))
            for m in t.desc.get("methods", []):
                mname = m.get("name")
                if not mname:
                    self.err(t.name, "a method without a name")
                if mname in seen:
                    self.err(t.name, f"{mname}: duplicate name")
                seen.add(mname)
                self.check_cpp_name(t.name, m.get("cpp", upper_first(mname)))
                m.setdefault("wsdl", upper_first(mname))
                m.setdefault("version", t.version)
                self.check_version(t.name, mname, m["version"])
                if m.get("task") and not m["wsdl"].endswith("_Task"):
                    self.err(t.name, f"{mname}: task method whose wire name lacks \"_Task\"")
                for ov in m.get("privilegeOverrides", []):
                    self.type_of(t.name, mname, ov[0])
                pnames = set()
                for prm in m.get("parameters", []):
                    self.validate_field(t, prm, "parameter")
                    if prm["name"] in pnames:
                        self.err(t.name, f"{mname}.{prm['name']}: duplicate name")
                    pnames.add(prm["name"])
                if m.get("result"):
                    r = m["result"]
                    r["name"] = "result"
                    self.validate_field(t, r, "result")
                for fault in m.get("faults", []):
                    ft = self.type_of(t.name, mname, fault)
                    if ft.kind != 17:
                        self.err(t.name, f"{mname}: '{fault}' is no fault")

    # ------------------------------------------------------------------------------------------
    # C++ forms of fields

    def storage(self, f):
        """The C++ type of a field's storage in a data object."""
        ft = self.types[f["type"]]
        flags = f["_flags"]
        if flags & FIELD_FLAGS["link"]:
            if flags & 0x1:
                return "Brask::Ref<Pektra::Array<std::string>>"
            return "Pektra::Optional<std::string>" if flags & 0x2 else "std::string"
        if flags & 0x1:
            if 1 <= ft.kind <= 15:
                return f"Brask::Ref<Pektra::Array<{ft.cpp}>>"
            return f"Brask::Ref<Pektra::DataArray<{self.object_class(ft)}>>"
        if 1 <= ft.kind <= 15:
            return f"Pektra::Optional<{ft.cpp}>" if flags & 0x2 else ft.cpp
        return f"Brask::Ref<{self.object_class(ft)}>"

    def object_class(self, ft):
        if ft.kind == 18:
            return "Pektra::MoRef"
        return ft.cpp

    def is_object(self, f):
        return self.storage(f).startswith("Brask::Ref<")

    def param_type(self, f):
        s = self.storage(f)
        if s.startswith("Brask::Ref<"):
            return s[len("Brask::Ref<"):-1] + " *"
        if s in ("int32_t", "int8_t", "int16_t", "int64_t", "bool", "float", "double") or \
                self.types[f["type"]].kind == 15 and not s.startswith("Pektra::Optional"):
            return s
        return f"const {s} &"

    def arg_expr(self, f, i):
        s = self.storage(f)
        if s.startswith("Brask::Ref<"):
            return f"Pektra::FieldOps::ArgObject<{s[len('Brask::Ref<'):-1]}>(args, {i})"
        if s.startswith("Pektra::Optional<"):
            return f"Pektra::FieldOps::ArgOptional<{s[len('Pektra::Optional<'):-1]}>(args, {i})"
        return f"Pektra::FieldOps::ArgValue<{s}>(args, {i})"

    def member(self, f):
        """The C++ name of a field's member or a parameter."""
        return f.get("cpp", f["name"])

    def fetch_name(self, p):
        ft = self.types[p["type"]]
        prefix = "Is" if ft.kind == 1 else "Get"
        return prefix + upper_first(p["name"])

    def field_record(self, f):
        ft = self.types[f["type"]]
        return "{&%s, 0x%x, %s, %s, %s}" % (ft.record, f["_flags"], cstr(f["name"]),
                                             cstr(f.get("privilege")), cstr(f["version"]))

    # ------------------------------------------------------------------------------------------
    # Emission

    def ordered_own(self, category):
        items = [t for t in self.own if t.category == category]
        if category not in ("data", "fault", "managed"):
            return items
        # Parents before children within the package.
        done, result = set(), []

        def visit(t):
            if t.name in done:
                return
            done.add(t.name)
            parent = self.types.get(t.parent) if t.parent else None
            if parent is not None and parent in items:
                visit(parent)
            result.append(t)

        for t in items:
            visit(t)
        return result

    def namespace_split(self, cpp):
        parts = cpp.split("::")
        return "::".join(parts[:-1]), parts[-1]

    def generated_classes(self, category):
        return [t for t in self.ordered_own(category) if not t.desc.get("framework")]

    def outer_of(self, t):
        """The own class that a type's C++ name is nested in, or None for a namespace member."""
        scope, _ = self.namespace_split(t.cpp)
        for o in self.own:
            if o is not t and o.cpp == scope and o.category != "enum" and not o.desc.get("framework"):
                return o
        return None

    def outermost(self, t):
        while self.outer_of(t) is not None:
            t = self.outer_of(t)
        return t

    def definition_order(self, classes):
        """Classes in an order C++ can define them: a parent or base before its children, an
        enclosing class before its nested ones, and the enclosing class of every nested type a
        class names before that class (nested types cannot be declared from outside)."""
        own = {t.name: t for t in classes}

        def needs(t):
            result = []
            if t.parent in own:
                result.append(own[t.parent])
            if self.outer_of(t) is not None:
                result.append(self.outer_of(t))
            members = list(t.desc.get("fields", [])) + list(t.desc.get("properties", []))
            for m in t.desc.get("methods", []):
                members += m.get("parameters", [])
                if m.get("result"):
                    members.append(m["result"])
            for f in members:
                r = self.types.get(f.get("type"))
                if r is not None and r in self.own and self.outer_of(r) is not None:
                    o = self.outermost(r)
                    if o is not self.outermost(t) and o.name in own:
                        result.append(o)
            return result

        done, visiting, order = set(), set(), []

        def visit(t):
            if t.name in done or t.name in visiting:
                return
            visiting.add(t.name)
            for n in needs(t):
                visit(n)
            visiting.discard(t.name)
            done.add(t.name)
            order.append(t)

        for t in classes:
            visit(t)
        return order

    def nested_in(self, outer):
        return [t for t in self.own if self.outer_of(t) is outer]

    def class_head(self, t):
        """The namespace and the class name as written where the class is defined."""
        outer = self.outer_of(t)
        if outer is None:
            return self.namespace_split(t.cpp)
        ns, outer_name = self.class_head(outer)
        return ns, outer_name + "::" + t.cpp.split("::")[-1]

    def nested_declarations(self, t):
        """Members that declare the types nested in t: enumerations whole, classes forward."""
        out = []
        for n in self.nested_in(t):
            short = n.cpp.split("::")[-1]
            if n.category == "enum":
                out += self.enum_definition(n, short, "   ")
            else:
                out.append(f"   class {short};")
        return out

    def extra_declarations(self, t):
        """Hand-written members a description declares for its class ("declarations"); their
        definitions live beside the description."""
        return ["   " + line for line in t.desc.get("declarations", [])]

    def enum_definition(self, t, name, indent):
        out = [f"{indent}// {t.name}", f"{indent}enum class {name} : int32_t {{"]
        for constant, ordinal in self.enum_constants(t):
            out.append(f"{indent}   {constant} = {ordinal},")
        out.append(f"{indent}}};")
        return out

    def header(self):
        p = self.pkg
        out = ["// Generated by typegen.py from %s; do not edit." % p.file, "#pragma once", "",
               "#include <cstdint>", "#include <string>", "",
               '#include "tamsk/lib/pektra/typeInfo.h"']
        for dep in self.pkg.desc.get("dependencies", []):
            dpkg = next(d for d in self.deps if d.name == dep)
            out.append(f'#include "{dpkg.base}/{dpkg.base}Types.h"')
        out.append("")
        data = self.generated_classes("data")
        faults = self.generated_classes("fault")
        enums = self.ordered_own("enum")
        managed = self.ordered_own("managed")
        # Forward declarations, so fields may name classes declared later; nested types are
        # declared inside their enclosing class.
        for t in data + faults + managed:
            if self.outer_of(t) is None:
                ns, cls = self.namespace_split(t.cpp)
                out.append(f"namespace {ns} {{ class {cls}; }}")
        for t in enums:
            if self.outer_of(t) is None:
                ns, cls = self.namespace_split(t.cpp)
                out.append(f"namespace {ns} {{")
                out += self.enum_definition(t, cls, "")
                out.append("}")
        out.append("")
        out.append("namespace PektraGen {")
        for t in self.own:
            out.append(f"extern const Pektra::TypeRecord tr_{ident(t.name)};")
        for t in self.ordered_own("data") + self.ordered_own("fault"):
            out.append(f"extern const Pektra::FieldRecord fields_{ident(t.name)}[];")
            out.append(f"extern const Pektra::DataTypeRecord dt_{ident(t.name)};")
        for t in managed:
            out.append(f"extern const Pektra::ManagedTypeRecord mt_{ident(t.name)};")
            out.append(f"extern const Pektra::FieldRecord props_{ident(t.name)}[];")
            out.append(f"extern const Pektra::MethodRecord methods_{ident(t.name)}[];")
        out.append(f"extern const Pektra::PackageRecord package_{p.ident};")
        for name, types in self.loader_lists():
            out.append(f"// {name}: the type objects in registration order, filled by its loader.")
            out.append(f"extern Pektra::Type *{self.list_symbol(name)}[{max(len(types), 1)}];")
        out.append("}")
        for t in self.definition_order(data + faults + managed):
            out.extend(self.managed_class(t) if t.category == "managed" else self.data_class(t))
        out.append("")
        out.append("namespace Pektra {")
        for t in data + faults + enums + managed:
            out.append(f"template <> const Type *GetType<{t.cpp}>();")
        for t in [t for t in self.own if t.desc.get("framework")]:
            out.append(f"// {t.name} is the framework's {t.cpp}.")
        out.append("}")
        out.append("")
        return "\n".join(out)

    def enum_constants(self, t):
        last = {}
        for i, v in enumerate(t.desc["values"]):
            last[v] = i
        result, used = [], set()
        for v in t.desc["values"]:
            name = ident(v)
            if name[:1].isdigit():
                name = "_" + name
            if name in CPP_KEYWORDS:
                name += "_"
            if name in used:
                continue
            used.add(name)
            result.append((name, last[v]))
        return result

    def data_class(self, t):
        ns, head = self.class_head(t)
        cls = t.cpp.split("::")[-1]
        parent = self.types[t.parent]
        fault = t.category == "fault"
        out = ["", f"namespace {ns} {{", f"// {t.name}",
               f"class {head} : public {parent.cpp} {{", "public:"]
        out += self.nested_declarations(t)
        out += self.extra_declarations(t)
        if fault:
            out.append("   class Exception;")
        out += [f"   {cls}();", f"   {cls}(const {cls} &other);", f"   ~{cls}() override;",
                "   const Pektra::Type *GetType() const override;",
                "   Pektra::Any *Clone() const override;",
                "   bool _IsEqual(const Pektra::Any *other, bool partial) const override;"]
        if not fault:
            out.append("   void _DiffProperties(const Pektra::Any *other, const std::string &path,"
                       " Pektra::ChangeCollector &collector) const override;")
        out.append("   const Pektra::DataObjectType *GetDataType() const override;")
        if fault:
            out.append("   [[noreturn]] void Throw() const override;")
            out.append("   Brask::Exception *CreateException() const override;")
        fields = self.fields_of(t)
        for f in fields:
            s = self.storage(f)
            if s.startswith("Brask::Ref<") and f["_flags"] & 0x1:
                out.append(f"   {s[len('Brask::Ref<'):-1]} *Get{upper_first(f['name'])}();")
        out.append("")
        for f in fields:
            out.append(f"   {self.storage(f)} {self.member(f)}{self.field_init(f)};")
        out.append("};")
        if fault:
            pe = f"{parent.cpp}::Exception"
            out += [f"class {head}::Exception : public {pe} {{", "public:",
                    f"   using {pe}::Exception;",
                    "   Exception(const Exception &other) = default;",
                    "   Brask::Exception *Clone() const override { return new Exception(*this); }",
                    "   [[noreturn]] void Throw() const override { throw Exception(*this); }",
                    f"   {t.cpp} *GetFault() const noexcept {{"
                    f" return static_cast<{t.cpp} *>(Pektra::MethodFault::Exception::GetFault()); }}",
                    "};"]
        out.append("}")
        return out

    def field_init(self, f):
        s = self.storage(f)
        if s in ("int32_t", "int8_t", "int16_t", "int64_t", "float", "double"):
            return " = 0"
        if s == "bool":
            return " = false"
        if self.types[f["type"]].kind == 15 and not s.startswith(("Pektra::Optional", "Brask::Ref")):
            return "{}"
        return ""

    def returns_value(self, m):
        """A required single boolean result is the operation's return value."""
        r = m.get("result")
        return bool(r) and self.storage(r) == "bool"

    def method_signature(self, m):
        params = [f"{self.param_type(p)}{self.member(p)}" if self.param_type(p).endswith(("*", "&")) else
                  f"{self.param_type(p)} {self.member(p)}" for p in m.get("parameters", [])]
        if m.get("result") and not self.returns_value(m):
            params.append(f"{self.storage(m['result'])} &result")
        ret = "bool" if self.returns_value(m) else "void"
        return ret, f"{m.get('cpp', upper_first(m['name']))}({', '.join(params)})"

    def managed_class(self, t):
        ns, head = self.class_head(t)
        cls = t.cpp.split("::")[-1]
        base = self.types[t.parent]
        out = ["", f"namespace {ns} {{", f"// {t.name}",
               f"class {head} : public virtual {base.cpp} {{", "public:"]
        out += self.nested_declarations(t)
        out += self.extra_declarations(t)
        out.append("   const Pektra::ManagedObjectType *GetManagedType() const override;")
        for p in t.desc.get("properties", []):
            out.append(f"   virtual void {self.fetch_name(p)}({self.storage(p)} &result) = 0;")
        for m in t.desc.get("methods", []):
            ret, sig = self.method_signature(m)
            out.append(f"   virtual {ret} {sig} = 0;")
        out += ["", "protected:", f"   ~{cls}() = default;", "};", "}"]
        return out

    # Records.cpp ---------------------------------------------------------------------------

    def records(self):
        p = self.pkg
        d = p.desc
        out = [f"// Generated by typegen.py from {p.file}; do not edit.",
               f'#include "{p.base}/{p.base}Types.h"', "",
               '#include "tamsk/lib/pektra/fieldOps.h"',
               '#include "tamsk/lib/pektra/typeInfoImpl.h"', "", "namespace PektraGen {", ""]
        for t in self.own:
            out.append(f"const Pektra::TypeRecord tr_{ident(t.name)} = {{{t.kind}, {cstr(t.name)}, "
                       f"{cstr(t.wsdl)}, {cstr(t.version)}}};")
        out.append("")
        for t in self.ordered_own("data") + self.ordered_own("fault"):
            out.append(f"const Pektra::FieldRecord fields_{ident(t.name)}[] = {{")
            for f in self.fields_of(t):
                out.append(f"   {self.field_record(f)},")
            out.append("   {nullptr, 0, nullptr, nullptr, nullptr},")
            out.append("};")
        for t in self.ordered_own("enum"):
            names = ", ".join(cstr(v) for v in t.desc["values"])
            out.append(f"static const char *const values_{ident(t.name)}[] = {{{names}, nullptr}};")
            out.append(f"static const Pektra::EnumRecord enum_{ident(t.name)} = "
                       f"{{&tr_{ident(t.name)}, values_{ident(t.name)}}};")
        out.append("")
        # Versions and the package record.
        versions = d.get("versions", [])
        out.append(f"static const Pektra::VersionRecord versions_{p.ident}[] = {{")
        for v in versions:
            flags = sum(VERSION_FLAGS[f] for f in v.get("flags", []))
            out.append("   {%s, %s, %s, %s, %s, %d, 0x%x}," % (
                cstr(v["name"]), cstr(v.get("wireNamespace", "")), cstr(v.get("id", "")),
                cstr(v.get("taskType", "")), cstr(v.get("alternate", "")), v.get("kind", 0), flags))
        out.append("};")
        pairs = d.get("compatible", [])
        out.append(f"static const Pektra::VersionPair pairs_{p.ident}[] = {{")
        for a, b in pairs:
            out.append(f"   {{{cstr(a)}, {cstr(b)}}},")
        out.append("   {nullptr, nullptr},")
        out.append("};")
        deps = d.get("dependencies", [])
        out.append(f"static const char *const dependencies_{p.ident}[] = {{"
                   + "".join(cstr(x) + ", " for x in deps) + "nullptr};")
        n = max(len(versions), 1)
        out.append(f"static uint8_t index_{p.ident} = 255;")
        out.append(f"static Pektra::PublicVersion *publicVersions_{p.ident}[{n}];")
        out.append(f"static Pektra::InternalVersion *internalVersions_{p.ident}[{n}];")
        idx = d.get("indices", {})
        out.append(f"const Pektra::PackageRecord package_{p.ident} = {{")
        out.append(f"   {cstr(p.name)}, &index_{p.ident}, dependencies_{p.ident}, versions_{p.ident},"
                   f" pairs_{p.ident},")
        out.append(f"   publicVersions_{p.ident}, internalVersions_{p.ident}, {len(deps)}, "
                   f"{len(versions)}, {len(pairs)},")
        out.append("   %d, %d, %d, %d, %d," % (idx.get("current", 0), idx.get("default", 0),
                                             idx.get("third", 0), idx.get("oldest", 0),
                                             idx.get("extra", -1)))
        out.append("};")
        out.append("")
        # Importing a package links its records in, so that its versions are registered before
        # this package's pairs name them even when no type of it is referred to.
        if deps:
            anchors = ", ".join(f"&package_{ident(x)}" for x in deps)
            out.append(f"[[gnu::used]] static const Pektra::PackageRecord *const imports_{p.ident}[] = "
                       f"{{{anchors}}};")
            out.append("")
        # The loaders and the type getters.
        getters = []
        for name, types in self.loader_lists():
            symbol = self.list_symbol(name)
            out.append(f"Pektra::Type *{symbol}[{max(len(types), 1)}];")
            out.append("")
            out.append(f"static Pektra::Type **{name}(int32_t *count) {{")
            for i, t in enumerate(types):
                if t.category in ("data", "fault"):
                    make = f"Pektra::CreateDataObjectType(&dt_{ident(t.name)})"
                elif t.category == "enum":
                    fn = f"Pektra::FieldOps::EnumFunctions<{t.cpp}>"
                    make = (f"Pektra::CreateEnumType(&enum_{ident(t.name)}, &{fn}::Unbox, "
                            f"&{fn}::BoxValue, &{fn}::ToNames, &{fn}::FromNames, &{fn}::NewArray)")
                else:
                    make = f"Pektra::CreateManagedObjectType(mt_{ident(t.name)})"
                out.append(f"   {symbol}[{i}] = {make};")
                getters.append((t, f"{symbol}[{i}]"))
            out.append(f"   *count = {len(types)};")
            out.append(f"   return {symbol};")
            out.append("}")
            out.append("")
            out.append(f"static const bool registered_{ident(name)} = "
                       f"(Pektra::RegisterTypeLoader(nullptr, &package_{p.ident}, &{name}), true);")
            out.append("")
        out.append("}  // namespace PektraGen")
        out.append("")
        for t, slot in getters:
            out.append(f"template <> const Pektra::Type *Pektra::GetType<{t.cpp}>() "
                       f"{{ return PektraGen::{slot}; }}")
        out.append("")
        return "\n".join(out)

    def loader_lists(self):
        """The package's loaders, each with the types it makes, in registration order. With
        "faultLoader" the faults have a loader of their own, registered after the other types'."""
        p = self.pkg
        data, faults = self.ordered_own("data"), self.ordered_own("fault")
        rest = self.ordered_own("enum") + self.ordered_own("managed")
        if p.desc.get("faultLoader"):
            stem = upper_first(p.base)
            return [(f"{stem}Schema_Load", data + rest), (f"{stem}Faults_Load", faults)]
        return [(f"Load_{p.ident}", data + faults + rest)]

    def list_symbol(self, loader):
        if loader.endswith("Faults_Load"):
            return f"faultTypes_{self.pkg.ident}"
        return f"types_{self.pkg.ident}"

    # Data.cpp -------------------------------------------------------------------------------

    def data_source(self):
        p = self.pkg
        out = [f"// Generated by typegen.py from {p.file}; do not edit.",
               f'#include "{p.base}/{p.base}Types.h"', "",
               '#include "tamsk/lib/pektra/fieldOps.h"', "", "namespace PektraGen {"]
        for t in self.ordered_own("data") + self.ordered_own("fault"):
            out.extend(self.field_functions(t))
        out.append("}  // namespace PektraGen")
        for t in self.generated_classes("data") + self.generated_classes("fault"):
            out.extend(self.data_members(t))
        out.append("")
        return "\n".join(out)

    def field_functions(self, t):
        i_ = ident(t.name)
        cls = t.cpp
        fields = self.fields_of(t)
        out = [""]
        if fields:
            ops = (("Get", "void", "Pektra::DataObject *o, uint32_t i, void *out", "", "out"),
                   ("GetPointer", "const void *", "const Pektra::DataObject *o, uint32_t i", "const ",
                    None),
                   ("Set", "void", "Pektra::DataObject *o, uint32_t i, const void *v", "", "v"),
                   ("Swap", "void", "Pektra::DataObject *o, uint32_t i, void *v", "", "v"),
                   ("IsSet", "bool", "const Pektra::DataObject *o, uint32_t i", "const ", None),
                   ("Reset", "void", "Pektra::DataObject *o, uint32_t i", "", None))
            for op, ret, args, const, extra in ops:
                out.append(f"static {ret} {op}_{i_}({args}) {{")
                out.append(f"   auto *x = static_cast<{const}{cls} *>(o);")
                out.append("   switch (i) {")
                for k, f in enumerate(fields):
                    call = f"Pektra::FieldOps::{op}(x->{self.member(f)}" + (f", {extra})" if extra else ")")
                    out.append(f"   case {k}: return {call};")
                out.append("   }")
                out.append("   PEKTRA_NOT_REACHED();")
                out.append("}")
        else:
            out.append(f"static bool IsSet_{i_}(const Pektra::DataObject *, uint32_t) {{ return true; }}")
        out.append(f"static Pektra::Any *New_{i_}() {{ return new {cls}(); }}")
        out.append(f"static Pektra::Any *NewArray_{i_}() {{ return new Pektra::DataArray<{cls}>(); }}")
        parent = self.types.get(t.parent) if t.parent else None
        prec = f"&{parent.record}" if parent else "nullptr"
        fn = (lambda op: f"&{op}_{i_}") if fields else (lambda op: "nullptr")
        out.append(f"const Pektra::DataTypeRecord dt_{i_} = {{&tr_{i_}, {prec}, fields_{i_}, "
                   f"{fn('Get')}, {fn('GetPointer')}, {fn('Set')}, {fn('Swap')}, &IsSet_{i_}, "
                   f"{fn('Reset')}, &New_{i_}, &NewArray_{i_}, {1 if t.desc.get('leadingProperty') else 0}}};")
        return out

    def data_members(self, t):
        cls = t.cpp
        short = cls.split("::")[-1]
        parent = self.types[t.parent]
        fault = t.category == "fault"
        fields = self.fields_of(t)
        out = [""]
        out.append(f"{cls}::{short}() = default;")
        inits = [f"{parent.cpp}(other)"]
        for f in fields:
            if self.is_object(f):
                inits.append(f"{self.member(f)}(Pektra::FieldOps::CloneRef(other.{self.member(f)}))")
            else:
                inits.append(f"{self.member(f)}(other.{self.member(f)})")
        out.append(f"{cls}::{short}(const {short} &other) : {', '.join(inits)} {{}}")
        out.append(f"{cls}::~{short}() = default;")
        out.append(f"const Pektra::Type *{cls}::GetType() const {{ return Pektra::GetType<{cls}>(); }}")
        out.append(f"const Pektra::DataObjectType *{cls}::GetDataType() const "
                   f"{{ return Pektra::GetDataObjectType<{cls}>(); }}")
        out.append(f"Pektra::Any *{cls}::Clone() const {{ return new {short}(*this); }}")
        out.append(f"bool {cls}::_IsEqual(const Pektra::Any *other, bool partial) const {{")
        if fault:
            out.append("   if (!other) {")
            out.append("      return false;")
            out.append("   }")
            out.append(f"   const {short} *o = Pektra::NarrowValue<const {short}>(other);")
        else:
            out.append(f"   const {short} *o = dynamic_cast<const {short} *>(other);")
            out.append("   if (!o) {")
            out.append("      return false;")
            out.append("   }")
        out.append(f"   if (!{parent.cpp}::_IsEqual(other, partial)) {{")
        out.append("      return false;")
        out.append("   }")
        for f in fields:
            out.append(f"   if (!Pektra::FieldOps::FieldEqual(this->{self.member(f)}, o->{self.member(f)}, "
                       f"0x{f['_flags']:x}, partial)) {{")
            out.append("      return false;")
            out.append("   }")
        if not fields:
            out.append("   (void)o;")
        out.append("   return true;")
        out.append("}")
        if not fault:
            out.append(f"void {cls}::_DiffProperties(const Pektra::Any *other, const std::string &path,"
                       f" Pektra::ChangeCollector &collector) const {{")
            out.append(f"   const {short} *o = dynamic_cast<const {short} *>(other);")
            out.append("   if (!o) {")
            out.append("      collector.AddChanged(path);")
            out.append("      return;")
            out.append("   }")
            out.append(f"   {parent.cpp}::_DiffProperties(other, path, collector);")
            for f in fields:
                out.append(f"   Pektra::FieldOps::FieldDiff(this->{self.member(f)}, o->{self.member(f)}, path, "
                           f"\".{f['name']}\", 0x{f['_flags']:x}, collector);")
            out.append("}")
        else:
            out.append(f"void {cls}::Throw() const {{ throw Exception(this); }}")
            out.append(f"Brask::Exception *{cls}::CreateException() const {{ return new Exception(this); }}")
        for f in fields:
            s = self.storage(f)
            if s.startswith("Brask::Ref<") and f["_flags"] & 0x1:
                arr = s[len("Brask::Ref<"):-1]
                out.append(f"{arr} *{cls}::Get{upper_first(f['name'])}() "
                           f"{{ return Pektra::FieldOps::InstallArray(this->{self.member(f)}); }}")
        return out

    # Managed.cpp ----------------------------------------------------------------------------

    def linked_properties(self, t):
        """The complete property list of a managed type after linking, as the runtime builds it."""
        base = self.types.get(t.parent) if t.parent else None
        result = list(self.linked_properties(base)) if base is not None and base.desc else []
        for p in t.desc.get("properties", []):
            for i, name in enumerate(result):
                if name == p["name"]:
                    result[i] = p["name"]
                    break
            else:
                result.append(p["name"])
        return result

    def managed_source(self):
        p = self.pkg
        out = [f"// Generated by typegen.py from {p.file}; do not edit.",
               f'#include "{p.base}/{p.base}Types.h"', "",
               '#include "tamsk/lib/pektra/fieldOps.h"', '#include "tamsk/lib/pektra/stubImpl.h"', "",
               "namespace PektraGen {"]
        for t in self.ordered_own("managed"):
            out.extend(self.stub_class(t))
            out.extend(self.managed_records(t))
        out.append("}  // namespace PektraGen")
        for t in self.ordered_own("managed"):
            out.append(f"const Pektra::ManagedObjectType *{t.cpp}::GetManagedType() const "
                       f"{{ return Pektra::GetManagedType<{t.cpp}>(); }}")
        out.append("")
        return "\n".join(out)

    def managed_chain(self, t):
        """The type and its generated ancestors, nearest first."""
        chain = []
        while t is not None and t.category == "managed" and t.cpp:
            chain.append(t)
            t = self.types.get(t.parent) if t.parent else None
        return chain

    def stub_class(self, t):
        """The client stub: every method of the type and its ancestors is one call of the adapter."""
        i_ = ident(t.name)
        out = ["", f"class Stub_{i_} final : public virtual {t.cpp}, public Pektra::StubImpl {{", "public:",
               "   using Pektra::StubImpl::StubImpl;"]
        seen = set()
        for owner in self.managed_chain(t):
            for pr in owner.desc.get("properties", []):
                # A property redeclared by a derived type has one fetch method.
                if self.fetch_name(pr) in seen:
                    continue
                seen.add(self.fetch_name(pr))
                out.append(f"   void {self.fetch_name(pr)}({self.storage(pr)} &) override {{")
                out.append('      throw Brask::NotSupportedException("Not Supported");')
                out.append("   }")
            for m in owner.desc.get("methods", []):
                ret, sig = self.method_signature(m)
                if sig in seen:
                    continue
                seen.add(sig)
                params = m.get("parameters", [])
                out.append(f"   {ret} {sig} override {{")
                out.append(f"      static const Pektra::ManagedMethod *const method_ = "
                           f"Pektra::FieldOps::StubMethod<{owner.cpp}>({cstr(m['name'])});")
                out.append("      Pektra::MethodArgs args_;")
                for prm in params:
                    out.append(f"      args_.push_back(Pektra::FieldOps::PackArg({self.member(prm)}));")
                if self.returns_value(m):
                    out.append("      Brask::Ref<Pektra::Any> r_;")
                    out.append("      _InvokeAsync(method_, args_, r_);")
                    out.append("      bool value_ = false;")
                    out.append("      Pektra::FieldOps::UnpackResult(r_.GetPtr(), value_);")
                    out.append("      return value_;")
                elif m.get("result"):
                    out.append("      Brask::Ref<Pektra::Any> r_;")
                    out.append("      _InvokeAsync(method_, args_, r_);")
                    out.append("      Pektra::FieldOps::UnpackResult(r_.GetPtr(), result);")
                else:
                    out.append("      InvokeNoResult(this, method_, args_);")
                out.append("   }")
        out.append("};")
        out.append(f"static Pektra::ManagedObject *StubFactory_{i_}(Pektra::MoRef *ref, Pektra::StubAdapter *adapter, "
                   f"Pektra::RequestContext *context) {{")
        out.append(f"   return new Stub_{i_}(ref, adapter, context);")
        out.append("}")
        return out

    def managed_records(self, t):
        i_ = ident(t.name)
        props = t.desc.get("properties", [])
        methods = t.desc.get("methods", [])
        out = [""]
        out.append(f"const Pektra::FieldRecord props_{i_}[] = {{")
        for pr in props:
            out.append(f"   {self.field_record(pr)},")
        out.append("   {nullptr, 0, nullptr, nullptr, nullptr},")
        out.append("};")
        for m in methods:
            mi = f"{i_}_{ident(m['name'])}"
            out.append(f"static const Pektra::FieldRecord params_{mi}[] = {{")
            for prm in m.get("parameters", []):
                out.append(f"   {self.field_record(prm)},")
            out.append("   {nullptr, 0, nullptr, nullptr, nullptr},")
            out.append("};")
            faults = "".join(f"&{self.types[f].record}, " for f in m.get("faults", []))
            out.append(f"static const Pektra::TypeRecord *const faults_{mi}[] = {{{faults}nullptr}};")
            if m.get("privilegeOverrides"):
                out.append(f"static const Pektra::PrivilegeOverride overrides_{mi}[] = {{")
                for tn, priv in m["privilegeOverrides"]:
                    out.append(f"   {{{cstr(tn)}, {cstr(priv)}}},")
                out.append("   {nullptr, nullptr},")
                out.append("};")
        out.append(f"const Pektra::MethodRecord methods_{i_}[] = {{")
        for m in methods:
            mi = f"{i_}_{ident(m['name'])}"
            r = m.get("result")
            if r:
                result = self.field_record(r)
            else:
                # A method without a result has a result record of the framework's first version.
                result = "{nullptr, 0, \"result\", nullptr, %s}" % cstr(V0)
            ov = f"overrides_{mi}" if m.get("privilegeOverrides") else "nullptr"
            out.append(f"   {{{cstr(m['name'])}, {cstr(m['wsdl'])}, {cstr(m.get('privilege'))}, {ov}, "
                       f"{result}, params_{mi}, faults_{mi}, {1 if m.get('task') else 0}, "
                       f"{1 if m.get('secondFlag') else 0}, {cstr(m['version'])}}},")
        out.append("   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr},"
                   " nullptr, nullptr, 0, 0, nullptr},")
        out.append("};")
        # Property lookup over the complete, linked property list.
        linked = self.linked_properties(t)
        lookup = "nullptr"
        if props:
            lookup = f"&Lookup_{i_}"
            out.append(f"static int32_t Lookup_{i_}(const char *name, uint32_t length) {{")
            out.append("   switch (length) {")
            by_len = {}
            for idx, name in enumerate(linked):
                by_len.setdefault(len(name.encode()), []).append((idx, name))
            for length in sorted(by_len):
                out.append(f"   case {length}:")
                for idx, name in by_len[length]:
                    out.append(f"      if (Pektra::FieldOps::NameIs(name, {cstr(name)}, {length})) {{")
                    out.append(f"         return {idx};")
                    out.append("      }")
                out.append("      break;")
            out.append("   }")
            out.append("   return -1;")
            out.append("}")
        # Dispatcher: methods first, then the fetch methods of the properties.
        out.append(f"static void Dispatch_{i_}(Pektra::ManagedObject *target, uint32_t index, "
                   f"Pektra::MethodArgs &args, Brask::Ref<Pektra::Any> &result, "
                   f"const Pektra::ManagedMethod *) {{")
        out.append("   result = nullptr;")
        out.append(f"   auto *self = Pektra::FieldOps::NarrowTarget<{t.cpp}>(target);")
        if not methods and not props:
            out.append("   (void)self;")
        out.append("   (void)args;")
        out.append("   switch (index) {")
        k = 0
        for m in methods:
            call_args = [self.arg_expr(prm, j) for j, prm in enumerate(m.get("parameters", []))]
            name = m.get("cpp", upper_first(m["name"]))
            if self.returns_value(m):
                out.append(f"   case {k}:")
                out.append(f"      Pektra::FieldOps::StoreResult(self->{name}({', '.join(call_args)}), result);")
                out.append("      return;")
            elif m.get("result"):
                out.append(f"   case {k}: {{")
                out.append(f"      {self.storage(m['result'])} r{self.field_init(m['result'])};")
                out.append(f"      self->{name}({', '.join(call_args + ['r'])});")
                out.append("      Pektra::FieldOps::StoreResult(r, result);")
                out.append("      return;")
                out.append("   }")
            else:
                out.append(f"   case {k}:")
                out.append(f"      self->{name}({', '.join(call_args)});")
                out.append("      return;")
            k += 1
        for pr in props:
            out.append(f"   case {k}: {{")
            out.append(f"      {self.storage(pr)} r{self.field_init(pr)};")
            out.append(f"      self->{self.fetch_name(pr)}(r);")
            out.append("      Pektra::FieldOps::StoreResult(r, result);")
            out.append("      return;")
            out.append("   }")
            k += 1
        out.append("   }")
        out.append("   PEKTRA_NOT_REACHED();")
        out.append("}")
        out.append(f"static Pektra::ManagedMethod *members_{i_}[{max(k, 1)}];")
        base = self.types[t.parent]
        out.append(f"const Pektra::ManagedTypeRecord mt_{i_} = {{&tr_{i_}, &{base.record}, props_{i_}, "
                   f"methods_{i_}, {lookup}, &Dispatch_{i_}, &StubFactory_{i_}, members_{i_}}};")
        return out

    def outputs(self):
        b = self.pkg.base
        return {f"{b}Types.h": self.header(), f"{b}Records.cpp": self.records(),
                f"{b}Data.cpp": self.data_source(), f"{b}Managed.cpp": self.managed_source()}


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Generates the C++ binding of an API package.")
    parser.add_argument("description")
    parser.add_argument("--out", required=True)
    parser.add_argument("--include-dir", action="append", default=[])
    parser.add_argument("--check", action="store_true", help="validate only")
    args = parser.parse_args(argv)
    include_dirs = args.include_dir + [os.path.dirname(os.path.abspath(args.description))]
    try:
        gen = Generator(args.description, include_dirs)
        gen.validate()
        outputs = gen.outputs()
    except DescriptionError as e:
        print(f"typegen: {e}", file=sys.stderr)
        return 1
    if args.check:
        return 0
    os.makedirs(args.out, exist_ok=True)
    for name, text in sorted(outputs.items()):
        write_if_changed(os.path.join(args.out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
