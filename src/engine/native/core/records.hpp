// Copying caller-owned records by their struct_size: a shorter record receives only the
// fields it holds, and the caller's struct_size is kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes of a record up to the end of `member`: the smallest struct_size that holds it.
#define TRANSCRIBE_END_OF(type, member) (offsetof(type, member) + sizeof(static_cast<type*>(nullptr)->member))

namespace transcribe {

// Copies min(dst->struct_size, sizeof(T)) bytes of src into dst, keeping dst's struct_size.
template <typename T>
void copy_out(T* dst, const T& src) {
  const uint64_t size = dst->struct_size;
  std::memcpy(static_cast<void*>(dst), &src, std::min<uint64_t>(size, sizeof(T)));
  dst->struct_size = size;
}

// `defaults` overwritten with the bytes of the caller's record that it owns.
template <typename T>
T read_in(const T* src, T defaults) {
  std::memcpy(static_cast<void*>(&defaults), src, std::min<uint64_t>(src->struct_size, sizeof(T)));
  return defaults;
}

// Zeroes a record and sets its full size.
template <typename T>
void zero_init(T* p) {
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->struct_size = sizeof(T);
}

}  // namespace transcribe
