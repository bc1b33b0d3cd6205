// JPEG decoding against PIL's decoding of the same files, and every way a
// stream can be refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Utilities/ImageUtils.h"
#include "image_reference_data.h"
#include "tests/support/kz_python_helpers.h"
#include "tests/tensors/tensor_test_helpers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

KZ::BasicTensor decodeFile(const std::string& name, KZ::PixelFormat format)
{
    const auto& entry = kztest::imageReferences().decoder.at(name);
    return KZ::jpeg_decompress(kztest::byteTensor(kztest::referenceBytes(entry.at("file"))), format);
}

std::string tensorBytes(const KZ::BasicTensor& tensor)
{
    const uint8_t* data = tensor.data<uint8_t>();
    return data != nullptr ? std::string(reinterpret_cast<const char*>(data), tensor.m_linear_size) : std::string();
}

// The same pixels with another channel order or a fourth byte of 255.
std::string reorder(const std::string& rgb, KZ::PixelFormat format)
{
    std::string result;
    for (size_t pixel = 0; pixel + 2 < rgb.size(); pixel += 3) {
        if (format == KZ::PixelFormat::BGR) {
            result += {rgb[pixel + 2], rgb[pixel + 1], rgb[pixel]};
        } else if (format == KZ::PixelFormat::RGBA) {
            result += {rgb[pixel], rgb[pixel + 1], rgb[pixel + 2], static_cast<char>(255)};
        } else {
            result += {rgb[pixel], rgb[pixel + 1], rgb[pixel + 2]};
        }
    }
    return result;
}

std::string decodeError(const KZ::BasicTensor& input, KZ::PixelFormat format, KZ::KZErrorID id)
{
    return kztest::expectKZException([&] { (void)KZ::jpeg_decompress(input, format); }, id);
}

TEST(JpegDecoder, DecodedBytesEqualPilForEverySamplingAndFormat)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    for (const char* name : {"color", "color444", "color422", "progressive", "odd_size", "gray"}) {
        const auto& entry = kztest::imageReferences().decoder.at(name);
        const std::string rgb = kztest::referenceBytes(entry.at("rgb"));
        for (const auto format : {KZ::PixelFormat::RGB, KZ::PixelFormat::BGR, KZ::PixelFormat::RGBA}) {
            SCOPED_TRACE(std::string(name) + " as format " + std::to_string(static_cast<int>(format)));
            const KZ::BasicTensor image = decodeFile(name, format);
            KZ::BasicTensor::shape_t shape = entry.at("shape").get<KZ::BasicTensor::shape_t>();
            shape[3] = KZ::pixelFormatChannels(format);
            EXPECT_EQ(image.m_shape, shape);
            EXPECT_EQ(image.dataTypeGet(), KZ_UINT8);
            EXPECT_EQ(image.m_id, 0);
            EXPECT_EQ(image.m_name, "");
            EXPECT_EQ(image.m_quant_params.m_axis, -1);
            ASSERT_EQ(image.m_quant_params.m_scales.size(), 1u);
            EXPECT_EQ(image.m_quant_params.m_scales[0].m_scale, 1.0);
            EXPECT_EQ(image.m_quant_params.m_scales[0].m_zero, 0);
            EXPECT_TRUE(tensorBytes(image) == reorder(rgb, format)) << "decoded bytes differ from PIL's";
        }
    }
}

TEST(JpegDecoder, GrayAsRgbHasEqualChannelsAndAsRgbaAFourthChannelOf255)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const std::string as_rgb = tensorBytes(decodeFile("gray", KZ::PixelFormat::RGB));
    ASSERT_FALSE(as_rgb.empty());
    for (size_t pixel = 0; pixel < as_rgb.size(); pixel += 3) {
        ASSERT_EQ(as_rgb[pixel], as_rgb[pixel + 1]);
        ASSERT_EQ(as_rgb[pixel], as_rgb[pixel + 2]);
    }
    const std::string as_rgba = tensorBytes(decodeFile("gray", KZ::PixelFormat::RGBA));
    EXPECT_TRUE(as_rgba == kztest::referenceBytes(kztest::imageReferences().decoder["gray"]["rgba"]));
}

TEST(JpegDecoder, RefusedStreamsGiveTheLibraryTextOrTheColourSpace)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    struct Case {
        const char* name;
        KZ::KZErrorID id;
        const char* text;
    };
    const Case cases[] = {
        {"cmyk", KZ::ERR_NOT_SUPPORTED, "JPEG color space 4 is not supported"},  // libjpeg's numbering
        {"truncated", KZ::ERR_OPERATION_FAILED, "JPEG library error: Premature end of JPEG file"},
        {"truncated_header", KZ::ERR_OPERATION_FAILED, "JPEG library error: Premature end of JPEG file"},
        {"not_jpeg", KZ::ERR_OPERATION_FAILED, "JPEG library error: Not a JPEG file: starts with 0x68 0x65"},
        {"corrupt", KZ::ERR_OPERATION_FAILED, "JPEG library error: "},
        // The scan meets a marker before its last block: refused there, before the unknown marker.
        {"corrupt_after_warning", KZ::ERR_OPERATION_FAILED,
         "JPEG library error: Corrupt JPEG data: premature end of data segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& entry = kztest::imageReferences().decoder.at(c.name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(entry.at("file")));
        EXPECT_THAT(decodeError(input, KZ::PixelFormat::RGB, c.id), HasSubstr(c.text));
        // The input is left as it was.
        EXPECT_TRUE(tensorBytes(input) == kztest::referenceBytes(entry.at("file")));
    }
}

