// The devices every machine has (CMOS, reset control, POST codes) at the ports the hardware
// defines, the trace they leave, and what reaches nothing.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA_* interface libtpms calls
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <memory>

#include "efi/pei.h"
#include "hw/hw_access.h"
#include "sim/core/machine.h"
#include "sim/devices/cmos.h"
#include "sim/devices/tpm12.h"

namespace {

const EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(Devices, CmosResetAndUnmappedAccesses) {
  sim::Machine machine;
  sim::BusScope scope(machine.bus);
  IoWrite8(0x70, 0x80 | 0x6F);  // NMI mask bit is not part of the index
  IoWrite8(0x71, 0x03);
  EXPECT_EQ(machine.cmos().Inspect(0x6F), 0x03);
  IoWrite8(0x84, 0x5A);
  EXPECT_EQ(machine.post_codes.back(), 0x5A);
  EXPECT_EQ(IoRead32(0x1234), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead16(0xFEDC0000), 0xFFFF);
  EXPECT_EQ(machine.trace.OfKind("unmapped").size(), 2u);
  EXPECT_EQ(PhysToPtr(0xFF580000, 4), nullptr);
  auto &flash = machine.AddMemory(0xFF580000, 0x100, 0x11);
  ASSERT_NE(PhysToPtr(0xFF580000, 0x100), nullptr);
  EXPECT_EQ(PhysToPtr(0xFF580001, 0x100), nullptr);  // runs past the end
  EXPECT_EQ(MmioRead32(0xFF580000), 0x11111111u);
  flash[0] = 0;
  IoWrite8(0xCF9, 0x02);  // no reset without the reset bit
  EXPECT_THROW(IoWrite8(0xCF9, 0x06), sim::MachineReset);
  EXPECT_EQ(machine.trace.OfKind("reset").size(), 1u);
}

// A report shows what a module read from CMOS from the trace alone: every data-port access is
// there with its register and value, and nothing else adds to the count.
TEST(Devices, CmosAccessesAreTracedWithRegisterAndValue) {
  sim::Machine machine;
  sim::BusScope scope(machine.bus);
  machine.cmos().Store(0x6F, 0x81);
  IoWrite8(0x70, 0x6F);
  EXPECT_EQ(IoRead8(0x70), 0x6F);  // reading the index port back is no register access
  EXPECT_EQ(IoRead8(0x71), 0x81);
  IoWrite8(0x70, 0x80 | 0x10);
  IoWrite8(0x71, 0x22);
  const auto reads = machine.trace.OfKind("cmos-read");
  const auto writes = machine.trace.OfKind("cmos-write");
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_NE(reads[0].reg(), nullptr);
  EXPECT_EQ(reads[0].reg()->address, 0x6Fu);
  EXPECT_EQ(reads[0].reg()->value, 0x81u);
  EXPECT_FALSE(reads[0].reg()->write);
  EXPECT_EQ(writes[0].reg()->address, 0x10u);
  EXPECT_EQ(writes[0].reg()->value, 0x22u);
  EXPECT_TRUE(writes[0].reg()->write);
  EXPECT_EQ(machine.trace.Count("cmos-read"), 1u);
}

TEST(Devices, TisIdentifierReadsAreTraced) {
  sim::Machine machine;
  machine.Add<sim::Tpm12>(0x1050, 0x00FE);
  sim::BusScope scope(machine.bus);
  const size_t mark = machine.trace.Mark();
  EXPECT_EQ(MmioRead16(0xFED40F00), 0x1050);
  EXPECT_EQ(MmioRead32(0xFED40F00), 0x00FE1050u);
  EXPECT_EQ(MmioRead8(0xFED40F02), 0xFE);
  EXPECT_EQ(MmioRead32(0xFED40F04), 0xFFFFFFFFu);
  const auto events = machine.trace.Since(mark);
  ASSERT_EQ(events.size(), 4u);
  ASSERT_NE(events[0].reg(), nullptr);
  EXPECT_EQ(events[0].kind, "tis-read");
  EXPECT_EQ(events[0].reg()->address, 0xFED40F00u);
  EXPECT_EQ(events[0].reg()->width, 2u);
  EXPECT_EQ(events[0].reg()->value, 0x1050u);
}

TEST(Devices, ResetDropsVolatileVariablesOnly) {
  sim::Machine machine;
  machine.variables.Set(u"Kept", kVendor, EFI_VARIABLE_NON_VOLATILE, {1});
  machine.variables.Set(u"Gone", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  machine.Reset();
  EXPECT_NE(machine.variables.Find(u"Kept", kVendor), nullptr);
  EXPECT_EQ(machine.variables.Find(u"Gone", kVendor), nullptr);
  EXPECT_EQ(machine.resets, 1u);
}

// The modulus of a new key pair from RSA_generate_key_ex, as libtpms asks for one.
std::vector<uint8_t> NewModulus(int bits) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
  BN_set_word(e.get(), RSA_F4);
  if (RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr) != 1) return {};
  const BIGNUM *n = nullptr;
  RSA_get0_key(rsa.get(), &n, nullptr, nullptr);
  std::vector<uint8_t> out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  return out;
}

// A TPM's start-up is handed the factory's RSA-2048 pair (and, for another size, the first pair made
// at a start-up); keys made outside a start-up, as a TPM command makes them, are always new.
// Small keys keep this quick under emulation (no test of this program powers a TPM on).
TEST(Devices, TpmStartUpReusesOnlyItsOwnKeyPair) {
  const auto outside = NewModulus(512);
  ASSERT_FALSE(outside.empty());
  EXPECT_NE(NewModulus(512), outside);
  std::vector<uint8_t> factory;
  {
    const auto der = sim::FactoryStartupKey();
    const unsigned char *p = der.data();
    std::unique_ptr<RSA, decltype(&RSA_free)> key(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())),
                                                  RSA_free);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RSA_check_key(key.get()), 1);
    const BIGNUM *n = nullptr;
    RSA_get0_key(key.get(), &n, nullptr, nullptr);
    factory.resize(BN_num_bytes(n));
    BN_bn2bin(n, factory.data());
  }
  std::vector<uint8_t> first;
  {
    const sim::StartupKeyReuse starting;
    EXPECT_EQ(NewModulus(2048), factory);  // no key made at all
    first = NewModulus(512);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, outside);
    EXPECT_EQ(NewModulus(512), first);
    EXPECT_EQ(NewModulus(768).size(), 96u);  // another size is made, not the kept pair cut down
  }
  EXPECT_NE(NewModulus(512), first);
  const sim::StartupKeyReuse again;
  EXPECT_EQ(NewModulus(512), first);
  EXPECT_EQ(NewModulus(2048), factory);
}

}  // namespace
