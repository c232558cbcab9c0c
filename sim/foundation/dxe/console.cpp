// The console: text output captured as a screen of cells (with the transcript and the calls made),
// and text input fed from a script of key strokes the simulated user types.
#include <algorithm>

#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {
// GUIDs the two console protocols are installed under, each on a new handle of its own.
const EFI_GUID kConOutGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
const EFI_GUID kConInGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
}  // namespace

// Blank cells take the current attribute, so a caller that wants particular colours must set
// Attribute first, as ConOutReset does.
void DxeBoot::ClearScreenCells() {
  for (auto &c : screen_) c = Cell{u' ', static_cast<uint8_t>(con_out_mode_.Attribute)};
  con_out_mode_.CursorColumn = 0;
  con_out_mode_.CursorRow = 0;
}

// Moves every row up by one row of cols cells and blanks the last row. With 80 columns and 25
// rows, cells 80..1999 move to 0..1919 and cells 1920..1999 become spaces. The screen needs at
// least one row.
void DxeBoot::Scroll() {
  const unsigned cols = options_.columns;
  std::move(screen_.begin() + cols, screen_.end(), screen_.begin());
  std::fill(screen_.end() - cols, screen_.end(), Cell{u' ', static_cast<uint8_t>(con_out_mode_.Attribute)});
}

// Writes one UTF-16 unit at the cursor. CR, LF and backspace only move the cursor, each on its
// own, so "\r\n" is needed to start a fresh line at column 0.
void DxeBoot::PutChar(char16_t ch) {
  auto &m = con_out_mode_;
  const int cols = static_cast<int>(options_.columns), rows = static_cast<int>(options_.rows);
  switch (ch) {
    case CHAR_CARRIAGE_RETURN:
      m.CursorColumn = 0;
      return;
    case CHAR_LINEFEED:
      // Moving below the last row scrolls and keeps the cursor on the bottom row.
      if (++m.CursorRow >= rows) {
        Scroll();
        m.CursorRow = rows - 1;
      }
      return;
    case CHAR_BACKSPACE:
      // Backspace does not erase the cell it moves back over.
      if (m.CursorColumn > 0) m.CursorColumn--;
      return;
    default:
      break;
  }
  if (ch < 0x20) return;  // other control characters have no glyph
  // Row-major index: column 5 of row 2 on an 80-column screen is cell 2*80+5 = 165.
  screen_[static_cast<size_t>(m.CursorRow) * cols + m.CursorColumn] = Cell{ch, static_cast<uint8_t>(m.Attribute)};
  // Writing into the last column wraps. On the bottom row that also scrolls, so a character at
  // (79,24) on an 80x25 screen leaves the cursor at (0,24).
  if (++m.CursorColumn >= cols) {
    m.CursorColumn = 0;
    if (++m.CursorRow >= rows) {
      Scroll();
      m.CursorRow = rows - 1;
    }
  }
}