TEST(JpegDecoder, EmptyInputGivesTheLibraryText)
{
    EXPECT_THAT(decodeError(KZ::BasicTensor(), KZ::PixelFormat::RGB, KZ::ERR_OPERATION_FAILED),
                HasSubstr("JPEG library error: Empty input file"));
    EXPECT_THAT(decodeError(KZ::BasicTensor(0, "", {0}, KZ_UINT8), KZ::PixelFormat::RGB, KZ::ERR_OPERATION_FAILED),
                HasSubstr("JPEG library error: Empty input file"));
}

TEST(JpegDecoder, UnknownPixelFormatIsNamedByItsNumber)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& entry = kztest::imageReferences().decoder.at("color");
    const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(entry.at("file")));
    for (const int value : {0, 7, 44}) {
        EXPECT_THAT(decodeError(input, static_cast<KZ::PixelFormat>(value), KZ::ERR_NOT_SUPPORTED),
                    HasSubstr("JPEG pixel format " + std::to_string(value) + " is not supported"));
    }
}

TEST(JpegDecoder, ExpectedShapeIsTakenAndAnotherHeaderSizeIsRefusedBeforeDecoding)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& decoder = kztest::imageReferences().decoder;
    const KZ::BasicTensor color = kztest::byteTensor(kztest::referenceBytes(decoder["color"]["file"]));
    std::vector<std::string> warnings;

    // The stored size: the result takes the expected shape.
    const KZ::BasicTensor image = KZ::jpeg_decompress(color, KZ::PixelFormat::RGB, {1, 48, 64, 3}, warnings);
    EXPECT_EQ(image.m_shape, (KZ::BasicTensor::shape_t{1, 48, 64, 3}));
    EXPECT_TRUE(tensorBytes(image) == kztest::referenceBytes(decoder["color"]["rgb"]));
    EXPECT_TRUE(warnings.empty());

    // The same byte count in another height, width or channel count would
    // re-chunk the pixels: refused.
    const KZ::BasicTensor::shape_t same_bytes[] = {{1, 64, 48, 3}, {1, 24, 128, 3}, {1, 48, 192, 1}, {1, 48, 48, 4}};
    for (const KZ::BasicTensor::shape_t& shape : same_bytes) {
        SCOPED_TRACE(KZ::BasicTensor::shapeStringGet(shape));
        EXPECT_THAT(kztest::expectKZException(
                        [&] { (void)KZ::jpeg_decompress(color, KZ::PixelFormat::RGB, shape, warnings); },
                        KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr("The JPEG image of height x width x channels 48x64x3 does not match the expected "
                              "shape " +
                              KZ::BasicTensor::shapeStringGet(shape)));
    }

    const std::string message = kztest::expectKZException(
        [&] { (void)KZ::jpeg_decompress(color, KZ::PixelFormat::RGB, {1, 64, 64, 3}, warnings); },
        KZ::ERR_INCORRECT_PARAMETER);
    EXPECT_THAT(message, HasSubstr("Cannot reshape the tensor: incompatible linear sizes. Original linear size of "
                                   "shape 1x48x64x3 of type KZ_UINT8 is 9216, while the linear size after "
                                   "reshaping to shape 1x64x64x3 of type KZ_UINT8 is 12288"));

    // A 60000 x 60000 header in a small file: refused on the header, where decoding
    // would have failed on the missing data only after allocating 10 GB.
    const KZ::BasicTensor huge = kztest::byteTensor(kztest::referenceBytes(decoder["huge_header"]["file"]));
    EXPECT_THAT(kztest::expectKZException(
                    [&] { (void)KZ::jpeg_decompress(huge, KZ::PixelFormat::RGB, {1, 48, 64, 3}, warnings); },
                    KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("Original linear size of shape 1x60000x60000x3 of type KZ_UINT8 is 10800000000"));
}

TEST(JpegDecoder, WarningsOtherThanATruncatedStreamKeepTheImageAndAreReported)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& decoder = kztest::imageReferences().decoder;
    const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(decoder["extraneous"]["file"]));
    std::vector<std::string> warnings;
    const KZ::BasicTensor image = KZ::jpeg_decompress(input, KZ::PixelFormat::RGB, {1, 48, 64, 3}, warnings);
    EXPECT_TRUE(tensorBytes(image) == kztest::referenceBytes(decoder["extraneous"]["rgb"]));
    EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::AllOf(StartsWith("Corrupt JPEG data: "),
                                                                 HasSubstr("extraneous bytes before marker 0xd9"))));
}

