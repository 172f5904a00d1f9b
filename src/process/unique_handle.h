#pragma once

#include <windows.h>

// Sole owner of one kernel handle, closed through Api when the owner goes out
// of scope or is closed early. Null means "owns nothing".
template <class Api>
class UniqueHandle {
 public:
  UniqueHandle(Api& api, HANDLE handle) noexcept : api_(api), handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Close(); }

  HANDLE Get() const noexcept { return handle_; }

  void Close() noexcept {
    if (handle_ != nullptr) {
      api_.CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  Api& api_;
  HANDLE handle_;
};
