// The HECI transport: deadlines (with the 32-bit counter wrapping inside a wait), the handshake,
// fragmentation on the wire in both message forms, reassembly of replies, and every failure the ME
// can cause. After every operation the HPET is halted and its decode register restored (fixture).
#include <gtest/gtest.h>

#include <functional>

#include "me_fixture.h"

namespace {

using metest::MeTest;
using metest::MessageBuffer;
using metest::Pattern;
using metest::PlainMessage;
using metest::SignatureMessage;

constexpr uint64_t kUnit = ME_TIMEOUT_UNIT;

// ---- Deadline arithmetic ---------------------------------------------------------------------

struct DeadlineCase {
  uint32_t start, end, now;
  bool passed;
};

class DeadlineTest : public MeTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DeadlineTest, DecidesFromOneCounterRead) {
  const DeadlineCase &c = GetParam();
  UINT32 saved = 0;
  HpetStartTimer(&saved);
  hpet->step = 0;
  hpet->counter = c.now;
  uint64_t reads = hpet->counter_reads;
  EXPECT_EQ(HpetDeadlinePassed(c.start, c.end), c.passed ? TRUE : FALSE);
  EXPECT_EQ(hpet->counter_reads - reads, 1u);
  HpetStopTimer(&saved);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeadlineTest,
    ::testing::Values(DeadlineCase{100, 100, 100, true},   // empty deadline
                      DeadlineCase{100, 100, 5, true},
                      DeadlineCase{100, 200, 100, false},  // start below end
                      DeadlineCase{100, 200, 199, false},
                      DeadlineCase{100, 200, 200, true},
                      DeadlineCase{100, 200, 0xFFFFFFFF, true},
                      DeadlineCase{100, 200, 99, true},  // wrapped past zero
                      // The end wrapped: near 0xFFFFFFFF and just above 0 below the end, not passed.
                      DeadlineCase{0xFFFFFF00, 0x100, 0xFFFFFF00, false},
                      DeadlineCase{0xFFFFFF00, 0x100, 0xFFFFFFFF, false},
                      DeadlineCase{0xFFFFFF00, 0x100, 0x0, false},
                      DeadlineCase{0xFFFFFF00, 0x100, 0x5, false},
                      DeadlineCase{0xFFFFFF00, 0x100, 0x100, false},
                      DeadlineCase{0xFFFFFF00, 0x100, 0x101, true},
                      DeadlineCase{0xFFFFFF00, 0x100, 0xFFFFFEFF, true}));

TEST_F(MeTest, SetDeadlineWrapsModulo32Bits) {
  UINT32 saved = 0;
  HpetStartTimer(&saved);
  hpet->step = 0;
  hpet->counter = 0x1FFFFFFF0ull;  // the low half is what counts
  UINT32 start = 0, end = 0;
  EXPECT_EQ(HpetSetDeadline(&start, &end, 0x20), 0x10u);
  EXPECT_EQ(start, 0xFFFFFFF0u);
  EXPECT_EQ(end, 0x10u);
  HpetStopTimer(&saved);
}

TEST_F(MeTest, TimerDecodesAndRunsTheHpetThenRestoresTheDecodeWord) {
  chipset->hpet_decode = 0x00000083;  // enabled but selecting another address
  chipset->config.hpet_decode = 0x00000083;
  hpet->config = hw::HpetGeneralConfig::LegacyRouteMask;  // left over by someone else
  UINT32 saved = 0;
  EXPECT_EQ(HpetStartTimer(&saved), EFI_SUCCESS);
  EXPECT_EQ(saved, 0x83u);
  EXPECT_EQ(chipset->hpet_decode, 0x80u);
  EXPECT_TRUE(hpet->Running());
  EXPECT_EQ(HpetStopTimer(&saved), EFI_SUCCESS);
  EXPECT_EQ(hpet->config, 0u);  // ENABLE_CNF and LEG_RT_CNF both cleared
  EXPECT_EQ(chipset->hpet_decode, 0x83u);
  chipset->hpet_decode = chipset->config.hpet_decode = metest::kInitialDecode;
}