// Entropy data that ends before the last block, or holds a code no table has,
// is refused although an end-of-image marker closes the stream: the library
// would fill the rest with rows of its own and report success.
TEST(JpegDecoder, EntropyDataEndingEarlyOrCorruptIsRefusedEvenWhenTheStreamIsClosed)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"cut_half_closed", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
        {"cut_tenth_closed", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
        // No scan data at all: too short for the declared size before decoding starts.
        {"scan_replaced_by_end", "JPEG data ends early: 2 bytes of scan data cannot hold the 96 blocks"},
        {"progressive_cut_half_closed", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
        {"bad_huffman_code", "JPEG library error: Corrupt JPEG data: bad Huffman code"},
        // A Huffman-coded segment that holds no byte: no encoder writes one.
        {"huffman_restart_interval_emptied", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
        {"huffman_progressive_scan_emptied", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
    };
    const auto& damaged = kztest::imageReferences().decoder.at("entropy_damaged");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(damaged.at(c.name)));
        EXPECT_THAT(decodeError(input, KZ::PixelFormat::RGB, KZ::ERR_OPERATION_FAILED), HasSubstr(c.text));
        std::vector<std::string> warnings;
        EXPECT_THAT(kztest::expectKZException(
                        [&] { (void)KZ::jpeg_decompress(input, KZ::PixelFormat::RGB, {1, 64, 64, 3}, warnings); },
                        KZ::ERR_OPERATION_FAILED),
                    HasSubstr(c.text));
    }
}

// Every coding the library decodes, whole: the same bytes as PIL's decoding,
// never refused. Among them pictures whose arithmetic coder left out long runs
// of zero bytes at the end of a segment (a plain band at the bottom,
// block-aligned stripes, progressive streams of stripes and a checkerboard
// repeated in step with the blocks, which were refused), which must not pass
// for data that ends early.
TEST(JpegDecoder, WholeStreamsOfEveryCodingEqualPil)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& corpus = kztest::imageReferences().decoder.at("whole_codings");
    ASSERT_FALSE(corpus.empty());
    for (const auto& [name, entry] : corpus.items()) {
        SCOPED_TRACE(name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(entry.at("file")));
        try {
            EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(input, KZ::PixelFormat::RGB)) ==
                        kztest::referenceBytes(entry.at("rgb")))
                << "decoded bytes differ from PIL's";
        } catch (const KZException& error) {
            ADD_FAILURE() << "refused: " << error.what();
        }
    }
}

// A stream of another coding than baseline Huffman that ends before every row
// of every component was coded is refused naming the fault, although the
// library would fill the rest in and report success: arithmetic-coded data
// that runs out (the decoder goes on with zero data, as the standard wants,
// so the library says nothing), a header claiming rows the data never had,
// and a component whose scan never came.
TEST(JpegDecoder, StreamsOfOtherCodingsEndingBeforeEveryComponentOfEveryRowAreRefused)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"arithmetic_cut_60_closed",
         "JPEG data ends early: the arithmetic-coded data of scan 1 ran out with 32 rows left of an image of "
         "height x width 64x64"},
        {"arithmetic_cut_60_stray_bytes",
         "JPEG data ends early: the arithmetic-coded data of scan 1 ran out with 32 rows left of an image of "
         "height x width 64x64"},
        // Zero bytes before the marker are zero data too: they were taken as the stream's own.
        {"arithmetic_cut_60_zero_padded",
         "JPEG data ends early: the arithmetic-coded data of scan 1 ran out with 32 rows left of an image of "
         "height x width 64x64"},
        {"arithmetic_height_doubled",
         "JPEG data ends early: the arithmetic-coded data of scan 1 ran out with 80 rows left of an image of "
         "height x width 128x64"},
        {"non_interleaved_first_scan_only",
         "JPEG data ends early: component 2 of 3 is coded in no scan of an image of height x width 64x64"},
        {"non_interleaved_arithmetic_first_scan_only",
         "JPEG data ends early: component 2 of 3 is coded in no scan of an image of height x width 64x64"},
        {"progressive_first_dc_scan_only",
         "JPEG data ends early: the DC coefficients of component 2 of 3 are coded in no scan of an image of "
         "height x width 64x64"},
        {"baseline_cut_60_closed", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
    };
    const auto& cut = kztest::imageReferences().decoder.at("other_codings_cut");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(cut.at(c.name)));
        EXPECT_THAT(decodeError(input, KZ::PixelFormat::RGB, KZ::ERR_OPERATION_FAILED), HasSubstr(c.text));
        const KZ::BasicTensor::shape_t shape = {1, c.name == std::string("arithmetic_height_doubled") ? 128u : 64u,
                                                64, 3};
        std::vector<std::string> warnings;
        EXPECT_THAT(kztest::expectKZException(
                        [&] { (void)KZ::jpeg_decompress(input, KZ::PixelFormat::RGB, shape, warnings); },
                        KZ::ERR_OPERATION_FAILED),
                    HasSubstr(c.text));
    }
}

