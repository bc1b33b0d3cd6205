// Element conversion, NHWC/NCHW layout transforms and dequantisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "Utilities/kz_tensor_structs.h"
#include "tensor_test_helpers.h"

using KZ::BasicTensor;
using kztest::expectKZException;
using kztest::makeTensor;
using kztest::tensorValues;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Small tensors are built with makeTensor, passed through one BasicTensor operation and read back
// with tensorValues for comparison with hand-computed values. convert returns a new tensor and
// leaves its source alone, while the two layout transforms and dequantize change the tensor they
// are called on. Tests of refused calls therefore check the exception text and then that shape,
// type or data pointer is still what it was. convert also serves as a tool in other tests,
// bringing one set of codes to each element type and back to double for comparison.
TEST(TensorConvert, IntegersWrapAndWidenToFloat)
{
    const BasicTensor source = makeTensor<uint8_t>(KZ_UINT8, {3}, {0, 127, 255});
    // 255 has the bit pattern 0xFF, which reads as -1 in a signed byte; 127 fits and stays.
    EXPECT_THAT(tensorValues<int8_t>(source.convert(KZ_INT8)), ElementsAre(0, 127, -1));
    EXPECT_THAT(tensorValues<float>(source.convert(KZ_FLT)), ElementsAre(0.0f, 127.0f, 255.0f));

    const BasicTensor wide = makeTensor<int16_t>(KZ_INT16, {2}, {300, -1});
    // 300 keeps its low byte, 300 - 256 = 44, and -1 becomes 255. Widening to uint64 extends the
    // sign first, so -1 gives the largest 64-bit value.
    EXPECT_THAT(tensorValues<uint8_t>(wide.convert(KZ_UINT8)), ElementsAre(44, 255));
    EXPECT_THAT(tensorValues<uint64_t>(wide.convert(KZ_UINT64)),
                ElementsAre(300u, std::numeric_limits<uint64_t>::max()));
}

TEST(TensorConvert, FloatToIntegerTruncatesTowardZero)
{
    const BasicTensor source = makeTensor<float>(KZ_FLT, {3}, {2.9f, -2.9f, 0.5f});
    // Rounding down would turn -2.9 into -3; dropping the fraction gives -2.
    EXPECT_THAT(tensorValues<int32_t>(source.convert(KZ_INT32)), ElementsAre(2, -2, 0));
    EXPECT_THAT(tensorValues<int64_t>(source.convert<int64_t>()), ElementsAre(2, -2, 0));
}

TEST(TensorConvert, FloatOutsideIntegerRangeSaturatesAndNanIsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A plain C++ cast of a float outside the target's range is undefined, so the conversion has
    // to clamp explicitly. 3e38 is still a finite float but lies beyond even int64, whereas 1000
    // and -1000 overflow the byte types and fit int64 unchanged.
    const BasicTensor source = makeTensor<float>(KZ_FLT, {4}, {1000.0f, -1000.0f, nan, 3e38f});
    EXPECT_THAT(tensorValues<uint8_t>(source.convert(KZ_UINT8)), ElementsAre(255, 0, 0, 255));
    EXPECT_THAT(tensorValues<int8_t>(source.convert(KZ_INT8)), ElementsAre(127, -128, 0, 127));
    EXPECT_THAT(tensorValues<int64_t>(source.convert(KZ_INT64)),
                ElementsAre(1000, -1000, 0, std::numeric_limits<int64_t>::max()));
}

TEST(TensorConvert, DoubleNarrowsToNearestFloat)
{
    const BasicTensor source = makeTensor<double>(KZ_DBL, {2}, {0.1, -1.0e10});
    // The expected values are the float literals, so the narrowed double must land on exactly the
    // same float as the compiler's own rounding.
    EXPECT_THAT(tensorValues<float>(source.convert(KZ_FLT)), ElementsAre(0.1f, -1.0e10f));
}

