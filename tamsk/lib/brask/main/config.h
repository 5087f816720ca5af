#pragma once

// The process configuration: a tree of named nodes whose leaves hold string values, read and written
// through views at slash paths ("brask/xml/doc/maxNodes"). A segment may carry a key in brackets
// ("plugin[p1]/enabled"); a segment without brackets only matches a node without key.
//
// A configuration has a main tree (what its backend loads and saves) and a defaults tree that only
// the program fills. Getters look in the main tree first, then in the defaults tree, and leave the
// caller's variable alone when nothing is found, so each call site supplies its own default.
// Setters write the main tree.
//
// Nothing here locks: one configuration and its views are used by one thread at a time, or the
// callers serialise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace Service {

class ConfigBackend;

class Config : public virtual Object {
public:
   // Paths are relative to the view. The C string overloads only convert and forward.
   class View : public virtual Object {
   public:
      // Typed getters treat an empty value like a missing one (false, output untouched). A value
      // that does not parse whole throws NumberFormatException, the output untouched.
      // Decimal only, leading blanks and a sign accepted; a value outside the signed 32-bit range
      // is malformed too.
      virtual bool GetInt(const std::string &path, int32_t &value) = 0;
      bool GetInt(const char *path, int32_t &value) { return GetInt(std::string(path), value); }
      // The same parse; any value that fits 32 bits (signed or unsigned) is stored bit for bit.
      virtual bool GetInt(const std::string &path, uint32_t &value) = 0;
      bool GetInt(const char *path, uint32_t &value) { return GetInt(std::string(path), value); }
      // Out-of-range text saturates.
      virtual bool GetLong(const std::string &path, int64_t &value) = 0;
      bool GetLong(const char *path, int64_t &value) { return GetLong(std::string(path), value); }
      // "true" or "false" in any letter case, nothing else.
      virtual bool GetBool(const std::string &path, bool &value) = 0;
      bool GetBool(const char *path, bool &value) { return GetBool(std::string(path), value); }
      virtual bool GetDouble(const std::string &path, double &value) = 0;
      bool GetDouble(const char *path, double &value) { return GetDouble(std::string(path), value); }
      // An empty value is a value here.
      virtual bool GetString(const std::string &path, std::string &value) = 0;
      bool GetString(const char *path, std::string &value) { return GetString(std::string(path), value); }

      // Creates the path as needed. A node on the way that holds a value, or a target node with
      // children, makes the setter throw InvalidArgumentException and leaves the tree as it was.
      virtual void SetString(const std::string &path, const std::string &value) = 0;
      void SetString(const char *path, const std::string &value) { SetString(std::string(path), value); }
      void SetString(const std::string &path, const char *value) { SetString(path, std::string(value)); }
      void SetString(const char *path, const char *value) { SetString(std::string(path), std::string(value)); }
      virtual void SetInt(const std::string &path, int32_t value) = 0;
      void SetInt(const char *path, int32_t value) { SetInt(std::string(path), value); }
      virtual void SetLong(const std::string &path, int64_t value) = 0;
      void SetLong(const char *path, int64_t value) { SetLong(std::string(path), value); }
      virtual void SetBool(const std::string &path, bool value) = 0;
      void SetBool(const char *path, bool value) { SetBool(std::string(path), value); }
      // Six significant digits ("%g").
      virtual void SetDouble(const std::string &path, double value) = 0;
      void SetDouble(const char *path, double value) { SetDouble(std::string(path), value); }

      // Removes the node and every ancestor it would leave without children (a root is only
      // emptied); main tree only. False when there is no such node.
      virtual bool Remove(const std::string &path) = 0;
      bool Remove(const char *path) { return Remove(std::string(path)); }
      // A value exists at the path (main tree, then defaults); a node with children only is not set.
      virtual bool IsSet(const std::string &path) = 0;
      bool IsSet(const char *path) { return IsSet(std::string(path)); }
      // The view is made whether or not the path exists; the result tells whether it does.
      virtual bool GetView(const std::string &path, Ref<View> &out) = 0;
      bool GetView(const char *path, Ref<View> &out) { return GetView(std::string(path), out); }

