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

/* ---- The driver contract ------------------------------------------------

   What OpenGDSF relies on in a driver library:
   - its entry table (fltLoadPointers) has the rows "C_OpenCGI",
     "C_GetGDSFAddr" and "UnLoadGDSF";
   - C_OpenCGI(0) returns the instance: the address of a word that holds the
     address of the driver's state, whose first field is a
     LoadedLibraryRecord *. OpenGDSF stores the loaded-library record there
     before it asks C_GetGDSFAddr for the operations table; an instance whose
     first word is null is refused;
   - C_GetGDSFAddr(instance) returns a table of at least GDSF_SLOT_COUNT
     entries, filled with the slot types below; slot 308 releases the
     instance;
   - UnLoadGDSF answers 0 when the library may be unloaded.
   The two records below spell that out; a C++ driver checks its state type
   with GDSF_CHECK_DRIVER_STATE. */
typedef struct GdsfDriverState {
  LoadedLibraryRecord *library; /* the first field of every driver's state */
} GdsfDriverState;
typedef struct GdsfDriverInstance {
  GdsfDriverState *state; /* what C_OpenCGI's result points to */
} GdsfDriverInstance;

/* ---- Operation slots -------------------------------------------------- */

/* Slot numbers of the driver operations the filter calls: the index into
   GraphicsDriver.operations. */
enum {
  GDSF_SLOT_BEGIN_PIC = 5,          /* begin a picture: name */
  GDSF_SLOT_BEGIN_PIC_BODY = 6,     /* begin the picture body */
  GDSF_SLOT_END_PIC = 7,            /* end the picture */
  GDSF_SLOT_VDC_TYPE = 29,          /* coordinate type: 0 integer */
  GDSF_SLOT_SCALING_MODE = 51,      /* scaling code and factor (1.0) */
  GDSF_SLOT_VDC_EXTENT = 58,        /* the picture's coordinate rectangle */
  GDSF_SLOT_BACKGROUND_COLOR = 59,  /* background colour */
  GDSF_SLOT_CELL_ARRAY = 107,       /* one band of one-bit rows */
  GDSF_SLOT_BEGIN_CELL_ARRAY = 143, /* announce the cell array of an image */
  GDSF_SLOT_END_CELL_ARRAY = 144,   /* close the cell array */
  GDSF_SLOT_COLOR_TABLE = 181,      /* load colour table entries */
  GDSF_SLOT_ERROR_INQUIRY = 300,    /* fetch pending errors */
  GDSF_SLOT_ESCAPE = 301,           /* the filter saw a pending error at an escape check */
  GDSF_SLOT_OPEN_DEVICE = 303,      /* open the output device */
  GDSF_SLOT_ACTIVATE_DEVICE = 305,  /* activate the opened device: first name */
  GDSF_SLOT_DEACTIVATE_DEVICE = 306,/* first close step */
  GDSF_SLOT_CLOSE_DEVICE = 307,     /* close the device; 0 = closed */
  GDSF_SLOT_CLOSE_GDSF = 308,       /* shut the driver down; result returned by CloseGDSF */
  GDSF_SLOT_VIEWPORT = 310,         /* the device viewport rectangle */
  GDSF_SLOT_HOST_STRINGS = 316,     /* three strings of the host's InterpretStructure */
  GDSF_SLOT_COUNT = 317             /* an operations table has at least this many entries */
};

/* One function-pointer type per slot. Every slot takes the driver instance
   first and returns int16_t (ignored where the filter uses no result). A
   driver fills its table with these, cast to DriverOp (in C++ through
   GdsfSetSlot, which checks the type). */
typedef int16_t (*GdsfBeginPicOp)(void *instance, const char *name);           /* 5 */
typedef int16_t (*GdsfBeginPicBodyOp)(void *instance);                         /* 6 */
typedef int16_t (*GdsfEndPicOp)(void *instance);                               /* 7 */
typedef int16_t (*GdsfVdcTypeOp)(void *instance, int32_t type);                /* 29 */
typedef int16_t (*GdsfScalingModeOp)(void *instance, int16_t code,
                                     const double *factor);                    /* 51 */
typedef int16_t (*GdsfVdcExtentOp)(void *instance, const CoordCell rect[4]);   /* 58 */
typedef int16_t (*GdsfBackgroundColorOp)(void *instance,
                                         const SmallCell colour[3]);           /* 59 */
typedef int16_t (*GdsfCellArrayOp)(void *instance, const CoordCell points[6],
                                   const SmallCell dims[2], const SmallCell *precision,
                                   int32_t mode, const uint8_t *rows);         /* 107 */
typedef int16_t (*GdsfBeginCellArrayOp)(void *instance, const CoordCell points[6],
                                        const SmallCell dims[2],
                                        const SmallCell *precision, int32_t word4,
                                        int32_t word5, const SmallCell *cell6,
                                        int32_t word7);                        /* 143 */
