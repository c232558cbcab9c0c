// Images: PE32+ UEFI images and the simulated image files (host images and test functions), loading
// with the loaded-image protocol, starting and exiting (UEFI 2.10, 7.4), and the dispatcher that
// loads the drivers of the firmware volume and starts them in order.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <tuple>

#include "sim/core/native_hardware.h"
#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

namespace {

const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr char kHostMagic[8] = {'W', 'S', 'I', 'M', 'H', 'O', 'S', 'T'};
constexpr char kFunctionMagic[8] = {'W', 'S', 'I', 'M', 'F', 'U', 'N', 'C'};

// A gBS->Exit from inside an image's entry point unwinds to the StartImage that called it.
struct ImageExit {
  EFI_HANDLE handle;
  EFI_STATUS status;
};

// The loaded image's name: its file name without the extension, as the file path gives it.
std::string NameFromPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::string text = path ? DevicePathText(path) : "";
  size_t slash = text.find_last_of("\\/)");
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".efi") == 0) name.resize(name.size() - 4);
  return name.empty() ? "PE32+ image" : name;
}

// UEFI 2.10, 7.4 (LoadImage): what each subsystem's code and data are allocated as.
std::pair<EFI_MEMORY_TYPE, EFI_MEMORY_TYPE> MemoryTypes(uint16_t subsystem) {
  switch (subsystem) {
    case pe::kSubsystemEfiApplication:
      return {EfiLoaderCode, EfiLoaderData};
    case pe::kSubsystemEfiRuntimeDriver:
      return {EfiRuntimeServicesCode, EfiRuntimeServicesData};
    default:
      return {EfiBootServicesCode, EfiBootServicesData};
  }
}

}  // namespace

// A PE32+ entry point's return path for Exit and for errors raised in the services it calls.
struct DxeBoot::NativeFrame {
  std::jmp_buf jump;
  Image *image = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  std::exception_ptr error;
  NativeFrame *previous = nullptr;
};

std::vector<uint8_t> DxeBoot::HostImageFile(const std::string &name) {
  std::vector<uint8_t> file(kHostMagic, kHostMagic + 8);
  file.insert(file.end(), name.begin(), name.end());
  file.push_back(0);
  return file;
}

std::vector<uint8_t> DxeBoot::FunctionImageFile(ImageFunction entry) {
  uint64_t key = next_function_++;
  functions_[key] = std::move(entry);
  std::vector<uint8_t> file(kFunctionMagic, kFunctionMagic + 8);
  for (int i = 0; i < 8; i++) file.push_back(static_cast<uint8_t>(key >> (8 * i)));
  return file;
}

void DxeBoot::AddFile(const EFI_DEVICE_PATH_PROTOCOL *full_path, std::vector<uint8_t> bytes) {
  const auto *p = reinterpret_cast<const uint8_t *>(full_path);
  files_[std::vector<uint8_t>(p, p + DevicePathBytes(full_path))] = std::move(bytes);
}

const std::vector<uint8_t> *DxeBoot::FindFile(const EFI_DEVICE_PATH_PROTOCOL *full_path) const {
  size_t size = DevicePathBytes(full_path);
  if (size == 0) return nullptr;
  const auto *p = reinterpret_cast<const uint8_t *>(full_path);
  auto it = files_.find(std::vector<uint8_t>(p, p + size));
  return it == files_.end() ? nullptr : &it->second;
}

DxeBoot::Image *DxeBoot::FindImage(EFI_HANDLE handle) {
  if (!IsHandle(handle)) return nullptr;
  for (auto &i : images_) {
    if (i->handle == handle) return i.get();
  }
  return nullptr;
}