      // Replaces this view's node by a node at path (relative to the view) holding a copy of the
      // source view's subtree.
      virtual void Assign(const std::string &path, View *source) = 0;
      // Merges the source view's subtree into this view's; with keepExisting, values already here win.
      virtual void Merge(View *source, bool keepExisting) = 0;
      // The children's names ("name" or "name[key]") in tree order; main tree only.
      virtual bool GetChildren(const std::string &path, std::vector<std::string> &out) = 0;
      virtual bool GetChildrenNamed(const std::string &path, const std::string &name,
                                    std::vector<std::string> &out) = 0;
      // Moves the whole main tree of another configuration under a new node at path.
      virtual void Graft(const std::string &path, Config *other) = 0;
      // For "list/item": the key that sorts after every existing item key ("0000", "0001", ...).
      virtual void GetNextKey(const std::string &path, std::string &out) = 0;

   protected:
      ~View() = default;
   };

   // Replaces the main tree with what the backend holds; the defaults tree stays.
   virtual void Load() = 0;
   // Writes the main tree through the backend; true on success.
   virtual bool Save() = 0;
   virtual bool IsScratch() const = 0;
   virtual bool GetRootView(Ref<View> &out) = 0;
   virtual bool GetView(const std::string &path, Ref<View> &out) = 0;
   bool GetView(const char *path, Ref<View> &out) { return GetView(std::string(path), out); }
   // Views on the defaults tree, with no further fallback.
   virtual void CreateRootView(Ref<View> &out) = 0;
   virtual bool CreateView(const std::string &path, Ref<View> &out) = 0;

protected:
   ~Config() = default;
};

// What the two configuration kinds (scratch and XML) share: both trees and the views over them.
class ConfigBase : public Config, public ObjectImpl {
public:
   // A tree node holds a value or children, never both. Children stay sorted (Compare) and unique
   // by (name, key). The parent link is a plain back pointer: a parent owns its children, never
   // the other way round, so trees hold no reference cycles.
   class Node : public ObjectImpl {
   public:
      Node(std::string name, std::optional<std::string> key, std::optional<std::string> value);
      ~Node() override;

      // <0, 0, >0 as this node orders before, equal to or after (name, key). Names and keys
      // compare as byte strings; a node without key comes before one with a key.
      int Compare(const std::string &otherName, const std::string *otherKey) const;
      int Compare(const Node &other) const { return Compare(other.name, other.key ? &*other.key : nullptr); }

      Node *FindChild(const std::string &childName, const std::string *childKey) const;
      // Throws InvalidArgumentException "Invalid argument" when (name, key) is already taken.
      void InsertChild(Node *child);
      void RemoveChild(Node *child);
      // Drops the value, or detaches every descendant (each is marked invalid).
      void Clear();
      // Clears the node, takes it out of its parent and marks it invalid. A root is only cleared.
      void Detach();
      // "name", or "name[key]".
      std::string GetDisplayName() const;

      std::string name;
      std::optional<std::string> key;
      std::optional<std::string> value;
      Node *parent = nullptr;
      std::vector<Ref<Node>> children;
      // 1 while the node belongs to its tree; 0 for good once it was taken out.
      uint8_t valid = 1;
   };

   // The one view implementation. It caches its nodes and looks its path up again once a cached
   // node was taken out of the tree, so it keeps working across removals and reloads.
   class ViewBase : public Config::View, public ObjectImpl {
   public:
      ViewBase(Node *mainRoot, Node *defaultsRoot, std::string path, std::string separator);

      using View::GetBool;
      using View::GetDouble;
      using View::GetInt;
      using View::GetLong;
      using View::GetString;
      using View::GetView;
      using View::IsSet;
      using View::Remove;
      using View::SetBool;
      using View::SetDouble;
      using View::SetInt;
      using View::SetLong;
      using View::SetString;

