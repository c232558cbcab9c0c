// The runtime variable services over the machine's variable store, with injected faults.
#include <algorithm>
#include <cstring>

#include "guid/variables.h"
#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {

// 1 << 20 is 1048576 bytes; SetVariable answers EFI_OUT_OF_RESOURCES for any single write with
// more data than this, and QueryVariableInfo reports it as the largest variable.
constexpr size_t kMaxVariableData = size_t{1} << 20;  // a larger variable is surely a fault

// The variables UEFI 2.10, 3.3 (table 3-1) defines under EFI_GLOBAL_VARIABLE: exact names, and
// the prefixes that take four hexadecimal digits.
constexpr const char *kGlobalNames[] = {
    "AuditMode", "BootCurrent", "BootNext", "BootOptionSupport", "BootOrder", "ConIn", "ConInDev", "ConOut",
    "ConOutDev", "CryptoIndications", "CryptoIndicationsSupported", "CryptoIndicationsActivated", "dbDefault",
    "dbrDefault", "dbtDefault", "dbxDefault", "DeployedMode", "DevAuthBoot", "DriverOrder", "ErrOut", "ErrOutDev",
    "HwErrRecSupport", "KEK", "KEKDefault", "Lang", "LangCodes", "OsIndications", "OsIndicationsSupported",
    "OsRecoveryOrder", "PK", "PKDefault", "PlatformLang", "PlatformLangCodes", "PlatformRecoveryOrder",
    "SecureBoot", "SetupMode", "SignatureSupport", "SysPrepOrder", "Timeout", "VendorKeys"};
// Each prefix matches only with exactly four more characters after it, so "Boot0001" is accepted
// while "Boot001" and "Boot00001" are not.
constexpr const char *kGlobalNumbered[] = {"Boot", "Driver", "Key", "PlatformRecovery", "SysPrep"};

// The match is case-sensitive. Each ASCII table entry is widened one character at a time before it
// is compared with the UTF-16 name.
bool IsDocumentedGlobalVariable(const std::u16string &name) {
  for (const char *n : kGlobalNames) {
    if (name == std::u16string(n, n + std::strlen(n))) return true;
  }
  for (const char *p : kGlobalNumbered) {
    const std::u16string prefix(p, p + std::strlen(p));
    // Checking the length first means the digit scan below sees exactly the four characters after
    // the prefix. A name such as "Boot000a" then fails only on its lower-case digit.
    if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    // Four upper-case hexadecimal digits (UEFI 2.10, 3.1.1).
    if (std::all_of(name.begin() + prefix.size(), name.end(),
                    [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); })) {
      return true;
    }
  }
  return false;
}

// Used only to build trace labels. A null pointer gives an empty string, and any code unit at or
// above 0x80 becomes '?'.
std::string Narrow(const CHAR16 *s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

}  // namespace

