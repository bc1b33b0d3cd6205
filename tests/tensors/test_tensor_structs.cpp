// Tensor container: element types, allocation and ownership, moves, queries, reshaping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/kz_tensor_structs.h"
#include "tensor_test_helpers.h"

using KZ::BasicTensor;
using ::testing::HasSubstr;

namespace {

// One row for each element type, listing what the conversions and a tensor of that type must
// report. numpy_name and size are compared with what a tensor built from the type returns, while
// name is checked in both directions, from enumerator to text and back.
struct TypeRow {
    KZType type;
    int value;
    const char* name;
    const char* numpy_name;
    size_t size;
};

// The value column pins the numeric value of each enumerator, so reordering the enum fails here
// even if the names still convert correctly.
const TypeRow g_rows[] = {
    {KZ_FLT, 0, "KZ_FLT", "float32", 4},       {KZ_UINT8, 1, "KZ_UINT8", "uint8", 1},
    {KZ_INT8, 2, "KZ_INT8", "int8", 1},        {KZ_UINT16, 3, "KZ_UINT16", "uint16", 2},
    {KZ_INT16, 4, "KZ_INT16", "int16", 2},     {KZ_INT32, 5, "KZ_INT32", "int32", 4},
    {KZ_INT64, 6, "KZ_INT64", "int64", 8},     {KZ_DBL, 7, "KZ_DBL", "float64", 8},
    {KZ_UINT32, 8, "KZ_UINT32", "uint32", 4},  {KZ_UINT64, 9, "KZ_UINT64", "uint64", 8},
};

TEST(TensorTypes, TableOfNamesValuesSizesAndNumpyNames)
{
    for (const auto& row : g_rows) {
        // Adds the type name to a failure message, since the expectations below are shared by ten
        // rows.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.type), row.value);
        EXPECT_STREQ(KZ::Type2String(row.type), row.name);
        EXPECT_EQ(KZ::String2KZType(row.name), row.type);

        // The shape is the same for each row, so the element count stays 2 * 3 = 6 while the
        // element size follows the type. A KZ_INT16 tensor, for example, has 6 elements of 2
        // bytes.
        BasicTensor tensor(1, "x", {2, 3}, row.type);
        EXPECT_EQ(tensor.dataTypeGet(), row.type);
        EXPECT_EQ(tensor.numpyTypeGet(), row.numpy_name);
        EXPECT_EQ(tensor.m_elem_size, row.size);
        EXPECT_EQ(tensor.m_linear_size, 6u);
    }
    // The undefined value follows directly after the last row's 9, so a new enumerator placed
    // before it changes this number too.
    EXPECT_EQ(static_cast<int>(KZ_UNDEFINED), 10);
}

TEST(TensorTypes, UnknownNamesAndValuesAreUndefined)
{
    // Lookup by name is exact: a change of case, a trailing blank or the NumPy name all miss. The
    // text "KZ_UNDEFINED" gives the same result as an unknown name, so a caller cannot tell the
    // two apart by the return value.
    for (const char* name : {"kz_flt", "", "KZ_UNDEFINED", "KZ_FLT ", "float32"}) {
        EXPECT_EQ(KZ::String2KZType(name), KZ_UNDEFINED) << name;
    }
    for (int value : {10, 11, 200, -1}) {
        EXPECT_STREQ(KZ::Type2String(static_cast<KZType>(value)), "KZ_UNDEFINED") << value;
    }
}

TEST(TensorAlloc, OwnedBufferIsZeroFilledWithSizesOfTheShape)
{
    // The axis is 1, and dimension 1 of the shape {1, 2, 3} has extent 2, which is why there are
    // two scale and zero-point pairs.
    BasicTensor::quant_params_t quant{1, {{0.5, 3}, {0.25, -2}}};
    BasicTensor tensor(4, "input", {1, 2, 3}, KZ_INT16, quant);
    EXPECT_EQ(tensor.m_id, 4);
    EXPECT_EQ(tensor.m_name, "input");
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 2, 3}));
    EXPECT_EQ(tensor.m_linear_size, 6u);
    EXPECT_EQ(tensor.m_elem_size, 2u);
    EXPECT_FALSE(tensor.m_external);
    EXPECT_EQ(tensor.m_quant_params.m_axis, 1);
    // The pairs come back as two parallel vectors: {0.5, 3} and {0.25, -2} give the scales {0.5,
    // 0.25} and the zero points {3, -2}, converted to the requested type.
    EXPECT_EQ(tensor.m_quant_params.quant_scales<double>(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(tensor.m_quant_params.quant_zeros<double>(), (std::vector<double>{3.0, -2.0}));
    EXPECT_EQ(kztest::tensorValues<int16_t>(tensor), std::vector<int16_t>(6, 0));
}

// The element count is the product of the dimensions. An empty product is 1, so a tensor without
// dimensions holds one value, while {3, 0, 2} gives 3 * 0 * 2 = 0 elements and still keeps its
// type.
TEST(TensorAlloc, EmptyShapeIsOneElementAndZeroDimensionIsNone)
{
    BasicTensor scalar(0, "s", {}, KZ_DBL);
    EXPECT_EQ(scalar.m_linear_size, 1u);
    EXPECT_NE(scalar.data<double>(), nullptr);
    EXPECT_EQ(*scalar.data<double>(), 0.0);

    BasicTensor none(0, "n", {3, 0, 2}, KZ_FLT);
    EXPECT_EQ(none.m_linear_size, 0u);
    EXPECT_EQ(none.dataTypeGet(), KZ_FLT);
}

TEST(TensorAlloc, UndefinedTypeLeavesTensorAsItWas)
{
    // The constructor does not throw for an undefined type. The tensor keeps its default state, so
    // the id is -1 and not the 9 passed in.
    BasicTensor never(9, "x", {4}, KZ_UNDEFINED);
    EXPECT_EQ(never.m_id, -1);
    EXPECT_EQ(never.m_data, nullptr);
    EXPECT_TRUE(never.m_name.empty());

    BasicTensor tensor(3, "kept", {2}, KZ_UINT8);
    // A marker in the old buffer: together with the saved address it shows that a refused alloc
    // neither releases, replaces nor clears the existing storage.
    tensor.data<uint8_t>()[1] = 42;
    void* const data = tensor.m_data;
    for (int value : {10, 200}) {
        tensor.alloc(5, "other", {8}, static_cast<KZType>(value), BasicTensor::quant_params_t(), nullptr);
        EXPECT_EQ(tensor.m_id, 3);
        EXPECT_EQ(tensor.m_name, "kept");
        EXPECT_EQ(tensor.m_data, data);
        EXPECT_EQ(tensor.data<uint8_t>()[1], 42);
    }
}

// The element count would be 2^40 * 2^40 = 2^80. Reduced to 64 bits that product is 0, which would
// look like a valid empty tensor, so the overflow has to be detected while multiplying.
TEST(TensorAlloc, HugeElementCountFailsWithoutAllocating)
{
    BasicTensor tensor;
    EXPECT_THROW(tensor.alloc(1, "big", {1ull << 40, 1ull << 40}, KZ_FLT, {}, nullptr), std::bad_array_new_length);
    EXPECT_EQ(tensor.m_data, nullptr);
}

TEST(TensorAlloc, ReallocatingFromOwnFieldsKeepsThem)
{
    BasicTensor tensor(2, "same", {2, 2}, KZ_UINT8, BasicTensor::quant_params_t{0, {{2.0, 1}, {3.0, 2}}});
    // The arguments are the tensor's own fields. If alloc cleared the old state before it had
    // finished with them, the name, shape and quantisation would come out empty. The type change
    // also grows the storage from 4 to 16 bytes, so the old buffer cannot simply stay.
    tensor.alloc(tensor.m_id, tensor.m_name, tensor.m_shape, KZ_FLT, tensor.m_quant_params, nullptr);
    EXPECT_EQ(tensor.m_id, 2);
    EXPECT_EQ(tensor.m_name, "same");
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{2, 2}));
    EXPECT_EQ(tensor.m_quant_params.m_scales.size(), 2u);
    EXPECT_EQ(tensor.dataTypeGet(), KZ_FLT);
}

