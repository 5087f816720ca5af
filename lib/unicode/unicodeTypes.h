#pragma once

// Encoding numbers of the C base library. Text inside the library is always UTF-8; these numbers
// name the encoding of a byte buffer on its way in or out.

typedef int StringEncoding;

enum {
   STRING_ENCODING_UNKNOWN = -2,
   STRING_ENCODING_DEFAULT = -1,  // the current encoding, resolved before use

   STRING_ENCODING_UTF8 = 0,
   STRING_ENCODING_UTF16_LE = 1,
   STRING_ENCODING_UTF16_BE = 2,
   STRING_ENCODING_UTF16_XE = 3,  // byte order from a mark
   STRING_ENCODING_UTF32_LE = 4,
   STRING_ENCODING_UTF32_BE = 5,
   STRING_ENCODING_UTF32_XE = 6,
   STRING_ENCODING_US_ASCII = 7,
   STRING_ENCODING_ISO_8859_1 = 8,
   STRING_ENCODING_ISO_8859_2 = 9,
   STRING_ENCODING_ISO_8859_15 = 20,
   STRING_ENCODING_SHIFT_JIS = 27,
   STRING_ENCODING_WINDOWS_1252 = 35,

   STRING_ENCODING_MAX_SPECIFIED = 324,  // valid numbers are below this
};