EFI_STATUS DxeBoot::LoadImageFromFile(const std::vector<uint8_t> &file, EFI_HANDLE parent,
                                      const EFI_DEVICE_PATH_PROTOCOL *device_path, EFI_HANDLE *image_handle) {
  auto image = std::make_unique<Image>();
  EFI_MEMORY_TYPE code_type = EfiBootServicesCode, data_type = EfiBootServicesData;
  last_load_error_ = {};
  if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
    // Run natively, the firmware backend's CPUID traps (see NativeHardware): through the image's
    // link map, found beside the image by its file name.
    std::vector<uint32_t> cpuid_functions;
    if (options_.firmware_images) {
      PeLayout layout;
      if (ParsePeImage(file.data(), file.size(), &layout).status == EFI_SUCCESS) {
        if (uint32_t rva = X64ImageSymbol(NameFromPath(device_path), "AsmCpuid", layout.image_base)) {
          cpuid_functions.push_back(rva);
        }
      }
    }
    image->pe = PeImage::Load(file.data(), file.size(), &last_load_error_, cpuid_functions);
    if (!image->pe) {
      machine_.trace.Add("image", "load refused: " + last_load_error_.message + " -> " + Hex(last_load_error_.status));
      return last_load_error_.status;
    }
    image->name = NameFromPath(device_path);
    std::tie(code_type, data_type) = MemoryTypes(image->pe->layout().subsystem);
  } else if (file.size() > 8 && std::memcmp(file.data(), kHostMagic, 8) == 0) {
    std::string name(reinterpret_cast<const char *>(file.data()) + 8, file.size() - 8);
    name = name.c_str();
    std::string error;
    image->host = sim::LoadImage(name, &error);
    if (!image->host) {
      machine_.trace.Add("image", "load " + name + " failed: " + error);
      return EFI_LOAD_ERROR;
    }
    image->name = name;
  } else if (file.size() == 16 && std::memcmp(file.data(), kFunctionMagic, 8) == 0) {
    uint64_t key = 0;
    for (int i = 0; i < 8; i++) key |= static_cast<uint64_t>(file[8 + i]) << (8 * i);
    auto it = functions_.find(key);
    if (it == functions_.end()) return EFI_LOAD_ERROR;
    image->function = it->second;
    image->name = "function image " + std::to_string(key);
  } else {
    machine_.trace.Add("image", "load refused: " + std::to_string(file.size()) + " bytes are no simulated image");
    return EFI_LOAD_ERROR;
  }

  auto &li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = &system_table_;
  if (image->pe) {
    li.ImageBase = image->pe->base();
    li.ImageSize = image->pe->size();
  } else {
    li.ImageBase = image->host ? image->host->entry() : nullptr;
    li.ImageSize = file.size();
  }
  li.ImageCodeType = code_type;
  li.ImageDataType = data_type;
  // The device the file came from is the handle whose path is the longest prefix of the path
  // given; the rest is the file path, as the loaded-image protocol reports them.
  if (device_path != nullptr && DevicePathBytes(device_path) != 0) {
    auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path);
    EFI_HANDLE device = nullptr;
    if (!EFI_ERROR(boot_services_.LocateDevicePath(&kDevicePathGuid, &rest, &device))) li.DeviceHandle = device;
    const auto *r = reinterpret_cast<const uint8_t *>(rest);
    image->file_path.assign(r, r + DevicePathBytes(rest));
    li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->file_path.data());
  }
  EFI_HANDLE handle = nullptr;
  Install(&handle, &kLoadedImageGuid, &image->loaded);
  image->handle = handle;
  machine_.trace.Add("image", "loaded " + image->name + " from " + DevicePathText(device_path));
  images_.push_back(std::move(image));
  *image_handle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS DxeBoot::CallPeEntry(Image &image) {
  using PeEntryPoint = EFI_STATUS(__attribute__((ms_abi)) *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  // Outside this function's own frame: what Exit writes before the longjmp must be read back after
  // it, and a local changed between setjmp and longjmp would be indeterminate.
  const auto frame = std::make_unique<NativeFrame>();
  frame->image = &image;
  frame->previous = native_frame_;
  native_frame_ = frame.get();
  // Exit longjmps back here: the image's frames carry no unwind information, and between them and
  // the Exit service there is nothing to destroy.
  if (setjmp(frame->jump) == 0) {
    frame->status = reinterpret_cast<PeEntryPoint>(image.pe->entry())(image.handle, &system_table_);
  }
  native_frame_ = frame->previous;
  if (frame->error) std::rethrow_exception(frame->error);
  return frame->status;
}

void DxeBoot::RaiseFromService(std::exception_ptr error) {
  Image *running = RunningImage();
  if (running != nullptr && running->pe && native_frame_ != nullptr && native_frame_->image == running) {
    native_frame_->error = std::move(error);
    std::longjmp(native_frame_->jump, 1);
  }
  std::rethrow_exception(error);
}

EFI_STATUS DxeBoot::CallEntry(Image &image) {
  image.started = true;
  running_.push_back(&image);
  struct PopRunning {
    std::vector<Image *> &running;
    ~PopRunning() { running.pop_back(); }
  } pop{running_};
  EFI_STATUS status;
  try {
    if (image.pe) {
      status = CallPeEntry(image);
    } else if (image.host) {
      auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image.host->entry());
      status = entry(image.handle, &system_table_);
    } else {
      status = image.function(image.handle, &system_table_);
    }
  } catch (const ImageExit &exit) {
    if (exit.handle != image.handle) throw;
    status = exit.status;
  }
  image.exit_status = status;
  return status;
}

