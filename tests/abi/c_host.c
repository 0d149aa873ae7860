/* A host written in C against the installed headers: it loads the filter
   library at run time, finds every exported name, and uses the library only
   through pointers it looked up, as a real host does. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ibgp4/ibgp4.h>

/* Checks the library's C interface in stages run by main: each name in a list file must resolve, a
   memory block must be allocated, locked, measured and freed, and, when a GP4 file is given, its
   size must come back the same from a file, a block and a stream procedure. need looks symbols up
   with dlsym, while entry searches the table the library fills in. This counter is the state the
   stages share: CHECK, need, entry and expect_size raise it and carry on, so one run can report
   several failures, and main turns a nonzero count into exit status 1. */
static int failures;

/* A failed condition is counted and execution continues, so code that would go on to use a null
   result tests it again and returns. The do-while form makes the macro one statement, usable under
   an unbraced if. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "c_host: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

static void *need(void *lib, const char *name) {
  void *address = dlsym(lib, name);
  if (!address) {
    fprintf(stderr, "c_host: %s is not exported\n", name);
    failures++;
  }
  return address;
}

static void check_every_name(void *lib, const char *listPath) {
  char name[256];
  FILE *list = fopen(listPath, "r");
  CHECK(list != NULL);
  if (!list) return;
  while (fgets(name, sizeof name, list)) {
    /* fgets keeps the line ending, so the name is cut at the first CR or LF; a blank line becomes
       empty and is skipped. Names must stay within 255 characters, because a longer line would
       arrive in pieces, each looked up by itself. */
    name[strcspn(name, "\r\n")] = 0;
    if (name[0]) need(lib, name);
  }
  fclose(list);
}

/* Movable memory through looked-up pointers. */
static void check_memory(void *lib) {
  /* These pointers are filled through a void ** view because ISO C defines no conversion from the
     object pointer dlsym returns to a function pointer. */
  void *(*alloc)(uint32_t, uint32_t);
  void *(*lock)(void *);
  int32_t (*freeBlock)(void *);
  uint32_t (*size)(void *);
  void *handle;
  unsigned char *data;
  *(void **)&alloc = need(lib, "GlobalAlloc");
  *(void **)&lock = need(lib, "GlobalLock");
  *(void **)&freeBlock = need(lib, "GlobalFree");
  *(void **)&size = need(lib, "GlobalSize");
  if (!alloc || !lock || !freeBlock || !size) return;
  handle = alloc(GMEM_ORX, 100);
  CHECK(handle != NULL);
  data = lock(handle);
  /* Masking with 7 tests the low three address bits, so the data must start on an 8-byte boundary. */
  CHECK(data != NULL && ((uintptr_t)data & 7) == 0);
  CHECK(size(handle) == 100);
  /* Nothing has written to the block yet, so its last byte reads 0 only if the allocation was
     zero-filled. */
  CHECK(data[99] == 0);
  CHECK(freeBlock(handle) == 0);
}

/* ---- The filter's entries, found through its entry table ---- */

static void *entry(const LoadedLibraryRecord *library, const char *name) {
  int i;
  /* Rows with a null name are skipped because strcmp needs two strings. A name that is not found
     counts as a failure and gives NULL, which the caller must test before calling through it. */
  for (i = 0; i < library->entryCount; i++)
    if (library->table[i].name && strcmp(library->table[i].name, name) == 0)
      return library->table[i].address;
  fprintf(stderr, "c_host: no entry %s\n", name);
  failures++;
  return NULL;
}

/* The host's stream procedure: serves a file's bytes from memory. */
typedef struct HostSource {
  const unsigned char *data;
  int32_t size;
  /* A seek may leave this beyond size; a read from there gives 0 bytes. */
  int32_t position;
  int opens, closes;
} HostSource;

/* The meaning of a and b depends on the operation: a read takes a buffer and a byte count, a seek
   takes a pointer to a 32-bit offset and an origin. Open returns the instance unchanged, so the
   HostSource address serves as the open stream too. */
static intptr_t host_proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  HostSource *source = (HostSource *)instance;
  int32_t count, base, target;
  switch (operation) {
    case ORX_PROC_OPEN:
      source->opens++;
      source->position = 0;
      return instance;
    case ORX_PROC_READ:
      count = (int32_t)b;
      /* A read near the end is shortened: with size 100 and position 90, a request for 20 gives
         10. Past the end the difference is negative, and the next line raises it to 0 before it is
         converted to size_t for memcpy. */
      if (count > source->size - source->position) count = source->size - source->position;
      if (count < 0) count = 0;
      memcpy((void *)a, source->data + source->position, (size_t)count);
      source->position += count;
      return count;
    case ORX_PROC_SEEK:
      /* Origins 0, 1 and 2 mean start, current position and end: with size 100, origin 2 and
         offset -8 give 92. Another origin is computed as if from the end, but is refused below
         before position changes. */
      base = b == 0 ? 0 : b == 1 ? source->position : source->size;
      target = base + *(const int32_t *)a;
      if (b < 0 || b > 2 || target < 0) return -1;
      source->position = target;
      return target;
    case ORX_PROC_CLOSE:
      source->closes++;
      return 0;
    default:
      return -1;
  }
}

