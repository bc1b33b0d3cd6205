/*
 * Looks up names for Akida library values in two constant tables, one searched by version fields,
 * one indexed by enum value. Values outside them get a fallback, not an error.
 */
#include "runtime_plugins/akida/akida_arch_names.h"

#include <cstdint>

namespace KZ::akida_names {

namespace {

struct Architecture {
    uint8_t vendor_id;
    uint8_t product_id;
    uint8_t major_rev;
    uint8_t minor_rev;
    const char* name;
};

constexpr Architecture architectures[] = {
    {0xBC, 0x00, 0, 1, "NSOC_V1"},       {0xBC, 0x00, 0, 2, "NSOC_V2"}, {0xBC, 0xA1, 3, 6, "TWONODESIP_V1"},
    {0xBC, 0xA1, 3, 9, "AKD1500_V1"},    {0xBC, 0xA2, 0, 0, "FPGA_V2"},
};

// A name's position is the numeric value of its akida::TensorType, so reordering entries would
// mislabel types.
constexpr const char* tensor_type_names[] = {"int32", "float32", "uint8", "int16", "int8",
                                             "int4",  "int2",    "uint4", "uint2", "bit"};

}  // namespace

std::string to_arch_string(const akida::HwVersion& version, const std::string& description)
{
    // All four fields must match: two rows share 0xBC, 0xA1 and major 3, and only minor 6 or 9
    // separates them.
    for (const Architecture& known : architectures) {
        if (known.vendor_id == version.vendor_id && known.product_id == version.product_id &&
            known.major_rev == version.major_rev && known.minor_rev == version.minor_rev) {
            return known.name;
        }
    }
    return description;
}

const char* tensorTypeName(akida::TensorType type)
{
    const auto index = static_cast<int32_t>(type);
    // Ten names allow indexes 0 to 9; -1 or 10 gives "unknown".
    constexpr int32_t count = sizeof tensor_type_names / sizeof tensor_type_names[0];
    return index >= 0 && index < count ? tensor_type_names[index] : "unknown";
}

}  // namespace KZ::akida_names
