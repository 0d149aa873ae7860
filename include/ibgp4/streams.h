/* The buffered stream I/O library: stream handles over named files, standard
   input and output, a caller's FILE *, caller-owned memory blocks and
   procedure-served sources; typed values, record formats and text lines. */
#ifndef IBGP4_STREAMS_H
#define IBGP4_STREAMS_H

#include <stdio.h>

#include "api.h"

IBGP4_BEGIN_C

/* Procedure protocol of procedure streams. */
typedef intptr_t (*OrxStreamProc)(intptr_t instance, int32_t operation, intptr_t a, intptr_t b);

enum {
  ORX_PROC_OPEN = 1,   /* a: name (may be null), b: mode; result: instance, 0 declines */
  ORX_PROC_READ = 2,   /* a: destination, b: count */
  ORX_PROC_WRITE = 3,  /* a: source, b: count */
  ORX_PROC_SEEK = 4,   /* a: address of the int32_t offset, b: origin */
  ORX_PROC_CLOSE = 5,
  ORX_PROC_EXISTS = 6, /* a: name */
  ORX_PROC_DELETE = 7  /* a: name */
};

/* Open modes. */
#define ORX_MODE_READ 0x0
#define ORX_MODE_WRITE 0x1
#define ORX_MODE_UPDATE 0x2
#define ORX_MODE_CREATE 0x1000
#define ORX_MODE_EXISTS 0x4000
#define ORX_MODE_DELETE 0x200
#define ORX_MODE_BORROW (-1)

/* Size of a file stream's window. */
#define ORX_BUFFER_SIZE 12288

/* Source descriptor given to orxOpen; words that do not apply are zero. */
typedef struct OrxSource {
  intptr_t owner;     /* memory: address of the owner's variable holding the data
                         address; procedure: instance for the open operation */
  intptr_t blockSize; /* memory: block size; a reading open stores the data length */
  intptr_t growBy;    /* memory: growth step in bytes */
  FILE *file;         /* system file stream, mode -1 only */
  OrxStreamProc proc; /* procedure, or null */
  intptr_t instance;  /* procedure instance for mode -1 */
} OrxSource;

/* The stream control block behind every stream handle. The storage fields at
   its end belong to the compound-document layer and are zero in a block made
   by orxOpen, except ownBuffer. */
typedef struct OrxStream {
  FILE *file;
  void *buffer;        /* handle: file window or the owner's memory block */
  void **ownerPointer; /* memory stream: the owner's data-address variable */
  int32_t bufferPos;
  int32_t bufferEnd;
  int32_t bufferLast;
  int32_t bufferStart;
  int32_t fillPos;     /* -1 marks a memory stream */
  uint32_t dirty;
  int32_t growBy;
  int32_t size;
  void *stagingCell;
  OrxStreamProc proc;
  intptr_t procInstance;
  int32_t mode;
  uint32_t borrowed;
  int32_t errorState;
  uint16_t intFormat;
  uint16_t floatFormat;
  uint16_t lineFormat;
  /* compound-document storage fields */
  void *header;
  uint32_t ownBuffer;
  uint32_t docPosition;
  uint32_t ownsTables;
  uint32_t docMode;
  uint32_t isStream;
  void *fatCell;
  void *miniFatCell;
  uint32_t miniStreamStart;
  uint32_t miniStreamSize;
  uint32_t entryStart;
  uint32_t entrySize;
  uint32_t childEntry;
  void *procCell;
  void *difatCell;
  void *entryCountCell;
  uint32_t entryIndex;
  void *directoryCell;
  void *fileStream;
} OrxStream;

/* Opening, closing, copying. */
IBGP4_API void *orxOpen(const char *name, OrxSource *source, int32_t mode);
IBGP4_API int32_t orxClose(void *stream);
IBGP4_API int32_t orxCopy(const char *sourceName, const char *destinationName);

/* Buffered transfer and positioning. */
IBGP4_API int32_t orxRead(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxWrite(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxSeek(void *stream, int32_t offset, int32_t origin);
IBGP4_API int32_t unxSeek(FILE *file, int32_t offset, int32_t origin);
IBGP4_API int32_t FillOrxIOBuf(void *stream);
IBGP4_API int32_t FlushOrxIO(void *stream);

/* Typed values in the stream's byte order (DataFormat). */
IBGP4_API int32_t orxReadChar(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxReadShort(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxReadLong(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxReadFloat(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxReadDouble(void *stream, void *destination, int32_t count);
IBGP4_API int32_t orxWriteChar(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxWriteShort(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxWriteLong(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxWriteFloat(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxWriteDouble(void *stream, const void *source, int32_t count);
IBGP4_API int32_t orxSetDataFormat(void *stream, uint16_t intFormat, uint16_t floatFormat);
IBGP4_API int32_t orxGetDataFormat(void *stream, uint16_t *intFormat, uint16_t *floatFormat);
IBGP4_API void orxNativeToLE(uint8_t *destination, uint32_t value, int32_t count);
IBGP4_API void orxNativeToBE(uint8_t *destination, uint32_t value, int32_t count);

/* Struct format language. */
IBGP4_API extern const uint8_t Type_Size[6];
IBGP4_API int32_t orxReadStruct(void *stream, const char *format, void *destination, uint32_t count);
IBGP4_API int32_t orxWriteStruct(void *stream, const char *format, const void *source, uint32_t count);
IBGP4_API int32_t GetPadWidth(const char *position);
IBGP4_API const char *GetUnionSize(const char *position, uint32_t *size);

/* Text lines: LineFormat 0 CR LF, 1 CR, 2 LF. */
IBGP4_API int32_t orxReadLine(void *stream, char *buffer, int32_t max);
IBGP4_API int32_t orxWriteLine(void *stream, const char *text, int32_t length);
IBGP4_API int32_t orxSetLineFormat(void *stream, uint16_t lineFormat);
IBGP4_API int32_t orxGetLineFormat(void *stream);

IBGP4_END_C

#endif