TEST(TensorConvert, KeepsDescriptionAndLeavesSourceUnchanged)
{
    const BasicTensor::quant_params_t quant{1, {{0.5, 3}, {0.25, -4}}};
    const BasicTensor source = makeTensor<int32_t>(KZ_INT32, {1, 2}, {-5, 6}, quant);
    const BasicTensor result = source.convert(KZ_DBL);
    EXPECT_EQ(result.m_id, source.m_id);
    EXPECT_EQ(result.m_name, source.m_name);
    EXPECT_EQ(result.m_shape, source.m_shape);
    EXPECT_FALSE(result.m_external);
    // The result has its own buffer and is not marked external, so it does not depend on the
    // source's memory.
    EXPECT_NE(result.m_data, source.m_data);
    EXPECT_EQ(result.m_quant_params.m_axis, 1);
    EXPECT_EQ(result.m_quant_params.quant_scales<double>(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(result.m_quant_params.quant_zeros<double>(), (std::vector<double>{3.0, -4.0}));
    // Applying entry 0 of the quantization would have given (-5 - 3) x 0.5 = -4 here.
    EXPECT_THAT(tensorValues<double>(result), ElementsAre(-5.0, 6.0));  // codes, not dequantised
    EXPECT_THAT(tensorValues<int32_t>(source), ElementsAre(-5, 6));
}

TEST(TensorConvert, EveryTargetTypeFromEverySourceType)
{
    const KZType types[] = {KZ_FLT,   KZ_UINT8, KZ_INT8, KZ_UINT16, KZ_INT16,
                            KZ_INT32, KZ_INT64, KZ_DBL,  KZ_UINT32, KZ_UINT64};
    for (const KZType from : types) {
        // 7 and 100 fit the narrowest type in the list, int8, so each of the 100 type pairs must
        // carry them over without loss.
        const BasicTensor source = makeTensor<uint8_t>(KZ_UINT8, {2}, {7, 100}).convert(from);
        for (const KZType to : types) {
            SCOPED_TRACE(std::string(KZ::Type2String(from)) + " -> " + KZ::Type2String(to));
            const BasicTensor result = source.convert(to);
            EXPECT_EQ(result.dataTypeGet(), to);
            EXPECT_THAT(tensorValues<double>(result.convert(KZ_DBL)), ElementsAre(7.0, 100.0));
        }
    }
}

TEST(TensorConvert, UndefinedTargetGivesEmptyAndRawSourceGivesZeros)
{
    const BasicTensor source = makeTensor<uint8_t>(KZ_UINT8, {2}, {1, 2});
    // An undefined target is not an error: the result has id -1 and no data, and the same null
    // data is expected for the out-of-list value 55 below.
    const BasicTensor none = source.convert(KZ_UNDEFINED);
    EXPECT_EQ(none.m_id, -1);
    EXPECT_EQ(none.m_data, nullptr);
    EXPECT_EQ(source.convert(static_cast<KZType>(55)).m_data, nullptr);

    BasicTensor raw;
    // alloc<char> produces a tensor of undefined element type. It is filled with 9 so that the
    // zeros expected after conversion cannot be copied bytes.
    raw.alloc<char>(3, "raw", {2, 2}, {}, nullptr);
    for (int i = 0; i < 4; ++i) {
        raw.data<char>()[i] = 9;
    }
    // The shape survives although the values cannot be interpreted, giving four zero elements of
    // the requested type.
    const BasicTensor zeros = raw.convert(KZ_UINT8);
    EXPECT_EQ(zeros.m_shape, (BasicTensor::shape_t{2, 2}));
    EXPECT_THAT(tensorValues<uint8_t>(zeros), ElementsAre(0, 0, 0, 0));

    EXPECT_EQ(BasicTensor().convert(KZ_FLT).m_data, nullptr);
}

// NHWC index of (n, h, w, c) and NCHW index of the same element.
uint64_t nhwcIndex(uint64_t n, uint64_t h, uint64_t w, uint64_t c, uint64_t H, uint64_t W, uint64_t C)
{
    // N is not needed because the batch is the outermost dimension. In a {1, 2, 2, 3} tensor,
    // element h=1, w=0, c=2 is at ((0 * 2 + 1) * 2 + 0) * 3 + 2 = 8.
    return ((n * H + h) * W + w) * C + c;
}
uint64_t nchwIndex(uint64_t n, uint64_t h, uint64_t w, uint64_t c, uint64_t H, uint64_t W, uint64_t C)
{
    // The same element of the {1, 2, 2, 3} example moves to ((0 * 3 + 2) * 2 + 1) * 2 + 0 = 10.
    return ((n * C + c) * H + h) * W + w;
}

TEST(TensorLayout, SingleBatchTransposeAndBack)
{
    std::vector<int32_t> values(12);
    std::iota(values.begin(), values.end(), 0);
    BasicTensor tensor = makeTensor<int32_t>(KZ_INT32, {1, 2, 2, 3}, values);
    // Kept to verify that the transform rearranges the existing buffer instead of replacing it.
    void* const data = tensor.m_data;

    tensor.NHWCToNCHW();
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 3, 2, 2}));
    // The values equal their old positions, so the list reads as a map: channel 0 came from 0, 3,
    // 6, 9, channel 1 from 1, 4, 7, 10, and channel 2 from 2, 5, 8, 11.
    EXPECT_THAT(tensorValues<int32_t>(tensor), ElementsAre(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11));
    EXPECT_EQ(tensor.m_data, data);
    EXPECT_EQ(tensor.m_id, 7);

    tensor.NCHWToNHWC();
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 2, 2, 3}));
    EXPECT_EQ(tensorValues<int32_t>(tensor), values);
}