// A wait that the 32-bit counter wraps in the middle of lasts as long as any other.
struct WrapCase {
  const char *name;
  uint64_t start;  // counter before the operation
};

class WrapTest : public MeTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(WrapTest, HandshakeTimesOutAfterOneUnit) {
  heci->config.never_ready = true;
  Restart();
  hpet->counter = GetParam().start;
  uint64_t ticks = Ticks([&] { EXPECT_EQ(Ppi()->EnsureReady(Ppi()), EFI_TIMEOUT); });
  EXPECT_GE(ticks, kUnit);
  EXPECT_LE(ticks, kUnit + 3 * hpet->step);
}

TEST_P(WrapTest, ReplyWaitLastsFiveUnits) {
  heci->config.fallback.action = sim::MeRule::Action::kNoReply;
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(8));
  ASSERT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_SUCCESS);
  hpet->counter = GetParam().start;
  UINT32 length = 0;
  uint64_t ticks = Ticks([&] { EXPECT_EQ(Ppi()->Receive(Ppi(), m.data(), &length), EFI_TIMEOUT); });
  EXPECT_GE(ticks, 5 * kUnit);
  EXPECT_LE(ticks, 5 * kUnit + 5 * hpet->step);
}

TEST_P(WrapTest, ReadyArrivingAcrossTheWrapIsSeen) {
  heci->config.ready_after_polls = 8;  // about half of the one-unit wait
  Restart();
  hpet->counter = GetParam().start;
  EXPECT_EQ(Ppi()->EnsureReady(Ppi()), EFI_SUCCESS);
  EXPECT_TRUE(heci->host_ready());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WrapTest,
    ::testing::Values(WrapCase{"FromZero", 0}, WrapCase{"WrapEarly", 0xFFFFFFFFull - 2 * sim::HpetDevice::kDefaultStep},
                      WrapCase{"WrapMidway", 0xFFFFFFFFull - kUnit / 2}, WrapCase{"WrapAtEnd", 0xFFFFFFFFull - kUnit + 1},
                      WrapCase{"StartAtTop", 0xFFFFFFFFull}),
    [](const ::testing::TestParamInfo<WrapCase> &info) { return std::string(info.param.name); });


// ---- BAR lookup and handshake ------------------------------------------------------------------

struct CommandCase {
  uint16_t before;
  bool written;
  uint16_t after;
};

