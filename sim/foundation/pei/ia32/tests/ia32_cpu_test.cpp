// The IA-32 emulator core on hand-assembled code: calls and traps by the IA-32 C convention, the
// bus reached through port, MMIO and CPUID instructions, a device's exception carried out of the
// emulator, the guest stack's high-water mark, and each kind of guest fault named.
#include "sim/foundation/pei/ia32/ia32_cpu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/core/machine.h"

namespace sim {
namespace {

constexpr uint32_t kCode = 0x00400000, kStack = 0x00200000, kStackSize = 0x10000;

class Ia32CpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Ia32EmulatorAvailable(&why)) GTEST_SKIP() << why;
    std::string error;
    cpu_ = Ia32Cpu::Create(bus_, &error);
    ASSERT_TRUE(cpu_) << error;
    code_ = cpu_->MapRam(kCode, 0x1000, "code");
    ASSERT_TRUE(cpu_->MapRam(kStack, kStackSize, "stack"));
    cpu_->SetStack(kStack, kStackSize);
    cpu_->AddModule(kCode, kCode + 0x1000, "TestModule");
  }
  // Places `bytes` at offset `at` of the code page; returns their guest address.
  uint32_t Code(std::initializer_list<uint8_t> bytes, uint32_t at = 0) {
    std::memcpy(code_ + at, std::data(bytes), bytes.size());
    return kCode + at;
  }
  GuestFault FaultOf(uint32_t function) {
    try {
      cpu_->Call(function, {});
    } catch (const GuestFaultError &e) {
      return e.fault;
    }
    ADD_FAILURE() << "no guest fault";
    return {};
  }

  Trace trace_;
  Bus bus_{trace_};
  std::unique_ptr<Ia32Cpu> cpu_;
  uint8_t *code_ = nullptr;
};

TEST_F(Ia32CpuTest, CallPassesStackArgumentsAndReturnsEax) {
  // mov eax, [esp+4]; sub eax, [esp+8]; ret
  const uint32_t f = Code({0x8B, 0x44, 0x24, 0x04, 0x2B, 0x44, 0x24, 0x08, 0xC3});
  EXPECT_EQ(cpu_->Call(f, {10, 3}), 7u);  // the first argument is nearest the return address
}

TEST_F(Ia32CpuTest, TrapHandsArgumentsToTheHostAndMayCallBackIntoTheGuest) {
  // The callee: mov eax, [esp+4]; add eax, eax; ret
  const uint32_t twice = Code({0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC3}, 0x100);
  std::vector<uint32_t> seen;
  const uint32_t trap = cpu_->AddTrap("service", [&] {
    seen = {cpu_->Arg(0), cpu_->Arg(1)};
    return cpu_->Call(twice, {cpu_->Arg(0)}) + cpu_->Arg(1);
  });
  // push 5; push 0x11; mov eax, trap; call eax; add esp, 8; inc eax; ret
  const uint32_t caller = Code({0x6A, 0x05, 0x6A, 0x11, 0xB8, static_cast<uint8_t>(trap), static_cast<uint8_t>(trap >> 8),
                                static_cast<uint8_t>(trap >> 16), static_cast<uint8_t>(trap >> 24), 0xFF, 0xD0, 0x83,
                                0xC4, 0x08, 0x40, 0xC3});
  EXPECT_EQ(cpu_->Call(caller, {}), 0x11u * 2 + 5 + 1);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x11, 5}));
}

struct Port : IoDevice {
  uint32_t IoRead(uint16_t, unsigned) override { return 0x5A; }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {
    if (value == 0x06) throw MachineReset{0x06};
    writes.push_back({port, width, value});
  }
  std::vector<std::tuple<uint16_t, unsigned, uint32_t>> writes;
};

struct Registers : MmioDevice {
  uint32_t MmioRead(uint64_t address, unsigned width) override { return static_cast<uint32_t>(address) + width; }
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override { writes.push_back({address, width, value}); }
  std::vector<std::tuple<uint64_t, unsigned, uint32_t>> writes;
};

