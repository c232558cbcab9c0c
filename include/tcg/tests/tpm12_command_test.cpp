// tcg/tpm12_command.h: commands framed byte for byte, overflow refused without writing past the
// buffer, and responses checked for truncation, inconsistent paramSize and out-of-range fields.
#include "tcg/tpm12_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer with guard bytes after Capacity, to show that nothing is written past it.
struct Guarded {
  // The vector holds capacity plus 8 bytes, all 0xEE; the 8 past capacity are the guard that
  // GuardIntact checks, while the bytes inside capacity start as 0xEE too, so a test can also see
  // which of them were written.
  explicit Guarded(size_t capacity) : capacity(capacity), bytes(capacity + 8, 0xEE) {}
  Bytes Used(size_t n) const { return Bytes(bytes.begin(), bytes.begin() + n); }
  bool GuardIntact() const {
    for (size_t i = capacity; i < bytes.size(); i++) {
      if (bytes[i] != 0xEE) return false;
    }
    return true;
  }
  size_t capacity;
  Bytes bytes;
};

// 22 is the 10-byte header plus three 4-byte parameters: paramSize reads 0,0,0,22, the ordinal
// 0x65 follows it, and TPM_CAP_FLAG_PERMANENT ends the command as 0,0,1,0x08.
TEST(Tpm12CommandBuilder, FramesHeaderAndBigEndianParameters) {
  Guarded buffer(22);
  tcg::CommandBuilder builder(buffer.bytes.data(), 22, TPM_ORD_GetCapability);
  builder.Add32(TPM_CAP_FLAG).Add32(sizeof(UINT32)).Add32(TPM_CAP_FLAG_PERMANENT);
  ASSERT_EQ(builder.Finish(), 22u);
  EXPECT_EQ(buffer.Used(22), (Bytes{0x00, 0xC1, 0, 0, 0, 22, 0, 0, 0, 0x65, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 0x08}));
  EXPECT_TRUE(buffer.GuardIntact());

  // Every width, and a byte string copied as it is.
  Guarded mixed(20);
  const uint8_t raw[3] = {0xAA, 0xBB, 0xCC};
  // The fourth argument replaces the default tag, so the first two bytes are 0x12,0x34; 20 is 10
  // for the header plus 1+2+4+3 for the parameters.
  tcg::CommandBuilder all(mixed.bytes.data(), 20, TSC_ORD_PhysicalPresence, 0x1234);
  all.Add8(0x01).Add16(0x0203).Add32(0x04050607).AddBytes(raw, sizeof raw);
  ASSERT_EQ(all.Finish(), 20u);
  EXPECT_EQ(mixed.Used(20), (Bytes{0x12, 0x34, 0,    0,    0,    20,   0x40, 0,    0,    0x0A,
                                   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAA, 0xBB, 0xCC}));
}

// With no parameters Finish returns the header size, so paramSize is 0x0A and the ordinal
// 0x20000021 closes the 10 bytes.
TEST(Tpm12CommandBuilder, ABareCommandIsItsHeader) {
  Guarded buffer(10);
  tcg::CommandBuilder builder(buffer.bytes.data(), 10, TPM_ORD_VendorStateQuery);
  ASSERT_EQ(builder.Finish(), 10u);
  EXPECT_EQ(buffer.Used(10), (Bytes{0x00, 0xC1, 0, 0, 0, 0x0A, 0x20, 0x00, 0x00, 0x21}));
}

// Sixteen bytes, one more than the 15 that a 25-byte buffer leaves after the header (the
// BytesOneTooMany case).
const uint8_t kRaw[16] = {};
// kRaw and a huge count where the compiler cannot see them: the count must reach the builder's own
// bounds check, not the compiler's object-size warnings.
__attribute__((noipa)) const void *OpaqueRaw() { return kRaw; }
// Reserve tests Count > Capacity - Size, so 0xFFFFFFFF against the 22 free bytes of a 32-byte
// buffer fails without any sum that could wrap.
__attribute__((noipa)) UINT32 OpaqueHugeCount() { return 0xFFFFFFFFu; }

