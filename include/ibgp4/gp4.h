/* GP4 import: the CALS header, the Group 4 decoder, the image pass, the run. */
#ifndef IBGP4_GP4_H
#define IBGP4_GP4_H

#include "graphics.h"

IBGP4_BEGIN_C

typedef struct CalsHeader {
  uint16_t rasterType;
  uint16_t pelsPerLine;
  uint16_t lineCount;
  uint16_t orientation;
} CalsHeader;

/* Hands on one strip of decoded rows (see ReadGROUP4Data). */
typedef int32_t (*StripWriter)(FilterSetup *setup, uint8_t *strip, CoordCell points[6],
                               SmallCell dims[2], int16_t precision, int32_t rows);

/* ---- Group 4 decoder and image data pass ---------------------------- */

/* A code table entry: the entry matches when the next 16 bits of the data,
   ANDed with mask, equal code (both left-aligned). */
typedef struct G4CodeEntry {
  int32_t value;
  uint8_t bits;
  uint16_t mask;
  uint16_t code;
} G4CodeEntry;

#define G4_COLOUR_CODES 105 /* terminating 0-63, make-up 64-90, extended 91-103, EOL 104 */
#define G4_MODE_CODES 10    /* pass, horizontal, V0, VR1-3, VL1-3, EOL */

IBGP4_API extern const G4CodeEntry gp4_white[G4_COLOUR_CODES];
IBGP4_API extern const G4CodeEntry gp4_black[G4_COLOUR_CODES];
IBGP4_API extern const G4CodeEntry two_D[G4_MODE_CODES];
/* Entry i is the byte i with its bit order reversed. */
IBGP4_API extern const uint8_t FillOrderTable[256];

/* Decodes lines rows of Group 4 data from the stream's current position into
   the strip buffer, handing each full strip of rowsPerStrip rows (and the
   last partial one) to writer. Returns 0, or 21 (corrupt data, or data that
   ends before the last line), 27 (no memory) or 61 (the user stopped).
   Before 21 is reported, the whole rows decoded so far have gone to writer;
   the report's argument words are G4_REPORT_ROWS, G4_REPORT_LINES and
   G4_REPORT_ENDED. */
/* Argument words of a report of 21: the whole rows handed on, the lines the
   header declares, and how decoding stopped: G4_ENDED_RAN_OUT when the data
   ran out there (an end-of-block code, or nothing but zero bits left),
   G4_ENDED_DAMAGED for a code that does not decode, G4_ENDED_UNREADABLE when
   a read of the source failed (an I/O error, not the end of the data: the
   file itself may be whole). */
#define G4_REPORT_ROWS 0
#define G4_REPORT_LINES 1
#define G4_REPORT_ENDED 2
#define G4_ENDED_DAMAGED 0
#define G4_ENDED_RAN_OUT 1
#define G4_ENDED_UNREADABLE 2

IBGP4_API int32_t ReadGROUP4Data(FilterSetup *setup, int32_t progressSpan, uint8_t *strip,
                                 int32_t fillOrder, int32_t dataOffset, uint16_t pelsPerLine,
                                 uint16_t lines, void *stream, int32_t rowsPerStrip,
                                 StripWriter writer, CoordCell points[6], SmallCell dims[2],
                                 int16_t precision, int32_t stripBufferSize);

/* The first changing element at or after position of the given colour (0x00
   white, 0xFF black) on a packed line, at most width. */
IBGP4_API uint16_t FindChangingElement(const uint8_t *line, uint16_t position, uint8_t colour,
                                       uint16_t width);

/* Announces the cell array, decodes the image data through CellArrayABand
   and closes the cell array. The decoder's result (0, 21, 27, 61), or -1
   when no strip buffer can be had. */
IBGP4_API int32_t ReadImageData(FilterSetup *setup, void *stream, CalsHeader *header);

/* ---- CALS header and the import run ---------------------------------- */

#define CALS_RECORD_SIZE 128
#define CALS_HEADER_SIZE 2048   /* sixteen records; the image data follows */
#define CALS_FIELD_SIZE 128     /* a header field: 127 characters and a terminator */
#define CALS_MAX_EXTENT 32767   /* pixels per line or lines the driver's cells can hold */

/* Lengths of the field names (with colon and blank) of records 0 to 10. */
IBGP4_API extern const uint16_t HeaderFieldNameSizes[11];

/* Reads the raster type (record 6), orientation (record 7) and image size
   (record 8); writes orientation only for a recognised pair. Answers 0, or
   -1 when the size record does not hold, inside record 8, two numbers that
   fit 16 bits as written (the fields then keep their low 16 bits). */
IBGP4_API int32_t ReadHeader(void *stream, CalsHeader *header);
/* Reads one field up to the delimiter (kept) or 127 characters. Answers 0. */
IBGP4_API int32_t ReadHeaderField(void *stream, char *buffer, int32_t delimiter);
/* 0 for a usable header (type 1, orientation 0 or 1, 1 to 32767 pixels
   per line and lines), otherwise -1. */
IBGP4_API int32_t CheckHeader(const CalsHeader *header);
/* One import from the source named in the (locked) setup block. */
IBGP4_API int32_t ibgp4(FilterSetup *setup);
/* Loads the two-colour table, 0 white and 1 black, into the driver. Answers
   0, or 27 (reported) when no memory is left for it. */
IBGP4_API int32_t SetImageColors(FilterSetup *setup);

IBGP4_END_C

#endif
