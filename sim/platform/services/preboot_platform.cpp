// The preboot launcher's platform for one boot, and the record of its Launch call.
#include "sim/platform/services/preboot_platform.h"

#include "guid/preboot_test_app.h"
#include "sim/platform/callers/boot_manager.h"
#include "sim/platform/outside/preboot_app_files.h"

namespace sim {

PrebootPlatform::PrebootPlatform(DxeBoot &boot, const PrebootPlatformDescription &description) : boot_(boot), description_(description) {
  // The services are installed before any device, and each one only when the description asks for
  // it.
  if (description_.platform_action_service) {
    action_ = std::make_unique<PlatformActionService>(boot, description_.query_answer, description_.platform_action);
  }
  if (description_.signature_service) signature_ = std::make_unique<ImageSignatureService>(boot, description_.signature);
  for (const PrebootDeviceSpec &d : description_.devices) {
    // Devices are added in description order. A device without a file system gets no readings and
    // no files.
    BootDevices::Device &device = devices_.Add(boot, d.name, d.kind, d.index, d.file_system);
    if (!device.file_system) continue;
    device.file_system->readings = d.file_system_readings;
    for (const auto &[path, file] : d.files) device.file_system->Add(path, file);
  }
}

PrebootPlatform::~PrebootPlatform() = default;

// Takes a count of each growing log before the call and reports only what lies past it, so each
// record covers only its own call. The exceptions are the screen and the action service's lists,
// which are copied whole.
PrebootLaunchRecord PrebootPlatform::RunBootManager(CallObserver *observer) {
  static const EFI_GUID kTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
  PrebootLaunchRecord r;
  std::optional<std::vector<uint8_t>> path;
  // With no boot option, path stays nullopt and Launch gets NULL.
  r.boot_option = "NULL";
  if (description_.boot_option) {
    r.boot_option = *description_.boot_option;
    if (BootDevices::Device *d = devices_.Find(*description_.boot_option)) {
      path = d->path;
      r.boot_option_path = BootDevicePathText(d->path.data(), d->path.size());
    } else {
      // An unknown device name also leaves path as nullopt, so Launch gets NULL.
      r.boot_option_path = "(no such device: NULL passed)";
    }
  }

  std::vector<size_t> accesses_before;
  // One entry per device, in All() order, so index i matches the loop after the call. A device
  // without a file system counts 0.
  for (auto &d : devices_.All()) accesses_before.push_back(d->file_system ? d->file_system->Accesses().size() : 0);
  const size_t trace_before = boot_.machine().trace.Events().size();
  const size_t images_before = boot_.Images().size();
  const size_t verifications_before = signature_ ? signature_->Calls().size() : 0;
  const size_t transcript_before = boot_.ConsoleTranscript().size();
  const size_t calls_before = boot_.ConsoleCalls().size();
  const unsigned waits_before = boot_.KeyWaits();
  const size_t keys_before = boot_.KeysRead().size();
  // Deleting the record first means app_record shows only what this call wrote.
  boot_.machine().variables.Delete(PREBOOT_TEST_APP_RECORD_NAME, kTestAppGuid);

  // The observer is attached before the call so it sees the call from the start.
  log_.set_observer(observer);
  LaunchCall call = CallLaunch(boot_, path, &log_);
  r.protocol_found = call.protocol_found;
  r.result = call.result;

  const auto &events = boot_.machine().trace.Events();
  for (size_t i = trace_before; i < events.size(); i++) {
    // Only the var-read trace events made after the snapshot are kept.
    if (events[i].kind == "var-read") r.variable_reads.push_back(events[i].detail);
  }
  for (size_t i = 0; i < devices_.All().size(); i++) {
    const auto &d = devices_.All()[i];
    PrebootLaunchRecord::DeviceRecord dr;
    dr.name = d->name;
    dr.kind = BootDeviceKindName(d->kind);
    dr.path = BootDevicePathText(d->path.data(), d->path.size());
    dr.file_system = d->file_system != nullptr;
    dr.open_handles_after = 0;
    if (d->file_system) {
      const auto &a = d->file_system->Accesses();
      for (size_t k = accesses_before[i]; k < a.size(); k++) {
        dr.accesses.push_back({a[k].operation, Utf8(a[k].path), a[k].status, a[k].bytes});
      }
      dr.open_handles_after = d->file_system->OpenHandles();
    }
    r.devices.push_back(std::move(dr));
  }
  if (signature_) {
    const std::vector<uint8_t> build_key = PrebootAppKeyModulus();
    for (size_t i = verifications_before; i < signature_->Calls().size(); i++) {
      const auto &c = signature_->Calls()[i];
      // A verification counts as using the build key only if its key bytes equal
      // PrebootAppKeyModulus exactly.
      r.verifications.push_back({static_cast<uint32_t>(c.image_bytes.size()), c.key == build_key, c.valid});
    }
  }
  // The images past images_before are those loaded during the call. An image with no file path
  // gets an empty string.
  for (size_t i = images_before; i < boot_.Images().size(); i++) {
    const auto &image = *boot_.Images()[i];
    r.images.push_back(
        {image.name,
         image.file_path.empty() ? std::string() : BootDevicePathText(image.file_path.data(), image.file_path.size()),
         image.started, image.unloaded, image.exit_status ? std::optional<uint64_t>(*image.exit_status) : std::nullopt});
  }
  if (const Variable *v = boot_.machine().variables.Find(PREBOOT_TEST_APP_RECORD_NAME, kTestAppGuid)) {
    r.app_record = v->data;
  }
  if (action_) {
    // These lists hold every request and query since the service was made, not only those of this
    // call.
    for (const auto &q : action_->Requests()) r.actions.push_back({q.action, q.now});
    for (const auto &q : action_->Queries()) r.queries.push_back({q.selector, q.answer});
  }
  // Only the text written after the snapshot.
  r.console_output = boot_.ConsoleTranscript().substr(transcript_before);
  r.console_calls.assign(boot_.ConsoleCalls().begin() + static_cast<std::ptrdiff_t>(calls_before),
                         boot_.ConsoleCalls().end());
  r.screen = boot_.ScreenLines();
  r.key_waits = boot_.KeyWaits() - waits_before;
  for (size_t i = keys_before; i < boot_.KeysRead().size(); i++) {
    // The scan code fills the upper 16 bits and the character the lower ones. For example,
    // ScanCode 1 with UnicodeChar 0x41 gives 0x00010041.
    r.keys_read.push_back(uint32_t{boot_.KeysRead()[i].ScanCode} << 16 | boot_.KeysRead()[i].UnicodeChar);
  }
  return r;
}

}  // namespace sim
