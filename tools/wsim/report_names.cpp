// The one table of GUID names: every PPI, protocol, HOB and configuration-table GUID defined in
// include/, by its macro, so that the value is written once, in its header.
#include "wsim/report_names.h"

#include <cstring>
#include <iterator>

#include "efi/protocols.h"
#include "efi/smm.h"
#include "guid/tpm_state_hobs.h"
#include "guid/trusted_boot_hobs.h"
#include "ppi/me_interface.h"
#include "ppi/me_version.h"
#include "ppi/tcg_platform.h"
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "ppi/tpm_permanent_flags.h"
#include "ppi/tpm_policy.h"
#include "ppi/trusted_boot.h"
#include "protocol/board_irq_routing.h"
#include "protocol/image_signature.h"
#include "protocol/platform_action.h"
#include "protocol/platform_token.h"
#include "protocol/preboot_auth_launch.h"
#include "protocol/primary_vga.h"
#include "protocol/socket_topology.h"
#include "protocol/ucal_service.h"
#include "sim/core/trace.h"

namespace wsim {

namespace {

struct NamedGuid {
  GuidKind kind;
  EFI_GUID guid;
  const char *name;
};

#define PPI(x) \
  { GuidKind::kPpi, x##_GUID, #x }
#define PROTOCOL(x) \
  { GuidKind::kProtocol, x##_GUID, #x }
#define HOB(x) \
  { GuidKind::kHob, x##_GUID, #x }
#define TABLE(x) \
  { GuidKind::kTable, x##_GUID, #x }

const NamedGuid kNames[] = {
    PPI(TPM_POLICY_PPI),
    PPI(TRUSTED_BOOT_PPI),
    PPI(TCG_PLATFORM_PPI),
    PPI(PP_OVERRIDE_PPI),
    PPI(COUNTER_CHECK_OVERRIDE_PPI),
    PPI(TPM_PERMANENT_FLAGS_PPI),
    PPI(TPM_DEVICE_PPI),
    PPI(TCG_SERVICE_PPI),
    PPI(ME_HOST_INTERFACE_PPI),
    PPI(ME_INTERFACE_READY_PPI),
    PPI(ME_MAJOR_VERSION_7_PPI),
    PPI(ME_MAJOR_VERSION_8_PPI),
    PPI(EFI_PEI_READ_ONLY_VARIABLE_PPI),
    PROTOCOL(EFI_DEVICE_PATH_PROTOCOL),
    PROTOCOL(EFI_LOADED_IMAGE_PROTOCOL),
    PROTOCOL(EFI_SIMPLE_TEXT_INPUT_PROTOCOL),
    PROTOCOL(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL),
    PROTOCOL(EFI_HII_DATABASE_PROTOCOL),
    PROTOCOL(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL),
    PROTOCOL(EFI_PCI_IO_PROTOCOL),
    PROTOCOL(EFI_SMM_BASE_PROTOCOL),
    PROTOCOL(EFI_SMM_SW_DISPATCH_PROTOCOL),
    PROTOCOL(EFI_SMM_ACCESS_PROTOCOL),
    PROTOCOL(PRIMARY_VGA_PROTOCOL),
    PROTOCOL(PREBOOT_AUTH_LAUNCH_PROTOCOL),
    PROTOCOL(IMAGE_SIGNATURE_PROTOCOL),
    PROTOCOL(SOCKET_TOPOLOGY_PROTOCOL),
    PROTOCOL(PLATFORM_ACTION_PROTOCOL),
    PROTOCOL(PLATFORM_TOKEN_PROTOCOL),
    PROTOCOL(BOARD_IRQ_ROUTING_PROTOCOL),
    PROTOCOL(UCAL_SERVICE_PROTOCOL),
    HOB(TCG_EVENT_LOG_HOB),
    HOB(PP_RESULT_HOB),
    HOB(FIRMWARE_REGION_HOB),
    HOB(BOOT_MODE_HOB),
    HOB(TPM_FLAGS_HOB),
    HOB(COUNTER_MISSING_HOB),
    TABLE(EFI_SMM_RUNTIME_SERVICES_TABLE),
    TABLE(SMI_TRIGGER_RECORD),
};

#undef PPI
#undef PROTOCOL
#undef HOB
#undef TABLE

}  // namespace

std::string GuidName(const EFI_GUID &guid, GuidKind kind) {
  for (const NamedGuid &n : kNames) {
    if (n.kind == kind && std::memcmp(&n.guid, &guid, sizeof guid) == 0) return n.name;
  }
  return "";
}

std::string GuidNameOfText(const std::string &text, GuidKind kind) {
  for (const NamedGuid &n : kNames) {
    if (n.kind == kind && sim::GuidText(&n.guid) == text) return n.name;
  }
  return "";
}

std::string GuidNameOrText(const EFI_GUID &guid, GuidKind kind) {
  std::string name = GuidName(guid, kind);
  return name.empty() ? sim::GuidText(&guid) : name;
}

}  // namespace wsim
