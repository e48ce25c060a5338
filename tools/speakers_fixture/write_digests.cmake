# Writes DIR/rigged_digests.hpp: the SHA-256 of the rigged segmenter and voice model, so that
# the tests can build the meetings with the digests of the pair they install.
file(SHA256 ${DIR}/segment.onnx _seg)
file(SHA256 ${DIR}/voice.onnx _voice)
file(WRITE ${DIR}/rigged_digests.hpp
  "#pragma once\n#define BF_RIGGED_SPEAKER_SEGMENT_SHA256 \"${_seg}\"\n#define BF_RIGGED_SPEAKER_VOICE_SHA256 \"${_voice}\"\n")