typedef int16_t (*GdsfEndCellArrayOp)(void *instance);                         /* 144 */
typedef int16_t (*GdsfColorTableOp)(void *instance, const SmallCell *start, int16_t count,
                                    const SmallCell *colours);                 /* 181 */
typedef int16_t (*GdsfErrorInquiryOp)(void *instance, const int32_t *wanted,
                                      int32_t *delivered, int16_t record[2]);  /* 300 */
typedef int16_t (*GdsfEscapeOp)(void *instance);                               /* 301 */
typedef int16_t (*GdsfOpenDeviceOp)(void *instance, const char *name1, const char *name2,
                                    int32_t zero, intptr_t deviceParameter,
                                    StatusRecord *status);                     /* 303 */
typedef int16_t (*GdsfActivateDeviceOp)(void *instance, const char *name1);    /* 305 */
typedef int16_t (*GdsfDeactivateDeviceOp)(void *instance);                     /* 306 */
typedef int16_t (*GdsfCloseDeviceOp)(void *instance);                          /* 307 */
typedef int16_t (*GdsfCloseGdsfOp)(void *instance);                            /* 308 */
typedef int16_t (*GdsfViewportOp)(void *instance, const CoordCell rect[4]);     /* 310 */
typedef int16_t (*GdsfHostStringsOp)(void *instance, const char *string1,
                                     const char *string2, const char *string3); /* 316 */

#if defined(__cplusplus) && __cplusplus >= 201103L
IBGP4_END_C
#include <cstddef>
#include <type_traits>

/* The function type of each slot, for drivers and callers written in C++
   (C++11 and later). */
template <int Slot>
struct GdsfSlotType;
#define IBGP4_GDSF_SLOT_TYPE(slot, op) \
  template <> \
  struct GdsfSlotType<slot> { \
    typedef op type; \
  };
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_BEGIN_PIC, GdsfBeginPicOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_BEGIN_PIC_BODY, GdsfBeginPicBodyOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_END_PIC, GdsfEndPicOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_VDC_TYPE, GdsfVdcTypeOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_SCALING_MODE, GdsfScalingModeOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_VDC_EXTENT, GdsfVdcExtentOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_BACKGROUND_COLOR, GdsfBackgroundColorOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_CELL_ARRAY, GdsfCellArrayOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_BEGIN_CELL_ARRAY, GdsfBeginCellArrayOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_END_CELL_ARRAY, GdsfEndCellArrayOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_COLOR_TABLE, GdsfColorTableOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_ERROR_INQUIRY, GdsfErrorInquiryOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_ESCAPE, GdsfEscapeOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_OPEN_DEVICE, GdsfOpenDeviceOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_ACTIVATE_DEVICE, GdsfActivateDeviceOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_DEACTIVATE_DEVICE, GdsfDeactivateDeviceOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_CLOSE_DEVICE, GdsfCloseDeviceOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_CLOSE_GDSF, GdsfCloseGdsfOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_VIEWPORT, GdsfViewportOp)
IBGP4_GDSF_SLOT_TYPE(GDSF_SLOT_HOST_STRINGS, GdsfHostStringsOp)
#undef IBGP4_GDSF_SLOT_TYPE

/* Fills one slot of a driver's operations table. A function whose type is
   not the slot's does not compile: GdsfSetSlot<GDSF_SLOT_END_PIC>(table, f). */
template <int Slot>
inline void GdsfSetSlot(DriverOp *table, typename GdsfSlotType<Slot>::type op) {
  table[Slot] = reinterpret_cast<DriverOp>(op);
}

/* Fills every slot of a table of `count` entries with one operation that
   takes the instance alone and answers for the slots a driver ignores. */
inline void GdsfFillSlots(DriverOp *table, int count, int16_t (*ignored)(void *instance)) {
  for (int slot = 0; slot < count; ++slot) table[slot] = reinterpret_cast<DriverOp>(ignored);
}

/* Checks at compile time that a driver's state type begins with the
   LoadedLibraryRecord * named `library` that OpenGDSF fills in. */
#define GDSF_CHECK_DRIVER_STATE(State)                                                      \
  static_assert(std::is_same<decltype(State::library), LoadedLibraryRecord *>::value,       \
                "the driver state's library field is a LoadedLibraryRecord *");            \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
  static_assert(offsetof(State, library) == 0, "the driver state begins with its library"); \
  _Pragma("GCC diagnostic pop")

IBGP4_BEGIN_C
#endif /* C++11 */

/* ---- Driver error codes ------------------------------------------------ */

/* Codes a driver's error query (slot 300) delivers and slots 303 and 307
   return, as maperror knows them; every code not named here becomes
   FILTER_ERR_DRIVER. */
