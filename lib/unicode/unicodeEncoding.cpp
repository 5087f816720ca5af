// The encoding table: every character set the library can name, with its IANA names and the aliases
// of common converter libraries, and the lookups between names and encoding numbers.

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lib/log/log.h"
#include "lib/misc/hashTable.h"
#include "lib/misc/libPanic.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/unicode.h"

namespace {

// The most names one row may list. The array has one slot more, and the slots a row leaves out are
// zero-filled, so the loops over names find a null pointer to stop at. A row with 21 names would
// still compile but leave no such end mark.
constexpr int kMaxNames = 20;

// One row of the table, written in the order code page, encoding number, supported flag, preferred
// index, names. Rows are found by scanning from the top, so their order has meaning: where two
// rows share a name, a code page or an encoding number, the upper one answers. The row for
// US-ASCII must also stay first, because FindRow treats row 0 apart.
struct EncodingRow {
   // Compared with the number in names such as "windows-1252". It may repeat: 950 stands on the
   // Big5 row and on the ibm-1373 row, and a search for it ends at Big5.
   int winCodePage;  // -1 when none
   // The number handed out to callers. It is not the row's position: UTF-8 has encoding 0 but sits
   // far down the table. Two rows may share a number, as ISO_8859-6:1987 and ASMO-708 do with 13,
   // which makes the second a further set of names for the first.
   StringEncoding encoding;
   // A row with 0 here can still be found by name and its number can still be turned into a name,
   // but Unicode_EncodingNameToEnum answers unknown for it. KOI8-R is such a row.
   bool supported;
   // Picks the name that Unicode_EncodingEnumToName returns. In the ISO_8859-1:1987 row it is 3,
   // counted from 0, which gives "ISO-8859-1". It must stay below the number of names in the row,
   // or the result would be a null pointer, and inserting a name before the chosen one means
   // raising it.
   int preferredMime;  // index into names
   // Matched first as spelled and then in the reduced form of Normalise, so an alias that differs
   // from another only in case or punctuation needs no entry of its own.
   const char *names[kMaxNames + 1];
};

// The first rows follow the IANA registry in the order of its numbers (variants without a number
// follow their parent); the rest are Windows, converter-specific and ISCII names.
const EncodingRow kEncodings[] = {
   {20127,
    7,
    1,
    4,
    {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US", "US-ASCII", "us",
     "IBM367", "cp367", "csASCII", "646", "ibm-367", "ascii7"}},
   {28591,
    8,
    1,
    3,
    {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819", "CP819", "csISOLatin1",
     "ibm-819", "8859_1"}},
   {28592,
    9,
    1,
    3,
    {"ISO_8859-2:1987", "iso-ir-101", "ISO_8859-2", "ISO-8859-2", "latin2", "l2", "csISOLatin2", "ibm-912", "cp912",
     "8859_2"}},
   {28593,
    10,
    1,
    3,
    {"ISO_8859-3:1988", "iso-ir-109", "ISO_8859-3", "ISO-8859-3", "latin3", "l3", "csISOLatin3", "ibm-913", "cp913",
     "8859_3"}},
   {28594,
    11,
    1,
    3,
    {"ISO_8859-4:1988", "iso-ir-110", "ISO_8859-4", "ISO-8859-4", "latin4", "l4", "csISOLatin4", "ibm-914", "cp914",
     "8859_4"}},
   {28595,
    12,
    1,
    3,
    {"ISO_8859-5:1988", "iso-ir-144", "ISO_8859-5", "ISO-8859-5", "cyrillic", "csISOLatinCyrillic", "ibm-915", "cp915",
     "8859_5"}},
   {28596,
    13,
    1,
    3,
    {"ISO_8859-6:1987", "iso-ir-127", "ISO_8859-6", "ISO-8859-6", "ECMA-114", "arabic", "csISOLatinArabic", "ibm-1089",
     "cp1089", "8859_6"}},
   {708, 13, 1, 0, {"ASMO-708"}},
   {28597,
    14,
    1,
    3,
    {"ISO_8859-7:1987", "iso-ir-126", "ISO_8859-7", "ISO-8859-7", "ELOT_928", "ECMA-118", "greek", "greek8",
     "csISOLatinGreek", "8859_7"}},
   {-1, 21, 0, 0, {"ibm-813_P100-1995", "ibm-813", "cp813"}},
   {28598,
    15,
    1,
    3,
    {"ISO_8859-8:1988", "iso-ir-138", "ISO_8859-8", "ISO-8859-8", "hebrew", "csISOLatinHebrew", "ibm-916", "cp916",
     "8859_8"}},
   {28599,
    16,
    1,
    3,
    {"ISO_8859-9:1989", "iso-ir-148", "ISO_8859-9", "ISO-8859-9", "latin5", "l5", "csISOLatin5", "ibm-920", "cp920",
     "8859_9"}},
   {-1, 17, 1, 0, {"ISO-8859-10", "iso-ir-157", "l6", "ISO_8859-10:1992", "ISO_8859-10", "csISOLatin6", "latin6"}},
   {-1, 23, 0, 0, {"ISO_6937-2-add"}},
   {-1, 25, 0, 0, {"JIS_X0201"}},
   {-1, 26, 0, 0, {"JIS_Encoding"}},
   {932, 27, 1, 0, {"Shift_JIS", "MS_Kanji", "csShiftJIS", "sjis", "x-sjis"}},
   {-1, 316, 1, 0, {"ibm-943_P130-1999", "ibm-943", "cp943", "943", "x-IBM943"}},
   {-1, 28, 0, 0, {"Extended_UNIX_Code_Packed_Format_for_Japanese", "csEUCPkdFmtJapanese", "EUC-JP"}},
   {-1, 30, 0, 0, {"ibm-33722_P12A_P12A-2004_U2", "ibm-33722", "ibm-5050", "cp33722"}},
   {-1, 31, 0, 0, {"Extended_UNIX_Code_Fixed_Width_for_Japanese", "csEUCFixWidJapanese"}},
   {-1, 32, 0, 0, {"BS_4730"}},
   {-1, 42, 0, 0, {"SEN_850200_C"}},
   {-1, 43, 0, 0, {"IT"}},
   {-1, 44, 0, 0, {"ES"}},
   {-1, 45, 0, 0, {"DIN_66003"}},
   {-1, 46, 0, 0, {"NS_4551-1"}},
   {-1, 47, 0, 0, {"NF_Z_62-010"}},
   {-1, 48, 0, 0, {"ISO-10646-UTF-1"}},
   {-1, 49, 0, 0, {"ISO_646.basic:1983"}},
   {-1, 50, 0, 0, {"INVARIANT"}},
   {-1, 56, 1, 0, {"ISO_646.irv:1983", "iso-ir-2", "irv", "csISO2IntlRefVersion"}},
   {-1, 51, 0, 0, {"NATS-SEFI"}},
   {-1, 52, 0, 0, {"NATS-SEFI-ADD"}},
   {-1, 53, 0, 0, {"NATS-DANO"}},
   {-1, 54, 0, 0, {"NATS-DANO-ADD"}},
   {-1, 55, 0, 0, {"SEN_850200_B"}},
   {51949, 62, 1, 0, {"KS_C_5601-1987", "iso-ir-149", "KS_C_5601-1989", "KSC_5601", "korean", "csKSC56011987", "5601"}},
   {949, 318, 1, 0, {"windows-949-2000", "windows-949", "x-windows-949", "ms949"}},
   {-1, 319, 1, 0, {"ibm-1363_P11B-1998", "ibm-1363", "cp1363", "x-IBM1363"}},
   {-1, 57, 0, 0, {"ISO-2022-KR", "csISO2022KR"}},
   {50220, 29, 1, 0, {"ISO-2022-JP"}},
   {-1, 58, 0, 0, {"ISO-2022-JP-1"}},
   {-1, 59, 0, 0, {"ISO-2022-JP-2", "csISO2022JP2"}},
   {-1, 60, 0, 0, {"JIS_C6220-1969-jp"}},
   {-1, 61, 0, 0, {"JIS_C6220-1969-ro"}},
   {-1, 63, 0, 0, {"PT"}},
   {-1, 64, 0, 0, {"greek7-old"}},
   {-1, 65, 0, 0, {"latin-greek"}},
   {-1, 66, 0, 0, {"NF_Z_62-010_(1973)"}},
   {-1, 67, 0, 0, {"Latin-greek-1"}},
   {-1, 68, 0, 0, {"ISO_5427"}},
   {-1, 69, 0, 0, {"JIS_C6226-1978"}},
   {-1, 70, 0, 0, {"BS_viewdata"}},
   {-1, 71, 0, 0, {"INIS"}},
   {-1, 72, 0, 0, {"INIS-8"}},
   {-1, 73, 0, 0, {"INIS-cyrillic"}},
   {-1, 74, 0, 0, {"ISO_5427:1981"}},
   {-1, 75, 0, 0, {"ISO_5428:1980"}},
   {-1, 76, 0, 0, {"GB_1988-80"}},
   {-1, 77, 0, 0, {"GB_2312-80"}},
   {-1, 78, 0, 0, {"NS_4551-2"}},
   {-1, 79, 0, 0, {"videotex-suppl"}},
   {-1, 80, 0, 0, {"PT2"}},
   {-1, 81, 0, 0, {"ES2"}},
   {-1, 82, 0, 0, {"MSZ_7795.3"}},
   {-1, 83, 0, 0, {"JIS_C6226-1983"}},
   {-1, 84, 0, 0, {"greek7"}},
   {-1, 85, 0, 0, {"ASMO_449"}},
   {-1, 86, 0, 0, {"iso-ir-90"}},
   {-1, 87, 0, 0, {"JIS_C6229-1984-a"}},
   {-1, 88, 0, 0, {"JIS_C6229-1984-b"}},
   {-1, 89, 0, 0, {"JIS_C6229-1984-b-add"}},
   {-1, 90, 0, 0, {"JIS_C6229-1984-hand"}},
   {-1, 91, 0, 0, {"JIS_C6229-1984-hand-add"}},
   {-1, 92, 0, 0, {"JIS_C6229-1984-kana"}},
   {-1, 93, 0, 0, {"ISO_2033-1983"}},
   {-1, 94, 0, 0, {"ANSI_X3.110-1983"}},
   {-1, 95, 0, 0, {"T.61-7bit"}},
   {-1, 96, 0, 0, {"T.61-8bit"}},
   {-1, 97, 0, 0, {"ECMA-cyrillic"}},
   {-1, 98, 0, 0, {"CSA_Z243.4-1985-1"}},
   {-1, 99, 0, 0, {"CSA_Z243.4-1985-2"}},
   {-1, 100, 0, 0, {"CSA_Z243.4-1985-gr"}},
   {-1, 103, 1, 2, {"ISO_8859-6-E", "csISO88596E", "ISO-8859-6-E"}},
   {-1, 104, 1, 2, {"ISO_8859-6-I", "csISO88596I", "ISO-8859-6-I"}},
   {-1, 101, 0, 0, {"T.101-G2"}},
   {-1, 106, 1, 2, {"ISO_8859-8-E", "csISO88598E", "ISO-8859-8-E"}},
   {-1, 107, 1, 2, {"ISO_8859-8-I", "csISO88598I", "ISO-8859-8-I"}},
   {-1, 102, 0, 0, {"CSN_369103"}},
   {-1, 105, 0, 0, {"JUS_I.B1.002"}},
   {-1, 108, 0, 0, {"IEC_P27-1"}},
   {-1, 109, 0, 0, {"JUS_I.B1.003-serb"}},
   {-1, 110, 0, 0, {"JUS_I.B1.003-mac"}},
   {-1, 111, 0, 0, {"greek-ccitt"}},
   {-1, 112, 0, 0, {"NC_NC00-10:81"}},
   {-1, 113, 0, 0, {"ISO_6937-2-25"}},
   {-1, 114, 0, 0, {"GOST_19768-74"}},
   {-1, 115, 0, 0, {"ISO_8859-supp"}},
   {-1, 116, 0, 0, {"ISO_10367-box"}},
   {-1, 117, 0, 0, {"latin-lap"}},
   {-1, 118, 0, 0, {"JIS_X0212-1990"}},
   {-1, 119, 0, 0, {"DS_2089"}},
   {-1, 120, 0, 0, {"us-dk"}},
   {-1, 121, 0, 0, {"dk-us"}},
   {-1, 122, 0, 0, {"KSC5636"}},
   {-1, 123, 0, 0, {"UNICODE-1-1-UTF-7"}},
   {-1, 124, 0, 0, {"ISO-2022-CN"}},
   {-1, 125, 0, 0, {"ISO-2022-CN-EXT"}},
   {65001,
    0,
    1,
    0,
    {"UTF-8", "csUTF8", "utf8", "unicode-1-1-utf-8", "unicode-2-0-utf-8", "x-unicode20utf8", "cp1208", "ibm-1208",
     "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497", "ibm-17592", "ibm-17593"}},
   {28603, 18, 1, 0, {"ISO-8859-13", "csISO885913", "ibm-921", "cp921", "8859_13"}},
   {-1,
    19,
    1,
    0,
    {"ISO-8859-14", "iso-ir-199", "ISO_8859-14:1998", "ISO_8859-14", "latin8", "iso-celtic", "l8", "csISO885914"}},
   {28605,
    20,
    1,
    0,
    {"ISO-8859-15", "ISO_8859-15", "Latin-9", "csISO885915", "latin9", "l9", "ibm-923", "cp923", "8859_15"}},
   {874, 323, 1, 0, {"ibm-874", "ibm-9066", "cp874", "x-IBM874"}},
   {-1, 126, 0, 0, {"ISO-8859-16", "iso-ir-226", "ISO_8859-16:2001", "ISO_8859-16", "latin10", "l10", "csISO885916"}},
   {936, 24, 1, 0, {"GBK", "CP936", "MS936", "windows-936", "csGBK"}},
   {-1, 320, 1, 1, {"ibm-1386_P100-2001", "ibm-1386", "cp1386", "x-IBM1386"}},
   {-1, 127, 0, 0, {"GB18030", "csGB18030", "ibm-1392", "windows-54936"}},
   {-1, 128, 0, 0, {"OSD_EBCDIC_DF04_15"}},
   {-1, 129, 0, 0, {"OSD_EBCDIC_DF03_IRV"}},
   {-1, 130, 0, 0, {"OSD_EBCDIC_DF04_1"}},
   {-1, 131, 0, 0, {"ISO-11548-1"}},
   {-1, 132, 0, 0, {"KZ-1048"}},
   {-1, 133, 1, 0, {"ISO-10646-UCS-2", "csUnicode"}},
   {-1, 134, 1, 0, {"ISO-10646-UCS-4", "csUCS4"}},
   {-1, 135, 0, 0, {"ISO-10646-UCS-Basic"}},
   {-1, 136, 0, 0, {"ISO-10646-Unicode-Latin1"}},
   {-1, 137, 0, 0, {"ISO-10646-J-1"}},
   {-1, 138, 0, 0, {"ISO-Unicode-IBM-1261"}},
   {-1, 139, 0, 0, {"ISO-Unicode-IBM-1268"}},
   {-1, 140, 0, 0, {"ISO-Unicode-IBM-1276"}},
   {-1, 141, 0, 0, {"ISO-Unicode-IBM-1264"}},
   {-1, 142, 0, 0, {"ISO-Unicode-IBM-1265"}},
   {-1, 143, 0, 0, {"UNICODE-1-1"}},
   {-1, 144, 1, 0, {"SCSU", "csSCSU", "ibm-1212", "ibm-1213"}},
   {65000, 145, 1, 0, {"UTF-7", "csUTF7", "windows-65000"}},
   {1201,
    2,
    1,
    0,
    {"UTF-16BE", "csUTF16BE", "x-utf-16be", "UnicodeBigUnmarked", "ibm-1200", "ibm-1201", "ibm-13488", "ibm-13489",
     "ibm-17584", "ibm-17585", "windows-1201", "cp1200", "cp1201", "UTF16_BigEndian"}},
   {1200,
    1,
    1,
    0,
    {"UTF-16LE", "csUTF16LE", "x-utf-16le", "UnicodeLittleUnmarked", "ibm-1202", "ibm-1203", "ibm-13490", "ibm-13491",
     "ibm-17586", "ibm-17587", "windows-1200", "UTF16_LittleEndian"}},
   {-1, 3, 1, 0, {"UTF-16", "csUTF16", "unicode", "ucs-2", "UTF16_PlatformEndian"}},
   {-1, 146, 1, 0, {"CESU-8", "csCESU8", "csCESU-8", "ibm-9400"}},
   {-1, 6, 1, 0, {"UTF-32", "csUTF32", "ucs-4", "UTF32_PlatformEndian"}},
   {12001, 5, 1, 0, {"UTF-32BE", "csUTF32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424"}},
   {12000, 4, 1, 0, {"UTF-32LE", "csUTF32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235"}},
   {-1, 147, 1, 0, {"BOCU-1", "csBOCU-1", "csBOCU1", "ibm-1214", "ibm-1215"}},
   {-1, 148, 0, 0, {"ISO-8859-1-Windows-3.0-Latin-1"}},
   {-1, 149, 0, 0, {"ISO-8859-1-Windows-3.1-Latin-1"}},
   {-1, 150, 0, 0, {"ISO-8859-2-Windows-Latin-2"}},
   {-1, 151, 0, 0, {"ISO-8859-9-Windows-Latin-5"}},
   {-1, 152, 0, 0, {"hp-roman8"}},
   {-1, 153, 0, 0, {"Adobe-Standard-Encoding"}},
   {-1, 154, 0, 0, {"Ventura-US"}},
   {-1, 155, 0, 0, {"Ventura-International"}},
   {-1, 156, 0, 0, {"DEC-MCS"}},
   {850, 157, 1, 0, {"IBM850", "cp850", "850", "csPC850Multilingual", "ibm-850"}},
   {-1, 158, 0, 0, {"PC8-Danish-Norwegian"}},
   {862, 159, 1, 0, {"IBM862", "cp862", "862", "csPC862LatinHebrew", "ibm-862", "DOS-862"}},
   {-1, 160, 0, 0, {"PC8-Turkish"}},
   {-1, 161, 0, 0, {"IBM-Symbols"}},
   {-1, 162, 0, 0, {"IBM-Thai"}},
   {-1, 163, 0, 0, {"HP-Legal"}},
   {-1, 164, 0, 0, {"HP-Pi-font"}},
   {-1, 165, 0, 0, {"HP-Math8"}},
   {-1, 166, 0, 0, {"Adobe-Symbol-Encoding"}},
   {-1, 167, 0, 0, {"HP-DeskTop"}},
   {-1, 168, 0, 0, {"Ventura-Math"}},
   {-1, 169, 0, 0, {"Microsoft-Publishing"}},
   {-1, 170, 1, 0, {"Windows-31J", "csWindows31J", "cp932", "ms932", "windows-31j"}},
   {-1, 171, 0, 0, {"GB2312", "csGB2312", "EUC-CN-GB2312"}},
   {950, 22, 1, 0, {"Big5", "csBig5", "x-big5"}},
   {950, 321, 1, 0, {"ibm-1373_P100-2002", "ibm-1373", "x-IBM1373"}},
   {-1, 172, 0, 0, {"macintosh", "mac", "csMacintosh"}},
   {-1, 173, 0, 0, {"IBM037", "cp037", "ebcdic-cp-us", "ebcdic-cp-ca", "ebcdic-cp-wt", "ebcdic-cp-nl", "csIBM037"}},
   {-1, 174, 0, 0, {"IBM038"}},
   {-1, 175, 0, 0, {"IBM273"}},
   {-1, 176, 0, 0, {"IBM274"}},
   {-1, 177, 0, 0, {"IBM275"}},
   {-1, 178, 0, 0, {"IBM277"}},
   {-1, 179, 0, 0, {"IBM278"}},
   {-1, 180, 0, 0, {"IBM280"}},
   {-1, 181, 0, 0, {"IBM281"}},
   {-1, 182, 0, 0, {"IBM284"}},
   {-1, 183, 0, 0, {"IBM285"}},
   {-1, 184, 0, 0, {"IBM290"}},
   {-1, 185, 0, 0, {"IBM297"}},
   {-1, 186, 0, 0, {"IBM420"}},
   {-1, 187, 0, 0, {"IBM423"}},
   {-1, 189, 0, 0, {"IBM424"}},
   {437, 188, 1, 0, {"IBM437", "cp437", "437", "csPC8CodePage437", "ibm-437", "windows-437"}},
   {-1, 190, 0, 0, {"IBM500"}},
   {-1, 192, 0, 0, {"IBM851"}},
   {852, 191, 1, 0, {"IBM852", "cp852", "852", "csPCp852", "ibm-852"}},
   {-1, 194, 0, 0, {"IBM855"}},
   {857, 193, 1, 0, {"IBM857", "cp857", "857", "csIBM857", "ibm-857", "windows-857"}},
   {-1, 195, 0, 0, {"IBM860"}},
   {-1, 196, 0, 0, {"IBM861"}},
   {-1, 197, 0, 0, {"IBM863"}},
   {-1, 198, 0, 0, {"IBM864"}},
   {-1, 199, 0, 0, {"IBM865"}},
   {-1, 200, 0, 0, {"IBM868"}},
   {-1, 201, 0, 0, {"IBM869"}},
   {-1, 202, 0, 0, {"IBM870"}},
   {-1, 203, 0, 0, {"IBM871"}},
   {-1, 204, 0, 0, {"IBM880"}},
   {-1, 205, 0, 0, {"IBM891"}},
   {-1, 206, 0, 0, {"IBM903"}},
   {-1, 207, 0, 0, {"IBM904"}},
   {-1, 208, 0, 0, {"IBM905"}},
   {-1, 209, 0, 0, {"IBM918"}},
   {-1, 210, 0, 0, {"IBM1026"}},
   {-1, 211, 0, 0, {"EBCDIC-AT-DE"}},
   {-1, 212, 0, 0, {"EBCDIC-AT-DE-A"}},
   {-1, 213, 0, 0, {"EBCDIC-CA-FR"}},
   {-1, 214, 0, 0, {"EBCDIC-DK-NO"}},
   {-1, 215, 0, 0, {"EBCDIC-DK-NO-A"}},
   {-1, 216, 0, 0, {"EBCDIC-FI-SE"}},
   {-1, 217, 0, 0, {"EBCDIC-FI-SE-A"}},
   {-1, 218, 0, 0, {"EBCDIC-FR"}},
   {-1, 219, 0, 0, {"EBCDIC-IT"}},
   {-1, 220, 0, 0, {"EBCDIC-PT"}},
   {-1, 221, 0, 0, {"EBCDIC-ES"}},
   {-1, 222, 0, 0, {"EBCDIC-ES-A"}},
   {-1, 223, 0, 0, {"EBCDIC-ES-S"}},
   {-1, 224, 0, 0, {"EBCDIC-UK"}},
   {-1, 225, 0, 0, {"EBCDIC-US"}},
   {-1, 226, 0, 0, {"UNKNOWN-8BIT"}},
   {-1, 227, 0, 0, {"MNEMONIC"}},
   {-1, 228, 0, 0, {"MNEM"}},
   {-1, 229, 0, 0, {"VISCII"}},
   {-1, 230, 0, 0, {"VIQR"}},
   {-1, 234, 0, 0, {"KOI8-R", "csKOI8R"}},
   {52936, 231, 1, 0, {"HZ-GB-2312", "HZ"}},
   {866, 232, 1, 0, {"IBM866", "cp866", "866", "csIBM866", "ibm-866"}},
   {775, 233, 1, 0, {"IBM775", "cp775", "csPC775Baltic", "ibm-775", "775"}},
   {-1, 236, 0, 0, {"KOI8-U", "csKOI8U"}},
   {858,
    235,
    1,
    0,
    {"IBM00858", "CCSID00858", "CP00858", "PC-Multilingual-850+euro", "csIBM00858", "ibm-858", "cp858"}},
   {-1, 237, 0, 0, {"IBM00924"}},
   {-1, 238, 0, 0, {"IBM01140"}},
   {-1, 239, 0, 0, {"IBM01141"}},
   {-1, 240, 0, 0, {"IBM01142"}},
   {-1, 241, 0, 0, {"IBM01143"}},
   {-1, 242, 0, 0, {"IBM01144"}},
   {-1, 243, 0, 0, {"IBM01145"}},
   {-1, 244, 0, 0, {"IBM01146"}},
   {-1, 245, 0, 0, {"IBM01147"}},
   {-1, 246, 0, 0, {"IBM01148"}},
   {-1, 247, 0, 0, {"IBM01149"}},
   {-1, 248, 0, 0, {"Big5-HKSCS", "csBig5HKSCS", "big5hk", "HKSCS-BIG5"}},
   {-1, 249, 0, 0, {"ibm-5471_P100-2006"}},
   {-1, 250, 0, 0, {"IBM1047"}},
   {-1, 251, 0, 0, {"PTCP154"}},
   {-1, 252, 0, 0, {"Amiga-1251"}},
   {-1, 254, 0, 0, {"KOI7-switched"}},
   {-1, 255, 0, 0, {"BRF"}},
   {-1, 258, 0, 0, {"TSCII"}},
   {1250, 33, 1, 0, {"windows-1250", "cswindows1250", "cp1250", "ibm-5346"}},
   {1251, 34, 1, 0, {"windows-1251", "cswindows1251", "cp1251", "ibm-5347"}},
   {1252, 35, 1, 0, {"windows-1252", "cswindows1252", "cp1252", "ibm-5348"}},
   {1253, 36, 1, 0, {"windows-1253", "cswindows1253", "cp1253", "ibm-5349"}},
   {1254, 37, 1, 0, {"windows-1254", "cswindows1254", "cp1254", "ibm-5350"}},
   {1255, 38, 1, 0, {"windows-1255", "cswindows1255", "cp1255", "ibm-5351"}},
   {1256, 39, 1, 0, {"windows-1256", "cswindows1256", "cp1256", "ibm-5352"}},
   {1257, 40, 1, 0, {"windows-1257", "cswindows1257", "cp1257", "ibm-5353"}},
   {1258, 41, 1, 0, {"windows-1258", "cswindows1258", "cp1258", "ibm-5354"}},
   {-1, 253, 1, 0, {"TIS-620", "csTIS620", "tis620.2533"}},
   {709, 259, 0, 0, {"Windows-709"}},
   {710, 260, 0, 0, {"Windows-710"}},
   {720, 256, 1, 0, {"Windows-720", "ibm-720", "cp720"}},
   {737, 257, 1, 0, {"Windows-737", "ibm-737", "cp737"}},
   {875, 261, 0, 0, {"cp875"}},
   {1361, 262, 0, 0, {"Windows-1361"}},
   {10000, 263, 0, 0, {"Windows-10000"}},
   {10001, 264, 0, 0, {"Windows-10001"}},
   {10002, 265, 0, 0, {"Windows-10002"}},
   {10003, 266, 0, 0, {"Windows-10003"}},
   {10004, 267, 0, 0, {"Windows-10004"}},
   {10005, 268, 0, 0, {"Windows-10005"}},
   {10006, 269, 0, 0, {"Windows-10006"}},
   {10007, 270, 0, 0, {"Windows-10007"}},
   {10008, 271, 0, 0, {"Windows-10008"}},
   {10010, 272, 0, 0, {"Windows-10010"}},
   {10017, 273, 0, 0, {"Windows-10017"}},
   {10021, 274, 0, 0, {"Windows-10021"}},
   {10029, 275, 0, 0, {"Windows-10029"}},
   {10079, 276, 0, 0, {"Windows-10079"}},
   {10081, 277, 0, 0, {"Windows-10081"}},
   {10082, 278, 0, 0, {"Windows-10082"}},
   {20000, 279, 0, 0, {"Windows-20000"}},
   {20001, 280, 0, 0, {"Windows-20001"}},
   {20002, 281, 0, 0, {"Windows-20002"}},
   {20003, 282, 0, 0, {"Windows-20003"}},
   {20004, 283, 0, 0, {"Windows-20004"}},
   {20005, 284, 0, 0, {"Windows-20005"}},
   {20105, 285, 0, 0, {"Windows-20105"}},
   {20106, 286, 0, 0, {"Windows-20106"}},
   {20107, 287, 0, 0, {"Windows-20107"}},
   {20108, 288, 0, 0, {"Windows-20108"}},
   {20269, 289, 0, 0, {"Windows-20269"}},
   {20833, 290, 0, 0, {"Windows-20833"}},
   {20949, 291, 0, 0, {"Windows-20949"}},
   {21025, 292, 0, 0, {"cp1025"}},
   {21027, 294, 0, 0, {"Windows-21027"}},
   {29001, 295, 0, 0, {"Windows-29001"}},
   {-1, 296, 0, 0, {"iso-8859-8-i"}},
   {50221, 293, 1, 0, {"csISO2022JP"}},
   {50222, 297, 0, 0, {"ISO-2022-JP"}},
   {50229, 298, 0, 0, {"Windows-50229"}},
   {50930, 299, 0, 0, {"Windows-50930"}},
   {50931, 300, 0, 0, {"Windows-50931"}},
   {50933, 301, 0, 0, {"Windows-50933"}},
   {50935, 302, 0, 0, {"Windows-50935"}},
   {50936, 303, 0, 0, {"Windows-50936"}},
   {50937, 304, 0, 0, {"Windows-50937"}},
   {50939, 315, 0, 0, {"Windows-50939"}},
   {-1, 317, 0, 0, {"EUC-CN", "euccn"}},
   {51950, 322, 0, 0, {"Windows-51950"}},
   {57002, 305, 1, 0, {"Windows-57002", "x-iscii-de", "iscii-de"}},
   {57003, 306, 1, 0, {"Windows-57003", "x-iscii-be", "iscii-be"}},
   {57004, 307, 1, 0, {"Windows-57004", "x-iscii-ta", "iscii-ta"}},
   {57005, 308, 1, 0, {"Windows-57005", "x-iscii-te", "iscii-te"}},
   {57006, 309, 1, 0, {"Windows-57006", "x-iscii-as", "iscii-as"}},
   {57007, 310, 1, 0, {"Windows-57007", "x-iscii-or", "iscii-or"}},
   {57008, 311, 1, 0, {"Windows-57008", "x-iscii-ka", "iscii-ka"}},
   {57009, 312, 1, 0, {"Windows-57009", "x-iscii-ma", "iscii-ma"}},
   {57010, 313, 1, 0, {"Windows-57010", "x-iscii-gu", "iscii-gu"}},
   {57011, 314, 1, 0, {"Windows-57011", "x-iscii-pa", "iscii-pa"}},
};

// Taken from the array itself, so the loops cover the whole table without a separate count to
// maintain.
constexpr int kNumRows = sizeof kEncodings / sizeof kEncodings[0];
// Adding or dropping a row stops the build until this number is changed too, which catches a row
// lost or doubled by accident in an edit.
static_assert(kNumRows == 325, "encoding table rows");

// Maps names already found to their row index. UnicodeIANALookup creates it on first use and
// shares it between callers. Names that were not found are not kept here.
HashTable *gLookupCache = nullptr;
// The process-wide answer of Unicode_GetCurrentEncoding. The unknown value doubles as "not settled
// yet", so no separate flag is needed.
std::atomic<StringEncoding> gCurrentEncoding{STRING_ENCODING_UNKNOWN};

// Reduces a name to its lower-case ASCII letters and digits, so that UTF-8, utf8 and Utf_8 meet.
void Normalise(const char *name, char *out, size_t outSize) {
   // Counts the characters kept, not those read, since punctuation is dropped. "ISO_8859-1:1987",
   // for example, becomes "iso885911987".
   size_t n = 0;
   // The + 1 reserves room for the final zero, so a longer name is cut and not written past the
   // buffer. With 128 bytes, names that agree in their first 127 kept characters count as equal.
   // outSize must be at least 1, because the zero is stored in any case.
   for (const char *p = name; *p != '\0' && n + 1 < outSize; p++) {
      // isalnum and tolower are undefined for negative values other than EOF, which a plain char
      // above 0x7F can be, hence the cast.
      unsigned char c = static_cast<unsigned char>(*p);
      // The range test comes first so that a locale which counts bytes above 0x7F as letters
      // cannot let them into the result.
      if (c < 0x80 && isalnum(c)) {
         out[n++] = static_cast<char>(tolower(c));
      }
   }
   out[n] = '\0';
}

// Searches in three steps, from the most specific to the loosest: a Windows code page number, the
// exact spelling, then the reduced spelling. The first hit wins and a miss falls through to the
// next step. It reads nothing but the constant table, so it needs no lock and gives the same
// answer for the same name. The name must not be null.
int FindRow(const char *name) {
   // Applies only when digits alone follow the prefix. Without the test of name[8], a bare
   // "windows-" would pass, as zero digits equal zero remaining characters. "windows-949-2000"
   // fails the digit test and is left to the name search. "WINDOWS-1252" fails the prefix test and
   // is matched later in its reduced form.
   if ((strncmp(name, "windows-", 8) == 0 || strncmp(name, "Windows-", 8) == 0) && name[8] != '\0' &&
       strspn(name + 8, "0123456789") == strlen(name + 8)) {
      // The text is digits alone, so the result cannot be negative and cannot match the -1 of rows
      // without a code page. A number too large for long becomes LONG_MAX, which no row holds.
      long codePage = strtol(name + 8, nullptr, 10);
      // Code page 20127 belongs to row 0, which the loop after this block skips. Here the row is
      // found by its encoding number instead.
      if (codePage == 20127) {
         for (int i = 0; i < kNumRows; i++) {
            if (kEncodings[i].encoding == STRING_ENCODING_US_ASCII) return i;
         }
      }
      // A code page without a row is not yet a failure. "windows-54936" finds no number here,
      // since the GB18030 row has -1, but that row lists the name and the next step finds it.
      for (int i = 1; i < kNumRows; i++) {
         if (kEncodings[i].winCodePage == codePage) return i;
      }
   }
   // Exact spelling goes before the loose comparison because two rows can reduce to the same text:
   // "ISO-8859-8-I" and "iso-8859-8-i" both become "iso88598i", yet each is listed in a row of its
   // own. For a name listed twice the upper row answers, so "ISO-2022-JP" gives the row with code
   // page 50220, not the one with 50222.
   for (int i = 0; i < kNumRows; i++) {
      for (const char *const *n = kEncodings[i].names; *n != nullptr; n++) {
         if (strcmp(*n, name) == 0) return i;
      }
   }
   // The wanted name is reduced once, outside the loops. Its buffer is as large as the one for
   // candidates, so both sides are cut at the same length and stay comparable.
   char wanted[128];
   Normalise(name, wanted, sizeof wanted);
   // Table names are reduced again on each search, which makes this the slowest step, and a name
   // that matches nothing pays for it in full. "Latin_1" becomes "latin1" here and reaches the
   // ISO-8859-1 row.
   for (int i = 0; i < kNumRows; i++) {
      for (const char *const *n = kEncodings[i].names; *n != nullptr; n++) {
         char candidate[128];
         Normalise(*n, candidate, sizeof candidate);
         if (strcmp(candidate, wanted) == 0) return i;
      }
   }
   // -1 can stand for a miss because row indexes start at 0.
   return -1;
}

}  // namespace

