// The simulated TPM 1.2 (libtpms in-process) and the platform's TPM services over it.
#include "sim/devices/tpm12.h"

#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

namespace {

// The one TPM libtpms is running, whose NVRAM the callbacks use.
Tpm12 *g_powered = nullptr;

// Every new chip leaves the same factory: the first one libtpms manufactures (which generates an
// endorsement key, slow under emulation) is kept and copied into later chips.
std::map<std::string, std::vector<uint8_t>> &FactoryImage() {
  static std::map<std::string, std::vector<uint8_t>> image;
  return image;
}

TPM_RESULT NvramInit() { return TPM_SUCCESS; }

TPM_RESULT NvramLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  if (g_powered == nullptr) return TPM_FAIL;
  auto it = g_powered->nvram.find(name);
  if (it == g_powered->nvram.end()) return TPM_RETRY;  // libtpms' "no such state"
  *data = static_cast<unsigned char *>(std::malloc(it->second.size() ? it->second.size() : 1));
  if (*data == nullptr) return TPM_FAIL;
  if (!it->second.empty()) std::memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return TPM_SUCCESS;
}

TPM_RESULT NvramStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  if (g_powered == nullptr) return TPM_FAIL;
  g_powered->nvram[name].assign(data, data + length);
  return TPM_SUCCESS;
}

TPM_RESULT NvramDelete(uint32_t, const char *name, TPM_BOOL must_exist) {
  if (g_powered == nullptr) return TPM_FAIL;
  if (g_powered->nvram.erase(name) == 0 && must_exist) return TPM_FAIL;
  return TPM_SUCCESS;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }
TPM_RESULT IoLocality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
  *locality = 0;
  return TPM_SUCCESS;
}
// No hardware presence pin: presence comes only from TSC_PhysicalPresence.
TPM_RESULT IoPhysicalPresence(TPM_BOOL *present, uint32_t) {
  *present = FALSE;
  return TPM_SUCCESS;
}

uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::vector<uint8_t> BareResponse(uint32_t code) {
  return {0x00, 0xC4, 0, 0, 0, 10, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
}

std::string PresenceName(uint16_t v) {
  static const std::pair<uint16_t, const char *> names[] = {
      {0x0200, "HW_DISABLE"}, {0x0100, "CMD_DISABLE"}, {0x0080, "LIFETIME_LOCK"}, {0x0040, "HW_ENABLE"},
      {0x0020, "CMD_ENABLE"}, {0x0010, "NOTPRESENT"},  {0x0008, "PRESENT"},       {0x0004, "LOCK"}};
  std::string out;
  for (auto [bit, name] : names) {
    if (v & bit) out += std::string(out.empty() ? "" : "|") + "TPM_PHYSICAL_PRESENCE_" + name;
  }
  return out.empty() ? Hex(v, 4) : out;
}

}  // namespace

class Tpm12::TisRegisters : public MmioDevice {
 public:
  explicit TisRegisters(Tpm12 &tpm) : tpm_(tpm) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override {
    const uint32_t did_vid = (uint32_t(tpm_.device_id) << 16) | tpm_.vendor_id;
    const uint64_t offset = address - 0xFED40000;
    if (offset >= 0xF00 && offset < 0xF04) {
      uint32_t v = did_vid >> (8 * (offset - 0xF00));
      return width >= 4 ? v : v & ((1u << (8 * width)) - 1);
    }
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }
  void MmioWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  Tpm12 &tpm_;
};

Tpm12::Tpm12(uint16_t vendor, uint16_t device)
    : nvram(FactoryImage()), vendor_id(vendor), device_id(device), tis_(std::make_unique<TisRegisters>(*this)) {
  device_ppi_.ppi = {InitImpl, CloseImpl, nullptr, TransmitImpl};
  device_ppi_.owner = this;
  service_ppi_.ppi = {HashLogExtendEventImpl, nullptr, PassThroughImpl};
  service_ppi_.owner = this;
  device_desc_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &device_guid_, &device_ppi_};
  service_desc_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &service_guid_, &service_ppi_};
}

