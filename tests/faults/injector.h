// The fault injector of the sweeps, built only into the test library
// (tests/faults, faulty/ibgp4.flt). Every allocation the library's own code
// makes (movable blocks, memalloc, the loader's strings, C++ containers) and
// every read, write and seek of a file it opens itself passes through it;
// the sweeps make the N-th of them fail.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { FAULT_ALLOCATION = 0, FAULT_IO = 1 };

// Counts the operations of `kind` from now on and fails the fail_at-th (1 for
// the first), and with `persistent` every one after it too; 0 only counts.
// Arming one kind disarms the other.
void ibgp4FaultArm(int kind, long fail_at, int persistent);
void ibgp4FaultDisarm(void);
// Operations of `kind` counted since it was armed, and whether one failed.
long ibgp4FaultCounted(int kind);
int ibgp4FaultFired(int kind);
// Blocks the library allocated and has not freed, over the whole process.
long ibgp4FaultLiveAllocations(void);

#ifdef __cplusplus
}
#endif