// Each case overflows (or is refused) at a different point; none may write past the buffer, and
// none may leave a sendable command behind.
TEST(Tpm12CommandBuilder, RefusesWhatDoesNotFit) {
  struct Case {
    const char *name;
    size_t capacity;
    void (*add)(tcg::CommandBuilder &);
  };
  // HeaderAlone fails in the constructor (9 < 10); WordStraddlingTheEnd leaves 2 bytes for 4;
  // LaterAddsAfterOverflow fails on Add32 with 3 bytes left, and its two Add8 calls, which would
  // fit, are ignored because the failure sticks; NullBytes fails before Reserve is reached.
  const Case cases[] = {
      {"HeaderAlone", 9, [](tcg::CommandBuilder &) {}},
      {"ByteAfterFullBuffer", 10, [](tcg::CommandBuilder &b) { b.Add8(1); }},
      {"WordStraddlingTheEnd", 12, [](tcg::CommandBuilder &b) { b.Add32(0x01020304); }},
      {"BytesOneTooMany", 25, [](tcg::CommandBuilder &b) { b.AddBytes(kRaw, 16); }},
      {"LaterAddsAfterOverflow", 13, [](tcg::CommandBuilder &b) { b.Add32(1).Add8(2).Add8(3); }},
      {"NullBytes", 32, [](tcg::CommandBuilder &b) { b.AddBytes(nullptr, 1); }},
      {"HugeCount", 32, [](tcg::CommandBuilder &b) { b.AddBytes(OpaqueRaw(), OpaqueHugeCount()); }},
  };
  for (const Case &c : cases) {
    Guarded buffer(c.capacity);
    tcg::CommandBuilder builder(buffer.bytes.data(), static_cast<UINT32>(c.capacity), TPM_ORD_ForceClear);
    c.add(builder);
    EXPECT_EQ(builder.Finish(), 0u) << c.name;
    EXPECT_EQ(builder.Length(), 0u) << c.name;
    EXPECT_TRUE(buffer.GuardIntact()) << c.name;
    // Finish writes the zero paramSize only into a buffer that can hold a header; a 9-byte buffer
    // is left untouched, which the guard check alone covers.
    if (c.capacity >= TPM_HEADER_SIZE) {
      EXPECT_EQ(tcg::ReadBe32(buffer.bytes.data() + TPM_HEADER_PARAM_SIZE_OFFSET), 0u) << c.name;
    }
  }
  // A NULL buffer makes Capacity 0, so the constructor's Reserve fails and Finish writes nothing.
  tcg::CommandBuilder none(nullptr, 64, TPM_ORD_ForceClear);
  EXPECT_EQ(none.Finish(), 0u);
}

// paramSize is taken as given, not computed from data, so a case can contradict the bytes it
// actually carries.
Bytes Response(uint16_t tag, uint32_t param_size, uint32_t code, Bytes data = {}) {
  Bytes r = {uint8_t(tag >> 8),        uint8_t(tag),        uint8_t(param_size >> 24), uint8_t(param_size >> 16),
             uint8_t(param_size >> 8), uint8_t(param_size), uint8_t(code >> 24),       uint8_t(code >> 16),
             uint8_t(code >> 8),       uint8_t(code)};
  for (uint8_t byte : data) r.push_back(byte);
  return r;
}

TEST(Tpm12ResponseView, ChecksTheHeaderAgainstTheBytesReceived) {
  struct Case {
    const char *name;
    Bytes bytes;
    EFI_STATUS status;
  };
  // Check tests the tag before paramSize, and paramSize against the header size before against
  // Size; so TrailingBytes (11 bytes, paramSize 10) is a protocol error, while TruncatedData (12
  // bytes, paramSize 14) and ParamSizeHuge are too small.
  const Case cases[] = {
      {"BareSuccess", Response(TPM_TAG_RSP_COMMAND, 10, TPM_SUCCESS), EFI_SUCCESS},
      {"WithData", Response(TPM_TAG_RSP_COMMAND, 14, TPM_SUCCESS, {1, 2, 3, 4}), EFI_SUCCESS},
      {"Auth1Tag", Response(TPM_TAG_RSP_AUTH1_COMMAND, 10, TPM_SUCCESS), EFI_SUCCESS},
      {"Auth2Tag", Response(TPM_TAG_RSP_AUTH2_COMMAND, 10, TPM_SUCCESS), EFI_SUCCESS},
      {"Empty", {}, EFI_BUFFER_TOO_SMALL},
      {"TruncatedHeader", Bytes{0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0}, EFI_BUFFER_TOO_SMALL},
      {"TruncatedData", Response(TPM_TAG_RSP_COMMAND, 14, TPM_SUCCESS, {1, 2}), EFI_BUFFER_TOO_SMALL},
      {"ParamSizeHuge", Response(TPM_TAG_RSP_COMMAND, 0xFFFFFFFFu, TPM_SUCCESS), EFI_BUFFER_TOO_SMALL},
      {"TrailingBytes", Response(TPM_TAG_RSP_COMMAND, 10, TPM_SUCCESS, {0}), EFI_PROTOCOL_ERROR},
      {"ParamSizeBelowHeader", Response(TPM_TAG_RSP_COMMAND, 9, TPM_SUCCESS), EFI_PROTOCOL_ERROR},
      {"ParamSizeZero", Response(TPM_TAG_RSP_COMMAND, 0, TPM_SUCCESS), EFI_PROTOCOL_ERROR},
      {"CommandTag", Response(TPM_TAG_RQU_COMMAND, 10, TPM_SUCCESS), EFI_PROTOCOL_ERROR},
      {"ZeroTag", Response(0, 10, TPM_SUCCESS), EFI_PROTOCOL_ERROR},
  };
  for (const Case &c : cases) {
    tcg::ResponseView view(c.bytes.data(), static_cast<UINT32>(c.bytes.size()));
    EXPECT_EQ(view.Check(), c.status) << c.name;
  }
  // A NULL buffer gives the view Size 0, which is below a header.
  EXPECT_EQ(tcg::ResponseView(nullptr, 10).Check(), EFI_BUFFER_TOO_SMALL);
}

