// PhysicalPresencePei: the decision to assert or lock physical presence, the TPM state records,
// the flash measurement into PCR 0 and the monotonic-counter check, behind TCG_PLATFORM_PPI.
#include "physical_presence.h"

#include "guid/variables.h"
#include "hw/hw_access.h"
#include "ppi/tpm_policy.h"

static_assert(sizeof(TPM_FLAGS_RESPONSE) == TPM_FLAGS_HOB_DATA_SIZE, "TPM_FLAGS_HOB holds one flags response");

namespace {

EFI_GUID mTcgPlatformPpiGuid = TCG_PLATFORM_PPI_GUID;
EFI_GUID mPpOverridePpiGuid = PP_OVERRIDE_PPI_GUID;
EFI_GUID mCounterCheckOverridePpiGuid = COUNTER_CHECK_OVERRIDE_PPI_GUID;
EFI_GUID mTpmPolicyPpiGuid = TPM_POLICY_PPI_GUID;
EFI_GUID mTpmDevicePpiGuid = TPM_DEVICE_PPI_GUID;
EFI_GUID mTcgServicePpiGuid = TCG_SERVICE_PPI_GUID;
EFI_GUID mVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
EFI_GUID mPpVariableGuid = PP_VARIABLE_GUID;
EFI_GUID mGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
EFI_GUID mBootModeHobGuid = BOOT_MODE_HOB_GUID;
EFI_GUID mTpmFlagsHobGuid = TPM_FLAGS_HOB_GUID;
EFI_GUID mCounterMissingHobGuid = COUNTER_MISSING_HOB_GUID;

TCG_PLATFORM_PPI mTcgPlatformPpi = {AssertPhysicalPresence, RecordTpmStateAndMeasure, CheckMonotonicCounter};

EFI_PEI_PPI_DESCRIPTOR mTcgPlatformPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTcgPlatformPpiGuid, &mTcgPlatformPpi};

constexpr UINT32 kPpVariableSize = 5;
constexpr UINT32 kVendorResponseSize = 256;

VOID Clear(VOID *Buffer, UINTN Size) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = 0;
  }
}

// A 10-byte request without parameters.
VOID BuildBareRequest(UINT8 Request[TPM_HEADER_SIZE], UINT32 Ordinal) {
  TcgWriteBe16(Request, TPM_TAG_RQU_COMMAND);
  TcgWriteBe32(Request + 2, TPM_HEADER_SIZE);
  TcgWriteBe32(Request + 6, Ordinal);
}

UINT32 ReturnCodeOf(const UINT8 *Response) { return TcgReadBe32(Response + TPM_RESPONSE_RETURN_CODE_OFFSET); }

UINT16 TisVendorId() { return MmioRead16(TIS_DID_VID_ADDRESS); }

// Reads a variable into a buffer cleared first; the buffer is left as it was when the read fails.
EFI_STATUS ReadVariable(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR16 *Name, EFI_GUID *Guid, UINTN Size,
                        VOID *Buffer) {
  Clear(Buffer, Size);
  EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables = NULL;
  // Without the variable service no variable exists, which reads as "not found".
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mVariablePpiGuid, 0, NULL, (VOID **)&Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN DataSize = Size;
  return Variables->GetVariable(PeiServices, Name, Guid, NULL, &DataSize, Buffer);
}

// The TPM counts as on when neither disabled nor deactivated.
BOOLEAN TpmIsOn(const TPM_FLAGS_RESPONSE *State) {
  return (State->Disable & 1) == 0 && (State->Deactivated & 1) == 0;
}

BOOLEAN TpmMatchesPolicy(const TPM_FLAGS_RESPONSE *State, const TPM_POLICY_RECORD *Record) {
  return Record->TpmOnWanted == (TpmIsOn(State) ? 1 : 0);
}

// Sends one TSC_PhysicalPresence through the pass-through service into a 10-byte response.
VOID SendPresence(CONST EFI_PEI_SERVICES **PeiServices, TCG_SERVICE_PPI *TcgService, UINT16 Value, UINT8 *Response) {
  UINT8 Request[TCG_PHYSICAL_PRESENCE_REQUEST_SIZE];
  TcgBuildPhysicalPresenceRequest(Value, Request);
  TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request,
                               TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE, Response);
}

}  // namespace

BOOLEAN ShouldLockPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_POLICY_PPI *Policy = NULL;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTpmPolicyPpiGuid, 0, NULL, (VOID **)&Policy))) {
    return TRUE;
  }
  TPM_POLICY_RECORD Record;
  Clear(&Record, sizeof(Record));
  Policy->GetPolicy(PeiServices, &Record);

  UINT8 PpVariable[kPpVariableSize];
  EFI_STATUS Status = ReadVariable(PeiServices, u"ZELTCGPPIVAR", &mPpVariableGuid, sizeof(PpVariable), PpVariable);
  TPM_FLAGS_RESPONSE State;
  if (Status == EFI_NOT_FOUND) {
    // No request variable at all: lock exactly when the TPM is in the state the policy wants.
    ReadTpmState(PeiServices, &State);
    return TpmMatchesPolicy(&State, &Record);
  }

  // The variable exists (read, or too large to read: then no request is seen in it).
  UINT32 KeepOpen;
  ReadVariable(PeiServices, u"TcgINTPPI", &mGlobalVariableGuid, sizeof(KeepOpen), &KeepOpen);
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
  if (TisVendorId() == TIS_VID_VENDOR_STATE_PART) {
    VendorStateQuery(PeiServices, State);
  } else {
    ReadTpmPermanentFlags(PeiServices, State);
  }
}

