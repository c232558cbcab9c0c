// The simulated PEI foundation: services table, PPI database, HOB list and the variable PPI.
#include "sim/foundation/pei/pei_foundation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace sim {

namespace {
// Maps each live boot's services table to its PeiBoot, because the static service callbacks
// receive only the services pointer; the function-local static is built on first use.
std::map<const EFI_PEI_SERVICES *, PeiBoot *> &Boots() {
  static std::map<const EFI_PEI_SERVICES *, PeiBoot *> boots;
  return boots;
}

// Copies a NUL-terminated CHAR16 string into a u16string for the fault map's keys; a null pointer
// gives an empty string, because the loop tests s before dereferencing it.
std::u16string Wide(const CHAR16 *s) {
  std::u16string out;
  for (; s && *s; ++s) out.push_back(*s);
  return out;
}
}  // namespace

// Builds 8 × 3 = 24 entries: every pattern of three boolean choices (bits 0..7) with each
// ErrorBuffer mode. The first entry (bits 0, kLeft) keeps every default and is named "Defaults".
// For example, bits 5 with kZeroed gives success_reports_size false, too_small_reports_size true
// and success_status EFI_WARN_BUFFER_TOO_SMALL, named "SuccessSizeKept_Warning_ErrorZeroes".
std::vector<NamedVariablePpiReadings> AllVariablePpiReadings() {
  using ErrorBuffer = VariablePpiReadings::ErrorBuffer;
  std::vector<NamedVariablePpiReadings> out;
  for (unsigned bits = 0; bits < 8; bits++) {
    for (ErrorBuffer buffer : {ErrorBuffer::kLeft, ErrorBuffer::kZeroed, ErrorBuffer::kPartial}) {
      NamedVariablePpiReadings n;
      // A set bit turns a default off: bit 1 keeps *DataSize on success, bit 2 keeps it on
      // EFI_BUFFER_TOO_SMALL, and bit 4 makes success return the warning.
      n.readings.success_reports_size = !(bits & 1);
      n.readings.too_small_reports_size = !(bits & 2);
      n.readings.success_status = (bits & 4) ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
      n.readings.error_buffer = buffer;
      std::vector<std::string> parts;
      if (bits & 1) parts.push_back("SuccessSizeKept");
      if (bits & 2) parts.push_back("TooSmallSizeKept");
      if (bits & 4) parts.push_back("Warning");
      if (buffer == ErrorBuffer::kZeroed) parts.push_back("ErrorZeroes");
      if (buffer == ErrorBuffer::kPartial) parts.push_back("ErrorCopiesWhatFits");
      // Joins the parts with underscores, with none before the first part.
      for (const auto &p : parts) n.name += (n.name.empty() ? "" : "_") + p;
      if (n.name.empty()) n.name = "Defaults";
      out.push_back(std::move(n));
    }
  }
  return out;
}

// The capacity is rounded down to a multiple of 8, so 1001 becomes 1000. bus_scope_ is built from
// machine.bus and lasts as long as the boot.
PeiBoot::PeiBoot(Machine &machine, EFI_BOOT_MODE mode, PeiFaults f, size_t hob_capacity)
    : faults(std::move(f)), boot_mode(mode), machine_(machine), bus_scope_(machine.bus),
      hob_capacity_(hob_capacity & ~static_cast<size_t>(7)) {
  table_.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = InstallPpiImpl;
  table_.ReInstallPpi = ReInstallPpiImpl;
  table_.LocatePpi = LocatePpiImpl;
  table_.GetBootMode = GetBootModeImpl;
  table_.SetBootMode = SetBootModeImpl;
  table_.GetHobList = GetHobListImpl;
  table_.CreateHob = CreateHobImpl;
  table_.AllocatePool = AllocatePoolImpl;
  table_.CopyMem = CopyMemImpl;
  table_.SetMem = SetMemImpl;
  // Registering &table_ lets From() find this boot. Copying is deleted, so the key stays this
  // object's address until the destructor erases it.
  Boots()[&table_] = this;
  // With a PeiVariableService attached, its readings replace the defaults for this boot only;
  // without one, variable_readings keeps the VariablePpiReadings defaults.
  if (const auto *service = machine.Find<PeiVariableService>()) variable_readings = service->readings;

  // The extra 64-bit word means even a zero capacity asks calloc for 8 bytes, so a null result
  // always means failure and becomes std::bad_alloc. The default 1 MiB gives 131073 words.
  hob_memory_.reset(static_cast<uint64_t *>(std::calloc(hob_capacity_ / 8 + 1, sizeof(uint64_t))));
  if (hob_memory_ == nullptr) throw std::bad_alloc();
  hob_bytes_ = reinterpret_cast<uint8_t *>(hob_memory_.get());
  hob_address_ = reinterpret_cast<uintptr_t>(hob_bytes_);
  // true skips the memset, because calloc has already zeroed the memory.
  InitHobs(true);
  if (!faults.no_variable_ppi) {
    variable_ppi_.GetVariable = GetVariableImpl;
    variable_ppi_.GetNextVariableName = GetNextVariableNameImpl;
    // One descriptor with TERMINATE_LIST forms a one-entry list. It goes into ppis_ directly
    // instead of through InstallPpiImpl, so the install_ppi fault and the install trace never
    // apply to it, and it is always first in install order.
    variable_desc_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &variable_guid_,
                      &variable_ppi_};
    ppis_.push_back({&variable_desc_, variable_guid_});
  }
}

