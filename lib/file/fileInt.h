// What the file modules share among themselves.
#pragma once

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "lib/log/log.h"
#include "lib/misc/base64.h"
#include "tamsk/lib/brask/main/panic.h"
#include "zstub/stubs.h"

#define FILE_VERIFY(cond) \
   do { if (!(cond)) Panic("VERIFY %s:%d\n", __FILE__, __LINE__); } while (0)