// A progressive stream that ends at the end of a scan, once every component's
// DC has been coded, has a value for every block and lacks only detail: it is
// taken, with the bytes PIL gives, as other decoders take it.
TEST(JpegDecoder, ProgressiveStreamEndingAtAScanEndAfterEveryDcIsTakenAsPilTakesIt)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& cut = kztest::imageReferences().decoder.at("progressive_cut_at_scan_end");
    for (const char* name : {"huffman", "arithmetic", "every_dc_by_component"}) {
        SCOPED_TRACE(name);
        const auto& entry = cut.at(name);
        std::vector<std::string> warnings;
        const KZ::BasicTensor image = KZ::jpeg_decompress(kztest::byteTensor(kztest::referenceBytes(entry.at("file"))),
                                                          KZ::PixelFormat::RGB, {1, 64, 64, 3}, warnings);
        EXPECT_TRUE(tensorBytes(image) == kztest::referenceBytes(entry.at("rgb"))) << "decoded bytes differ from PIL's";
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

// Offset of the first entropy-coded byte: just after the first scan header.
size_t scanDataStart(const std::string& stream)
{
    size_t at = 2;
    while (at + 4 <= stream.size()) {
        const auto marker = static_cast<uint8_t>(stream[at + 1]);
        const size_t length = (static_cast<size_t>(static_cast<uint8_t>(stream[at + 2])) << 8) |
                              static_cast<uint8_t>(stream[at + 3]);
        if (marker == 0xDA) {
            return at + 2 + length;
        }
        at += 2 + length;
    }
    return stream.size();
}

// A stream whose last segment (or one segment whose data was removed) holds
// no byte but zeros: zero data is what an arithmetic encoder leaves out at a
// segment's end, so where libjpeg-turbo's own decoder (djpeg) takes it
// without a warning it is a whole stream of the picture zero data decodes
// to, taken with PIL's picture of it. Otherwise a restart marker is missing
// or zero data is no code of the scan, and it is refused. True when `closed`
// is such a stream (`zero_data` names the ones that are, from the bytes).
bool zeroDataSegmentJudged(const nlohmann::json& zero_data, const std::string& key, const std::string& closed,
                           const KZ::BasicTensor::shape_t& shape)
{
    if (!zero_data.contains(key)) {
        return false;
    }
    const auto& expected = zero_data.at(key);
    std::vector<std::string> warnings;
    if (expected.at("whole").get<bool>()) {
        try {
            EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(closed), KZ::PixelFormat::RGB, shape,
                                                        warnings)) == kztest::referenceBytes(expected.at("rgb")))
                << key << ": decoded bytes differ from PIL's";
        } catch (const KZException& error) {
            ADD_FAILURE() << key << ": a whole stream whose segment holds no byte but zeros is refused: "
                          << error.what();
        }
    } else {
        EXPECT_THAT(kztest::expectKZException(
                        [&] { (void)KZ::jpeg_decompress(kztest::byteTensor(closed), KZ::PixelFormat::RGB, shape,
                                                        warnings); },
                        KZ::ERR_OPERATION_FAILED),
                    HasSubstr("JPEG library error: Corrupt JPEG data"))
            << key;
    }
    return true;
}

// The zero bytes libjpeg-turbo's own decoder (djpeg) takes past the end of a
// one-scan stream's entropy-coded data before its last block is decoded: the
// stream with 4096 zero bytes put before its end-of-image marker, less those
// the library reports as extraneous. An 0xFF ending the data is a fill byte
// for the decoder and is left out.
long zeroBytesTakenPastData(const kztest::ScratchDir& scratch, const std::string& closed)
{
    constexpr long kZeros = 4096;
    std::string data = closed.substr(0, closed.size() - 2);
    while (!data.empty() && static_cast<uint8_t>(data.back()) == 0xFF) {
        data.pop_back();
    }
    const std::filesystem::path padded = scratch.path() / "padded.jpg";
    const std::filesystem::path report = scratch.path() / "djpeg.txt";
    std::ofstream(padded, std::ios::binary) << data << std::string(kZeros, '\0') << "\xff\xd9";
    // djpeg exits with 2 after a warning, which the zero bytes left over give.
    const int status =
        kztest::runCommand("djpeg -outfile /dev/null '" + padded.string() + "' 2>'" + report.string() + "'");
    if (status != 0 && status != 2) {
        return -1;
    }
    const std::string text = kztest::readAll(report);
    const std::string words = " extraneous bytes before marker 0xd9";
    const size_t at = text.find(words);
    if (at == std::string::npos) {
        return kZeros;  // every zero byte was taken
    }
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) {
        --digits;
    }
    return kZeros - std::stol(text.substr(digits, at - digits));
}