/* The caller frees the returned buffer. The result is NULL when the file cannot be opened,
   allocated for or read in full; size is not written if the open fails, so the caller sets it
   beforehand. */
static unsigned char *read_file(const char *path, int32_t *size) {
  unsigned char *data = NULL;
  long length;
  FILE *file = fopen(path, "rb");
  CHECK(file != NULL);
  if (!file) return NULL;
  fseek(file, 0, SEEK_END);
  length = ftell(file);
  fseek(file, 0, SEEK_SET);
  data = malloc((size_t)length);
  if (data && fread(data, 1, (size_t)length, file) != (size_t)length) {
    free(data);
    data = NULL;
  }
  fclose(file);
  *size = (int32_t)length;
  return data;
}

static void expect_size(const FileInfoRecord *record, int32_t result, const char *how) {
  /* 0xC is the flags of items 3 and 4 (4 + 8), so the exact comparison also requires that no other
     item is marked as filled. */
  if (result != 0 || record->item3 != 1728 || record->item4 != 2200 || record->filled != 0xC) {
    fprintf(stderr, "c_host: GetFileInfo from %s: result %d, %d x %d, flags 0x%x\n", how,
            (int)result, (int)record->item3, (int)record->item4, (unsigned)record->filled);
    failures++;
  }
}

/* Loads the entry table, makes a setup block, asks for a GP4 file's size
   from a file, a memory block and a stream procedure, destroys the block. */
static void check_filter(void *lib, const char *fixture) {
  void (*loadPointers)(LoadedLibraryRecord *);
  void *(*alloc)(uint32_t, uint32_t);
  void *(*lock)(void *);
  int32_t (*freeBlock)(void *);
  uint32_t (*version)(void);
  void *(*createSetup)(void);
  int32_t (*destroySetup)(void *);
  int32_t (*getFileInfo)(const char *, FileInfoRecord *, intptr_t, OrxStreamProc);
  LoadedLibraryRecord library;
  FileInfoRecord record;
  HostSource source;
  unsigned char *bytes, *data;
  int32_t size = 0;
  void *setup, *block;

  *(void **)&loadPointers = need(lib, "fltLoadPointers");
  *(void **)&alloc = need(lib, "GlobalAlloc");
  *(void **)&lock = need(lib, "GlobalLock");
  *(void **)&freeBlock = need(lib, "GlobalFree");
  if (!loadPointers || !alloc || !lock || !freeBlock) return;
  memset(&library, 0, sizeof library);
  library.handle = lib;
  loadPointers(&library);
  CHECK(library.entryCount == 9);
  CHECK(library.table != NULL);
  if (!library.table) return;
  CHECK(library.table[8].name == NULL);
  /* The table and dlsym must lead to the same address, here for data rather than a function. */
  CHECK(entry(&library, "szDLLName") == need(lib, "import_szDLLName"));

  *(void **)&version = entry(&library, "ORXGetFilterVersion");
  *(void **)&createSetup = entry(&library, "CreateSetup");
  *(void **)&destroySetup = entry(&library, "DestroySetup");
  *(void **)&getFileInfo = entry(&library, "GetFileInfo");
  if (!version || !createSetup || !destroySetup || !getFileInfo) return;
  CHECK(version() == 0x07000007u);
  setup = createSetup();
  CHECK(setup != NULL);

  memset(&record, 0, sizeof record);
  /* declaredSize tells the library how much of the record it may use, so it is set again after
     each memset and before each query. */
  record.declaredSize = (int32_t)sizeof record;
  expect_size(&record, getFileInfo(fixture, &record, 0, NULL), "a file");

  bytes = read_file(fixture, &size);
  CHECK(bytes != NULL);
  if (bytes) {
    /* A host's block: the file, then the 0xFF terminator. */
    block = alloc(GMEM_ORX, (uint32_t)size + 1);
    data = lock(block);
    memcpy(data, bytes, (size_t)size);
    data[size] = 0xFF;
    memset(&record, 0, sizeof record);
    record.declaredSize = (int32_t)sizeof record;
    expect_size(&record, getFileInfo("", &record, (intptr_t)block, NULL), "a memory block");
    /* A successful free shows that the query left the block in the host's ownership. */
    CHECK(freeBlock(block) == 0);

    memset(&source, 0, sizeof source);
    source.data = bytes;
    source.size = size;
    memset(&record, 0, sizeof record);
    record.declaredSize = (int32_t)sizeof record;
    expect_size(&record, getFileInfo("", &record, (intptr_t)&source, host_proc),
                "a stream procedure");
    CHECK(source.opens == 1 && source.closes == 1);
    /* source.data points into this buffer, so it is released only after the procedure query has
       finished. */
    free(bytes);
  }

  CHECK(destroySetup(setup) == 0);
}

int main(int argc, char **argv) {
  void *lib;
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: c_host LIBRARY EXPORT-LIST [GP4-FILE]\n");
    return 2;
  }
  /* RTLD_NOW makes unresolved functions fail here instead of at a first call, and RTLD_LOCAL keeps
     the library's names out of the global scope, so they are reached through this handle. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 1;
  }
  check_every_name(lib, argv[2]);
  check_memory(lib);
  if (argc == 4) check_filter(lib, argv[3]);
  dlclose(lib);
  if (failures) return 1;
  printf("c_host: all checks passed\n");
  return 0;
}
