/* A host written in C against the installed headers: it loads the filter
   library at run time, finds every exported name, and uses the library only
   through pointers it looked up, as a real host does. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <ibgp4/ibgp4.h>

static int failures;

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
    name[strcspn(name, "\r\n")] = 0;
    if (name[0]) need(lib, name);
  }
  fclose(list);
}

/* Movable memory through looked-up pointers. */
static void check_memory(void *lib) {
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
  CHECK(data != NULL && ((uintptr_t)data & 7) == 0);
  CHECK(size(handle) == 100);
  CHECK(data[99] == 0);
  CHECK(freeBlock(handle) == 0);
}

int main(int argc, char **argv) {
  void *lib;
  if (argc != 3) {
    fprintf(stderr, "usage: c_host LIBRARY EXPORT-LIST\n");
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 1;
  }
  check_every_name(lib, argv[2]);
  check_memory(lib);
  dlclose(lib);
  if (failures) return 1;
  printf("c_host: all checks passed\n");
  return 0;
}