Tpm12::~Tpm12() { PowerOff(); }

void Tpm12::Attach(Bus &bus) {
  trace_ = &bus.trace();
  // Locality 0 to 4 of the TIS register block.
  bus.MapMmio(0xFED40000, 0x5000, tis_.get());
}

void Tpm12::OnReset() {
  PowerOff();
  ClearLogs();
}

void Tpm12::ClearLogs() {
  commands.clear();
  calls.clear();
  events.clear();
}

bool Tpm12::powered() const { return g_powered == this; }

uint32_t Tpm12::PowerOn() {
  if (powered()) return TPM_SUCCESS;
  if (g_powered != nullptr) g_powered->PowerOff();
  static libtpms_callbacks callbacks = {
      sizeof(libtpms_callbacks), NvramInit, NvramLoad, NvramStore, NvramDelete, IoInit, IoLocality, IoPhysicalPresence};
  g_powered = this;
  const bool manufacture = nvram.empty();
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2) != TPM_SUCCESS ||
      TPMLIB_RegisterCallbacks(&callbacks) != TPM_SUCCESS || TPMLIB_MainInit() != TPM_SUCCESS) {
    g_powered = nullptr;
    if (trace_) trace_->Add("tpm", "power on failed: libtpms did not start");
    return TPM_FAIL;
  }
  if (manufacture && FactoryImage().empty()) FactoryImage() = nvram;
  if (trace_) trace_->Add("tpm", "power on");
  auto response = Execute(Command(TPM_ORD_Startup, {0x00, 0x01}));
  return response.size() >= 10 ? Be32(response.data() + 6) : TPM_FAIL;
}

void Tpm12::PowerOff() {
  if (!powered()) return;
  TPMLIB_Terminate();
  g_powered = nullptr;
  if (trace_) trace_->Add("tpm", "power off");
}

void Tpm12::InstallPpis(PeiBoot &boot) {
  PowerOn();
  if (!faults.no_device_ppi) (*boot.Services())->InstallPpi(boot.Services(), &device_desc_);
  if (!faults.no_service_ppi) (*boot.Services())->InstallPpi(boot.Services(), &service_desc_);
}

std::vector<uint8_t> Tpm12::Command(uint32_t ordinal, const std::vector<uint8_t> &params) {
  const uint32_t size = static_cast<uint32_t>(10 + params.size());
  std::vector<uint8_t> c = {0x00,
                            0xC1,
                            uint8_t(size >> 24),
                            uint8_t(size >> 16),
                            uint8_t(size >> 8),
                            uint8_t(size),
                            uint8_t(ordinal >> 24),
                            uint8_t(ordinal >> 16),
                            uint8_t(ordinal >> 8),
                            uint8_t(ordinal)};
  c.insert(c.end(), params.begin(), params.end());
  return c;
}

std::vector<uint8_t> Tpm12::Process(const std::vector<uint8_t> &command) {
  if (!powered()) return BareResponse(TPM_FAIL);
  if (auto vendor = VendorCommand(command)) return *vendor;
  unsigned char *response = nullptr;
  uint32_t size = 0, buffer_size = 0;
  std::vector<unsigned char> copy(command.begin(), command.end());
  if (TPMLIB_Process(&response, &size, &buffer_size, copy.data(), static_cast<uint32_t>(copy.size())) != TPM_SUCCESS ||
      response == nullptr) {
    std::free(response);
    return BareResponse(TPM_FAIL);
  }
  std::vector<uint8_t> out(response, response + size);
  std::free(response);
  return out;
}