TEST(TensorLayout, EachBatchEntryIsTransposedOnItsOwn)
{
    // Two batch entries of one pixel with two channels stay in their own entry.
    BasicTensor small = makeTensor<uint8_t>(KZ_UINT8, {2, 1, 1, 2}, {0, 1, 2, 3});
    small.NHWCToNCHW();
    EXPECT_EQ(small.m_shape, (BasicTensor::shape_t{2, 2, 1, 1}));
    EXPECT_THAT(tensorValues<uint8_t>(small), ElementsAre(0, 1, 2, 3));

    BasicTensor pair = makeTensor<uint8_t>(KZ_UINT8, {2, 1, 2, 2}, {0, 1, 2, 3, 10, 11, 12, 13});
    pair.NHWCToNCHW();
    // Each entry has the pixels (0, 1) and (2, 3), the second one offset by 10; gathering per
    // channel gives 0, 2, 1, 3 within each entry, and no value crosses from one entry to the
    // other.
    EXPECT_THAT(tensorValues<uint8_t>(pair), ElementsAre(0, 2, 1, 3, 10, 12, 11, 13));
}

TEST(TensorLayout, BatchesOfEveryElementSizeMatchTheIndexMapping)
{
    // {N, H, W, C}: channel counts on both sides of the small-count paths and above the tile width.
    // The larger images span many blocks of the in-place transform for every element size (16 KiB
    // blocks): their outputs are partly written straight into place and partly held back.
    const BasicTensor::shape_t shapes[] = {{3, 5, 7, 37},   {2, 3, 3, 4},    {2, 2, 1, 3},    {2, 4, 4, 1},
                                           {2, 1, 3, 2},    {2, 1, 1, 5},    {1, 3, 11, 3},   {2, 2, 3, 40},
                                           {2, 97, 211, 3}, {1, 64, 129, 4}, {3, 50, 41, 2},  {2, 33, 65, 5},
                                           {1, 40, 40, 37}, {2, 1, 9000, 3}, {1, 700, 1, 4}};
    for (const auto& shape : shapes) {
        const uint64_t N = shape[0], H = shape[1], W = shape[2], C = shape[3];
        std::vector<double> codes(N * H * W * C);
        for (size_t i = 0; i < codes.size(); ++i) {
            // 37 * i modulo 127 alone repeats every 127 positions, which could hide an element
            // moved by that distance. The i / 101 term shifts the pattern: position 0 holds 0, but
            // position 127 holds 1.
            codes[i] = static_cast<double>((i * 37 + i / 101) % 127);  // fits every type, positions differ
        }
        // These four types stand for element sizes of 1, 2, 4 and 8 bytes.
        for (const KZType type : {KZ_UINT8, KZ_INT16, KZ_FLT, KZ_DBL}) {
            SCOPED_TRACE(BasicTensor::shapeStringGet(shape) + " " + KZ::Type2String(type));
            // The codes are held once as doubles and converted to the type under test, so the same
            // vector can be compared after both directions.
            BasicTensor tensor = makeTensor<double>(KZ_DBL, shape, codes).convert(type);
            void* const data = tensor.m_data;
            tensor.NHWCToNCHW();
            ASSERT_EQ(tensor.m_data, data);
            // Fatal, because the index loops below assume this shape and element count.
            ASSERT_EQ(tensor.m_shape, (BasicTensor::shape_t{N, C, H, W}));
            const std::vector<double> nchw = tensorValues<double>(tensor.convert(KZ_DBL));
            for (uint64_t n = 0; n < N; ++n)
                for (uint64_t h = 0; h < H; ++h)
                    for (uint64_t w = 0; w < W; ++w)
                        for (uint64_t c = 0; c < C; ++c) {
                            // Stops at the first wrong element; the largest shape has 122802 of
                            // them, and one misplaced block would otherwise flood the output.
                            ASSERT_EQ(nchw[nchwIndex(n, h, w, c, H, W, C)], codes[nhwcIndex(n, h, w, c, H, W, C)]);
                        }
            tensor.NCHWToNHWC();
            EXPECT_EQ(tensor.m_shape, shape);
            EXPECT_EQ(tensor.m_data, data);
            // Going back must restore each code exactly, which also catches errors that the
            // forward check alone cannot see in NCHWToNHWC.
            EXPECT_EQ(tensorValues<double>(tensor.convert(KZ_DBL)), codes);
        }
    }
}