EFI_STATUS DxeBoot::StartImage(EFI_HANDLE image_handle) {
  return boot_services_.StartImage(image_handle, nullptr, nullptr);
}

EFI_STATUS DxeBoot::RunDriver(const std::string &name, EFI_HANDLE *image_handle) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LoadDriver(name, &handle);
  if (EFI_ERROR(status)) return status;
  if (image_handle) *image_handle = handle;
  return StartImage(handle);
}

EFI_STATUS DxeBoot::LoadDriver(const std::string &name, EFI_HANDLE *image_handle) {
  return LoadDriver(name, nullptr, image_handle);
}

EFI_STATUS DxeBoot::LoadDriver(const std::string &name, ImageFunction entry, EFI_HANDLE *image_handle) {
  std::vector<uint8_t> path(firmware_volume_path_.begin(), firmware_volume_path_.end() - 4);
  std::vector<uint8_t> node = FilePathNode(std::u16string(name.begin(), name.end()) + u".efi");
  path.insert(path.end(), node.begin(), node.end());
  for (uint8_t b : EndNode()) path.push_back(b);
  auto *full = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  if (entry) {
    AddFile(full, FunctionImageFile(std::move(entry)));
  } else if (options_.firmware_images) {
    std::string error;
    std::vector<uint8_t> file = ReadX64Image(name, &error);
    if (file.empty()) machine_.trace.Add("image", error);
    AddFile(full, std::move(file));
  } else {
    AddFile(full, HostImageFile(name));
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot_services_.LoadImage(FALSE, firmware_volume_, full, nullptr, 0, &handle);
  if (!EFI_ERROR(status)) {
    if (Image *image = FindImage(handle)) image->name = name;
    if (image_handle) *image_handle = handle;
  }
  return status;
}

void DxeBoot::Dispatch(const std::vector<std::string> &host_images) {
  std::vector<DriverFile> drivers;
  for (const std::string &name : host_images) drivers.push_back({name, nullptr});
  Dispatch(drivers);
}

void DxeBoot::Dispatch(const std::vector<DriverFile> &drivers) {
  for (const DriverFile &driver : drivers) {
    const std::vector<EFI_HANDLE> handles_before = Handles();
    dispatched_.push_back({driver.name});
    const size_t index = dispatched_.size() - 1;
    EFI_HANDLE image = nullptr;
    const EFI_STATUS load_status = LoadDriver(driver.name, driver.entry, &image);
    dispatched_[index].load_status = load_status;
    dispatched_[index].image = image;
    if (EFI_ERROR(load_status)) continue;
    const size_t images_before = images_.size();
    // What the driver left behind, also when it reset the machine on its way.
    auto observe = [&] {
      DispatchedDriver &d = dispatched_[index];
      for (EFI_HANDLE h : Handles()) {
        if (h != image && std::find(handles_before.begin(), handles_before.end(), h) == handles_before.end()) {
          d.new_handles.push_back(h);
        }
      }
      for (size_t i = images_before; i < images_.size(); i++) d.images_loaded.push_back(images_[i]->handle);
    };
    EFI_STATUS status;
    try {
      status = StartImage(image);
    } catch (const MachineReset &) {
      dispatched_[index].reset = true;
      observe();
      throw;
    }
    dispatched_[index].entry_status = status;
    observe();
  }
}

void DxeBoot::CreateFirmwareVolume() {
  firmware_volume_path_.assign({MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0});
  const EFI_GUID fv_name = {0x5C60F367, 0xA505, 0x419A, {0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5}};
  firmware_volume_path_.insert(firmware_volume_path_.end(), reinterpret_cast<const uint8_t *>(&fv_name),
                               reinterpret_cast<const uint8_t *>(&fv_name) + 16);
  for (uint8_t b : EndNode()) firmware_volume_path_.push_back(b);
  firmware_volume_ = NewHandle(kDevicePathGuid, firmware_volume_path_.data());
}

struct ImageServices {
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *source,
                                     UINTN size, EFI_HANDLE *image_handle) {
    DxeBoot &self = DxeBoot::Self();
    if (image_handle == nullptr || !self.IsHandle(parent)) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> file;
    if (source != nullptr) {
      file.assign(static_cast<const uint8_t *>(source), static_cast<const uint8_t *>(source) + size);
    } else if (const auto *f = self.FindFile(device_path)) {
      file = *f;
    } else {
      return EFI_NOT_FOUND;
    }
    // The platform's policy on images loaded from a caller's buffer (UEFI 2.10, 7.4: the two
    // EFI_SECURITY_VIOLATION answers, without and with an image handle).
    const DxeReadings &readings = self.options_.readings;
    if (source != nullptr && readings.buffer_image_policy == DxeReadings::BufferImagePolicy::kSecurityViolation) {
      self.machine_.trace.Add("image", "load refused by the platform's policy -> EFI_SECURITY_VIOLATION");
      *image_handle = nullptr;
      return EFI_SECURITY_VIOLATION;
    }
    const EFI_STATUS status = self.LoadImageFromFile(file, parent, device_path, image_handle);
    if (EFI_ERROR(status) || source == nullptr) return status;
    DxeBoot::Image *image = self.FindImage(*image_handle);
    if (readings.load_options_file_path) {
      const std::string text = DevicePathText(device_path);
      image->load_options.assign(text.begin(), text.end());
      image->loaded.LoadOptions = image->load_options.data();
      image->loaded.LoadOptionsSize = static_cast<UINT32>(2 * (image->load_options.size() + 1));
    }
    if (readings.buffer_image_policy == DxeReadings::BufferImagePolicy::kSecurityViolationLoaded) {
      image->start_refused = true;
      self.machine_.trace.Add("image", "loaded " + image->name + ", not to be started -> EFI_SECURITY_VIOLATION");
      return EFI_SECURITY_VIOLATION;
    }
    return status;
  }

  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) {
    DxeBoot &self = DxeBoot::Self();
    DxeBoot::Image *image = self.FindImage(image_handle);
    if (image == nullptr || image->started || image->unloaded) return EFI_INVALID_PARAMETER;
    if (image->start_refused) return EFI_SECURITY_VIOLATION;
    if (exit_data_size) *exit_data_size = 0;
    if (exit_data) *exit_data = nullptr;
    EFI_STATUS status = self.CallEntry(*image);
    self.machine_.trace.Add("image", "started " + image->name + " -> " + Hex(status));
    // Exit data goes to a caller who asked for it; nobody else could ever free it, so when the
    // caller passed NULL the foundation does.
    if (image->exit_data != nullptr) {
      if (exit_data_size != nullptr && exit_data != nullptr) {
        *exit_data_size = image->exit_data_size;
        *exit_data = image->exit_data;
      } else {
        self.boot_services_.FreePool(image->exit_data);
        self.machine_.trace.Add("image", "exit data of " + image->name + " freed: the caller did not take it");
      }
      image->exit_data = nullptr;
    }
    // An image whose entry point failed is unloaded: its handle goes away. Its code stays mapped
    // until the boot ends, so a protocol it left behind cannot point into freed memory.
    if (EFI_ERROR(status)) {
      for (const EFI_GUID &g : self.ProtocolsOn(image_handle)) {
        self.Uninstall(image_handle, &g, self.HandleInterface(image_handle, g));
      }
    }
    return status;
  }

  static EFI_STATUS EFIAPI Exit(EFI_HANDLE image_handle, EFI_STATUS status, UINTN exit_data_size,
                                CHAR16 *exit_data) {
    DxeBoot &self = DxeBoot::Self();
    DxeBoot::Image *image = self.FindImage(image_handle);
    if (image == nullptr) return EFI_INVALID_PARAMETER;
    if (!image->started) return UnloadImage(image_handle);
    // Only the image whose code is running may exit (UEFI 2.10, 7.4).
    if (image != self.RunningImage()) return EFI_INVALID_PARAMETER;
    if (exit_data != nullptr && exit_data_size != 0) {
      image->exit_data = exit_data;
      image->exit_data_size = exit_data_size;
    }
    if (image->pe) {
      self.native_frame_->status = status;
      std::longjmp(self.native_frame_->jump, 1);
    }
    throw ImageExit{image_handle, status};
  }

  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image_handle) {
    DxeBoot &self = DxeBoot::Self();
    DxeBoot::Image *image = self.FindImage(image_handle);
    if (image == nullptr || image->unloaded) return EFI_INVALID_PARAMETER;
    image->unloaded = true;
    for (const EFI_GUID &g : self.ProtocolsOn(image_handle)) {
      self.Uninstall(image_handle, &g, self.HandleInterface(image_handle, g));
    }
    return EFI_SUCCESS;
  }
};

void DxeBoot::InstallImageServices() {
  // A device model's error during an instruction a native image trapped on returns through the
  // image's StartImage, as an error raised in a service does.
  NativeHardware::SetEscape([](std::exception_ptr error) { DxeBoot::Self().RaiseFromService(std::move(error)); });
  auto &bs = boot_services_;
  bs.LoadImage = ImageServices::LoadImage;
  bs.StartImage = ImageServices::StartImage;
  bs.Exit = ImageServices::Exit;
  bs.UnloadImage = ImageServices::UnloadImage;
}

}  // namespace sim