VOID VendorStateQuery(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State) {
  UINT8 Request[TPM_HEADER_SIZE];
  BuildBareRequest(Request, TPM_ORD_VENDOR_STATE_QUERY);
  Clear(State, sizeof(*State));

  TPM_DEVICE_PPI *TpmDevice = NULL;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTpmDevicePpiGuid, 0, NULL, (VOID **)&TpmDevice))) {
    return;
  }
  if (EFI_ERROR(TpmDevice->Init(TpmDevice, PeiServices))) {
    return;
  }
  TCG_SERVICE_PPI *TcgService = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTcgServicePpiGuid, 0, NULL, (VOID **)&TcgService))) {
    UINT8 Response[kVendorResponseSize];
    Clear(Response, sizeof(Response));
    TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request, sizeof(Response), Response);
    if (ReturnCodeOf(Response) != 0) {
      for (UINTN Index = 0; Index < 4; Index++) {
        State->ReturnCode[Index] = Response[TPM_RESPONSE_RETURN_CODE_OFFSET + Index];
      }
    } else {
      State->Disable = Response[VENDOR_STATE_DISABLED_BYTE] != 0;
      State->Deactivated = Response[VENDOR_STATE_DEACTIVATED_BYTE] != 0;
      State->Ownership = Response[VENDOR_STATE_OWNED_BYTE] != 0;
    }
  }
  TpmDevice->Close(TpmDevice, PeiServices);
}

EFI_STATUS SendContinueSelfTest(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_DEVICE_PPI *TpmDevice = NULL;
  TCG_SERVICE_PPI *TcgService = NULL;
  if (EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = TpmDevice->Init(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Request[TPM_HEADER_SIZE];
  UINT8 Response[TPM_HEADER_SIZE];
  BuildBareRequest(Request, TPM_ORD_ContinueSelfTest);
  // A response that does not arrive must not read as success.
  Clear(Response, sizeof(Response));
  TcgWriteBe32(Response + TPM_RESPONSE_RETURN_CODE_OFFSET, 0xFFFFFFFF);
  TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request, sizeof(Response), Response);
  Status = TpmDevice->Close(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ReturnCodeOf(Response) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI AssertPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  PP_OVERRIDE_PPI *Override = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mPpOverridePpiGuid, 0, NULL, (VOID **)&Override))) {
    return Override->AssertPhysicalPresence(PeiServices);
  }

  BOOLEAN Lock = ShouldLockPresence(PeiServices);
  UINT16 Presence = Lock ? TPM_PHYSICAL_PRESENCE_LOCK : TPM_PHYSICAL_PRESENCE_PRESENT;

  // Self-test choice: a TIS_VID_SELF_TEST_PART is told to finish its self-test before presence is
  // asserted, so that the TPM is fully tested when the later phases send the state-changing
  // commands that presence is kept open for. It is not sent when presence is locked (nothing that
  // needs it follows in this boot) and not to other parts, whose command sequence stays exactly the
  // two presence commands. Its outcome does not stop the presence commands: a TPM that failed its
  // self-test refuses them, and that refusal is what the caller sees.
  if (!Lock && TisVendorId() == TIS_VID_SELF_TEST_PART) {
    SendContinueSelfTest(PeiServices);
  }

  TPM_DEVICE_PPI *TpmDevice = NULL;
  TCG_SERVICE_PPI *TcgService = NULL;
  if (EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = TpmDevice->Init(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE];
  Clear(Response, sizeof(Response));
  SendPresence(PeiServices, TcgService, TPM_PHYSICAL_PRESENCE_CMD_ENABLE, Response);
  // A response that does not arrive must not read as success: start from a nonzero returnCode.
  Clear(Response, sizeof(Response));
  TcgWriteBe32(Response + TPM_RESPONSE_RETURN_CODE_OFFSET, 0xFFFFFFFF);
  SendPresence(PeiServices, TcgService, Presence, Response);
  Status = TpmDevice->Close(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ReturnCodeOf(Response) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS MeasureFlashRanges(CONST EFI_PEI_SERVICES **PeiServices, TCG_SERVICE_PPI *TcgService) {
  static const UINT32 Ranges[2][2] = {{FLASH_RANGE1_BASE, FLASH_RANGE1_LENGTH},
                                      {FLASH_RANGE2_BASE, FLASH_RANGE2_LENGTH}};
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < 2; Index++) {
    TCG_PCR_EVENT Event;
    Clear(&Event, sizeof(Event));
    Event.PCRIndex = 0;
    Event.EventType = EV_POST_CODE;
    Event.EventSize = 0;
    UINT32 EventNumber = 0;
    // The flash is hashed in place by the service; no copy is made here.
    VOID *Data = PhysToPtr(Ranges[Index][0], Ranges[Index][1]);
    if (Data == NULL) {
      Status = EFI_NOT_FOUND;
      continue;
    }
    Status = TcgService->HashLogExtendEvent(TcgService, PeiServices, Data, Ranges[Index][1], &Event, &EventNumber);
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
  COUNTER_CHECK_OVERRIDE_PPI *Override = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mCounterCheckOverridePpiGuid, 0, NULL,
                                           (VOID **)&Override))) {
    return Override->CheckMonotonicCounter(PeiServices);
  }
  UINT32 Counter;
  if (EFI_ERROR(ReadVariable(PeiServices, u"MonotonicCounter", &mGlobalVariableGuid, sizeof(Counter), &Counter))) {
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