// The address space of this process, in bytes.
uint64_t addressSpaceBytes()
{
    // The first number in statm is the total mapped size in pages, hence the multiplication by the
    // page size. If it cannot be read, pages stays 0.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Lets this process map at most `more` bytes beyond what it has mapped now.
bool addressSpaceLimit(uint64_t more)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    // Only the soft limit is lowered, and it is capped at the hard limit because setrlimit rejects
    // a soft limit above it. An unlimited hard limit is the largest rlim_t, so the minimum then
    // picks the computed size.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, addressSpaceBytes() + more);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST(TensorLayout, ManyChannelsSplitWithinTheTensorsOwnSizeOfScratch)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve address space of their own";
#endif
    // Blocks of one pixel of 16384 one-byte channels: the output held back
    // while the input is read is about half the tensor, and its bookkeeping
    // must not cost more than that (a record per held element cost 24 bytes).
    constexpr uint64_t H = 64, W = 64, C = 16384;
    // The body runs in a child process, so the address space limit ends with it and does not reach
    // other tests. The tensor takes 64 x 64 x 16384 bytes, or 64 MiB, and the limit allows as much
    // again; 24 bytes for each of some 32 Mi held elements would need 768 MiB. The expected copy
    // is made before the limit is set, so that it does not use up the allowance. Exit status 0
    // means success, 1 a wrong element and 2 that the limit could not be set.
    EXPECT_EXIT(
        {
            std::vector<uint8_t> lender(H * W * C);
            for (size_t i = 0; i < lender.size(); ++i) {
                // The division shifts the sequence every 251 elements, so it does not simply
                // repeat with the modulus.
                lender[i] = static_cast<uint8_t>((i * 7 + i / 251) % 253);
            }
            const std::vector<uint8_t> codes = lender;
            BasicTensor tensor(0, "wide", {1, H, W, C}, KZ_UINT8, {}, lender.data());
            if (!addressSpaceLimit(lender.size())) {
                std::exit(2);
            }
            tensor.NHWCToNCHW();
            for (uint64_t c = 0; c < C; ++c) {
                // p counts pixels as h * W + w. With a single batch entry, c * H * W + p is the
                // NCHW position and p * C + c the NHWC position of the same element.
                for (uint64_t p = 0; p < H * W; ++p) {
                    if (lender[c * H * W + p] != codes[p * C + c]) {
                        // The parent sees the child's exit status, so a mismatch is reported
                        // through it and not through a test assertion.
                        std::exit(1);
                    }
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TensorLayout, BorrowedBufferIsTransformedInPlace)
{
    // Two pixels of three channels, (1, 2, 3) and (4, 5, 6). The caller's own vector must show the
    // new order, since the tensor keeps borrowing it.
    std::vector<uint16_t> lender{1, 2, 3, 4, 5, 6};
    BasicTensor tensor(0, "b", {1, 1, 2, 3}, KZ_UINT16, {}, lender.data());
    tensor.NHWCToNCHW();
    EXPECT_TRUE(tensor.m_external);
    EXPECT_EQ(tensor.m_data, lender.data());
    EXPECT_THAT(lender, ElementsAre(1, 4, 2, 5, 3, 6));
}

TEST(TensorLayout, ZeroDimensionOnlyRotatesTheShape)
{
    // A height of 0 means there are no elements to move, yet the dimensions must still be
    // reordered, and reordered back.
    BasicTensor tensor(0, "z", {1, 0, 4, 3}, KZ_FLT);
    tensor.NHWCToNCHW();
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 3, 0, 4}));
    tensor.NCHWToNHWC();
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 0, 4, 3}));
}

