// Loads a deliverable's host image (a shared object exporting "_ModuleEntryPoint") the way a
// foundation loads a firmware image: every load is a fresh copy with its own globals, so two
// images linking the same library, or two loads of one image, never share state.
#pragma once

#include <memory>
#include <string>

namespace sim {

class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  const std::string &name() const { return name_; }
  // The image's entry point; cast to the phase's entry type.
  void *entry() const { return entry_; }
  // Another exported symbol of the image, or nullptr.
  void *Symbol(const char *symbol) const;

 private:
  friend std::unique_ptr<LoadedImage> LoadImage(const std::string &, std::string *);
  LoadedImage() = default;
  std::string name_, copy_path_;
  void *handle_ = nullptr;
  void *entry_ = nullptr;
};

// The folder holding the host images: $SIM_IMAGE_DIR when set, else the build's images folder.
std::string ImageDirectory();

// Loads <ImageDirectory()>/<name>.so. On failure returns nullptr and says why in *error.
std::unique_ptr<LoadedImage> LoadImage(const std::string &name, std::string *error = nullptr);

}  // namespace sim
