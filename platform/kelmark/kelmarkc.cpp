// Stand-in of the host configuration-store client: user values in one file, defaults built in.
//
// File format, one value a line: key, field, kind (L long, S text, B bytes) and value, separated by
// tabs; text and bytes are written in hexadecimal so that any byte survives. The file is replaced
// whole (written beside it, then renamed) on every update.

#include "platform/kelmark/kelmarkc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

struct Value {
   char kind = 'L';
   int64_t number = 0;
   std::string bytes;
};

using Values = std::map<std::string, Value>;
using Keys = std::map<std::string, Values>;

const char kHex[] = "0123456789abcdef";

std::string ToHex(const std::string &bytes) {
   std::string text;
   for (unsigned char c : bytes) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
   }
   return text;
}

bool FromHex(const std::string &text, std::string &bytes) {
   if (text.size() % 2 != 0) {
      return false;
   }
   bytes.clear();
   for (size_t i = 0; i < text.size(); i += 2) {
      const char *high = std::strchr(kHex, text[i]);
      const char *low = std::strchr(kHex, text[i + 1]);
      if (high == nullptr || low == nullptr || text[i] == '\0' || text[i + 1] == '\0') {
         return false;
      }
      bytes += static_cast<char>(((high - kHex) << 4) | (low - kHex));
   }
   return true;
}

bool ReadFile(const std::string &path, Keys &keys) {
   std::ifstream in(path);
   if (!in) {
      // No file yet: no user values.
      return true;
   }
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      std::string field;
      std::string kind;
      std::string value;
      if (!std::getline(fields, key, '\t') || !std::getline(fields, field, '\t') || !std::getline(fields, kind, '\t') ||
          !std::getline(fields, value) || kind.size() != 1) {
         return false;
      }
      Value &v = keys[key][field];
      v.kind = kind[0];
      if (v.kind == 'L') {
         char *end = nullptr;
         v.number = std::strtoll(value.c_str(), &end, 10);
         if (end == value.c_str() || *end != '\0') {
            return false;
         }
      } else if ((v.kind != 'S' && v.kind != 'B') || !FromHex(value, v.bytes)) {
         return false;
      }
   }
   return true;
}

bool WriteFile(const std::string &path, const Keys &keys) {
   std::string temporary = path + ".new";
   {
      std::ofstream out(temporary, std::ios::trunc);
      for (const auto &[key, values] : keys) {
         for (const auto &[field, v] : values) {
            out << key << '\t' << field << '\t' << v.kind << '\t';
            if (v.kind == 'L') {
               out << v.number;
            } else {
               out << ToHex(v.bytes);
            }
            out << '\n';
         }
      }
      out.flush();
      if (!out) {
         std::remove(temporary.c_str());
         return false;
      }
   }
   return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool Valid(const char *text) { return text != nullptr; }

}  // namespace

struct KelmarkObject {
   std::string key;
   Values values;
};

struct KelmarkStore {
   std::string path;
};