class GetBarCommandTest : public MeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(GetBarCommandTest, EnablesMemoryAndBusMasterOnlyWhenBothAreOff) {
  heci->config.command = GetParam().before;
  Restart();
  UINT32 bar = 0;
  EXPECT_EQ(HeciGetBar(&bar), EFI_SUCCESS);
  EXPECT_EQ(bar, sim::HeciConfig::kDefaultBar);  // low 4 bits cleared
  EXPECT_EQ(heci->command_writes, GetParam().written ? 1u : 0u);
  EXPECT_EQ(heci->command(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Table, GetBarCommandTest,
                         ::testing::Values(CommandCase{0x0000, true, 0x0006}, CommandCase{0x0400, true, 0x0406},
                                           CommandCase{0x0002, false, 0x0002}, CommandCase{0x0004, false, 0x0004},
                                           CommandCase{0x0006, false, 0x0006}));

TEST_F(MeTest, GetBarRefusesANullPointer) { EXPECT_EQ(HeciGetBar(nullptr), EFI_OUT_OF_RESOURCES); }

TEST_F(MeTest, HandshakeSetsHostReadyOnceKeepingOtherBits) {
  heci->config.host_csr_bits = 0x11;  // H_IE and H_RST
  Restart();
  ASSERT_EQ(Ppi()->Initialize(Ppi()), EFI_SUCCESS);
  ASSERT_EQ(heci->host_csr_writes.size(), 1u);
  uint32_t written = heci->host_csr_writes[0];
  EXPECT_EQ(written & 0xFF, 0x0Du);  // H_IE kept, H_IG and H_RDY set, H_RST cleared
  EXPECT_TRUE(heci->host_ready());
  EXPECT_EQ(heci->interrupts, 1u);
  // Later handshakes only check.
  EXPECT_EQ(Ppi()->EnsureReady(Ppi()), EFI_SUCCESS);
  EXPECT_EQ(heci->host_csr_writes.size(), 1u);
}

TEST_F(MeTest, SoftStrapStopsInitializeBeforeTimerAndHeciRegisters) {
  chipset->SetPchStrap(10, 0x80);
  EXPECT_EQ(Ppi()->Initialize(Ppi()), EFI_TIMEOUT);
  EXPECT_EQ(chipset->fdoc, 0x4028u);
  EXPECT_EQ(hpet->counter_reads, 0u);
  EXPECT_EQ(hpet->undecoded_accesses, 0u);
  EXPECT_EQ(heci->me_csr_reads, 0u);
  EXPECT_TRUE(heci->host_csr_writes.empty());
  // Only Initialize looks at the strap.
  EXPECT_EQ(Ppi()->EnsureReady(Ppi()), EFI_SUCCESS);
}

TEST_F(MeTest, OtherSoftStrapBitsDoNotStopInitialize) {
  chipset->SetPchStrap(10, 0xFFFFFF7F);
  chipset->SetPchStrap(11, 0x80);
  EXPECT_EQ(Ppi()->Initialize(Ppi()), EFI_SUCCESS);
}

// Every message-level operation fails the same way without a usable BAR.
struct BarCase {
  const char *name;
  uint32_t bar0;
};

class NoBarTest : public MeTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(NoBarTest, EveryOperationFailsWithOutOfResources) {
  heci->config.bar0_reads = GetParam().bar0;
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(4));
  UINT32 length = 0;
  EXPECT_EQ(Ppi()->Initialize(Ppi()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ppi()->EnsureReady(Ppi()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ppi()->Receive(Ppi(), m.data(), &length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(hpet->counter_reads, 0u);
  EXPECT_TRUE(heci->host_slots.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NoBarTest,
                         ::testing::Values(BarCase{"Zero", 0}, BarCase{"AllOnes", 0xFFFFFFFF},
                                           BarCase{"OnlyFlagBits", 0x0000000C}, BarCase{"MaskedAllOnes", 0xFFFFFFF4}),
                         [](const ::testing::TestParamInfo<BarCase> &info) { return std::string(info.param.name); });

// ---- Fragments on the wire ---------------------------------------------------------------------

struct WireFragment {
  uint32_t length;
  bool complete;
};

struct WireCase {
  const char *name;
  bool signature;
  unsigned depth;
  size_t body;
  std::vector<WireFragment> fragments;
};

class WireTest : public MeTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, SendsExactlyTheseSlots) {
  const WireCase &c = GetParam();
  heci->config.host_depth = c.depth;
  heci->config.fallback.action = sim::MeRule::Action::kNoReply;
  Restart();
  const std::vector<uint8_t> body = Pattern(c.body);
  // Plain form: the caller's reserved bits 25-30 travel on every fragment.
  const uint32_t plain_bits = 0x7E000000u | 0x3400u | 0x07u;
  MessageBuffer m = c.signature ? SignatureMessage(0xAB34, 0xCD07, body) : PlainMessage(plain_bits, body);
  m.bytes[m.size] = 0x5A;  // a byte after the body must not travel in the last slot
  const std::vector<uint8_t> before = m.bytes;

  ASSERT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_SUCCESS);

  std::vector<uint32_t> expected;
  size_t offset = 0;
  const uint32_t base = c.signature ? 0x3407u : plain_bits;
  for (const WireFragment &f : c.fragments) {
    expected.push_back(base | f.length << 16 | (f.complete ? 0x80000000u : 0));
    for (uint32_t i = 0; i < f.length; i += 4) {
      uint32_t word = 0;
      for (uint32_t b = 0; b < 4 && i + b < f.length; b++) word |= uint32_t{body[offset + i + b]} << (8 * b);
      expected.push_back(word);
    }
    offset += f.length;
  }
  EXPECT_EQ(offset, body.size());
  EXPECT_EQ(heci->host_slots, expected);
  EXPECT_EQ(heci->overflow_writes, 0u);
  EXPECT_EQ(heci->host_fragments.size(), c.fragments.size());
  ASSERT_EQ(heci->requests.size(), 1u);
  EXPECT_EQ(heci->requests[0].body, body);
  EXPECT_EQ(m.bytes, before);  // Send changes nothing in the caller's buffer
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireTest,
    ::testing::Values(
        WireCase{"Sig0", true, 128, 0, {{0, true}}}, WireCase{"Sig1", true, 128, 1, {{1, true}}},
        WireCase{"Sig4", true, 128, 4, {{4, true}}}, WireCase{"Sig507", true, 128, 507, {{507, true}}},
        WireCase{"Sig508FillsAll128Slots", true, 128, 508, {{508, true}}},
        WireCase{"Sig509", true, 128, 509, {{508, false}, {1, true}}},
        WireCase{"Sig1016", true, 128, 1016, {{508, false}, {508, true}}},
        WireCase{"Sig1017", true, 128, 1017, {{508, false}, {508, false}, {1, true}}},
        WireCase{"Plain0", false, 128, 0, {{0, true}}}, WireCase{"Plain1", false, 128, 1, {{1, true}}},
        WireCase{"Plain4", false, 128, 4, {{4, true}}}, WireCase{"Plain507", false, 128, 507, {{507, true}}},
        WireCase{"Plain508", false, 128, 508, {{508, true}}},
        WireCase{"Plain509", false, 128, 509, {{508, false}, {1, true}}},
        WireCase{"Plain511", false, 128, 511, {{508, false}, {3, true}}},
        WireCase{"SigDepth2Four", true, 2, 4, {{4, true}}},
        WireCase{"SigDepth2Nine", true, 2, 9, {{4, false}, {4, false}, {1, true}}},
        WireCase{"SigDepth3Eight", true, 3, 8, {{8, true}}},
        WireCase{"SigDepth3Nine", true, 3, 9, {{8, false}, {1, true}}},
        WireCase{"PlainDepth8TwentyEight", false, 8, 28, {{28, true}}},
        WireCase{"PlainDepth8TwentyNine", false, 8, 29, {{28, false}, {1, true}}},
        WireCase{"SigDepth8Sixty", true, 8, 60, {{28, false}, {28, false}, {4, true}}}),
    [](const ::testing::TestParamInfo<WireCase> &info) { return std::string(info.param.name); });

TEST_F(MeTest, WaitsForTheMeToDrainAndForRoom) {
  heci->config.host_depth = 4;
  heci->config.drain_after_polls = 3;
  heci->config.fallback.action = sim::MeRule::Action::kNoReply;
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(40));
  EXPECT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_SUCCESS);
  EXPECT_EQ(heci->overflow_writes, 0u);
  EXPECT_EQ(heci->host_fragments.size(), 4u);  // 12 + 12 + 12 + 4
  EXPECT_EQ(heci->requests.at(0).body, Pattern(40));
}

TEST_F(MeTest, HostBufferDepthOutsideTheHandledRangeIsRefusedBeforeSending) {
  heci->config.fallback.action = sim::MeRule::Action::kNoReply;
  for (unsigned depth : {0u, 1u, 129u, 255u}) {
    heci->config.host_depth = depth;
    Restart();
    auto m = SignatureMessage(0, 7, Pattern(4));
    EXPECT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_DEVICE_ERROR) << depth;
    EXPECT_TRUE(heci->host_slots.empty());
    EXPECT_TRUE(heci->host_csr_writes.empty());  // not even the handshake
    EXPECT_EQ(hpet->counter_reads, 0u);
  }
}

// ---- Replies -------------------------------------------------------------------------------------

struct ReplyCase {
  const char *name;
  bool signature;
  unsigned fragment_max;  // the ME's largest reply fragment
  size_t body;
  size_t fragments;
};

class ReplyTest : public MeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ReassemblesTheFragmentsInOrder) {
  const ReplyCase &c = GetParam();
  heci->config.reply_fragment_max = c.fragment_max;
  Restart();  // the ME echoes
  const std::vector<uint8_t> body = Pattern(c.body, 11);
  MessageBuffer m = c.signature ? SignatureMessage(0x21, 0x07, body) : PlainMessage(0x2107, body);
  UINT32 length = 0xDEAD;
  ASSERT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(heci->reply_fragments.size(), c.fragments);
  const size_t at = c.signature ? 16 : 4;
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + at, m.bytes.begin() + at + c.body), body);
  EXPECT_TRUE(m.GuardIntact());
  const uint32_t last = heci->reply_fragments.back().header;
  if (c.signature) {
    EXPECT_EQ(length, c.body);
    EXPECT_EQ(m.Word(0), HECI_MESSAGE_SIGNATURE);
    EXPECT_EQ(m.Word(4), 0x21u);
    EXPECT_EQ(m.Word(8), 0x07u);
    EXPECT_EQ(m.Word(12), c.body);
  } else {
    EXPECT_EQ(length, c.body + 4);
    EXPECT_EQ(m.Word(0), last);  // the last fragment's header, with that fragment's length
    EXPECT_EQ(m.Word(0) & 0x8000FFFFu, 0x80002107u);
  }
  EXPECT_EQ(heci->underflow_reads, 0u);
  EXPECT_EQ(heci->me_buffer_filled(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyTest,
    ::testing::Values(ReplyCase{"SigOneFragment", true, 0, 40, 1}, ReplyCase{"SigUnaligned", true, 12, 50, 5},
                      ReplyCase{"SigFull128Slots", true, 0, 508, 1}, ReplyCase{"SigThreeFull", true, 0, 1017, 3},
                      ReplyCase{"SigOneByteFragments", true, 1, 7, 7}, ReplyCase{"PlainUnaligned", false, 12, 50, 5},
                      ReplyCase{"PlainTwoFragments", false, 0, 511, 2}, ReplyCase{"PlainSmall", false, 0, 3, 1}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_F(MeTest, RulesChooseTheAnswer) {
  sim::MeRule version;
  version.me_address = 7;
  version.body_prefix = {0xFF, 0x02};
  version.action = sim::MeRule::Action::kReply;
  version.reply = {0xFF, 0x82, 0x00, 0x00, 0x08, 0x00};
  heci->config.rules = {version};
  heci->config.fallback.action = sim::MeRule::Action::kReply;
  heci->config.fallback.reply = {0xEE};
  Restart();
  auto m = SignatureMessage(0, 7, {0xFF, 0x02, 0x00, 0x00}, 64);
  UINT32 length = 0;
  ASSERT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(m.bytes[16 + 4], 0x08);
  auto other = SignatureMessage(0, 8, {0xFF, 0x02}, 64);
  ASSERT_EQ(Ppi()->SendAndReceive(Ppi(), other.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(other.bytes[16], 0xEE);
}

TEST_F(MeTest, ReplyLongerThanTheBoundIsRefusedWithoutWritingPastIt) {
  heci->config.fallback.action = sim::MeRule::Action::kReply;
  heci->config.fallback.reply = Pattern(ME_MAX_MESSAGE_LENGTH + 1);
  Restart();
  auto m = SignatureMessage(0x01, 0x07, Pattern(4), ME_MAX_MESSAGE_LENGTH);
  UINT32 length = 0xDEAD;
  EXPECT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(m.GuardIntact());
  EXPECT_EQ(length, 0xDEADu);
  EXPECT_EQ(m.Word(12), 4u);  // the prefix is not written on failure
  // Whole fragments up to the bound were copied.
  EXPECT_EQ(m.bytes[16 + 2031], Pattern(ME_MAX_MESSAGE_LENGTH + 1)[2031]);
}

TEST_F(MeTest, ReplyOfExactlyTheBoundIsReceived) {
  heci->config.fallback.action = sim::MeRule::Action::kReply;
  heci->config.fallback.reply = Pattern(ME_MAX_MESSAGE_LENGTH);
  Restart();
  auto m = SignatureMessage(0x01, 0x07, Pattern(4), ME_MAX_MESSAGE_LENGTH);
  UINT32 length = 0;
  EXPECT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(length, ME_MAX_MESSAGE_LENGTH);
  EXPECT_TRUE(m.GuardIntact());
}

// ---- What the ME can do wrong ----------------------------------------------------------------------

struct FailureCase {
  const char *name;
  std::function<void(sim::HeciConfig &)> setup;
  EFI_STATUS expected;
  uint64_t min_ticks, max_units;  // the wait that ended it, in HPET ticks and units
};

class FailureTest : public MeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, SendAndReceiveFailsAsTheMeMisbehaves) {
  const FailureCase &c = GetParam();
  c.setup(heci->config);
  Restart();
  // Running before: halted after all the same.
  hpet->config = hw::HpetGeneralConfig::EnableMask | hw::HpetGeneralConfig::LegacyRouteMask;
  auto m = SignatureMessage(0x01, 0x07, Pattern(600), 64);
  UINT32 length = 0xDEAD;
  uint64_t ticks = Ticks([&] { EXPECT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), c.expected); });
  EXPECT_GE(ticks, c.min_ticks);
  EXPECT_LE(ticks, c.max_units * kUnit + 40 * hpet->step);
  EXPECT_EQ(length, 0xDEADu);
  EXPECT_EQ(m.Word(12), 600u);  // prefix untouched
  EXPECT_TRUE(m.GuardIntact());
  EXPECT_EQ(heci->underflow_reads, 0u);
  EXPECT_EQ(heci->overflow_writes, 0u);
}

using Action = sim::MeRule::Action;

INSTANTIATE_TEST_SUITE_P(
    Table, FailureTest,
    ::testing::Values(
        FailureCase{"NeverReady", [](sim::HeciConfig &c) { c.never_ready = true; }, EFI_TIMEOUT, kUnit, 1},
        // Lost after taking the first of two fragments: the second waits a unit for it.
        FailureCase{"NotReadyBeforeSecondFragment", [](sim::HeciConfig &c) { c.ready_lost_after_host_fragments = 1; },
                    EFI_NOT_READY, kUnit, 1},
        FailureCase{"StopsDraining", [](sim::HeciConfig &c) { c.stop_draining_after_fragments = 0; },
                    EFI_PROTOCOL_ERROR, 2 * kUnit, 2},
        FailureCase{"NoReply", [](sim::HeciConfig &c) { c.fallback.action = Action::kNoReply; }, EFI_TIMEOUT,
                    5 * kUnit, 5},
        FailureCase{"ZeroLengthHeader",
                    [](sim::HeciConfig &c) {
                      c.fallback.action = Action::kRaw;
                      c.fallback.raw = sim::HeciDevice::ZeroLengthHeader(7, 1);
                    },
                    EFI_NO_RESPONSE, 0, 0},
        FailureCase{"HeaderLargerThanMeBuffer",
                    [](sim::HeciConfig &c) {
                      c.me_depth = 16;
                      c.fallback.action = Action::kRaw;
                      c.fallback.raw = sim::HeciDevice::OversizedHeader(16);
                    },
                    EFI_BAD_BUFFER_SIZE, 0, 0},
        FailureCase{"HeaderLargerThanFragmentArea",
                    [](sim::HeciConfig &c) {
                      c.me_depth = 200;
                      c.fallback.action = Action::kRaw;
                      c.fallback.raw = sim::HeciDevice::MissingBody(509, 128);
                    },
                    EFI_BUFFER_TOO_SMALL, 0, 0},
        FailureCase{"BodyNeverArrives",
                    [](sim::HeciConfig &c) {
                      c.fallback.action = Action::kRaw;
                      c.fallback.raw = sim::HeciDevice::MissingBody(64, 3);
                    },
                    EFI_BAD_BUFFER_SIZE, kUnit, 1},
        FailureCase{"ReadyLostAfterReplyFragment",
                    [](sim::HeciConfig &c) { c.ready_lost_after_reply_fragments = 1; }, EFI_NOT_READY, 0, 0}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(MeTest, UndrainedFragmentWritesPostCode76) {
  heci->config.stop_draining_after_fragments = 0;
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(8));
  EXPECT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(machine.post_codes, std::vector<uint8_t>{0x76});
}

TEST_F(MeTest, TooFewFreeHostSlotsIsNotReady) {
  heci->config.host_depth = 8;
  heci->config.stop_draining_after_fragments = 0;
  Restart();
  auto first = SignatureMessage(0, 7, Pattern(8));  // 3 slots, never drained
  EXPECT_EQ(Ppi()->Send(Ppi(), first.data()), EFI_PROTOCOL_ERROR);
  auto second = SignatureMessage(0, 7, Pattern(20));  // 6 slots: 5 free
  uint64_t ticks = Ticks([&] { EXPECT_EQ(Ppi()->Send(Ppi(), second.data()), EFI_NOT_READY); });
  EXPECT_GE(ticks, kUnit);
  EXPECT_EQ(heci->host_slots.size(), 3u);  // nothing of the second message was written
}

TEST_F(MeTest, HeaderLargerThanMeBufferIsNotReadFurther) {
  heci->config.me_depth = 16;
  heci->config.fallback.action = Action::kRaw;
  heci->config.fallback.raw = sim::HeciDevice::OversizedHeader(16);
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(4));
  UINT32 length = 0;
  EXPECT_EQ(Ppi()->SendAndReceive(Ppi(), m.data(), &length), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(heci->me_buffer_filled(), 2u);  // the two slots behind the header stay
}

TEST_F(MeTest, ZeroLengthHeaderStillSignalsTheMe) {
  heci->config.fallback.action = Action::kRaw;
  heci->config.fallback.raw = sim::HeciDevice::ZeroLengthHeader();
  Restart();
  auto m = SignatureMessage(0, 7, Pattern(4));
  ASSERT_EQ(Ppi()->Send(Ppi(), m.data()), EFI_SUCCESS);
  unsigned before = heci->interrupts;
  UINT32 length = 0;
  EXPECT_EQ(Ppi()->Receive(Ppi(), m.data(), &length), EFI_NO_RESPONSE);
  EXPECT_EQ(heci->interrupts, before + 1);
  EXPECT_NE(heci->host_csr_writes.back() & 0x04, 0u);
}

TEST_F(MeTest, FailedReceiveKeepsTheBodyCopiedSoFar) {
  heci->config.reply_fragment_max = 8;
  heci->config.ready_lost_after_reply_fragments = 2;
  Restart();
  auto m = SignatureMessage(0x01, 0x07, Pattern(20, 40));
  std::memset(m.data() + 16, 0, 20);
  // Echo of a 20-byte body: fragments of 8, 8, 4; ready is lost after the second.
  auto request = SignatureMessage(0x01, 0x07, Pattern(20, 40));
  ASSERT_EQ(Ppi()->Send(Ppi(), request.data()), EFI_SUCCESS);
  UINT32 length = 0xDEAD;
  EXPECT_EQ(Ppi()->Receive(Ppi(), m.data(), &length), EFI_NOT_READY);
  auto expected = Pattern(20, 40);
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 16, m.bytes.begin() + 24),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 8));
  EXPECT_EQ(m.bytes[24], 0);  // the second fragment was read but not kept
  EXPECT_EQ(length, 0xDEADu);
}

TEST_F(MeTest, ReadPacketChecksTheRoomItIsGiven) {
  Restart();
  ASSERT_EQ(Ppi()->EnsureReady(Ppi()), EFI_SUCCESS);
  heci->PushToMe({0x80000000u | 9u << 16, 1, 2, 3});
  UINT32 saved = 0;
  HpetStartTimer(&saved);
  UINT32 packet[4] = {};
  UINT32 size = 12;  // header + 8 bytes: too small for 9
  EXPECT_EQ(HeciReadPacket(&mMePlatformOps, sim::HeciConfig::kDefaultBar, packet, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0u);
  HpetStopTimer(&saved);
}

}  // namespace
