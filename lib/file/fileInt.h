// What the file modules share among themselves.
#pragma once

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "lib/log/log.h"
#include "lib/misc/base64.h"
#include "lib/misc/err.h"
#include "lib/misc/hashTable.h"
#include "lib/misc/random.h"
#include "lib/misc/userLock.h"
#include "lib/misc/utilMem.h"
#include "lib/misc/verify.h"
#include "lib/string/str.h"
#include "zstub/stubs.h"