// Every cut point of arithmetic-coded pictures of noise, closed with an
// end-of-image marker: 32 x 32 (24 blocks), and 16 x 14 with the luma
// sampled 4x1 (two MCUs of 32 x 8, whose 12 blocks the decoder decodes
// although 4 of them lie past the image's edge). The decoder goes on with
// zero data where the data ends, so every cut decodes to some picture, and a
// cut is itself a whole stream of the picture it decodes to. A whole stream's
// coder leaves out its final zero bytes: a few, and where the last blocks are
// plain or repeat one block a few bits a block. So a cut is taken only when
// it is the whole picture, or when decoding its missing blocks took no more
// zero data than that: at most 4 bytes and 2 bits for each block, 10 bytes
// for 24 and 7 for 12, as libjpeg-turbo's own decoder counts them. The cut
// keeping 1 byte of the scan's data, whose decoding differs from the whole
// picture by a mean of 40 of 255, is refused. The zero bytes handed to the
// decoder once covered only the blocks inside the image, so that a cut whose
// MCUs took more was measured as taking just the allowance, and taken: the
// 16 x 14 picture's cut keeping 1 byte of its scan data, decoded on 21 zero
// bytes, among others. The cut at the scan data's first byte leaves the scan
// no byte: a whole stream of the picture zero data decodes to, taken with
// PIL's picture of it (it was refused, with "more than 0 zero bytes").
TEST(JpegDecoder, EveryCutOfAnArithmeticCodedPictureIsRefusedUnlessItsZeroDataFitsAWholeStream)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    struct Case {
        const char* name;
        unsigned height;
        unsigned width;
        long blocks;  // that the decoder decodes, MCU padding included
    };
    const Case cases[] = {{"arithmetic_noise", 32, 32, 24}, {"arithmetic_noise_16x14_sampled_4x1", 16, 14, 12}};
    const kztest::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& entry = kztest::imageReferences().decoder.at(c.name);
        const std::string stream = kztest::referenceBytes(entry.at("file"));
        const std::string whole = kztest::referenceBytes(entry.at("rgb"));
        ASSERT_EQ(stream.substr(stream.size() - 2), "\xff\xd9");
        const KZ::BasicTensor::shape_t shape = {1, c.height, c.width, 3};
        std::vector<std::string> warnings;
        EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(stream), KZ::PixelFormat::RGB, shape,
                                                    warnings)) == whole);

        const size_t data_start = scanDataStart(stream);
        ASSERT_LT(data_start, stream.size() - 2);
        std::vector<size_t> other_pictures;
        size_t zero_data_cuts = 0;
        for (size_t cut = 2; cut < stream.size() - 2; ++cut) {
            const std::string closed = stream.substr(0, cut) + "\xff\xd9";
            if (zeroDataSegmentJudged(entry.at("zero_data_cuts"), std::to_string(cut), closed, shape)) {
                ++zero_data_cuts;
                continue;
            }
            try {
                const std::string decoded = tensorBytes(
                    KZ::jpeg_decompress(kztest::byteTensor(closed), KZ::PixelFormat::RGB, shape, warnings));
                if (decoded != whole) {
                    other_pictures.push_back(cut);
                }
            } catch (const KZException& error) {
                EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED) << "cut at " << cut << ": " << error.what();
            }
        }
        EXPECT_TRUE(std::find(other_pictures.begin(), other_pictures.end(), data_start + 1) == other_pictures.end())
            << "the cut keeping 1 byte of scan data is taken";
        EXPECT_EQ(zero_data_cuts, entry.at("zero_data_cuts").size());

        const long whole_stream_zero_bytes = 4 + c.blocks * 2 / 8;
        for (const size_t cut : other_pictures) {
            const long taken = zeroBytesTakenPastData(scratch, stream.substr(0, cut) + "\xff\xd9");
            EXPECT_GE(taken, 0) << "djpeg failed on the cut at " << cut;
            EXPECT_LE(taken, whole_stream_zero_bytes)
                << "the cut at byte " << cut << " of " << stream.size() << " (" << stream.size() - 2 - cut
                << " bytes of scan data left out) decodes to another picture on " << taken << " zero bytes";
        }
        RecordProperty(std::string(c.name) + "_cuts_taken_decoding_to_other_pictures",
                       std::to_string(other_pictures.size()));
    }
}

// Mean absolute difference of two pictures of the same size, of 255.
double meanDifference(const std::string& one, const std::string& other)
{
    if (one.size() != other.size() || one.empty()) {
        return 255.0;
    }
    double sum = 0.0;
    for (size_t index = 0; index < one.size(); ++index) {
        sum += std::abs(static_cast<int>(static_cast<uint8_t>(one[index])) -
                        static_cast<int>(static_cast<uint8_t>(other[index])));
    }
    return sum / static_cast<double>(one.size());
}

