// PeiBaseLib: variable reads through EFI_PEI_READ_ONLY_VARIABLE_PPI.
#include "pei_base_lib.h"

namespace {

EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;

// GetVariable through Variables, or through the PPI located now when Variables is NULL. *DataSize:
// in, the size of Buffer; out, what GetVariable reports.
EFI_STATUS ReadVariable(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables,
                        CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN *DataSize, VOID *Buffer) {
  if (Variables == NULL) {
    EFI_STATUS Status = PeiLocateVariablePpi(PeiServices, &Variables);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return Variables->GetVariable(PeiServices, Name, Guid, NULL, DataSize, Buffer);
}

}  // namespace

EFI_STATUS PeiLocateVariablePpi(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI **Variables) {
  EFI_PEI_READ_ONLY_VARIABLE_PPI *Found = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mReadOnlyVariablePpiGuid, 0, NULL, (VOID **)&Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Variables = Found;
  return EFI_SUCCESS;
}

EFI_STATUS PeiReadVariable(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables,
                           CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN Size, VOID *Buffer) {
  UINTN DataSize = Size;
  return ReadVariable(PeiServices, Variables, Name, Guid, &DataSize, Buffer);
}

EFI_STATUS PeiReadVariableExact(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables,
                                CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN Size, VOID *Buffer) {
  ZeroMem(Buffer, Size);
  UINTN DataSize = Size;
  EFI_STATUS Status = ReadVariable(PeiServices, Variables, Name, Guid, &DataSize, Buffer);
  if (!EFI_ERROR(Status) && DataSize != Size) {
    // Fewer bytes than asked (or a service that reports more than it may have written): the tail
    // of Buffer holds nothing of the variable's.
    Status = EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(Status)) {
    // A service may have written part of Buffer before failing.
    ZeroMem(Buffer, Size);
  }
  return Status;
}
