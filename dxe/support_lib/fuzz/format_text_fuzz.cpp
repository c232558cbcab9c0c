// Fuzzes DxeSupportLib's FormatText with fuzzed format strings and buffer sizes, and TextToInt with
// fuzzed CHAR8 and CHAR16 text and bases. Every argument is the address of one fuzzed string in a
// page mapped low (so that a "*" width read from it stays small), which makes each conversion safe:
// numbers read the address, %s/%a/%S/%g read the string. FormatText must store at most
// BufferSize - 1 characters and a NUL after them; TextToInt must stop inside its text.
#include <sys/mman.h>

#include <cstring>

#include "dxe_support_lib.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kArgumentPage = 0x10000;
constexpr size_t kArguments = 24;
constexpr size_t kTextChars = 1024;

CHAR16 *ArgumentText() {
  static CHAR16 *text = [] {
    void *page = mmap(reinterpret_cast<void *>(kArgumentPage), 0x1000 + kTextChars * 2, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page == MAP_FAILED) fuzz::Fail("the low argument page cannot be mapped");
    return static_cast<CHAR16 *>(page);
  }();
  return text;
}

std::vector<CHAR16> Text16(FuzzedDataProvider &in, size_t max_chars) {
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(2 * in.ConsumeIntegralInRange<size_t>(0, max_chars));
  std::vector<CHAR16> text(bytes.size() / 2 + 1, 0);
  if (bytes.size() >= 2) std::memcpy(text.data(), bytes.data(), bytes.size() & ~size_t{1});
  return text;
}

void FuzzFormat(FuzzedDataProvider &in) {
  CHAR16 *argument = ArgumentText();
  std::vector<CHAR16> string = Text16(in, kTextChars - 1);
  std::memcpy(argument, string.data(), string.size() * 2);
  std::vector<CHAR16> format = Text16(in, 200);
  // No more conversions and "*" widths than there are arguments.
  size_t consumers = 0;
  for (CHAR16 &c : format) {
    if ((c == u'%' || c == u'*') && ++consumers > kArguments / 2) c = u'_';
  }
  const UINTN size = in.ConsumeIntegralInRange<UINTN>(1, 300);
  std::vector<CHAR16> out(size);
  void *a = argument;
  const UINTN count = FormatText(out.data(), size, format.data(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                 a, a, a, a, a, a);
  if (count >= size) fuzz::Fail("FormatText counted more characters than the buffer holds");
  if (out[count] != 0) fuzz::Fail("FormatText left no NUL after its characters");
}

void FuzzTextToInt(FuzzedDataProvider &in) {
  INT32 base = in.ConsumeIntegralInRange<INT32>(1, 36);
  if (base == 1) base = 0;  // 0 chooses by prefix
  if (in.ConsumeBool()) {
    std::string text = in.ConsumeRandomLengthString(64);
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    VOID *end = nullptr;
    TextToInt(bytes.data(), &end, base, 1);
    if (end < bytes.data() || end > bytes.data() + bytes.size() - 1) fuzz::Fail("TextToInt ended outside its text");
  } else {
    std::vector<CHAR16> text = Text16(in, 64);
    VOID *end = nullptr;
    TextToInt(text.data(), &end, base, 2);
    if (end < text.data() || end > text.data() + text.size() - 1) fuzz::Fail("TextToInt ended outside its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    FuzzFormat(in);
  } else {
    FuzzTextToInt(in);
  }
  return 0;
}
