// PhysicalPresencePei: the decision to assert or lock physical presence, the TPM state records,
// the flash measurement into PCR 0 and the monotonic-counter check, behind TCG_PLATFORM_PPI.
#include "physical_presence.h"

#include "guid/variables.h"
#include "hw/flash.h"
#include "hw/tis.h"
#include "pei_base_lib.h"
#include "ppi/tpm_policy.h"
#include "tcg/tpm12_command.h"

static_assert(sizeof(TPM_FLAGS_RESPONSE) == TPM_FLAGS_HOB_DATA_SIZE, "TPM_FLAGS_HOB holds one flags response");

namespace {

EFI_GUID mTcgPlatformPpiGuid = TCG_PLATFORM_PPI_GUID;
EFI_GUID mPpOverridePpiGuid = PP_OVERRIDE_PPI_GUID;
EFI_GUID mCounterCheckOverridePpiGuid = COUNTER_CHECK_OVERRIDE_PPI_GUID;
EFI_GUID mTpmPolicyPpiGuid = TPM_POLICY_PPI_GUID;
EFI_GUID mPpVariableGuid = PP_VARIABLE_GUID;
EFI_GUID mGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
EFI_GUID mBootModeHobGuid = BOOT_MODE_HOB_GUID;
EFI_GUID mTpmFlagsHobGuid = TPM_FLAGS_HOB_GUID;
EFI_GUID mCounterMissingHobGuid = COUNTER_MISSING_HOB_GUID;

TCG_PLATFORM_PPI mTcgPlatformPpi = {AssertPhysicalPresence, RecordTpmStateAndMeasure, CheckMonotonicCounter};

EFI_PEI_PPI_DESCRIPTOR mTcgPlatformPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTcgPlatformPpiGuid, &mTcgPlatformPpi};

constexpr UINT32 kVendorResponseSize = 256;

// The flash ranges measured into PCR 0, in order.
struct FLASH_RANGE {
  UINT64 Base;
  UINT32 Length;
};
CONST FLASH_RANGE mMeasuredFlashRanges[] = {
    {hw::kFlashRange1Base, hw::kFlashRange1Length},
    {hw::kFlashRange2Base, hw::kFlashRange2Length},
};

UINT16 TisVendorId() { return hw::TisVendorId::Get().ReadFrom(hw::MmioSpace()).RegValue(); }

// Reads a variable into a buffer cleared first; the buffer is all zero again when the read fails,
// also from a variable service that wrote part of it before failing.
EFI_STATUS ReadClearedVariable(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR16 *Name, CONST EFI_GUID *Guid,
                               UINTN Size, VOID *Buffer) {
  ZeroMem(Buffer, Size);
  // Without the variable service no variable exists, which reads as "not found".
  EFI_STATUS Status = PeiReadVariable(PeiServices, NULL, Name, Guid, Size, Buffer);
  if (EFI_ERROR(Status)) {
    ZeroMem(Buffer, Size);
  }
  return Status;
}

// The TPM counts as on when neither disabled nor deactivated.
BOOLEAN TpmIsOn(const TPM_FLAGS_RESPONSE *State) {
  return (State->Disable & 1) == 0 && (State->Deactivated & 1) == 0;
}

BOOLEAN TpmMatchesPolicy(const TPM_FLAGS_RESPONSE *State, const TPM_POLICY_RECORD *Record) {
  return Record->TpmOnWanted == (TpmIsOn(State) ? 1 : 0);
}

// One byte of the vendor answer as a flag: 1 when the byte is nonzero.
UINT8 VendorFlag(const tcg::ResponseView &Answer, UINT32 Offset) {
  UINT8 Value = 0;
  return Answer.Read8(Offset, &Value) && Value != 0 ? 1 : 0;
}

}  // namespace

