// Typed hardware registers: a register is a type with named fields, read and written through the
// hardware-access layer. Module code and the device models use the same types, so an address, a
// bit or a field width is written down once.
//
//   struct HostCsr : hw::RegisterBase<HostCsr, UINT32> {
//     HW_REG_BIT(3, Ready);
//     HW_REG_FIELD(15, 8, ReadPointer);
//     static constexpr hw::RegisterAddr<HostCsr> Get() { return hw::RegisterAddr<HostCsr>(0x04); }
//   };
//   auto Csr = HostCsr::Get().ReadFrom(hw::MmioSpace(Bar));  // read
//   Csr.SetReady(1).WriteTo(hw::MmioSpace(Bar));             // modify and write back
//   HostCsr::FromValue(Raw).ReadPointer()                    // decode a value (device models)
#pragma once

#include "hw/hw_access.h"

namespace hw {

// Port I/O space. Offsets are port numbers.
class PortSpace {
 public:
  template <class T>
  T Read(UINTN Port) const {
    if constexpr (sizeof(T) == 1) {
      return IoRead8((UINT16)Port);
    } else if constexpr (sizeof(T) == 2) {
      return IoRead16((UINT16)Port);
    } else {
      static_assert(sizeof(T) == 4, "port registers are 8, 16 or 32 bits wide");
      return IoRead32((UINT16)Port);
    }
  }
  template <class T>
  void Write(UINTN Port, T Value) const {
    if constexpr (sizeof(T) == 1) {
      IoWrite8((UINT16)Port, Value);
    } else if constexpr (sizeof(T) == 2) {
      IoWrite16((UINT16)Port, Value);
    } else {
      static_assert(sizeof(T) == 4, "port registers are 8, 16 or 32 bits wide");
      IoWrite32((UINT16)Port, Value);
    }
  }
};

// Memory-mapped space from a base address (0 for registers at absolute addresses).
class MmioSpace {
 public:
  constexpr MmioSpace() = default;
  constexpr explicit MmioSpace(UINTN Base) : Base(Base) {}
  template <class T>
  T Read(UINTN Offset) const {
    if constexpr (sizeof(T) == 1) {
      return MmioRead8(Base + Offset);
    } else if constexpr (sizeof(T) == 2) {
      return MmioRead16(Base + Offset);
    } else {
      static_assert(sizeof(T) == 4, "MMIO registers are 8, 16 or 32 bits wide");
      return MmioRead32(Base + Offset);
    }
  }
  template <class T>
  void Write(UINTN Offset, T Value) const {
    if constexpr (sizeof(T) == 1) {
      MmioWrite8(Base + Offset, Value);
    } else if constexpr (sizeof(T) == 2) {
      MmioWrite16(Base + Offset, Value);
    } else {
      static_assert(sizeof(T) == 4, "MMIO registers are 8, 16 or 32 bits wide");
      MmioWrite32(Base + Offset, Value);
    }
  }

 private:
  UINTN Base = 0;
};

template <class Reg>
class RegisterAddr;

// The value of one register and where it lives. Derived types add named fields with HW_REG_BIT and
// HW_REG_FIELD.
template <class Derived, class IntType>
class RegisterBase {
 public:
  using ValueType = IntType;
  static constexpr unsigned kWidth = sizeof(IntType) * 8;

  constexpr IntType RegValue() const { return Value; }
  constexpr Derived &SetRegValue(IntType NewValue) {
    Value = NewValue;
    return static_cast<Derived &>(*this);
  }
  constexpr UINTN RegAddr() const { return Addr; }

  // A register holding Raw, for decoding a value (no address).
  static constexpr Derived FromValue(IntType Raw) {
    Derived R;
    R.Value = Raw;
    return R;
  }

  template <class Space>
  Derived &ReadFrom(const Space &S) {
    Value = S.template Read<IntType>(Addr);
    return static_cast<Derived &>(*this);
  }
  template <class Space>
  Derived &WriteTo(const Space &S) {
    S.template Write<IntType>(Addr, Value);
    return static_cast<Derived &>(*this);
  }

 protected:
  // Mask of bits [High:Low].
  static constexpr IntType FieldMask(unsigned High, unsigned Low) {
    return (IntType)((High - Low + 1 >= kWidth ? (IntType)~(IntType)0 : (IntType)((((IntType)1) << (High - Low + 1)) - 1))
                     << Low);
  }
  constexpr IntType GetField(unsigned High, unsigned Low) const { return (IntType)((Value & FieldMask(High, Low)) >> Low); }
  constexpr void SetField(unsigned High, unsigned Low, IntType FieldValue) {
    Value = (IntType)((Value & ~FieldMask(High, Low)) | (((IntType)(FieldValue << Low)) & FieldMask(High, Low)));
  }

 private:
  friend class RegisterAddr<Derived>;
  UINTN Addr = 0;
  IntType Value = 0;
};

// The address of a register of type Reg within its space.
template <class Reg>
class RegisterAddr {
 public:
  constexpr explicit RegisterAddr(UINTN Addr) : Addr(Addr) {}
  constexpr UINTN Offset() const { return Addr; }

  template <class Space>
  Reg ReadFrom(const Space &S) const {
    Reg R = FromValue(0);
    R.ReadFrom(S);
    return R;
  }
  // A register at this address holding Raw (to be written with WriteTo).
  constexpr Reg FromValue(typename Reg::ValueType Raw) const {
    Reg R;
    R.Addr = Addr;
    R.Value = Raw;
    return R;
  }

 private:
  UINTN Addr;
};

}  // namespace hw

// A field of bits [HIGH:LOW]: NAME() reads it, SetNAME(v) changes it in the held value; the
// constants NAMEMask and NAMEShift serve code that works on raw values.
#define HW_REG_FIELD(HIGH, LOW, NAME)                                                                  \
  static constexpr ValueType NAME##Mask = FieldMask(HIGH, LOW);                                        \
  static constexpr unsigned NAME##Shift = LOW;                                                         \
  constexpr ValueType NAME() const { return GetField(HIGH, LOW); }                                     \
  constexpr auto &Set##NAME(ValueType FieldValue) {                                                    \
    static_assert((HIGH) >= (LOW) && (HIGH) < kWidth, "field outside the register");                   \
    SetField(HIGH, LOW, FieldValue);                                                                   \
    return *this;                                                                                      \
  }
#define HW_REG_BIT(BIT, NAME) HW_REG_FIELD(BIT, BIT, NAME)
