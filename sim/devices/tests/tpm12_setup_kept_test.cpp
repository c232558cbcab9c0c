// A TPM set up before the first boot (Tpm12::SetupWithPresenceThenReset) is set up the same way
// whether libtpms runs the set-up or the process's kept outcome of an earlier, identical one is
// taken: the same permanent state, the same trace (events, spans, the clock) on each machine; and
// a set-up that differs in anything the outcome depends on is never given another's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"

namespace {

using Commands = std::vector<std::vector<uint8_t>>;

// Everything a machine's trace showed, in order, with the clock.
struct Seen : sim::TraceSink {
  std::vector<std::string> lines;
  void Event(const sim::TraceEvent &e) override {
    lines.push_back("event " + e.kind + " " + e.detail + " @" + std::to_string(e.time));
  }
  void SpanBegin(const sim::TraceSpan &s) override {
    lines.push_back("begin " + s.category + " " + s.name + " " + s.detail + " @" + std::to_string(s.begin) +
                    " depth " + std::to_string(s.depth));
  }
  void SpanEnd(const sim::TraceSpan &s) override {
    lines.push_back("end " + s.name + " " + s.outcome + " @" + std::to_string(s.end));
  }
};

struct Outcome {
  std::vector<std::string> trace;
  std::map<std::string, std::vector<uint8_t>> nvram;
  sim::TpmPermanentFlags flags;
  uint64_t clock = 0;
};

// A fresh machine whose TPM (of the given part) is set up with the commands, then started as the
// first boot starts it.
Outcome SetUpMachine(const Commands &commands, uint16_t vendor = sim::Tpm12::kDefaultVendorId, bool attached = true) {
  Outcome out;
  sim::Machine machine;
  Seen seen;
  machine.trace.AddSink(&seen);
  machine.trace.Add("before", "something the machine did first");
  sim::Tpm12 detached(vendor);
  sim::Tpm12 &tpm = attached ? machine.Add<sim::Tpm12>(vendor) : detached;
  EXPECT_EQ(tpm.SetupWithPresenceThenReset(commands), TPM_SUCCESS);
  EXPECT_FALSE(tpm.powered());
  EXPECT_TRUE(tpm.commands.empty());
  out.nvram = tpm.nvram;
  out.clock = machine.trace.Now();
  EXPECT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  out.flags = tpm.ReadPermanentFlags();
  tpm.PowerOff();
  machine.trace.RemoveSink(&seen);
  out.trace = seen.lines;
  return out;
}

const Commands kDeactivate = {sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {1})};
const Commands kDisable = {sim::Tpm12::Command(TPM_ORD_PhysicalDisable)};

TEST(Tpm12SetupKept, AKeptSetUpLeavesWhatRunningItLeaves) {
  // A chip on no machine has no trace to replay: its set-up always runs libtpms.
  const Outcome ran = SetUpMachine(kDeactivate, sim::Tpm12::kDefaultVendorId, false);
  const Outcome first = SetUpMachine(kDeactivate);
  const Outcome again = SetUpMachine(kDeactivate);
  EXPECT_EQ(again.nvram, ran.nvram);
  EXPECT_EQ(first.nvram, ran.nvram);
  EXPECT_TRUE(again.flags.deactivated);
  EXPECT_FALSE(again.flags.disable);
  EXPECT_EQ(again.trace, first.trace);
  EXPECT_EQ(again.clock, first.clock);
  ASSERT_GE(first.trace.size(), 5u) << "power on, Startup's span and record, power off";
}

TEST(Tpm12SetupKept, ASetUpThatDiffersIsRunAgain) {
  const Outcome deactivated = SetUpMachine(kDeactivate);
  const Outcome disabled = SetUpMachine(kDisable);
  EXPECT_TRUE(disabled.flags.disable);
  EXPECT_FALSE(disabled.flags.deactivated) << "another set-up's outcome was taken";
  EXPECT_TRUE(deactivated.flags.deactivated);
}

TEST(Tpm12SetupKept, AChipWithOtherPermanentStateIsSetUpFromIt) {
  const Outcome first = SetUpMachine(kDeactivate);
  // The same command on a chip whose permanent state was changed before: not the kept outcome.
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  ASSERT_EQ(tpm.SetupWithPresenceThenReset({sim::Tpm12::Command(TPM_ORD_SetOwnerInstall, {0})}), TPM_SUCCESS);
  const auto changed = tpm.nvram;
  ASSERT_EQ(tpm.SetupWithPresenceThenReset(kDeactivate), TPM_SUCCESS);
  EXPECT_NE(tpm.nvram, first.nvram) << "the kept outcome of a set-up from the factory state was taken";
  EXPECT_NE(tpm.nvram, changed);
  ASSERT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  EXPECT_TRUE(tpm.ReadPermanentFlags().deactivated);
}

TEST(Tpm12SetupKept, AnotherPoweredChipIsPoweredOffFirst) {
  SetUpMachine(kDeactivate);  // kept
  sim::Machine other;
  auto &running = other.Add<sim::Tpm12>();
  ASSERT_EQ(running.PowerOn(), TPM_SUCCESS);
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  ASSERT_EQ(tpm.SetupWithPresenceThenReset(kDeactivate), TPM_SUCCESS);
  EXPECT_FALSE(running.powered());
  EXPECT_EQ(other.trace.OfKind("tpm").back().detail, "power off");
}

}  // namespace