TEST(TensorOwnership, BorrowedBufferIsUsedAsIsAndSurvivesDealloc)
{
    // Declared outside the block so that the lender outlives the tensor: a borrowed buffer belongs
    // to the caller, who must keep it alive while the tensor uses it.
    std::vector<float> lender{1.5f, 2.5f, 3.5f};
    {
        BasicTensor tensor(1, "b", {3}, KZ_FLT, {}, lender.data());
        EXPECT_TRUE(tensor.m_external);
        EXPECT_EQ(tensor.data<float>(), lender.data());
        EXPECT_EQ(kztest::tensorValues<float>(tensor), lender);  // not zero-filled
        // After this call the tensor no longer refers to the lender, and its destructor at the end
        // of the block runs on an already emptied object.
        tensor.dealloc();
        EXPECT_EQ(tensor.m_data, nullptr);
        EXPECT_FALSE(tensor.m_external);
    }
    EXPECT_EQ(lender, (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

TEST(TensorOwnership, DeallocEmptiesEverythingButTheHolder)
{
    BasicTensor tensor;
    tensor.m_data_holder = std::vector<int32_t>{1, 2, 3};
    // A reference into the holder, so that alloc borrows the very buffer the tensor carries. The
    // holder must be filled first, because assigning to it later would replace the storage behind
    // m_data.
    auto& held = std::get<std::vector<int32_t>>(tensor.m_data_holder);
    // The template argument supplies the element type here, in place of a KZType value. Axis 0 has
    // extent 3, hence three pairs.
    tensor.alloc<int32_t>(8, "h", {3}, BasicTensor::quant_params_t{0, {{2.0, 1}, {1.0, 0}, {1.0, 0}}}, held.data());
    tensor.dealloc();

    EXPECT_EQ(tensor.m_id, -1);
    EXPECT_TRUE(tensor.m_name.empty());
    EXPECT_TRUE(tensor.m_shape.empty());
    EXPECT_EQ(tensor.m_linear_size, 0u);
    EXPECT_EQ(tensor.m_elem_size, 0u);
    EXPECT_EQ(tensor.m_type, nullptr);
    EXPECT_EQ(tensor.m_quant_params.m_axis, -1);
    // Quantisation returns to its default of one neutral pair, scale 1 and zero point 0, and not
    // to an empty list. The size is asserted because the next lines index the first pair.
    ASSERT_EQ(tensor.m_quant_params.m_scales.size(), 1u);
    EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_scale, 1.0);
    EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_zero, 0);
    EXPECT_EQ(std::get<std::vector<int32_t>>(tensor.m_data_holder), (std::vector<int32_t>{1, 2, 3}));
}

TEST(TensorOwnership, HeldBytesStayAtTheirAddressWhenTheTensorMoves)
{
    BasicTensor tensor;
    tensor.m_data_holder = std::string(4096, 'z');  // heap storage, never the short-text buffer
    auto& text = std::get<std::string>(tensor.m_data_holder);
    // char has no KZType of its own, so the tensor counts as raw bytes: its type reads as
    // undefined and its NumPy name as "void", although it has a usable buffer.
    tensor.alloc<char>(0, "", {text.size()}, {}, text.data());
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UNDEFINED);
    EXPECT_EQ(tensor.numpyTypeGet(), "void");

    // Moving a long string hands over its heap block, so m_data stays valid. Characters stored
    // inside the string object itself would change address with the move and leave m_data pointing
    // into the old tensor.
    BasicTensor moved(std::move(tensor));
    const auto& moved_text = std::get<std::string>(moved.m_data_holder);
    EXPECT_EQ(moved.m_data, moved_text.data());
    EXPECT_EQ(moved.data<char>()[4095], 'z');
    // The source's holder is back at its first alternative, so it no longer claims the text.
    EXPECT_EQ(tensor.m_data_holder.index(), 0u);
}

