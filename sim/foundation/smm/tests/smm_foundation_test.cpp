// The simulated Framework SMM foundation: Register runs a second copy in SMM, the SMM system table
// has the layout and lookup the SMM drivers rely on, and software SMIs reach their handlers with
// the raising processor's registers in its save state.
#include "sim/foundation/smm/smm_foundation.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const EFI_GUID kSmmBase = EFI_SMM_BASE_PROTOCOL_GUID;
const EFI_GUID kSwDispatch = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
const EFI_GUID kSmmRuntime = EFI_SMM_RUNTIME_SERVICES_TABLE_GUID;
const EFI_GUID kTrigger = SMI_TRIGGER_RECORD_GUID;
// Identifier used only by the core-protocol lookup test below, to install and find one local
// object.
const EFI_GUID kService = {0x20788AB8, 0x04E2, 0x4406, {0x80, 0xC4, 0xAF, 0x15, 0x71, 0x76, 0xD3, 0xEB}};

// The members are initialised in declaration order, and each one's constructor takes the one
// before it: DxeBoot is built on the Machine, and SmmBoot on the DxeBoot. Reordering them would
// hand a constructor an object that is not built yet.
class SmmFoundation : public ::testing::Test {
 protected:
  sim::Machine machine;
  sim::DxeBoot dxe{machine};
  sim::SmmBoot smm{dxe};
  // Finds the SMM base protocol that SmmBoot installed into the DXE boot. It uses EXPECT_EQ
  // because gtest's ASSERT macros can only be used in functions returning void.
  EFI_SMM_BASE_PROTOCOL *Base() {
    VOID *p = nullptr;
    EXPECT_EQ(dxe.BootServices()->LocateProtocol(&kSmmBase, nullptr, &p), EFI_SUCCESS);
    return static_cast<EFI_SMM_BASE_PROTOCOL *>(p);
  }
};

// Outside SMM, InSmm reports FALSE and GetSmstLocation refuses. Register must then run the already
// loaded driver's entry point a second time, inside SMM.
TEST_F(SmmFoundation, RegisterRunsTheSecondCopyInSmmWithTheTable) {
  EFI_SMM_BASE_PROTOCOL *base = Base();
  BOOLEAN in_smm = TRUE;
  EXPECT_EQ(base->InSmm(base, &in_smm), EFI_SUCCESS);
  EXPECT_FALSE(in_smm);
  EFI_SMM_SYSTEM_TABLE *smst = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &smst), EFI_UNSUPPORTED);  // only inside SMM

  // The lambda runs once at LoadDriver and again under Register. Its later run overwrites these
  // values, so the checks after Register see what the SMM run saw.
  BOOLEAN seen_in_smm = FALSE;
  EFI_SMM_SYSTEM_TABLE *seen_smst = nullptr;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(dxe.LoadDriver("SmmProbe",
                           [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                             base->InSmm(base, &seen_in_smm);
                             base->GetSmstLocation(base, &seen_smst);
                             return EFI_SUCCESS;
                           },
                           &image),
            EFI_SUCCESS);
  // The loaded-image protocol supplies the DeviceHandle whose device path starts the buffer, and
  // the FilePath appended after it.
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
      dxe.HandleInterface(image, EFI_GUID(EFI_LOADED_IMAGE_PROTOCOL_GUID)));
  // The full path of the driver's file, as the first copy composes it.
  std::vector<uint8_t> full(static_cast<uint8_t *>(dxe.HandleInterface(loaded->DeviceHandle,
                                                                        EFI_GUID(EFI_DEVICE_PATH_PROTOCOL_GUID))),
                            static_cast<uint8_t *>(dxe.HandleInterface(loaded->DeviceHandle,
                                                                        EFI_GUID(EFI_DEVICE_PATH_PROTOCOL_GUID))) +
                                20);
  // Appends the file part, sized by sim::DevicePathBytes, so that full holds the device part and
  // the file part in one buffer.
  const auto *file = reinterpret_cast<const uint8_t *>(loaded->FilePath);
  full.insert(full.end(), file, file + sim::DevicePathBytes(loaded->FilePath));

  EFI_HANDLE smm_image = nullptr;
  // No source buffer is given (nullptr, 0), so the image has to be found through the path.
  EXPECT_EQ(base->Register(base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full.data()), nullptr, 0, &smm_image,
                           FALSE),
            EFI_SUCCESS);
  EXPECT_TRUE(seen_in_smm);
  EXPECT_EQ(seen_smst, smm.Smst());
  // The SMM copy gets its own handle, not the DXE image's.
  EXPECT_NE(smm_image, image);
  // Exactly one SMM image is recorded, and its path text matches the composed path.
  ASSERT_EQ(smm.Images().size(), 1u);
  EXPECT_EQ(smm.Images()[0].path, sim::DevicePathText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full.data())));
  // After Register returns, SmmBoot is back outside SMM.
  EXPECT_FALSE(smm.InSmm());
}