// Drops the trailing spaces of each row and the trailing empty rows, but keeps empty rows between
// text. Without a screen, when console output is off, the result is empty.
std::vector<std::string> DxeBoot::ScreenLines() const {
  std::vector<std::string> lines;
  for (unsigned r = 0; r < options_.rows && !screen_.empty(); r++) {
    std::u16string line;
    for (unsigned c = 0; c < options_.columns; c++) line.push_back(At(c, r).ch);
    while (!line.empty() && line.back() == u' ') line.pop_back();
    lines.push_back(Utf8(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Each line ends with a newline, so an empty screen gives an empty string.
std::string DxeBoot::ScreenText() const {
  std::string out;
  for (const auto &l : ScreenLines()) out += l + "\n";
  return out;
}

// Each character becomes one key with SCAN_NULL, so scan-code keys cannot be queued this way.
void DxeBoot::QueueKeys(const std::u16string &text) {
  for (char16_t c : text) key_script_.push_back(EFI_INPUT_KEY{SCAN_NULL, c});
}

struct ConsoleServices {
  static EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, BOOLEAN) {
    // The protocol pointer passed in is the address of con_out_.proto. It is read as the
    // ConOutInstance around it to reach owner.
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    self.con_out_mode_.Attribute = EFI_LIGHTGRAY;
    self.ClearScreenCells();
    self.console_calls_.push_back("Reset()");
    return EFI_SUCCESS;
  }

  // A null string is logged and refused. Otherwise the readings' status decides: an error status
  // draws nothing and adds nothing to the transcript, leaving only a call entry and a trace line.
  static EFI_STATUS EFIAPI ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, CHAR16 *string) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    if (string == nullptr) {
      self.console_calls_.push_back("OutputString(NULL)");
      return EFI_INVALID_PARAMETER;
    }
    std::u16string text = Wide16(string);
    const EFI_STATUS status = self.options_.readings.output_string_status;
    if (EFI_ERROR(status)) {
      self.console_calls_.push_back("OutputString() -> " + Hex(status));
      self.machine_.trace.Add("console", "\"" + Utf8(text) + "\" not shown: " + Hex(status));
      return status;
    }
    for (char16_t c : text) self.PutChar(c);
    self.transcript_ += Utf8(text);
    self.machine_.trace.Add("console", "\"" + Utf8(text) + "\"");
    // The configured status is returned after drawing, so a warning status reaches the caller
    // along with the text.
    return status;
  }

  // Only null is refused; every character counts as displayable.
  static EFI_STATUS EFIAPI ConOutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *string) {
    return string ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }

  // Only mode 0 exists, and its size is the configured columns and rows.
  static EFI_STATUS EFIAPI ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN mode, UINTN *columns,
                                           UINTN *rows) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
    if (mode != 0) return EFI_UNSUPPORTED;
    *columns = self.options_.columns;
    *rows = self.options_.rows;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN mode) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    if (mode != 0) return EFI_UNSUPPORTED;
    // Setting the single mode still clears the screen and homes the cursor.
    self.ClearScreenCells();
    self.console_calls_.push_back("SetMode(0)");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConOutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN attribute) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    // Logged before the range check, so refused attributes also appear in the call list; values
    // above 0x7F are refused.
    self.console_calls_.push_back("SetAttribute(" + Hex(attribute, 2) + ")");
    if (attribute > 0x7F) return EFI_UNSUPPORTED;
    self.con_out_mode_.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConOutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    self.ClearScreenCells();
    self.console_calls_.push_back("ClearScreen()");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConOutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN column,
                                                   UINTN row) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    // Logged before the bounds check; the position must lie inside the configured grid.
    self.console_calls_.push_back("SetCursorPosition(" + std::to_string(column) + "," + std::to_string(row) + ")");
    if (column >= self.options_.columns || row >= self.options_.rows) return EFI_UNSUPPORTED;
    self.con_out_mode_.CursorColumn = static_cast<INT32>(column);
    self.con_out_mode_.CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConOutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, BOOLEAN visible) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConOutInstance *>(self_proto)->owner;
    self.console_calls_.push_back(visible ? "EnableCursor(TRUE)" : "EnableCursor(FALSE)");
    // A reading can make EnableCursor refuse, which leaves CursorVisible unchanged.
    if (self.options_.readings.enable_cursor_unsupported) return EFI_UNSUPPORTED;
    self.con_out_mode_.CursorVisible = visible ? TRUE : FALSE;
    return EFI_SUCCESS;
  }

  // The script holds what the user will still type, so a reset of the device does not drop it.
  static EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

  // Keys come from key_script_ in order. An empty script returns NOT_READY before any reading
  // applies, so an empty script never counts as a failed read.
  static EFI_STATUS EFIAPI ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self_proto, EFI_INPUT_KEY *key) {
    DxeBoot &self = *reinterpret_cast<DxeBoot::ConInInstance *>(self_proto)->owner;
    if (key == nullptr) return EFI_INVALID_PARAMETER;
    if (self.key_script_.empty()) return EFI_NOT_READY;
    switch (self.options_.readings.key_read) {
      case DxeReadings::KeyRead::kKey:
        break;
      // Alternates so that one NOT_READY comes before each delivered key. With the script "ab",
      // the reads give NOT_READY, 'a', NOT_READY, 'b'.
      case DxeReadings::KeyRead::kSpuriousWake:
        if (!self.key_woken_) {
          self.key_woken_ = true;
          self.machine_.trace.Add("console", "key read: nothing yet");
          return EFI_NOT_READY;
        }
        self.key_woken_ = false;
        break;
      case DxeReadings::KeyRead::kDeviceError:
        // failed_reads_ is not reset here. Only the first kDeviceErrorReads reads with a key
        // waiting fail, and every later read succeeds.
        if (self.failed_reads_ < DxeReadings::kDeviceErrorReads) {
          self.failed_reads_++;
          self.machine_.trace.Add("console", "key read: device error");
          return EFI_DEVICE_ERROR;
        }
        break;
    }
    *key = self.key_script_.front();
    self.key_script_.pop_front();
    // Recorded so the keys the program actually consumed can be checked after the boot.
    self.keys_read_.push_back(*key);
    self.machine_.trace.Add("console", "key read: scan " + Hex(key->ScanCode, 2) + " char " + Hex(key->UnicodeChar, 4));
    return EFI_SUCCESS;
  }
};

