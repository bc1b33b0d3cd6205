#pragma once
// A result's MessagePack encoding (what JsonHelper::jsonSerializeStr gives)
// written into a buffer of a connection's pool (Core/kz_frame_buffer_pool.h):
// its size is found first, so the encoding goes into a buffer of exactly
// that size, a spare of an earlier result when it is large, and is never
// copied as it grows. The buffer comes back to the pool when the holder goes.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_frame_buffer_pool.h"

namespace KZ {

using json = nlohmann::json;

std::shared_ptr<FrameBuffer> resultEncode(const json& result, FrameBufferPool& buffers);

}  // namespace KZ
