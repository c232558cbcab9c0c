// What each copy of the start-up probe image reports (see smm_startup_probe.cpp).
#pragma once

#include "efi/smm.h"

#define SMM_STARTUP_PROBE_GUID \
  { 0x6D1F0E42, 0x8C3B, 0x4A57, { 0x9E, 0x21, 0x5B, 0x70, 0x3C, 0xD4, 0x18, 0xA6 } }

typedef struct {
  EFI_STATUS Status;
  EFI_HANDLE ImageHandle;
  BOOLEAN InSmm;
  EFI_SMM_SYSTEM_TABLE *Smst;
  EFI_SMM_BASE_PROTOCOL *SmmBase;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  UINT32 InSmmEntryCalls;
  UINT32 OutsideSmmEntryCalls;
  EFI_HANDLE InSmmEntryImage;
} SMM_STARTUP_PROBE_REPORT;
