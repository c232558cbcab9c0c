// MeVersionPei: reads the one-byte "MEMajorVersion" and installs ME_MAJOR_VERSION_7_PPI or
// ME_MAJOR_VERSION_8_PPI; any other value installs nothing. When no byte can be read the module
// answers as for version 8.
#include "me_version.h"
#include "pei_base_lib.h"

namespace {

EFI_GUID mMeVersionVariableGuid = ME_VERSION_VARIABLE_GUID;
EFI_GUID mMeMajorVersion7PpiGuid = ME_MAJOR_VERSION_7_PPI_GUID;
EFI_GUID mMeMajorVersion8PpiGuid = ME_MAJOR_VERSION_8_PPI_GUID;

EFI_PEI_PPI_DESCRIPTOR mMeMajorVersion7PpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mMeMajorVersion7PpiGuid, NULL};
EFI_PEI_PPI_DESCRIPTOR mMeMajorVersion8PpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mMeMajorVersion8PpiGuid, NULL};

}  // namespace

extern "C" EFI_STATUS EFIAPI MeVersionPeiEntry(VOID *FfsHeader, CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FfsHeader;
  UINT8 Version = 8;

  // A missing variable, a missing variable service or a failed read all leave the version at its
  // default, answered with the version-8 PPI. The default is set again after a failure: a variable
  // service may clear the byte, or copy the first byte of a longer variable, before it fails.
  if (EFI_ERROR(PeiReadVariable(PeiServices, NULL, ME_VERSION_VARIABLE_NAME, &mMeVersionVariableGuid, sizeof(Version),
                                &Version))) {
    Version = 8;
  }

  if (Version == 7) {
    (*PeiServices)->InstallPpi(PeiServices, &mMeMajorVersion7PpiList);
  } else if (Version == 8) {
    (*PeiServices)->InstallPpi(PeiServices, &mMeMajorVersion8PpiList);
  }
  return EFI_SUCCESS;
}