TEST(TensorLayout, RawBytesAndOtherRanksAreRefused)
{
    BasicTensor raw;
    // The shape has four dimensions and would be accepted, so the undefined element type is what
    // causes the refusal.
    raw.alloc<char>(0, "", {1, 2, 2, 1}, {}, nullptr);
    for (const bool to_nchw : {true, false}) {
        // Both directions are refused alike, and the shape must not be rotated before the type has
        // been checked.
        const std::string text = expectKZException(
            [&] { to_nchw ? raw.NHWCToNCHW() : raw.NCHWToNHWC(); }, KZ::ERR_EXECUTION_FAILED);
        EXPECT_THAT(text, HasSubstr("The type of tensor is not supported: KZ_UNDEFINED"));
        EXPECT_EQ(raw.m_shape, (BasicTensor::shape_t{1, 2, 2, 1}));
    }

    BasicTensor flat(0, "f", {2, 3, 4}, KZ_FLT);
    // The text must contain the offending shape, which has three dimensions instead of four.
    EXPECT_THAT(expectKZException([&] { flat.NHWCToNCHW(); }, KZ::ERR_EXECUTION_FAILED), HasSubstr("2x3x4"));
    EXPECT_EQ(flat.m_shape, (BasicTensor::shape_t{2, 3, 4}));
}

TEST(TensorDequantize, WholeTensorEntry)
{
    // Axis -1 means one scale and zero point for the whole tensor. Each value is (code - zero
    // point) x scale: (10 - 10) x 0.5 = 0 and (20 - 10) x 0.5 = 5.
    BasicTensor tensor = makeTensor<uint8_t>(KZ_UINT8, {2}, {10, 20}, BasicTensor::quant_params_t{-1, {{0.5, 10}}});
    tensor.dequantize<uint8_t, float>();
    EXPECT_EQ(tensor.dataTypeGet(), KZ_FLT);
    // Element type and size change together from one byte to four, while the element count and
    // shape stay. The quantization entry is still there afterwards.
    EXPECT_EQ(tensor.m_elem_size, 4u);
    EXPECT_EQ(tensor.m_linear_size, 2u);
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{2}));
    EXPECT_EQ(tensor.m_quant_params.m_scales.size(), 1u);
    EXPECT_THAT(tensorValues<float>(tensor), ElementsAre(0.0f, 5.0f));
}

