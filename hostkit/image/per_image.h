// An object that belongs to the process's image (its registry store, its
// journal): opened on first use, dropped when the image is closed or another
// one (or the same directory opened again) takes its place.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "image/image.h"

namespace kv::image {

template <typename Object>
class PerImage {
 public:
  // The object of the current image, opened with open(image, error) when
  // there is none yet; null with error when no image is open or the open
  // failed (tried again on the next call).
  template <typename Open>
  Object* get(Open&& open, std::string& error) {
    Image* image = Current();
    std::lock_guard guard(lock_);
    if (!image) {
      drop();
      error = "no system image is open";
      return nullptr;
    }
    if (object_ && (image_ != image || directory_ != image->directory())) drop();
    if (!object_) {
      object_ = open(*image, error);
      image_ = object_ ? image : nullptr;
      directory_ = image->directory();
    }
    return object_.get();
  }

  void close() {
    std::lock_guard guard(lock_);
    drop();
  }

 private:
  void drop() {
    object_.reset();
    image_ = nullptr;
  }

  std::mutex lock_;
  std::unique_ptr<Object> object_;
  const Image* image_ = nullptr;
  std::filesystem::path directory_;
};

}  // namespace kv::image