// Every cut point of an arithmetic-coded picture of noise (32 x 32) coded
// progressive, and coded with a restart marker after every MCU row, closed
// with an end-of-image marker. A cut before a restart interval's end lacks
// the restart marker the decoder wants and is refused; a cut in a scan's
// last interval decodes on zero data and is judged by what that data cost
// for what the scan codes. Every cut taken decodes to nearly the picture that
// PIL makes of the stream closed at the end of the scan it cuts, or at the
// end of the scan before: what such a cut cannot be told from is a whole
// stream that codes a little less. The worst one taken loses the first DC
// scan's last MCU, whose 6 blocks took 4 zero bytes, as whole streams' last
// blocks do (11.3 of 255 from both pictures). Cuts inside the first DC scan
// that decoded their missing blocks as plain ones, up to a mean of 46 of 255
// from both, were taken. A cut at the first byte of a scan's or an
// interval's data leaves that segment no byte: where djpeg takes it without a
// warning (a scan or the last interval) it is a whole stream of the picture
// zero data gives that segment, taken with PIL's picture of it; the first
// interval lacks the second's restart marker, and zero data is no code of a
// scan of AC refinement bits, so those are refused.
TEST(JpegDecoder, EveryCutTakenOfAProgressiveOrRestartArithmeticPictureIsNearlyThePictureOfItsScanOrTheOneBefore)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    constexpr double kMeanDifferenceMax = 12.0;
    for (const char* name : {"arithmetic_noise_32x32_progressive", "arithmetic_noise_32x32_restart_every_row"}) {
        SCOPED_TRACE(name);
        const auto& entry = kztest::imageReferences().decoder.at(name);
        const std::string stream = kztest::referenceBytes(entry.at("file"));
        const auto& scan_pictures = entry.at("scan_pictures");
        ASSERT_FALSE(scan_pictures.empty());
        std::vector<size_t> scan_ends;
        std::vector<std::string> pictures;
        for (const auto& scan : scan_pictures) {
            scan_ends.push_back(scan.at("end").get<size_t>());
            pictures.push_back(kztest::referenceBytes(scan.at("rgb")));
        }
        const KZ::BasicTensor::shape_t shape = {1, 32, 32, 3};
        std::vector<std::string> warnings;
        EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(stream), KZ::PixelFormat::RGB, shape,
                                                    warnings)) == pictures.back());

        double worst = 0.0;
        size_t zero_data_cuts = 0;
        for (size_t cut = 2; cut < stream.size() - 2; ++cut) {
            const std::string closed = stream.substr(0, cut) + "\xff\xd9";
            if (zeroDataSegmentJudged(entry.at("zero_data_cuts"), std::to_string(cut), closed, shape)) {
                ++zero_data_cuts;
                continue;
            }
            std::string decoded;
            try {
                decoded =
                    tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(closed), KZ::PixelFormat::RGB, shape, warnings));
            } catch (const KZException& error) {
                EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED) << "cut at " << cut << ": " << error.what();
                continue;
            }
            const size_t scan = static_cast<size_t>(
                std::lower_bound(scan_ends.begin(), scan_ends.end(), cut) - scan_ends.begin());
            ASSERT_LT(scan, pictures.size()) << "cut at " << cut;
            double difference = meanDifference(decoded, pictures[scan]);
            if (scan > 0) {
                difference = std::min(difference, meanDifference(decoded, pictures[scan - 1]));
            }
            worst = std::max(worst, difference);
            EXPECT_LE(difference, kMeanDifferenceMax)
                << "the cut at byte " << cut << " of " << stream.size() << ", in scan " << scan + 1
                << ", is taken and decodes to a picture a mean of " << difference
                << " of 255 from that scan's and the previous one's";
        }
        EXPECT_EQ(zero_data_cuts, entry.at("zero_data_cuts").size());
        RecordProperty(std::string(name) + "_worst_mean_difference_taken", std::to_string(worst));
    }
}

