// PeiFindGuidHob over HOB lists built byte by byte: found, absent, too short, and every malformed
// HOB that must end the walk before a byte outside the list (or a misaligned header) is read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "pei_base_lib.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace {

const EFI_GUID kName = {0x6B1C4C1F, 0x22D8, 0x4E7A, {0x90, 0x0C, 0x3D, 0x41, 0x8E, 0x72, 0x55, 0x19}};
const EFI_GUID kOther = {0x6B1C4C1F, 0x22D8, 0x4E7A, {0x90, 0x0C, 0x3D, 0x41, 0x8E, 0x72, 0x55, 0x1A}};

// One HOB as laid out: its header's type and claimed length, how many bytes it really takes in the
// list, and (for GUID-extension HOBs) its name.
struct Hob {
  UINT16 type;
  UINT16 length;
  size_t laid_out;
  EFI_GUID name = kOther;
};
Hob Guid(const EFI_GUID &name, size_t data_size) {
  const size_t length = sizeof(EFI_HOB_GUID_TYPE) + data_size;
  return {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), length, name};
}

// A HOB list in storage of exactly its size: an optional handoff HOB, the HOBs, the end HOB.
class HobList {
 public:
  HobList(const std::vector<Hob> &hobs, bool handoff, std::optional<INT64> end_shift = std::nullopt) {
    std::vector<uint8_t> bytes;
    size_t phit_at = 0;
    if (handoff) {
      EFI_HOB_HANDOFF_INFO_TABLE phit{};
      phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
      phit.Header.HobLength = sizeof phit;
      Append(bytes, &phit, sizeof phit);
    }
    for (const Hob &h : hobs) {
      offsets_.push_back(bytes.size());
      std::vector<uint8_t> body(h.laid_out, 0xA5);
      if (h.laid_out >= sizeof(EFI_HOB_GENERIC_HEADER)) {
        EFI_HOB_GENERIC_HEADER header = {h.type, h.length, 0};
        std::memcpy(body.data(), &header, sizeof header);
      }
      if (h.type == EFI_HOB_TYPE_GUID_EXTENSION && h.laid_out >= sizeof(EFI_HOB_GUID_TYPE)) {
        std::memcpy(body.data() + 8, &h.name, sizeof h.name);
      }
      Append(bytes, body.data(), body.size());
    }
    const size_t end_at = bytes.size();
    EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof end, 0};
    Append(bytes, &end, sizeof end);
    words_ = std::make_unique<uint64_t[]>((bytes.size() + 7) / 8);
    std::memcpy(words_.get(), bytes.data(), bytes.size());
    if (handoff) {
      auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Bytes() + phit_at);
      phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(Bytes() + end_at) + end_shift.value_or(0);
    }
  }
  uint8_t *Bytes() const { return reinterpret_cast<uint8_t *>(words_.get()); }
  // Where the data of the Index-th HOB given starts.
  uint8_t *DataOf(size_t index) const { return Bytes() + offsets_[index] + sizeof(EFI_HOB_GUID_TYPE); }

 private:
  static void Append(std::vector<uint8_t> &bytes, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  std::unique_ptr<uint64_t[]> words_;
  std::vector<size_t> offsets_;
};

struct WalkCase {
  const char *name;
  std::vector<Hob> hobs;
  bool handoff;
  UINTN min_data_size;
  EFI_STATUS status;
  size_t found = 0;                               // index of the HOB found, on EFI_SUCCESS
  UINTN data_size = 0;                            // its data size
  std::optional<INT64> end_shift = std::nullopt;  // moves the handoff HOB's end of list
};

