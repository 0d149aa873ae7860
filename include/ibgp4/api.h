/* Common definitions of the ibgp4 public headers: export markers and C linkage. */
#ifndef IBGP4_API_H
#define IBGP4_API_H

#include <stddef.h>
#include <stdint.h>

/* Every exported call and datum carries IBGP4_API; the library is built with
   hidden visibility, so nothing without it leaves the shared object. */
#if defined(__GNUC__)
#define IBGP4_API __attribute__((visibility("default")))
#else
#define IBGP4_API
#endif

#ifdef __cplusplus
#define IBGP4_BEGIN_C extern "C" {
#define IBGP4_END_C }
/* C++ callers may leave trailing argument words to default to 0. */
#define IBGP4_DEFAULT(value) = value
#else
#define IBGP4_BEGIN_C
#define IBGP4_END_C
#define IBGP4_DEFAULT(value)
#endif

#endif
