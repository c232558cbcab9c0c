// DxeSupportLib: the library every DXE and SMM driver of the platform links. Each driver image
// carries its own copy, with its own globals.
//
//   - library context (gImageHandle, gST, gBS, gRT) and pool allocation
//   - CHAR16 strings, memory compare / copy / fill on machine words, 64-bit divide
//   - processor and port wrappers over the hardware-access layer
//   - a variable reader that sizes its own buffer
//   - formatted CHAR16 text (FormatText and the conversions it is built from)
//   - device-path size, duplicate, append and compare
//
// These are ordinary functions linked into the calling image, not interfaces between images, so
// none of them is EFIAPI and the formatter takes the native variadic argument list.
//
// Ownership: every buffer an operation here returns is boot-services pool owned by the caller, who
// frees it with gBS->FreePool. Inputs are never changed or freed.
#pragma once

#include <stdarg.h>

#include "efi/device_path.h"
#include "efi/dxe.h"
#include "efi/types.h"
#include "hw/hw_access.h"

// ---------------------------------------------------------------------------------------------
// Library context. Written once at module entry (LibInitialize, or by the module itself), read-only
// afterwards; inside SMM the start-up code may replace gRT.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Sets the globals from the entry-point arguments. A second call keeps the first values.
VOID LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Boot-services data pool of Size bytes, or NULL on failure.
VOID *LibAllocatePool(UINTN Size);

// ---------------------------------------------------------------------------------------------
// Strings and memory.

// CHAR16 units before the first NUL.
UINTN StrLength(CONST CHAR16 *String);
// Copies Source including its NUL into Dest (no bound); returns Dest.
CHAR16 *StrCopy(CHAR16 *Dest, CONST CHAR16 *Source);

// 0 when the Length bytes are equal; otherwise the difference of the first differing bytes, both
// read as signed 8-bit values (so 0x80 against 0x01 is negative).
INTN MemCompare(CONST VOID *Buffer1, CONST VOID *Buffer2, UINTN Length);
// Copies Length bytes; correct for overlapping buffers in either direction.
VOID MemCopy(VOID *Dest, CONST VOID *Source, UINTN Length);
// Stores Value into Length bytes.
VOID MemFill(VOID *Buffer, UINTN Length, UINT8 Value);

// Unsigned 64-bit division; stores the remainder when Remainder is not NULL. Divisor is not 0.
UINT64 Div64WithRemainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);

// ---------------------------------------------------------------------------------------------
// Processor and port wrappers, single instructions through the hardware-access layer.
//
// IoRead8/16/32, IoWrite8/16/32 and CpuPause are the hardware-access layer's own functions (from
// hw/hw_access.h, included above): an image can hold only one function of each name, and those
// already are the single instructions. The writes return nothing; the value written is the
// caller's argument.

// CPUID of Leaf with the sub-leaf read from *Ecx (0 when Ecx is NULL); each output is stored
// through its pointer when that is not NULL. Returns EAX.
UINT32 CpuId(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
// EAX of CPUID leaf 1: the processor signature.
UINT32 GetCpuSignature(VOID);
UINT64 ReadTimestamp(VOID);
UINT64 ReadMsr(UINT32 Index);
// Returns Value.
UINT64 WriteMsr(UINT32 Index, UINT64 Value);
// One 32-bit read of *Address, AND with AndMask, OR with OrValue, one 32-bit write; returns the
// value written.
UINT32 UpdateDword(UINT32 *Address, UINT32 OrValue, UINT32 AndMask);

// ---------------------------------------------------------------------------------------------
// Variables.

// Reads a variable into a buffer sized to fit. *Data is NULL or a caller pool buffer of *DataSize
// bytes; when that is too small it is freed and replaced by a new pool buffer (the caller's to
// free). EFI_OUT_OF_RESOURCES (with *Data NULL) when the larger buffer can't be had; any other
// status is GetVariable's.
EFI_STATUS GetVariableBuffer(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                             VOID **Data);

// ---------------------------------------------------------------------------------------------
// Formatted text. Sizes are in CHAR16 characters and include the NUL; BufferSize 0 means no limit.
//
// Conversions: %s CHAR16*, %S and %a CHAR8*, %c CHAR16, %g / %G EFI_GUID*, %r EFI_STATUS,
// %d %i INT32, %x %X UINT32, %ld %li INT64, %lx %lX UINT64, %% a percent sign. A "0" flag selects
// zero fill and a decimal or "*" width pads numbers on the left. Anything else after "%" is printed
// as itself. At most BufferSize - 1 characters are stored; the result counts them.

// Characters written, not counting the NUL; all bits set (and nothing written) when Buffer or
// Format is NULL.
UINTN FormatTextV(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Format, va_list Args);
UINTN FormatText(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Format, ...);
UINTN FormatTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...);

// The UEFI / PI symbolic name of a status, or NULL when it has none.
CONST CHAR8 *StatusToName(EFI_STATUS Status);

// Writes the digits of Value least significant first, then "-" for a negative base-10 value, then
// NUL; returns the address of the character before the NUL. Base 2..36.
CHAR8 *ValueToDigits(UINT64 Value, CHAR8 *Buffer, INT32 Base, BOOLEAN Is64);
// Value in reading order, NUL-terminated, in Buffer (up to 21 characters and the NUL); returns Buffer.
CHAR16 *ValueToText16(UINT64 Value, CHAR16 *Buffer, INT32 Base, BOOLEAN Is64);

// Reads a signed number from CHAR8 (CharSize 1) or CHAR16 (CharSize 2) text. Base 0 selects by
// prefix (0x hexadecimal, 0 octal, else decimal). Saturates at the INT32 limits. *End (when End is
// not NULL) receives the first character not consumed.
INT32 TextToInt(CONST VOID *String, VOID **End, INT32 Base, INT32 CharSize);

// Upper-cases "a".."z" in place; returns String.
CHAR16 *StrToUpper(CHAR16 *String);

// ---------------------------------------------------------------------------------------------
// Device paths. Every path returned is a new pool buffer (NULL when the allocation fails).

// The constant end-of-path node, 7F FF 04 00.
extern CONST EFI_DEVICE_PATH_PROTOCOL EndDevicePath;

// Bytes up to and including the end node; 0 for NULL. A node of type 0 or length 0 stops the walk
// (the result then has no end node).
UINTN DevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
// Path's nodes, then the single node Node, then an end node.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path,
                                               CONST EFI_DEVICE_PATH_PROTOCOL *Node);
// First's nodes, then all of Second including its end node.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL *Second);
// 0 when equal; -1 when exactly one is NULL or the sizes differ; otherwise MemCompare's result.
INTN CompareDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First, CONST EFI_DEVICE_PATH_PROTOCOL *Second);