TEST(TensorDequantize, EntryPerIndexOfTheAxis)
{
    // Entry 0 applies to codes 1 and 2 and leaves them as they are; entry 1 applies to 3 and 4,
    // giving (3 - 1) x 2 = 4 and (4 - 1) x 2 = 6.
    const BasicTensor::quant_params_t middle{1, {{1.0, 0}, {2.0, 1}}};
    BasicTensor tensor = makeTensor<int8_t>(KZ_INT8, {1, 2, 2}, {1, 2, 3, 4}, middle);
    tensor.dequantize<int8_t, float>();
    EXPECT_THAT(tensorValues<float>(tensor), ElementsAre(1.0f, 2.0f, 4.0f, 6.0f));

    // Axis 0 of {2, 1, 2}: the outer dimension repeats nothing; the last axis cycles per element.
    const BasicTensor::quant_params_t last{2, {{1.0, 0}, {10.0, 0}}};
    BasicTensor cycling = makeTensor<int32_t>(KZ_INT32, {2, 1, 2}, {1, 2, 3, 4}, last);
    cycling.dequantize<int32_t, float>();
    // The two entries alternate along the buffer: 1 x 1, 2 x 10, 3 x 1, 4 x 10.
    EXPECT_THAT(tensorValues<float>(cycling), ElementsAre(1.0f, 20.0f, 3.0f, 40.0f));

    // On the outermost axis each entry covers one half of the buffer: 1 - 1 and 2 - 1, then 3 x 3
    // and 4 x 3.
    const BasicTensor::quant_params_t first{0, {{1.0, 1}, {3.0, 0}}};
    BasicTensor outer = makeTensor<int16_t>(KZ_INT16, {2, 1, 2}, {1, 2, 3, 4}, first);
    outer.dequantize<int16_t, float>();
    EXPECT_THAT(tensorValues<float>(outer), ElementsAre(0.0f, 1.0f, 9.0f, 12.0f));
}

TEST(TensorDequantize, EveryInputType)
{
    const KZType types[] = {KZ_FLT,   KZ_UINT8, KZ_INT8, KZ_UINT16, KZ_INT16,
                            KZ_INT32, KZ_INT64, KZ_DBL,  KZ_UINT32, KZ_UINT64};
    for (const KZType type : types) {
        SCOPED_TRACE(KZ::Type2String(type));
        BasicTensor tensor = makeTensor<uint8_t>(KZ_UINT8, {2}, {4, 6}).convert(type);
        tensor.m_quant_params = BasicTensor::quant_params_t{-1, {{0.25, 2}}};
        // The input type is a template argument and must agree with the tensor's runtime type, so
        // each type needs its own call. The default branch takes KZ_UINT64, the one type of the
        // list without a label.
        switch (type) {
        case KZ_FLT: tensor.dequantize<float, float>(); break;
        case KZ_UINT8: tensor.dequantize<uint8_t, float>(); break;
        case KZ_INT8: tensor.dequantize<int8_t, float>(); break;
        case KZ_UINT16: tensor.dequantize<uint16_t, float>(); break;
        case KZ_INT16: tensor.dequantize<int16_t, float>(); break;
        case KZ_INT32: tensor.dequantize<int32_t, float>(); break;
        case KZ_INT64: tensor.dequantize<int64_t, float>(); break;
        case KZ_DBL: tensor.dequantize<double, float>(); break;
        case KZ_UINT32: tensor.dequantize<uint32_t, float>(); break;
        default: tensor.dequantize<uint64_t, float>(); break;
        }
        // (4 - 2) x 0.25 = 0.5 and (6 - 2) x 0.25 = 1, exact in float for each input type.
        EXPECT_THAT(tensorValues<float>(tensor), ElementsAre(0.5f, 1.0f));
    }
}

TEST(TensorDequantize, BorrowedBufferStaysWithItsLender)
{
    // Two borrowed bytes cannot hold two floats, so the result goes to a buffer of the tensor's
    // own. The external flag must be cleared with it and the lender's bytes left alone: (3 - 1) x
    // 2 = 4 and (5 - 1) x 2 = 8 appear in the tensor alone.
    std::vector<uint8_t> lender{3, 5};
    BasicTensor tensor(0, "b", {2}, KZ_UINT8, BasicTensor::quant_params_t{-1, {{2.0, 1}}}, lender.data());
    tensor.dequantize<uint8_t, float>();
    EXPECT_FALSE(tensor.m_external);
    EXPECT_NE(tensor.m_data, static_cast<void*>(lender.data()));
    EXPECT_THAT(lender, ElementsAre(3, 5));
    EXPECT_THAT(tensorValues<float>(tensor), ElementsAre(4.0f, 8.0f));
}