// The row index of a name, or -1 when no row has it.
int UnicodeIANALookup(const char *name) {
   // The first caller creates the table and later ones get the same one through gLookupCache. The
   // flags request string keys that ignore case, atomic use by several threads, and the table's
   // own copy of the key, so that a caller's name buffer need not outlive the call.
   HashTable *cache =
      HashTable_AllocShared(&gLookupCache, 128, HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
   void *cached;
   // A hit is judged by the return value and not by the stored pointer: row 0 is stored as a null
   // pointer and would otherwise look like a miss.
   if (HashTable_Lookup(cache, name, &cached)) {
      // Undoes the cast made on insertion. The pointer is a small integer in disguise and must
      // never be dereferenced or freed.
      return static_cast<int>(reinterpret_cast<intptr_t>(cached));
   }
   int row = FindRow(name);
   // A miss is logged and not remembered, so asking again for the same unknown name repeats the
   // full search and the log line.
   if (row < 0) {
      Log_Info("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
      return -1;
   }
   // Widened through intptr_t so that the integer has the size of a pointer before the cast. Two
   // threads may miss on the same name together. Both then compute the same row, so it does not
   // matter whose entry is kept.
   HashTable_Insert(cache, name, reinterpret_cast<void *>(static_cast<intptr_t>(row)));
   return row;
}

// Looks the name up and then filters by the supported flag. "latin1" gives 8, while "KOI8-R" has a
// row but gives unknown, just like a name that is in no row. A caller that must tell these two
// cases apart can ask UnicodeIANALookup, which does not look at the flag.
StringEncoding Unicode_EncodingNameToEnum(const char *name) {
   int row = UnicodeIANALookup(name);
   // The test for a negative row must stay on the left, since it keeps -1 from being used as an
   // index.
   if (row < 0 || !kEncodings[row].supported) {
      return STRING_ENCODING_UNKNOWN;
   }
   return kEncodings[row].encoding;
}

// Returns a pointer to a string constant in the table, so the caller must neither change nor free
// it. The supported flag plays no part: 234 gives "KOI8-R".
const char *Unicode_EncodingEnumToName(StringEncoding encoding) {
   // The default marker is turned into a real encoding first, because the loop compares with the
   // numbers in the table.
   encoding = Unicode_ResolveEncoding(encoding);
   // Stops at the first row with the number, so the order of rows that share one decides the name:
   // 13 gives "ISO-8859-6", not "ASMO-708".
   for (int i = 0; i < kNumRows; i++) {
      if (kEncodings[i].encoding == encoding) {
         return kEncodings[i].names[kEncodings[i].preferredMime];
      }
   }
   // Reached when no row has the number. That is treated as a caller's mistake, so a number from
   // outside should be checked before it is passed in.
   Log_Info("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   // No return statement follows, so control must not come back from this call.
   LibPanic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}

// A plain range test that does not look at the table. True does not mean that the encoding is
// supported, and the default marker is not resolved first.
bool Unicode_IsEncodingValid(StringEncoding encoding) {
   return encoding >= 0 && encoding < STRING_ENCODING_MAX_SPECIFIED;
}

// Answers from gCurrentEncoding once that is settled. Until then each call asks for the current
// code set name and translates it. An unsupported name gives unknown, so callers must be ready for
// that result.
StringEncoding Unicode_GetCurrentEncoding(void) {
   // The acquire load pairs with the release store below. The value is read once into a local, so
   // the test and the return see the same one even while another thread stores.
   StringEncoding current = gCurrentEncoding.load(std::memory_order_acquire);
   if (current != STRING_ENCODING_UNKNOWN) {
      return current;
   }
   // Unknown is not kept, so a code set that becomes resolvable later is picked up.
   current = Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
   // Several threads may get here together on first use. No lock is taken: each stores what it
   // worked out from the current code set name, and a repeated store of the same number changes
   // nothing. With "ISO-8859-1" as the code set, 8 is stored and later calls return at the first
   // test.
   if (current != STRING_ENCODING_UNKNOWN) {
      gCurrentEncoding.store(current, std::memory_order_release);
   }
   return current;
}

// Replaces only the default marker. Other values come back unchanged and unchecked, even those
// outside the valid range, and the default itself can turn into unknown when the current code set
// has no supported row.
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding) {
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}