TEST_F(Ia32CpuTest, PortMmioAndCpuidReachTheBus) {
  Port port;
  Registers registers;
  bus_.MapIo(0x80, 1, &port);
  bus_.MapMmio(0xFED00000, 0x1000, &registers);
  bus_.cpuid[{1, 0}] = {0x206D7, 0, 0, 0};
  ASSERT_TRUE(cpu_->MapBusWindow(0xFED00000, 0x1000));
  // mov dx, 0x80; mov al, 0x42; out dx, al; in al, dx; movzx ecx, al; mov edx, 0xFED00010;
  // mov [edx], ecx; mov eax, [edx]; add eax, ecx; ret
  const uint32_t io = Code({0x66, 0xBA, 0x80, 0x00, 0xB0, 0x42, 0xEE, 0xEC, 0x0F, 0xB6, 0xC8, 0xBA, 0x10, 0x00,
                            0xD0, 0xFE, 0x89, 0x0A, 0x8B, 0x02, 0x01, 0xC8, 0xC3});
  EXPECT_EQ(cpu_->Call(io, {}), 0xFED00010u + 4 + 0x5A);
  EXPECT_EQ(port.writes, (decltype(port.writes){{0x80, 1, 0x42}}));
  EXPECT_EQ(registers.writes, (decltype(registers.writes){{0xFED00010, 4, 0x5A}}));
  // mov eax, 1; xor ecx, ecx; cpuid; ret
  const uint32_t cpuid = Code({0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC9, 0x0F, 0xA2, 0xC3}, 0x80);
  EXPECT_EQ(cpu_->Call(cpuid, {}), 0x206D7u);  // the simulated processor, not the emulator's model
}

TEST_F(Ia32CpuTest, DeviceExceptionLeavesTheEmulatorAndTheCpuStaysUsable) {
  Port port;
  bus_.MapIo(0xCF9, 1, &port);
  // mov dx, 0xCF9; mov al, 6; out dx, al; mov eax, 1; ret
  const uint32_t reset = Code({0x66, 0xBA, 0xF9, 0x0C, 0xB0, 0x06, 0xEE, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
  EXPECT_THROW(cpu_->Call(reset, {}), MachineReset);
  const uint32_t one = Code({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}, 0x40);
  EXPECT_EQ(cpu_->Call(one, {}), 1u);
}

TEST_F(Ia32CpuTest, StackHighWaterIsTheDeepestUseBelowTheCall) {
  // sub esp, 0x400; mov dword [esp], 1; add esp, 0x400; ret
  const uint32_t f = Code({0x81, 0xEC, 0x00, 0x04, 0x00, 0x00, 0xC7, 0x04, 0x24, 0x01, 0x00, 0x00, 0x00, 0x81, 0xC4,
                           0x00, 0x04, 0x00, 0x00, 0xC3});
  cpu_->Call(f, {});
  EXPECT_EQ(cpu_->StackHighWater().at("TestModule"), 0x400u);  // below the return address
}

TEST_F(Ia32CpuTest, EachGuestFaultNamesModuleAddressAndInstruction) {
  struct Case {
    std::vector<uint8_t> code;
    std::string what, instruction;
  } cases[] = {
      {{0xA1, 0x78, 0x56, 0x34, 0x12, 0xC3}, "read of unmapped memory at 0x12345678", "A1 78 56 34 12"},
      {{0x90, 0x0F, 0x0B}, "undefined instruction", "0F 0B"},
      {{0xEB, 0xFE}, "runaway code: more than 1000 basic blocks", "EB FE"},
      {{0xC7, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "write to unmapped memory at 0x00000000",
       "C7 05 00 00 00 00 01"},
  };
  cpu_->SetBlockBudget(1000);
  uint32_t at = 0x200;  // each case at its own address: the emulator keeps code it translated
  for (const Case &c : cases) {
    at += 0x40;
    std::memcpy(code_ + at, c.code.data(), c.code.size());
    const GuestFault f = FaultOf(kCode + at);
    EXPECT_EQ(f.module, "TestModule") << c.what;
    EXPECT_NE(f.what.find(c.what), std::string::npos) << f.what;
    EXPECT_NE(f.instruction.find(c.instruction), std::string::npos) << f.instruction;
    EXPECT_GE(f.address, kCode + at) << c.what;
    EXPECT_LT(f.address, kCode + at + c.code.size()) << c.what;
  }
}

}  // namespace
}  // namespace sim