// Delegating with capacity 0 makes the base constructor's InitHobs return at once, leaving the
// arena untouched. The HOB list then moves into the arena and is built with a memset, because the
// arena is not known to be zeroed. Addresses in the hand-off HOB use arena.address.
PeiBoot::PeiBoot(Machine &machine, EFI_BOOT_MODE mode, PeiFaults f, HobArena arena)
    : PeiBoot(machine, mode, std::move(f), size_t{0}) {
  hob_capacity_ = arena.capacity & ~static_cast<size_t>(7);
  hob_bytes_ = arena.memory;
  hob_address_ = arena.address;
  InitHobs();
}

// Writes the hand-off HOB and then an end-of-list HOB right after it. If the capacity cannot hold
// both, the call writes nothing and leaves hob_end_ unchanged. With base B, EfiEndOfHobList is B +
// sizeof(EFI_HOB_HANDOFF_INFO_TABLE), and the free bottom lies one generic header beyond that.
void PeiBoot::InitHobs(bool zeroed) {
  if (hob_capacity_ < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) return;
  if (!zeroed) std::memset(hob_bytes_, 0, hob_capacity_);
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(hob_bytes_);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = 9;
  phit->BootMode = boot_mode;
  const uint64_t base = hob_address_;
  phit->EfiMemoryBottom = base;
  phit->EfiMemoryTop = base + hob_capacity_;
  hob_end_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob_bytes_ + hob_end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  phit->EfiEndOfHobList = base + hob_end_;
  phit->EfiFreeMemoryBottom = base + hob_end_ + sizeof(EFI_HOB_GENERIC_HEADER);
  phit->EfiFreeMemoryTop = base + hob_capacity_;
}

// After this, From() on this boot's services pointer throws std::out_of_range from map::at instead
// of reaching a destroyed object.
PeiBoot::~PeiBoot() { Boots().erase(&table_); }

// services points at table_ptr_, whose value is &table_, the key in Boots().
PeiBoot &PeiBoot::From(const EFI_PEI_SERVICES **services) { return *Boots().at(*services); }

// The file handle argument is passed as nullptr.
EFI_STATUS PeiBoot::RunEntry(EFI_PEIM_ENTRY_POINT entry) { return entry(nullptr, Services()); }

void *PeiBoot::FindPpi(const EFI_GUID &guid) const {
  for (const auto &p : ppis_) {
    // Compares against the GUID copied at install time, not the descriptor's Guid pointer, so
    // later changes to the caller's GUID memory do not move the entry.
    if (std::memcmp(&p.guid, &guid, sizeof guid) == 0) return p.descriptor->Ppi;
  }
  return nullptr;
}

bool PeiBoot::HasPpi(const EFI_GUID &guid) const {
  for (const auto &p : ppis_) {
    if (std::memcmp(&p.guid, &guid, sizeof guid) == 0) return true;
  }
  return false;
}

// From() runs before the null check, so a services pointer no boot owns throws even when list is
// null. The injected fault only applies to a non-null list.
EFI_STATUS EFIAPI PeiBoot::InstallPpiImpl(const EFI_PEI_SERVICES **services, const EFI_PEI_PPI_DESCRIPTOR *list) {
  PeiBoot &self = From(services);
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  if (self.faults.install_ppi) return *self.faults.install_ppi;
  // Validate the whole list before installing any of it, as the PI foundation does.
  for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) return EFI_INVALID_PARAMETER;
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Only descriptor pointers are kept, so LocatePpi hands back the caller's own descriptors.
  // Installing a GUID again appends another instance instead of replacing the first.
  for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; ++d) {
    self.ppis_.push_back({d, *d->Guid});
    self.machine_.trace.Add("ppi", "install " + GuidText(d->Guid) + " flags " + Hex(d->Flags, 8));
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return EFI_SUCCESS;
}

