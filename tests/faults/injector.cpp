// The fault injector, linked only into the test library faulty/ibgp4.flt.
// The library's objects are copied with their references to malloc, calloc,
// realloc, free, operator new and delete and fopen renamed to the
// ibgp4_fault_* functions below (redefine-symbols.txt), so that exactly the
// library's own allocations and the files it opens itself pass through here;
// the host's, the driver's and the C library's do not.
//
// Files are opened as fopencookie streams over a descriptor: the C library
// buffers them as usual, and every read, write (a flush is one) and seek it
// makes of the file is counted and may fail, a write with ENOSPC as on a full
// file system, a read or a seek with EIO.
//
// The injector can also be armed from the environment when the library is
// loaded, for tools run by the sweeps: IBGP4_FAULT=alloc:N or io:N fails the
// N-th operation and every later one; IBGP4_FAULT_REPORT names a file that
// gets "counted=C fired=F" when the process exits. IBGP4_FAULT_TRACE=1 prints
// every file operation with its number on standard error.
#include "faults/injector.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define FAULT_API extern "C" __attribute__((visibility("default")))
#define FAULT_HOOK extern "C"

namespace {

struct Plan {
  std::atomic<long> counted{0};
  std::atomic<bool> fired{false};
  long failAt = 0;
  bool persistent = false;
};

Plan plans[2];
int armedKind = -1;
std::atomic<long> live{0};

// Counts one operation of `kind`; true when it must fail.
bool Fails(int kind) {
  if (armedKind != kind) return false;
  Plan &plan = plans[kind];
  const long n = ++plan.counted;
  if (plan.failAt == 0 || n < plan.failAt || (n > plan.failAt && !plan.persistent)) return false;
  plan.fired = true;
  return true;
}

// ---- Files ------------------------------------------------------------------

struct Cookie {
  int fd;
};

bool Traced() {
  static const bool traced = std::getenv("IBGP4_FAULT_TRACE") != nullptr;
  return traced;
}

ssize_t CookieRead(void *cookie, char *buffer, size_t size) {
  if (Traced()) std::fprintf(stderr, "io %ld: read %zu\n", plans[FAULT_IO].counted + 1, size);
  if (Fails(FAULT_IO)) {
    errno = EIO;
    return -1;
  }
  return read(static_cast<Cookie *>(cookie)->fd, buffer, size);
}

// A cookie's write answers 0, never -1, for a failure: the C library takes
// the count as it is, and a negative one would throw its buffer accounting
// off (fopencookie(3): the function must not return a negative value).
ssize_t CookieWrite(void *cookie, const char *buffer, size_t size) {
  if (Traced()) std::fprintf(stderr, "io %ld: write %zu\n", plans[FAULT_IO].counted + 1, size);
  if (Fails(FAULT_IO)) {
    errno = ENOSPC;
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(static_cast<Cookie *>(cookie)->fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void *cookie, off64_t *offset, int whence) {
  if (Traced()) std::fprintf(stderr, "io %ld: seek %lld %d\n", plans[FAULT_IO].counted + 1, static_cast<long long>(*offset), whence);
  if (Fails(FAULT_IO)) {
    errno = EIO;
    return -1;
  }
  const off64_t at = lseek64(static_cast<Cookie *>(cookie)->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CookieClose(void *cookie) {
  const int result = close(static_cast<Cookie *>(cookie)->fd);
  delete static_cast<Cookie *>(cookie);
  return result;
}

// open(2) flags of an fopen mode ("r", "w+", "r+b" and the like); -1 for a
// mode fopen refuses.
int OpenFlags(const char *mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': return update ? O_RDWR : O_RDONLY;
    case 'w': return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

void ArmFromEnvironment() {
  const char *plan = std::getenv("IBGP4_FAULT");
  if (!plan) return;
  long n = 0;
  if (std::sscanf(plan, "alloc:%ld", &n) == 1) ibgp4FaultArm(FAULT_ALLOCATION, n, 1);
  else if (std::sscanf(plan, "io:%ld", &n) == 1) ibgp4FaultArm(FAULT_IO, n, 1);
}

void WriteReport() {
  const char *path = std::getenv("IBGP4_FAULT_REPORT");
  if (!path || armedKind < 0) return;
  if (FILE *report = std::fopen(path, "w")) {
    std::fprintf(report, "counted=%ld fired=%d\n", plans[armedKind].counted.load(),
                 plans[armedKind].fired.load() ? 1 : 0);
    std::fclose(report);
  }
}

struct EnvironmentPlan {
  EnvironmentPlan() {
    ArmFromEnvironment();
    std::atexit(WriteReport);
  }
} environmentPlan;

}  // namespace

// ---- Control ------------------------------------------------------------------

FAULT_API void ibgp4FaultArm(int kind, long failAt, int persistent) {
  for (Plan &plan : plans) {
    plan.counted = 0;
    plan.fired = false;
  }
  plans[kind].failAt = failAt;
  plans[kind].persistent = persistent != 0;
  armedKind = kind;
}

FAULT_API void ibgp4FaultDisarm(void) { armedKind = -1; }
FAULT_API long ibgp4FaultCounted(int kind) { return plans[kind].counted; }
FAULT_API int ibgp4FaultFired(int kind) { return plans[kind].fired ? 1 : 0; }
FAULT_API long ibgp4FaultLiveAllocations(void) { return live; }

// ---- The library's allocations ----------------------------------------------------

FAULT_HOOK void *ibgp4_fault_malloc(size_t size) {
  if (Fails(FAULT_ALLOCATION)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *memory = std::malloc(size);
  if (memory) ++live;
  return memory;
}

FAULT_HOOK void *ibgp4_fault_calloc(size_t count, size_t size) {
  if (Fails(FAULT_ALLOCATION)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *memory = std::calloc(count, size);
  if (memory) ++live;
  return memory;
}

FAULT_HOOK void *ibgp4_fault_realloc(void *old, size_t size) {
  if (old && size == 0) {
    --live;
    return std::realloc(old, 0);
  }
  if (Fails(FAULT_ALLOCATION)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *memory = std::realloc(old, size);
  if (memory && !old) ++live;
  return memory;
}

FAULT_HOOK void ibgp4_fault_free(void *memory) {
  if (memory) --live;
  std::free(memory);
}

FAULT_HOOK void *ibgp4_fault_new(size_t size) {
  if (Fails(FAULT_ALLOCATION)) throw std::bad_alloc();
  void *memory = ::operator new(size);
  ++live;
  return memory;
}

FAULT_HOOK void *ibgp4_fault_new_array(size_t size) { return ibgp4_fault_new(size); }

FAULT_HOOK void *ibgp4_fault_new_nothrow(size_t size, const std::nothrow_t &) noexcept {
  if (Fails(FAULT_ALLOCATION)) return nullptr;
  void *memory = ::operator new(size, std::nothrow);
  if (memory) ++live;
  return memory;
}

FAULT_HOOK void *ibgp4_fault_new_array_nothrow(size_t size, const std::nothrow_t &tag) noexcept {
  return ibgp4_fault_new_nothrow(size, tag);
}

FAULT_HOOK void ibgp4_fault_delete(void *memory) noexcept {
  if (memory) --live;
  ::operator delete(memory);
}

FAULT_HOOK void ibgp4_fault_delete_sized(void *memory, size_t) noexcept { ibgp4_fault_delete(memory); }
FAULT_HOOK void ibgp4_fault_delete_array(void *memory) noexcept { ibgp4_fault_delete(memory); }
FAULT_HOOK void ibgp4_fault_delete_array_sized(void *memory, size_t) noexcept { ibgp4_fault_delete(memory); }

// ---- The library's files ------------------------------------------------------------

FAULT_HOOK FILE *ibgp4_fault_fopen(const char *path, const char *mode) {
  const int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  Cookie *cookie = new (std::nothrow) Cookie{fd};
  FILE *file = cookie ? fopencookie(cookie, mode, {CookieRead, CookieWrite, CookieSeek, CookieClose}) : nullptr;
  if (!file) {
    close(fd);
    delete cookie;
  }
  return file;
}

FAULT_HOOK FILE *ibgp4_fault_fopen64(const char *path, const char *mode) { return ibgp4_fault_fopen(path, mode); }