const WalkCase kWalks[] = {
    {"FoundBehindOtherHobs",
     {Guid(kOther, 8), {EFI_HOB_TYPE_MEMORY_POOL, 16, 16}, Guid(kName, 16)},
     true,
     16,
     EFI_SUCCESS,
     2,
     16},
    {"FoundWithoutHandoffHob", {Guid(kOther, 0), Guid(kName, 24)}, false, 8, EFI_SUCCESS, 1, 24},
    {"NotFound", {Guid(kOther, 8)}, true, 0, EFI_NOT_FOUND},
    {"EmptyList", {}, true, 0, EFI_NOT_FOUND},
    {"DataShorterThanAsked", {Guid(kName, 8)}, true, 16, EFI_BAD_BUFFER_SIZE},
    // The first HOB of the name decides: a longer one behind a short one is not taken instead.
    {"FirstOfTwoIsShort", {Guid(kName, 8), Guid(kName, 32)}, true, 16, EFI_BAD_BUFFER_SIZE},
    {"LengthNotAMultipleOf8", {{EFI_HOB_TYPE_MEMORY_POOL, 20, 24}, Guid(kName, 8)}, true, 0, EFI_VOLUME_CORRUPTED},
    {"ZeroLength", {{EFI_HOB_TYPE_MEMORY_POOL, 0, 8}, Guid(kName, 8)}, true, 0, EFI_VOLUME_CORRUPTED},
    {"GuidHobShorterThanItsHeader",
     {{EFI_HOB_TYPE_GUID_EXTENSION, 16, 16}, Guid(kName, 8)},
     true,
     0,
     EFI_VOLUME_CORRUPTED},
    // A length that runs past the end of the list is refused before anything beyond it is read.
    {"RunsPastTheEnd", {Guid(kOther, 8), {EFI_HOB_TYPE_MEMORY_POOL, 0x800, 16}}, true, 0, EFI_VOLUME_CORRUPTED},
    {"EndOfListBeforeItsStart", {Guid(kName, 8)}, true, 0, EFI_VOLUME_CORRUPTED, 0, 0, -0x1000},
    // The handoff HOB names an end in the middle of the named HOB: it lies past the end.
    {"NamedHobPastTheEnd", {Guid(kName, 8)}, true, 0, EFI_VOLUME_CORRUPTED, 0, 0, -16},
};

TEST(PeiBaseLibHobs, WalksTheListAndStopsAtAMalformedHob) {
  for (const WalkCase &c : kWalks) {
    HobList list(c.hobs, c.handoff, c.end_shift);
    VOID *data = reinterpret_cast<VOID *>(0x1);
    UINTN size = 0x5A5A;
    EXPECT_EQ(PeiFindGuidHob(list.Bytes(), &kName, c.min_data_size, &data, &size), c.status) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(data, list.DataOf(c.found)) << c.name;
      EXPECT_EQ(size, c.data_size) << c.name;
    } else {
      EXPECT_EQ(data, reinterpret_cast<VOID *>(0x1)) << c.name;
      EXPECT_EQ(size, 0x5A5Au) << c.name;
    }
  }
}

TEST(PeiBaseLibHobs, AMisalignedOrMissingListIsRefused) {
  HobList list({Guid(kName, 8)}, false);
  VOID *data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(PeiFindGuidHob(list.Bytes() + 4, &kName, 0, &data, &size), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(PeiFindGuidHob(nullptr, &kName, 0, &data, &size), EFI_VOLUME_CORRUPTED);
}

// The list the simulated PEI foundation keeps, as the modules get it from GetHobList.
TEST(PeiBaseLibHobs, FindsHobsTheFoundationCreated) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  auto create = [&](const EFI_GUID &name, UINT16 data_size) {
    VOID *hob = nullptr;
    EXPECT_EQ((*boot.Services())
                  ->CreateHob(boot.Services(), EFI_HOB_TYPE_GUID_EXTENSION,
                              static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + data_size), &hob),
              EFI_SUCCESS);
    std::memcpy(&static_cast<EFI_HOB_GUID_TYPE *>(hob)->Name, &name, sizeof name);
    return static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GUID_TYPE);
  };
  create(kOther, 4);
  uint8_t *first = create(kName, 4);
  create(kName, 16);
  VOID *list = nullptr;
  ASSERT_EQ((*boot.Services())->GetHobList(boot.Services(), &list), EFI_SUCCESS);
  VOID *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(PeiFindGuidHob(list, &kName, 4, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, first);
  EXPECT_EQ(size, 8u);  // the foundation rounds a HOB up to 8 bytes
  const EFI_GUID missing = {3, 0, 0, {0}};
  EXPECT_EQ(PeiFindGuidHob(list, &missing, 0, &data, &size), EFI_NOT_FOUND);
}

}  // namespace