// Matches by descriptor address, not by GUID, and replaces only the first match in place. The new
// PPI therefore keeps the old one's position and instance number.
EFI_STATUS EFIAPI PeiBoot::ReInstallPpiImpl(const EFI_PEI_SERVICES **services, const EFI_PEI_PPI_DESCRIPTOR *old_ppi,
                                            const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
  PeiBoot &self = From(services);
  if (old_ppi == nullptr || new_ppi == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &p : self.ppis_) {
    if (p.descriptor == old_ppi) {
      p = {new_ppi, *new_ppi->Guid};
      self.machine_.trace.Add("ppi", "reinstall " + GuidText(new_ppi->Guid));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Hidden GUIDs are checked before the database, so even the built-in variable PPI can be made to
// look absent. Both output pointers are optional.
EFI_STATUS EFIAPI PeiBoot::LocatePpiImpl(const EFI_PEI_SERVICES **services, const EFI_GUID *guid, UINTN instance,
                                         EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  PeiBoot &self = From(services);
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  const std::string label = GuidText(guid) + " instance " + std::to_string(instance);
  for (const auto &hidden : self.faults.hidden_ppis) {
    if (std::memcmp(&hidden, guid, sizeof hidden) == 0) {
      self.machine_.trace.Add("ppi-locate", label + " -> hidden, EFI_NOT_FOUND");
      return EFI_NOT_FOUND;
    }
  }
  UINTN seen = 0;
  for (const auto &p : self.ppis_) {
    if (std::memcmp(&p.guid, guid, sizeof p.guid) != 0) continue;
    // seen counts the entries with a matching GUID, and the post-increment compares before
    // counting. Instance 0 takes the first match; instance 1 skips the first and takes the second.
    if (seen++ != instance) continue;
    if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(p.descriptor);
    if (ppi) *ppi = p.descriptor->Ppi;
    self.machine_.trace.Add("ppi-locate", label + " -> found");
    return EFI_SUCCESS;
  }
  self.machine_.trace.Add("ppi-locate", label + " -> EFI_NOT_FOUND");
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiBoot::GetBootModeImpl(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE *mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = From(services).boot_mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiBoot::SetBootModeImpl(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE mode) {
  // Any mode is stored as given; GetBootMode and later PeiBoot code then see the new value.
  From(services).boot_mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiBoot::GetHobListImpl(const EFI_PEI_SERVICES **services, VOID **list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *list = From(services).hob_bytes_;
  return EFI_SUCCESS;
}

// Writes the new HOB over the current end HOB and puts a fresh end HOB after it. With length 36 at
// offset E, the size rounds to 40, the HOB covers E..E+39, the end HOB sits at E+40, and the
// capacity must be at least E+48. The limit of 0xFFF8 keeps HobLength within UINT16: a length of
// 0xFFFA would round to 0x10000 and is refused.
EFI_STATUS PeiBoot::AppendHob(UINT16 type, UINT16 length, VOID **hob) {
  // HOB lengths are multiples of 8 so that every HOB stays 8-byte aligned.
  size_t rounded = (static_cast<size_t>(length) + 7) & ~static_cast<size_t>(7);
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || rounded > 0xFFF8 ||
      hob_end_ + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > hob_capacity_) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *bytes = hob_bytes_;
  auto *h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(bytes + hob_end_);
  // The fill also covers the padding added by rounding, so a 36-byte request has bytes 36..39 set
  // to kHobFill as well.
  std::memset(h, kHobFill, rounded);
  h->HobType = type;
  h->HobLength = static_cast<UINT16>(rounded);
  h->Reserved = 0;
  hob_end_ += rounded;
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(bytes + hob_end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(bytes);
  // The hand-off HOB's bounds are given in the modules' address space, hob_address_, not as host
  // pointers.
  phit->EfiEndOfHobList = hob_address_ + hob_end_;
  phit->EfiFreeMemoryBottom = hob_address_ + hob_end_ + sizeof(EFI_HOB_GENERIC_HEADER);
  *hob = h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiBoot::CreateHobImpl(const EFI_PEI_SERVICES **services, UINT16 type, UINT16 length, VOID **hob) {
  PeiBoot &self = From(services);
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  // The injected status replaces the call entirely: nothing is appended and nothing is traced.
  if (self.faults.create_hob) return *self.faults.create_hob;
  EFI_STATUS status = self.AppendHob(type, length, hob);
  self.machine_.trace.Add("hob", "create type " + Hex(type, 4) + " length " + std::to_string(length) +
                                     (EFI_ERROR(status) ? " failed" : ""));
  return status;
}

EFI_STATUS EFIAPI PeiBoot::AllocatePoolImpl(const EFI_PEI_SERVICES **services, UINTN size, VOID **buffer) {
  PeiBoot &self = From(services);
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (self.faults.allocate_pool) return *self.faults.allocate_pool;
  // PEI pool lives in a memory-pool HOB and is never freed.
  if (size > 0xFFF0) return EFI_OUT_OF_RESOURCES;
  VOID *hob = nullptr;
  EFI_STATUS status = self.AppendHob(EFI_HOB_TYPE_MEMORY_POOL,
                                     static_cast<UINT16>(size + sizeof(EFI_HOB_GENERIC_HEADER)), &hob);
  self.machine_.trace.Add("pool", "allocate " + std::to_string(size) + (EFI_ERROR(status) ? " failed" : ""));
  if (EFI_ERROR(status)) return status;
  *buffer = static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  return EFI_SUCCESS;
}

VOID EFIAPI PeiBoot::CopyMemImpl(VOID *destination, VOID *source, UINTN length) {
  // memmove gives a correct result when the ranges overlap.
  std::memmove(destination, source, length);
}

VOID EFIAPI PeiBoot::SetMemImpl(VOID *buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

EFI_STATUS EFIAPI PeiBoot::GetVariableImpl(const EFI_PEI_SERVICES **services, const CHAR16 *name,
                                           const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size, VOID *data) {
  PeiBoot &self = From(services);
  if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  auto fault = self.faults.variable_read.find(Wide(name));
  // The caller's size is saved before Read may change *data_size, so the readings below can put it
  // back.
  const UINTN asked = *data_size;
  // The fault map is looked up by name alone, so an injected status hits that name under every
  // GUID.
  EFI_STATUS status = self.machine_.variables.Read(name, *guid, attributes, data_size, data,
                                                   fault == self.faults.variable_read.end() ? nullptr : &fault->second,
                                                   self.machine_.trace);
  const VariablePpiReadings &r = self.variable_readings;
  if (!EFI_ERROR(status)) {
    // For example, a 16-byte buffer given for an 8-byte variable reports 16 instead of 8 when
    // success_reports_size is false.
    if (!r.success_reports_size) *data_size = asked;
    return r.success_status;
  }
  // For example, a 4-byte buffer and an 8-byte variable normally report 8; with
  // too_small_reports_size false, *data_size goes back to 4.
  if (status == EFI_BUFFER_TOO_SMALL && !r.too_small_reports_size) *data_size = asked;
  // The buffer is touched only when the caller gave a non-null buffer with a nonzero size. kZeroed
  // clears all the bytes asked for on any error, including EFI_NOT_FOUND. kPartial copies only
  // after EFI_BUFFER_TOO_SMALL, and only if the variable is found by name and GUID.
  if (data != nullptr && asked != 0) {
    if (r.error_buffer == VariablePpiReadings::ErrorBuffer::kZeroed) std::memset(data, 0, asked);
    if (r.error_buffer == VariablePpiReadings::ErrorBuffer::kPartial && status == EFI_BUFFER_TOO_SMALL) {
      if (const Variable *v = self.machine_.variables.Find(Wide(name), *guid)) {
        std::memcpy(data, v->data.data(), std::min<size_t>(asked, v->data.size()));
      }
    }
  }
  return status;
}

EFI_STATUS EFIAPI PeiBoot::GetNextVariableNameImpl(const EFI_PEI_SERVICES **, UINTN *, CHAR16 *, EFI_GUID *) {
  // Name enumeration is not offered; every call returns EFI_UNSUPPORTED.
  return EFI_UNSUPPORTED;
}

const EFI_HOB_GENERIC_HEADER *PeiBoot::FirstHob() const {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(hob_bytes_);
}

// Walks by HobLength from the hand-off HOB. It stops at the end HOB, at a length below a header
// (which could not advance the walk), or when the next header would pass the capacity. The result
// includes the hand-off HOB but not the end HOB.
std::vector<const EFI_HOB_GENERIC_HEADER *> PeiBoot::Hobs() const {
  std::vector<const EFI_HOB_GENERIC_HEADER *> out;
  const uint8_t *bytes = hob_bytes_;
  size_t off = 0;
  while (off + sizeof(EFI_HOB_GENERIC_HEADER) <= hob_capacity_) {
    const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(bytes + off);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    out.push_back(h);
    off += h->HobLength;
  }
  return out;
}

std::vector<std::vector<uint8_t>> PeiBoot::GuidHobs(const EFI_GUID &name) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto *h : Hobs()) {
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION || h->HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
    const auto *g = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
    if (std::memcmp(&g->Name, &name, sizeof name) != 0) continue;
    const auto *data = reinterpret_cast<const uint8_t *>(h) + sizeof(EFI_HOB_GUID_TYPE);
    // The data runs to HobLength, so it includes padding from rounding: a GUID HOB created with
    // length 36 gives 40 − 24 = 16 data bytes, not 12.
    out.emplace_back(data, data + (h->HobLength - sizeof(EFI_HOB_GUID_TYPE)));
  }
  return out;
}

}  // namespace sim