// Arithmetic-coded pictures of noise (48 x 32) with data removed from inside
// a segment that is not the stream's last, the marker after it and the rest
// of the stream kept: each cut point of a middle scan of a progressive
// stream (Cb's DC values), of the middle scan of a stream of one scan per
// component, and of a middle restart interval of a stream with one after
// every MCU row (its tail gone, or all its data). The decoder goes on with
// zero data up to the next marker, as at the end of a stream cut short, and
// the library says nothing. Every segment is judged by that zero data as the
// last one is, so a cut is taken only when its missing blocks cost no more on
// zero data than a whole stream's last blocks: among the segment's last few
// blocks, or where zero data decodes them as cheaply as 4 bytes cover (the
// worst taken, keeping 58 of the interval's 603 bytes: its 11 blocks left on
// 7 zero bytes, 14.0 of 255 from the whole picture). Only the stream's last
// segment was judged, and every one of these cuts was taken, up to 50 of 255
// from the whole picture. (A cut keeping only a scan's first bytes, where zero
// data then decodes every block left as a plain one, is taken as well:
// README.) A cut that keeps none of a scan's bytes leaves a whole stream of
// the picture zero data gives that scan: taken with PIL's picture of it.
TEST(JpegDecoder, ArithmeticCodedSegmentCutShortBeforeAKeptMarkerIsRefusedUnlessNearlyWhole)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    constexpr double kMeanDifferenceMax = 15.0;
    const KZ::BasicTensor::shape_t shape = {1, 48, 32, 3};
    for (const char* kind : {"progressive_middle_scan_cut", "sequential_three_scans_middle_scan_cut",
                             "restart_middle_interval_tail_missing"}) {
        SCOPED_TRACE(kind);
        const auto& entry = kztest::imageReferences().decoder.at("middle_segment_cuts").at(kind);
        const std::string stream = kztest::referenceBytes(entry.at("file"));
        const std::string whole = kztest::referenceBytes(entry.at("rgb"));
        const size_t start = entry.at("start").get<size_t>();
        const size_t end = entry.at("end").get<size_t>();
        ASSERT_LT(start, end);
        ASSERT_LT(end, stream.size());
        std::vector<std::string> warnings;
        EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(stream), KZ::PixelFormat::RGB, shape,
                                                    warnings)) == whole);
        size_t taken = 0;
        double worst = 0.0;
        for (const size_t keep : entry.at("keeps").get<std::vector<size_t>>()) {
            const std::string cut = stream.substr(0, start + keep) + stream.substr(end);
            if (zeroDataSegmentJudged(entry.at("zero_data_keeps"), std::to_string(keep), cut, shape)) {
                continue;
            }
            std::string decoded;
            try {
                decoded =
                    tensorBytes(KZ::jpeg_decompress(kztest::byteTensor(cut), KZ::PixelFormat::RGB, shape, warnings));
            } catch (const KZException& error) {
                EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED) << "keeping " << keep << ": " << error.what();
                continue;
            }
            ++taken;
            const double difference = meanDifference(decoded, whole);
            worst = std::max(worst, difference);
            EXPECT_LE(difference, kMeanDifferenceMax)
                << "keeping " << keep << " of the segment's " << end - start << " bytes, the cut is taken and "
                << "decodes to a picture a mean of " << difference << " of 255 from the whole one";
        }
        RecordProperty(std::string(kind) + "_cuts_taken", std::to_string(taken));
        RecordProperty(std::string(kind) + "_worst_mean_difference_taken", std::to_string(worst));
    }
}

// Segments that hold no byte, or no byte but zeros, closed by their marker
// (a restart marker, the next scan, the end of the image): an arithmetic
// encoder drops the zero bytes that end each segment it closes, so it writes
// no byte for an interval whose decisions are the very ones zero data decodes
// to, and such a segment is exactly what an encoder writes for the values it
// decodes to, wherever it stands. Whole cjpeg streams of grey pictures whose
// restart intervals of mid-grey blocks hold no byte (one block; first, middle
// and last intervals among intervals of noise), and streams whose scan or
// interval lost its data (the only scan, a middle scan of a progressive or a
// non-interleaved stream, a middle or the last interval, one left three zero
// bytes): each taken with PIL's picture of it. The empty sequential segments
// were refused as data gone missing ("more than 0 zero bytes").
TEST(JpegDecoder, ArithmeticCodedSegmentsHoldingNoByteButZerosAreTakenWithPilsPicture)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& streams = kztest::imageReferences().decoder.at("zero_data_segments");
    ASSERT_EQ(streams.size(), 8u);
    for (const auto& [name, entry] : streams.items()) {
        SCOPED_TRACE(name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(entry.at("file")));
        try {
            EXPECT_TRUE(tensorBytes(KZ::jpeg_decompress(input, KZ::PixelFormat::RGB)) ==
                        kztest::referenceBytes(entry.at("rgb")))
                << "decoded bytes differ from PIL's";
        } catch (const KZException& error) {
            ADD_FAILURE() << "refused: " << error.what();
        }
    }
}

