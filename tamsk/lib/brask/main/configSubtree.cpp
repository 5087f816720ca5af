// Operations of a configuration view on whole subtrees: listing, copying, merging, grafting another
// configuration and handing out list keys.

#include <cstdio>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Service {

using Node = ConfigBase::Node;

namespace {

// The destination is expected to be empty; the source is left as it is.
void CopyContent(Node *destination, const Node *source) {
   if (source->value) {
      destination->value = source->value;
      return;
   }
   for (const auto &child : source->children) {
      Ref<Node> copy = MakeRef<Node>(child->name, child->key, child->value);
      destination->InsertChild(copy.GetPtr());
      if (!child->children.empty()) {
         CopyContent(copy.GetPtr(), child.GetPtr());
      }
   }
}

// The destination is expected to be empty, so the moved children stay sorted; they stay valid.
void MoveContent(Node *destination, Node *source) {
   if (source->value) {
      destination->value = std::move(source->value);
      source->value.reset();
      return;
   }
   for (auto &child : source->children) {
      child->parent = destination;
      destination->children.push_back(std::move(child));
   }
   source->children.clear();
}

// Splits at the last '/' before the last character that is not '/': the parent keeps that '/',
// a trailing '/' stays part of the leaf. A path of separators only is invalid.
void SplitPath(const std::string &path, std::string &parent, std::string &leaf) {
   size_t last = path.find_last_not_of('/');
   if (last == std::string::npos) {
      throw InvalidArgumentException();
   }
   size_t slash = path.rfind('/', last);
   if (slash == std::string::npos) {
      parent.clear();
      leaf = path;
   } else {
      parent = path.substr(0, slash + 1);
      leaf = path.substr(slash + 1);
   }
}

void MergeNode(Node *target, const Node *source, bool keepExisting);

void MergeChildren(Node *target, const Node *source, bool keepExisting) {
   std::vector<Ref<Node>> merged;
   merged.reserve(target->children.size() + source->children.size());
   auto copyOf = [target](const Node *child) {
      Ref<Node> copy = MakeRef<Node>(child->name, child->key, std::nullopt);
      CopyContent(copy.GetPtr(), child);
      copy->parent = target;
      return copy;
   };
   size_t t = 0;
   size_t s = 0;
   while (t < target->children.size() && s < source->children.size()) {
      Node *targetChild = target->children[t].GetPtr();
      const Node *sourceChild = source->children[s].GetPtr();
      int order = targetChild->Compare(*sourceChild);
      if (order == 0) {
         MergeNode(targetChild, sourceChild, keepExisting);
         merged.push_back(target->children[t]);
         ++t;
         ++s;
      } else if (order < 0) {
         merged.push_back(target->children[t]);
         ++t;
      } else {
         merged.push_back(copyOf(sourceChild));
         ++s;
      }
   }
   for (; t < target->children.size(); ++t) {
      merged.push_back(target->children[t]);
   }
   for (; s < source->children.size(); ++s) {
      merged.push_back(copyOf(source->children[s].GetPtr()));
   }
   target->children.swap(merged);
}

void MergeNode(Node *target, const Node *source, bool keepExisting) {
   if (!target->value) {
      if (source->value) {
         throw InvalidArgumentException(FormatToString("merge target did not expect a value at %1", target->name));
      }
      MergeChildren(target, source, keepExisting);
      return;
   }
   if (!source->value) {
      throw InvalidArgumentException(FormatToString("merge target expected a value at %1", target->name));
   }
   if (!keepExisting) {
      target->value = source->value;
   }
}

ConfigBase::ViewBase *AsViewBase(Config::View *view) {
   auto *viewBase = dynamic_cast<ConfigBase::ViewBase *>(view);
   if (!viewBase) {
      throw InvalidArgumentException();
   }
   return viewBase;
}

bool ListChildren(Node *node, const std::string *name, std::vector<std::string> &out) {
   out.clear();
   if (!node) {
      return false;
   }
   for (const auto &child : node->children) {
      if (!name || child->name == *name) {
         out.push_back(child->GetDisplayName());
      }
   }
   return !out.empty();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ConfigBase::ViewBase::GetChildren(const std::string &path, std::vector<std::string> &out) {
   return ListChildren(FindNode(GetNode(), path), nullptr, out);
}

bool ConfigBase::ViewBase::GetChildrenNamed(const std::string &path, const std::string &name,
                                            std::vector<std::string> &out) {
   return ListChildren(FindNode(GetNode(), path), &name, out);
}

void ConfigBase::ViewBase::Assign(const std::string &path, View *source) {
   // Checked before anything is removed, so a refused source costs nothing.
   ViewBase *sourceView = AsViewBase(source);
   // Held across the removal: the source may lie inside the subtree that goes.
   Ref<Node> sourceNode(sourceView->GetNode());
   Ref<Node> snapshot;
   if (sourceNode) {
      snapshot = MakeRef<Node>(std::string(), std::nullopt, std::nullopt);
      CopyContent(snapshot.GetPtr(), sourceNode.GetPtr());
   }
   Remove(_separator);
   Node *node = CreatePathFromView(path, nullptr);
   // A source path that does not exist copies nothing: the node is left empty.
   if (snapshot) {
      MoveContent(node, snapshot.GetPtr());
   }
}

void ConfigBase::ViewBase::Merge(View *source, bool keepExisting) {
   ViewBase *sourceView = AsViewBase(source);
   const Node *sourceNode = sourceView->GetNode();
   // Nothing to merge from a path that does not exist; a missing target is made first.
   if (!sourceNode) {
      return;
   }
   Node *target = GetNode();
   if (!target) {
      target = CreatePathFromView(std::string(), nullptr);
   }
   MergeNode(target, sourceNode, keepExisting);
}

void ConfigBase::ViewBase::Graft(const std::string &path, Config *other) {
   std::string parent;
   std::string leaf;
   SplitPath(path, parent, leaf);
   if (!other) {
      throw InvalidArgumentException();
   }
   Ref<View> otherRootView;
   other->GetRootView(otherRootView);
   ViewBase *otherRoot = AsViewBase(otherRootView.GetPtr());
   Node *otherNode = otherRoot->GetNode();
   // A tree grafted into itself would end up inside its own node.
   if (otherRoot->_mainRoot == _mainRoot) {
      throw InvalidArgumentException();
   }
   bool created = false;
   Node *node = CreatePathFromView(path, &created);
   if (!created) {
      throw AlreadyExistsException();
   }
   MoveContent(node, otherNode);
}

void ConfigBase::ViewBase::GetNextKey(const std::string &path, std::string &out) {
   std::string parentPath;
   std::string leaf;
   SplitPath(path, parentPath, leaf);
   Node *parent = FindNode(GetNode(), parentPath);
   const Node *last = nullptr;
   if (parent) {
      for (const auto &child : parent->children) {
         if (child->name == leaf) {
            last = child.GetPtr();
         }
      }
   }
   if (!last) {
      out = "0000";
      return;
   }
   if (!last->key) {
      throw InvalidArgumentException();
   }
   const std::string &key = *last->key;
   size_t n = key.size();
   if (n < 4 || !IsDigit(key[n - 4]) || !IsDigit(key[n - 3]) || !IsDigit(key[n - 2]) || !IsDigit(key[n - 1])) {
      out = key + "0000";
      return;
   }
   int number = std::stoi(key.substr(n - 4));
   if (number == 9999) {
      out = key + "0000";
      return;
   }
   char digits[16];
   std::snprintf(digits, sizeof digits, "%04d", number + 1);
   out = key.substr(0, n - 4) + digits;
}

void SetConfigDefaults(Config *config, Config::View *source) {
   Ref<Config::View> defaults;
   config->CreateRootView(defaults);
   defaults->Assign("/", source);
}

}  // namespace Service
}  // namespace Brask
