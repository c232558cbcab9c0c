// Compiles tcg/tpm12_command.h with the module flags (freestanding, no exceptions, -Werror), so that
// the firmware builds of both targets check it even where no module includes it.
#include "tcg/tpm12_command.h"

UINT32 Tpm12CommandFreestandingCheck(VOID *Request, UINT32 RequestSize, CONST VOID *Response, UINT32 ResponseSize) {
  tcg::CommandBuilder Builder(Request, RequestSize, TPM_ORD_GetCapability);
  Builder.Add8(1).Add16(2).Add32(3).AddBytes(Response, 1);
  tcg::ResponseView View(Response, ResponseSize);
  UINT8 Byte = 0;
  UINT16 Half = 0;
  UINT32 Word = 0;
  View.Read8(0, &Byte);
  View.Read16(0, &Half);
  View.Read32(0, &Word);
  View.ReadBytes(0, &Word, sizeof(Word));
  return Builder.Finish() + (UINT32)View.Check() + (UINT32)View.CheckReply(ResponseSize) + View.ReturnCode() + Byte +
         Half + Word;
}