// Every scan of a progressive stream is a pass over the image, however few
// bytes it takes: a stream of many scans would hold a decoder for minutes. A
// picture is decoded from at most 500 scans, as libjpeg-turbo's own limit for
// untrusted input has it; one of more is refused without decoding them.
TEST(JpegDecoder, AStreamOfMoreThan500ScansIsRefused)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& many = kztest::imageReferences().decoder.at("many_scans");
    std::vector<std::string> warnings;
    const auto& within = many.at("within_limit");
    const KZ::BasicTensor image = KZ::jpeg_decompress(kztest::byteTensor(kztest::referenceBytes(within.at("file"))),
                                                      KZ::PixelFormat::RGB, {1, 64, 64, 3}, warnings);
    EXPECT_TRUE(tensorBytes(image) == kztest::referenceBytes(within.at("rgb"))) << "decoded bytes differ from PIL's";
    const KZ::BasicTensor beyond = kztest::byteTensor(kztest::referenceBytes(many.at("beyond_limit").at("file")));
    EXPECT_THAT(kztest::expectKZException(
                    [&] { (void)KZ::jpeg_decompress(beyond, KZ::PixelFormat::RGB, {1, 64, 64, 3}, warnings); },
                    KZ::ERR_OPERATION_FAILED),
                HasSubstr("JPEG library error: JPEG image has more than 500 scans"));
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An 8 x 8 picture whose header claims 20000 x 20000, decoded for a document
// of that size: refused before the image is decoded, without touching the
// 1.2 GB the image would take. A sequential stream is judged on its size, a
// progressive one by its first scan ending early.
TEST(JpegDecoder, AHugeSizeClaimedByATinyStreamIsRefusedWithoutFillingTheImage)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"sequential", "JPEG data ends early: "},
        {"progressive", "JPEG library error: Corrupt JPEG data: premature end of data segment"},
    };
    const auto& huge = kztest::imageReferences().decoder.at("huge_claim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KZ::BasicTensor input = kztest::byteTensor(kztest::referenceBytes(huge.at(c.name)));
        const long peak_before_kib = peakResidentKiB();
        std::vector<std::string> warnings;
        EXPECT_THAT(kztest::expectKZException(
                        [&] {
                            (void)KZ::jpeg_decompress(input, KZ::PixelFormat::RGB, {1, 20000, 20000, 3}, warnings);
                        },
                        KZ::ERR_OPERATION_FAILED),
                    HasSubstr(c.text));
        // Far below the 1.2 GB of the image, with room for a busy allocator.
        // A thread sanitizer's shadow of the decoder's work memory counts in
        // the resident size too, so there only the refusal is checked.
#if !defined(__SANITIZE_THREAD__)
        EXPECT_LT(peakResidentKiB() - peak_before_kib, 300L * 1024);
#else
        (void)peak_before_kib;
#endif
    }
}

TEST(JpegDecoder, DamagedStreamsDecodeOrRaiseButNeverFailQuietlyOrCrash)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& decoder = kztest::imageReferences().decoder;
    const std::string original = kztest::referenceBytes(decoder["progressive"]["file"]);
    std::mt19937 random(12345);
    for (int variant = 0; variant < 300; ++variant) {
        std::string damaged = original;
        if (variant % 3 == 0) {
            damaged.resize(random() % damaged.size());  // cut anywhere
        } else {
            for (int flip = 0; flip < 1 + variant % 7; ++flip) {
                damaged[random() % damaged.size()] = static_cast<char>(random());
            }
        }
        std::vector<std::string> warnings;
        bool raised = false;
        try {
            const KZ::BasicTensor image =
                KZ::jpeg_decompress(kztest::byteTensor(damaged), KZ::PixelFormat::RGB, {1, 40, 56, 3}, warnings);
            EXPECT_EQ(image.m_linear_size, 40u * 56u * 3u);
        } catch (const KZException& error) {
            const KZ::KZErrorID id = error.id();
            EXPECT_TRUE(id == KZ::ERR_OPERATION_FAILED || id == KZ::ERR_INCORRECT_PARAMETER ||
                        id == KZ::ERR_NOT_SUPPORTED)
                << error.what();
            raised = true;
        }
        if (variant % 3 == 0) {
            EXPECT_TRUE(raised) << "a stream cut to " << damaged.size() << " bytes gave an image";
        }
    }
}

// Streams of the other codings, cut or with bytes changed: each decodes to an
// image or raises one of the decoder's errors; none crashes or reads past the
// stream (the address sanitizer's build checks that). A cut arithmetic-coded
// stream may still decode: its last blocks can cost less than the zero data
// any whole stream may end on.
TEST(JpegDecoder, DamagedStreamsOfOtherCodingsDecodeOrRaiseButNeverCrash)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& corpus = kztest::imageReferences().decoder.at("whole_codings");
    std::mt19937 random(6789);
    for (const char* name : {"corpus_q90_s2_arithmetic_restart", "corpus_q90_s2_arithmetic_progressive",
                             "corpus_q90_s0_non_interleaved"}) {
        SCOPED_TRACE(name);
        const std::string original = kztest::referenceBytes(corpus.at(name).at("file"));
        for (int variant = 0; variant < 200; ++variant) {
            std::string damaged = original;
            if (variant % 3 == 0) {
                damaged.resize(random() % damaged.size());
                if (variant % 2 == 0) {
                    damaged += "\xff\xd9";
                }
            } else {
                for (int flip = 0; flip < 1 + variant % 5; ++flip) {
                    damaged[random() % damaged.size()] = static_cast<char>(random());
                }
            }
            std::vector<std::string> warnings;
            try {
                const KZ::BasicTensor image =
                    KZ::jpeg_decompress(kztest::byteTensor(damaged), KZ::PixelFormat::RGB, {1, 40, 56, 3}, warnings);
                EXPECT_EQ(image.m_linear_size, 40u * 56u * 3u);
            } catch (const KZException& error) {
                const KZ::KZErrorID id = error.id();
                EXPECT_TRUE(id == KZ::ERR_OPERATION_FAILED || id == KZ::ERR_INCORRECT_PARAMETER ||
                            id == KZ::ERR_NOT_SUPPORTED)
                    << error.what();
            }
        }
    }
}

}  // namespace