// Plain static functions, because the runtime services table holds bare function pointers. All
// state is reached through DxeBoot::Self().
struct VariableServices {
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                       VOID *data) {
    DxeBoot &self = DxeBoot::Self();
    if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
    // Injected read faults are looked up by name alone, whatever the GUID. Read receives a pointer
    // to the matching entry, or nullptr when there is none, together with the trace.
    auto fault = self.faults.get_variable.find(Wide16(name));
    return self.machine_.variables.Read(name, *guid, attributes, data_size, data,
                                        fault == self.faults.get_variable.end() ? nullptr : &fault->second,
                                        self.machine_.trace);
  }

  // Enumerates in the order of the store's All(). An empty name starts at the first variable;
  // otherwise the call returns the entry after the given name and GUID. With All() = [A, B],
  // passing A yields B, passing B yields EFI_NOT_FOUND, and an unknown pair yields
  // EFI_INVALID_PARAMETER.
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
    DxeBoot &self = DxeBoot::Self();
    if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    const auto &all = self.machine_.variables.All();
    size_t next = 0;
    if (name[0] != 0) {
      std::u16string current = Wide16(name);
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const Variable &v) { return v.name == current && GuidEqual(&v.guid, guid); });
      if (it == all.end()) return EFI_INVALID_PARAMETER;
      next = static_cast<size_t>(it - all.begin()) + 1;
    }
    if (next >= all.size()) return EFI_NOT_FOUND;
    // The size includes the terminating null, so "Boot0001" needs (8 + 1) * 2 = 18 bytes. When the
    // buffer is short, only *name_size is updated, so the caller can retry with a larger buffer.
    UINTN needed = (all[next].name.size() + 1) * sizeof(CHAR16);
    if (*name_size < needed) {
      *name_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, all[next].name.c_str(), needed);
    *guid = all[next].guid;
    *name_size = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                       VOID *data) {
    DxeBoot &self = DxeBoot::Self();
    // An empty name is refused here, before any injected fault is consulted.
    if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
    if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string wide = Wide16(name);
    // The label is built once so that every trace line of this call starts with the same name,
    // attributes and size.
    std::string label =
        "\"" + Narrow(name) + "\" attributes " + Hex(attributes, 2) + " size " + std::to_string(data_size);
    // An injected write fault is returned before any validation, so it takes effect even for
    // attributes that would otherwise be refused, and nothing is stored.
    auto fault = self.faults.set_variable.find(wide);
    if (fault != self.faults.set_variable.end()) {
      self.machine_.trace.Add("var-write", label + " -> injected " + Hex(fault->second));
      return fault->second;
    }
    const EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
    // The option only affects the global GUID. Because it runs before the delete path, it also
    // refuses deleting an undocumented global name.
    if (self.options_.documented_global_variables_only && GuidEqual(guid, &global) &&
        !IsDocumentedGlobalVariable(wide)) {
      self.machine_.trace.Add("var-write", label + " -> refused: not a UEFI-defined global variable");
      return EFI_INVALID_PARAMETER;
    }
    const UINT32 kinds = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    const UINT32 kind = attributes & kinds;
    // Any bit other than the three access kinds and append-write makes the call invalid.
    if ((attributes & ~(kinds | EFI_VARIABLE_APPEND_WRITE)) != 0) return EFI_INVALID_PARAMETER;
    if ((kind & EFI_VARIABLE_RUNTIME_ACCESS) && !(kind & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
    if (data_size > kMaxVariableData) return EFI_OUT_OF_RESOURCES;
    Variable *existing = self.machine_.variables.Find(wide, *guid);
    // A write is a delete when no access kind is given, or when size is zero without append-write.
    // The delete does not compare attributes with those of the existing variable.
    if (kind == 0 || (data_size == 0 && !append)) {
      if (existing == nullptr) {
        self.machine_.trace.Add("var-write", label + " -> delete, not found");
        return EFI_NOT_FOUND;
      }
      self.machine_.variables.Delete(wide, *guid);
      self.machine_.trace.Add("var-write", label + " -> deleted");
      return EFI_SUCCESS;
    }
    // An ordinary write must repeat the existing variable's kind bits exactly. Append-write is not
    // part of kind, so it never causes a mismatch.
    if (existing && existing->attributes != kind) {
      self.machine_.trace.Add("var-write", label + " -> attributes differ from " + Hex(existing->attributes, 2));
      return EFI_INVALID_PARAMETER;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> value;
    // Appending to {1, 2} with data {3} stores {1, 2, 3}. Appending to a missing variable creates
    // it holding only the new bytes.
    if (append && existing) value = existing->data;
    value.insert(value.end(), bytes, bytes + data_size);
    self.machine_.variables.Set(wide, *guid, kind, std::move(value));
    self.machine_.trace.Add("var-write", label + " -> stored");
    return EFI_SUCCESS;
  }

  // The attributes argument is ignored, and the same fixed figures are reported on every call.
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *maximum_storage, UINT64 *remaining, UINT64 *maximum) {
    if (maximum_storage == nullptr || remaining == nullptr || maximum == nullptr) return EFI_INVALID_PARAMETER;
    *maximum_storage = 0x10000;
    *remaining = 0x8000;
    *maximum = kMaxVariableData;
    return EFI_SUCCESS;
  }
};

// Fills four slots of runtime_services_ and leaves every other slot as it was.
void DxeBoot::InstallVariableServices() {
  auto &rt = runtime_services_;
  rt.GetVariable = VariableServices::GetVariable;
  rt.GetNextVariableName = VariableServices::GetNextVariableName;
  rt.SetVariable = VariableServices::SetVariable;
  rt.QueryVariableInfo = VariableServices::QueryVariableInfo;
}

}  // namespace sim
