// Sha1Lib inside: the two compression functions and the run-time choice between them.
#pragma once

#include "sha1.h"

// Compresses Blocks whole 64-byte blocks starting at Data (any alignment) into State, H0-H4
// (FIPS 180-4 section 6.1.2). Both functions give the same result for every input.
void Sha1CompressPortable(UINT32 State[5], const UINT8 *Data, UINTN Blocks);
// With the processor's SHA extensions: only where Sha1ProbeEngine answers kSha1EngineShaExtensions.
void Sha1CompressShaExtensions(UINT32 State[5], const UINT8 *Data, UINTN Blocks);

enum : UINT8 {
  kSha1EngineUnknown = 0,  // not chosen yet
  kSha1EnginePortable = 1,
  kSha1EngineShaExtensions = 2,
};

// The engine this processor allows, from CPUID (asked on every call).
UINT8 Sha1ProbeEngine(VOID);

// The engine Sha1Update and Sha1Final use, probed at the first compression and kept here. A PEIM
// that runs in place from flash cannot keep it (its data is read-only there, the store is lost);
// then every compression probes again, which is slower but chooses the same. Tests set it back to
// kSha1EngineUnknown to have it probed again.
extern UINT8 mSha1Engine;
