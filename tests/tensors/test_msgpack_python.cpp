// MessagePack round trip against an independent decoder and encoder: Python's msgpack.
//
// The test writes a result encoded by the code, has /usr/bin/python3 decode it
// (bin values become bytes) and write back what it decoded as JSON text, and has
// it encode a document of its own, which the code then reads back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"
#include "tensor_test_helpers.h"
#include "tests/support/kz_python_helpers.h"

using KZ::json;

namespace {

// One run of the Python script held here serves both directions. Its three arguments are the file
// to decode, the JSON file for what it decoded, and the MessagePack file it encodes itself. The
// C++ side has to finish writing the script and the source file before it starts Python, and reads
// the two outputs after a zero exit status. JSON has no byte type, so plain() in the script and
// bytesAsObjects() in C++ turn binary values into the same marker object, which lets the two views
// be compared with ==.
const char* const g_script = R"PY(
import json, sys
import msgpack

source, decoded_path, encoded_path = sys.argv[1:4]

with open(source, "rb") as stream:
    value = msgpack.unpackb(stream.read(), raw=False)

def plain(item):
    if isinstance(item, bytes):
        return {"__bytes__": list(item)}
    if isinstance(item, dict):
        return {key: plain(member) for key, member in item.items()}
    if isinstance(item, list):
        return [plain(member) for member in item]
    return item

with open(decoded_path, "w") as stream:
    json.dump(plain(value), stream)

document = {
    "success": False,
    "msg": "d\u00e9cod\u00e9 \u2713",
    "data": bytes(range(256)),
    "empty_bytes": b"",
    "big": 2**64 - 1,
    "lowest": -2**63,
    "minus_one": -1,
    "pi": 3.141592653589793,
    "nested": [None, True, [1.5, "x"], {"k": b"\x00\xff"}],
    "empty": {},
}
with open(encoded_path, "wb") as stream:
    stream.write(msgpack.packb(document, use_bin_type=True))
)PY";

// The decoder's view of a value: every binary value as {"__bytes__": [byte, ...]}.
json bytesAsObjects(const json& value)
{
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        // A brace list whose one element is a pair starting with a string becomes an object, so
        // bytes 00 FF give {"__bytes__": [0, 255]}.
        return json{{"__bytes__", std::vector<int>(bytes.begin(), bytes.end())}};
    }
    if (value.is_object()) {
        json result = json::object();
        for (const auto& item : value.items()) {
            result[item.key()] = bytesAsObjects(item.value());
        }
        return result;
    }
    if (value.is_array()) {
        json result = json::array();
        for (const auto& member : value) {
            result.push_back(bytesAsObjects(member));
        }
        return result;
    }
    // Strings, numbers, booleans and null have a JSON form of their own and pass through as they
    // are.
    return value;
}

TEST(MessagePackPython, RoundTripBothWays)
{
    if (!kztest::pythonHasModules("msgpack")) {
        GTEST_SKIP() << "python3-msgpack is not installed";
    }
    kztest::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const auto script = scratch.path() / "roundtrip.py";
    const auto source = scratch.path() / "from_code.msgpack";
    const auto decoded = scratch.path() / "decoded.json";
    const auto encoded = scratch.path() / "from_python.msgpack";

    KZ::BasicTensor scores = kztest::makeTensor<float>(KZ_FLT, {1, 2, 2}, {0.5f, -1.25f, 3.0e-8f, 1.0e30f},
                                                       KZ::BasicTensor::quant_params_t{1, {{0.1, 3}, {2.0, -128}}});
    // Only the last byte is set; the check for [0, 0, 255] below therefore also relies on a new
    // tensor starting out zero-filled.
    KZ::BasicTensor bytes(2, "raw", {3}, KZ_UINT8);
    bytes.data<uint8_t>()[2] = 0xFF;
    const json result = {
        {"success", true},
        {"frame", -17},
        {"big", std::numeric_limits<uint64_t>::max()},
        {"lowest", std::numeric_limits<int64_t>::min()},
        {"score", 0.1},
        {"half", 0.5},
        {"label", "person \u00e9\u2713"},
        {"flags", {true, false, nullptr}},
        {"tensors", {KZ::JsonHelper::tensorSerialize(scores), KZ::JsonHelper::tensorSerialize(bytes)}},
    };
    {
        // Both streams are temporaries, closed at the end of their statements, so the files are
        // complete on disk before Python opens them.
        std::ofstream(script) << g_script;
        const std::string packed = KZ::JsonHelper::jsonSerializeStr(result);
        // The length is passed explicitly because packed data can contain zero bytes.
        std::ofstream(source, std::ios::binary).write(packed.data(), static_cast<std::streamsize>(packed.size()));
    }

    // A fatal assertion, since after a failed run the two output files may be absent or
    // incomplete.
    ASSERT_EQ(kztest::runCommand(std::string(kztest::g_python) + " '" + script.string() + "' '" + source.string() + "' '" +
                  decoded.string() + "' '" + encoded.string() + "'"),
              0);

    // Code -> Python: the decoder saw exactly the values the code encoded, bin values as bytes.
    const json seen_by_python = json::parse(kztest::readAll(decoded));
    EXPECT_EQ(seen_by_python, bytesAsObjects(result));
    EXPECT_EQ(seen_by_python["tensors"][1]["data"]["__bytes__"], json::array({0, 0, 255}));

    // Python -> code.
    const json read_back = json::from_msgpack(kztest::readAll(encoded));
    // The inner braces matter: {1.5, "x"} is an array, while {{"k", ...}} is an object with one
    // key. json::binary({}) is an empty binary value, distinct from null and from an empty array.
    json expected = {
        {"success", false},
        {"msg", "d\u00e9cod\u00e9 \u2713"},
        {"empty_bytes", json::binary({})},
        {"big", std::numeric_limits<uint64_t>::max()},
        {"lowest", std::numeric_limits<int64_t>::min()},
        {"minus_one", -1},
        {"pi", 3.141592653589793},
        {"nested", {nullptr, true, {1.5, "x"}, {{"k", json::binary({0x00, 0xFF})}}}},
        {"empty", json::object()},
    };
    std::vector<uint8_t> all_bytes(256);
    for (int i = 0; i < 256; ++i) {
        all_bytes[i] = static_cast<uint8_t>(i);
    }
    // With 256 bytes this value is one longer than the 8-bit length form of a MessagePack bin can
    // describe, so it also exercises the 16-bit length, besides covering each byte value once.
    expected["data"] = json::binary(all_bytes);
    EXPECT_EQ(read_back, expected);
    // The document has success set to false, so errorCheck is expected to return its msg text,
    // with the non-ASCII characters intact.
    EXPECT_EQ(KZ::JsonHelper::errorCheck(read_back, "", false), "d\u00e9cod\u00e9 \u2713");
}

}  // namespace
