/* The graphics driver interface: cells, points, the driver record and the
   operation slots the filter calls. */
#ifndef IBGP4_GRAPHICS_H
#define IBGP4_GRAPHICS_H

#include "filter.h"

IBGP4_BEGIN_C

/* A coordinate cell holds an int16_t in its first two bytes, or a double. */
typedef union CoordCell {
  int16_t integer;
  double real;
  uint8_t bytes[8];
} CoordCell;

/* A small cell holds an int16_t in its first two bytes (a colour value in its
   first byte). */
typedef union SmallCell {
  int16_t integer;
  uint8_t byte;
  uint8_t bytes[4];
} SmallCell;

/* An entry of the driver's operations table. Every slot takes the instance
   first and returns int16_t; the rest of its signature is fixed by the slot
   number, so the table holds untyped entries and each slot is called through
   its own typed wrapper. */
typedef void (*DriverOp)(void);

typedef struct GraphicsDriver {
  LoadedLibraryRecord *library;
  void *instance;
  DriverOp *operations;
} GraphicsDriver;

IBGP4_END_C

#endif
