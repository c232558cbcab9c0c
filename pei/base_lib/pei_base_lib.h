// PeiBaseLib: the small helpers every PEI module of the platform needs, linked into each image
// that uses them (no state of its own): memory zero, copy and compare, a UEFI variable read through
// the read-only variable PPI, a checked walk of the HOB list, and CMOS access through the index
// and data ports.
//
// These are ordinary functions inside the calling image, not interfaces between images, so none of
// them is EFIAPI.
#pragma once

#include "efi/pei.h"

// ---------------------------------------------------------------------------------------------
// Memory.

// Sets Length bytes at Buffer (out) to 0. Nothing happens for a Length of 0.
VOID ZeroMem(VOID *Buffer, UINTN Length);

// Copies Length bytes from Source (in) to Destination (out). The two ranges may overlap: the
// result is as if Source were first copied aside.
VOID CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length);

// Compares Length bytes of A and B (both in), as unsigned bytes. 0 when they are equal (always for a
// Length of 0); otherwise negative when A's byte is the smaller at the first difference, positive
// when it is the larger.
INTN CompareMem(CONST VOID *A, CONST VOID *B, UINTN Length);

// ---------------------------------------------------------------------------------------------
// Variables (EFI_PEI_READ_ONLY_VARIABLE_PPI).

// Locates the read-only variable PPI (LocatePpi, instance 0) into *Variables (out).
//   EFI_SUCCESS  found
//   other        LocatePpi's status (EFI_NOT_FOUND when no variable service is installed);
//                *Variables is left as it was
EFI_STATUS PeiLocateVariablePpi(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI **Variables);

// Reads variable Name of vendor Guid into Buffer (out), which holds Size bytes; Attributes are not
// asked for. Variables (in) is the PPI the caller located, or NULL to locate it for this read.
// Only GetVariable writes into Buffer: bytes of Buffer beyond a variable shorter than Size keep
// what they held, and a failed read leaves Buffer as it was.
//   EFI_SUCCESS           read
//   EFI_NOT_FOUND         no such variable (or, with Variables NULL, no variable service)
//   EFI_BUFFER_TOO_SMALL  the variable holds more than Size bytes
//   other                 GetVariable's or LocatePpi's error
EFI_STATUS PeiReadVariable(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables,
                           CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN Size, VOID *Buffer);

// Reads variable Name of vendor Guid as PeiReadVariable does, but counts it as read only when it
// holds exactly Size bytes, so that no byte of Buffer (out, Size bytes) is left from before. Buffer
// is cleared first: after any failure it is all zero.
//   EFI_SUCCESS           read, every byte of Buffer from the variable
//   EFI_BAD_BUFFER_SIZE   the variable holds fewer than Size bytes
//   other                 as PeiReadVariable (EFI_BUFFER_TOO_SMALL for more than Size bytes)
EFI_STATUS PeiReadVariableExact(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables,
                                CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN Size, VOID *Buffer);

// ---------------------------------------------------------------------------------------------
// HOBs (UEFI Platform Initialization 1.7, volume 3, chapter 5).

// Finds the first GUID-extension HOB named Name in the HOB list that starts at HobList (in), the
// list GetHobList gives. The walk checks every HOB before it reads it: a length smaller than the
// generic header or not a multiple of 8, a GUID-extension HOB shorter than its own header, or a HOB
// running past the end of the list (the handoff HOB's EfiEndOfHobList, when the list starts with
// one) ends it. The first HOB named Name decides: one whose data is shorter than MinDataSize is
// refused, not skipped.
//   EFI_SUCCESS            found: *Data (out) is its data (24 bytes after the HOB's start) and
//                          *DataSize (out) the data's length, at least MinDataSize
//   EFI_NOT_FOUND          the end of the list came first
//   EFI_BAD_BUFFER_SIZE    the HOB's data is shorter than MinDataSize
//   EFI_VOLUME_CORRUPTED   a malformed HOB (or a misaligned or NULL HobList) came first
// *Data and *DataSize are left as they were unless EFI_SUCCESS.
EFI_STATUS PeiFindGuidHob(CONST VOID *HobList, CONST EFI_GUID *Name, UINTN MinDataSize, VOID **Data, UINTN *DataSize);

// ---------------------------------------------------------------------------------------------
// CMOS (hw/cmos.h: index port, then data port).

// The value of CMOS register Register (0-127; bit 7 is not part of the index, and the NMI mask bit
// is written as 0).
UINT8 CmosRead(UINT8 Register);

// Writes Value to CMOS register Register (0-127, as for CmosRead).
VOID CmosWrite(UINT8 Register, UINT8 Value);