extern "C" {

int CreateObject(const char *key, const char *component, const char *group, int32_t, const char *json,
                 KelmarkObject **out) {
   if (out == nullptr) {
      return KELMARK_E_INVALID;
   }
   *out = nullptr;
   if (!Valid(key) || !Valid(component) || !Valid(group) || json == nullptr || std::strcmp(json, "{}") != 0) {
      return KELMARK_E_INVALID;
   }
   *out = new KelmarkObject{key, {}};
   return KELMARK_OK;
}

void DestroyKelmarkObject(KelmarkObject *object) { delete object; }

static const Value *Find(KelmarkObject *object, const char *field, char kind) {
   if (object == nullptr || field == nullptr) {
      return nullptr;
   }
   auto found = object->values.find(field);
   return found == object->values.end() || found->second.kind != kind ? nullptr : &found->second;
}

int GetValueBool(KelmarkObject *object, const char *field, int32_t *out) {
   const Value *v = Find(object, field, 'L');
   if (v == nullptr || out == nullptr) {
      return KELMARK_E_NOT_FOUND;
   }
   *out = v->number != 0;
   return KELMARK_OK;
}

int GetValueStr(KelmarkObject *object, const char *field, const char **out) {
   const Value *v = Find(object, field, 'S');
   if (v == nullptr || out == nullptr) {
      return KELMARK_E_NOT_FOUND;
   }
   *out = v->bytes.c_str();
   return KELMARK_OK;
}

int SetValueStr(KelmarkObject *object, const char *field, const char *text) {
   if (object == nullptr || field == nullptr || text == nullptr) {
      return KELMARK_E_INVALID;
   }
   object->values[field] = Value{'S', 0, text};
   return KELMARK_OK;
}

int GetValueLong(KelmarkObject *object, const char *property, int64_t *out) {
   const Value *v = Find(object, property, 'L');
   if (v == nullptr || out == nullptr) {
      return KELMARK_E_NOT_FOUND;
   }
   *out = v->number;
   return KELMARK_OK;
}

int SetValueLong(KelmarkObject *object, const char *property, int64_t value) {
   if (object == nullptr || property == nullptr) {
      return KELMARK_E_INVALID;
   }
   object->values[property] = Value{'L', value, {}};
   return KELMARK_OK;
}

int GetValueBinary(KelmarkObject *object, const char *field, const uint8_t **buffer, uint32_t *length) {
   const Value *v = Find(object, field, 'B');
   if (v == nullptr || buffer == nullptr || length == nullptr) {
      return KELMARK_E_NOT_FOUND;
   }
   *buffer = reinterpret_cast<const uint8_t *>(v->bytes.data());
   *length = static_cast<uint32_t>(v->bytes.size());
   return KELMARK_OK;
}

#ifdef KELMARK_REFUSE_BINARY
// A build for tests of a store that refuses every binary value.
int SetValueBinary(KelmarkObject *, const char *, const uint8_t *, uint32_t) { return KELMARK_E_IO; }
#else
int SetValueBinary(KelmarkObject *object, const char *field, const uint8_t *buffer, uint32_t length) {
   if (object == nullptr || field == nullptr || (buffer == nullptr && length != 0)) {
      return KELMARK_E_INVALID;
   }
   object->values[field] = Value{'B', 0, std::string(reinterpret_cast<const char *>(buffer), length)};
   return KELMARK_OK;
}
#endif

int GetStore(int32_t, KelmarkStore **out) {
   if (out == nullptr) {
      return KELMARK_E_INVALID;
   }
   *out = nullptr;
   const char *path = std::getenv(KELMARK_STORE_FILE_VARIABLE);
   if (path == nullptr || *path == '\0') {
      return KELMARK_E_IO;
   }
   *out = new KelmarkStore{path};
   return KELMARK_OK;
}

void DestroyStore(KelmarkStore *store) { delete store; }

int Update(KelmarkStore *store, KelmarkObject *object, const char *mode) {
   if (store == nullptr || object == nullptr || mode == nullptr) {
      return KELMARK_E_INVALID;
   }
   Keys keys;
   if (!ReadFile(store->path, keys)) {
      return KELMARK_E_IO;
   }
   for (const auto &[field, v] : object->values) {
      keys[object->key][field] = v;
   }
   return WriteFile(store->path, keys) ? KELMARK_OK : KELMARK_E_IO;
}

int Get(KelmarkStore *store, const char *key, const char *component, const char *group, int32_t, KelmarkObject **out) {
   if (out == nullptr) {
      return KELMARK_E_INVALID;
   }
   *out = nullptr;
   if (store == nullptr || !Valid(key) || !Valid(component) || !Valid(group)) {
      return KELMARK_E_INVALID;
   }
   Keys keys;
   if (!ReadFile(store->path, keys)) {
      return KELMARK_E_IO;
   }
   auto found = keys.find(key);
   if (found == keys.end() || found->second.empty()) {
      return KELMARK_E_NOT_FOUND;
   }
   *out = new KelmarkObject{key, found->second};
   return KELMARK_OK;
}

int GetDefaultConfig(KelmarkStore *store, const char *key, const char *component, const char *group, int32_t,
                     KelmarkObject **out) {
   if (out == nullptr) {
      return KELMARK_E_INVALID;
   }
   *out = nullptr;
   if (store == nullptr || !Valid(key) || !Valid(component) || !Valid(group)) {
      return KELMARK_E_INVALID;
   }
   if (std::strcmp(key, "ravik") != 0) {
      return KELMARK_E_NOT_FOUND;
   }
   static const std::pair<const char *, int64_t> kDefaults[] = {
      {"node_goodness", 0},
      {"max_master_events", 1000},
      {"state_log_interval", 600},
      {"mem_reservation_MB", 0},
      {"memory_checker_time_in_secs", 60},
      {"report_failover_fail_event", 0},
      {"ft_cleanup_timeout", 900},
      {"dead_icmp_ping_interval", 10},
      {"host_timeout", 10},
      {"isolation_policy_delay_sec", 30},
      {"icmp_ping_timeout", 5},
      {"storage_glimov_cleanup_timeout", 900},
      {"max_slave_events", 600},
      {"unknown_state_monitor_period", 10},
   };
   auto *object = new KelmarkObject{key, {}};
   for (const auto &[name, value] : kDefaults) {
      object->values[name] = Value{'L', value, {}};
   }
   *out = object;
   return KELMARK_OK;
}

int SetBootStatus(const char *key, const char *component, const char *group, int32_t, int32_t) {
   return Valid(key) && Valid(component) && Valid(group) ? KELMARK_OK : KELMARK_E_INVALID;
}

#ifndef KELMARK_WITHOUT_SET_USER_DATA
int SetUserData(KelmarkStore *store, KelmarkObject *object, const char *origin) {
   return Update(store, object, origin);
}
#endif

#ifndef KELMARK_WITHOUT_DESIRED_USER_CONFIG
int GetDesiredUserConfig(const char *key, const char *component, const char *group, int32_t reserved,
                         KelmarkObject **out) {
   KelmarkStore *store = nullptr;
   int rc = GetStore(0, &store);
   if (rc != KELMARK_OK) {
      if (out != nullptr) {
         *out = nullptr;
      }
      return rc;
   }
   rc = Get(store, key, component, group, reserved, out);
   DestroyStore(store);
   return rc;
}
#endif

}  // extern "C"
