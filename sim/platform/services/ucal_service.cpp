// The UCAL_SERVICE_PROTOCOL stand-in: every operation is one template instance that records its
// position and arguments in the current service and returns the status chosen for the position.
#include "sim/platform/services/ucal_service.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace sim {

namespace {

// The service that the operation instances forward to. The constructor makes each new service
// current and the destructor restores the one it replaced, so services nest like a stack and the
// newest one receives every call.
UcalService *g_ucal_current = nullptr;
const EFI_GUID kUcalServiceGuid = UCAL_SERVICE_PROTOCOL_GUID;

// Widens one operation argument to the 64-bit value stored in a Call. Pointers keep their host
// address bits and integers are converted as they are, so an argument area is recorded as its
// address.
template <class T>
uint64_t Register(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

}  // namespace

UcalService *UcalService::Current() { return g_ucal_current; }

// previous_ is taken before this service becomes current, so the destructor can hand the slot
// back. Each protocol member gets an Operation instance with its position fixed at compile time
// and a parameter list matching that member's signature.
UcalService::UcalService(SmmBoot &smm) : smm_(smm), previous_(g_ucal_current) {
  g_ucal_current = this;
  protocol_.Operation0 = Operation<0, UINT64, VOID *>;
  protocol_.Operation1 = Operation<1, UINT64, VOID *>;
  protocol_.Operation2 = Operation<2, UINT64, VOID *>;
  protocol_.Operation3 = Operation<3, UINT64, VOID *>;
  protocol_.Operation4 = Operation<4, UINT64, VOID *>;
  protocol_.Operation5 = Operation<5, UINT64, UINT64, UINT64, UINT64>;
  protocol_.Operation6 = Operation<6, UINT64, UINT64, UINT64, UINT64>;
  protocol_.Operation7 = Operation<7, UINT64>;
  protocol_.Operation8 = Operation<8, UINT64, VOID *>;
  protocol_.Operation9 = Operation<9, VOID *>;
  protocol_.Operation10 = Operation<10, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64>;
  protocol_.Operation11 = Operation<11, UINT64>;
  protocol_.Operation12 = Operation<12, UINT64>;
  protocol_.Operation13 = Operation<13, UINT64, UINT64>;
  protocol_.Operation14 = Operation<14, UINT64, UINT64, UINT64, UINT64>;
  protocol_.Operation15 = Operation<15, UINT64, UINT64>;
  protocol_.Operation16 = Operation<16, UINT64>;
  protocol_.Operation17 = Operation<17, UINT64>;
  protocol_.Operation18 = Operation<18, UINT64>;
}

// Services must be destroyed in reverse order of construction for Current() to keep naming a live
// service.
UcalService::~UcalService() { g_ucal_current = previous_; }

EFI_STATUS UcalService::Install() { return smm_.InstallSmmProtocol(kUcalServiceGuid, &protocol_); }

// The table must agree with the parameter lists set in the constructor. For example, position 10
// takes six UINT64s and its entry is 6. A position past the table throws instead of being read.
unsigned UcalService::Arity(unsigned position) {
  static constexpr unsigned kArity[UCAL_SERVICE_OPERATIONS] = {2, 2, 2, 2, 2, 4, 4, 1, 2, 1, 6, 1, 1, 2, 4, 2, 1, 1, 1};
  if (position >= UCAL_SERVICE_OPERATIONS) throw std::out_of_range("no UCAL operation " + std::to_string(position));
  return kArity[position];
}

// Positions 0 to 4 and 8 take (UINT64, VOID *), so their area is argument 1. Position 9 takes a
// lone VOID *, so its area is argument 0.
bool UcalService::IsArea(unsigned position, unsigned index) {
  switch (position) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
      return index == 1;
    case 9:
      return index == 0;
    default:
      return false;
  }
}

template <unsigned Position, class... Args>
EFI_STATUS EFIAPI UcalService::Operation(Args... args) {
  UcalService *self = Current();
  // With no live service, the call answers EFI_NOT_READY and nothing is recorded.
  if (self == nullptr) return EFI_NOT_READY;
  return self->Record(Position, {Register(args)...});
}

EFI_STATUS UcalService::Record(unsigned position, std::vector<uint64_t> arguments) {
  // The answer is read first so the trace line shows it. Setting results[7] to EFI_NOT_FOUND makes
  // every later call of operation 7 return that.
  const EFI_STATUS status = results[position];
  std::string text = "operation " + std::to_string(position) + "(";
  for (size_t i = 0; i < arguments.size(); i++) text += (i ? ", " : "") + Hex(arguments[i]);
  smm_.dxe().machine().trace.Add("ucal", text + ") -> " + Hex(status));
  // The operation's output, written before it returns.
  for (unsigned i = 0; i < arguments.size(); i++) {
    // Only area arguments are filled, and only when the address is non-zero and area_output is
    // non-zero. With the default of 0, nothing is ever written.
    if (!IsArea(position, i) || arguments[i] == 0 || area_output == 0) continue;
    // An area_output of 0x40 is cut to 0x30 bytes, while 0x10 writes 16 bytes.
    const unsigned length = std::min(area_output, kMaxAreaOutput);
    // The fill byte differs per position: operation 3 writes 0xA5 ^ 3 = 0xA6.
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(arguments[i])), kAreaOutputFill ^ position, length);
    smm_.dxe().machine().trace.Add("ucal", "operation " + std::to_string(position) + " wrote " +
                                               std::to_string(length) + " bytes of its argument area");
  }
  // The call is stored only after its area is written. The arguments are moved because the trace
  // text has already been built from them.
  calls_.push_back({position, std::move(arguments)});
  return status;
}

}  // namespace sim
