/* Built with CMake's find_package(ibgp4) against an installed tree: writes a
   compound document with a storage and a stream inside it, then opens it
   again and reads the stream back. Prints the package version CMake found.
   Usage: storage_roundtrip SCRATCH-FOLDER */
#include <stdio.h>
#include <string.h>

#include <ibgp4/ibgp4.h>

static int failures;

#define CHECK(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "storage_roundtrip: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                                 \
    }                                                                             \
  } while (0)

static const char kText[] = "a stream inside a storage inside a document";

static void write_document(const char *path) {
  void *file = orxOpen(path, NULL, ORX_MODE_CREATE | ORX_MODE_WRITE);
  void *root, *folder, *stream;
  CHECK(file != NULL);
  if (!file) return;
  root = orxCreateStorage(file, NULL, "Root Entry");
  folder = root ? orxCreateStorage(file, root, "Folder") : NULL;
  stream = folder ? orxCreateStream(folder, "Text") : NULL;
  CHECK(stream != NULL);
  if (stream) {
    CHECK(orxWrite(stream, kText, (int32_t)sizeof kText) == (int32_t)sizeof kText);
    orxCloseStream(stream);
  }
  if (folder) orxCloseStorage(folder);
  if (root) CHECK(orxCloseStorage(root) == 0);
  orxClose(file);
}

static int32_t count_child(intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t entry) {
  (void)name, (void)type, (void)size, (void)entry;
  ++*(int *)context;
  return 0;
}

static void read_document(const char *path) {
  char back[sizeof kText + 8];
  int children = 0;
  void *file = orxOpen(path, NULL, ORX_MODE_READ);
  void *root, *folder, *stream;
  CHECK(file != NULL);
  if (!file) return;
  root = orxOpenStorage(file, "");
  CHECK(root != NULL);
  folder = root ? orxOpenStorage(root, "folder") : NULL; /* names are found case-blind */
  CHECK(folder != NULL);
  if (folder) {
    CHECK(orxListStorage(folder, count_child, (intptr_t)&children) == 1 && children == 1);
    stream = orxOpenStream(folder, "TEXT");
    CHECK(stream != NULL);
    if (stream) {
      CHECK(orxRead(stream, back, (int32_t)sizeof back) == (int32_t)sizeof kText);
      CHECK(memcmp(back, kText, sizeof kText) == 0);
      orxCloseStream(stream);
    }
    orxCloseStorage(folder);
  }
  if (root) orxCloseStorage(root);
  orxClose(file);
}

int main(int argc, char **argv) {
  char path[4096];
  if (argc != 2) {
    fprintf(stderr, "usage: storage_roundtrip SCRATCH-FOLDER\n");
    return 2;
  }
  snprintf(path, sizeof path, "%s/document.cfb", argv[1]);
  write_document(path);
  read_document(path);
  if (failures) return 1;
  printf("storage_roundtrip: ibgp4 %s\n", IBGP4_PACKAGE_VERSION);
  return 0;
}