std::vector<uint8_t> Tpm12::Execute(const std::vector<uint8_t> &command, bool record, const std::string &via) {
  auto response = Process(command);
  if (record) {
    TpmCommandRecord r;
    r.via = via;
    r.command = command;
    r.response = response;
    r.ordinal = command.size() >= 10 ? Be32(command.data() + 6) : 0;
    r.name = OrdinalName(r.ordinal);
    r.params = DecodeParams(command);
    r.return_code = response.size() >= 10 ? Be32(response.data() + 6) : 0;
    r.return_name = ReturnCodeName(r.return_code);
    if (trace_)
      trace_->Add("tpm", via + " " + r.name + (r.params.empty() ? "" : "(" + r.params + ")") + " -> " + r.return_name);
    commands.push_back(std::move(r));
  }
  return response;
}

std::vector<uint8_t> Tpm12::Dispatch(const std::vector<uint8_t> &command, const std::string &via) {
  const uint32_t ordinal = command.size() >= 10 ? Be32(command.data() + 6) : 0;
  std::optional<std::vector<uint8_t>> injected;
  auto it = faults.answer.find(ordinal);
  if (it != faults.answer.end()) {
    injected = BareResponse(it->second);
  } else if (faults.responder) {
    injected = faults.responder(command);
  }
  if (!injected) return Execute(command, true, via);
  TpmCommandRecord r;
  r.via = via;
  r.command = command;
  r.response = *injected;
  r.ordinal = ordinal;
  r.name = OrdinalName(ordinal);
  r.params = DecodeParams(command);
  r.return_code = injected->size() >= 10 ? Be32(injected->data() + 6) : 0;
  r.return_name = ReturnCodeName(r.return_code);
  r.injected = true;
  if (trace_) trace_->Add("tpm", via + " " + r.name + " -> injected " + r.return_name);
  commands.push_back(r);
  return *injected;
}

void Tpm12::Note(const std::string &call) { calls.push_back(call); }