// Output and input are each optional. Standard error shares the output handle and protocol.
void DxeBoot::InstallConsole() {
  auto &st = system_table_;
  if (options_.con_out) {
    // One cell for each column of each row.
    screen_.assign(static_cast<size_t>(options_.columns) * options_.rows, Cell{});
    // MaxMode 1, Mode 0, light gray, cursor at column 0 of row 0, visible.
    con_out_mode_ = {1, 0, EFI_LIGHTGRAY, 0, 0, TRUE};
    auto &o = con_out_.proto;
    o.Reset = ConsoleServices::ConOutReset;
    o.OutputString = ConsoleServices::ConOutOutputString;
    o.TestString = ConsoleServices::ConOutTestString;
    o.QueryMode = ConsoleServices::ConOutQueryMode;
    o.SetMode = ConsoleServices::ConOutSetMode;
    o.SetAttribute = ConsoleServices::ConOutSetAttribute;
    o.ClearScreen = ConsoleServices::ConOutClearScreen;
    o.SetCursorPosition = ConsoleServices::ConOutSetCursorPosition;
    o.EnableCursor = ConsoleServices::ConOutEnableCursor;
    o.Mode = &con_out_mode_;
    con_out_.owner = this;
    st.ConsoleOutHandle = NewHandle(kConOutGuid, &con_out_.proto);
    st.ConOut = &con_out_.proto;
    st.StandardErrorHandle = st.ConsoleOutHandle;
    st.StdErr = &con_out_.proto;
  }
  if (options_.con_in) {
    // Type 0 with no notify function. is_key_event makes CheckEvent and WaitForEvent look at
    // key_script_ instead of the signaled flag.
    auto event = std::make_unique<Event>(Event{0, TPL_NOTIFY, nullptr, nullptr});
    event->is_key_event = true;
    key_event_ = event.get();
    // events_ owns the event and key_event_ only refers to it; CloseEvent refuses to remove it.
    events_.push_back(std::move(event));
    con_in_.proto.Reset = ConsoleServices::ConInReset;
    con_in_.proto.ReadKeyStroke = ConsoleServices::ConInReadKeyStroke;
    con_in_.proto.WaitForKey = key_event_;
    con_in_.owner = this;
    st.ConsoleInHandle = NewHandle(kConInGuid, &con_in_.proto);
    st.ConIn = &con_in_.proto;
  }
}

}  // namespace sim
