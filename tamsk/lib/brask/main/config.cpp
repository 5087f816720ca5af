#include "tamsk/lib/brask/main/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "tamsk/lib/brask/main/configBackend.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Service {

using Node = ConfigBase::Node;

// ----- path segments -----

namespace {

struct PathSegment {
   std::string_view name;
   std::string_view key;
   bool hasKey = false;
};

// The next segment from position on, skipping separators; false when none is left. A segment with
// '[' must end with ']': the name is the text before the first '[', the key what lies between.
bool ParsePathSegment(const std::string &path, size_t &position, PathSegment &segment) {
   size_t start = position;
   while (start < path.size() && path[start] == '/') {
      ++start;
   }
   if (start >= path.size()) {
      position = path.size();
      return false;
   }
   size_t end = path.find('/', start);
   if (end == std::string::npos) {
      end = path.size();
   }
   std::string_view text(path.data() + start, end - start);
   size_t open = text.find('[');
   if (open == std::string_view::npos) {
      segment.name = text;
      segment.hasKey = false;
      segment.key = {};
   } else {
      if (text.back() != ']') {
         throw InvalidArgumentException();
      }
      segment.name = text.substr(0, open);
      segment.hasKey = true;
      segment.key = text.substr(open + 1, text.size() - open - 2);
   }
   position = end;
   return true;
}

}  // namespace

// ----- nodes -----

Node::Node(std::string nodeName, std::optional<std::string> nodeKey, std::optional<std::string> nodeValue)
    : name(std::move(nodeName)), key(std::move(nodeKey)), value(std::move(nodeValue)) {}

Node::~Node() {
   // Children that outlive their parent (a view holds them) must not point back at it.
   for (auto &child : children) {
      child->parent = nullptr;
   }
}

int Node::Compare(const std::string &otherName, const std::string *otherKey) const {
   int byName = name.compare(otherName);
   if (byName != 0) {
      return byName < 0 ? -1 : 1;
   }
   if (!key) {
      return otherKey ? -1 : 0;
   }
   if (!otherKey) {
      return 1;
   }
   int byKey = key->compare(*otherKey);
   return byKey < 0 ? -1 : (byKey > 0 ? 1 : 0);
}

Node *Node::FindChild(const std::string &childName, const std::string *childKey) const {
   size_t low = 0;
   size_t high = children.size();
   while (low < high) {
      size_t middle = low + (high - low) / 2;
      int order = children[middle]->Compare(childName, childKey);
      if (order == 0) {
         return children[middle].GetPtr();
      }
      if (order < 0) {
         low = middle + 1;
      } else {
         high = middle;
      }
   }
   return nullptr;
}

void Node::InsertChild(Node *child) {
   auto position = children.begin();
   for (; position != children.end(); ++position) {
      int order = (*position)->Compare(*child);
      if (order == 0) {
         throw InvalidArgumentException();
      }
      if (order > 0) {
         break;
      }
   }
   children.insert(position, Ref<Node>(child));
   child->parent = this;
}

void Node::RemoveChild(Node *child) {
   for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->GetPtr() == child) {
         // Keep the child alive until its link is cleared.
         Ref<Node> keep = *it;
         children.erase(it);
         keep->parent = nullptr;
         return;
      }
   }
}

void Node::Clear() {
   if (value) {
      value.reset();
      return;
   }
   while (!children.empty()) {
      Ref<Node> child = std::move(children.back());
      children.pop_back();
      child->parent = nullptr;
      child->Clear();
      child->valid = 0;
   }
}

void Node::Detach() {
   Ref<Node> keep(this);
   Clear();
   if (parent) {
      parent->RemoveChild(this);
      valid = 0;
   }
}

std::string Node::GetDisplayName() const { return key ? name + "[" + *key + "]" : name; }

// ----- tree walks -----

Node *ConfigBase::FindNode(Node *start, const std::string &path) {
   Node *node = start;
   size_t position = 0;
   PathSegment segment;
   while (node && ParsePathSegment(path, position, segment)) {
      std::string name(segment.name);
      if (segment.hasKey) {
         std::string key(segment.key);
         node = node->FindChild(name, &key);
      } else {
         node = node->FindChild(name, nullptr);
      }
   }
   return node;
}