// CheckReply views a whole preset buffer of 32 bytes into which the answer was placed, and the
// count the transport reported: its own or, from a transport that reports none, the buffer's.
TEST(Tpm12ResponseView, ChecksAPresetReplyAgainstTheReportedCount) {
  struct Case {
    const char *name;
    Bytes answer;
    UINT32 reported;
    EFI_STATUS status;
  };
  // NotReported passes although its code is TPM_BAD_PRESENCE, since CheckReply only asks that a
  // code arrived; BytesPastParamSize passes with 12 reported against paramSize 10, where Check
  // would refuse it; SixBytesNotReported fails because bytes 6 to 9 still read kNoResponse;
  // NothingPlacedNotReported has tag 0.
  const Case cases[] = {
      {"Reported", Response(TPM_TAG_RSP_COMMAND, 10, TPM_SUCCESS), 10, EFI_SUCCESS},
      {"NotReported", Response(TPM_TAG_RSP_COMMAND, 10, TPM_BAD_PRESENCE), 32, EFI_SUCCESS},
      {"BytesPastParamSize", Response(TPM_TAG_RSP_COMMAND, 10, TPM_SUCCESS, {1, 2}), 12, EFI_SUCCESS},
      {"Auth2Tag", Response(TPM_TAG_RSP_AUTH2_COMMAND, 14, TPM_SUCCESS, {1, 2, 3, 4}), 32, EFI_SUCCESS},
      {"ReportedBelowHeader", Response(TPM_TAG_RSP_COMMAND, 10, TPM_SUCCESS), 9, EFI_BUFFER_TOO_SMALL},
      {"ParamSizePastReported", Response(TPM_TAG_RSP_COMMAND, 14, TPM_SUCCESS, {1, 2, 3, 4}), 10, EFI_BUFFER_TOO_SMALL},
      {"ParamSizePastTheBuffer", Response(TPM_TAG_RSP_COMMAND, 33, TPM_SUCCESS), 32, EFI_BUFFER_TOO_SMALL},
      {"NothingPlacedNotReported", {}, 32, EFI_PROTOCOL_ERROR},
      {"SixBytesNotReported", Bytes{0x00, 0xC4, 0, 0, 0, 10}, 32, EFI_BUFFER_TOO_SMALL},
      {"CommandTag", Response(TPM_TAG_RQU_COMMAND, 10, TPM_SUCCESS), 10, EFI_PROTOCOL_ERROR},
      {"ParamSizeBelowHeader", Response(TPM_TAG_RSP_COMMAND, 9, TPM_SUCCESS), 10, EFI_PROTOCOL_ERROR},
  };
  // Each case gets a fresh 32-byte preset buffer, and the answer covers only its front, so any
  // header bytes the answer lacks keep the preset zeros and the 0xFFFFFFFF return code.
  for (const Case &c : cases) {
    Bytes buffer(32);
    ASSERT_TRUE(tcg::PresetUnansweredResponse(buffer.data(), 32));
    std::copy(c.answer.begin(), c.answer.end(), buffer.begin());
    EXPECT_EQ(tcg::ResponseView(buffer.data(), 32).CheckReply(c.reported), c.status) << c.name;
  }
  // A 9-byte view fails on its own size, before Reported is looked at.
  Bytes small(9);
  EXPECT_EQ(tcg::ResponseView(small.data(), 9).CheckReply(9), EFI_BUFFER_TOO_SMALL);
}

