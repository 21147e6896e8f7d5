#pragma once

#include <glib-object.h>

#include <utility>

namespace webshell {

// Holds one strong reference to a GObject. Whether a pointer's reference is
// taken over (adopt) or a new one added (retain) is always spelled out;
// floating references are sunk when retained.
template <class T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* object) { return GRef(object); }
  static GRef retain(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GRef(object);
  }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GRef& operator=(const GRef& other) {
    GRef copy(other);
    std::swap(object_, copy.object_);
    return *this;
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace webshell
