/* Built with `pkg-config --cflags --libs ibgp4` against an installed tree:
   movable memory, a file stream with big-endian values, and a memory stream
   that grows. Usage: streams_memory SCRATCH-FOLDER */
#include <stdio.h>
#include <string.h>

#include <ibgp4/ibgp4.h>

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "streams_memory: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

static void check_memory(void) {
  void *handle = GlobalAlloc(GMEM_ORX, 100);
  unsigned char *data = GlobalLock(handle);
  CHECK(data != NULL && GlobalSize(handle) == 100);
  if (data) CHECK(data[0] == 0 && data[99] == 0);
  CHECK(GlobalHandle(data) == handle);
  CHECK(GlobalFree(handle) == 0);
}

/* Writes two values big-endian, checks the bytes on disk, reads them back. */
static void check_file(const char *folder) {
  static const unsigned char expected[8] = {0x12, 0x34, 0x56, 0x78, 0xCA, 0xFE, 0xBA, 0xBE};
  const uint32_t values[2] = {0x12345678u, 0xCAFEBABEu};
  uint32_t back[2] = {0, 0};
  unsigned char bytes[9];
  char path[4096];
  FILE *plain;
  void *s;
  snprintf(path, sizeof path, "%s/values.bin", folder);

  s = orxOpen(path, NULL, ORX_MODE_CREATE | ORX_MODE_WRITE);
  CHECK(s != NULL);
  if (!s) return;
  orxSetDataFormat(s, 1, 0);
  CHECK(orxWriteLong(s, values, 2) == 2);
  CHECK(orxClose(s) == 0);

  plain = fopen(path, "rb");
  CHECK(plain != NULL);
  if (plain) {
    CHECK(fread(bytes, 1, sizeof bytes, plain) == 8 && memcmp(bytes, expected, 8) == 0);
    fclose(plain);
  }

  s = orxOpen(path, NULL, ORX_MODE_READ);
  CHECK(s != NULL);
  if (!s) return;
  orxSetDataFormat(s, 1, 0);
  CHECK(orxReadLong(s, back, 2) == 2 && back[0] == values[0] && back[1] == values[1]);
  CHECK(orxRead(s, bytes, 1) == 0);
  CHECK(orxClose(s) == 0);
}

/* A caller-owned block that the stream grows, then reads back. */
static void check_memory_stream(void) {
  void *handle = GlobalAlloc(GMEM_ORX, 16);
  unsigned char *data = GlobalLock(handle);
  unsigned char back[32];
  OrxSource src;
  void *s;
  memset(&src, 0, sizeof src);
  src.owner = (intptr_t)&data;
  src.blockSize = 16;
  src.growBy = 16;
  s = orxOpen(NULL, &src, ORX_MODE_CREATE | ORX_MODE_WRITE);
  CHECK(s != NULL);
  if (!s) return;
  CHECK(orxWrite(s, "twenty bytes of text", 20) == 20);
  orxClose(s);
  CHECK(GlobalSize(GlobalHandle(data)) == 32 && data[20] == 0xFF);

  memset(&src, 0, sizeof src);
  src.owner = (intptr_t)&data;
  src.blockSize = 32;
  s = orxOpen(NULL, &src, ORX_MODE_READ);
  CHECK(s != NULL);
  if (s) {
    CHECK(orxRead(s, back, sizeof back) == 20 && memcmp(back, "twenty bytes of text", 20) == 0);
    orxClose(s);
  }
  CHECK(GlobalFree(GlobalHandle(data)) == 0);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: streams_memory SCRATCH-FOLDER\n");
    return 2;
  }
  check_memory();
  check_file(argv[1]);
  check_memory_stream();
  if (failures) return 1;
  printf("streams_memory: all checks passed\n");
  return 0;
}
