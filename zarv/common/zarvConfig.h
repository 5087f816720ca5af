#pragma once

// The agent's settings by dotted key ("ravik.tcpPort"), read from the process configuration at the
// slash path the key names ("ravik/tcpPort"). Every call reads the tree again, so a changed value is
// seen by the next call; every call site gives its own default.
//
// Mind the argument orders: GetLong, GetBool and the GetStringOr forms take the default first,
// ReadLong, ReadBool and GetString take the key first.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/config.h"

namespace ZarvConfig {

// Dots outside square brackets become slashes; from a '[' to the next ']' nothing changes, and
// after a '[' without a ']' nothing changes at all.
std::string KeyToPath(const char *key);

// Creates the lock the getters read under; a later call puts a new lock in place of the old one.
// The getters create it on first use when start-up has not.
void Init();

// Writers of the process configuration go through these, under the lock the getters read under,
// held exclusively. The write must not call the getters here (the lock is not re-entered for
// reading) nor log; what it throws leaves the lock released. Without a configuration nothing runs
// and both give false.
bool Update(const std::function<void(Brask::Service::Config::View &)> &write);
// Writes the value at the slash path unless the configuration holds that value there already (the
// read and the write in one hold); true when it wrote.
bool SetPathIfChanged(const std::string &path, const std::string &value);

// Throw NumberFormatException when the value is not a whole decimal number.
int64_t ReadLong(const char *key, int64_t defaultValue);
// "true" or "false" in any letter case; anything else throws NumberFormatException.
bool ReadBool(const char *key, bool defaultValue);

// As the Read forms, but a malformed value is logged as a warning and gives the default.
int64_t GetLong(int64_t defaultValue, const char *key);
// As GetLong, for a count or a size: a value below 1 gives the default too.
int64_t GetPositiveLong(int64_t defaultValue, const char *key);
// As GetLong, for a setting whose use holds only in [low, high] (in the unit it is read in, named by
// unit): a value outside is brought to the nearer end, with one warning naming the key, the value
// read and the value used.
int64_t GetLongWithin(int64_t defaultValue, const char *key, int64_t low, int64_t high, const char *unit);
// The same bound for a value that another getter read under that key.
int64_t Within(const char *key, int64_t value, int64_t low, int64_t high, const char *unit);
bool GetBool(bool defaultValue, const char *key);

std::string GetString(const char *key, const std::string &defaultValue);
std::string GetStringOr(const std::string &defaultValue, const char *key);
// A null default counts as the empty text.
std::string GetStringOrCStr(const char *defaultValue, const char *key);
std::string GetStringOrEmpty(const char *key);

}  // namespace ZarvConfig
