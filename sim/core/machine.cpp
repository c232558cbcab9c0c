// The simulated machine's persistent state: its variables, memory, and the devices every machine has.
#include "sim/core/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "efi/pei.h"
#include "sim/devices/cmos.h"
#include "sim/devices/post_code.h"
#include "sim/devices/reset.h"

namespace sim {

namespace {
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &v : vars_) {
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  }
  return nullptr;
}

const Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  return const_cast<VariableStore *>(this)->Find(name, guid);
}

size_t VariableStore::Used() const {
  size_t used = 0;
  for (const Variable &v : vars_) used += Footprint(v.name, v.data.size());
  return used;
}

bool VariableStore::Fits(const std::u16string &name, const EFI_GUID &guid, size_t data_size) const {
  const Variable *existing = Find(name, guid);
  const size_t others = Used() - (existing ? Footprint(existing->name, existing->data.size()) : 0);
  return data_size <= kCapacity && Footprint(name, data_size) <= kCapacity - others;
}

bool VariableStore::Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  if (!Fits(name, guid, data.size())) return false;
  if (Variable *v = Find(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return true;
  }
  vars_.push_back({name, guid, attributes, std::move(data)});
  return true;
}

bool VariableStore::Delete(const std::u16string &name, const EFI_GUID &guid) {
  auto it = std::find_if(vars_.begin(), vars_.end(),
                         [&](const Variable &v) { return v.name == name && SameGuid(v.guid, guid); });
  if (it == vars_.end()) return false;
  vars_.erase(it);
  return true;
}

EFI_STATUS VariableStore::Read(const CHAR16 *name, const EFI_GUID &guid, uint32_t *attributes, UINTN *data_size,
                               void *data, const EFI_STATUS *injected, Trace &trace) const {
  std::u16string wide;
  VariableAccess access;
  for (const CHAR16 *c = name; *c; ++c) {
    wide.push_back(*c);
    access.name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  }
  std::memcpy(access.guid.data(), &guid, sizeof guid);
  access.size_asked = *data_size;
  const std::string label = "\"" + access.name + "\" asked " + std::to_string(*data_size);
  auto answer = [&](EFI_STATUS status, const std::string &outcome) {
    access.status = status;
    access.size = *data_size;
    trace.Add("var-read", label + " -> " + outcome, std::move(access));
    return status;
  };
  if (injected) return answer(*injected, "injected " + Hex(*injected));
  const Variable *v = Find(wide, guid);
  if (v == nullptr) return answer(EFI_NOT_FOUND, "not found");
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    return answer(EFI_BUFFER_TOO_SMALL, "too small, size " + std::to_string(v->data.size()));
  }
  if (data == nullptr && !v->data.empty()) return answer(EFI_INVALID_PARAMETER, "no buffer");
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  if (attributes) *attributes = v->attributes;
  access.data = v->data;
  return answer(EFI_SUCCESS, std::to_string(v->data.size()) + " bytes");
}

void VariableStore::DropVolatile() {
  vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                             [](const Variable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; }),
              vars_.end());
}

Machine::Machine() {
  cmos_ = &Add<CmosDevice>();
  Add<ResetDevice>();
  Add<PostCodeDevice>(post_codes);
}

Machine::~Machine() {
  if (CurrentBus() == &bus) SetCurrentBus(nullptr);
}

namespace {

// A page fault costs microseconds (tens of them in a virtual machine), so a block of megabytes
// faulted in 4 KiB at a time was most of a boot's time. Blocks of 512 KiB and more are asked for in
// 2 MiB huge pages: the allocation is rounded up so that the C library maps a whole number of
// huge pages, which the kernel places on a huge-page boundary, and advised as huge before it is
// filled, so the fill faults in a few huge pages. The C library writes its chunk header into the
// first of them before the advice, which leaves that one to small pages (512 faults, milliseconds in
// a virtual machine); it is collapsed into a huge page at once (Linux 6.1 and later; elsewhere the
// request fails and changes nothing). Where the allocation comes from elsewhere (a heap that
// already holds such memory) the advice does no harm.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;  // the C library's headers may predate it
#endif

std::unique_ptr<std::vector<uint8_t>> NewBlock(size_t size, uint8_t fill) {
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kHugeFrom = size_t{512} << 10;
  // What the C library adds to an allocation it maps: its chunk header, rounded.
  constexpr size_t kChunkOverhead = 32;
  auto block = std::make_unique<std::vector<uint8_t>>();
  if (size >= kHugeFrom) {
    block->reserve(((size + kChunkOverhead + kHugePage - 1) & ~(kHugePage - 1)) - kChunkOverhead);
    const auto start = reinterpret_cast<uintptr_t>(block->data());
    const uintptr_t page = start & ~uintptr_t{0xFFF};
    // A last huge page the block reaches less than 64 KiB into (the chunk header pushes a block of
    // exactly 2 MiB 16 bytes into the next) is left to small pages: clearing it costs more. Past
    // that, small pages cost more: the flash part's last 512 KiB took 128 faults, about 2 ms in a
    // virtual machine, where a huge page is cleared in a fraction of one.
    constexpr size_t kSmallTail = size_t{64} << 10;
    const uintptr_t end = (start + size + kHugePage - kSmallTail) & ~(kHugePage - 1);
    if (end > page) {
      madvise(reinterpret_cast<void *>(page), end - page, MADV_HUGEPAGE);
      const uintptr_t first = start & ~(kHugePage - 1);
      if (first + kHugePage <= end) madvise(reinterpret_cast<void *>(first), kHugePage, kCollapse);
    }
  }
  block->resize(size, fill);
  return block;
}

}  // namespace

std::vector<uint8_t> &Machine::Map(uint64_t base, size_t size, uint8_t fill, bool ram) {
  auto block = NewBlock(size, fill);
  bus.MapMemory(base, block->data(), block->size());
  memory_.push_back({base, std::move(block), ram ? std::optional<uint8_t>(fill) : std::nullopt});
  return *memory_.back().bytes;
}

std::vector<uint8_t> &Machine::AddMemory(uint64_t base, size_t size, uint8_t fill) {
  return Map(base, size, fill, false);
}

std::vector<uint8_t> &Machine::AddRam(uint64_t base, size_t size, uint8_t fill) { return Map(base, size, fill, true); }

std::vector<uint8_t> *Machine::FindMemory(uint64_t base) {
  for (auto &m : memory_) {
    if (m.base == base) return m.bytes.get();
  }
  return nullptr;
}

void Machine::LoseVolatileState() {
  variables.DropVolatile();
  for (auto &m : memory_) {
    if (m.ram_fill) std::fill(m.bytes->begin(), m.bytes->end(), *m.ram_fill);
  }
}

void Machine::Reset() {
  resets++;
  LoseVolatileState();
  for (auto &d : devices_) d->OnReset();
}

void Machine::PowerCycle() {
  power_cycles++;
  LoseVolatileState();
  for (auto &d : devices_) d->OnPowerCycle();
}

}  // namespace sim
