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

IBGP4_END_C

#endif
