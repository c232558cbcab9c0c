// An IA-32 image that tools/stack_depth.py must refuse: a frame over the budget, recursion through
// a direct call and through a pointer; beside them a loop of tail jumps, which does not grow the stack.
#include "efi/types.h"

typedef EFI_STATUS(EFIAPI *PROBE_SERVICE)(UINT32 Count);
typedef EFI_STATUS(EFIAPI *PROBE_TAIL)(UINT32 Count, UINT32 Step);

extern PROBE_SERVICE mProbeServices[3];
extern PROBE_TAIL mProbeTail;
volatile UINT32 mProbeSink;

static EFI_STATUS EFIAPI Deep(UINT32 Count) {
  volatile UINT8 Buffer[4000];
  Buffer[Count % sizeof(Buffer)] = 1;
  return Buffer[mProbeSink % sizeof(Buffer)];
}

static EFI_STATUS EFIAPI Recursive(UINT32 Count) {
  volatile UINT8 Buffer[64];
  Buffer[Count % sizeof(Buffer)] = 1;
  return Count == 0 ? 0 : Recursive(Count - 1) + Buffer[0];
}

static EFI_STATUS EFIAPI ThroughPointer(UINT32 Count) {
  volatile UINT8 Buffer[16];
  Buffer[Count % sizeof(Buffer)] = 1;
  return mProbeServices[Count % 3](Count) + Buffer[0];
}

static EFI_STATUS EFIAPI TailLoop(UINT32 Count, UINT32 Step) {
  UINT32 Left = mProbeSink;
  if (Left == 0) {
    return Count;
  }
  mProbeSink = Left - 1;
  return mProbeTail(Count, Step);
}

PROBE_SERVICE mProbeServices[3] = {Deep, Recursive, ThroughPointer};
PROBE_TAIL mProbeTail = TailLoop;

extern "C" EFI_STATUS EFIAPI StackProbeEntry(VOID *FileHandle, VOID *Services) {
  (void)FileHandle;
  (void)Services;
  return mProbeServices[mProbeSink % 3](mProbeSink) + mProbeTail(mProbeSink, 1);
}