enum {
  GDSF_ERR_NONE = 0,
  GDSF_ERR_REQUEST = 20,         /* a request the driver cannot carry out */
  GDSF_ERR_21_FIRST = 21,        /* 21 to 26: one class of failure */
  GDSF_ERR_21_LAST = 26,
  GDSF_ERR_NO_ERROR = 76,        /* also means no error */
  GDSF_ERR_161_FIRST = 161,      /* 161 to 166: one class of failure */
  GDSF_ERR_161_LAST = 166,
  GDSF_ERR_168 = 168,
  GDSF_ERR_NO_MEMORY = 300,
  GDSF_ERR_301 = 301,
  GDSF_ERR_DEVICE = 302,         /* the device failed; see GDSF_DETAIL_269 */
  GDSF_ERR_CREATE = 303,         /* the output cannot be created */
  GDSF_ERR_WRITE = 304,          /* writing the output failed */
  GDSF_ERR_WRITE_2 = 305,        /* writing the output failed */
  GDSF_ERR_ESCAPE = 901,         /* the host asked to stop */
  GDSF_DETAIL_269 = 269          /* the detail that sets GDSF_ERR_DEVICE apart */
};

/* ---- Driver loading and library search ------------------------------ */

/* Name of the graphics driver library that OpenGDSF looks for. */
#define IBGP4_DRIVER_FILE "cgidrv.flt"
/* Size of OpenGDSF's name buffer, and of a library's szDLLName entry. */
#define IBGP4_PATH_SIZE 260

/* Finds the default driver (library null) or takes the given loaded library,
   binds C_OpenCGI, C_GetGDSFAddr and UnLoadGDSF and opens the driver. Null
   when the driver cannot be found, loaded or opened. */
IBGP4_API GraphicsDriver *OpenGDSF(LoadedLibraryRecord *library);
/* Closes the driver (slot 308), unloads the library when UnLoadGDSF allows it,
   releases the record; the result is slot 308's. */
IBGP4_API int16_t CloseGDSF(GraphicsDriver *driver);
/* Searches for the file named in name; on success (1) name holds the path
   found. Only an absolute name or the absolute elements of LD_LIBRARY_PATH,
   then PATH, are tried; never the current directory. 0 when not found. */
IBGP4_API int32_t FindFilter(char *name, int16_t size);
/* The search list "LD_LIBRARY_PATH:PATH:." (defaults /usr/lib and /bin), newly
   allocated; release it with FreePathMem. Null when no memory is left. */
IBGP4_API char *TokenizePath(void);
/* The address just past the terminating zero byte of token. */
IBGP4_API char *NextPathToken(char *token);
IBGP4_API void FreePathMem(char *list);
/* Loads a library (lazy binding) and fills its entry table through its own
   fltLoadPointers; copies path into its szDLLName entry. Null on failure. */
IBGP4_API LoadedLibraryRecord *UnxLoadSharedLib(const char *path);
IBGP4_API void UnxFreeSharedLib(LoadedLibraryRecord *library);
/* The address of the named row of the library's entry table, or null. */
IBGP4_API void *UnxGetProcAddr(LoadedLibraryRecord *library, const char *name);

/* ---- Device and picture ------------------------------------------------ */

/* Each call drives setup->driver and returns a filter result code (0 for
   success); a driver error is fetched with cgierror, reported to the host
   with orxgen_error and returned. */
IBGP4_API int32_t OpenDevice(FilterSetup *setup);
IBGP4_API int32_t BeginPic(FilterSetup *setup, const char *name);
IBGP4_API int32_t BeginPicBody(FilterSetup *setup);
IBGP4_API int32_t EndPic(FilterSetup *setup);
IBGP4_API int32_t CloseDevice(FilterSetup *setup);
/* mode 0: the four cells hold integers, otherwise reals. */
IBGP4_API void SetViewport(FilterSetup *setup, int32_t mode, const CoordCell rect[4], int16_t code);
/* colours: count packed colours of three bytes, red, green, blue. */
IBGP4_API int32_t SetColorTable(FilterSetup *setup, int16_t start, int32_t count, const uint8_t *colours);
IBGP4_API int32_t SetBackgroundColor(FilterSetup *setup, const uint8_t colour[3]);
/* Fetches one pending driver error into record (code, detail). */
IBGP4_API int32_t cgierror(FilterSetup *setup, int16_t record[2]);
IBGP4_API int32_t chk_esc(FilterSetup *setup);
/* Translates a driver error code and detail into a filter result code. */
IBGP4_API int32_t maperror(int32_t code, int32_t detail);

/* ---- Cell-array bands ------------------------------------------------- */

/* Sends rows packed rows of a strip (ceil(columns / 8) bytes each) to the
   driver's cell array (slot 107): re-spaces them in place to a multiple of 4
   bytes, cuts them into bands of at most 32768 bytes and moves the corner
   points P, Q, R down by each band. dims holds columns and rows; its row
   count becomes that of the last band. Returns 0. The strip writer of the
   image pass (a StripWriter). */
IBGP4_API int32_t CellArrayABand(FilterSetup *setup, uint8_t *strip, CoordCell points[6],
                                 SmallCell dims[2], int16_t precision, int32_t rows);

IBGP4_END_C

#endif
