// The flash part of the simulated platform and the layout of its firmware image.
#include "sim/devices/firmware_flash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace sim {

FIRMWARE_REGION_HOB_DATA DefaultFirmwareRegions() {
  // Offsets into the part: the CRTM version string, the PEI core volume, the boot block.
  FIRMWARE_REGION_HOB_DATA r;
  r.AddressA = static_cast<UINT32>(kFlashBase + 0x980000);
  r.SizeA = sizeof kCrtmVersion;
  r.AddressB = static_cast<UINT32>(kFlashBase + 0x990000);
  r.SizeB = 0x10000;
  r.AddressC = static_cast<UINT32>(kFlashBase + 0xA00000);
  r.SizeC = 0x80000;
  return r;
}

namespace {

// One step of the xorshift generator (Marsaglia, "Xorshift RNGs", 2003: the triple 13, 17, 5).
constexpr uint32_t Step(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The step is linear over GF(2): a 32x32 bit matrix, held as the images of the 32 unit vectors.
using Matrix = std::array<uint32_t, 32>;

uint32_t Apply(const Matrix &m, uint32_t x) {
  uint32_t y = 0;
  for (unsigned bit = 0; bit < 32; bit++) {
    if (x >> bit & 1) y ^= m[bit];
  }
  return y;
}

Matrix Multiply(const Matrix &a, const Matrix &b) {  // a after b
  Matrix m;
  for (unsigned bit = 0; bit < 32; bit++) m[bit] = Apply(a, b[bit]);
  return m;
}

// The matrix of `steps` steps.
Matrix Steps(uint64_t steps) {
  Matrix power, result;
  for (unsigned bit = 0; bit < 32; bit++) {
    power[bit] = Step(uint32_t{1} << bit);
    result[bit] = uint32_t{1} << bit;
  }
  for (; steps != 0; steps >>= 1) {
    if (steps & 1) result = Multiply(power, result);
    power = Multiply(power, power);
  }
  return result;
}

// Fills `size` bytes (a multiple of 4) with the fixed sequence of 32-bit words from the seed below:
// stable digests from run to run, and no two regions alike. The words are made in independent
// lanes, each started at its share of the sequence by jumping ahead, so that the compiler runs
// the lanes side by side in vector registers; the bytes are those of the plain sequence.
void FillXorshift(uint8_t *out, size_t size) {
  constexpr unsigned kLanes = 16;
  constexpr size_t kBatch = 256;  // words of each lane made before they are stored
  const size_t words = size / 4;
  const size_t share = (words + kLanes - 1) / kLanes;
  const Matrix jump = Steps(share);
  uint32_t state[kLanes];
  state[0] = 0x2545F491;
  for (unsigned lane = 1; lane < kLanes; lane++) state[lane] = Apply(jump, state[lane - 1]);
  uint32_t batch[kLanes][kBatch];
  for (size_t done = 0; done < share; done += kBatch) {
    const size_t n = std::min(kBatch, share - done);
    for (size_t i = 0; i < n; i++) {
      for (unsigned lane = 0; lane < kLanes; lane++) {
        state[lane] = Step(state[lane]);
        batch[lane][i] = state[lane];
      }
    }
    for (unsigned lane = 0; lane < kLanes; lane++) {
      const size_t first = lane * share + done;
      if (first < words) std::memcpy(out + 4 * first, batch[lane], 4 * std::min(n, words - first));
    }
  }
}

}  // namespace

std::vector<uint8_t> *FindFirmwareFlash(Machine &machine) { return machine.FindMemory(kFlashBase); }

std::vector<uint8_t> &AddFirmwareFlash(Machine &machine, bool signature) {
  if (auto *existing = FindFirmwareFlash(machine)) return *existing;
  auto &flash = machine.AddMemory(kFlashBase, kFlashSize, 0xFF);
  FillXorshift(flash.data(), flash.size());
  if (signature) {
    const uint32_t word = hw::kFlashSignature;  // little-endian, as the firmware reads it
    std::memcpy(flash.data() + (hw::kFlashSignatureAddress - kFlashBase), &word, sizeof word);
  }
  const auto regions = DefaultFirmwareRegions();
  std::memcpy(flash.data() + (regions.AddressA - kFlashBase), kCrtmVersion, regions.SizeA);
  return flash;
}

void WriteFlash(Machine &machine, uint64_t address, const std::vector<uint8_t> &bytes) {
  auto &flash = AddFirmwareFlash(machine);
  if (address < kFlashBase || address - kFlashBase > flash.size() ||
      bytes.size() > flash.size() - (address - kFlashBase)) {
    throw std::out_of_range("flash write outside the flash part");
  }
  if (!bytes.empty()) std::memcpy(flash.data() + (address - kFlashBase), bytes.data(), bytes.size());
}

}  // namespace sim
