// The simulated machine's persistent state and its basic device models (CMOS, reset, POST codes).
#include "sim/core/machine.h"

#include <algorithm>
#include <cstring>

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

void VariableStore::Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  if (Variable *v = Find(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  vars_.push_back({name, guid, attributes, std::move(data)});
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
  std::string narrow;
  for (const CHAR16 *c = name; *c; ++c) {
    wide.push_back(*c);
    narrow.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  }
  std::string label = "\"" + narrow + "\" asked " + std::to_string(*data_size);
  if (injected) {
    trace.Add("var-read", label + " -> injected " + Hex(*injected));
    return *injected;
  }
  const Variable *v = Find(wide, guid);
  if (v == nullptr) {
    trace.Add("var-read", label + " -> not found");
    return EFI_NOT_FOUND;
  }
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    trace.Add("var-read", label + " -> too small, size " + std::to_string(v->data.size()));
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  if (attributes) *attributes = v->attributes;
  trace.Add("var-read", label + " -> " + std::to_string(v->data.size()) + " bytes");
  return EFI_SUCCESS;
}

void VariableStore::DropVolatile() {
  vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                             [](const Variable &v) { return (v.attributes & 1u /* NON_VOLATILE */) == 0; }),
              vars_.end());
}

Machine::Machine() {
  Add<CmosDevice>(cmos);
  Add<ResetDevice>(*this);
  Add<PostCodeDevice>(post_codes);
}

Machine::~Machine() {
  if (CurrentBus() == &bus) SetCurrentBus(nullptr);
}

std::vector<uint8_t> &Machine::AddMemory(uint64_t base, size_t size, uint8_t fill) {
  auto block = std::make_unique<std::vector<uint8_t>>(size, fill);
  bus.MapMemory(base, block->data(), block->size());
  memory_.emplace_back(base, std::move(block));
  return *memory_.back().second;
}

std::vector<uint8_t> *Machine::FindMemory(uint64_t base) {
  for (auto &m : memory_) {
    if (m.first == base) return m.second.get();
  }
  return nullptr;
}

void Machine::Reset() {
  resets++;
  variables.DropVolatile();
  for (auto &d : devices_) d->OnReset();
}

uint32_t CmosDevice::IoRead(uint16_t port, unsigned) {
  if (port == 0x70) return index_;
  return bank_[index_ & 0x7F];
}

void CmosDevice::IoWrite(uint16_t port, unsigned, uint32_t value) {
  if (port == 0x70) {
    index_ = static_cast<uint8_t>(value);
  } else {
    bank_[index_ & 0x7F] = static_cast<uint8_t>(value);
  }
}

void ResetDevice::IoWrite(uint16_t, unsigned, uint32_t value) {
  last_ = static_cast<uint8_t>(value);
  if (value & 0x04) {
    machine_.trace.Add("reset", "port 0xCF9 <- " + Hex(value, 2));
    throw MachineReset{last_};
  }
}

}  // namespace sim
