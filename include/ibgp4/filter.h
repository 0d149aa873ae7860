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

IBGP4_END_C

#endif
