/* Filter interface: the host's records, the setup block, the entry table and
   the exported data of the filter, reporting to the host, file information. */
#ifndef IBGP4_FILTER_H
#define IBGP4_FILTER_H

#include "streams.h"

IBGP4_BEGIN_C

struct GraphicsDriver;

/* ---- Host records ---------------------------------------------------- */

/* kind: 0 poll or device open, 1 message, 2 question, 3 error report.
   arguments: ten pointer-sized words (null for polls). */
typedef int32_t (*StatusProc)(intptr_t statusData, int32_t kind, int32_t code, int32_t value1,
                              int32_t value2, int32_t level, intptr_t *arguments);

typedef struct StatusRecord {
  intptr_t reserved1;
  intptr_t statusData;
  StatusProc statusProc;
  intptr_t reserved4;
  intptr_t reserved5;
  intptr_t reserved6;
  void *memoryBlock; /* movable block holding the whole source file, or 0 */
} StatusRecord;

typedef struct InterpretStructure {
  intptr_t reserved1;
  void *setupHandle;
  intptr_t deviceParameter;
  const char *string1; /* fields 4 to 6: copied to the host strings */
  const char *string2;
  const char *string3;
  StatusRecord *statusRecord;
  intptr_t streamInstance;
} InterpretStructure;

/* ---- Setup block (10,728 bytes on LP64) ------------------------------ */

#define FILTER_SETUP_MAGIC 0xFFEEDDCCu
#define FILTER_STRING_SIZE 144

typedef struct FilterOptions {
  OrxStreamProc ioProc; /* the host's stream procedure (EscapeSetup code 81) */
  int32_t optionValue;
  uint8_t reserved[12];
} FilterOptions;

typedef struct FilterSetup {
  uint32_t magic;
  char sourceName[FILTER_STRING_SIZE];
  char filterName[20];
  int32_t defaultsWord;
  char deviceString1[FILTER_STRING_SIZE];
  char deviceString2[FILTER_STRING_SIZE];
  char hostString1[FILTER_STRING_SIZE];
  char hostString2[FILTER_STRING_SIZE];
  char hostString3[FILTER_STRING_SIZE];
  int32_t errorCode;
  int32_t percentDone;
  int32_t fileSize;
  int32_t progressBase;
  int32_t progressSpan;
  struct GraphicsDriver *driver;
  int32_t importWord;
  uint8_t defaultsFlag;
  uint8_t createFlag;
  char sourceType[FILTER_STRING_SIZE];
  StatusRecord *statusRecord;
  int32_t hostProgress;
  intptr_t deviceParameter;
  InterpretStructure *interpretStructure;
  uint8_t unused[10704 - 1104];
  FilterOptions options; /* the last 24 bytes of the block */
} FilterSetup;

/* ---- File information ------------------------------------------------ */

typedef struct FileInfoRecord {
  int32_t declaredSize; /* 1 to 64 */
  double item1;
  int32_t item3;        /* image width in pixels */
  double item2;
  int32_t item4;        /* image height in pixels */
  int32_t item5;
  int32_t item6;
  int32_t item7;
  int32_t item8;
  int32_t item9;
  uint32_t filled;      /* bit n-1 set when item n was filled */
} FileInfoRecord;

/* ---- Entry tables ---------------------------------------------------- */

typedef struct FilterEntry {
  const char *name;
  uint16_t number;
  uint16_t zero;
  void *address;
} FilterEntry;

typedef struct LoadedLibraryRecord {
  void *handle; /* the dynamic loader's handle */
  int16_t entryCount;
  FilterEntry *table;
} LoadedLibraryRecord;

/* ---- Entry table, exported data, import entry ------------------------ */

#define FILTER_ENTRY_COUNT 9      /* eight named rows and the closing row */
#define FILTER_VERSION 0x07000007u
#define FILTER_DLL_NAME_SIZE 260

IBGP4_API extern char import_szDLLName[FILTER_DLL_NAME_SIZE];
IBGP4_API extern const char *szIM_Filter;
IBGP4_API extern uint16_t IM_FilterVersion;
IBGP4_API extern int32_t FileType;
IBGP4_API extern int32_t nTitle;
IBGP4_API extern intptr_t hInst;
IBGP4_API extern intptr_t hDLLModule;
IBGP4_API extern intptr_t hAppAnchorBlock;
IBGP4_API extern intptr_t lpCommon;
IBGP4_API extern const int32_t _lib_version;