BOOLEAN ShouldLockPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_POLICY_PPI *Policy = NULL;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTpmPolicyPpiGuid, 0, NULL, (VOID **)&Policy))) {
    return TRUE;
  }
  TPM_POLICY_RECORD Record;
  ZeroMem(&Record, sizeof(Record));
  Policy->GetPolicy(PeiServices, &Record);

  // Read as TpmPolicyPei reads it: a variable shorter than its 5 bytes has no request code that
  // TrustedBootPei would carry out, so it counts as missing, as it does in the policy record. Read
  // as present, its byte 0 would hold presence open for a request that never runs.
  UINT8 PpVariable[PP_VARIABLE_SIZE];
  EFI_STATUS Status =
      PeiReadVariableExact(PeiServices, NULL, u"ZELTCGPPIVAR", &mPpVariableGuid, sizeof(PpVariable), PpVariable);
  TPM_FLAGS_RESPONSE State;
  if (Status == EFI_NOT_FOUND || Status == EFI_BAD_BUFFER_SIZE) {
    // No request variable at all: lock exactly when the TPM is in the state the policy wants.
    ReadTpmState(PeiServices, &State);
    return TpmMatchesPolicy(&State, &Record);
  }

  // The variable exists (read, or too large to read: then no request is seen in it).
  UINT32 KeepOpen;
  ReadClearedVariable(PeiServices, u"TcgINTPPI", &mGlobalVariableGuid, sizeof(KeepOpen), &KeepOpen);
  if (KeepOpen != 0 || PpVariable[0] != 0 || Record.KeepPresenceOpen != 0) {
    return FALSE;
  }
  ReadTpmState(PeiServices, &State);
  if (TpmMatchesPolicy(&State, &Record)) {
    return TRUE;
  }
  return Record.LockEvenIfStateDiffers != 0;
}

VOID ReadTpmState(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State) {
  if (TisVendorId() == hw::kTpmVendorStatePart) {
    VendorStateQuery(PeiServices, State);
  } else {
    ReadTpmPermanentFlags(PeiServices, State);
  }
}

VOID VendorStateQuery(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State) {
  UINT8 Request[TPM_HEADER_SIZE];
  UINT32 RequestSize = tcg::CommandBuilder(Request, sizeof(Request), TPM_ORD_VendorStateQuery).Finish();
  ZeroMem(State, sizeof(*State));

  TPM_SESSION Session;
  if (!EFI_ERROR(TpmSessionOpen(PeiServices, TpmSessionInitFirst, &Session))) {
    UINT8 Response[kVendorResponseSize];
    ZeroMem(Response, sizeof(Response));
    TpmSessionPassThrough(&Session, Request, RequestSize, Response, sizeof(Response));
    tcg::ResponseView Answer(Response, sizeof(Response));
    if (Answer.ReturnCode() != TPM_SUCCESS) {
      Answer.ReadBytes(TPM_RESPONSE_RETURN_CODE_OFFSET, State->ReturnCode, sizeof(State->ReturnCode));
    } else {
      State->Disable = VendorFlag(Answer, TPM_VENDOR_STATE_DISABLED_BYTE);
      State->Deactivated = VendorFlag(Answer, TPM_VENDOR_STATE_DEACTIVATED_BYTE);
      State->Ownership = VendorFlag(Answer, TPM_VENDOR_STATE_OWNED_BYTE);
    }
  }
  TpmSessionClose(&Session);
}