TEST(Tpm12ResponseView, ReadsFieldsOnlyInsideTheView) {
  // Ten header bytes plus six data bytes make 16, matching paramSize, so byte 15 (0x66) is the
  // last one in the view.
  const Bytes bytes = Response(TPM_TAG_RSP_COMMAND, 16, TPM_BAD_PRESENCE, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  tcg::ResponseView view(bytes.data(), static_cast<UINT32>(bytes.size()));
  EXPECT_EQ(view.Tag(), TPM_TAG_RSP_COMMAND);
  EXPECT_EQ(view.ParamSize(), 16u);
  EXPECT_EQ(view.ReturnCode(), static_cast<UINT32>(TPM_BAD_PRESENCE));

  UINT8 b = 0;
  UINT16 h = 0;
  UINT32 w = 0;
  EXPECT_TRUE(view.Read8(15, &b));
  EXPECT_EQ(b, 0x66);
  EXPECT_TRUE(view.Read16(10, &h));
  EXPECT_EQ(h, 0x1122);
  EXPECT_TRUE(view.Read32(12, &w));
  EXPECT_EQ(w, 0x33445566u);

  // A field that reaches past the last byte is refused whole; the output is not touched.
  b = 0xEE, h = 0xEEEE, w = 0xEEEEEEEE;
  // Holds(16,1): offset equals Size and 1 > 0 bytes remain; Read16 at 15 needs 2 of 1; Read32 at
  // 13 needs 4 of 3; 0xFFFFFFFE exceeds Size in the first clause.
  EXPECT_FALSE(view.Read8(16, &b));
  EXPECT_FALSE(view.Read16(15, &h));
  EXPECT_FALSE(view.Read32(13, &w));
  EXPECT_FALSE(view.Read32(0xFFFFFFFEu, &w));  // an offset whose end would wrap
  EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(h, 0xEEEE);
  EXPECT_EQ(w, 0xEEEEEEEEu);

  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The return code bytes are 0,0,0,0x2D, that is TPM_BAD_PRESENCE.
  EXPECT_TRUE(view.ReadBytes(TPM_RESPONSE_RETURN_CODE_OFFSET, out, 4));
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0x2D}));
  EXPECT_FALSE(view.ReadBytes(14, out, 3));
  // 14+3 passes 16; at offset 4 only 12 bytes remain, and 4 + 0xFFFFFFFD would have wrapped to 1
  // had it been summed.
  EXPECT_FALSE(view.ReadBytes(4, out, 0xFFFFFFFDu));
  EXPECT_TRUE(view.ReadBytes(16, out, 0));  // an empty field at the very end is inside
}

TEST(Tpm12ResponseView, AShortViewHasNoReturnCode) {
  // Eight bytes hold a tag and paramSize, but below 10 bytes every header accessor returns its
  // default.
  const Bytes partial = {0x00, 0xC4, 0, 0, 0, 10, 0, 0};
  tcg::ResponseView view(partial.data(), static_cast<UINT32>(partial.size()));
  EXPECT_EQ(view.ReturnCode(), tcg::kNoResponse);
  EXPECT_EQ(view.Tag(), 0u);
  EXPECT_EQ(view.ParamSize(), 0u);
}

TEST(Tpm12ResponseView, APresetBufferReadsAsUnanswered) {
  Guarded buffer(12);
  ASSERT_TRUE(tcg::PresetUnansweredResponse(buffer.bytes.data(), 12));
  // Only bytes 6 to 9, the return code, are 0xFF; Check then fails on the zero tag.
  EXPECT_EQ(buffer.Used(12), (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  EXPECT_TRUE(buffer.GuardIntact());
  tcg::ResponseView view(buffer.bytes.data(), 12);
  EXPECT_EQ(view.ReturnCode(), tcg::kNoResponse);
  EXPECT_NE(view.Check(), EFI_SUCCESS);

  Guarded small(9);
  // 9 bytes are less than a header, so the buffer is left all 0xEE.
  EXPECT_FALSE(tcg::PresetUnansweredResponse(small.bytes.data(), 9));
  EXPECT_EQ(small.Used(9), Bytes(9, 0xEE));
}

}  // namespace