Node *ConfigBase::CreatePath(Node *start, const std::string &path, bool *created, Ref<Node> *firstCreated) {
   Node *node = start;
   Ref<Node> first;
   size_t position = 0;
   PathSegment segment;
   try {
      while (ParsePathSegment(path, position, segment)) {
         std::string name(segment.name);
         std::optional<std::string> key;
         if (segment.hasKey) {
            key.emplace(segment.key);
         }
         if (!first) {
            Node *child = node->FindChild(name, key ? &*key : nullptr);
            if (child) {
               node = child;
               continue;
            }
         }
         if (node->value) {
            throw InvalidArgumentException(FormatToString("Cannot create path %1. Element %2 already has value %3",
                                                          path, node->GetDisplayName(), *node->value));
         }
         Ref<Node> child = MakeRef<Node>(std::move(name), std::move(key), std::nullopt);
         node->InsertChild(child.GetPtr());
         if (!first) {
            first = child;
         }
         node = child.GetPtr();
      }
   } catch (...) {
      if (first) {
         first->Detach();
      }
      throw;
   }
   if (created) {
      *created = static_cast<bool>(first);
   }
   if (firstCreated) {
      *firstCreated = first;
   }
   return node;
}

// ----- views -----

ConfigBase::ViewBase::ViewBase(Node *mainRoot, Node *defaultsRoot, std::string path, std::string separator)
    : _mainRoot(mainRoot), _defaultsRoot(defaultsRoot), _path(std::move(path)), _separator(std::move(separator)) {}

Node *ConfigBase::ViewBase::GetNode() {
   if (!_mainNode || !_mainNode->valid) {
      _mainNode = FindNode(_mainRoot.GetPtr(), _path);
   }
   return _mainNode.GetPtr();
}

Node *ConfigBase::ViewBase::GetDefaultsNode() {
   if (!_defaultsNode || !_defaultsNode->valid) {
      _defaultsNode = FindNode(_defaultsRoot.GetPtr(), _path);
   }
   return _defaultsNode.GetPtr();
}

bool ConfigBase::ViewBase::FindValue(const std::string &path, std::string &value) {
   Node *node = FindNode(GetNode(), path);
   if (!node || !node->value) {
      node = FindNode(GetDefaultsNode(), path);
   }
   if (!node || !node->value) {
      return false;
   }
   value = *node->value;
   return true;
}

bool ConfigBase::ViewBase::FindNonEmptyValue(const std::string &path, std::string &value) {
   return FindValue(path, value) && !value.empty();
}

namespace {

bool ParsedWhole(const std::string &text, const char *end) { return end == text.data() + text.size(); }

// Out of range is malformed, never cut to its low bits.
long ParseInt32(const std::string &text, long highest) {
   char *end = nullptr;
   errno = 0;
   long parsed = std::strtol(text.c_str(), &end, 10);
   if (!ParsedWhole(text, end) || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() || parsed > highest) {
      throw NumberFormatException("Config Value not an integer");
   }
   return parsed;
}

}  // namespace

bool ConfigBase::ViewBase::GetString(const std::string &path, std::string &value) { return FindValue(path, value); }

bool ConfigBase::ViewBase::GetInt(const std::string &path, int32_t &value) {
   std::string text;
   if (!FindNonEmptyValue(path, text)) {
      return false;
   }
   value = static_cast<int32_t>(ParseInt32(text, std::numeric_limits<int32_t>::max()));
   return true;
}

bool ConfigBase::ViewBase::GetInt(const std::string &path, uint32_t &value) {
   std::string text;
   if (!FindNonEmptyValue(path, text)) {
      return false;
   }
   value = static_cast<uint32_t>(ParseInt32(text, static_cast<long>(std::numeric_limits<uint32_t>::max())));
   return true;
}

bool ConfigBase::ViewBase::GetLong(const std::string &path, int64_t &value) {
   std::string text;
   if (!FindNonEmptyValue(path, text)) {
      return false;
   }
   char *end = nullptr;
   long long parsed = std::strtoll(text.c_str(), &end, 10);
   if (!ParsedWhole(text, end)) {
      throw NumberFormatException("Config Value not an integer");
   }
   value = parsed;
   return true;
}

bool ConfigBase::ViewBase::GetBool(const std::string &path, bool &value) {
   std::string text;
   if (!FindNonEmptyValue(path, text)) {
      return false;
   }
   if (CaseInsensitiveCompare("true", text) == 0) {
      value = true;
   } else if (CaseInsensitiveCompare("false", text) == 0) {
      value = false;
   } else {
      throw NumberFormatException("Config Value not a boolean");
   }
   return true;
}

bool ConfigBase::ViewBase::GetDouble(const std::string &path, double &value) {
   std::string text;
   if (!FindNonEmptyValue(path, text)) {
      return false;
   }
   char *end = nullptr;
   double parsed = std::strtod(text.c_str(), &end);
   if (!ParsedWhole(text, end)) {
      throw NumberFormatException("Config value not a double");
   }
   value = parsed;
   return true;
}