EFI_STATUS SendContinueSelfTest(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_SESSION Session;
  EFI_STATUS Status = TpmSessionOpen(PeiServices, TpmSessionLocateFirst, &Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Request[TPM_HEADER_SIZE];
  UINT32 RequestSize = tcg::CommandBuilder(Request, sizeof(Request), TPM_ORD_ContinueSelfTest).Finish();
  // A response that does not arrive must not read as success.
  UINT8 Response[TPM_HEADER_SIZE];
  tcg::PresetUnansweredResponse(Response, sizeof(Response));
  TpmSessionPassThrough(&Session, Request, RequestSize, Response, sizeof(Response));
  Status = TpmSessionClose(&Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return tcg::ResponseView(Response, sizeof(Response)).ReturnCode() != TPM_SUCCESS ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI AssertPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  // A PPI may be installed with a null interface; an override without a service to call takes
  // nothing over, and the module decides itself (locking presence once nothing needs it).
  PP_OVERRIDE_PPI *Override = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mPpOverridePpiGuid, 0, NULL, (VOID **)&Override)) &&
      Override != NULL && Override->AssertPhysicalPresence != NULL) {
    return Override->AssertPhysicalPresence(PeiServices);
  }

  BOOLEAN Lock = ShouldLockPresence(PeiServices);
  UINT16 Presence = Lock ? TPM_PHYSICAL_PRESENCE_LOCK : TPM_PHYSICAL_PRESENCE_PRESENT;

  // Self-test choice: the hw::kTpmSelfTestPart part is told to finish its self-test before presence
  // is asserted, so that the TPM is fully tested when the later phases send the state-changing
  // commands that presence is kept open for. It is not sent when presence is locked (nothing that
  // needs it follows in this boot) and not to other parts, whose command sequence stays exactly the
  // two presence commands. Its outcome does not stop the presence commands: a TPM that failed its
  // self-test refuses them, and that refusal is what the caller sees.
  if (!Lock && TisVendorId() == hw::kTpmSelfTestPart) {
    SendContinueSelfTest(PeiServices);
  }

  TPM_SESSION Session;
  EFI_STATUS Status = TpmSessionOpen(PeiServices, TpmSessionLocateFirst, &Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE];
  ZeroMem(Response, sizeof(Response));
  TpmSessionSendPhysicalPresence(&Session, TPM_PHYSICAL_PRESENCE_CMD_ENABLE, Response);
  // A response that does not arrive must not read as success.
  tcg::PresetUnansweredResponse(Response, sizeof(Response));
  TpmSessionSendPhysicalPresence(&Session, Presence, Response);
  Status = TpmSessionClose(&Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return tcg::ResponseView(Response, sizeof(Response)).ReturnCode() != TPM_SUCCESS ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS MeasureFlashRanges(CONST EFI_PEI_SERVICES **PeiServices, TCG_SERVICE_PPI *TcgService) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < sizeof(mMeasuredFlashRanges) / sizeof(mMeasuredFlashRanges[0]); Index++) {
    CONST FLASH_RANGE *Range = &mMeasuredFlashRanges[Index];
    TCG_PCR_EVENT Event;
    ZeroMem(&Event, sizeof(Event));
    Event.PCRIndex = 0;
    Event.EventType = EV_POST_CODE;
    Event.EventSize = 0;
    UINT32 EventNumber = 0;
    // The flash is hashed in place by the service; no copy is made here.
    VOID *Data = PhysToPtr(Range->Base, Range->Length);
    if (Data == NULL) {
      Status = EFI_NOT_FOUND;
      continue;
    }
    Status = TcgService->HashLogExtendEvent(TcgService, PeiServices, Data, Range->Length, &Event, &EventNumber);
  }
  return Status;
}

EFI_STATUS EFIAPI RecordTpmStateAndMeasure(CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (BootMode == BOOT_ON_S3_RESUME || BootMode == BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }

  VOID *Hob = NULL;
  if (!EFI_ERROR(CreateGuidHob(PeiServices, &mBootModeHobGuid, BOOT_MODE_HOB_DATA_SIZE, &Hob))) {
    (*PeiServices)->CopyMem(&((BOOT_MODE_HOB *)Hob)->BootMode, &BootMode, sizeof(BootMode));
  }

  TPM_FLAGS_RESPONSE Flags;
  GetTpmPermanentFlags(PeiServices, &Flags);
  Hob = NULL;
  if (!EFI_ERROR(CreateGuidHob(PeiServices, &mTpmFlagsHobGuid, TPM_FLAGS_HOB_DATA_SIZE, &Hob))) {
    (*PeiServices)->CopyMem(((TPM_FLAGS_HOB *)Hob)->Flags, &Flags, sizeof(Flags));
  }

  TPM_DEVICE_PPI *TpmDevice = NULL;
  TCG_SERVICE_PPI *TcgService = NULL;
  if (EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
    return EFI_NOT_FOUND;
  }
  if (Flags.Deactivated != 0) {
    return EFI_SUCCESS;
  }
  return MeasureFlashRanges(PeiServices, TcgService);
}

EFI_STATUS EFIAPI CheckMonotonicCounter(CONST EFI_PEI_SERVICES **PeiServices) {
  // As for PP_OVERRIDE_PPI: an override with a null interface or service takes nothing over.
  COUNTER_CHECK_OVERRIDE_PPI *Override = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mCounterCheckOverridePpiGuid, 0, NULL, (VOID **)&Override)) &&
      Override != NULL && Override->CheckMonotonicCounter != NULL) {
    return Override->CheckMonotonicCounter(PeiServices);
  }
  UINT32 Counter;
  if (EFI_ERROR(
          ReadClearedVariable(PeiServices, u"MonotonicCounter", &mGlobalVariableGuid, sizeof(Counter), &Counter))) {
    VOID *Hob = NULL;
    if (!EFI_ERROR(CreateGuidHob(PeiServices, &mCounterMissingHobGuid, COUNTER_MISSING_HOB_DATA_SIZE, &Hob))) {
      UINT8 Missing = 1;
      (*PeiServices)->CopyMem(&((COUNTER_MISSING_HOB *)Hob)->Missing, &Missing, sizeof(Missing));
    }
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI PhysicalPresencePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &mTcgPlatformPpiDescriptor);
}
