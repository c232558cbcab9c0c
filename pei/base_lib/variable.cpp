// PeiBaseLib: variable reads through EFI_PEI_READ_ONLY_VARIABLE_PPI.
#include "pei_base_lib.h"

namespace {

EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;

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
  if (Variables == NULL) {
    EFI_STATUS Status = PeiLocateVariablePpi(PeiServices, &Variables);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINTN DataSize = Size;
  return Variables->GetVariable(PeiServices, Name, Guid, NULL, &DataSize, Buffer);
}