// The same missing path gives EFI_INVALID_PARAMETER when the handle pointer is null and
// EFI_UNSUPPORTED when the last argument is TRUE. Both checks therefore come before the file
// lookup that returns EFI_NOT_FOUND.
TEST_F(SmmFoundation, RegisterFailures) {
  EFI_SMM_BASE_PROTOCOL *base = Base();
  // A path made of one file node and an end node, naming a file the boot does not have.
  std::vector<uint8_t> nowhere = sim::FilePathNode(u"Missing.efi");
  for (uint8_t b : sim::EndNode()) nowhere.push_back(b);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(nowhere.data());
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(base->Register(base, path, nullptr, 0, &h, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(base->Register(base, path, nullptr, 0, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base->Register(base, path, nullptr, 0, &h, TRUE), EFI_UNSUPPORTED);
  // With the image passed in as a buffer, the lookup is bypassed and the injected fault status
  // comes back. No image is recorded afterwards.
  smm.faults.register_image = EFI_OUT_OF_RESOURCES;
  auto file = dxe.FunctionImageFile([](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  EXPECT_EQ(base->Register(base, path, file.data(), file.size(), &h, FALSE), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(smm.Images().empty());
}

TEST_F(SmmFoundation, SystemTableCarriesTheCoreProtocolLookupAtByte0x18) {
  EFI_SMM_SYSTEM_TABLE *smst = smm.Smst();
  UINT64 word = 0;
  // Reads the raw 8-byte word at the offset and converts it to a pointer through uintptr_t,
  // whatever field type the table declares there.
  std::memcpy(&word, reinterpret_cast<uint8_t *>(smst) + SMM_CORE_PROTOCOL_SERVICES_OFFSET, 8);
  auto *services = reinterpret_cast<SMM_CORE_PROTOCOL_SERVICES *>(static_cast<uintptr_t>(word));
  int service = 0;
  ASSERT_EQ(services->InstallProtocol(&kService, &service, nullptr), EFI_SUCCESS);
  VOID *found = nullptr;
  EXPECT_EQ(services->LocateProtocol(&kService, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(found, &service);
  // found is preset to non-null to show that a failed lookup clears it.
  const EFI_GUID absent = {1, 2, 3, {}};
  found = &service;
  EXPECT_EQ(services->LocateProtocol(&absent, &found, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // The default machine reports 4 processors.
  EXPECT_EQ(smst->NumberOfCpus, 4u);
  // The runtime-services GUID maps to SMM's own runtime table, which is distinct from the DXE one.
  EXPECT_EQ(smm.FindConfigurationTable(kSmmRuntime), smm.SmmRuntimeServices());
  EXPECT_NE(static_cast<void *>(smm.SmmRuntimeServices()), static_cast<void *>(dxe.RuntimeServices()));
  EXPECT_EQ(smm.FindConfigurationTable(kTrigger), &smm.TriggerRecord());
  // The save states lie inside SMRAM.
  EXPECT_TRUE(smm.OverlapsSmram(smm.SmramBase() + (reinterpret_cast<uint8_t *>(smst->CpuSaveState) -
                                                   static_cast<uint8_t *>(machine.bus.PhysToPtr(smm.SmramBase(), 1))),
                                712));
}

// Global because Handler is a plain function pointer and can't capture test state; the test resets
// it first.
struct Seen {
  int calls = 0;
  UINTN value = 0;
  UINT32 eax = 0, edi = 0;
};
Seen mSeen;

// Reaches the dispatching SmmBoot through Current(). It picks the save state by the trigger
// record's CpuIndex, which is the raising processor and not necessarily the executing one.
VOID EFIAPI Handler(EFI_HANDLE, EFI_SMM_SW_DISPATCH_CONTEXT *context) {
  EFI_SMM_SYSTEM_TABLE *smst = sim::SmmBoot::Current()->Smst();
  auto *record = static_cast<SMI_TRIGGER_RECORD *>(sim::SmmBoot::Current()->FindConfigurationTable(kTrigger));
  // A reference, so the EFLAGS write lands in the save state itself and comes back to the raiser.
  auto &state = smst->CpuSaveState[record->CpuIndex].Ia32SaveState;
  mSeen.calls++;
  mSeen.value = context->SwSmiInputValue;
  mSeen.eax = state.EAX;
  mSeen.edi = state.EDI;
  state.EFLAGS |= 1;  // carry set on the caller's processor
}

TEST_F(SmmFoundation, SoftwareSmiRunsItsHandlerWithTheRaisingProcessorsRegisters) {
  mSeen = {};
  VOID *p = nullptr;
  ASSERT_EQ(dxe.BootServices()->LocateProtocol(&kSwDispatch, nullptr, &p), EFI_SUCCESS);
  auto *sw = static_cast<EFI_SMM_SW_DISPATCH_PROTOCOL *>(p);
  // A second registration of the same value is refused, and so is 0x100, one past the largest byte
  // value.
  EFI_SMM_SW_DISPATCH_CONTEXT context{0x9B};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sw->Register(sw, Handler, &context, &handle), EFI_SUCCESS);
  EXPECT_EQ(sw->Register(sw, Handler, &context, &handle), EFI_INVALID_PARAMETER);  // value taken
  EFI_SMM_SW_DISPATCH_CONTEXT too_big{0x100};
  EXPECT_EQ(sw->Register(sw, Handler, &too_big, &handle), EFI_INVALID_PARAMETER);

  sim::SmmBoot::Registers regs;
  regs.eax = 0x0F9B;
  regs.edi = 0x00100000;
  // No handler is registered for 0x9A, so nothing runs.
  auto other = smm.RaiseSoftwareSmi(0x9A, 1, regs);
  EXPECT_EQ(other.handlers_run, 0u);
  // Raised from CPU 2 while CPU 0 executes. The handler reads EAX and EDI from CPU 2's save state,
  // and its carry bit returns in result.registers. CPU 0's save state keeps carry clear,
  // CurrentlyExecutingCpu is 0, and CpuIndex is 2.
  auto result = smm.RaiseSoftwareSmi(0x9B, 2, regs, /*executing_cpu=*/0);
  EXPECT_EQ(result.handlers_run, 1u);
  EXPECT_EQ(mSeen.value, 0x9Bu);
  EXPECT_EQ(mSeen.eax, 0x0F9Bu);
  EXPECT_EQ(mSeen.edi, 0x00100000u);
  EXPECT_EQ(result.registers.eflags & 1, 1u);
  EXPECT_EQ(smm.SaveState(0).EFLAGS & 1, 0u);  // only the raising processor's state changed
  EXPECT_EQ(smm.Smst()->CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(smm.TriggerRecord().CpuIndex, 2u);
}

TEST_F(SmmFoundation, SmmAccessTellsWhereSmramLies) {
  const EFI_GUID guid = EFI_SMM_ACCESS_PROTOCOL_GUID;
  VOID *p = nullptr;
  ASSERT_EQ(dxe.BootServices()->LocateProtocol(&guid, nullptr, &p), EFI_SUCCESS);
  auto *access = static_cast<EFI_SMM_ACCESS_PROTOCOL *>(p);
  UINTN size = 0;
  // Size 0 with no buffer is refused, and the size is set to one descriptor, so the default SMRAM
  // is one region.
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR map{};
  ASSERT_EQ(access->GetCapabilities(access, &size, &map), EFI_SUCCESS);
  EXPECT_EQ(map.PhysicalStart, smm.SmramBase());
  EXPECT_EQ(map.PhysicalSize, smm.SmramSize());
  EXPECT_EQ(map.RegionState & (EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED), EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED);
  // Open fails on a region that is locked.
  EXPECT_EQ(access->Open(access, 0), EFI_DEVICE_ERROR);  // locked
  // Taken together, the three checks show SMRAM treated as [base, base+size). A range starting at
  // the last byte overlaps. base-72 with 72 bytes ends at base-1 and does not, and neither does a
  // range starting at base+size.
  EXPECT_TRUE(smm.OverlapsSmram(smm.SmramBase() + smm.SmramSize() - 1, 72));
  EXPECT_FALSE(smm.OverlapsSmram(smm.SmramBase() - 72, 72));
  EXPECT_FALSE(smm.OverlapsSmram(smm.SmramBase() + smm.SmramSize(), 72));
}

// Builds its own objects because the fixture constructs SmmBoot without options or faults. With
// both tables off, the table has no entries, and the two faults keep the protocols out of DXE.
TEST(SmmFoundationOptions, TablesAndProtocolsCanBeLeftOut) {
  sim::Machine machine;
  sim::DxeBoot dxe(machine);
  sim::SmmOptions options;
  options.runtime_table = options.trigger_record = false;
  sim::SmmFaults faults;
  faults.no_smm_base = faults.no_sw_dispatch = true;
  sim::SmmBoot smm(dxe, options, faults);
  EXPECT_EQ(smm.Smst()->NumberOfTableEntries, 0u);
  EXPECT_FALSE(dxe.HasProtocol(kSmmBase));
  EXPECT_FALSE(dxe.HasProtocol(kSwDispatch));
}

TEST_F(SmmFoundation, SmramPoolReportsBadFrees) {
  VOID *p = nullptr;
  // 40 bytes from the SMM pool. The next checks place the block inside the SMRAM mapping.
  ASSERT_EQ(smm.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 40, &p), EFI_SUCCESS);
  EXPECT_NE(machine.bus.PhysToPtr(smm.SmramBase(), smm.SmramSize()), nullptr);
  auto *smram = static_cast<uint8_t *>(machine.bus.PhysToPtr(smm.SmramBase(), smm.SmramSize()));
  EXPECT_TRUE(static_cast<uint8_t *>(p) >= smram && static_cast<uint8_t *>(p) < smram + smm.SmramSize());
  EXPECT_EQ(smm.Smst()->SmmFreePool(p), EFI_SUCCESS);
  // Freeing the block a second time is refused and logged as one pool error. The outstanding count
  // stays 0.
  EXPECT_EQ(smm.Smst()->SmmFreePool(p), EFI_INVALID_PARAMETER);
  ASSERT_EQ(smm.PoolErrors().size(), 1u);
  EXPECT_EQ(smm.OutstandingPool(), 0u);
}

}  // namespace

// The SMM access protocol's readings of GetCapabilities, SMRAM described in three regions.
TEST(SmmAccessReadings, GetCapabilitiesAnswersAsEachReadingHasIt) {
  using Access = sim::SmmPeerReadings::Access;
  constexpr size_t kDescriptor = sizeof(EFI_SMRAM_DESCRIPTOR);
  // One reading of GetCapabilities: the room offered, the status and size expected back, and what
  // the four-slot buffer should then hold.
  struct Case {
    const char *name;
    Access reading;
    size_t offered;  // descriptors' room offered, on the first call
    EFI_STATUS status;
    size_t size_out;
    // kZeroed zeroes the two offered slots. kTwoWritten and kAllWritten copy regions 0–1 and 0–2,
    // and kAllReversed puts region 2 first.
    enum { kUntouched, kZeroed, kTwoWritten, kAllWritten, kAllReversed } buffer;
  };
  // Starts from the default Access with three regions and applies one change, so each row differs
  // from the defaults in one setting.
  auto with = [](auto change) {
    Access a;
    a.regions = 3;
    change(a);
    return a;
  };
  // For example, "short, defaults" offers 2 descriptors for 3 regions, gets EFI_BUFFER_TOO_SMALL
  // and 3 descriptors' size, and leaves the buffer untouched. "whole, size left" offers 4 and
  // keeps 4.
  const Case cases[] = {
      {"short, defaults", with([](Access &) {}), 2, EFI_BUFFER_TOO_SMALL, 3 * kDescriptor, Case::kUntouched},
      {"short, size left", with([](Access &a) { a.size_on_too_small = false; }), 2, EFI_BUFFER_TOO_SMALL,
       2 * kDescriptor, Case::kUntouched},
      {"short, cleared", with([](Access &a) { a.too_small_buffer = Access::TooSmallBuffer::kCleared; }), 2,
       EFI_BUFFER_TOO_SMALL, 3 * kDescriptor, Case::kZeroed},
      {"short, filled", with([](Access &a) { a.too_small_buffer = Access::TooSmallBuffer::kFilled; }), 2,
       EFI_BUFFER_TOO_SMALL, 3 * kDescriptor, Case::kTwoWritten},
      {"short, warning", with([](Access &a) { a.warning = Access::Warning::kForTooSmall; }), 2,
       EFI_WARN_BUFFER_TOO_SMALL, 3 * kDescriptor, Case::kUntouched},
      {"whole, defaults", with([](Access &) {}), 4, EFI_SUCCESS, 3 * kDescriptor, Case::kAllWritten},
      {"whole, warning", with([](Access &a) { a.warning = Access::Warning::kWithMap; }), 4, EFI_WARN_STALE_DATA,
       3 * kDescriptor, Case::kAllWritten},
      {"whole, descending", with([](Access &a) { a.descending = true; }), 4, EFI_SUCCESS, 3 * kDescriptor,
       Case::kAllReversed},
      {"whole, size left", with([](Access &a) { a.size_on_success = false; }), 4, EFI_SUCCESS, 4 * kDescriptor,
       Case::kAllWritten},
  };
  // Each row gets a fresh machine so no reading carries over, and SCOPED_TRACE names the failing
  // row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::DxeBoot dxe(machine);
    sim::SmmOptions options;
    options.peers.access = c.reading;
    sim::SmmBoot smm(dxe, options);
    // The three regions the map is compared against.
    const auto regions = smm.SmramRegions(3);
    EFI_SMRAM_DESCRIPTOR map[4];
    // The 0xEE fill marks slots GetCapabilities did not write; kUntouched is that fill read as 64
    // bits.
    std::memset(map, 0xEE, sizeof map);
    UINTN size = c.offered * kDescriptor;
    EXPECT_EQ(smm.SmmAccess()->GetCapabilities(smm.SmmAccess(), &size, map), c.status);
    EXPECT_EQ(size, c.size_out);
    constexpr uint64_t kUntouched = 0xEEEEEEEEEEEEEEEEULL;
    // from is the expected region's index, or SIZE_MAX for an untouched or zeroed slot. Reversed
    // maps slot 0→2, 1→1 and 2→0, and slot 3 is never written.
    for (size_t i = 0; i < 4; i++) {
      uint64_t start = kUntouched, length = kUntouched;
      if (c.buffer == Case::kZeroed && i < 2) start = length = 0;
      size_t from = SIZE_MAX;
      if ((c.buffer == Case::kTwoWritten && i < 2) || (c.buffer == Case::kAllWritten && i < 3)) from = i;
      if (c.buffer == Case::kAllReversed && i < 3) from = 2 - i;
      if (from != SIZE_MAX) {
        start = regions[from].PhysicalStart;
        length = regions[from].PhysicalSize;
      }
      EXPECT_EQ(map[i].PhysicalStart, start) << i;
      EXPECT_EQ(map[i].PhysicalSize, length) << i;
    }
  }
  // A second call describes the same SMRAM in one region more; the regions are adjacent and cover it.
  sim::Machine machine;
  sim::DxeBoot dxe(machine);
  sim::SmmOptions options;
  options.peers.access.regions = 3;
  // The first call reports 3 descriptors and the second reports 4, so the buffer of four fits
  // exactly.
  options.peers.access.second_call = 1;
  sim::SmmBoot smm(dxe, options);
  UINTN size = 0;
  EXPECT_EQ(smm.SmmAccess()->GetCapabilities(smm.SmmAccess(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * kDescriptor);
  EFI_SMRAM_DESCRIPTOR map[4] = {};
  size = sizeof map;
  EXPECT_EQ(smm.SmmAccess()->GetCapabilities(smm.SmmAccess(), &size, map), EFI_SUCCESS);
  EXPECT_EQ(size, 4 * kDescriptor);
  // Each region must start where the previous one ended, and the last must end at base+size, so
  // the four cover SMRAM with no gap.
  uint64_t next = smm.SmramBase();
  for (const auto &r : map) {
    EXPECT_EQ(r.PhysicalStart, next);
    next += r.PhysicalSize;
  }
  EXPECT_EQ(next, smm.SmramBase() + smm.SmramSize());
  // Both calls are recorded.
  EXPECT_EQ(smm.CapabilitiesCalls().size(), 2u);
}