      bool GetInt(const std::string &path, int32_t &value) override;
      bool GetInt(const std::string &path, uint32_t &value) override;
      bool GetLong(const std::string &path, int64_t &value) override;
      bool GetBool(const std::string &path, bool &value) override;
      bool GetDouble(const std::string &path, double &value) override;
      bool GetString(const std::string &path, std::string &value) override;
      void SetString(const std::string &path, const std::string &value) override;
      void SetInt(const std::string &path, int32_t value) override;
      void SetLong(const std::string &path, int64_t value) override;
      void SetBool(const std::string &path, bool value) override;
      void SetDouble(const std::string &path, double value) override;
      bool Remove(const std::string &path) override;
      bool IsSet(const std::string &path) override;
      bool GetView(const std::string &path, Ref<View> &out) override;
      void Assign(const std::string &path, View *source) override;
      void Merge(View *source, bool keepExisting) override;
      bool GetChildren(const std::string &path, std::vector<std::string> &out) override;
      bool GetChildrenNamed(const std::string &path, const std::string &name, std::vector<std::string> &out) override;
      void Graft(const std::string &path, Config *other) override;
      void GetNextKey(const std::string &path, std::string &out) override;

      // The view's node in its main tree, or null while the path does not exist (not counted).
      Node *GetNode();
      Node *GetDefaultsNode();
      // A view at the same path whose main tree is this view's defaults tree, without fallback.
      bool CreateView(const std::string &path, Ref<View> &out);

   private:
      // The value at path, main tree first; false when neither tree has one.
      bool FindValue(const std::string &path, std::string &value);
      // As FindValue, but an empty value counts as missing.
      bool FindNonEmptyValue(const std::string &path, std::string &value);
      // The node at path below this view, creating this view's own node and the path as needed; a
      // failure takes back everything this call created.
      Node *CreatePathFromView(const std::string &path, bool *created);

      Ref<Node> _mainNode;
      Ref<Node> _defaultsNode;
      Ref<Node> _mainRoot;
      Ref<Node> _defaultsRoot;
      std::string _path;
      std::string _separator;
   };

   // Takes a reference on the backend (null for the scratch configuration).
   explicit ConfigBase(ConfigBackend *backend);
   // Empties both trees.
   ~ConfigBase() override;

   bool GetRootView(Ref<View> &out) override;
   bool GetView(const std::string &path, Ref<View> &out) override;
   using Config::GetView;
   void CreateRootView(Ref<View> &out) override;
   bool CreateView(const std::string &path, Ref<View> &out) override;

   // The node at path below start, or null (also for a null start).
   static Node *FindNode(Node *start, const std::string &path);
   // The node at path below start, created as needed; *created tells whether anything was made.
   // On failure the nodes made so far are taken out again. firstCreated, when given, receives the
   // first node made, so that a caller can take back a creation that a later step refuses.
   static Node *CreatePath(Node *start, const std::string &path, bool *created, Ref<Node> *firstCreated = nullptr);

protected:
   Node *GetMainRoot();

   Ref<ViewBase> _rootView;
   Ref<ConfigBackend> _backend;
   std::string _separator;
};

// A configuration without backend: Load and Save throw NotSupportedException.
class ScratchConfigImpl : public ConfigBase {
public:
   ScratchConfigImpl();
   void Load() override;
   bool Save() override;
   bool IsScratch() const override { return true; }
};

// An empty in-memory configuration, stored into out (releasing what it held).
void CreateScratchConfig(Ref<Config> &out);

// Makes a copy of the source view's subtree the whole defaults tree of the configuration, so that
// values in its main tree win over these presets and the presets survive every reload.
void SetConfigDefaults(Config *config, Config::View *source);

}  // namespace Service
}  // namespace Brask