TEST(TensorDequantize, NoElementsDoesNothingWhateverTheType)
{
    BasicTensor tensor(0, "e", {0, 3}, KZ_FLT);
    // The requested uint8_t contradicts the float tensor, but without elements this is no error
    // and the type stays float. A bad scale is still refused on an empty tensor, as the {0} case
    // of ScalesMustBeFiniteAndPositive expects.
    tensor.dequantize<uint8_t, float>();
    EXPECT_EQ(tensor.dataTypeGet(), KZ_FLT);
    BasicTensor empty;
    empty.dequantize<int8_t, float>();
    EXPECT_EQ(empty.m_data, nullptr);
}

TEST(TensorDequantize, TypeMismatchNamesBothTypes)
{
    // The template arguments are fixed at compile time, so each case carries its call as a
    // function to let one loop run them all.
    struct Case {
        KZType type;
        std::function<void(BasicTensor&)> call;
        const char* expected;
    };
    const Case cases[] = {
        {KZ_FLT, [](BasicTensor& t) { t.dequantize<uint8_t, float>(); }, "tensor data type float32 does not match requested char"},
        {KZ_UINT8, [](BasicTensor& t) { t.dequantize<float, float>(); }, "tensor data type uint8 does not match requested float"},
        {KZ_INT8, [](BasicTensor& t) { t.dequantize<uint16_t, float>(); }, "tensor data type int8 does not match requested int"},
        {KZ_INT32, [](BasicTensor& t) { t.dequantize<double, float>(); }, "tensor data type int32 does not match requested double"},
    };
    // The messages name the requested type by kind and not by width: uint8_t shows up as char and
    // uint16_t as int, while the tensor's own type has its full name.
    for (const auto& entry : cases) {
        BasicTensor tensor(0, "m", {2}, entry.type);
        void* const data = tensor.m_data;
        EXPECT_THAT(expectKZException([&] { entry.call(tensor); }, KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr(std::string("Dequantize: ") + entry.expected));
        EXPECT_EQ(tensor.m_data, data);
        EXPECT_EQ(tensor.dataTypeGet(), entry.type);
    }
}

// A scale that is not a finite positive number maps the codes to nothing
// meaningful: the tensor is refused, by name, and left as it was.
TEST(TensorDequantize, ScalesMustBeFiniteAndPositive)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each expected text holds the scale as printed and the index of its entry, so the reported
    // entry is checked along with the value.
    struct Case {
        BasicTensor::shape_t shape;
        BasicTensor::quant_params_t quant;
        const char* expected;
    };
    const Case cases[] = {
        {{3}, {-1, {{nan, 0}}}, "scale nan in entry 0"},
        {{3}, {-1, {{inf, 0}}}, "scale inf in entry 0"},
        {{3}, {-1, {{-inf, 0}}}, "scale -inf in entry 0"},
        {{3}, {-1, {{0.0, 0}}}, "scale 0 in entry 0"},
        {{3}, {-1, {{-0.0, 0}}}, "scale -0 in entry 0"},
        {{3}, {-1, {{-0.5, 3}}}, "scale -0.5 in entry 0"},
        // Finite as a double, infinite as the float the values are.
        {{3}, {-1, {{1e39, 0}}}, "scale 1e+39 in entry 0"},
        {{1, 3}, {1, {{1.0, 0}, {0.5, 0}, {nan, 0}}}, "scale nan in entry 2"},
        // Whatever the tensor's size: an empty tensor with such a scale is no better.
        {{0}, {-1, {{nan, 0}}}, "scale nan in entry 0"},
    };
    for (const auto& entry : cases) {
        BasicTensor tensor(7, "q", entry.shape, KZ_UINT8, entry.quant);
        void* const data = tensor.m_data;
        // A refusal must come before any change, so type and data pointer are compared afterwards.
        EXPECT_THAT(expectKZException([&] { tensor.dequantize<uint8_t, float>(); }, KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr(std::string("Dequantize: tensor 'q' (id 7) has quantization ") + entry.expected +
                              "; a scale must be a finite positive number"));
        EXPECT_EQ(tensor.dataTypeGet(), KZ_UINT8);
        EXPECT_EQ(tensor.m_data, data);
    }
    // A float scale at which the codes leave the float range: 255 x 1e37 would be infinite.
    for (const auto& quant : {BasicTensor::quant_params_t{-1, {{1e37, 0}}},
                              BasicTensor::quant_params_t{1, {{1.0, 0}, {3e36, 128}, {1.0, 0}}}}) {
        // The test stores no codes of its own, so the limit concerns what a uint8 code could
        // reach. With scale 3e36 and zero point 128, code 0 would give -3.84e38, past the float
        // limit of about 3.4e38.
        BasicTensor tensor(7, "q", {1, 3}, KZ_UINT8, quant);
        EXPECT_THAT(expectKZException([&] { tensor.dequantize<uint8_t, float>(); }, KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr("Dequantize: tensor 'q' (id 7) has quantization scale " +
                              std::string(quant.m_axis < 0 ? "1e+37 in entry 0" : "3e+36 in entry 1") +
                              ", at which its codes dequantise beyond the float range"));
        EXPECT_EQ(tensor.dataTypeGet(), KZ_UINT8);
    }
    // Up to the float range a large scale is a scale: 255 x 1e36 is a float.
    BasicTensor large = makeTensor<uint8_t>(KZ_UINT8, {1}, {255}, BasicTensor::quant_params_t{-1, {{1e36, 0}}});
    large.dequantize<uint8_t, float>();
    EXPECT_THAT(tensorValues<float>(large), ElementsAre(static_cast<float>(255 * 1e36)));
    // The smallest positive scales are scales all the same.
    BasicTensor tiny = makeTensor<uint8_t>(KZ_UINT8, {1}, {4}, BasicTensor::quant_params_t{-1, {{1e-40, 2}}});
    tiny.dequantize<uint8_t, float>();
    EXPECT_THAT(tensorValues<float>(tiny), ElementsAre(static_cast<float>(2 * 1e-40)));
}

TEST(TensorDequantize, AxisOutOfRange)
{
    // Three dimensions allow axes 0 to 2, so the upper bound printed in the message is exclusive.
    BasicTensor tensor(0, "a", {1, 2, 2}, KZ_UINT8, BasicTensor::quant_params_t{3, {{1.0, 0}}});
    EXPECT_THAT(expectKZException([&] { tensor.dequantize<uint8_t, float>(); }, KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("Dequantize: tensor quantization axis 3 is out of range 0..3"));
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UINT8);
}

TEST(TensorDequantize, EntryCountMustMatchTheAxis)
{
    struct Case {
        BasicTensor::quant_params_t quant;
        const char* expected;
    };
    // The tensor below is {2, 3}: axis 1 needs three entries, one per index, and axis -1 exactly
    // one. Both too few and too many are refused.
    const Case cases[] = {
        {{-1, {}}, "has 0 scale/zero-point entries, while 1 is expected"},
        {{-1, {{1.0, 0}, {2.0, 0}}}, "has 2 scale/zero-point entries, while 1 is expected"},
        {{1, {{1.0, 0}}}, "has 1 scale/zero-point entries, while 3 are expected for axis 1"},
        {{1, {{1.0, 0}, {1.0, 0}, {1.0, 0}, {1.0, 0}}}, "has 4 scale/zero-point entries, while 3 are expected"},
    };
    for (const auto& entry : cases) {
        BasicTensor tensor(0, "q", {2, 3}, KZ_UINT8, entry.quant);
        EXPECT_THAT(expectKZException([&] { tensor.dequantize<uint8_t, float>(); }, KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr(entry.expected));
        EXPECT_EQ(tensor.dataTypeGet(), KZ_UINT8);
    }
}

}  // namespace