TEST(TensorMove, ConstructionTakesEverythingAndEmptiesTheSource)
{
    BasicTensor source(5, "src", {2}, KZ_INT32, BasicTensor::quant_params_t{0, {{1.0, 0}, {2.0, 0}}});
    source.data<int32_t>()[0] = -9;
    void* const data = source.m_data;

    BasicTensor target(std::move(source));
    EXPECT_EQ(target.m_id, 5);
    EXPECT_EQ(target.m_name, "src");
    EXPECT_EQ(target.m_data, data);
    EXPECT_EQ(target.data<int32_t>()[0], -9);
    EXPECT_EQ(target.m_quant_params.m_scales.size(), 2u);

    EXPECT_EQ(source.m_data, nullptr);
    EXPECT_EQ(source.m_id, -1);
    EXPECT_EQ(source.m_type, nullptr);
    EXPECT_EQ(source.m_linear_size, 0u);
    EXPECT_EQ(source.m_elem_size, 0u);
    EXPECT_TRUE(source.m_name.empty());
    EXPECT_TRUE(source.m_shape.empty());
    // A moved-from tensor has no scale pairs at all, unlike one after dealloc, which has the
    // single default pair.
    EXPECT_TRUE(source.m_quant_params.m_scales.empty());
}

TEST(TensorMove, AssignmentReleasesTargetAndTakesSource)
{
    BasicTensor source(1, "a", {3}, KZ_UINT8);
    source.data<uint8_t>()[2] = 200;
    // The target starts with a larger buffer of another type, 100 * 8 = 800 bytes, so assignment
    // has to give up existing storage as well as take over the new.
    BasicTensor target(2, "b", {100}, KZ_DBL);

    target = std::move(source);
    EXPECT_EQ(target.m_id, 1);
    EXPECT_EQ(target.dataTypeGet(), KZ_UINT8);
    EXPECT_EQ(kztest::tensorValues<uint8_t>(target), (std::vector<uint8_t>{0, 0, 200}));
    EXPECT_EQ(source.m_data, nullptr);
    EXPECT_EQ(source.m_id, -1);
}