EFI_STATUS EFIAPI Tpm12::InitImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **) {
  Tpm12 &self = *reinterpret_cast<DevicePpi *>(This)->owner;
  self.Note("Init");
  if (self.faults.init) return *self.faults.init;
  return self.powered() ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI Tpm12::CloseImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **) {
  Tpm12 &self = *reinterpret_cast<DevicePpi *>(This)->owner;
  self.Note("Close");
  return self.faults.close ? *self.faults.close : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tpm12::TransmitImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **, UINT32 input_count,
                                      TPM_BUFFER_DESCRIPTOR *input, UINT32 output_count,
                                      TPM_BUFFER_DESCRIPTOR *output) {
  Tpm12 &self = *reinterpret_cast<DevicePpi *>(This)->owner;
  self.Note("Transmit");
  if (self.faults.transmit) return *self.faults.transmit;
  if ((input_count && !input) || (output_count && !output)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> command;
  for (UINT32 i = 0; i < input_count; i++) {
    const auto *b = static_cast<const uint8_t *>(input[i].Buffer);
    command.insert(command.end(), b, b + input[i].Size);
  }
  auto response = self.Dispatch(command, "Transmit");
  size_t at = 0;
  for (UINT32 i = 0; i < output_count; i++) {
    size_t n = std::min<size_t>(output[i].Size, response.size() - at);
    if (n) std::memcpy(output[i].Buffer, response.data() + at, n);
    output[i].Size = static_cast<UINT32>(n);
    at += n;
  }
  return at < response.size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tpm12::PassThroughImpl(TCG_SERVICE_PPI *This, const EFI_PEI_SERVICES **, UINT32 input_size,
                                         VOID *input, UINT32 output_size, VOID *output) {
  Tpm12 &self = *reinterpret_cast<ServicePpi *>(This)->owner;
  self.Note("PassThroughToTpm");
  if (self.faults.pass_through) return *self.faults.pass_through;
  if (input == nullptr || (output_size && output == nullptr)) return EFI_INVALID_PARAMETER;
  const auto *b = static_cast<const uint8_t *>(input);
  auto response = self.Dispatch(std::vector<uint8_t>(b, b + input_size), "PassThroughToTpm");
  size_t n = std::min<size_t>(output_size, response.size());
  if (n) std::memcpy(output, response.data(), n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Tpm12::HashLogExtendEventImpl(TCG_SERVICE_PPI *This, const EFI_PEI_SERVICES **, VOID *data,
                                                UINT32 length, TCG_PCR_EVENT *event, UINT32 *number) {
  Tpm12 &self = *reinterpret_cast<ServicePpi *>(This)->owner;
  self.Note("HashLogExtendEvent");
  if (event == nullptr || (data == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  unsigned int digest_size = 0;
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(data ? data : &kEmpty, length, event->Digest, &digest_size, EVP_sha1(), nullptr) != 1) {
    return EFI_DEVICE_ERROR;
  }
  std::vector<uint8_t> params(4 + 20);
  for (int i = 0; i < 4; i++) params[i] = static_cast<uint8_t>(event->PCRIndex >> (24 - 8 * i));
  std::memcpy(params.data() + 4, event->Digest, 20);
  auto response = self.Dispatch(Command(TPM_ORD_Extend, params), "HashLogExtendEvent");
  if (response.size() < 10 || Be32(response.data() + 6) != TPM_SUCCESS) return EFI_DEVICE_ERROR;
  TpmLoggedEvent logged;
  logged.pcr_index = event->PCRIndex;
  logged.event_type = event->EventType;
  std::memcpy(logged.digest.data(), event->Digest, 20);
  logged.data.assign(event->Event, event->Event + event->EventSize);
  self.events.push_back(std::move(logged));
  if (number) *number = static_cast<UINT32>(self.events.size() - 1);
  return EFI_SUCCESS;
}

TpmPermanentFlags Tpm12::ReadPermanentFlags() {
  TpmPermanentFlags f;
  f.raw = Execute(Command(TPM_ORD_GetCapability, {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 8}), false);
  f.return_code = f.raw.size() >= 10 ? Be32(f.raw.data() + 6) : TPM_FAIL;
  if (f.return_code == TPM_SUCCESS && f.raw.size() >= 25) {
    const uint8_t *b = f.raw.data() + 16;
    f.disable = b[0];
    f.ownership = b[1];
    f.deactivated = b[2];
    f.read_pubek = b[3];
    f.disable_owner_clear = b[4];
    f.allow_maintenance = b[5];
    f.physical_presence_lifetime_lock = b[6];
    f.physical_presence_hw_enable = b[7];
    f.physical_presence_cmd_enable = b[8];
  }
  return f;
}

std::array<uint8_t, 20> Tpm12::ReadPcr(uint32_t index) {
  std::array<uint8_t, 20> pcr{};
  auto r = Execute(
      Command(TPM_ORD_PcrRead, {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)}),
      false);
  if (r.size() >= 30 && Be32(r.data() + 6) == TPM_SUCCESS) std::memcpy(pcr.data(), r.data() + 10, 20);
  return pcr;
}

uint32_t Tpm12::SetupWithPresence(const std::vector<std::vector<uint8_t>> &list) {
  if (PowerOn() != TPM_SUCCESS && !powered()) return TPM_FAIL;
  Execute(Command(TSC_ORD_PhysicalPresence, {0x00, 0x20}), false);
  Execute(Command(TSC_ORD_PhysicalPresence, {0x00, 0x08}), false);
  for (const auto &c : list) {
    auto r = Execute(c, false);
    uint32_t code = r.size() >= 10 ? Be32(r.data() + 6) : TPM_FAIL;
    if (code != TPM_SUCCESS) return code;
  }
  return TPM_SUCCESS;
}

std::string Tpm12::OrdinalName(uint32_t ordinal) {
  static const std::map<uint32_t, const char *> names = {
      {0x14, "TPM_ORD_Extend"},
      {0x15, "TPM_ORD_PcrRead"},
      {0x53, "TPM_ORD_ContinueSelfTest"},
      {0x5D, "TPM_ORD_ForceClear"},
      {0x65, "TPM_ORD_GetCapability"},
      {0x6F, "TPM_ORD_PhysicalEnable"},
      {0x70, "TPM_ORD_PhysicalDisable"},
      {0x71, "TPM_ORD_SetOwnerInstall"},
      {0x72, "TPM_ORD_PhysicalSetDeactivated"},
      {0x99, "TPM_ORD_Startup"},
      {0x4000000A, "TSC_ORD_PhysicalPresence"},
      {0x20000021, "vendor ordinal 0x20000021"},
  };
  auto it = names.find(ordinal);
  return it != names.end() ? it->second : "ordinal " + Hex(ordinal, 8);
}

std::string Tpm12::ReturnCodeName(uint32_t code) {
  static const std::map<uint32_t, const char *> names = {
      {0, "TPM_SUCCESS"},         {1, "TPM_AUTHFAIL"},          {2, "TPM_BADINDEX"},
      {3, "TPM_BAD_PARAMETER"},   {5, "TPM_CLEAR_DISABLED"},    {6, "TPM_DEACTIVATED"},
      {7, "TPM_DISABLED"},        {8, "TPM_DISABLED_CMD"},      {9, "TPM_FAIL"},
      {10, "TPM_BAD_ORDINAL"},    {11, "TPM_INSTALL_DISABLED"}, {20, "TPM_OWNER_SET"},
      {25, "TPM_BAD_PARAM_SIZE"}, {30, "TPM_BADTAG"},           {38, "TPM_INVALID_POSTINIT"},
      {44, "TPM_BAD_MODE"},       {45, "TPM_BAD_PRESENCE"},     {61, "TPM_BAD_LOCALITY"},
  };
  auto it = names.find(code);
  return it != names.end() ? it->second : "return code " + Hex(code, 8);
}

std::string Tpm12::DecodeParams(const std::vector<uint8_t> &c) {
  if (c.size() < 10) return "short command of " + std::to_string(c.size()) + " bytes";
  const uint32_t ordinal = Be32(c.data() + 6);
  const uint8_t *p = c.data() + 10;
  const size_t n = c.size() - 10;
  switch (ordinal) {
    case TSC_ORD_PhysicalPresence:
      return n >= 2 ? PresenceName(Be16(p)) : "";
    case TPM_ORD_PhysicalSetDeactivated:
    case TPM_ORD_SetOwnerInstall:
      return n >= 1 ? (p[0] ? "TRUE" : "FALSE") : "no parameter";
    case TPM_ORD_Startup:
      if (n < 2) return "";
      return Be16(p) == 1 ? "ST_CLEAR" : Be16(p) == 2 ? "ST_STATE" : Be16(p) == 3 ? "ST_DEACTIVATED" : Hex(Be16(p), 4);
    case TPM_ORD_GetCapability:
      if (n >= 12 && Be32(p) == TPM_CAP_FLAG) {
        return std::string("TPM_CAP_FLAG, ") + (Be32(p + 8) == 0x108   ? "TPM_CAP_FLAG_PERMANENT"
                                                : Be32(p + 8) == 0x109 ? "TPM_CAP_FLAG_VOLATILE"
                                                                       : Hex(Be32(p + 8), 8));
      }
      return n >= 4 ? "capArea " + Hex(Be32(p), 8) : "";
    case TPM_ORD_Extend: {
      if (n < 24) return "";
      std::string digest;
      char hex[3];
      for (int i = 0; i < 20; i++) {
        std::snprintf(hex, sizeof hex, "%02X", p[4 + i]);
        digest += hex;
      }
      return "PCR " + std::to_string(Be32(p)) + ", " + digest;
    }
    default: {
      std::string out;
      for (size_t i = 0; i < n && i < 16; i++) out += (i ? " " : "") + Hex(p[i], 2);
      return out;
    }
  }
}

}  // namespace sim