IBGP4_API void fltLoadPointers(LoadedLibraryRecord *record);
IBGP4_API uint32_t xORXGetFilterVersion(void);
IBGP4_API int32_t ImportFile(int32_t unused, const char *string2, const char *string1,
                             const char *name, InterpretStructure *interpret);
IBGP4_API void SetInterpretStructure(FilterSetup *setup, InterpretStructure *interpret);

/* ---- Setup block entries and string resources ------------------------ */

#define FILTER_SETUP_SIZE 10704u  /* without the options area */
#define FILTER_OPTIONS_SIZE 24
#define FILTER_ESCAPE_IO_PROC 81
#define FILTER_ESCAPE_OPTION_VALUE 82
#define FILTER_ESCAPE_PUT_OPTIONS 42 /* generic handler: take back a local options copy */
#define FILTER_ESCAPE_GET_OPTIONS 43 /* generic handler: fill a local options copy */

typedef struct StringResource {
  uint16_t number;
  const char *text;
} StringResource;

#define FILTER_STRING_COUNT 13
IBGP4_API extern const StringResource gStringTable[FILTER_STRING_COUNT];

IBGP4_API void *xCreateSetup(void);
IBGP4_API int32_t xDestroySetup(void *handle);
IBGP4_API int32_t xEditSetup(void *a, void *b, void *c, void *d);
IBGP4_API int32_t xEscapeSetup(void *handle, int32_t code, int32_t size, void *data, intptr_t word5,
                               intptr_t word6);
/* The generic escape handler, through which unknown codes and blocks that
   this filter did not make are handed on. Answers 0. */
IBGP4_API int32_t EscapeSetup(void *handle, int32_t code, int32_t size, void *data, intptr_t word5,
                              intptr_t word6);
IBGP4_API int32_t xUseDefaultSettings(FilterSetup *setup);
IBGP4_API int32_t SetOptions(void);
IBGP4_API int32_t GetOptionsSize(void);
IBGP4_API int32_t LoadString(intptr_t instance, int32_t number, char *destination, int32_t size);

/* ---- Reporting to the host ------------------------------------------- */

/* Result codes of the filter. */
#define FILTER_OK 0
#define FILTER_ERR_OPEN 7          /* the source did not open */
#define FILTER_ERR_DATA 21         /* the coded data is corrupt */
#define FILTER_ERR_RESOURCE 27     /* no memory, or no driver */
#define FILTER_ERR_ESCAPE 61       /* the user stopped the operation */
#define FILTER_ERR_HEADER (-23)    /* the CALS header is not usable */
#define FILTER_ERR_SETUP (-7)      /* the setup handle does not lock */
#define FILTER_ERR_NO_STRIP (-1)   /* no usable strip: no header, no memory for it, or too small */
#define FILTER_INFO_BAD_ITEM 17921  /* InfoPut: no such item, or the record does not hold it */
#define FILTER_INFO_BAD_VALUE 17922 /* a value out of range, or no size could be read */
#define FILTER_INFO_BAD_SIZE 17923  /* the record's declared size is not 1 to 64 */

/* Result codes translated from the graphics driver's errors (maperror; the
   driver's codes are GDSF_ERR_* in graphics.h). FILTER_ERR_RESOURCE (27)
   stands for the driver's GDSF_ERR_NO_MEMORY and FILTER_ERR_ESCAPE (61) for
   GDSF_ERR_ESCAPE. */
#define FILTER_ERR_DRIVER_DEVICE_DETAIL 9 /* GDSF_ERR_DEVICE with detail GDSF_DETAIL_269 */
#define FILTER_ERR_DRIVER_21_TO_26 12     /* driver codes 21 to 26 */
#define FILTER_ERR_DRIVER_161_TO_166 13   /* driver codes 161 to 166 */
#define FILTER_ERR_DRIVER_DEVICE 14       /* GDSF_ERR_DEVICE with any other detail */
#define FILTER_ERR_DRIVER_CREATE 15       /* GDSF_ERR_CREATE: the output cannot be created */
#define FILTER_ERR_DRIVER_WRITE 19        /* GDSF_ERR_WRITE, GDSF_ERR_WRITE_2: writing it failed */
#define FILTER_ERR_DRIVER_301 23          /* driver code 301 */
#define FILTER_ERR_DRIVER_168 25          /* driver code 168 */
#define FILTER_ERR_DRIVER 26              /* every other driver code */
#define FILTER_ERR_DRIVER_REQUEST 65      /* GDSF_ERR_REQUEST: a request the driver cannot carry out */