TEST(TensorMove, SelfMoveKeepsTheData)
{
    BasicTensor tensor(3, "self", {2}, KZ_INT64);
    tensor.data<int64_t>()[1] = 77;
    BasicTensor& alias = tensor;
    // Source and target are the same object. An assignment that released its target first would
    // destroy the data it was about to take.
    tensor = std::move(alias);
    EXPECT_EQ(tensor.m_id, 3);
    EXPECT_EQ(tensor.m_name, "self");
    EXPECT_EQ(kztest::tensorValues<int64_t>(tensor), (std::vector<int64_t>{0, 77}));
}

TEST(TensorMove, VectorsOfTensorsMoveWithoutCopying)
{
    KZ::BasicTensorVector frame;
    frame.emplace_back(0, "a", BasicTensor::shape_t{2}, KZ_FLT);
    void* const data = frame[0].m_data;
    // Each time the vector outgrows its capacity, its tensors are transferred to new storage. The
    // unchanged address of the first buffer shows that they are moved and not duplicated.
    for (int i = 1; i < 20; ++i) {  // force reallocations
        frame.emplace_back(i, "x", BasicTensor::shape_t{1}, KZ_UINT8);
    }
    KZ::BasicTensorVector moved = std::move(frame);
    EXPECT_EQ(moved[0].m_data, data);
    EXPECT_EQ(moved[19].m_id, 19);
}

TEST(TensorQueries, TypedViewOnlyForTheNativeType)
{
    BasicTensor tensor(0, "v", {2}, KZ_UINT16);
    EXPECT_NE(tensor.data<uint16_t>(), nullptr);
    // int16_t has the same size as uint16_t but is still refused: the view depends on the exact
    // type, and a mismatch gives null instead of an exception, so callers must check the pointer.
    EXPECT_EQ(tensor.data<int16_t>(), nullptr);
    EXPECT_EQ(tensor.data<float>(), nullptr);
    const BasicTensor& view = tensor;
    EXPECT_EQ(view.data<uint16_t>(), tensor.data<uint16_t>());
    EXPECT_EQ(BasicTensor().data<float>(), nullptr);
}

TEST(TensorQueries, ShapeStrings)
{
    EXPECT_EQ(BasicTensor::shapeStringGet({1, 3, 224, 224}), "1x3x224x224");
    EXPECT_EQ(BasicTensor::shapeStringGet({7}), "7");
    // An empty shape prints as empty text and not as "1", although such a tensor holds one
    // element.
    EXPECT_EQ(BasicTensor::shapeStringGet({}), "");
}

