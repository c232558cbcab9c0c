// Names for the GUIDs the report shows: PPIs, protocols, HOBs and configuration tables, taken from
// the GUID definitions in include/ (one table of names over those definitions, no GUID values).
#pragma once

#include <string>

#include "efi/types.h"

namespace wsim {

// What a GUID names. The kinds are separate name spaces: one GUID value may name a variable
// vendor and a HOB (COUNTER_MISSING_HOB_GUID is PP_VARIABLE_GUID).
enum class GuidKind { kPpi, kProtocol, kHob, kTable };

// The name include/ gives the GUID of that kind ("TPM_POLICY_PPI", "EFI_PCI_IO_PROTOCOL"), or "".
std::string GuidName(const EFI_GUID &guid, GuidKind kind);
// The same, for a GUID written in the registry format ("8C8CE578-8A3D-...").
std::string GuidNameOfText(const std::string &text, GuidKind kind);
// The name when known, else the GUID in the registry format.
std::string GuidNameOrText(const EFI_GUID &guid, GuidKind kind);

inline std::string PpiName(const EFI_GUID &guid) { return GuidName(guid, GuidKind::kPpi); }
inline std::string HobName(const EFI_GUID &guid) { return GuidName(guid, GuidKind::kHob); }

}  // namespace wsim
