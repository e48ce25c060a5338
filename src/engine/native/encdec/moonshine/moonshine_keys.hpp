// Key and weight readers both moonshine families use: optional keys whose wrong type fails
// the load, the required integer arrays of the convolution stem and the encoder windows, and
// the fifteen tensors of one decoder block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/native/core/family_support.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"

namespace transcribe::moonshine {

// Head padding above this is refused at load: it only serves kernel widths.
inline constexpr int32_t kMaxHeadPadding = 256;

struct OptionalKeys {
  const gguf_context* g;
  const char* tag;
  transcribe_status wrong(const char* key) const {
    return family::fail("%s: KV %s has wrong type", tag, key);
  }
  // Absent keeps `out`; any integer type of 32 bits is taken.
  transcribe_status u32(const char* key, int32_t& out) const {
    int32_t v = 0;
    const int rc = gguf_get_opt_int(g, key, &v);
    if (rc == 2) return wrong(key);
    if (rc == 1) out = v;
    return TRANSCRIBE_OK;
  }
  transcribe_status f32(const char* key, float& out) const {
    float v = 0;
    const int rc = gguf_get_opt_f32(g, key, &v);
    if (rc == 2) return wrong(key);
    if (rc == 1) out = v;
    return TRANSCRIBE_OK;
  }
  // A required array of u32 or i32 values.
  transcribe_status int_array(const char* key, std::vector<int32_t>& out) const {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return family::fail("%s: missing required KV %s", tag, key);
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return family::fail("%s: KV %s is not an array", tag, key);
    const gguf_type t = gguf_get_arr_type(g, id);
    if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32)
      return family::fail("%s: KV %s array element type is not u32/i32 (got %d)", tag, key, static_cast<int>(t));
    const size_t n = gguf_get_arr_n(g, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
    out.assign(data, data + n);  // a u32 above INT32_MAX reads negative and fails the checks
    return TRANSCRIBE_OK;
  }
};

// Encoder block i of width E, attention width A and feed-forward width F.
inline void bind_encoder_block(family::Binder& b, int i, int64_t E, int64_t A, int64_t F, EncoderBlock& l) {
  using family::kF32;
  using family::kMatrix;
  const std::string p = "enc.blocks." + std::to_string(i) + ".";
  l.norm_attn = b.get(p + "norm_attn.weight", kF32, {E});
  l.q = b.get(p + "attn.q.weight", kMatrix, {E, A});
  l.k = b.get(p + "attn.k.weight", kMatrix, {E, A});
  l.v = b.get(p + "attn.v.weight", kMatrix, {E, A});
  l.out = b.get(p + "attn.out.weight", kMatrix, {A, E});
  l.norm_ffn = b.get(p + "norm_ffn.weight", kF32, {E});
  l.fc1 = b.get(p + "ffn.fc1.weight", kMatrix, {E, F});
  l.fc1_b = b.get(p + "ffn.fc1.bias", kF32, {F});
  l.fc2 = b.get(p + "ffn.fc2.weight", kMatrix, {F, E});
  l.fc2_b = b.get(p + "ffn.fc2.bias", kF32, {E});
}

inline void bind_decoder_block(family::Binder& b, int i, int64_t D, int64_t G, DecoderBlock& l) {
  using family::kF32;
  using family::kMatrix;
  const std::string p = "dec.blocks." + std::to_string(i) + ".";
  l.norm_self = b.get(p + "norm_self.weight", kF32, {D});
  l.self_q = b.get(p + "self_attn.q.weight", kMatrix, {D, D});
  l.self_k = b.get(p + "self_attn.k.weight", kMatrix, {D, D});
  l.self_v = b.get(p + "self_attn.v.weight", kMatrix, {D, D});
  l.self_out = b.get(p + "self_attn.out.weight", kMatrix, {D, D});
  l.norm_cross = b.get(p + "norm_cross.weight", kF32, {D});
  l.cross_q = b.get(p + "cross_attn.q.weight", kMatrix, {D, D});
  l.cross_k = b.get(p + "cross_attn.k.weight", kMatrix, {D, D});
  l.cross_v = b.get(p + "cross_attn.v.weight", kMatrix, {D, D});
  l.cross_out = b.get(p + "cross_attn.out.weight", kMatrix, {D, D});
  l.norm_ffn = b.get(p + "norm_ffn.weight", kF32, {D});
  l.fc1 = b.get(p + "ffn.fc1.weight", kMatrix, {D, 2 * G});
  l.fc1_b = b.get(p + "ffn.fc1.bias", kF32, {2 * G});
  l.fc2 = b.get(p + "ffn.fc2.weight", kMatrix, {G, D});
  l.fc2_b = b.get(p + "ffn.fc2.bias", kF32, {D});
}

}  // namespace transcribe::moonshine