TEST(TensorQueries, DefaultQuantisationParameters)
{
    const BasicTensor::quant_params_t quant;
    EXPECT_EQ(quant.m_axis, -1);
    EXPECT_EQ(quant.quant_scales<double>(), std::vector<double>{1.0});
    EXPECT_EQ(quant.quant_zeros<double>(), std::vector<double>{0.0});
}

TEST(TensorReshape, RawBytesBecomeTypedOverTheSameBytes)
{
    BasicTensor tensor;
    tensor.alloc<char>(0, "", {12}, {}, nullptr);
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UNDEFINED);
    const float values[3] = {1.0f, -2.0f, 0.5f};
    // The bytes go in through m_data, because typed access is given only for the tensor's native
    // type and this one has none yet.
    std::memcpy(tensor.m_data, values, sizeof(values));
    void* const data = tensor.m_data;

    // The 12 raw bytes equal 3 floats of 4 bytes, so only the description changes and the buffer
    // stays in place.
    tensor.reshapeTo({3}, KZ_FLT);
    EXPECT_EQ(tensor.dataTypeGet(), KZ_FLT);
    EXPECT_EQ(tensor.m_linear_size, 3u);
    EXPECT_EQ(tensor.m_elem_size, 4u);
    EXPECT_EQ(tensor.m_data, data);
    EXPECT_EQ(kztest::tensorValues<float>(tensor), (std::vector<float>{1.0f, -2.0f, 0.5f}));

    tensor.reshapeTo({1, 3, 1}, KZ_UNDEFINED);  // keeps the current type
    EXPECT_EQ(tensor.dataTypeGet(), KZ_FLT);
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{1, 3, 1}));
}

// An undefined target normally means "keep the current type", but raw bytes have no type to keep,
// so the call is refused even though the byte count matches. The tensor is unchanged afterwards.
TEST(TensorReshape, RawBytesWithUndefinedTargetAreUnsupported)
{
    BasicTensor tensor;
    tensor.alloc<char>(0, "", {4}, {}, nullptr);
    const std::string text =
        kztest::expectKZException([&] { tensor.reshapeTo({4}, KZ_UNDEFINED); }, KZ::ERR_INCORRECT_PARAMETER);
    EXPECT_THAT(text, HasSubstr("Unsupported data type"));
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UNDEFINED);
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{4}));
}

// Compatibility is decided in bytes, not elements: 12 elements of 1 byte are 12, while 4 floats
// need 4 * 4 = 16. The check comes before any change, so the old shape and type survive the
// exception.
TEST(TensorReshape, IncompatibleSizeNamesBothShapesTypesAndByteSizes)
{
    BasicTensor tensor(0, "r", {12}, KZ_UINT8);
    const std::string text =
        kztest::expectKZException([&] { tensor.reshapeTo({4}, KZ_FLT); }, KZ::ERR_INCORRECT_PARAMETER);
    EXPECT_THAT(text, HasSubstr("Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape "
                                "12 of type KZ_UINT8 is 12, while the linear size after reshaping to shape 4 of "
                                "type KZ_FLT is 16"));
    EXPECT_EQ(tensor.m_shape, (BasicTensor::shape_t{12}));
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UINT8);
}

// Counts releases through a caller's counter, which must outlive the deleter. The base version
// still does the actual freeing, so overriding it without that call would leak the block.
struct CountingDeleter : KZ::_AlignedDeleter {
    int* released;
    explicit CountingDeleter(int* counter) : released(counter) {}
    void _free(void* block) const override
    {
        ++*released;
        KZ::_AlignedDeleter::_free(block);
    }
};

TEST(AlignedDeleter, ReleasesThroughItsVirtualFree)
{
    int released = 0;
    {
        // The size passed to aligned_alloc is a multiple of the alignment, 256 = 4 * 64.
        std::unique_ptr<void, CountingDeleter> block(std::aligned_alloc(64, 256), CountingDeleter(&released));
        // A unique_ptr holding null never calls its deleter, so a failed allocation would
        // otherwise show up as a misleading count of 0.
        ASSERT_NE(block.get(), nullptr);
    }
    EXPECT_EQ(released, 1);
    std::unique_ptr<void, KZ::_AlignedDeleter> plain(std::malloc(16));  // freed by the C allocator
    EXPECT_NE(plain.get(), nullptr);
}

}  // namespace
