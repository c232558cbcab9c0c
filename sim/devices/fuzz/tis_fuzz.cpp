// Fuzz target of the TPM's TIS register block: any sequence of register reads and writes, at any
// locality, offset and width, reaches the localities, the status register and the FIFO (which reads
// paramSize from the bytes written). The chip stays powered off, so every command that runs is
// answered TPM_FAIL without libtpms. Each access is 8 bytes of input: the locality, the offset
// (2 bytes, little-endian), the width (bits 0-1: 1, 2 or 4 bytes) with bit 7 set for a write, and
// the value (4 bytes, little-endian). Seeds: tis_seeds/ (a command through the FIFO).
#include <cstddef>
#include <cstdint>

#include "hw/tis.h"
#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Machine machine;
  machine.trace.record_io = false;
  auto &tpm = machine.Add<sim::Tpm12>();
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint8_t *a = data + at;
    const unsigned locality = a[0] % hw::kTisLocalityCount;
    const unsigned offset = (a[1] | unsigned{a[2]} << 8) % hw::kTisLocalityStride;
    const unsigned width = 1u << ((a[3] & 3) % 3);
    const bool write = (a[3] & 0x80) != 0;
    const uint32_t value = a[4] | uint32_t{a[5]} << 8 | uint32_t{a[6]} << 16 | uint32_t{a[7]} << 24;
    const uint64_t address = hw::TisLocalityBase(locality) + offset;
    if (write) {
      machine.bus.MmioWrite(address, width, value);
    } else {
      machine.bus.MmioRead(address, width);
    }
    // The logs grow with every access; a long input must not make the target slow.
    if (machine.trace.Events().size() > 4096) machine.trace.Clear();
    if (tpm.commands.size() > 64) tpm.ClearLogs();
  }
  return 0;
}
