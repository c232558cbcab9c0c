// Not a driver: an image built without the SMM register restriction that adds 128-bit vectors,
// which the compiler does with SSE registers, so that the image check's refusal of vector code in
// SMM images is tested. It is otherwise a well-formed image (it even needs base relocations).
#include "efi/types.h"

namespace {

typedef UINT32 VECTOR4 __attribute__((vector_size(16)));

volatile VECTOR4 mLeft = {1, 2, 3, 4};
volatile VECTOR4 mRight = {5, 6, 7, 8};
volatile VECTOR4 mSum;
volatile VECTOR4 *volatile mTarget = &mSum;  // an absolute address: the image has a fixup

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmVectorProbeEntry(VOID *ImageHandle, VOID *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  *mTarget = mLeft + mRight;
  return EFI_SUCCESS;
}
