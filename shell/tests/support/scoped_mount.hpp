#pragma once

// A mount that exists for one test only (tests only). Root ignores
// permission bits, so tests that need a directory nobody may change use a
// read-only mount, which stops root as well.

#include <sched.h>
#include <sys/mount.h>

#include <string>

namespace bvtest {

// Made in a mount namespace of this process where possible, so it cannot
// outlive a crashed test either; elsewhere it is unmounted by the destructor.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
              bool read_only_bind = false)
      : target_(target) {
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)own_namespace;
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
    if (mounted_ && read_only_bind) {
      mounted_ = ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      if (!mounted_) ::umount2(target.c_str(), MNT_DETACH);
    }
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

  // The directory itself, read-only in place.
  static ScopedMount read_only(const std::string& dir) { return ScopedMount(dir, dir, nullptr, MS_BIND, true); }

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace bvtest