/* Status call kinds. */
#define STATUS_KIND_POLL 0
#define STATUS_KIND_MESSAGE 1
#define STATUS_KIND_QUESTION 2
#define STATUS_KIND_ERROR 3
#define STATUS_ARGUMENT_WORDS 10
/* The code of the poll-kind notice that the device is about to be opened
   (value1 and value2: the progress base and span). */
#define STATUS_CODE_DEVICE_OPEN (-1)

IBGP4_API int32_t CallGetSet_Status(StatusProc proc, intptr_t statusData, int32_t kind, int32_t code,
                                    int32_t value1, int32_t value2, int32_t level,
                                    intptr_t *arguments);
IBGP4_API int32_t err_hand(FilterSetup *setup, int32_t code, int32_t kind, intptr_t *arguments);
IBGP4_API void message(FilterSetup *setup, int32_t code, intptr_t w1 IBGP4_DEFAULT(0),
                       intptr_t w2 IBGP4_DEFAULT(0), intptr_t w3 IBGP4_DEFAULT(0),
                       intptr_t w4 IBGP4_DEFAULT(0), intptr_t w5 IBGP4_DEFAULT(0),
                       intptr_t w6 IBGP4_DEFAULT(0), intptr_t w7 IBGP4_DEFAULT(0),
                       intptr_t w8 IBGP4_DEFAULT(0), intptr_t w9 IBGP4_DEFAULT(0),
                       intptr_t w10 IBGP4_DEFAULT(0));
IBGP4_API int32_t ask_yesno(FilterSetup *setup, int32_t code, intptr_t w1 IBGP4_DEFAULT(0),
                            intptr_t w2 IBGP4_DEFAULT(0), intptr_t w3 IBGP4_DEFAULT(0),
                            intptr_t w4 IBGP4_DEFAULT(0), intptr_t w5 IBGP4_DEFAULT(0),
                            intptr_t w6 IBGP4_DEFAULT(0), intptr_t w7 IBGP4_DEFAULT(0),
                            intptr_t w8 IBGP4_DEFAULT(0), intptr_t w9 IBGP4_DEFAULT(0),
                            intptr_t w10 IBGP4_DEFAULT(0));
IBGP4_API int32_t orxgen_error(FilterSetup *setup, int32_t code, intptr_t w1 IBGP4_DEFAULT(0),
                               intptr_t w2 IBGP4_DEFAULT(0), intptr_t w3 IBGP4_DEFAULT(0),
                               intptr_t w4 IBGP4_DEFAULT(0), intptr_t w5 IBGP4_DEFAULT(0),
                               intptr_t w6 IBGP4_DEFAULT(0), intptr_t w7 IBGP4_DEFAULT(0),
                               intptr_t w8 IBGP4_DEFAULT(0), intptr_t w9 IBGP4_DEFAULT(0),
                               intptr_t w10 IBGP4_DEFAULT(0));
IBGP4_API int32_t esc_chk(FilterSetup *setup);
IBGP4_API void set_err(FilterSetup *setup, int32_t code);

/* Progress: the source's length and the share of it read so far. */
IBGP4_API int32_t FileLengthOrxio(void *stream);
IBGP4_API void Get_File_Size_Orxio(void *stream, FilterSetup *setup);
IBGP4_API void Get_Percent_Orxio(void *stream, FilterSetup *setup);

/* ---- File information ------------------------------------------------ */

IBGP4_API int32_t GetFileInfo(const char *name, FileInfoRecord *record, intptr_t source,
                              OrxStreamProc procedure);
IBGP4_API int32_t iGetFileInfo(void *stream, FileInfoRecord *record, intptr_t unused);
IBGP4_API int32_t InfoPut(FileInfoRecord *record, int32_t item, const void *value);

IBGP4_END_C

#endif