Node *ConfigBase::ViewBase::CreatePathFromView(const std::string &path, bool *created) {
   Node *base = GetNode();
   Ref<Node> viewNodeCreated;
   if (!base) {
      base = CreatePath(_mainRoot.GetPtr(), _path, nullptr, &viewNodeCreated);
      _mainNode = base;
   }
   try {
      Node *node = CreatePath(base, path, created);
      if (created && viewNodeCreated) {
         *created = true;
      }
      return node;
   } catch (...) {
      if (viewNodeCreated) {
         viewNodeCreated->Detach();
      }
      throw;
   }
}

void ConfigBase::ViewBase::SetString(const std::string &path, const std::string &value) {
   bool created = false;
   Node *node = CreatePathFromView(path, &created);
   if (!node->children.empty()) {
      throw InvalidArgumentException(FormatToString("Config::View::Set failed. Node %1 already has a child.", path));
   }
   node->value = value;
}

void ConfigBase::ViewBase::SetInt(const std::string &path, int32_t value) { SetString(path, std::to_string(value)); }

void ConfigBase::ViewBase::SetLong(const std::string &path, int64_t value) { SetString(path, std::to_string(value)); }

void ConfigBase::ViewBase::SetBool(const std::string &path, bool value) {
   SetString(path, std::string(value ? "true" : "false"));
}

void ConfigBase::ViewBase::SetDouble(const std::string &path, double value) {
   char text[64];
   std::snprintf(text, sizeof text, "%g", value);
   SetString(path, std::string(text));
}

bool ConfigBase::ViewBase::Remove(const std::string &path) {
   Node *candidate = FindNode(GetNode(), path);
   if (!candidate) {
      return false;
   }
   while (candidate->parent && candidate->parent->children.size() == 1) {
      candidate = candidate->parent;
   }
   candidate->Detach();
   return true;
}

bool ConfigBase::ViewBase::IsSet(const std::string &path) {
   Node *node = FindNode(GetNode(), path);
   if (node && node->value) {
      return true;
   }
   node = FindNode(GetDefaultsNode(), path);
   return node && node->value;
}

bool ConfigBase::ViewBase::GetView(const std::string &path, Ref<View> &out) {
   bool exists = FindNode(GetNode(), path) != nullptr;
   out = MakeRef<ViewBase>(_mainRoot.GetPtr(), _defaultsRoot.GetPtr(), _path + _separator + path, _separator);
   return exists;
}

bool ConfigBase::ViewBase::CreateView(const std::string &path, Ref<View> &out) {
   std::string fullPath = _path + _separator + path;
   // Whether the new view's own node exists in the tree it reads.
   bool exists = FindNode(_defaultsRoot.GetPtr(), fullPath) != nullptr;
   Ref<Node> noFallback = MakeRef<Node>(std::string(), std::nullopt, std::nullopt);
   out = MakeRef<ViewBase>(_defaultsRoot.GetPtr(), noFallback.GetPtr(), std::move(fullPath), _separator);
   return exists;
}

// ----- configurations -----

ConfigBase::ConfigBase(ConfigBackend *backend) : _backend(backend), _separator("/") {
   Ref<Node> mainRoot = MakeRef<Node>(std::string(), std::nullopt, std::nullopt);
   Ref<Node> defaultsRoot = MakeRef<Node>(std::string(), std::nullopt, std::nullopt);
   _rootView = MakeRef<ViewBase>(mainRoot.GetPtr(), defaultsRoot.GetPtr(), _separator, _separator);
}

ConfigBase::~ConfigBase() {
   // Views may outlive the configuration; they then see two empty trees.
   _rootView->Remove(_separator);
   Ref<View> defaults;
   _rootView->CreateView(std::string(), defaults);
   defaults->Remove(_separator);
}

Node *ConfigBase::GetMainRoot() { return _rootView->GetNode(); }

bool ConfigBase::GetRootView(Ref<View> &out) { return _rootView->GetView(std::string(), out); }

bool ConfigBase::GetView(const std::string &path, Ref<View> &out) { return _rootView->GetView(path, out); }

void ConfigBase::CreateRootView(Ref<View> &out) { _rootView->CreateView(std::string(), out); }

bool ConfigBase::CreateView(const std::string &path, Ref<View> &out) { return _rootView->CreateView(path, out); }

ScratchConfigImpl::ScratchConfigImpl() : ConfigBase(nullptr) {}

void ScratchConfigImpl::Load() { throw NotSupportedException(); }

bool ScratchConfigImpl::Save() { throw NotSupportedException(); }

void CreateScratchConfig(Ref<Config> &out) { out = MakeRef<ScratchConfigImpl>(); }

}  // namespace Service
}  // namespace Brask
