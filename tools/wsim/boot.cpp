// The boot loop and the report of the simulated workstation.
#include "wsim/boot.h"

#include <cstdio>

#include "wsim/machine_config.h"

namespace wsim {

// Stage factories, one per file.
Stage PeiDispatchStage();
Stage TpmPolicyStage();
Stage MeInterfaceStage();
Stage TpmPlatformStage();
Stage TrustedBootStage();
Stage TcgPlatformStage();
Stage DxeFoundationStage();
Stage KeyboardLayoutsStage();
Stage DxeConsoleStage();

const std::vector<Stage> &Stages() {
  static const std::vector<Stage> stages = {
      PeiDispatchStage(),
      TpmPolicyStage(),
      MeInterfaceStage(),
      TpmPlatformStage(),
      TrustedBootStage(),
      TcgPlatformStage(),  // the platform's calls of TCG_PLATFORM_PPI, after RunTrustedBoot
      DxeFoundationStage(),
      // Stages that call into DXE drivers go here, before the console is shown.
      KeyboardLayoutsStage(),
      DxeConsoleStage(),  // stays last
  };
  return stages;
}

std::string StatusName(uint64_t status) {
  static const char *const errors[] = {"EFI_SUCCESS",          "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER",
                                       "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",   "EFI_BUFFER_TOO_SMALL",
                                       "EFI_NOT_READY",        "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED",
                                       "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
                                       "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",
                                       "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",       "EFI_NO_MAPPING",
                                       "EFI_TIMEOUT",          "EFI_NOT_STARTED",       "EFI_ALREADY_STARTED",
                                       "EFI_ABORTED",          "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
                                       "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION"};
  const uint64_t top = status & (1ull << (sizeof(UINTN) * 8 - 1));
  const uint64_t code = status & ~(top | (top >> 2));
  if (status == 0) return errors[0];
  if (top && code < sizeof errors / sizeof errors[0] && (status & (top >> 2)) == 0) return errors[code];
  char buf[32];
  std::snprintf(buf, sizeof buf, "status 0x%llX", static_cast<unsigned long long>(status));
  return buf;
}

std::string HexBytes(const uint8_t *data, size_t size) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  return out;
}

json Simulate(const json &config, int boots) {
  sim::Machine machine;
  ApplyMachineConfig(config, machine);
  json report = {{"machine", config.value("name", "unnamed")}, {"boots", json::array()}};
  for (int n = 1; n <= boots; n++) {
    BootContext ctx{machine, config, n, nullptr, {}, nullptr, nullptr};
    json boot = {{"boot", n}, {"stages", json::array()}};
    machine.trace.Clear();
    try {
      for (const Stage &stage : Stages()) {
        json out = json::object();
        try {
          stage.run(ctx, out);
        } catch (const sim::MachineReset &) {
          // A stage that resets the machine keeps what it reported up to the reset.
          if (!out.empty()) boot["stages"].push_back({{"stage", stage.name}, {"report", out}});
          throw;
        }
        if (!out.empty()) boot["stages"].push_back({{"stage", stage.name}, {"report", out}});
      }
      boot["ended"] = "completed";
    } catch (const sim::MachineReset &reset) {
      boot["ended"] = "reset";
      boot["reset_value"] = reset.value;
    }
    boot["cmos_6f"] = machine.cmos[0x6F];
    boot["post_codes"] = machine.post_codes;
    machine.post_codes.clear();
    // Tear the boot down before the machine resets: images and foundation go first.
    ctx.smm.reset();
    ctx.dxe.reset();
    ctx.pei.reset();
    ctx.images.clear();
    if (boot["ended"] == "reset") machine.Reset();
    report["boots"].push_back(boot);
  }
  return report;
}

void PrintReport(const json &report, std::ostream &out) {
  out << "Simulated workstation: " << report.value("machine", "") << "\n";
  for (const auto &boot : report["boots"]) {
    out << "\n=== Boot " << boot["boot"].get<int>() << " ===\n";
    for (const auto &s : boot["stages"]) {
      for (const Stage &stage : Stages()) {
        if (stage.name == s["stage"]) {
          out << "\n-- " << stage.name << " --\n";
          stage.print(s["report"], out);
        }
      }
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X", boot["cmos_6f"].get<int>());
    out << "\nCMOS 0x6F (physical-presence stage) at end of boot: " << buf << "\n";
    if (boot["ended"] == "reset") {
      std::snprintf(buf, sizeof buf, "0x%02X", boot["reset_value"].get<int>());
      out << "Boot ended in a reset (port 0xCF9 <- " << buf << ")\n";
    } else {
      out << "Boot completed\n";
    }
  }
}

}  // namespace wsim
